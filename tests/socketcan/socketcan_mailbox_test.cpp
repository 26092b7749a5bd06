// SPDX-License-Identifier: MIT
// The SocketCAN backend's transmit mailboxes, over a stand-in for the interface that
// decides whether another node acknowledges: results 1, 2 and 3, the error code, Stop
// Transmit, and confirmations that come at once, later, or never.
#include "socketcan_backend.h"

#include <linux/can/error.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qbe::can;
using namespace std::chrono_literals;

namespace {

// Plays the interface: the frames the backend hands over go "on the wire"; while a node
// acknowledges, each is echoed back at once as a confirmation, as a driver does once the
// frame went out; otherwise they wait until acknowledge(). Other nodes' frames come in
// with fromOtherNode(). The backend reads from one end of a socket pair.
class FakeInterface final : public CanLink {
  public:
    FakeInterface() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_) != 0)
            throw std::runtime_error("socketpair");
    }
    ~FakeInterface() override { ::close(pair_[1]); } // pair_[0] belongs to the backend

    int fd() const override { return pair_[0]; }

    int send(const can_frame& frame) override {
        std::lock_guard lock(mutex_);
        if (wentDown_) { // reported once, instead of sending, as the kernel does
            wentDown_ = false;
            return ENETDOWN;
        }
        if (queueFull_) return ENOBUFS;
        wire_.push_back(frame);
        if (acknowledging_)
            put(frame, true);
        else
            unconfirmed_.push_back(frame);
        return 0;
    }

    int receive(Datagram* out, int max) override {
        {
            std::lock_guard lock(mutex_);
            if (wentDown_) { // before what waits, as the kernel reports it
                wentDown_ = false;
                errno = ENETDOWN;
                return -1;
            }
        }
        int n = 0;
        for (Record r; n < max && ::recv(pair_[0], &r, sizeof r, MSG_DONTWAIT) == sizeof r; ++n)
            out[n] = {r.frame, static_cast<ssize_t>(CAN_MTU), r.confirmation != 0, false};
        return n;
    }

    // A node comes: what waits on the wire is confirmed, in order, and so is what follows.
    void acknowledge() {
        std::lock_guard lock(mutex_);
        acknowledging_ = true;
        for (const can_frame& f : unconfirmed_)
            put(f, true);
        unconfirmed_.clear();
    }
    void goSilent() {
        std::lock_guard lock(mutex_);
        acknowledging_ = false;
    }
    // Taken down and up again: the driver drops the frames it has not sent yet, and the
    // socket reports once that it went down. Confirmations already queued stay.
    void downAndUp() {
        std::lock_guard lock(mutex_);
        unconfirmed_.clear();
        wentDown_ = true;
    }
    void fillQueue(bool full) {
        std::lock_guard lock(mutex_);
        queueFull_ = full;
    }
    void fromOtherNode(const can_frame& frame) {
        std::lock_guard lock(mutex_);
        put(frame, false);
    }
    // Every frame handed to the interface, in order.
    std::vector<can_frame> wire() {
        std::lock_guard lock(mutex_);
        return wire_;
    }

  private:
    struct Record {
        can_frame frame;
        uint8_t confirmation;
    };
    void put(const can_frame& frame, bool confirmation) {
        const Record r{frame, static_cast<uint8_t>(confirmation)};
        if (::send(pair_[1], &r, sizeof r, 0) != sizeof r) throw std::runtime_error("fake interface full");
    }

    int pair_[2];
    std::mutex mutex_;
    bool acknowledging_ = true;
    bool queueFull_ = false;
    bool wentDown_ = false;
    std::vector<can_frame> wire_, unconfirmed_;
};

Frame frame(uint32_t id, uint8_t byte) {
    Frame f;
    f.id = id;
    f.dlc = 1;
    f.data[0] = byte;
    return f;
}

can_frame canFrame(uint32_t id, uint8_t byte) {
    can_frame cf{};
    cf.can_id = id;
    cf.len = 1;
    cf.data[0] = byte;
    return cf;
}

std::vector<uint32_t> idsOf(const std::vector<can_frame>& frames) {
    std::vector<uint32_t> ids;
    for (const can_frame& f : frames)
        ids.push_back(f.can_id);
    return ids;
}

class Mailboxes : public ::testing::Test {
  protected:
    Mailboxes() {
        auto fake = std::make_unique<FakeInterface>();
        bus = fake.get();
        port =
            std::make_unique<SocketCanBackend>("fake0", fake->fd(), ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK),
                                               ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::move(fake));
    }
    ~Mailboxes() override { port->shutdown(); }

    uint8_t errorCode() {
        uint8_t code = 0xEE;
        EXPECT_TRUE(port->errorCode(code));
        return code;
    }

    FakeInterface* bus;
    std::unique_ptr<SocketCanBackend> port;
};

TEST_F(Mailboxes, ResultsFollowTheConfirmations) {
    EXPECT_EQ(port->send(frame(0x100, 0)), SendResult::Sent);
    EXPECT_EQ(errorCode(), CAN_ERROR_NONE);

    bus->goSilent();
    EXPECT_EQ(port->send(frame(0x101, 1)), SendResult::Pending);
    EXPECT_EQ(errorCode(), CAN_ERROR_ACK);
    EXPECT_EQ(port->send(frame(0x102, 2)), SendResult::Pending);
    EXPECT_EQ(port->send(frame(0x103, 3)), SendResult::Pending);
    EXPECT_EQ(port->send(frame(0x104, 4)), SendResult::BufferFull);
    EXPECT_EQ(errorCode(), CAN_ERROR_ACK);
    // Only one frame went to the interface; the other two wait in the library.
    EXPECT_EQ(idsOf(bus->wire()), (std::vector<uint32_t>{0x100, 0x101}));

    // A node comes: the next call sees the confirmation, and the held frames follow in
    // order; the refused one never does.
    bus->acknowledge();
    EXPECT_EQ(errorCode(), CAN_ERROR_NONE);
    EXPECT_EQ(idsOf(bus->wire()), (std::vector<uint32_t>{0x100, 0x101, 0x102, 0x103}));
    EXPECT_EQ(port->send(frame(0x105, 5)), SendResult::Sent);
    EXPECT_EQ(errorCode(), CAN_ERROR_NONE);
}

TEST_F(Mailboxes, ALateConfirmationCountsForItsOwnFrameOnly) {
    // Identical frames, so that only the order can tell whose confirmation it is.
    const Frame same = frame(0x200, 0xAA);
    bus->goSilent();
    ASSERT_EQ(port->send(same), SendResult::Pending);
    bus->acknowledge(); // the first frame's confirmation comes after its send gave up
    bus->goSilent();
    EXPECT_EQ(port->send(same), SendResult::Pending) << "the late confirmation was taken for this frame";
    EXPECT_EQ(errorCode(), CAN_ERROR_ACK);
    bus->acknowledge();
    EXPECT_EQ(errorCode(), CAN_ERROR_NONE);
    EXPECT_EQ(port->send(same), SendResult::Sent);
    EXPECT_EQ(bus->wire().size(), 3u);
}

TEST_F(Mailboxes, StopTransmitDropsHeldFramesAndTellsOfTheOneTheKernelHas) {
    EXPECT_TRUE(port->stopTransmit()); // nothing waits
    bus->goSilent();
    for (uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(port->send(frame(0x300 + i, i)), SendResult::Pending);
    EXPECT_FALSE(port->stopTransmit()) << "the frame the interface has cannot be recalled";
    // The mailboxes are free again but for that one.
    EXPECT_EQ(port->send(frame(0x310, 0)), SendResult::Pending);
    EXPECT_EQ(port->send(frame(0x311, 1)), SendResult::Pending);
    EXPECT_EQ(port->send(frame(0x312, 2)), SendResult::BufferFull);
    EXPECT_FALSE(port->stopTransmit());

    bus->acknowledge();
    EXPECT_TRUE(port->stopTransmit()); // its confirmation came: nothing of ours is left
    EXPECT_EQ(idsOf(bus->wire()), std::vector<uint32_t>{0x300}); // nothing stopped went out
    EXPECT_EQ(port->send(frame(0x320, 0)), SendResult::Sent);
}

TEST_F(Mailboxes, AFullKernelQueueRefusesTheFrame) {
    bus->fillQueue(true);
    EXPECT_EQ(port->send(frame(0x400, 0)), SendResult::BufferFull);
    bus->fillQueue(false);
    EXPECT_EQ(port->send(frame(0x401, 1)), SendResult::Sent);
    EXPECT_EQ(idsOf(bus->wire()), std::vector<uint32_t>{0x401});
}

TEST_F(Mailboxes, OwnFramesAreNotReceivedOtherNodesFramesAre) {
    ASSERT_EQ(port->send(frame(0x500, 1)), SendResult::Sent);
    bus->fromOtherNode(canFrame(0x501, 2));
    ASSERT_EQ(port->send(frame(0x502, 3)), SendResult::Sent);
    bus->fromOtherNode(canFrame(0x503, 4));
    Frame got;
    ASSERT_TRUE(port->receive(got));
    EXPECT_EQ(got.id, 0x501u);
    ASSERT_TRUE(port->receive(got));
    EXPECT_EQ(got.id, 0x503u);
    EXPECT_EQ(got.data[0], 4);

    // Other traffic does not clear the error code while a frame of ours waits.
    bus->goSilent();
    ASSERT_EQ(port->send(frame(0x504, 5)), SendResult::Pending);
    bus->fromOtherNode(canFrame(0x505, 6));
    ASSERT_TRUE(port->receive(got));
    EXPECT_EQ(got.id, 0x505u);
    EXPECT_EQ(errorCode(), CAN_ERROR_ACK);
}

// Error frames reach the caller only when asked for, only of the classes asked for, in
// their place among the other frames, marked as error frames, and still set the error
// code.
TEST_F(Mailboxes, ErrorFramesAreHandedOverOnlyOfTheClassesAskedFor) {
    can_frame rxWarning{};
    rxWarning.can_id = CAN_ERR_FLAG | CAN_ERR_CRTL;
    rxWarning.len = CAN_ERR_DLC;
    rxWarning.data[1] = CAN_ERR_CRTL_RX_WARNING;
    can_frame stuffError{};
    stuffError.can_id = CAN_ERR_FLAG | CAN_ERR_PROT;
    stuffError.len = CAN_ERR_DLC;
    stuffError.data[2] = CAN_ERR_PROT_STUFF;

    bus->fromOtherNode(rxWarning);
    bus->fromOtherNode(canFrame(0x101, 1));
    Frame got;
    ASSERT_TRUE(port->receive(got)); // not asked for: left out
    EXPECT_EQ(got.id, 0x101u);
    EXPECT_FALSE(got.error);

    ASSERT_TRUE(port->setErrorFrames(CAN_ERR_PROT));
    bus->fromOtherNode(rxWarning);  // another class: left out
    bus->fromOtherNode(stuffError); // asked for
    ASSERT_TRUE(port->receive(got));
    EXPECT_TRUE(got.error);
    EXPECT_TRUE(got.extended);
    EXPECT_EQ(got.id, static_cast<uint32_t>(CAN_ERR_PROT));
    EXPECT_EQ(got.dlc, CAN_ERR_DLC);
    EXPECT_EQ(got.data[2], CAN_ERR_PROT_STUFF);
    EXPECT_EQ(errorCode(), CAN_ERROR_STUFF);
    bus->fromOtherNode(canFrame(0x102, 2)); // another node's frame: the code clears
    ASSERT_TRUE(port->receive(got));
    EXPECT_EQ(got.id, 0x102u);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(errorCode(), CAN_ERROR_NONE);

    ASSERT_TRUE(port->setErrorFrames(0));
    bus->fromOtherNode(stuffError); // no longer handed over
    bus->fromOtherNode(canFrame(0x103, 3));
    ASSERT_TRUE(port->receive(got));
    EXPECT_EQ(got.id, 0x103u);
    EXPECT_FALSE(got.error);
}

TEST_F(Mailboxes, AWaitingReceiveTakesTheConfirmationAndSendsTheHeldFrames) {
    bus->goSilent();
    ASSERT_EQ(port->send(frame(0x600, 0)), SendResult::Pending);
    ASSERT_EQ(port->send(frame(0x601, 1)), SendResult::Pending);
    Frame got;
    bool received = false;
    std::thread receiver([&] { received = port->receive(got); });
    bus->acknowledge();
    // No call of this thread: the receive waiting on the other one moves the frames on.
    for (int i = 0; i < 500 && bus->wire().size() < 2; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(idsOf(bus->wire()), (std::vector<uint32_t>{0x600, 0x601}));
    bus->fromOtherNode(canFrame(0x602, 2)); // ends the receive
    receiver.join();
    EXPECT_TRUE(received);
    EXPECT_EQ(got.id, 0x602u);
    EXPECT_EQ(errorCode(), CAN_ERROR_NONE);
    EXPECT_TRUE(port->stopTransmit());
}

// The interface taken down and up (a bit rate, listen-only or restart-ms set, by this port
// or another program) drops the frame the driver has: it goes again, before the held
// ones, once a node acknowledges; one whose confirmation came before does not.
TEST_F(Mailboxes, AFrameTheInterfaceDroppedGoingDownGoesAgain) {
    bus->goSilent();
    ASSERT_EQ(port->send(frame(0x700, 0)), SendResult::Pending);
    ASSERT_EQ(port->send(frame(0x701, 1)), SendResult::Pending);
    bus->downAndUp();
    Frame got;
    EXPECT_EQ(port->receiveFor(got, 0), Backend::Received::Closed) << "the link going down is reported, once";
    bus->acknowledge();
    EXPECT_EQ(errorCode(), CAN_ERROR_NONE) << "the dropped frame was never confirmed";
    EXPECT_EQ(idsOf(bus->wire()), (std::vector<uint32_t>{0x700, 0x700, 0x701}));
    EXPECT_TRUE(port->stopTransmit()) << "a frame of ours still waits";

    // Confirmed before the link went down: nothing goes twice.
    bus->goSilent();
    ASSERT_EQ(port->send(frame(0x702, 2)), SendResult::Pending);
    bus->acknowledge();
    bus->downAndUp();
    EXPECT_EQ(port->send(frame(0x703, 3)), SendResult::Sent);
    EXPECT_EQ(idsOf(bus->wire()), (std::vector<uint32_t>{0x700, 0x700, 0x701, 0x702, 0x703}));
}

TEST(SocketCanConfirmation, WaitsFourLongFramesAndAtLeastTheFloor) {
    struct Case {
        uint32_t bitRate;
        std::chrono::microseconds wait;
    };
    const Case cases[] = {
        {0, kMinConfirmationWait}, // no bit timing (vcan): confirmed at once anyway
        {12500, 51200us},          // 640 bits
        {31250, 20480us},
        {30000, 21334us}, // rounded up
        {125000, kMinConfirmationWait},
        {1000000, kMinConfirmationWait},
    };
    for (const Case& c : cases)
        EXPECT_EQ(confirmationWait(c.bitRate), c.wait) << c.bitRate;
}

} // namespace
