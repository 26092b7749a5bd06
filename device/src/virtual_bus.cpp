// SPDX-License-Identifier: MIT
// The virtual bus backend: a CAN bus shared by every process of one user that names it,
// with no daemon. Its file (bus_file.h), lock (bus_lock.h), receive rings
// (receive_ring.h) and SIGBUS guard (sigbus_guard.h) live beside it; this file holds
// delivery and the port's calls, virtual_bus_membership.cpp the joining and leaving of
// nodes, virtual_bus_wire.cpp what a wire bus adds to a connection.
//
// Senders hold the bus lock while they deliver: they push the frame into the ring of
// every other node at the same bit rate whose filters pass it, and once they let go of
// the lock wake those of them that sleep (one system call, outside the lock). The owner
// reads its ring without the bus lock (one consumer, guarded by a local mutex), and
// takes every frame waiting before it sleeps again.
//
// A wire bus (wire_bus.h) puts frames in the senders' mailboxes instead, and whoever
// holds the bus lock brings its schedule up to now: frames that ended are delivered
// then, at their end on the bus's clock. A send answers at once; a receiver takes it on
// itself to be back when the next frame ends (claimDelivery), and the sender's transmit
// driver ends its frames when no receiver did.
//
// Membership: joining nodes reclaim slots whose byte is free (see bus_lock.h), and
// senders look for them at most every kReapInterval so that a crashed node stops
// acknowledging.
#include "virtual_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sys/stat.h>

namespace qbe::can::vbus {

std::string VirtualBus::describe() const {
    std::string text = "virtual bus '" + name_ + "'";
    if (!folderNote_.empty())
        text += " in " + path_.substr(0, path_.rfind('/')) + " (" + folderNote_ + ")";
    return text;
}

bool VirtualBus::readFirmwareVersion(uint8_t& version) {
    if (unusable()) return false;
    version = kFirmwareVersion;
    return true;
}

bool VirtualBus::setBitRate(int code, std::string& error) {
    auto call = enter();
    if (!call) {
        error = unusableReason();
        return false;
    }
    WakeAfter wake(*this);
    BusLock lock = busLock();
    if (!lock) {
        error = heldReason(lock.result(), kLockWait);
        return false;
    }
    if (!lost() && wire_) {
        reapDeadNodes();
        driveLocked(ownNode().bitRate);
        uint32_t given = 0;
        schedule().leaveRate(self_, ownNode().bitRate, given);
        wakeGiven(given);
        ownNode().bitRate = code;
        bus_->wire.nodes[self_].onRateSince = busClockNs();
        driveLocked(code);
    } else if (!lost()) {
        reapDeadNodes();
        ownNode().bitRate = code;
        if (peerAt(code)) flushOwnMailboxes();
        if (!bus_->wire.nodes[self_].listenOnly) sendPendingOfOthers(code);
    }
    if (lost()) {
        error = unusableReason();
        return false;
    }
    rateCode_.store(code);
    return true;
}

bool VirtualBus::setFilter(int slot, const FilterSlot& filter) {
    auto call = enter();
    if (!call) return false;
    WakeAfter wake(*this);
    BusLock lock = busLock();
    if (!lock || lost()) return false;
    ownNode().filters[slot] = toWire(filter);
    return !lost();
}

SendResult VirtualBus::send(const Frame& frame) {
    auto call = enter();
    if (!call) return SendResult::Failed;
    if (wire_) return sendOnWire(frame);
    WakeAfter wake(*this);
    BusLock lock = busLock();
    if (!lock || lost()) return SendResult::Failed;
    const SendResult result = sendLocked(frame);
    return lost() ? SendResult::Failed : result;
}

SendResult VirtualBus::sendLocked(const Frame& frame) {
    Node& n = ownNode();
    if (bus_->wire.nodes[self_].listenOnly) return SendResult::Failed;
    const auto now = Clock::now();
    if (now - lastReap_ >= kReapInterval) {
        reapDeadNodes();
        lastReap_ = now;
    }
    if (peerAt(n.bitRate)) {
        flushOwnMailboxes();
        deliver(frame, n.bitRate);
        n.lastError.store(CAN_ERROR_NONE, std::memory_order_relaxed);
        return SendResult::Sent;
    }
    n.lastError.store(CAN_ERROR_ACK, std::memory_order_relaxed);
    const uint32_t waiting = mailboxes(n);
    if (waiting >= kMailboxes) return SendResult::BufferFull;
    n.mailbox[waiting] = toWire(frame);
    n.mailboxCount = waiting + 1;
    return SendResult::Pending;
}

Backend::Received VirtualBus::receiveFor(Frame& frame, int timeoutMs) {
    auto call = enter();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto sliceLeft = [&]() -> long {
        if (timeoutMs < 0) return kWaitSliceNs;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        return std::min<long>(kWaitSliceNs, std::max<long>(0, static_cast<long>(left)));
    };
    if (!call) {
        // A lost bus fails a receive only after its slice (a close ends it), so that
        // a caller that receives in a loop does not spin.
        if (lost() && !gate_.stopped()) {
            const uint32_t word = bus_->wakeWord.load();
            if (const long slice = sliceLeft(); slice > 0 && !gate_.stopped())
                waitForFrames(*bus_, self_, word, slice);
        }
        return Received::Closed;
    }
    for (;;) {
        if (unusable()) return Received::Closed;
        if (pop(frame)) return unusable() ? Received::Closed : Received::Frame;
        long sliceNs = sliceLeft();
        // Nothing came in time: a file cut short faults nobody who only waits.
        if (sliceNs <= 0) return cutShort() ? Received::Closed : Received::Timeout;
        Node& n = ownNode();
        uint32_t word = 0;
        // On the wire, a receiver may take it on itself to end the frame on the bus
        // when it is due (so that its receivers get it then, whoever sent it).
        const uint64_t due = wire_ ? claimDelivery() : 0;
        if (due != 0) {
            const uint64_t now = busClockNs();
            sliceNs = due > now ? std::min<long>(sliceNs, static_cast<long>(due - now)) : 0;
        }
        if (sliceNs > 0 && reader_.announceSleep(*bus_, n, word) && !unusable()) {
            waitForFrames(*bus_, self_, word, sliceNs);
            reader_.endSleep(n);
        } else if (sliceNs > 0) {
            reader_.endSleep(n);
        }
        if (cutShort()) return Received::Closed;
        if (wire_ && !unusable()) driveIfDue(due);
    }
}

bool VirtualBus::statistics(Statistics& counts) {
    if (unusable() || cutShort()) return false;
    const uint64_t dropped = ownNode().dropped.load(std::memory_order_relaxed);
    if (unusable()) return false;
    const RingReader::Counts own = reader_.counts();
    counts.lost = boundedLost(dropped) + own.broken;
    counts.cleared = own.cleared;
    if (wire_) {
        // The frames of ours that went out, as the schedule counted them when it last ran.
        counts.sentKnown = true;
        counts.sent = std::atomic_ref<uint64_t>(bus_->wire.nodes[self_].transmitted).load(std::memory_order_relaxed);
        if (unusable()) return false;
    }
    return true;
}

bool VirtualBus::errorCode(uint8_t& code) {
    if (unusable() || cutShort()) return false;
    if (wire_) {
        // What the schedule has to say up to now (the tries of a lone node, say).
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (lock && !lost()) driveLocked(ownNode().bitRate);
    }
    const uint8_t known = knownErrorCode(ownNode().lastError.load());
    if (unusable()) return false;
    code = known;
    return true;
}

bool VirtualBus::clearReceiveQueue() {
    auto call = enter();
    if (!call) return false;
    std::lock_guard consumer(consumerMutex_);
    reader_.clear(ownNode());
    return !lost();
}

bool VirtualBus::stopTransmit() {
    return underBusLock([&] {
        if (wire_)
            schedule().stop(self_);
        else
            ownNode().mailboxCount = 0;
        return true;
    });
}

bool VirtualBus::setErrorFrames(uint32_t mask) {
    return underBusLock([&] {
        bus_->wire.nodes[self_].errorFrames = mask;
        return true;
    });
}

std::string VirtualBus::lastFailure(int& errnum) const {
    errnum = 0;
    return unusable() ? unusableReason() : std::string();
}

void VirtualBus::wakeGiven(uint32_t given) {
    if (given == 0) return;
    // The heads published before the look at who sleeps (the receivers say so before
    // their last look at their ring).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint32_t toWake = 0;
    for (int i = 0; i < kNodes; ++i)
        if ((given & nodeBit(i)) && claimWakeUp(bus_->nodes[i])) toWake |= nodeBit(i);
    pendingWake_.fetch_or(toWake, std::memory_order_relaxed);
}

void VirtualBus::flushWakes() {
    const uint32_t toWake = pendingWake_.exchange(0, std::memory_order_relaxed);
    if (toWake != 0 && bus_) wakeNodes(*bus_, toWake);
    const uint32_t drivers = driverWakes_.exchange(0, std::memory_order_relaxed);
    for (int i = 0; i < kNodes && drivers != 0 && bus_; ++i)
        if (drivers & nodeBit(i)) wakeWord32(&bus_->wire.nodes[i].driverWake);
}

uint64_t VirtualBus::boundedLost(uint64_t dropped) {
    static constexpr uint64_t kFastestFrameNs = 10;
    std::lock_guard lock(lostMutex_);
    const auto now = Clock::now();
    const uint64_t elapsedNs = static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - lostReadAt_).count()));
    if (dropped >= lostRead_ && dropped - lostRead_ <= kRingFrames + elapsedNs / kFastestFrameNs)
        lostCounted_ += dropped - lostRead_;
    lostRead_ = dropped;
    lostReadAt_ = now;
    return lostCounted_;
}

std::string VirtualBus::unusableReason() const {
    return lost() ? "the file of virtual bus '" + name_ + "' was cut short (another program truncated it)"
                  : "the port is closed";
}

std::string VirtualBus::heldReason(LockResult result, Clock::duration wait) const {
    return "virtual bus '" + name_ + "' is held by another process " +
           (result == LockResult::HolderStopped
                ? std::string("that is stopped (Ctrl+Z, a debugger?)")
                : "that has not let go of it for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
                      " ms (busy?)");
}

bool VirtualBus::cutShort() {
    struct stat st {};
    if (lost()) return true;
    if (::fstat(fd_, &st) != 0 || static_cast<size_t>(st.st_size) >= sizeof(BusFile)) return false;
    markLost(mapped_);
    return true;
}

CallGate::Call VirtualBus::enter() {
    return CallGate::Call(gate_, [this] { return !unusable(); });
}

bool VirtualBus::peerAt(int rate) const {
    for (int i = 0; i < kNodes; ++i) {
        const Node& n = bus_->nodes[i];
        if (i != self_ && n.inUse && n.bitRate == rate && !bus_->wire.nodes[i].listenOnly) return true;
    }
    return false;
}

void VirtualBus::deliverRecord(const WireFrame& record, int rate, int from) {
    Frame frame;
    if (fromWire(record, frame) && !frame.error)
        deliver(frame, rate, from);
    else
        bus_->nodes[from].broken.fetch_add(1, std::memory_order_relaxed);
}

void VirtualBus::deliver(const Frame& frame, int rate, int from) {
    if (from < 0) from = self_;
    const WireFrame record = toWire(frame, realtimeNs()); // it is on the bus now
    uint32_t given = 0; // bit i: node i got the frame
    for (int i = 0; i < kNodes; ++i) {
        Node& n = bus_->nodes[i];
        if (i == from || !n.inUse || n.bitRate != rate) continue;
        bool passes = false;
        for (const WireFilter& f : n.filters)
            if (slotPasses(fromWire(f), frame)) {
                passes = true;
                break;
            }
        if (passes && pushRecord(n, record)) given |= nodeBit(i);
    }
    wakeGiven(given);
}

void VirtualBus::flushOwnMailboxes() {
    Node& n = ownNode();
    const uint32_t waiting = mailboxes(n);
    if (waiting == 0) return;
    for (uint32_t k = 0; k < waiting; ++k)
        deliverRecord(n.mailbox[k], n.bitRate, self_);
    n.mailboxCount = 0;
    n.lastError.store(CAN_ERROR_NONE, std::memory_order_relaxed);
}

void VirtualBus::sendPendingOfOthers(int rate) {
    for (int i = 0; i < kNodes; ++i) {
        Node& n = bus_->nodes[i];
        const uint32_t waiting = mailboxes(n);
        if (i == self_ || !n.inUse || n.bitRate != rate || waiting == 0) continue;
        for (uint32_t k = 0; k < waiting; ++k)
            deliverRecord(n.mailbox[k], rate, i);
        n.mailboxCount = 0;
        n.lastError.store(CAN_ERROR_NONE);
    }
}

bool VirtualBus::pop(Frame& frame) {
    std::lock_guard consumer(consumerMutex_);
    return !unusable() && reader_.pop(ownNode(), frame);
}

} // namespace qbe::can::vbus
