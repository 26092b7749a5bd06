// SPDX-License-Identifier: MIT
// The schedule of a periodic tick on CLOCK_MONOTONIC: start + n * period. Ticks missed
// while the ticking thread was busy are made up at twice the rate (a wake-up half a
// period after the last tick), never back to back, so the number of ticks follows the
// elapsed time; of a longer stall only the last kMaxCatchUpNs (at least two ticks) is
// made up, the schedule going on from there. For a thread that ticks on its own (the
// console's Auto Send).
#pragma once

#include <algorithm>
#include <cstdint>
#include <time.h>

namespace fw {

inline int64_t MonotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

class TickSchedule {
  public:
    // Of a longer stall only this much is made up: the ticks before it are dropped.
    static constexpr int64_t kMaxCatchUpNs = 250'000'000;

    // Starts at startNs; returns the first deadline.
    int64_t Start(int64_t startNs, int64_t periodNs) {
        startNs_ = startNs;
        periodNs_ = std::max<int64_t>(1, periodNs);
        delivered_ = 0;
        return startNs_ + periodNs_;
    }

    // A wake-up at nowNs (never before the deadline asked for, but be sure): whether a
    // tick runs now; nextNs is the deadline of the next wake-up either way.
    bool Due(int64_t nowNs, int64_t& nextNs) {
        const uint64_t due = static_cast<uint64_t>((nowNs - startNs_) / periodNs_);
        if (due <= delivered_) {
            nextNs = startNs_ + static_cast<int64_t>(delivered_ + 1) * periodNs_;
            return false;
        }
        const uint64_t maxOwed = std::max<uint64_t>(2, static_cast<uint64_t>(kMaxCatchUpNs / periodNs_));
        if (due > delivered_ + maxOwed) delivered_ = due - maxOwed;
        ++delivered_;
        nextNs = delivered_ < due ? nowNs + periodNs_ / 2 : startNs_ + static_cast<int64_t>(delivered_ + 1) * periodNs_;
        return true;
    }

  private:
    int64_t startNs_ = 0;
    int64_t periodNs_ = 1;
    uint64_t delivered_ = 0; // ticks delivered since the start
};

} // namespace fw
