// SPDX-License-Identifier: MIT
// The virtual bus backend: a CAN bus shared by every process of one user that names it,
// with no daemon. Its file (bus_file.h), lock (bus_lock.h), receive rings
// (receive_ring.h) and SIGBUS guard (sigbus_guard.h) live beside it; this file holds
// membership and delivery.
//
// Senders hold the bus lock while they deliver: they push the frame into the ring of
// every other node at the same bit rate whose filters pass it, then wake those of them
// that sleep. The owner reads its ring without the bus lock (one consumer, guarded by a
// local mutex), and takes every frame waiting before it sleeps again.
//
// Membership: joining nodes reclaim slots whose byte is free (see bus_lock.h), and
// senders look for them at most every kReapInterval so that a crashed node stops
// acknowledging.
#include "backend.h"
#include "bus_file.h"
#include "bus_lock.h"
#include "receive_ring.h"
#include "sigbus_guard.h"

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
    VirtualBus(std::string name, std::string path, std::string folderNote, int fd, BusFile* bus, MappedBus* mapped)
        : name_(std::move(name)), path_(std::move(path)), folderNote_(std::move(folderNote)), fd_(fd), bus_(bus),
          mapped_(mapped) {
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
        BusLock lock = busLock(kJoinWait);
        if (!lock) {
            unlockSlot(self_);
            self_ = -1;
            error = heldReason(lock.result(), kJoinWait);
            return false;
        }
        reapDeadNodes();
        {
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
            sendPendingOfOthers(n.bitRate);
        }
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
        BusLock lock = busLock();
        if (!lock) {
            error = heldReason(lock.result(), kLockWait);
            return false;
        }
        if (!lost()) {
            reapDeadNodes();
            ownNode().bitRate = code;
            if (peerAt(code)) flushOwnMailboxes();
            sendPendingOfOthers(code);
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
        BusLock lock = busLock();
        if (!lock || lost()) return false;
        ownNode().filters[slot] = toWire(filter);
        return !lost();
    }

    SendResult send(const Frame& frame) override {
        auto call = enter();
        if (!call) return SendResult::Failed;
        BusLock lock = busLock();
        if (!lock || lost()) return SendResult::Failed;
        const SendResult result = sendLocked(frame);
        return lost() ? SendResult::Failed : result;
    }

    SendResult sendLocked(const Frame& frame) {
        Node& n = ownNode();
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
            const long sliceNs = sliceLeft();
            // Nothing came in time: a file cut short faults nobody who only waits.
            if (sliceNs <= 0) return cutShort() ? Received::Closed : Received::Timeout;
            Node& n = ownNode();
            uint32_t word = 0;
            if (reader_.announceSleep(*bus_, n, word) && !unusable()) waitForFrames(*bus_, self_, word, sliceNs);
            reader_.endSleep(n);
            if (cutShort()) return Received::Closed;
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
        BusLock lock = busLock();
        if (!lock || lost()) return false;
        ownNode().mailboxCount = 0;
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
            if (i != self_ && n.inUse && n.bitRate == rate) return true;
        }
        return false;
    }

    // Under the bus lock: the number of frames waiting in a node's mailboxes, bounded.
    static uint32_t mailboxes(const Node& n) { return std::min(n.mailboxCount, kMailboxes); }

    // Under the bus lock: hands on a frame waiting in a mailbox of node `from`, when it
    // keeps the rules of a frame (a broken one is dropped).
    void deliverRecord(const WireFrame& record, int rate, int from) {
        Frame frame;
        if (fromWire(record, frame))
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
        if (toWake != 0) wakeNodes(*bus_, toWake);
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

std::unique_ptr<Backend> openVirtualBus(const std::string& busName, std::string& error) {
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
    auto backend = std::make_unique<VirtualBus>(busName, path, refused, fd, bus, mapped);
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
