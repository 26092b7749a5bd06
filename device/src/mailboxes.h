// SPDX-License-Identifier: MIT
// The transmit mailboxes of a SocketCAN port, as rules without I/O: which frame goes to
// the interface and when, when a send is refused, what a confirmation (the echo of our
// own frame), a Stop Transmit or a send that gives up waiting does to the frames that
// wait, and what the error code reports. The backend reads and writes the socket, reads
// the clock and tells these rules what happened; they answer with what to do next.
//
// At most one frame of ours is in the interface unconfirmed ("on the wire"); up to
// kCount - 1 more are held here until it is confirmed, then go out in the order they
// came. Every frame accepted for sending gets a number counting up from 1.
#pragma once

#include "QBE2650_CAN.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <linux/can.h>
#include <optional>

namespace qbe::can {

class TransmitMailboxes {
  public:
    static constexpr int kCount = 3;
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Outgoing {
        can_frame frame;
        uint64_t number;
    };

    enum class Decision {
        HandOver, // nothing of ours is on the wire: give the frame to the interface now
        Held,     // accepted, held until the frame on the wire is confirmed
        Full,     // refused: every mailbox is taken
    };
    struct Offer {
        Decision decision;
        Outgoing outgoing; // the frame with the number it gets (not for Full)
    };

    // Where a frame accepted for sending is now.
    enum class State {
        Confirmed, // this frame or a later one was confirmed
        OnWire,
        Held,
        Gone, // dropped by a Stop Transmit
    };

    // A send asks for a mailbox. Held frames are accepted at once. A frame to hand over is
    // accepted only once the interface took it (handedOver()); if the interface refuses
    // it, nothing changed. A refusal sets the error code to CAN_ERROR_ACK: nobody
    // acknowledges what fills the mailboxes.
    Offer offer(const can_frame& frame);
    // The interface took the frame of offer()'s HandOver.
    void handedOver(const Outgoing& offered);

    // The held frame to give the interface next, when nothing of ours is on the wire:
    // the oldest one; nullptr when none waits or one is on the wire.
    const Outgoing* nextHeld() const;
    // The interface took nextHeld() at `at`: its sender's wait counts from then on.
    void heldHandedOver(TimePoint at);

    // The echo of a frame of ours. Confirms the frame on the wire when it is the same
    // frame (identifier, flags, length, and data unless remote) and clears the error
    // code: another node acknowledged it. Returns false, changing nothing, for any other
    // echo (one of a frame given up on and stopped, a duplicate).
    bool confirm(const can_frame& echo);

    // What the bus says besides our echoes: an error frame with a code (CAN_ERROR_*),
    // and another node's frame, which clears the code unless frames of ours still wait.
    void errorFrame(uint8_t code) { error_ = code; }
    void frameFromOtherNode();

    // A send stopped waiting for its frame's confirmation (it timed out, or its frame was
    // stopped): the frame stays where it is, and the error code says nobody acknowledged.
    void sendGaveUp() { error_ = CAN_ERROR_ACK; }

    // The interface dropped the frame on the wire unsent (it went down): it is held
    // again, first, to go when the interface takes frames again.
    void dropped();

    // Stop Transmit: drops the held frames and returns how many. The frame on the wire
    // stays: the interface has it.
    int stop();

    // When a send that waits for frame `number` gives up: `deadline` (its own call's
    // time plus `wait`), or, for a frame that was held and is now on the wire, `wait`
    // after it reached the interface if that is later.
    TimePoint waitEnds(uint64_t number, TimePoint deadline, std::chrono::microseconds wait) const;

    State state(uint64_t number) const;
    const Outgoing* onWire() const { return onWire_ ? &*onWire_ : nullptr; }
    // Frames of ours that wait: the one on the wire and the held ones.
    int waiting() const { return (onWire_ ? 1 : 0) + static_cast<int>(held_.size()); }
    uint64_t accepted() const { return accepted_; }   // number of the last frame accepted
    uint64_t confirmed() const { return confirmed_; } // number of the last frame confirmed
    uint8_t errorCode() const { return error_; }

  private:
    std::optional<Outgoing> onWire_;
    std::optional<TimePoint> heldUntil_; // when onWire_ left the held frames, if it was held
    std::deque<Outgoing> held_;
    uint64_t accepted_ = 0;
    uint64_t confirmed_ = 0;
    uint8_t error_ = CAN_ERROR_NONE;
};

// True when an echo is this frame: identifier and flags, length, and the data unless it
// is a remote frame.
bool sameFrame(const can_frame& a, const can_frame& b);

} // namespace qbe::can
