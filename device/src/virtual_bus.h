// SPDX-License-Identifier: MIT
// The virtual bus backend's connection to one bus (virtual_bus.cpp: delivery and the
// port's calls; virtual_bus_membership.cpp: joining and leaving; virtual_bus_wire.cpp:
// what a wire bus adds). Internal: the library's own.
#pragma once

#include "backend.h"
#include "bus_file.h"
#include "bus_lock.h"
#include "receive_ring.h"
#include "sigbus_guard.h"
#include "wire_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>

namespace qbe::can::vbus {

constexpr uint8_t kFirmwareVersion = 0x10;
// A sender looks for nodes that died this often: a dead partner stops acknowledging
// within about this time, and a send pays a clock read, not a system call, in between.
constexpr auto kReapInterval = std::chrono::milliseconds(2);
constexpr long kWaitSliceNs = 20'000'000; // a receive re-checks its stop flag this often
// Leaving waits this long for the calls of this process inside the bus.
constexpr auto kLeaveWait = std::chrono::milliseconds(500);

class VirtualBus final : public Backend {
  public:
    VirtualBus(std::string name, std::string path, std::string folderNote, int fd, BusFile* bus, MappedBus* mapped,
               VirtualKind kind);

    ~VirtualBus() override;

    // Takes a free node slot. Called once, right after construction.
    bool join(std::string& error, bool listenOnly = false);

    // join(), under the bus lock: whether this node may join the bus as the kind it
    // asked for. A bus is of the kind its first node gave it; one that asks for no kind
    // takes the bus's.
    bool takeKind(std::string& error);

    // With the folder, when it is not the one XDG_RUNTIME_DIR names, and why.
    std::string describe() const override;

    bool readFirmwareVersion(uint8_t& version) override;

    // The calls below that change the bus report failure only when the change did not
    // happen: a shutdown that begins meanwhile waits for them (enter()), and only a file
    // cut short undoes what they wrote.
    bool setBitRate(int code, std::string& error) override;

    uint32_t bitRate() const override { return kBitRates[rateCode_.load()]; }

    bool setFilter(int slot, const FilterSlot& filter) override;

    SendResult send(const Frame& frame) override;

    SendResult sendLocked(const Frame& frame);

    Received receiveFor(Frame& frame, int timeoutMs) override;

    // Lost: the overruns the node's `dropped` counts (boundedLost), and the broken
    // records our reader dropped; Cleared: what it cleared.
    bool statistics(Statistics& counts) override;

    bool errorCode(uint8_t& code) override;

    bool clearReceiveQueue() override;

    bool stopTransmit() override;

    int transmitWaiting() override;

    bool awaitTransmit(Clock::duration upTo) override;

    bool controllerState(ControllerState& state) override;

    bool setListenOnly(bool on) override;

    bool setRestart(int32_t ms) override;

    bool restart() override;

    bool controllerMode(ControllerMode& mode) override;

    bool setFault(const CAN_FAULT& fault) override;

    // A wire bus hands its controller's error frames of these classes (wire_bus.h); an
    // ideal bus has none.
    bool setErrorFrames(uint32_t mask) override;

    void shutdown() override;

    std::string lastFailure(int& errnum) const override;

    // In a forked child: forget the connection without touching the bus, which still
    // belongs to the parent. Only async-signal-safe calls.
    void abandonAfterFork();

  private:
    WireSchedule schedule() { return WireSchedule(*bus_); }
    int ownRate() const { return rateCode_.load(); }

    // Under the bus lock: the bus at `rate` up to now, and the receivers that got frames woken.
    void driveLocked(int rate);

    // Under the bus lock, after frames went into the rings of the nodes in `given`.
    void wakeGiven(uint32_t given);

    // The receivers that frames were handed to under the bus lock are woken once it is
    // let go (a WakeAfter declared before the BusLock): one system call for them all, and
    // none while the bus is held.
    void flushWakes();
    struct WakeAfter {
        explicit WakeAfter(VirtualBus& bus) : bus_(bus) {}
        ~WakeAfter() { bus_.flushWakes(); }
        WakeAfter(const WakeAfter&) = delete;
        WakeAfter& operator=(const WakeAfter&) = delete;
        VirtualBus& bus_;
    };

    // A call that reads or changes this node's part of the bus: under the bus lock, with
    // a wire bus first brought up to now; fails when `change` does, or when the bus is
    // lost (before or meanwhile). Receivers given frames are woken once the lock is let go.
    template <class Change>
    bool underBusLock(Change&& change) {
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return false;
        if (wire_) driveLocked(ownNode().bitRate);
        return change() && !lost();
    }

    // A send on the wire: the frame goes into a mailbox and the send answers from the
    // schedule at once (see QBE2650_CAN.h): Sent when the frame went on the bus now and
    // is acknowledged, Pending when it waits.
    SendResult sendOnWire(const Frame& frame);

    // The node's transmit driver, a thread of this connection from its first send on a
    // wire bus to its shutdown: while frames of ours wait, it brings the schedule up to
    // the moments that are due (a frame's end, a start after a wait) when nobody else
    // did, so that receivers get our frames at their ends although the sends that gave
    // them returned at once. It sleeps on its node's driverWake (wire_state.h).
    void startDriver();
    void stopDriver();
    static void* runDriver(void* bus);
    void driverLoop();
    // Under the bus lock: the drivers of the nodes at `rate` that sleep until something
    // is due are woken once the lock is let go, when something is (or, for our own
    // node, `always`).
    void wakeDrivers(int rate, bool always = false);

    // A receiver of ours takes it on itself to end the frame on the bus when receivers
    // get it and nobody else took that on: its end, else 0.
    uint64_t claimDelivery();

    // After a receiver's wait: ends the frame on the bus when it is due and this receiver
    // took that on, or when nobody did it although it ended a receive slice ago.
    void driveIfDue(uint64_t claimed);

    // The count of frames this node lost, from what the file says (`dropped`, which any
    // process of the user can scribble over): it counts what the file's count grew by
    // since the last look, as long as senders can have made it grow that much (one frame
    // every kFastestFrameNs at most, plus a ring); a count that jumped further, or went
    // back, is taken as it is from then on and adds nothing.
    uint64_t boundedLost(uint64_t dropped);

    // Every call fails once the connection is shut down or its file was cut short.
    bool unusable() const { return gate_.stopped() || lost(); }

    // Why a call fails: the connection is unusable, or the bus lock was not had in time.
    std::string unusableReason() const;
    std::string heldReason(LockResult result, Clock::duration wait) const;
    // Whether the file was cut short: what this process wrote since went to its own pages.
    bool lost() const { return mapped_ && mapped_->lost.load(std::memory_order_relaxed); }

    // Looks at the file's size: one shorter than a bus is lost from now on, as when a
    // touch beyond its end faulted (a node whose calls stay within the pages that are
    // left would not see it otherwise).
    bool cutShort();

    // A call of this process inside the bus (see CallGate): false once the connection is
    // shut down or lost.
    CallGate::Call enter();

    BusLock busLock(Clock::duration wait = kLockWait) { return BusLock(*bus_, fd_, self_, localLock_, wait); }

    // The node this connection holds on the bus.
    Node& ownNode() const { return bus_->nodes[self_]; }

    bool lockSlot(int i) { return setSlotLock(fd_, i, F_WRLCK); }
    void unlockSlot(int i) { setSlotLock(fd_, i, F_UNLCK); }

  private:
    bool slotHeld(int i) const { return vbus::slotHeld(fd_, i); }

    // Under the bus lock: frees the slots of nodes whose process has gone.
    // A node at our bit rate (one that acknowledges our frames) whose process is exiting
    // or has SIGKILL pending goes too: it may take a loaded machine long to run the
    // exit that frees its slot's byte. (Its hold on the bus lock, if any, stays until
    // then: a dying process may still be writing.)
    void reapDeadNodes();

    // Under the bus lock: whether another node runs at this bit rate (and so acknowledges).
    bool peerAt(int rate) const;

    // Under the bus lock: the number of frames waiting in a node's mailboxes, bounded.
    static uint32_t mailboxes(const Node& n) { return std::min(n.mailboxCount, kMailboxes); }

    // Under the bus lock: hands on a frame waiting in a mailbox of node `from`, when it
    // keeps the rules of a frame (a broken one is dropped).
    void deliverRecord(const WireFrame& record, int rate, int from);

    // Under the bus lock: hands a frame sent by node `from` to every other node at `rate`.
    void deliver(const Frame& frame, int rate, int from = -1);

    // Under the bus lock, with a peer at our rate: our waiting frames go out, in order.
    void flushOwnMailboxes();

    // Under the bus lock, after we came to `rate`: we acknowledge the frames that other
    // nodes at this rate have been waiting to send.
    void sendPendingOfOthers(int rate);

    // Takes the oldest frame of our ring (see RingReader::pop).
    bool pop(Frame& frame);

    const std::string name_;
    const std::string path_;
    const std::string folderNote_; // why XDG_RUNTIME_DIR's folder was refused, or empty
    int fd_;
    BusFile* bus_;
    int self_ = -1;
    CallGate gate_;                // stopped by shutdown(): every call fails from then on
    MappedBus* mapped_ = nullptr;  // where the SIGBUS handler marks the bus lost
    std::mutex consumerMutex_;     // guards reader_'s calls
    RingReader reader_;
    Clock::time_point lastReap_{}; // guarded by the bus lock
    LocalLock localLock_;
    std::mutex lostMutex_; // guards the three below (boundedLost)
    uint64_t lostRead_ = 0, lostCounted_ = 0;
    Clock::time_point lostReadAt_{};
    std::atomic<int> rateCode_{kDefaultBitRateCode}; // what the node's bitRate holds
    const VirtualKind kind_;       // what the binding asked for
    bool wire_ = false;            // the bus models the wire (set by join())
    std::atomic<uint64_t> claimedDue_{0}; // the end of frame our receivers took on (claimDelivery)
    std::atomic<uint32_t> pendingWake_{0}; // nodes to wake once the bus lock is let go (flushWakes)
    std::atomic<uint32_t> driverWakes_{0}; // nodes whose driver to wake then
    std::mutex driverMutex_;               // guards the two below
    pthread_t driver_{};
    std::atomic<bool> driverRunning_{false}; // read without the lock by every send
    std::atomic<bool> driverStop_{false};
};

} // namespace qbe::can::vbus
