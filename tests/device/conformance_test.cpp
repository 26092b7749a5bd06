// SPDX-License-Identifier: MIT
// Conformance of libQBE2650_CAN.so at its C API, with a second node in a can_peer
// process. By default both run on a fresh virtual bus of their own. To run the same
// cases on another bus, set QBE_CONFORMANCE_BUS (e.g. socketcan:vcan0); set
// QBE_CONFORMANCE_NO_ACK=1, QBE_CONFORMANCE_NO_BITRATE=1 and/or QBE_CONFORMANCE_NO_FIRMWARE=1
// when that bus has no acknowledgement, no bit timing or no firmware number (vcan has none
// of them): the checks that need them skip. QBE_CONFORMANCE_PEER_BUS puts the peer (port
// 6) on another interface of the same bus (socketcan:can1 beside socketcan:can0).
#include "QBE2650_CAN.h"
#include "frame_assertions.h"
#include "peer_process.h"
#include "sending.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace qbe::test;
using namespace std::chrono_literals;

namespace {

// Disconnects after a while unless disarmed, so that a lost frame fails a test instead
// of hanging it in CAN_Receive_Block.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return disarmed_; })) {
                  fired_ = true;
                  CAN_Disconnect();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool disarmed_ = false;
    bool fired_ = false;
    std::thread thread_;
};

class Conformance : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* bus = std::getenv("QBE_CONFORMANCE_BUS");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        busSpec_ = bus && *bus ? std::string(bus)
                               : "virtual:conf-" + std::string(info->name()).substr(0, 40) + "-" +
                                     std::to_string(::getpid());
        // The peer (on port 6) may sit on another interface of the same bus.
        const char* peerBus = std::getenv("QBE_CONFORMANCE_PEER_BUS");
        BindPorts(busSpec_, peerBus && *peerBus ? peerBus : busSpec_);
        watchdog_ = std::make_unique<Watchdog>(60s);
    }
    void TearDown() override {
        CAN_Disconnect();
        EXPECT_FALSE(watchdog_->fired()) << "a receive did not complete within the watchdog's limit";
        watchdog_.reset();
    }

    static bool noAck() { return envFlag("QBE_CONFORMANCE_NO_ACK"); }
    static bool noBitRate() { return envFlag("QBE_CONFORMANCE_NO_BITRATE"); }
    static bool noFirmware() { return envFlag("QBE_CONFORMANCE_NO_FIRMWARE"); }
    bool onVirtualBus() const { return busSpec_.rfind("virtual", 0) == 0; }

    // Starts a peer connected to the second port.
    std::unique_ptr<PeerProcess> connectedPeer() {
        auto peer = std::make_unique<PeerProcess>();
        EXPECT_EQ(peer->result("connect 6"), CAN_OK);
        return peer;
    }

    static CAN_MSG receive() {
        CAN_MSG m;
        std::memset(&m, 0xEE, sizeof m);
        EXPECT_EQ(CAN_Receive_Block(&m), CAN_OK);
        return m;
    }

    // Receives frames until the marker; returns those before it.
    static std::vector<CAN_MSG> receiveBatch() {
        std::vector<CAN_MSG> got;
        for (;;) {
            CAN_MSG m{};
            if (CAN_Receive_Block(&m) != CAN_OK) {
                ADD_FAILURE() << "receive failed before the end of the batch";
                return got;
            }
            if (isMarker(m)) return got;
            got.push_back(m);
        }
    }

    std::string busSpec_;
    std::unique_ptr<Watchdog> watchdog_;
};

const std::vector<CAN_MSG> kVariety = {
    frame(0, 0x000, 0, 0),
    frame(0, 0x7FF, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
    frame(0, 0x123, 0, 3, {0xDE, 0xAD, 0xBE, 0xEF, 0xFF}), // bytes beyond DLC are not carried
    frame(1, 0x1FFFFFFF, 0, 8, {0xFF, 0, 0xFF, 0, 0x80, 0x7F, 0x01, 0xFE}),
    frame(1, 0x0, 0, 1, {0x42}),
    frame(0, 0x321, 1, 4, {9, 9, 9, 9}), // a remote frame carries no data
    frame(1, 0x1234567, 1, 0),
};

TEST_F(Conformance, FramesArriveIntactAndInOrderBothWays) {
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const std::vector<CAN_MSG> variety = carriedByTheBus(kVariety);

    for (const CAN_MSG& m : variety) {
        const int32_t r = sendAndWait(m);
        EXPECT_EQ(r, CAN_OK) << peerLine(m);
    }
    for (const CAN_MSG& m : variety)
        EXPECT_EQ(peer->cmd("recv 5000"), peerLine(m));

    for (const CAN_MSG& m : variety)
        EXPECT_EQ(peer->result(sendCommand(m)), CAN_OK) << peerLine(m);
    for (const CAN_MSG& m : variety)
        EXPECT_TRUE(sameFrame(m, receive()));
}

TEST_F(Conformance, SenderDoesNotReceiveItsOwnFrames) {
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const CAN_MSG mine = frame(0, 0x100, 0, 1, {1});
    const CAN_MSG theirs = frame(0, 0x200, 0, 1, {2});

    ASSERT_EQ(CAN_SetCANSendMessage(&mine), CAN_OK);
    EXPECT_EQ(peer->cmd("recv 5000"), peerLine(mine));
    ASSERT_EQ(peer->result(sendCommand(theirs)), CAN_OK);
    EXPECT_TRUE(sameFrame(theirs, receive())); // not our own frame first
    EXPECT_EQ(peer->cmd("recv 300"), "none");  // nor the peer its own
}

TEST_F(Conformance, UnacknowledgedFramesWaitInThreeMailboxes) {
    if (noAck()) GTEST_SKIP() << "this bus has no acknowledgement";
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    uint8_t code = 0xFF;
    ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
    EXPECT_EQ(code, 0x00);

    // Alone on the bus: nobody acknowledges.
    const std::vector<CAN_MSG> waiting = {frame(0, 1, 0, 1, {1}), frame(0, 2, 0, 1, {2}),
                                          frame(1, 3, 0, 1, {3})};
    for (const CAN_MSG& m : waiting)
        EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_SEND_PENDING);
    // The first try ends unacknowledged one frame time later.
    for (const auto giveUp = std::chrono::steady_clock::now() + 2s;
         CAN_GetCANErrorCode(&code) == CAN_OK && code != 0x30 && std::chrono::steady_clock::now() < giveUp;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(code, 0x30);
    const CAN_MSG dropped = frame(0, 4, 0, 1, {4});
    EXPECT_EQ(CAN_SetCANSendMessage(&dropped), CAN_SEND_FULL);

    // A node appears: the waiting frames go out at once, in order, without another call
    // from this side; the dropped one never does.
    auto peer = connectedPeer();
    for (const CAN_MSG& m : waiting)
        EXPECT_EQ(peer->cmd("recv 5000"), peerLine(m));
    ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
    EXPECT_EQ(code, 0x00);
    EXPECT_EQ(CAN_SetCANSendMessage(&kMarker), CAN_OK);
    EXPECT_EQ(peer->cmd("recv 5000"), peerLine(kMarker));
    ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
    EXPECT_EQ(code, 0x00);
}

TEST_F(Conformance, StopTransmitDropsWaitingFrames) {
    if (noAck()) GTEST_SKIP() << "this bus has no acknowledgement";
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const CAN_MSG m = frame(0, 0x10, 0, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CAN_SetCANSendMessage(&m), CAN_SEND_PENDING);
    EXPECT_EQ(CAN_SetCANStopTransmit(), CAN_OK);
    // On a wire bus the try on the bus then ends as it ends, and is not tried again.
    if (onVirtualBus()) {
        EXPECT_EQ(CAN_WaitSent(2000, nullptr), CAN_OK);
    }
    // The three mailboxes are free again.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_SEND_PENDING);
    EXPECT_EQ(CAN_SetCANStopTransmit(), CAN_OK);

    auto peer = connectedPeer();
    EXPECT_EQ(CAN_SetCANSendMessage(&kMarker), CAN_OK);
    EXPECT_EQ(peer->cmd("recv 5000"), peerLine(kMarker)); // nothing stopped went out
}

TEST_F(Conformance, ConnectClosesTheOpenConnection) {
    if (noAck()) GTEST_SKIP() << "this bus has no acknowledgement";
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    ASSERT_EQ(CAN_Connect(CAN_PORT_2), CAN_OK);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    ASSERT_EQ(CAN_Disconnect(), CAN_OK);
    // Had a connection been left behind, it would still acknowledge the peer's frame.
    EXPECT_EQ(peer->result(sendCommand(kMarker)), CAN_SEND_PENDING);
}

TEST_F(Conformance, EachConnectionStartsAfresh) {
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const CAN_MSG old = frame(0, 0x0AA, 0, 0);
    ASSERT_EQ(peer->result(sendCommand(old)), CAN_OK); // queued, never read
    const CAN_FILTER off{0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(CAN_SetCANFilter(&off), CAN_OK);
    if (!noBitRate()) {
        ASSERT_EQ(CAN_SetCANSpeed(15), CAN_OK);
    }

    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK); // rate 12, filter 0 open, empty queue
    uint8_t code = 0xFF;
    ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
    EXPECT_EQ(code, 0x00);
    ASSERT_EQ(peer->result(sendCommand(kMarker)), CAN_OK);
    EXPECT_TRUE(sameFrame(kMarker, receive()));
}

TEST_F(Conformance, FramesDoNotCrossBitRates) {
    if (noBitRate()) GTEST_SKIP() << "this bus has no bit timing";
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    for (int code = 0; code <= 15; ++code)
        EXPECT_EQ(CAN_SetCANSpeed(code), CAN_OK) << code;

    ASSERT_EQ(CAN_SetCANSpeed(15), CAN_OK); // the peer stays at 12
    const CAN_MSG fast = frame(0, 0x15, 0, 1, {15});
    EXPECT_EQ(CAN_SetCANSendMessage(&fast), noAck() ? CAN_OK : CAN_SEND_PENDING);
    EXPECT_EQ(peer->cmd("recv 300"), "none");
    ASSERT_EQ(peer->result(sendCommand(kMarker)), noAck() ? CAN_OK : CAN_SEND_PENDING);

    // The peer comes to 1 Mbit/s: each side's waiting frame reaches the other.
    ASSERT_EQ(peer->result("speed 15"), CAN_OK);
    EXPECT_EQ(peer->cmd("recv 5000"), peerLine(fast));
    EXPECT_TRUE(sameFrame(kMarker, receive()));
    uint8_t code = 0xFF;
    ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
    EXPECT_EQ(code, 0x00);
    EXPECT_EQ(peer->cmd("error"), "1 0");
}

// Acceptance filters, in the manner of a raw-socket filter test: each row programs one
// slot and lists which of the test frames pass it.
struct FilterRow {
    const char* what;
    uint32_t id, mask;
    uint16_t rtr, ide;
    unsigned expected; // bit i: kFilterFrames[i] passes
};

const CAN_MSG kFilterFrames[] = {
    frame(0, 0x123, 0, 1, {0}),     // 0 standard data
    frame(0, 0x123, 1, 0),          // 1 standard remote
    frame(1, 0x123, 0, 1, {2}),     // 2 extended data, same number
    frame(1, 0x123, 1, 0),          // 3 extended remote
    frame(0, 0x124, 0, 1, {4}),     // 4 standard data, neighbour
    frame(1, 0x1234567, 0, 1, {5}), // 5 extended data
};

const FilterRow kFilterRows[] = {
    {"mask 0 passes all", 0, 0, 0, 0, 0b111111},
    {"mask 0 ignores the slot's own id and flags", 0x555, 0, 1, 1, 0b111111},
    {"11 id bits, any kind", 0x123, 0x7FF, 0, 0, 0b001111},
    {"standard data 0x123 exactly", 0x123, 0xC00007FF, 0, 0, 0b000001},
    {"standard remote 0x123 exactly", 0x123, 0xC00007FF, 1, 0, 0b000010},
    {"extended data 0x123 exactly", 0x123, 0xC00007FF, 0, 1, 0b000100},
    {"extended remote 0x123 exactly", 0x123, 0xC00007FF, 1, 1, 0b001000},
    {"every extended frame", 0, 0x80000000, 0, 1, 0b101100},
    {"every standard frame", 0, 0x80000000, 1, 0, 0b010011},
    {"every remote frame", 0, 0x40000000, 1, 0, 0b001010},
    {"every data frame", 0, 0x40000000, 0, 1, 0b110101},
    {"extended 0x1234567, data or remote", 0x1234567, 0x9FFFFFFF, 0, 1, 0b100000},
    {"ids 0x120..0x12F of either kind", 0x120, 0x7F0, 0, 0, 0b011111},
    {"nothing matches", 0x7FF, 0xFFFFFFFF, 0, 0, 0b000000},
};

class FilterTest : public Conformance {
  protected:
    // Peer sends every test frame then the marker; returns which ones arrived.
    unsigned exchange(PeerProcess& peer) {
        for (const CAN_MSG& m : kFilterFrames)
            EXPECT_EQ(peer.result(sendCommand(m)), CAN_OK);
        EXPECT_EQ(peer.result(sendCommand(kMarker)), CAN_OK);
        unsigned bits = 0;
        for (const CAN_MSG& got : receiveBatch())
            for (size_t i = 0; i < std::size(kFilterFrames); ++i)
                if (sameFrame(kFilterFrames[i], got)) bits |= 1u << i;
        return bits;
    }

    // Slot 13 lets the marker through whatever the other slots do.
    static void openMarkerSlot() {
        const CAN_FILTER f = filterRecord(13, kMarker.ID, 0xFFFFFFFF, 0, 1, 1);
        ASSERT_EQ(CAN_SetCANFilter(&f), CAN_OK);
    }
};

TEST_F(FilterTest, EachRowPassesExactlyItsFrames) {
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    EXPECT_EQ(exchange(*peer), 0b111111u) << "default filters pass everything";
    openMarkerSlot();
    for (const FilterRow& row : kFilterRows) {
        const CAN_FILTER f = filterRecord(0, row.id, row.mask, row.rtr, row.ide, 1);
        ASSERT_EQ(CAN_SetCANFilter(&f), CAN_OK) << row.what;
        EXPECT_EQ(exchange(*peer), row.expected) << row.what;
    }
}

TEST_F(FilterTest, SlotsAddUpAndDisabledSlotsPassNothing) {
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    openMarkerSlot();
    const CAN_FILTER standard = filterRecord(0, 0, 0x80000000, 0, 0, 1);
    const CAN_FILTER remote = filterRecord(7, 0, 0x40000000, 1, 0, 1);
    ASSERT_EQ(CAN_SetCANFilter(&standard), CAN_OK);
    ASSERT_EQ(CAN_SetCANFilter(&remote), CAN_OK);
    EXPECT_EQ(exchange(*peer), 0b011011u);

    const CAN_FILTER remoteOff = filterRecord(7, 0, 0x40000000, 1, 0, 0);
    ASSERT_EQ(CAN_SetCANFilter(&remoteOff), CAN_OK);
    EXPECT_EQ(exchange(*peer), 0b010011u);

    const CAN_FILTER allOff = filterRecord(0, 0, 0, 0, 0, 0); // mask 0, but disabled
    ASSERT_EQ(CAN_SetCANFilter(&allOff), CAN_OK);
    EXPECT_EQ(exchange(*peer), 0u);
}

TEST_F(FilterTest, EverySlotDisabledReceivesNothing) {
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const CAN_FILTER off = filterRecord(0, 0, 0, 0, 0, 0);
    ASSERT_EQ(CAN_SetCANFilter(&off), CAN_OK);
    for (const CAN_MSG& m : kFilterFrames)
        EXPECT_EQ(peer->result(sendCommand(m)), CAN_OK);
    if (!onVirtualBus()) std::this_thread::sleep_for(200ms); // a real bus delivers asynchronously
    // Enabling only the marker's slot afterwards cannot let the earlier frames in.
    openMarkerSlot();
    EXPECT_EQ(peer->result(sendCommand(kMarker)), CAN_OK);
    const std::vector<CAN_MSG> passed = receiveBatch();
    EXPECT_TRUE(passed.empty()) << passed.size() << " frames passed, the first " << peerLine(passed.front());
}

TEST_F(Conformance, FullReceiveQueueDropsNewFramesOnly) {
    if (lossyController()) GTEST_SKIP() << "the controller's receive FIFO overruns under a flood";
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    constexpr uint32_t kSent = 12000, kCapacity = 4096;
    // Nobody reads on this side while the peer sends.
    EXPECT_EQ(peer->cmd("sendmany " + std::to_string(kSent) + " 0 0x300 0 4"),
              "ok " + std::to_string(kSent) + " pending 0 full 0 other 0");
    auto index = [](const CAN_MSG& m) {
        return uint32_t(m.Data[0]) | uint32_t(m.Data[1]) << 8 | uint32_t(m.Data[2]) << 16 |
               uint32_t(m.Data[3]) << 24;
    };
    uint32_t next = 0;
    for (; next < kCapacity; ++next) {
        const CAN_MSG m = receive();
        ASSERT_EQ(index(m), next) << "the oldest frames are kept, in order";
    }
    ASSERT_EQ(peer->result(sendCommand(kMarker)), CAN_OK);
    for (const CAN_MSG& m : receiveBatch())
        ASSERT_EQ(index(m), next++);
    EXPECT_LT(next, kSent) << "the queue must be bounded: nothing was dropped";
    RecordProperty("frames_kept", static_cast<int>(next));
}

// A lab of consoles on one bus: with eight receivers, each gets every frame of a paced
// sender, in order, and none overruns.
TEST_F(Conformance, EightReceiversEachGetEveryFrameInOrder) {
    if (lossyController()) GTEST_SKIP() << "the controller's receive FIFO overruns under a flood";
    constexpr int kReceivers = 8, kFrames = 6000, kPerSecond = 2000, kBurst = 20;
    std::vector<std::unique_ptr<PeerProcess>> peers;
    for (int i = 0; i < kReceivers; ++i)
        peers.push_back(connectedPeer());
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    for (auto& p : peers)
        p->post("inorder " + std::to_string(kFrames) + " 60000");

    CAN_MSG m = frame(0, 0x321, 0, 8);
    const auto start = std::chrono::steady_clock::now();
    int refused = 0;
    for (uint32_t i = 0; i < kFrames; ++i) {
        if (i % kBurst == 0) // kPerSecond frames a second, in bursts of kBurst
            std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kPerSecond));
        std::memcpy(m.Data, &i, 4);
        // A burst fills the mailboxes of a wire bus: a frame waits for one, then goes out.
        const int32_t r = sendWhenTaken(m);
        refused += r != CAN_OK && r != CAN_SEND_PENDING;
    }
    EXPECT_EQ(refused, 0);
    for (int i = 0; i < kReceivers; ++i)
        EXPECT_EQ(peers[i]->reply(70000), "ok " + std::to_string(kFrames)) << "receiver " << i;
}

TEST_F(Conformance, ClearReceiveFifoDropsQueuedFrames) {
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    for (const CAN_MSG& m : carriedByTheBus(kVariety))
        ASSERT_EQ(peer->result(sendCommand(m)), CAN_OK);
    if (!onVirtualBus()) std::this_thread::sleep_for(200ms); // a real bus delivers asynchronously
    EXPECT_EQ(CAN_SetCANClearReceiveFIFO(), CAN_OK);
    ASSERT_EQ(peer->result(sendCommand(kMarker)), CAN_OK);
    EXPECT_TRUE(sameFrame(kMarker, receive()));
    EXPECT_EQ(CAN_SetCANClearReceiveFIFO(), CAN_OK); // on an empty queue too
}

TEST_F(Conformance, VersionsAndErrorCodeOnAnOpenPort) {
    ASSERT_EQ(CAN_Connect(CAN_PORT_2), CAN_OK);
    uint8_t fw = 0;
    if (noFirmware())
        EXPECT_NE(CAN_ReadFWVersion(&fw), CAN_OK) << "a port without a firmware number reports none";
    else
        EXPECT_EQ(CAN_ReadFWVersion(&fw), CAN_OK);
    uint8_t code = 0xFF;
    EXPECT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
    EXPECT_EQ(code, 0x00);
    int32_t major = 0, minor = 0;
    EXPECT_EQ(CAN_Get_DLL_Version(&major, &minor), CAN_OK);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 3);
}

// Every call on a closed connection returns at once with a result other than 1 and
// leaves its out-arguments alone; the version query works regardless.
void expectClosed(const char* when) {
    SCOPED_TRACE(when);
    uint8_t byte = 0x77;
    EXPECT_NE(CAN_ReadFWVersion(&byte), CAN_OK);
    EXPECT_NE(CAN_GetCANErrorCode(&byte), CAN_OK);
    EXPECT_EQ(byte, 0x77);
    EXPECT_NE(CAN_SetCANSpeed(12), CAN_OK);
    const CAN_FILTER f = filterRecord(0, 0, 0, 0, 0, 1);
    EXPECT_NE(CAN_SetCANFilter(&f), CAN_OK);
    const CAN_MSG m = frame(0, 1, 0, 0);
    const int32_t sent = CAN_SetCANSendMessage(&m);
    EXPECT_NE(sent, CAN_OK);
    EXPECT_NE(sent, CAN_SEND_PENDING);
    EXPECT_NE(CAN_SetCANClearReceiveFIFO(), CAN_OK);
    EXPECT_NE(CAN_SetCANStopTransmit(), CAN_OK);
    CAN_MSG out;
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_NE(CAN_Receive_Block(&out), CAN_OK); // returns at once (the watchdog catches a hang)
    EXPECT_EQ(out.ID, 0xEEEEEEEEu);
    int32_t major = 0, minor = 0;
    EXPECT_EQ(CAN_Get_DLL_Version(&major, &minor), CAN_OK);
    EXPECT_EQ(major * 10 + minor, 13);
    EXPECT_EQ(CAN_Disconnect(), CAN_OK);
}

TEST_F(Conformance, ClosedConnectionRefusesEveryCall) {
    expectClosed("never opened");
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    ASSERT_EQ(CAN_Disconnect(), CAN_OK);
    expectClosed("after disconnect");
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    EXPECT_EQ(CAN_Connect(5), CAN_FAILED);
    expectClosed("after a failed connect");
}

TEST_F(Conformance, DisconnectOrConnectWakesABlockedReceive) {
    for (const char* how : {"disconnect", "connect"}) {
        SCOPED_TRACE(how);
        ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
        CAN_MSG m;
        std::memset(&m, 0xEE, sizeof m);
        auto r = std::async(std::launch::async, [&m] { return CAN_Receive_Block(&m); });
        ASSERT_EQ(r.wait_for(200ms), std::future_status::timeout) << "returned without a frame";
        const auto start = std::chrono::steady_clock::now();
        if (std::string(how) == "disconnect")
            CAN_Disconnect();
        else
            ASSERT_EQ(CAN_Connect(CAN_PORT_2), CAN_OK);
        ASSERT_EQ(r.wait_for(5s), std::future_status::ready) << "receive still blocked";
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(r.get(), CAN_FAILED);
        EXPECT_EQ(m.ID, 0xEEEEEEEEu) << "record written without a frame";
        RecordProperty(std::string("wake_ms_") + how, static_cast<int>(ms.count()));
        CAN_Disconnect();
    }
}

TEST_F(Conformance, RecordsNoBusCanCarryAreRefused) {
    auto peer = connectedPeer();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const CAN_MSG invalid[] = {
        frame(2, 0x1, 0, 0),        frame(0xFFFF, 0x1, 0, 0),   frame(0, 0x1, 2, 0),
        frame(0, 0x1, 0xFFFF, 0),   frame(0, 0x1, 0, 9),        frame(0, 0x1, 0, 0xFFFF),
        frame(0, 0x800, 0, 0),      frame(0, 0xFFFFFFFF, 0, 0), frame(1, 0x20000000, 0, 0),
        frame(1, 0xFFFFFFFF, 1, 0),
    };
    for (const CAN_MSG& m : invalid)
        EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_SEND_INVALID) << peerLine(m);
    EXPECT_EQ(CAN_SetCANSendMessage(nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_SetCANSendMessage(&kMarker), CAN_OK);
    EXPECT_EQ(peer->cmd("recv 5000"), peerLine(kMarker)); // nothing refused went out
}

TEST_F(Conformance, InvalidArgumentsAreRefused) {
    for (int32_t port : {INT_MIN, -1, 0, 1, 2, 3, 5, 7, 46, INT_MAX})
        EXPECT_EQ(CAN_Connect(port), CAN_FAILED) << port;
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    for (int32_t code : {INT_MIN, -1, 16, 17, 255, INT_MAX})
        EXPECT_EQ(CAN_SetCANSpeed(code), CAN_FAILED) << code;
    const CAN_FILTER invalid[] = {
        filterRecord(14, 0, 0, 0, 0, 1), filterRecord(0xFFFF, 0, 0, 0, 0, 1),
        filterRecord(0, 0, 0, 2, 0, 1),  filterRecord(0, 0, 0, 0, 2, 1),
        filterRecord(0, 0, 0, 0, 0, 2),  filterRecord(0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF),
    };
    for (const CAN_FILTER& f : invalid)
        EXPECT_EQ(CAN_SetCANFilter(&f), CAN_FAILED)
            << f.Number << " " << f.RTR << " " << f.IDE << " " << f.Activation;
    const CAN_FILTER last = filterRecord(13, 0x7FF, 0xFFFFFFFF, 1, 1, 1);
    EXPECT_EQ(CAN_SetCANFilter(&last), CAN_OK);
    EXPECT_EQ(CAN_SetCANFilter(nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Receive_Block(nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_ReadFWVersion(nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_GetCANErrorCode(nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Get_DLL_Version(nullptr, nullptr), CAN_FAILED);
}

} // namespace
