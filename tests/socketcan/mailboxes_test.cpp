// SPDX-License-Identifier: MIT
// The transmit mailboxes' rules on their own: sequences of events (sends, echoes, other
// nodes' frames, error frames, Stop Transmit, a send giving up) against the decisions
// and state that must follow. No socket, no thread, no clock.
#include "mailboxes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qbe::can;
using namespace std::chrono_literals;

namespace {

using Boxes = TransmitMailboxes;

enum class Event {
    Send,          // a send offers frame (id, byte)
    Echo,          // the echo of frame (id, byte) comes back
    OtherNode,     // another node's frame arrives
    ErrorFrame,    // an error frame with code `byte`
    GiveUp,        // the waiting send gives up
    Stop,          // Stop Transmit
    QueueFull,     // the interface refuses what it is given from now on
    QueueFree,     // it takes frames again, and the next call hands over what is held
    StateOf,       // where frame number `id` is
    Dropped,       // the interface went down and dropped the frame it had
};

struct Step {
    Event event;
    canid_t id;
    uint8_t byte;
    std::string outcome; // what the rules decided
    int waiting;         // frames of ours waiting afterwards
    uint8_t error;       // the error code afterwards
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<canid_t> wire; // what reached the interface, in order
    uint64_t accepted, confirmed;
};

can_frame canFrame(canid_t id, uint8_t byte) {
    can_frame cf{};
    cf.can_id = id;
    cf.len = 1;
    cf.data[0] = byte;
    return cf;
}

const char* nameOf(Boxes::State state) {
    switch (state) {
    case Boxes::State::Confirmed: return "confirmed";
    case Boxes::State::OnWire: return "on wire";
    case Boxes::State::Held: return "held";
    case Boxes::State::Gone: return "gone";
    }
    return "?";
}

// Does for the rules what the backend does: gives the interface what they say to hand
// over (unless its queue is full) and tells them whether it took it; after a
// confirmation, and when the queue frees, hands over the held frames.
class Driver {
  public:
    std::string apply(const Step& s) {
        switch (s.event) {
        case Event::Send: return send(canFrame(s.id, s.byte));
        case Event::Echo:
            if (!boxes.confirm(canFrame(s.id, s.byte))) return "ignored";
            handOverHeld();
            return "confirmed";
        case Event::OtherNode: boxes.frameFromOtherNode(); return "-";
        case Event::ErrorFrame: boxes.errorFrame(s.byte); return "-";
        case Event::GiveUp: boxes.sendGaveUp(); return "-";
        case Event::Stop: return "dropped " + std::to_string(boxes.stop());
        case Event::QueueFull: queueFull_ = true; return "-";
        case Event::QueueFree:
            queueFull_ = false;
            handOverHeld();
            return "-";
        case Event::StateOf: return nameOf(boxes.state(s.id));
        case Event::Dropped:
            boxes.dropped();
            handOverHeld();
            return "-";
        }
        return "?";
    }

    Boxes boxes;
    std::vector<canid_t> wire;

  private:
    std::string send(const can_frame& frame) {
        const Boxes::Offer offer = boxes.offer(frame);
        const std::string number = " #" + std::to_string(offer.outgoing.number);
        switch (offer.decision) {
        case Boxes::Decision::Full: return "full";
        case Boxes::Decision::Held: return "held" + number;
        case Boxes::Decision::HandOver:
            if (queueFull_) return "refused by interface";
            wire.push_back(frame.can_id);
            boxes.handedOver(offer.outgoing);
            return "to interface" + number;
        }
        return "?";
    }
    void handOverHeld() {
        while (const Boxes::Outgoing* next = boxes.nextHeld()) {
            if (queueFull_) return;
            wire.push_back(next->frame.can_id);
            boxes.heldHandedOver({});
        }
    }

    bool queueFull_ = false;
};

constexpr uint8_t kNone = CAN_ERROR_NONE, kAck = CAN_ERROR_ACK;
using enum Event;

const Scenario kScenarios[] = {
    {"three mailboxes, then refusal; held frames go out in order as each is confirmed",
     {
         {Send, 0x101, 1, "to interface #1", 1, kNone},
         {Send, 0x102, 2, "held #2", 2, kNone},
         {Send, 0x103, 3, "held #3", 3, kNone},
         {Send, 0x104, 4, "full", 3, kAck},
         {Echo, 0x101, 1, "confirmed", 2, kNone},
         {Echo, 0x102, 2, "confirmed", 1, kNone},
         {Send, 0x105, 5, "held #4", 2, kNone},
         {Echo, 0x103, 3, "confirmed", 1, kNone},
         {Echo, 0x105, 5, "confirmed", 0, kNone},
         {Send, 0x106, 6, "to interface #5", 1, kNone},
     },
     {0x101, 0x102, 0x103, 0x105, 0x106},
     5,
     4},
    {"only the echo of the frame on the wire confirms, and only once",
     {
         {Send, 0x100, 1, "to interface #1", 1, kNone},
         {Send, 0x101, 1, "held #2", 2, kNone},
         {Echo, 0x101, 1, "ignored", 2, kNone}, // out of order: it is still held
         {Echo, 0x100, 2, "ignored", 2, kNone}, // other data
         {Echo, 0x100 | CAN_EFF_FLAG, 1, "ignored", 2, kNone},
         {Echo, 0x100 | CAN_RTR_FLAG, 1, "ignored", 2, kNone},
         {Echo, 0x100, 1, "confirmed", 1, kNone},
         {Echo, 0x100, 1, "ignored", 1, kNone}, // a duplicate
         {Echo, 0x101, 1, "confirmed", 0, kNone},
         // A remote frame carries no data: the bytes do not matter.
         {Send, 0x200 | CAN_RTR_FLAG, 1, "to interface #3", 1, kNone},
         {Echo, 0x200 | CAN_RTR_FLAG, 7, "confirmed", 0, kNone},
     },
     {0x100, 0x101, 0x200 | CAN_RTR_FLAG},
     3,
     3},
    {"identical frames: a late echo confirms the older one, the newer still waits",
     {
         {Send, 0x300, 0xAA, "to interface #1", 1, kNone},
         {GiveUp, 0, 0, "-", 1, kAck},
         {Send, 0x300, 0xAA, "held #2", 2, kAck},
         {Echo, 0x300, 0xAA, "confirmed", 1, kNone},
         {StateOf, 1, 0, "confirmed", 1, kNone},
         {StateOf, 2, 0, "on wire", 1, kNone},
         {GiveUp, 0, 0, "-", 1, kAck},
         {Echo, 0x300, 0xAA, "confirmed", 0, kNone},
         {StateOf, 2, 0, "confirmed", 0, kNone},
     },
     {0x300, 0x300},
     2,
     2},
    {"a frame the interface dropped is held again, first, and goes before the others",
     {
         {Send, 0x500, 0, "to interface #1", 1, kNone},
         {Send, 0x501, 1, "held #2", 2, kNone},
         {QueueFull, 0, 0, "-", 2, kNone}, // still down
         {Dropped, 0, 0, "-", 2, kNone},
         {StateOf, 1, 0, "held", 2, kNone},
         {Dropped, 0, 0, "-", 2, kNone}, // nothing on the wire: nothing changes
         {QueueFree, 0, 0, "-", 2, kNone},
         {StateOf, 1, 0, "on wire", 2, kNone},
         {Echo, 0x500, 0, "confirmed", 1, kNone},
         {Echo, 0x501, 1, "confirmed", 0, kNone},
     },
     {0x500, 0x500, 0x501},
     2,
     2},
    {"a dropped frame is a held one: Stop Transmit drops it too",
     {
         {Send, 0x510, 0, "to interface #1", 1, kNone},
         {QueueFull, 0, 0, "-", 1, kNone},
         {Dropped, 0, 0, "-", 1, kNone},
         {Stop, 0, 0, "dropped 1", 0, kNone},
         {StateOf, 1, 0, "gone", 0, kNone},
         {QueueFree, 0, 0, "-", 0, kNone},
     },
     {0x510},
     1,
     0},
    {"Stop Transmit drops the held frames and keeps the one the interface has",
     {
         {Stop, 0, 0, "dropped 0", 0, kNone},
         {Send, 0x400, 0, "to interface #1", 1, kNone},
         {Send, 0x401, 1, "held #2", 2, kNone},
         {Send, 0x402, 2, "held #3", 3, kNone},
         {Stop, 0, 0, "dropped 2", 1, kNone},
         {StateOf, 1, 0, "on wire", 1, kNone},
         {StateOf, 2, 0, "gone", 1, kNone},
         {StateOf, 3, 0, "gone", 1, kNone},
         {Send, 0x410, 0, "held #4", 2, kNone},
         {Send, 0x411, 1, "held #5", 3, kNone},
         {Send, 0x412, 2, "full", 3, kAck},
         {Echo, 0x400, 0, "confirmed", 2, kNone},
         {Echo, 0x401, 1, "ignored", 2, kNone}, // dropped: never sent
         {StateOf, 4, 0, "on wire", 2, kNone},
         {StateOf, 5, 0, "held", 2, kNone},
         {Stop, 0, 0, "dropped 1", 1, kNone},
         {Echo, 0x410, 0, "confirmed", 0, kNone},
         {Stop, 0, 0, "dropped 0", 0, kNone},
     },
     {0x400, 0x410},
     5,
     4},
    {"the error code: error frames set it, our confirmations and idle traffic clear it",
     {
         {OtherNode, 0, 0, "-", 0, kNone},
         {ErrorFrame, 0, CAN_ERROR_STUFF, "-", 0, CAN_ERROR_STUFF},
         {OtherNode, 0, 0, "-", 0, kNone},
         {Send, 0x500, 0, "to interface #1", 1, kNone},
         {GiveUp, 0, 0, "-", 1, kAck},
         {OtherNode, 0, 0, "-", 1, kAck}, // a frame of ours still waits
         {ErrorFrame, 0, CAN_ERROR_CRC, "-", 1, CAN_ERROR_CRC},
         {Echo, 0x500, 0, "confirmed", 0, kNone},
         {ErrorFrame, 0, CAN_ERROR_FORM, "-", 0, CAN_ERROR_FORM},
         {Send, 0x501, 0, "to interface #2", 1, CAN_ERROR_FORM},
         {Echo, 0x501, 0, "confirmed", 0, kNone},
     },
     {0x500, 0x501},
     2,
     2},
    {"a full interface queue: the frame is not accepted, held frames wait for room",
     {
         {QueueFull, 0, 0, "-", 0, kNone},
         {Send, 0x600, 0, "refused by interface", 0, kNone},
         {QueueFree, 0, 0, "-", 0, kNone},
         {Send, 0x601, 1, "to interface #1", 1, kNone},
         {Send, 0x602, 2, "held #2", 2, kNone},
         {QueueFull, 0, 0, "-", 2, kNone},
         {Echo, 0x601, 1, "confirmed", 1, kNone},
         {StateOf, 2, 0, "held", 1, kNone},
         {QueueFree, 0, 0, "-", 1, kNone},
         {StateOf, 2, 0, "on wire", 1, kNone},
         {Echo, 0x602, 2, "confirmed", 0, kNone},
     },
     {0x601, 0x602},
     2,
     2},
};

TEST(TransmitMailboxes, FollowEachSequenceOfEvents) {
    for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(sc.name);
        Driver d;
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& s = sc.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            EXPECT_EQ(d.apply(s), s.outcome);
            EXPECT_EQ(d.boxes.waiting(), s.waiting);
            EXPECT_EQ(int{d.boxes.errorCode()}, int{s.error});
        }
        EXPECT_EQ(d.wire, sc.wire);
        EXPECT_EQ(d.boxes.accepted(), sc.accepted);
        EXPECT_EQ(d.boxes.confirmed(), sc.confirmed);
    }
}

// A send waits `wait` from its own call; a frame that was held, from when it reached the
// interface, when that is later.
TEST(TransmitMailboxes, AHeldFrameGetsItsWholeWaitFromWhenItReachedTheInterface) {
    const Boxes::TimePoint t0{1s};
    constexpr auto wait = 20ms;
    Boxes boxes;
    const Boxes::Offer first = boxes.offer(canFrame(0x700, 0));
    ASSERT_EQ(first.decision, Boxes::Decision::HandOver);
    boxes.handedOver(first.outgoing);
    ASSERT_EQ(boxes.offer(canFrame(0x701, 1)).decision, Boxes::Decision::Held);
    ASSERT_EQ(boxes.offer(canFrame(0x702, 2)).decision, Boxes::Decision::Held);
    EXPECT_EQ(boxes.waitEnds(1, t0 + wait, wait), t0 + wait);
    EXPECT_EQ(boxes.waitEnds(2, t0 + wait, wait), t0 + wait) << "still held: its send's own deadline";

    ASSERT_TRUE(boxes.confirm(canFrame(0x700, 0)));
    ASSERT_NE(boxes.nextHeld(), nullptr);
    boxes.heldHandedOver(t0 + 15ms);
    EXPECT_EQ(boxes.waitEnds(2, t0 + wait, wait), t0 + 35ms);
    EXPECT_EQ(boxes.waitEnds(2, t0 + 50ms, wait), t0 + 50ms) << "a later deadline stands";
    EXPECT_EQ(boxes.waitEnds(3, t0 + wait, wait), t0 + wait) << "only the frame on the wire";

    // Once it is confirmed, the next held frame counts from its own hand-over; a frame
    // handed over straight from its send counts from the send's call again.
    ASSERT_TRUE(boxes.confirm(canFrame(0x701, 1)));
    boxes.heldHandedOver(t0 + 30ms);
    EXPECT_EQ(boxes.waitEnds(3, t0 + wait, wait), t0 + 50ms);
    ASSERT_TRUE(boxes.confirm(canFrame(0x702, 2)));
    EXPECT_EQ(boxes.nextHeld(), nullptr);
    const Boxes::Offer direct = boxes.offer(canFrame(0x703, 3));
    ASSERT_EQ(direct.decision, Boxes::Decision::HandOver);
    boxes.handedOver(direct.outgoing);
    EXPECT_EQ(boxes.waitEnds(4, t0 + 25ms, wait), t0 + 25ms) << "the hand-over time of the frame before";
}

} // namespace
