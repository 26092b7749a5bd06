// SPDX-License-Identifier: MIT
#include "dump_merge.h"

#include <algorithm>

namespace qbe::tool {

// The caller starts its clock at `nowNs`, so a port that never gets a turn is waited for kHoldNs
// from here, not from zero.
BusTimeMerge::BusTimeMerge(size_t ports, uint64_t nowNs) : seenUpTo_(ports, 0), heard_(new Heard[ports]) {
    for (size_t i = 0; i < ports; ++i)
        heard_[i].atNs.store(nowNs);
}

void BusTimeMerge::waitingForTurn(size_t port) { heard_[port].waiting.store(true); }

void BusTimeMerge::heard(size_t port, uint64_t nowNs) {
    heard_[port].waiting.store(false);
    heard_[port].atNs.store(nowNs);
}

void BusTimeMerge::hold(size_t port, const CAN_MSG& msg, uint64_t timeNs) {
    held_.push(Held{timeNs, order_++, port, msg});
    reached(port, timeNs);
}

void BusTimeMerge::reached(size_t port, uint64_t timeNs) { seenUpTo_[port] = std::max(seenUpTo_[port], timeNs); }

void BusTimeMerge::empty(size_t port, uint64_t lookedAtNs) {
    // A look at 1,000,000,000 clears the port only up to 980,000,000. At or below kLateNs the
    // bound is 0, as the unsigned subtraction would wrap and let everything go.
    reached(port, lookedAtNs > kLateNs ? lookedAtNs - kLateNs : 0);
}

bool BusTimeMerge::next(uint64_t nowNs, Held& out) {
    if (held_.empty()) return false;
    const uint64_t safe = *std::min_element(seenUpTo_.begin(), seenUpTo_.end());
    // With bounds 500 and 300, a frame at 300 goes and one at 400 waits for the second port.
    if (held_.top().timeNs > safe && !nobodyToWaitFor(held_.top().timeNs, nowNs)) return false;
    out = held_.top();
    held_.pop();
    return true;
}

bool BusTimeMerge::drain(Held& out) {
    if (held_.empty()) return false;
    out = held_.top();
    held_.pop();
    return true;
}

bool BusTimeMerge::nobodyToWaitFor(uint64_t timeNs, uint64_t nowNs) const {
    for (size_t i = 0; i < seenUpTo_.size(); ++i) {
        if (seenUpTo_[i] >= timeNs) continue;
        // The sum avoids the wrap that nowNs - kHoldNs would have in the clock's first second.
        if (heard_[i].waiting.load() || nowNs < heard_[i].atNs.load() + kHoldNs) return false;
    }
    return true;
}

} // namespace qbe::tool
