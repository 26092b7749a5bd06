// SPDX-License-Identifier: MIT
// dump's bus-time merge on its own, from the tool's sources, with the clock given: when a
// held frame may go, and in what order.
#include "dump_merge.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qbe::tool::BusTimeMerge;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStart = 1'700'000'000'000 * kMs;

CAN_MSG frame(uint32_t id) {
    CAN_MSG msg{};
    msg.ID = id;
    return msg;
}

// The identifiers of the frames whose turn has come at `nowNs`.
std::vector<uint32_t> released(BusTimeMerge& merge, uint64_t nowNs) {
    std::vector<uint32_t> ids;
    BusTimeMerge::Held h;
    while (merge.next(nowNs, h))
        ids.push_back(h.msg.ID);
    return ids;
}

// A frame waits for every other port to come as far as its time, by a frame of that time
// or later or by an empty queue looked at kLateNs after it; then all go in bus-time order,
// frames of one time in the order they were taken.
TEST(BusTimeMerge, HoldsAFrameUntilEveryPortHasComeAsFar) {
    BusTimeMerge merge(3, kStart);
    const uint64_t now = kStart + 5 * kMs;
    merge.hold(0, frame(0x30), kStart + 3 * kMs);
    merge.hold(0, frame(0x31), kStart + 3 * kMs);
    merge.hold(1, frame(0x10), kStart + 1 * kMs);
    EXPECT_TRUE(released(merge, now).empty()); // port 2 has said nothing
    merge.empty(2, kStart + 2 * kMs + BusTimeMerge::kLateNs);
    EXPECT_EQ(released(merge, now), std::vector<uint32_t>{0x10}); // 0x30 is later than port 1's 1 ms
    merge.reached(1, kStart + 3 * kMs);                            // a frame not shown, at 3 ms
    EXPECT_TRUE(released(merge, now).empty());                     // port 2 only as far as 2 ms
    merge.hold(2, frame(0x20), kStart + 2 * kMs);
    merge.hold(2, frame(0x40), kStart + 4 * kMs);
    EXPECT_EQ(released(merge, now), (std::vector<uint32_t>{0x20, 0x30, 0x31}));
    // At the end the rest goes, whatever the others.
    BusTimeMerge::Held h;
    ASSERT_TRUE(merge.drain(h));
    EXPECT_EQ(h.msg.ID, 0x40u);
    EXPECT_FALSE(merge.drain(h));
}

// A port not heard of for kHoldNs holds up no one, unless it is waiting for its turn.
TEST(BusTimeMerge, AStarvedPortHoldsUpNoOneButAWaitingOneDoes) {
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting for its turn" : "unheard of");
        BusTimeMerge merge(2, kStart);
        merge.heard(0, kStart + 10 * kMs);
        merge.hold(0, frame(0x1), kStart + 10 * kMs);
        if (waiting) merge.waitingForTurn(1);
        EXPECT_TRUE(released(merge, kStart + BusTimeMerge::kHoldNs - kMs).empty());
        EXPECT_EQ(released(merge, kStart + BusTimeMerge::kHoldNs + kMs).size(), waiting ? 0u : 1u);
        // Once it has had its turn, it counts as heard of again.
        merge.heard(1, kStart + BusTimeMerge::kHoldNs + kMs);
        merge.hold(0, frame(0x2), kStart + 20 * kMs);
        EXPECT_TRUE(released(merge, kStart + BusTimeMerge::kHoldNs + 2 * kMs).empty());
    }
}

} // namespace
