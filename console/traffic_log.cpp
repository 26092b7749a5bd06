// SPDX-License-Identifier: MIT
#include "traffic_log.h"

namespace console {

void TrafficLog::AppendLine(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    PushLocked(std::move(line));
    ChangedLocked();
}

void TrafficLog::ResetCounters() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_ = {};
    ChangedLocked();
}

void TrafficLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_ = {};
    for (std::uint64_t s = firstSequence_; s < nextSequence_; ++s)
        ring_[s % kMaxLines].clear();
    // Numbering goes on instead of restarting: from 5 and 17 both become 17, which means empty,
    // and the next line still gets 17.
    firstSequence_ = nextSequence_;
    ChangedLocked();
}

std::uint64_t TrafficLog::Value(Counter c) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_[static_cast<std::size_t>(c)];
}

TrafficSnapshot TrafficLog::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return SnapshotLocked();
}

TrafficSnapshot TrafficLog::TakeSnapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lowered under the same lock as the copy, so a change is either in this snapshot or calls the
    // listener again.
    dirty_ = false;
    return SnapshotLocked();
}

void TrafficLog::SetChangeListener(std::function<void()> listener) {
    // The listener runs under this lock, so once this returns the old one is no longer running.
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

void TrafficLog::PushLocked(std::string&& line) {
    if (nextSequence_ - firstSequence_ == kMaxLines) ++firstSequence_;
    // The new line's buffer moves into the slot: nothing is allocated here.
    ring_[nextSequence_ % kMaxLines] = std::move(line);
    ++nextSequence_;
}

void TrafficLog::ChangedLocked() {
    // One call covers further changes until TakeSnapshot lowers the flag.
    if (dirty_) return;
    dirty_ = true;
    if (listener_) listener_();
}

TrafficSnapshot TrafficLog::SnapshotLocked() const {
    TrafficSnapshot snapshot;
    snapshot.counters = counters_;
    snapshot.firstSequence = firstSequence_;
    snapshot.nextSequence = nextSequence_;
    snapshot.lines.reserve(nextSequence_ - firstSequence_);
    // With 5 and 17 this reads slots 5 to 11, then 0 to 4.
    for (std::uint64_t s = firstSequence_; s < nextSequence_; ++s)
        snapshot.lines.push_back(ring_[s % kMaxLines]);
    return snapshot;
}

} // namespace console
