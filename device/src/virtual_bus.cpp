// SPDX-License-Identifier: MIT
// The virtual bus backend: a CAN bus shared by every process of one user that names it,
// with no daemon. Its file (bus_file.h), lock (bus_lock.h) and SIGBUS guard
// (sigbus_guard.h) live beside it; this file holds the nodes and their rings.
//
// Senders hold the bus lock while they deliver: they copy the frame into the ring of
// every other node at the same bit rate whose filters pass it and publish the ring's
// head. The owner reads its ring without the bus lock (one consumer, guarded by a local
// mutex), and takes every frame waiting before it sleeps again.
//
// Wake-ups cost a sender one system call at most per frame, however many receivers
// sleep, and none while they are awake: receivers sleep on one futex word of the bus
// (`wakeWord`), each node's threads with the node's own bit of the futex bitset, and
// each node saying that it sleeps with no wake-up on the way (`wakeDue`). A sender
// that has just handed frames to such nodes clears their flags, bumps the word and
// wakes exactly those nodes' bits in one call; later frames wake none of them until
// they sleep again, and nodes that got nothing (the sender's own among them) sleep on.
//
// Membership: joining nodes reclaim slots whose byte is free (see bus_lock.h), and
// senders look for them at most every kReapInterval so that a crashed node stops
// acknowledging.
#include "backend.h"
#include "bus_file.h"
#include "bus_lock.h"
#include "sigbus_guard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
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
    VirtualBus(std::string name, std::string path, int fd, BusFile* bus)
        : name_(std::move(name)), path_(std::move(path)), fd_(fd), bus_(bus), mapped_(watchMapping(bus)) {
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
        if (!mapped_) {
            error = "cannot guard the mapping of virtual bus '" + name_ + "' (no memory for its spare pages?)";
            return false;
        }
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
        BusLock lock(*this, kJoinWait);
        if (!lock) {
            unlockSlot(self_);
            self_ = -1;
            error = "virtual bus '" + name_ + "' is held by another process " +
                    (lock.result() == LockResult::HolderStopped
                         ? std::string("that is stopped (Ctrl+Z, a debugger?)")
                         : "that has not let go of it for " + std::to_string(kJoinWait.count()) + " ms (busy?)");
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
            n.dropped.store(0);
            n.broken.store(0);
            n.sleepers.store(0);
            n.wakeDue.store(0);
            n.tail.store(n.head.load());
            n.tailSeen = n.tail.load();
            headSeen_ = n.tailSeen;
            lostReadAt_ = Clock::now();
            n.inUse = 1;
            lastReap_ = Clock::now();
            sendPendingOfOthers(n.bitRate);
        }
        return true;
    }

    std::string describe() const override { return "virtual bus '" + name_ + "'"; }

    bool readFirmwareVersion(uint8_t& version) override {
        if (unusable()) return false;
        version = kFirmwareVersion;
        return true;
    }

    // The calls below that change the bus report failure only when the change did not
    // happen: a shutdown that begins meanwhile waits for them (Call), and only a file
    // cut short undoes what they wrote.
    bool setBitRate(int code) override {
        Call call(*this);
        if (!call) return false;
        BusLock lock(*this);
        if (!lock || lost()) return false;
        reapDeadNodes();
        ownNode().bitRate = code;
        if (peerAt(code)) flushOwnMailboxes();
        sendPendingOfOthers(code);
        if (lost()) return false;
        rateCode_.store(code);
        return true;
    }

    uint32_t bitRate() const override { return kBitRates[rateCode_.load()]; }

    bool setFilter(int slot, const FilterSlot& filter) override {
        Call call(*this);
        if (!call) return false;
        BusLock lock(*this);
        if (!lock || lost()) return false;
        ownNode().filters[slot] = toWire(filter);
        return !lost();
    }

    SendResult send(const Frame& frame) override {
        Call call(*this);
        if (!call) return SendResult::Failed;
        BusLock lock(*this);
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
        Call call(*this);
        if (!call) return Received::Closed;
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (unusable()) return Received::Closed;
            if (pop(frame)) return unusable() ? Received::Closed : Received::Frame;
            long sliceNs = kWaitSliceNs;
            if (timeoutMs >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
                if (left <= 0) return Received::Timeout;
                sliceNs = std::min<long>(sliceNs, static_cast<long>(left));
            }
            // Say that we sleep, with a wake-up due, before the last look at the ring: a
            // sender that publishes a frame after that look sees us asleep and wakes us;
            // one that bumps the word before we sleep makes the wait return at once.
            Node& n = ownNode();
            const uint32_t seq = bus_->wakeWord.load();
            n.wakeDue.store(1);
            n.sleepers.fetch_add(1);
            if (!unusable() &&
                n.head.load(std::memory_order_seq_cst) == n.tail.load(std::memory_order_relaxed))
                futexWaitBits(&bus_->wakeWord, seq, sliceNs, nodeBit(self_));
            n.sleepers.fetch_sub(1);
        }
    }

    bool lostFrames(uint64_t& lost) override {
        if (unusable()) return false;
        const uint64_t dropped = droppedFrames();
        if (unusable()) return false;
        lost = boundedLost(dropped);
        return true;
    }

    bool errorCode(uint8_t& code) override {
        if (unusable()) return false;
        const uint8_t known = knownErrorCode(ownNode().lastError.load());
        if (unusable()) return false;
        code = known;
        return true;
    }

    bool clearReceiveQueue() override {
        Call call(*this);
        if (!call) return false;
        std::lock_guard consumer(consumerMutex_);
        Node& n = ownNode();
        headSeen_ = n.head.load(std::memory_order_acquire);
        n.tail.store(headSeen_, std::memory_order_release);
        return !lost();
    }

    bool stopTransmit() override {
        Call call(*this);
        if (!call) return false;
        BusLock lock(*this);
        if (!lock || lost()) return false;
        ownNode().mailboxCount = 0;
        return !lost();
    }

    uint64_t droppedFrames() const override {
        return bus_ && self_ >= 0 && !lost() ? ownNode().dropped.load(std::memory_order_relaxed) : 0;
    }

    void shutdown() override {
        if (stopped_.exchange(true) || self_ < 0) return;
        wakeNodes(nodeBit(self_)); // every receive() of ours returns
        // The calls of this process inside the bus end within their own deadlines. One
        // that does not (it cannot be; but were it so) keeps the slot: the descriptor,
        // and with it the slot's byte, goes with the last reference to this connection.
        const auto start = Clock::now();
        const auto giveUp = start + kLeaveWait;
        for (uint32_t inside = calls_.load(); inside != 0; inside = calls_.load()) {
            const auto now = Clock::now();
            if (now >= giveUp) return;
            futexWait(&calls_, inside, std::chrono::duration_cast<std::chrono::nanoseconds>(giveUp - now).count());
        }
        // Within kLockWait in all: when another process keeps the bus lock, the slot stays
        // as it is, and the others reclaim it as a crashed node's once its byte is free.
        {
            BusLock lock(*this, std::max<Clock::duration>(start + kLockWait - Clock::now(), Clock::duration::zero()));
            if (lock) {
                ownNode().inUse = 0;
                ownNode().mailboxCount = 0;
            }
        }
        unlockSlot(self_);
        removeFileIfLast();
    }

    // In a forked child: forget the connection without touching the bus, which still
    // belongs to the parent. Only async-signal-safe calls.
    void abandonAfterFork() {
        stopped_.store(true);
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
    bool unusable() const { return stopped_.load() || lost(); }
    // Whether the file was cut short: what this process wrote since went to its own pages.
    bool lost() const { return mapped_ && mapped_->lost.load(std::memory_order_relaxed); }

    // A call of this process inside the bus, from before its first look at the bus to
    // its end; shutdown() waits for them. False (the call must fail without touching the
    // bus) once the connection is shut down or lost.
    class Call {
      public:
        explicit Call(VirtualBus& bus) : bus_(bus) {
            bus.calls_.fetch_add(1);
            open_ = !bus.unusable();
        }
        ~Call() {
            if (bus_.calls_.fetch_sub(1) == 1 && bus_.stopped_.load()) futexWake(&bus_.calls_, INT_MAX);
        }
        explicit operator bool() const { return open_; }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

      private:
        VirtualBus& bus_;
        bool open_;
    };

    // Holds the bus lock, taken within `wait` of its construction: the wait for the
    // other threads of this process counts (see bus_lock.h for the rest).
    class BusLock {
      public:
        explicit BusLock(VirtualBus& bus, Clock::duration wait = kLockWait)
            : bus_(bus), local_(bus.localLock_, std::defer_lock) {
            // The clock is read only when the lock is not free at once. One thread of this
            // process at a time; one queued behind a thread that waits for a stopped
            // process gives up as early as that thread. (Tried, not waited on: the wait
            // of a timed mutex is hidden from ThreadSanitizer.)
            Clock::time_point start{};
            for (int spin = 0; !local_.try_lock(); ++spin) {
                if (spin < 64) {
                    __builtin_ia32_pause();
                    continue;
                }
                const auto now = Clock::now();
                if (start == Clock::time_point{}) start = now;
                if (now - start >= wait) return;
                if (now - start >= kStoppedHolderWait && holderStopped(*bus.bus_, bus.self_)) {
                    result_ = LockResult::HolderStopped;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            const uint32_t sequence = ++bus.lockSequence_;
            mine_ = (sequence << 8) | static_cast<uint32_t>(bus.self_ + 1);
            result_ = lockBusWord(*bus.bus_, bus.fd_, bus.self_, mine_, start, wait);
        }
        ~BusLock() {
            if (result_ == LockResult::Held) unlockBusWord(*bus_.bus_, mine_);
        }
        explicit operator bool() const { return result_ == LockResult::Held; }
        LockResult result() const { return result_; }
        BusLock(const BusLock&) = delete;
        BusLock& operator=(const BusLock&) = delete;

      private:
        VirtualBus& bus_;
        std::unique_lock<std::mutex> local_;
        LockResult result_ = LockResult::TimedOut;
        uint32_t mine_ = 0;
    };

    // The node this connection holds on the bus.
    Node& ownNode() const { return bus_->nodes[self_]; }

    bool lockSlot(int i) { return setSlotLock(fd_, i, F_WRLCK); }
    void unlockSlot(int i) { setSlotLock(fd_, i, F_UNLCK); }

  public:
    // The last node to leave removes the bus file. Without waiting: when another process
    // holds the file lock, or marks that it joins (bus_file.h), the file stays for it.
    // `joinerFd`: this process's own mark, when it gives up joining.
    void removeFileIfLast(int joinerFd = -1) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return;
        if (othersJoining(path_, joinerFd)) {
            ::flock(fd_, LOCK_UN);
            return;
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = kNodes;
        struct stat atPath {}, ours {};
        if (::fcntl(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK && ::stat(path_.c_str(), &atPath) == 0 &&
            ::fstat(fd_, &ours) == 0 && atPath.st_dev == ours.st_dev && atPath.st_ino == ours.st_ino)
            ::unlink(path_.c_str());
        ::flock(fd_, LOCK_UN);
    }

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
            if (passes && push(n, record)) given |= 1u << i;
        }
        if (given == 0) return;
        // The heads published above, before the look at who sleeps (the receivers say so
        // before their last look at their ring).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint32_t toWake = 0;
        for (int i = 0; i < kNodes; ++i) {
            Node& n = bus_->nodes[i];
            if ((given & nodeBit(i)) && n.sleepers.load(std::memory_order_relaxed) != 0 &&
                n.wakeDue.load(std::memory_order_relaxed) != 0 && n.wakeDue.exchange(0) != 0)
                toWake |= nodeBit(i);
        }
        if (toWake != 0) wakeNodes(toWake);
    }

    static uint32_t nodeBit(int slot) { return 1u << slot; }

    // Wakes the receivers of these nodes. The word changes first, so that a receiver
    // between its last look at its ring and its sleep does not sleep.
    void wakeNodes(uint32_t bits) {
        bus_->wakeWord.fetch_add(1);
        futexWakeBits(&bus_->wakeWord, bits);
    }

    // Puts the frame in the node's ring; false when the ring is full (an overrun).
    static bool push(Node& n, const WireFrame& record) {
        // The owner's `tail` is read only when the ring looks full, which keeps its
        // cache line from moving to the sender at every frame.
        const uint32_t head = n.head.load(std::memory_order_relaxed);
        if (head - n.tailSeen >= kRingFrames) {
            n.tailSeen = n.tail.load(std::memory_order_acquire);
            if (head - n.tailSeen >= kRingFrames) {
                n.dropped.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
        }
        n.ring[head & (kRingFrames - 1)] = record;
        n.head.store(head + 1, std::memory_order_release);
        return true;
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

    // Takes the oldest frame of our ring. A record that breaks the rules of a frame is
    // dropped and counted as an overrun, and a ring whose indices cannot be (more frames
    // than it holds) is emptied.
    bool pop(Frame& frame) {
        std::lock_guard consumer(consumerMutex_);
        Node& n = ownNode();
        for (;;) {
            if (unusable()) return false;
            uint32_t tail = n.tail.load(std::memory_order_relaxed);
            if (headSeen_ == tail) {
                headSeen_ = n.head.load(std::memory_order_acquire);
                if (headSeen_ == tail) return false;
            }
            if (headSeen_ - tail > kRingFrames) {
                n.broken.fetch_add(headSeen_ - tail, std::memory_order_relaxed);
                n.tail.store(headSeen_, std::memory_order_release);
                continue;
            }
            WireFrame record;
            std::memcpy(&record, &n.ring[tail & (kRingFrames - 1)], sizeof record);
            n.tail.store(tail + 1, std::memory_order_release);
            if (fromWire(record, frame)) return true;
            n.broken.fetch_add(1, std::memory_order_relaxed);
        }
    }

    const std::string name_;
    const std::string path_;
    int fd_;
    BusFile* bus_;
    int self_ = -1;
    std::atomic<bool> stopped_{false}; // set by shutdown(): every call fails from then on
    MappedBus* mapped_ = nullptr;       // where the SIGBUS handler marks the bus lost
    std::mutex consumerMutex_;
    uint32_t headSeen_ = 0; // our last look at our ring's head; guarded by consumerMutex_
    Clock::time_point lastReap_{}; // guarded by the bus lock
    uint32_t lockSequence_ = 0; // guarded by localLock_
    std::mutex localLock_; // taken before the bus lock
    std::atomic<uint32_t> calls_{0}; // calls inside the bus (Call); a futex word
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
    std::string dir;
    if (!busDirectory(dir, error)) return nullptr;
    int fd = -1;
    const std::string path = dir + "/" + busName + ".bus";
    // Marked from before the file is opened until it is joined: see bus_file.h.
    const int mark = markJoining(path, error);
    if (mark < 0) return nullptr;
    BusFile* bus = mapBusFile(path, mark, fd, error);
    if (!bus) {
        ::close(mark);
        return nullptr;
    }
    auto backend = std::make_unique<VirtualBus>(busName, path, fd, bus);
    const bool joined = backend->join(error);
    if (!joined) backend->removeFileIfLast(mark); // a refused open leaves no file of its own
    ::flock(fd, LOCK_UN);
    ::close(mark);
    if (!joined) return nullptr;
    return backend;
}

} // namespace qbe::can
