// SPDX-License-Identifier: MIT
// The traffic counters and the last lines of the traffic log, shared between the UI
// thread and the receive worker. Every change is made whole under one lock, so a
// counter and the line that reports it always agree and lines keep the order in which
// they were issued. The widgets only show snapshots of it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace console {

enum class Counter : std::size_t { Sent = 0, FailedSend = 1, Received = 2 };

struct TrafficSnapshot {
    std::array<std::uint64_t, 3> counters{};
    std::vector<std::string> lines;  // oldest first
    std::uint64_t firstSequence = 0; // sequence number of lines[0]
    std::uint64_t nextSequence = 0;  // sequence number the next line will get

    std::uint64_t counter(Counter c) const { return counters[static_cast<std::size_t>(c)]; }
};

class TrafficLog {
  public:
    static constexpr std::size_t kMaxLines = 12;

    // Adds one counted frame: increments the counter and appends the line that
    // makeLine(newValue) builds, both under the same lock. Returns the new value.
    template <typename MakeLine> std::uint64_t Count(Counter c, MakeLine&& makeLine) {
        return CountIf(nullptr, c, std::forward<MakeLine>(makeLine));
    }

    // Count, made only while `running` is true: the flag is read under the lock. Returns
    // the new value, or 0 when the flag was found lowered and nothing changed.
    template <typename MakeLine>
    std::uint64_t CountWhile(const std::atomic<bool>& running, Counter c, MakeLine&& makeLine) {
        return CountIf(&running, c, std::forward<MakeLine>(makeLine));
    }
    // Lowers `running` under the lock: once this returns, no CountWhile on that flag
    // changes anything.
    void Lower(std::atomic<bool>& running) {
        std::lock_guard<std::mutex> lock(mutex_);
        running.store(false, std::memory_order_relaxed);
    }

    // Appends one line; beyond kMaxLines the oldest line goes.
    void AppendLine(std::string line);
    // Sets all three counters to 0; the lines stay.
    void ResetCounters();
    // Counters to 0 and every line gone.
    void Clear();

    std::uint64_t Value(Counter c) const;
    TrafficSnapshot Snapshot() const;
    // A snapshot that also marks the state clean: the next change calls the listener.
    TrafficSnapshot TakeSnapshot();

    // Called, under the lock, on the thread that makes the change whenever the state
    // turns from clean to dirty. It must be short and must not call back into the log.
    // Set and cleared by the owner of the display; nullptr removes it.
    void SetChangeListener(std::function<void()> listener);

  private:
    // Count, unless `running` is given and found lowered under the lock (then 0).
    template <typename MakeLine>
    std::uint64_t CountIf(const std::atomic<bool>* running, Counter c, MakeLine&& makeLine) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running && !running->load(std::memory_order_relaxed)) return 0;
        const std::uint64_t value = ++counters_[static_cast<std::size_t>(c)];
        PushLocked(std::forward<MakeLine>(makeLine)(value));
        ChangedLocked();
        return value;
    }
    void PushLocked(std::string&& line);
    void ChangedLocked();
    TrafficSnapshot SnapshotLocked() const;

    mutable std::mutex mutex_;
    std::array<std::uint64_t, 3> counters_{};
    std::array<std::string, kMaxLines> ring_; // line with sequence s is at s % kMaxLines
    std::uint64_t firstSequence_ = 0;
    std::uint64_t nextSequence_ = 0;
    bool dirty_ = false;
    std::function<void()> listener_;
};

} // namespace console
