// SPDX-License-Identifier: MIT
// The transmit mailboxes' rules (mailboxes.h). No I/O and no clock: the backend passes
// in what happened and when.

#include "mailboxes.h"

#include <algorithm>
#include <cstring>

namespace qbe::can {

// The length is capped at 8 for the comparison, so a larger value in `len` does not read past the
// data.
bool sameFrame(const can_frame& a, const can_frame& b) {
    if (a.can_id != b.can_id || a.len != b.len) return false;
    return (a.can_id & CAN_RTR_FLAG) || std::memcmp(a.data, b.data, std::min<size_t>(a.len, CAN_MAX_DLEN)) == 0;
}

TransmitMailboxes::Offer TransmitMailboxes::offer(const can_frame& frame) {
    if (waiting() >= kCount) {
        error_ = CAN_ERROR_ACK;
        return {Decision::Full, {}};
    }
    // The number is only provisional for a HandOver: accepted_ moves in handedOver(), so a frame
    // the interface refuses leaves its number for the next offer. A held frame takes its number at
    // once.
    const Outgoing mine{frame, accepted_ + 1};
    if (!onWire_) return {Decision::HandOver, mine};
    held_.push_back(mine);
    accepted_ = mine.number;
    return {Decision::Held, mine};
}

void TransmitMailboxes::handedOver(const Outgoing& offered) {
    onWire_ = offered;
    heldUntil_.reset(); // its send waits from its own call
    accepted_ = offered.number;
}

const TransmitMailboxes::Outgoing* TransmitMailboxes::nextHeld() const {
    return onWire_ || held_.empty() ? nullptr : &held_.front();
}

void TransmitMailboxes::heldHandedOver(TimePoint at) {
    onWire_ = held_.front();
    held_.pop_front();
    heldUntil_ = at;
}

bool TransmitMailboxes::confirm(const can_frame& echo) {
    // An echo carries no number, so it is matched by content against the frame on the wire alone.
    if (!onWire_ || !sameFrame(echo, onWire_->frame)) return false;
    confirmed_ = onWire_->number;
    onWire_.reset();
    error_ = CAN_ERROR_NONE;
    return true;
}

void TransmitMailboxes::frameFromOtherNode() {
    if (waiting() == 0) error_ = CAN_ERROR_NONE;
}

void TransmitMailboxes::dropped() {
    if (!onWire_) return;
    // Its number is lower than those of the frames held behind it, so the front keeps the order
    // that state() relies on.
    held_.push_front(*onWire_);
    onWire_.reset();
    heldUntil_.reset();
}

int TransmitMailboxes::stop() {
    const int dropped = static_cast<int>(held_.size());
    held_.clear();
    return dropped;
}

TransmitMailboxes::TimePoint TransmitMailboxes::waitEnds(uint64_t number, TimePoint deadline,
                                                         std::chrono::microseconds wait) const {
    // With a deadline at 100 ms, a wait of 50 ms and a handover at 80 ms, the wait ends at 130 ms.
    // A frame that was never held has no heldUntil_ and keeps its deadline.
    if (onWire_ && onWire_->number == number && heldUntil_) return std::max(deadline, *heldUntil_ + wait);
    return deadline;
}

TransmitMailboxes::State TransmitMailboxes::state(uint64_t number) const {
    // Tested first, so a stopped frame reads as Gone only until a later number is confirmed: with
    // 5 stopped and 6 confirmed, state(5) is Confirmed.
    if (confirmed_ >= number) return State::Confirmed;
    if (onWire_ && onWire_->number == number) return State::OnWire;
    if (!held_.empty() && held_.front().number <= number && number <= held_.back().number) return State::Held;
    return State::Gone;
}

} // namespace qbe::can
