// SPDX-License-Identifier: MIT
// The device-library double behaves as scripted: later console tests rely on it.
#include "can_double.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using can_double::Fn;

// Scripts the double, calls the library's C functions and compares what they return, write out and
// record with the script. The script, the frame queue and the call record outlive a single test,
// so the fixture resets them before and after each one. The receive tests also start a thread, and
// wait until it is counted inside the receive before they act on it.
class DoubleTest : public ::testing::Test {
  protected:
    void SetUp() override { can_double::Reset(); }
    void TearDown() override { can_double::Reset(); }
};

TEST_F(DoubleTest, RecordsCallsWithArgumentsAndScriptedResults) {
    // Queued results are used up before the set one, even though that is set later: four sends
    // give 2, 3, 0, 0.
    can_double::QueueResults(Fn::SetCANSendMessage, {2, 3});
    can_double::SetResult(Fn::SetCANSendMessage, 0);
    CAN_MSG msg{};
    msg.ID = 0x123;
    msg.DLC = 2;
    EXPECT_EQ(CAN_SetCANSendMessage(&msg), 2);
    EXPECT_EQ(CAN_SetCANSendMessage(&msg), 3);
    EXPECT_EQ(CAN_SetCANSendMessage(&msg), 0);
    EXPECT_EQ(CAN_SetCANSendMessage(&msg), 0);
    EXPECT_EQ(CAN_Connect(6), CAN_OK);
    CAN_FILTER filter{};
    filter.Number = 13;
    filter.Mask = 0xFFFFFFFF;
    EXPECT_EQ(CAN_SetCANFilter(&filter), CAN_OK);

    const auto calls = can_double::Calls();
    // Four sends at 0 to 3, the connect at 4, the filter at 5. A wrong count ends the test here,
    // before an index below can run past the vector.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].msg.ID, 0x123u);
    EXPECT_EQ(calls[1].result, 3);
    EXPECT_EQ(calls[4].fn, Fn::Connect);
    EXPECT_EQ(calls[4].arg, 6);
    EXPECT_EQ(calls[5].filter.Number, 13);
    EXPECT_EQ(calls[5].filter.Mask, 0xFFFFFFFFu);
    EXPECT_EQ(can_double::CountOf(Fn::SetCANSendMessage), 4);
}

TEST_F(DoubleTest, OutputValuesOnlyOnSuccess) {
    int32_t major = 0, minor = 0;
    CAN_Get_DLL_Version(&major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 3);

    can_double::SetFirmwareVersion(42);
    can_double::SetErrorCode(0x35);
    uint8_t version = 0, code = 0;
    EXPECT_EQ(CAN_ReadFWVersion(&version), CAN_OK);
    EXPECT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
    EXPECT_EQ(version, 42);
    EXPECT_EQ(code, 0x35);

    can_double::SetResult(Fn::ReadFWVersion, CAN_FAILED);
    // Cleared so that the 42 from the earlier read cannot hide a write by the failing one.
    version = 0;
    EXPECT_EQ(CAN_ReadFWVersion(&version), CAN_FAILED);
    EXPECT_EQ(version, 0);
}

TEST_F(DoubleTest, ReceiveHandsOutQueuedFramesThenFailsAtOnce) {
    CAN_MSG frame{};
    frame.ID = 0x7FF;
    can_double::QueueFrame(frame);
    can_double::QueueFrame(frame, CAN_FAILED);
    CAN_MSG out{};
    out.ID = 1;
    EXPECT_EQ(CAN_Receive_Block(&out), CAN_OK);
    EXPECT_EQ(out.ID, 0x7FFu);
    out.ID = 5;
    EXPECT_EQ(CAN_Receive_Block(&out), CAN_FAILED);
    EXPECT_EQ(out.ID, 5u); // untouched on failure
    // The queue is empty by now, and the default mode fails instead of waiting.
    EXPECT_EQ(CAN_Receive_Block(&out), CAN_FAILED);
}

TEST_F(DoubleTest, BlockingReceiveWakesOnFrameAndOnDisconnect) {
    can_double::SetReceiveMode(can_double::ReceiveMode::Block);
    std::atomic<int> result{-1};
    CAN_MSG out{};
    std::thread receiver([&] { result = CAN_Receive_Block(&out); });
    // Queued any earlier, the frame could be there before the receive starts, and the wake-up
    // would go untested.
    while (can_double::WaitingReceivers() == 0)
        std::this_thread::sleep_for(1ms);
    CAN_MSG frame{};
    frame.ID = 0x42;
    can_double::QueueFrame(frame);
    // The receiver writes to the plain record `out`, so it may be read only after the join.
    receiver.join();
    EXPECT_EQ(result, CAN_OK);
    EXPECT_EQ(out.ID, 0x42u);

    std::thread second([&] { result = CAN_Receive_Block(&out); });
    while (can_double::WaitingReceivers() == 0)
        std::this_thread::sleep_for(1ms);
    CAN_Disconnect();
    second.join();
    EXPECT_EQ(result, CAN_FAILED);

    // A closed port hands out nothing, not even a waiting frame, until it is connected.
    frame.ID = 0x43;
    can_double::QueueFrame(frame);
    EXPECT_EQ(CAN_Receive_Block(&out), CAN_FAILED);
    EXPECT_EQ(CAN_Connect(4), CAN_OK);
    EXPECT_EQ(CAN_Receive_Block(&out), CAN_OK);
    EXPECT_EQ(out.ID, 0x43u);
}

TEST_F(DoubleTest, HangingReceiveIgnoresDisconnectUntilReleased) {
    can_double::SetReceiveMode(can_double::ReceiveMode::Hang);
    std::atomic<bool> returned{false};
    std::thread receiver([&] {
        CAN_MSG out{};
        CAN_Receive_Block(&out);
        returned = true;
    });
    while (can_double::WaitingReceivers() == 0)
        std::this_thread::sleep_for(1ms);
    CAN_Disconnect();
    // Gives a receiver woken by the disconnect time to return and set the flag.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    EXPECT_EQ(can_double::WaitingReceivers(), 1);
    // Has to come before the join, which would otherwise wait forever.
    can_double::ReleaseReceivers();
    receiver.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(can_double::WaitForCalls(Fn::Receive_Block, 1, 1s));
}
