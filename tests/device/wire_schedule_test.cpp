// SPDX-License-Identifier: MIT
// The wire bus's schedule on its own: nodes of a bus file in this process's memory, frames
// put in their mailboxes at chosen times on the bus's clock, the schedule brought up to
// chosen times, and what the receivers' rings hold then (order, times), what became of
// each send and each node's error counters. No lock, no clock, no thread.
#include "frame_bits.h"
#include "receive_ring.h"
#include "wire_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace qbe::can;
using namespace qbe::can::vbus;

namespace {

constexpr int kRate125k = 10, kRate12k5 = 0;
constexpr int64_t kOffset = 1'000'000'000'000; // the bus's offset to the epoch, as if fixed at its start

struct Sent {
    int node;
    uint64_t serial;
};

class Bus {
  public:
    Bus() : bus_(new BusFile{}), schedule_(*bus_) {
        bus_->wire.mode = kModeWire;
        bus_->wire.clockOffset = kOffset;
    }

    // Node `slot` joins at `rate`, hearing every frame.
    void join(int slot, int rate = kRate125k) {
        Node& n = bus_->nodes[slot];
        n.inUse = 1;
        n.bitRate = rate;
        n.filters[0] = toWire(FilterSlot{0, 0, false, false, true});
        readers_[slot].reset(n);
        schedule_.resetNode(slot);
    }
    void leave(int slot) {
        bus_->nodes[slot].inUse = 0;
        bus_->nodes[slot].mailboxCount = 0;
    }

    Sent send(int slot, uint32_t id, uint64_t atNs, bool extended = false, bool remote = false, uint8_t dlc = 0) {
        advance(bus_->nodes[slot].bitRate, atNs);
        Frame f;
        f.id = id;
        f.extended = extended;
        f.remote = remote;
        f.dlc = dlc;
        uint64_t serial = 0;
        EXPECT_TRUE(schedule_.enqueue(slot, toWire(f), atNs, serial));
        advance(bus_->nodes[slot].bitRate, atNs);
        return {slot, serial};
    }
    bool full(int slot, uint64_t atNs) {
        uint64_t serial = 0;
        return !schedule_.enqueue(slot, toWire(Frame{}), atNs, serial);
    }

    // The bus run up to `toNs` as live nodes run it: looked at every millisecond at least
    // (a bus that nobody runs stands still, wire_bus.h), or at once with `jump`.
    void advance(int rate, uint64_t toNs, bool jump = false) {
        uint32_t given = 0;
        for (uint64_t& at = runTo_[rate]; !jump && at + 1'000'000 < toNs;) {
            at += 1'000'000;
            schedule_.advance(rate, at, given);
        }
        runTo_[rate] = std::max(runTo_[rate], toNs);
        schedule_.advance(rate, toNs, given);
    }

    // What node `slot` received, in order: identifier and the frame's time on the bus's clock.
    struct Got {
        uint32_t id;
        uint64_t endNs;
    };
    std::vector<Got> received(int slot) {
        std::vector<Got> got;
        Frame f;
        while (readers_[slot].pop(bus_->nodes[slot], f))
            got.push_back({f.id, f.timeNs - static_cast<uint64_t>(kOffset)});
        return got;
    }
    std::vector<uint32_t> ids(int slot) {
        std::vector<uint32_t> out;
        for (const Got& g : received(slot))
            out.push_back(g.id);
        return out;
    }

    WireSchedule& schedule() { return schedule_; }
    NodeWire& wire(int slot) { return bus_->wire.nodes[slot]; }
    Node& node(int slot) { return bus_->nodes[slot]; }
    RateWire& rate(int r) { return bus_->wire.rates[r]; }

  private:
    std::unique_ptr<BusFile> bus_;
    WireSchedule schedule_;
    RingReader readers_[kNodes];
    uint64_t runTo_[kBitRateCodes] = {};
};

uint64_t bitsOf(uint32_t id, bool extended = false, bool remote = false, uint8_t dlc = 0) {
    Frame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.dlc = dlc;
    return frameBits(f, Stuffing::Exact);
}

// The issue's own case: three nodes queue 0x300, 0x301, 0x302 at 12.5 kbit/s; 3 ms later
// a fourth queues 0x100, which wins against every frame still waiting when the first ends.
TEST(WireSchedule, WaitingFramesLeaveInArbitrationOrder) {
    Bus bus;
    for (int i = 0; i < 5; ++i)
        bus.join(i, kRate12k5);
    const Sent a = bus.send(0, 0x300, 0);
    bus.send(1, 0x301, 0);
    bus.send(2, 0x302, 0);
    bus.send(3, 0x100, 3'000'000);
    bus.advance(kRate12k5, 1'000'000'000);
    EXPECT_EQ(bus.ids(4), (std::vector<uint32_t>{0x300, 0x100, 0x301, 0x302}));
    EXPECT_TRUE(bus.schedule().acked(a.node, a.serial));

    // A standard frame beats an extended one with the same 11 leading bits, a data frame a
    // remote one with the same identifier; the lower identifier wins.
    Bus tie;
    for (int i = 0; i < 6; ++i)
        tie.join(i);
    tie.send(0, 0x7FF, 0);                      // on the bus first: the others wait behind it
    tie.send(1, 0x123u << 18, 10, true);        // extended, same leading bits as 0x123
    tie.send(2, 0x123, 10, false, true);        // standard remote
    tie.send(3, 0x123, 10);                     // standard data
    tie.send(4, (0x122u << 18) | 0x3FFFF, 10, true); // extended, lower leading bits
    tie.advance(kRate125k, 1'000'000'000);
    EXPECT_EQ(tie.ids(5), (std::vector<uint32_t>{0x7FF, (0x122u << 18) | 0x3FFFF, 0x123, 0x123, 0x123u << 18}));
}

// A node's own frames leave in the order it sent them; arbitration decides between the
// nodes' next frames.
TEST(WireSchedule, OwnFramesInTheirOrder) {
    Bus bus;
    for (int i = 0; i < 3; ++i)
        bus.join(i);
    bus.send(0, 0x7F0, 0);
    bus.send(0, 0x500, 1);
    bus.send(0, 0x100, 2);
    bus.send(1, 0x300, 3);
    EXPECT_TRUE(bus.full(0, 4)); // three mailboxes
    bus.advance(kRate125k, 1'000'000'000);
    EXPECT_EQ(bus.ids(2), (std::vector<uint32_t>{0x7F0, 0x300, 0x500, 0x100}));
}

// Each frame ends its exact bits after the later of its start and the end of the frame
// before it: back to back when they wait, and never closer.
TEST(WireSchedule, FramesTakeTheirBits) {
    Bus bus;
    for (int i = 0; i < 3; ++i)
        bus.join(i);
    const uint64_t bitNs125k = 8000;
    bus.send(0, 0x010, 1000, false, false, 8);
    bus.send(1, 0x020, 2000, false, false, 3);
    bus.send(0, 0x7FF, 5'000'000, true, false, 0); // the bus idle long before it
    bus.advance(kRate125k, 1'000'000'000);
    const auto got = bus.received(2);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].endNs, 1000 + bitsOf(0x010, false, false, 8) * bitNs125k);
    EXPECT_EQ(got[1].endNs, got[0].endNs + bitsOf(0x020, false, false, 3) * bitNs125k);
    EXPECT_EQ(got[2].endNs, 5'000'000 + bitsOf(0x7FF, true, false, 0) * bitNs125k);

    // Nothing is delivered before its end.
    Bus early;
    early.join(0);
    early.join(1);
    early.send(0, 0x123, 0, false, false, 8);
    early.advance(kRate125k, bitsOf(0x123, false, false, 8) * bitNs125k - 1);
    EXPECT_TRUE(early.received(1).empty());
    early.advance(kRate125k, bitsOf(0x123, false, false, 8) * bitNs125k);
    EXPECT_EQ(early.received(1).size(), 1u);
}

// A node alone: every try an ACK error, error-passive after 16, and there for ever
// without bus-off (counted at once, not try by try, however long it was alone); a node
// that joins takes its frame, and each frame that goes out takes 1 from its TEC.
TEST(WireSchedule, LoneNodeGoesErrorPassiveAndBack) {
    Bus bus;
    bus.join(0);
    const Sent s = bus.send(0, 0x123, 0, false, false, 8);
    const uint64_t tryNs = (bitsOf(0x123, false, false, 8) + 6) * 8000;
    bus.advance(kRate125k, 15 * tryNs);
    EXPECT_EQ(bus.wire(0).confinement.tec, 120u);
    EXPECT_EQ(bus.wire(0).confinement.state(), ErrorState::Warning);
    bus.advance(kRate125k, 16 * tryNs);
    EXPECT_EQ(bus.wire(0).confinement.tec, 128u);
    EXPECT_EQ(bus.wire(0).confinement.state(), ErrorState::Passive);
    EXPECT_EQ(bus.node(0).lastError.load(), CAN_ERROR_ACK);
    const uint64_t hour = 3600ull * 1'000'000'000;
    bus.advance(kRate125k, hour, true);
    EXPECT_EQ(bus.wire(0).confinement.tec, 128u);
    EXPECT_GT(bus.wire(0).tries, 1'000'000u);
    EXPECT_TRUE(bus.schedule().waiting(0, s.serial));

    bus.join(1);
    bus.advance(kRate125k, hour + 10'000'000);
    EXPECT_TRUE(bus.schedule().acked(0, s.serial));
    EXPECT_EQ(bus.ids(1), (std::vector<uint32_t>{0x123}));
    EXPECT_EQ(bus.wire(0).confinement.tec, 127u);
    EXPECT_EQ(bus.node(0).lastError.load(), CAN_ERROR_NONE);
    uint64_t t = hour + 20'000'000;
    for (int i = 0; i < 32; ++i)
        bus.send(0, 0x200, t += 2'000'000);
    bus.advance(kRate125k, t + 1'000'000);
    EXPECT_EQ(bus.wire(0).confinement.tec, 95u);
    EXPECT_EQ(bus.wire(0).confinement.state(), ErrorState::Active);
}

// Stop Transmit drops what waits; the frame on the bus ends as it ends and, failing, does
// not go again.
TEST(WireSchedule, StopTransmit) {
    Bus bus;
    bus.join(0);
    const Sent first = bus.send(0, 0x100, 0);
    const Sent second = bus.send(0, 0x101, 1);
    bus.schedule().stop(0);
    EXPECT_TRUE(bus.schedule().waiting(0, first.serial)); // on the bus
    EXPECT_FALSE(bus.schedule().waiting(0, second.serial));
    bus.advance(kRate125k, 1'000'000'000);
    EXPECT_FALSE(bus.schedule().waiting(0, first.serial));
    EXPECT_FALSE(bus.schedule().acked(0, first.serial));
    EXPECT_EQ(bus.wire(0).confinement.tec, 8u); // one try, not retried

    // With a partner the stopped frame on the bus is acknowledged; the dropped one never is.
    Bus pair;
    pair.join(0);
    pair.join(1);
    const Sent onBus = pair.send(0, 0x100, 0);
    const Sent dropped = pair.send(0, 0x101, 1);
    pair.schedule().stop(0);
    const Sent later = pair.send(0, 0x102, 2);
    pair.advance(kRate125k, 1'000'000'000);
    EXPECT_TRUE(pair.schedule().acked(0, onBus.serial));
    EXPECT_FALSE(pair.schedule().acked(0, dropped.serial));
    EXPECT_TRUE(pair.schedule().acked(0, later.serial));
    EXPECT_EQ(pair.ids(1), (std::vector<uint32_t>{0x100, 0x102}));
}

// Nodes at other rates neither hear nor acknowledge; a node that leaves while its frame
// is on the bus loses only the frames that wait behind it (the one on the bus was
// acknowledged as it started, and its send may have said so); a schedule written over by
// another process does not hold the bus.
TEST(WireSchedule, RatesLeaversAndScribbles) {
    Bus bus;
    bus.join(0);
    bus.join(1, kRate12k5);
    bus.send(0, 0x100, 0);
    bus.advance(kRate125k, 100'000'000);
    EXPECT_TRUE(bus.received(1).empty());
    EXPECT_EQ(bus.node(0).lastError.load(), CAN_ERROR_ACK);

    Bus leaver;
    leaver.join(0);
    leaver.join(1);
    leaver.send(0, 0x100, 0);
    leaver.send(0, 0x101, 0);
    leaver.leave(0);
    leaver.advance(kRate125k, 100'000'000);
    EXPECT_EQ(leaver.ids(1), (std::vector<uint32_t>{0x100}));

    Bus scribbled;
    scribbled.join(0);
    scribbled.join(1);
    scribbled.rate(kRate125k).busyUntil.store(UINT64_MAX / 2);
    scribbled.rate(kRate125k).transmitter = 1000;
    scribbled.send(0, 0x100, 1'000'000);
    scribbled.advance(kRate125k, 2'000'000);
    EXPECT_EQ(scribbled.ids(1), (std::vector<uint32_t>{0x100}));
}

// A bus nobody ran for a long time stood still: its frames come no longer ago than
// kMaxLagNs, and never closer than their bits.
TEST(WireSchedule, ABusNobodyRanStoodStill) {
    Bus bus;
    bus.join(0);
    bus.join(1);
    bus.join(2);
    bus.send(0, 0x100, 0, false, false, 8);
    bus.send(1, 0x200, 0, false, false, 8);
    bus.advance(kRate125k, 1'000'000'000, true);
    bus.advance(kRate125k, 1'010'000'000);
    const auto got = bus.received(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].endNs, 1'000'000'000 - kMaxLagNs);
    EXPECT_EQ(got[1].endNs, got[0].endNs + bitsOf(0x200, false, false, 8) * 8000);
}

} // namespace
