// SPDX-License-Identifier: MIT
// The virtual bus backend: a CAN bus shared by every process of one user that names it,
// with no daemon. Its file (bus_file.h), lock (bus_lock.h), receive rings
// (receive_ring.h) and SIGBUS guard (sigbus_guard.h) live beside it; this file holds
// membership and delivery.
//
// Senders hold the bus lock while they deliver: they push the frame into the ring of
// every other node at the same bit rate whose filters pass it, and once they let go of
// the lock wake those of them that sleep (one system call, outside the lock). The owner
// reads its ring without the bus lock (one consumer, guarded by a local mutex), and
// takes every frame waiting before it sleeps again.
//
// A wire bus (wire_bus.h) puts frames in the senders' mailboxes instead, and whoever
// holds the bus lock brings its schedule up to now: frames that ended are delivered
// then, at their end on the bus's clock. A send waits on the bus's clock for its frame;
// a receiver takes it on itself to be back when the next frame ends (claimDelivery).
//
// Membership: joining nodes reclaim slots whose byte is free (see bus_lock.h), and
// senders look for them at most every kReapInterval so that a crashed node stops
// acknowledging.
#include "backend.h"
#include "bus_file.h"
#include "bus_lock.h"
#include "receive_ring.h"
#include "sigbus_guard.h"
#include "wire_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbe::can {
namespace {

using namespace vbus;

constexpr uint8_t kFirmwareVersion = 0x10;
// A sender looks for nodes that died this often: a dead partner stops acknowledging
// within about this time, and a send pays a clock read, not a system call, in between.
constexpr auto kReapInterval = std::chrono::milliseconds(2);
constexpr long kWaitSliceNs = 20'000'000; // a receive re-checks its stop flag this often
// Leaving waits this long for the calls of this process inside the bus.
constexpr auto kLeaveWait = std::chrono::milliseconds(500);

class VirtualBus;

// Every open bus of this process, so that a forked child can let go of them. Never
// destroyed: a connection still open when the program ends goes away during exit, in
// an order among static objects that nobody chooses.
std::mutex& g_registryMutex = *new std::mutex;
std::set<VirtualBus*>& g_registry = *new std::set<VirtualBus*>;

class VirtualBus final : public Backend {
  public:
    VirtualBus(std::string name, std::string path, std::string folderNote, int fd, BusFile* bus, MappedBus* mapped,
               VirtualKind kind)
        : name_(std::move(name)), path_(std::move(path)), folderNote_(std::move(folderNote)), fd_(fd), bus_(bus),
          mapped_(mapped), kind_(kind) {
        std::lock_guard lock(g_registryMutex);
        g_registry.insert(this);
    }

    ~VirtualBus() override {
        shutdown();
        {
            std::lock_guard lock(g_registryMutex);
            g_registry.erase(this);
        }
        unwatchMapping(mapped_);
        if (bus_) ::munmap(bus_, sizeof(BusFile));
        if (fd_ >= 0) ::close(fd_);
    }

    // Takes a free node slot. Called once, right after construction.
    bool join(std::string& error) {
        // A slot whose byte nobody holds is free, whatever the slot says: its node left
        // or died. Holding the byte makes it ours; the bus lock then guards its fields.
        for (int i = 0; i < kNodes && self_ < 0; ++i)
            if (lockSlot(i)) self_ = i;
        if (self_ < 0) {
            error = "virtual bus '" + name_ + "' has no free place (" + std::to_string(kNodes) +
                    " nodes at most)";
            return false;
        }
        ownNode().ownerPid = ::getpid(); // before the lock, for those who wait for us
        bool refused = false;
        {
            WakeAfter wake(*this);
            BusLock lock = busLock(kJoinWait);
            if (!lock) {
                unlockSlot(self_);
                self_ = -1;
                error = heldReason(lock.result(), kJoinWait);
                return false;
            }
            reapDeadNodes();
            if (!takeKind(error)) {
                refused = true;
            } else {
                Node& n = ownNode();
                n.bitRate = kDefaultBitRateCode;
                n.mailboxCount = 0;
                FilterSlot filters[kFilterSlots];
                setDefaultFilters(filters);
                for (int k = 0; k < kFilterSlots; ++k)
                    n.filters[k] = toWire(filters[k]);
                n.lastError.store(CAN_ERROR_NONE);
                n.broken.store(0);
                reader_.reset(n);
                lostReadAt_ = Clock::now();
                n.inUse = 1;
                lastReap_ = Clock::now();
                schedule().resetNode(self_);
                if (wire_) {
                    driveLocked(n.bitRate);
                } else {
                    sendPendingOfOthers(n.bitRate);
                }
            }
        }
        if (refused) {
            unlockSlot(self_);
            self_ = -1;
            return false;
        }
        return true;
    }

    // join(), under the bus lock: whether this node may join the bus as the kind it
    // asked for. A bus is of the kind its first node gave it; one that asks for no kind
    // takes the bus's.
    bool takeKind(std::string& error) {
        WireState& w = bus_->wire;
        bool others = false;
        for (int i = 0; i < kNodes; ++i)
            others = others || (i != self_ && bus_->nodes[i].inUse);
        const uint32_t asked = kind_ == VirtualKind::Wire    ? kModeWire
                               : kind_ == VirtualKind::Ideal ? kModeIdeal
                                                             : (kWireByDefault ? kModeWire : kModeIdeal);
        if (!others || (w.mode != kModeIdeal && w.mode != kModeWire)) {
            // The first node: the bus starts again, of its kind, on a clock of its own.
            w.mode = asked;
            w.clockOffset = realtimeOffsetNs();
            for (RateWire& r : w.rates) {
                r.busyUntil.store(0);
                r.drivenEnd.store(0);
                r.transmitter = 0;
                r.lastTransmitter = 0;
            }
        } else if (kind_ != VirtualKind::Default && w.mode != asked) {
            error = "virtual bus '" + name_ + "' is " +
                    (w.mode == kModeWire ? "a wire bus (frames take their bit time); open it as virtual:" + name_ +
                                               " or virtual:" + name_ + "?wire"
                                         : "an ideal bus (frames take no time); open it as virtual:" + name_ +
                                               " or virtual:" + name_ + "?ideal");
            return false;
        }
        wire_ = w.mode == kModeWire;
        return true;
    }

    // With the folder, when it is not the one XDG_RUNTIME_DIR names, and why.
    std::string describe() const override {
        std::string text = "virtual bus '" + name_ + "'";
        if (!folderNote_.empty())
            text += " in " + path_.substr(0, path_.rfind('/')) + " (" + folderNote_ + ")";
        return text;
    }

    bool readFirmwareVersion(uint8_t& version) override {
        if (unusable()) return false;
        version = kFirmwareVersion;
        return true;
    }

    // The calls below that change the bus report failure only when the change did not
    // happen: a shutdown that begins meanwhile waits for them (enter()), and only a file
    // cut short undoes what they wrote.
    bool setBitRate(int code, std::string& error) override {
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
            ownNode().bitRate = code;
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

    uint32_t bitRate() const override { return kBitRates[rateCode_.load()]; }

    bool setFilter(int slot, const FilterSlot& filter) override {
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return false;
        ownNode().filters[slot] = toWire(filter);
        return !lost();
    }

    SendResult send(const Frame& frame) override {
        auto call = enter();
        if (!call) return SendResult::Failed;
        if (wire_) return sendOnWire(frame);
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return SendResult::Failed;
        const SendResult result = sendLocked(frame);
        return lost() ? SendResult::Failed : result;
    }

    SendResult sendLocked(const Frame& frame) {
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

    Received receiveFor(Frame& frame, int timeoutMs) override {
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

    // Lost: the overruns the node's `dropped` counts (boundedLost), and the broken
    // records our reader dropped; Cleared: what it cleared.
    bool statistics(Statistics& counts) override {
        if (unusable() || cutShort()) return false;
        const uint64_t dropped = ownNode().dropped.load(std::memory_order_relaxed);
        if (unusable()) return false;
        const RingReader::Counts own = reader_.counts();
        counts.lost = boundedLost(dropped) + own.broken;
        counts.cleared = own.cleared;
        return true;
    }

    bool errorCode(uint8_t& code) override {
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

    bool clearReceiveQueue() override {
        auto call = enter();
        if (!call) return false;
        std::lock_guard consumer(consumerMutex_);
        reader_.clear(ownNode());
        return !lost();
    }

    bool stopTransmit() override {
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return false;
        if (wire_) {
            driveLocked(ownNode().bitRate);
            schedule().stop(self_);
        } else {
            ownNode().mailboxCount = 0;
        }
        return !lost();
    }

    bool controllerState(ControllerState& state) override {
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return false;
        if (wire_) driveLocked(ownNode().bitRate);
        FaultConfinement f = bus_->wire.nodes[self_].confinement;
        f.bound();
        if (!wire_) f = FaultConfinement{};
        static constexpr int32_t kStates[] = {CAN_STATE_ERROR_ACTIVE, CAN_STATE_ERROR_WARNING, CAN_STATE_ERROR_PASSIVE,
                                              CAN_STATE_BUS_OFF};
        state.state = kStates[static_cast<int>(f.state())];
        state.txErrors = f.tec;
        state.rxErrors = f.rec;
        return !lost();
    }

    bool setListenOnly(bool on) override {
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return false;
        if (wire_) driveLocked(ownNode().bitRate);
        bus_->wire.nodes[self_].listenOnly = on ? 1 : 0;
        if (wire_)
            driveLocked(ownNode().bitRate); // our frames may go now, or no longer
        else if (!on)
            sendPendingOfOthers(ownNode().bitRate); // we acknowledge from now on
        return !lost();
    }

    bool setRestart(int32_t ms) override {
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return false;
        if (wire_) driveLocked(ownNode().bitRate);
        NodeWire& w = bus_->wire.nodes[self_];
        w.restartMs = ms;
        if (ms >= 0 && w.confinement.busOff && w.restartAt == 0)
            w.restartAt = w.busOffAt + static_cast<uint64_t>(ms) * 1'000'000ull;
        if (wire_) driveLocked(ownNode().bitRate);
        return !lost();
    }

    bool restart() override {
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost() || !wire_) return false;
        driveLocked(ownNode().bitRate);
        NodeWire& w = bus_->wire.nodes[self_];
        w.confinement.bound();
        if (!w.confinement.busOff) return false;
        const uint64_t now = busClockNs();
        if (w.restartAt == 0 || w.restartAt > now) w.restartAt = now;
        driveLocked(ownNode().bitRate);
        return !lost();
    }

    bool setFault(const CAN_FAULT& fault) override {
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost() || !wire_) return false;
        const int rate = ownNode().bitRate;
        driveLocked(rate);
        WireSchedule s = schedule();
        const uint64_t now = busClockNs();
        const uint32_t share = fault.Share == 0 ? 1000 : fault.Share;
        switch (fault.Kind) {
        case CAN_FAULT_DOMINANT: {
            uint32_t given = 0;
            s.holdDominant(rate, now, uint64_t{fault.DurationUs} * 1000, given);
            wakeGiven(given);
            break;
        }
        case CAN_FAULT_OFF: s.setFault(rate, kFaultNone, 0, 0, 0, 0, 0, now); break;
        default:
            s.setFault(rate,
                       fault.Kind == CAN_FAULT_DESTROY ? kFaultDestroy
                       : fault.Kind == CAN_FAULT_NO_ACK ? kFaultNoAck
                                                        : kFaultBusOff,
                       static_cast<uint32_t>(fault.Error), fault.ID, fault.Mask, fault.Count, share, now);
        }
        driveLocked(rate);
        return !lost();
    }

    // A wire bus hands its controller's error frames of these classes (wire_bus.h); an
    // ideal bus has none.
    bool setErrorFrames(uint32_t mask) override {
        auto call = enter();
        if (!call) return false;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return false;
        if (wire_) driveLocked(ownNode().bitRate);
        bus_->wire.nodes[self_].errorFrames = mask;
        return !lost();
    }

    void shutdown() override {
        if (!gate_.stop() || self_ < 0) return;
        wakeNodes(*bus_, nodeBit(self_)); // every receive() of ours returns
        // The calls of this process inside the bus end within their own deadlines. One
        // that does not (it cannot be; but were it so) keeps the slot: the descriptor,
        // and with it the slot's byte, goes with the last reference to this connection.
        const auto start = Clock::now();
        if (!gate_.waitForCalls(start + kLeaveWait)) return;
        // Within kLockWait in all: when another process keeps the bus lock, the slot stays
        // as it is, and the others reclaim it as a crashed node's once its byte is free.
        {
            WakeAfter wake(*this);
            BusLock lock = busLock(std::max<Clock::duration>(start + kLockWait - Clock::now(), Clock::duration::zero()));
            if (lock) {
                ownNode().inUse = 0;
                ownNode().mailboxCount = 0;
            }
        }
        unlockSlot(self_);
        removeBusFileIfLast(fd_, path_);
    }

    std::string lastFailure(int& errnum) const override {
        errnum = 0;
        return unusable() ? unusableReason() : std::string();
    }

    // In a forked child: forget the connection without touching the bus, which still
    // belongs to the parent. Only async-signal-safe calls.
    void abandonAfterFork() {
        gate_.stop();
        unwatchMapping(mapped_);
        mapped_ = nullptr;
        if (bus_) ::munmap(bus_, sizeof(BusFile));
        bus_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        self_ = -1;
    }

  private:
    WireSchedule schedule() { return WireSchedule(*bus_); }
    int ownRate() const { return rateCode_.load(); }

    // Under the bus lock: the bus at `rate` up to now, and the receivers that got frames woken.
    void driveLocked(int rate) {
        if (rate < 0 || rate >= kBitRateCodes) return;
        uint32_t given = 0;
        WireSchedule s = schedule();
        s.advance(rate, busClockNs(), given);
        wakeGiven(given);
        pendingWake_.fetch_or(s.acknowledged(), std::memory_order_relaxed); // their senders
    }

    // Under the bus lock, after frames went into the rings of the nodes in `given`.
    void wakeGiven(uint32_t given) {
        if (given == 0) return;
        // The heads published before the look at who sleeps (see deliver()).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint32_t toWake = 0;
        for (int i = 0; i < kNodes; ++i)
            if ((given & nodeBit(i)) && claimWakeUp(bus_->nodes[i])) toWake |= nodeBit(i);
        pendingWake_.fetch_or(toWake, std::memory_order_relaxed);
    }

    // The receivers that frames were handed to under the bus lock are woken once it is
    // let go (a WakeAfter declared before the BusLock): one system call for them all, and
    // none while the bus is held.
    void flushWakes() {
        const uint32_t toWake = pendingWake_.exchange(0, std::memory_order_relaxed);
        if (toWake != 0 && bus_) wakeNodes(*bus_, toWake);
    }
    struct WakeAfter {
        explicit WakeAfter(VirtualBus& bus) : bus_(bus) {}
        ~WakeAfter() { bus_.flushWakes(); }
        WakeAfter(const WakeAfter&) = delete;
        WakeAfter& operator=(const WakeAfter&) = delete;
        VirtualBus& bus_;
    };

    // A send on the wire: the frame goes into a mailbox, and the send waits for its
    // acknowledgement up to kSendWaitBits on the bus's clock (see QBE2650_CAN.h).
    SendResult sendOnWire(const Frame& frame) {
        const int rate = ownRate();
        uint64_t serial = 0, deadline = 0;
        // Read under the bus lock: whoever ends our frame later changes it, so that the
        // wait below does not sleep through it.
        uint32_t word = 0;
        uint64_t wakeAt = 0;
        {
            WakeAfter wake(*this);
            BusLock lock = busLock();
            if (!lock || lost()) return SendResult::Failed;
            const auto clock = Clock::now();
            if (clock - lastReap_ >= kReapInterval) {
                reapDeadNodes();
                lastReap_ = clock;
            }
            const uint64_t now = busClockNs();
            WireSchedule s = schedule();
            uint32_t given = 0;
            s.advance(rate, now, given);
            const bool listenOnly = s.node(self_).listenOnly != 0;
            const bool taken = !listenOnly && s.enqueue(self_, toWire(frame), now, serial);
            if (taken) s.advance(rate, now, given);
            wakeGiven(given);
            pendingWake_.fetch_or(s.acknowledged(), std::memory_order_relaxed);
            if (lost() || listenOnly) return SendResult::Failed;
            if (!taken) return SendResult::BufferFull;
            deadline = now + kSendWaitBits * bitNs(rate);
            wakeAt = wireWakeAt(serial, now, deadline);
            word = bus_->wakeWord.load();
        }
        for (;;) {
            uint64_t now = busClockNs();
            if (now < deadline && !unusable()) waitOnBusClock(&bus_->wakeWord, word, wakeAt, nodeBit(self_));
            if (lost()) return SendResult::Failed;
            WakeAfter wake(*this);
            BusLock lock = busLock();
            if (!lock) return SendResult::Pending;
            if (lost()) return SendResult::Failed;
            now = busClockNs();
            driveLocked(rate);
            WireSchedule s = schedule();
            if (s.acked(self_, serial)) return SendResult::Sent;
            // Closing: the frame is taken back unless it is on the bus now (shutdown
            // waits for this call, so the node is still there).
            if (gate_.stopped()) return s.withdraw(self_, serial) ? SendResult::Failed : SendResult::Pending;
            if (!s.waiting(self_, serial) || now >= deadline) return SendResult::Pending;
            wakeAt = wireWakeAt(serial, now, deadline);
            word = bus_->wakeWord.load();
        }
    }

    // Under the bus lock: when a send waiting for frame `serial` looks again: when that
    // frame, on the bus now, ends, else at the deadline (whoever ends a frame of ours
    // wakes us: WireSchedule::acknowledged()).
    uint64_t wireWakeAt(uint64_t serial, uint64_t now, uint64_t deadline) {
        const WireSchedule s = schedule();
        const uint64_t due = s.deliveryDue(ownRate());
        return s.onBus(self_, serial) && due > now && due < deadline ? due : deadline;
    }

    // A receiver of ours takes it on itself to end the frame on the bus when receivers
    // get it and nobody else took that on: its end, else 0.
    uint64_t claimDelivery() {
        const int rate = ownRate();
        RateWire& r = bus_->wire.rates[rate];
        const uint64_t due = schedule().deliveryDue(rate);
        if (due == 0) return 0;
        uint64_t claimed = r.drivenEnd.load(std::memory_order_relaxed);
        if (claimed == due) return claimedDue_.load() == due ? due : 0;
        if (!r.drivenEnd.compare_exchange_strong(claimed, due)) return 0;
        claimedDue_.store(due);
        return due;
    }

    // After a receiver's wait: ends the frame on the bus when it is due and this receiver
    // took that on, or when nobody did it although it ended a receive slice ago.
    void driveIfDue(uint64_t claimed) {
        const uint64_t now = busClockNs();
        const uint64_t end = schedule().deliveryDue(ownRate());
        const bool mine = claimed != 0 && now >= claimed;
        const bool overdue = end != 0 && now >= end + static_cast<uint64_t>(kWaitSliceNs);
        if (!mine && !overdue) return;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (lock && !lost()) driveLocked(ownNode().bitRate);
    }

    // The count of frames this node lost, from what the file says (`dropped`, which any
    // process of the user can scribble over): it counts what the file's count grew by
    // since the last look, as long as senders can have made it grow that much (one frame
    // every kFastestFrameNs at most, plus a ring); a count that jumped further, or went
    // back, is taken as it is from then on and adds nothing.
    uint64_t boundedLost(uint64_t dropped) {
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

    // Every call fails once the connection is shut down or its file was cut short.
    bool unusable() const { return gate_.stopped() || lost(); }

    // Why a call fails: the connection is unusable, or the bus lock was not had in time.
    std::string unusableReason() const {
        return lost() ? "the file of virtual bus '" + name_ + "' was cut short (another program truncated it)"
                      : "the port is closed";
    }
    std::string heldReason(LockResult result, Clock::duration wait) const {
        return "virtual bus '" + name_ + "' is held by another process " +
               (result == LockResult::HolderStopped
                    ? std::string("that is stopped (Ctrl+Z, a debugger?)")
                    : "that has not let go of it for " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
                          " ms (busy?)");
    }
    // Whether the file was cut short: what this process wrote since went to its own pages.
    bool lost() const { return mapped_ && mapped_->lost.load(std::memory_order_relaxed); }

    // Looks at the file's size: one shorter than a bus is lost from now on, as when a
    // touch beyond its end faulted (a node whose calls stay within the pages that are
    // left would not see it otherwise).
    bool cutShort() {
        struct stat st {};
        if (lost()) return true;
        if (::fstat(fd_, &st) != 0 || static_cast<size_t>(st.st_size) >= sizeof(BusFile)) return false;
        markLost(mapped_);
        return true;
    }

    // A call of this process inside the bus (see CallGate): false once the connection is
    // shut down or lost.
    CallGate::Call enter() {
        return CallGate::Call(gate_, [this] { return !unusable(); });
    }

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
    void reapDeadNodes() {
        const int32_t rate = ownNode().bitRate;
        for (int i = 0; i < kNodes; ++i) {
            Node& n = bus_->nodes[i];
            if (i == self_ || !n.inUse) continue;
            if (slotHeld(i) && (n.bitRate != rate || !processLeaving(n.ownerPid))) continue;
            n.inUse = 0;
            n.mailboxCount = 0;
        }
    }

    // Under the bus lock: whether another node runs at this bit rate (and so acknowledges).
    bool peerAt(int rate) const {
        for (int i = 0; i < kNodes; ++i) {
            const Node& n = bus_->nodes[i];
            if (i != self_ && n.inUse && n.bitRate == rate && !bus_->wire.nodes[i].listenOnly) return true;
        }
        return false;
    }

    // Under the bus lock: the number of frames waiting in a node's mailboxes, bounded.
    static uint32_t mailboxes(const Node& n) { return std::min(n.mailboxCount, kMailboxes); }

    // Under the bus lock: hands on a frame waiting in a mailbox of node `from`, when it
    // keeps the rules of a frame (a broken one is dropped).
    void deliverRecord(const WireFrame& record, int rate, int from) {
        Frame frame;
        if (fromWire(record, frame) && !frame.error)
            deliver(frame, rate, from);
        else
            bus_->nodes[from].broken.fetch_add(1, std::memory_order_relaxed);
    }

    // Under the bus lock: hands a frame sent by node `from` to every other node at `rate`.
    void deliver(const Frame& frame, int rate, int from = -1) {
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
        if (given == 0) return;
        // The heads published above, before the look at who sleeps (the receivers say so
        // before their last look at their ring).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint32_t toWake = 0;
        for (int i = 0; i < kNodes; ++i)
            if ((given & nodeBit(i)) && claimWakeUp(bus_->nodes[i])) toWake |= nodeBit(i);
        pendingWake_.fetch_or(toWake, std::memory_order_relaxed);
    }

    // Under the bus lock, with a peer at our rate: our waiting frames go out, in order.
    void flushOwnMailboxes() {
        Node& n = ownNode();
        const uint32_t waiting = mailboxes(n);
        if (waiting == 0) return;
        for (uint32_t k = 0; k < waiting; ++k)
            deliverRecord(n.mailbox[k], n.bitRate, self_);
        n.mailboxCount = 0;
        n.lastError.store(CAN_ERROR_NONE, std::memory_order_relaxed);
    }

    // Under the bus lock, after we came to `rate`: we acknowledge the frames that other
    // nodes at this rate have been waiting to send.
    void sendPendingOfOthers(int rate) {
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

    // Takes the oldest frame of our ring (see RingReader::pop).
    bool pop(Frame& frame) {
        std::lock_guard consumer(consumerMutex_);
        return !unusable() && reader_.pop(ownNode(), frame);
    }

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
};

void lockRegistryForFork() {
    g_registryMutex.lock();
}
void unlockRegistryInParent() {
    g_registryMutex.unlock();
}
void abandonInChild() {
    for (VirtualBus* bus : g_registry)
        bus->abandonAfterFork();
    g_registryMutex.unlock();
}
[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork(lockRegistryForFork, unlockRegistryInParent, abandonInChild);


} // namespace

std::unique_ptr<Backend> openVirtualBus(const std::string& busName, std::string& error, VirtualKind kind) {
    if (!checkVirtualBusName(busName, error)) return nullptr;
    std::string dir, refused;
    if (!busDirectory(dir, error, true, &refused)) return nullptr;
    int fd = -1;
    const std::string path = dir + "/" + busName + ".bus";
    // Marked from before the file is opened until it is joined: see bus_file.h.
    const int mark = markJoining(path, error);
    if (mark < 0) return nullptr;
    MappedBus* mapped = nullptr;
    BusFile* bus = mapBusFile(path, mark, fd, mapped, error);
    if (!bus) {
        ::close(mark);
        return nullptr;
    }
    auto backend = std::make_unique<VirtualBus>(busName, path, refused, fd, bus, mapped, kind);
    const bool joined = backend->join(error);
    // A refused open leaves no file of its own, unless another process is joining it.
    if (!joined) removeBusFileIfLast(fd, path, mark);
    ::flock(fd, LOCK_UN);
    ::close(mark);
    // Looking at the folder's buses removes the files that only dead processes held.
    liveVirtualBuses(dir);
    if (!joined) return nullptr;
    return backend;
}

} // namespace qbe::can
