// SPDX-License-Identifier: MIT
// The virtual bus: a CAN bus shared by every process of one user that names it, with
// no daemon. A bus is one file in a private directory of the user, mapped into each
// process that joins it:
//
//   BusFile   magic, layout version, the bus lock, kNodes node slots
//   Node      membership, bit rate, the 14 filters, 3 transmit mailboxes, last error
//             code, and a receive ring written by senders and read by the node's owner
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
// Life of the file: a process that opens it holds flock() on it while it sizes,
// initialises and joins, and the last node to leave removes it, under the same lock,
// when no other node holds a slot; a joiner that finds its file removed meanwhile opens
// the path again.
//
// Membership: a node holds an open-file-description lock on one byte of the file (the
// byte at its slot number). The kernel drops that lock when the process dies, so a
// node whose byte is free is gone: joining nodes reclaim such slots, and senders look
// for them at most every kReapInterval so that a crashed node stops acknowledging.
//
// The bus lock is a futex word naming its holder's slot. No call waits long on another
// process: a waiter takes the lock over from a holder whose slot is free (it died), and
// gives up after kStoppedHolderWait when the holder is stopped (Ctrl+Z, a debugger), or
// after kLockWait otherwise; a word that names a live holder which never lets go (a
// word written by something else) is taken over then. Leaving the bus only tries the
// lock: a node that cannot have it leaves its slot to be reclaimed like a crashed one.
#include "backend.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

namespace qbe::can {
namespace {

constexpr uint32_t kMagic = 0x31454251; // "QBE1"
constexpr uint32_t kLayoutVersion = 5;
constexpr int kNodes = 32; // one bit each in a futex bitset
constexpr uint32_t kRingFrames = 4096; // a power of two
constexpr uint32_t kMailboxes = 3;
constexpr uint8_t kFirmwareVersion = 0x10;
// A sender looks for nodes that died this often: a dead partner stops acknowledging
// within about this time, and a send pays a clock read, not a system call, in between.
constexpr auto kReapInterval = std::chrono::milliseconds(2);
constexpr long kWaitSliceNs = 20'000'000; // a receive re-checks its stop flag this often
constexpr auto kStoppedHolderWait = std::chrono::milliseconds(5);
constexpr auto kLockWait = std::chrono::milliseconds(50);
constexpr long kLockSliceNs = 1'000'000; // a lock waiter looks at the holder this often
constexpr size_t kMaxNameLength = 64;

static_assert((kRingFrames & (kRingFrames - 1)) == 0);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Frames and filters as the file holds them: plain integers, no bool, since any process
// of the user can write any bytes there. Everything read back is checked.
constexpr uint8_t kWireExtended = 1, kWireRemote = 2, kWireEnabled = 4;

struct WireFrame {
    uint32_t id;
    uint8_t flags; // kWireExtended | kWireRemote
    uint8_t dlc;
    uint8_t data[8];
    uint8_t reserved[2];
    uint64_t timeNs; // when the sender put it on the bus (CLOCK_REALTIME)
};
static_assert(sizeof(WireFrame) == 24);

struct WireFilter {
    uint32_t id;
    uint32_t mask;
    uint32_t flags; // kWireExtended | kWireRemote | kWireEnabled
};

WireFrame toWire(const Frame& f, uint64_t timeNs = 0) {
    WireFrame w{};
    w.timeNs = timeNs;
    w.id = f.id;
    w.flags = static_cast<uint8_t>((f.extended ? kWireExtended : 0) | (f.remote ? kWireRemote : 0));
    w.dlc = f.dlc;
    std::memcpy(w.data, f.data, sizeof w.data);
    return w;
}

// The frame a record of the file holds, when it keeps the rules of a CAN frame (flags,
// DLC 0..8, ID within 11 or 29 bits); bytes a frame does not carry come out as zero.
bool fromWire(const WireFrame& w, Frame& f) {
    if ((w.flags & ~(kWireExtended | kWireRemote)) != 0 || w.dlc > 8) return false;
    f.extended = (w.flags & kWireExtended) != 0;
    f.remote = (w.flags & kWireRemote) != 0;
    if (w.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) return false;
    f.id = w.id;
    f.dlc = w.dlc;
    f.timeNs = w.timeNs;
    std::memset(f.data, 0, sizeof f.data);
    if (!f.remote) std::memcpy(f.data, w.data, f.dlc);
    return true;
}

WireFilter toWire(const FilterSlot& s) {
    return WireFilter{s.id, s.mask,
                      static_cast<uint32_t>((s.extended ? kWireExtended : 0) | (s.remote ? kWireRemote : 0) |
                                            (s.enabled ? kWireEnabled : 0))};
}

// Any bits are a valid filter: unknown flag bits are ignored.
FilterSlot fromWire(const WireFilter& w) {
    FilterSlot s;
    s.id = w.id;
    s.mask = w.mask;
    s.extended = (w.flags & kWireExtended) != 0;
    s.remote = (w.flags & kWireRemote) != 0;
    s.enabled = (w.flags & kWireEnabled) != 0;
    return s;
}

// An error code as the file holds it, when it is one a controller reports.
uint8_t knownErrorCode(uint32_t code) {
    switch (code) {
    case CAN_ERROR_NONE: case CAN_ERROR_STUFF: case CAN_ERROR_FORM: case CAN_ERROR_ACK:
    case CAN_ERROR_BIT_RECESSIVE: case CAN_ERROR_BIT_DOMINANT: case CAN_ERROR_CRC:
        return static_cast<uint8_t>(code);
    default:
        return CAN_ERROR_NONE;
    }
}

struct alignas(64) Node {
    // Guarded by the bus lock.
    uint32_t inUse;
    int32_t bitRate;
    int32_t ownerPid; // not read by the library: for a person looking into a bus file
    uint32_t mailboxCount; // read through mailboxes(), which bounds it
    WireFilter filters[kFilterSlots];
    WireFrame mailbox[kMailboxes];
    std::atomic<uint32_t> lastError; // written under the bus lock, read by the owner
    std::atomic<uint32_t> overruns;  // frames dropped: the ring was full, or a record broke the rules
                                     // (not read either)

    // How many of the owner's threads sleep in receive(); and 1 from when one of them
    // goes to sleep until a sender takes it on itself to wake them (it sets 0).
    alignas(64) std::atomic<uint32_t> sleepers;
    std::atomic<uint32_t> wakeDue;

    alignas(64) std::atomic<uint32_t> head; // next slot to write; senders, under the bus lock
    uint32_t tailSeen;                      // senders' last look at `tail` (it only grows)
    alignas(64) std::atomic<uint32_t> tail; // next slot to read; the owner
    alignas(64) WireFrame ring[kRingFrames];
};

struct BusFile {
    std::atomic<uint32_t> magic;
    uint32_t layoutVersion;
    uint32_t nodeCount;
    uint32_t ringFrames;
    // The bus lock: 0 when free, else a sequence number (bits 8..31) and the holder's
    // slot + 1 (bits 0..7). The sequence tells one holding from the next.
    alignas(64) std::atomic<uint32_t> lockWord;
    std::atomic<uint32_t> lockWaiters;
    alignas(64) std::atomic<uint32_t> wakeWord; // receivers sleep on it (see the top of this file)
    alignas(64) Node nodes[kNodes];
};

long futexWait(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs) {
    timespec timeout{0, timeoutNs};
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

// Sleeps on the word while it holds `expected`, as one of `bits`, for up to timeoutNs.
long futexWaitBits(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs, uint32_t bits) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline); // the bitset wait takes an absolute time
    deadline.tv_nsec += timeoutNs;
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected, &deadline, nullptr,
                   bits);
}

// Wakes every sleeper on the word with one of `bits`.
void futexWakeBits(std::atomic<uint32_t>* word, uint32_t bits) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, bits);
}

void futexWake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Whether process `pid` is stopped (by a signal or a debugger). False when unknown.
bool processStopped(int32_t pid) {
    if (pid <= 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    // "PID (COMMAND) STATE ...": the command may hold anything, so look after its last ')'.
    const char* paren = std::strrchr(text, ')');
    return paren && paren[1] == ' ' && (paren[2] == 'T' || paren[2] == 't');
}

bool validBusName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool privateDirectory(const std::string& path, bool create, std::string& error) {
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create directory " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error = "cannot use directory " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        error = "refusing to use " + path + ": not a directory private to this user (expected mode 0700)";
        return false;
    }
    return true;
}

// The directory that holds this user's bus files.
bool busDirectory(std::string& dir, std::string& error) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string ignored;
        if (privateDirectory(runtime, false, ignored)) {
            dir = std::string(runtime) + "/qbe2650-can";
            return privateDirectory(dir, true, error);
        }
    }
    dir = "/tmp/qbe2650-can-" + std::to_string(::getuid());
    if (privateDirectory(dir, true, error)) return true;
    error += "; setting XDG_RUNTIME_DIR to a directory private to this user avoids it";
    return false;
}

class VirtualBus;

// A file cut short under its mapping (another process of the user truncated it) turns
// every access past its new end into SIGBUS. The handler below takes the faults inside
// a bus mapping: it puts private zero pages in the mapping's place, so the access and
// every later one touch memory of this process alone, and marks the bus lost, so that
// every call on it fails from then on. Other SIGBUS signals go to the handler that was
// there before.
struct MappedBus {
    std::atomic<uintptr_t> base{0};
    std::atomic<bool> lost{false};
};
constexpr int kWatchedMappings = 16;
MappedBus g_mapped[kWatchedMappings];
struct sigaction g_previousSigbus {};
std::once_flag g_sigbusInstalled;

void onSigbus(int sig, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (MappedBus& m : g_mapped) {
        const uintptr_t base = m.base.load();
        if (base != 0 && address >= base && address - base < sizeof(BusFile)) {
            m.lost.store(true);
            ::mmap(reinterpret_cast<void*>(base), sizeof(BusFile), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            return;
        }
    }
    if (g_previousSigbus.sa_flags & SA_SIGINFO) {
        g_previousSigbus.sa_sigaction(sig, info, context);
    } else if (g_previousSigbus.sa_handler == SIG_DFL) {
        ::signal(sig, SIG_DFL); // the fault repeats on return, now with the default action
        ::raise(sig);
    } else if (g_previousSigbus.sa_handler != SIG_IGN) {
        g_previousSigbus.sa_handler(sig);
    }
}

MappedBus* watchMapping(void* bus) {
    std::call_once(g_sigbusInstalled, [] {
        struct sigaction action {};
        action.sa_sigaction = onSigbus;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previousSigbus);
    });
    for (MappedBus& m : g_mapped) {
        uintptr_t free = 0;
        if (m.base.compare_exchange_strong(free, reinterpret_cast<uintptr_t>(bus))) {
            m.lost.store(false);
            return &m;
        }
    }
    return nullptr; // more buses open than watched: this one is not
}

void unwatchMapping(MappedBus* m) {
    if (m) m->base.store(0);
}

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
        // A slot whose byte nobody holds is free, whatever the slot says: its node left
        // or died. Holding the byte makes it ours; the bus lock then guards its fields.
        for (int i = 0; i < kNodes && self_ < 0; ++i)
            if (lockSlot(i)) self_ = i;
        if (self_ < 0) {
            error = "virtual bus '" + name_ + "' has no free place (" + std::to_string(kNodes) +
                    " nodes at most)";
            return false;
        }
        BusLock lock(*this);
        if (!lock) {
            unlockSlot(self_);
            self_ = -1;
            error = "virtual bus '" + name_ + "' is held by another process that does not let go of it "
                    "(stopped?)";
            return false;
        }
        reapDeadNodes();
        {
            Node& n = ownNode();
            n.ownerPid = ::getpid();
            n.bitRate = kDefaultBitRateCode;
            n.mailboxCount = 0;
            FilterSlot filters[kFilterSlots];
            setDefaultFilters(filters);
            for (int k = 0; k < kFilterSlots; ++k)
                n.filters[k] = toWire(filters[k]);
            n.lastError.store(CAN_ERROR_NONE);
            n.overruns.store(0);
            n.sleepers.store(0);
            n.wakeDue.store(0);
            n.tail.store(n.head.load());
            n.tailSeen = n.tail.load();
            headSeen_ = n.tailSeen;
            n.inUse = 1;
            lastReap_ = std::chrono::steady_clock::now();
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

    bool setBitRate(int code) override {
        BusLock lock(*this);
        if (!lock || unusable()) return false;
        reapDeadNodes();
        ownNode().bitRate = code;
        if (peerAt(code)) flushOwnMailboxes();
        sendPendingOfOthers(code);
        return !unusable(); // (the file may have been cut short meanwhile)
    }

    bool setFilter(int slot, const FilterSlot& filter) override {
        BusLock lock(*this);
        if (!lock || unusable()) return false;
        ownNode().filters[slot] = toWire(filter);
        return !unusable();
    }

    SendResult send(const Frame& frame) override {
        if (unusable()) return SendResult::Failed;
        BusLock lock(*this);
        if (!lock || unusable()) return SendResult::Failed;
        const SendResult result = sendLocked(frame);
        return unusable() ? SendResult::Failed : result; // (the file may have been cut short meanwhile)
    }

    SendResult sendLocked(const Frame& frame) {
        Node& n = ownNode();
        const auto now = std::chrono::steady_clock::now();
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
        const uint64_t dropped = ownNode().overruns.load(std::memory_order_relaxed);
        if (unusable()) return false;
        lost = dropped;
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
        std::lock_guard consumer(consumerMutex_);
        if (unusable()) return false;
        Node& n = ownNode();
        headSeen_ = n.head.load(std::memory_order_acquire);
        n.tail.store(headSeen_, std::memory_order_release);
        return !unusable();
    }

    bool stopTransmit() override {
        BusLock lock(*this);
        if (!lock || unusable()) return false;
        ownNode().mailboxCount = 0;
        return !unusable();
    }

    void shutdown() override {
        if (stopped_.exchange(true) || self_ < 0) return;
        // No read of the ring is under way once the consumer lock has been taken.
        { std::lock_guard consumer(consumerMutex_); }
        Node& n = ownNode();
        wakeNodes(nodeBit(self_));
        // Without waiting on anyone: when another process holds the bus lock, the slot
        // stays as it is, and the others reclaim it as a crashed node's once its byte
        // is free.
        {
            BusLock lock(*this, BusLock::kTry);
            if (lock) {
                n.inUse = 0;
                n.mailboxCount = 0;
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
    // Every call fails once the connection is shut down or its file was cut short.
    bool unusable() const {
        return stopped_.load(std::memory_order_relaxed) ||
               (mapped_ && mapped_->lost.load(std::memory_order_relaxed));
    }

    // Holds the bus lock, taken with a bounded wait (see the top of this file), or tried
    // once (kTry); false when it could not be had.
    class BusLock {
      public:
        static constexpr bool kTry = true;
        explicit BusLock(VirtualBus& bus, bool tryOnly = false) : bus_(bus), local_(bus.localLock_, std::defer_lock) {
            if (!bus.bus_ || bus.self_ < 0 || !(tryOnly ? local_.try_lock() : (local_.lock(), true))) return;
            held_ = bus.lockBus(tryOnly);
        }
        ~BusLock() {
            if (held_) bus_.unlockBus();
        }
        explicit operator bool() const { return held_; }
        BusLock(const BusLock&) = delete;
        BusLock& operator=(const BusLock&) = delete;

      private:
        VirtualBus& bus_;
        std::unique_lock<std::mutex> local_; // one thread of this process at a time
        bool held_ = false;
    };

    bool lockBus(bool tryOnly) {
        std::atomic<uint32_t>& word = bus_->lockWord;
        const uint32_t sequence = lockSequence_.fetch_add(1, std::memory_order_relaxed) + 1;
        const uint32_t mine = (sequence << 8) | static_cast<uint32_t>(self_ + 1);
        uint32_t free = 0;
        if (word.compare_exchange_strong(free, mine, std::memory_order_acquire)) return true;
        if (tryOnly) return false;
        for (int spin = 0; spin < 100; ++spin) {
            __builtin_ia32_pause();
            free = 0;
            if (word.load(std::memory_order_relaxed) == 0 &&
                word.compare_exchange_strong(free, mine, std::memory_order_acquire))
                return true;
        }
        const auto start = std::chrono::steady_clock::now();
        uint32_t seen = word.load();
        auto seenSince = start;
        for (;;) {
            uint32_t current = word.load();
            if (current == 0) {
                if (word.compare_exchange_strong(current, mine, std::memory_order_acquire)) return true;
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (current != seen) {
                seen = current;
                seenSince = now;
            }
            const int holder = static_cast<int>(current & 0xFF) - 1;
            // Our own slot cannot hold it: no other thread of ours is here (localLock_).
            const bool holderGone = holder < 0 || holder >= kNodes || holder == self_ || !slotHeld(holder);
            // A holder that never lets go while it runs is no holder: the word was written
            // by something else.
            const bool stuck = now - seenSince >= kLockWait;
            if (holderGone || stuck) {
                if (!holderGone && processStopped(bus_->nodes[holder].ownerPid)) return false;
                if (word.compare_exchange_strong(current, mine, std::memory_order_acquire)) return true;
                continue;
            }
            if (now - start >= kLockWait) return false;
            if (now - start >= kStoppedHolderWait && processStopped(bus_->nodes[holder].ownerPid)) return false;
            bus_->lockWaiters.fetch_add(1);
            if (word.load() == current) futexWait(&word, current, kLockSliceNs);
            bus_->lockWaiters.fetch_sub(1);
        }
    }

    void unlockBus() {
        bus_->lockWord.store(0);
        if (bus_->lockWaiters.load() != 0) futexWake(&bus_->lockWord, 1);
    }

    // The node this connection holds on the bus.
    Node& ownNode() const { return bus_->nodes[self_]; }

    // The one-byte OFD lock at offset i marks slot i as held by a live process.
    static struct flock slotLockRecord(int i, short type) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = i;
        fl.l_len = 1;
        return fl;
    }
    bool setSlotLock(int i, short type) {
        struct flock fl = slotLockRecord(i, type);
        return ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
    }
    bool lockSlot(int i) { return setSlotLock(i, F_WRLCK); }
    void unlockSlot(int i) { setSlotLock(i, F_UNLCK); }

    // The last node to leave removes the bus file. Without waiting: when another process
    // holds the file lock, it is joining, and the file stays for it.
    void removeFileIfLast() {
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return;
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

    // Whether the process that holds slot i (not ours) is still there.
    bool slotHeld(int i) const {
        struct flock fl = slotLockRecord(i, F_WRLCK);
        if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) return true; // when in doubt, keep it
        return fl.l_type != F_UNLCK;
    }

    // Under the bus lock: frees the slots of nodes whose process has gone.
    void reapDeadNodes() {
        for (int i = 0; i < kNodes; ++i) {
            Node& n = bus_->nodes[i];
            if (i == self_ || !n.inUse || slotHeld(i)) continue;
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
            bus_->nodes[from].overruns.fetch_add(1, std::memory_order_relaxed);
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
                n.overruns.fetch_add(1, std::memory_order_relaxed);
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
                n.overruns.fetch_add(headSeen_ - tail, std::memory_order_relaxed);
                n.tail.store(headSeen_, std::memory_order_release);
                continue;
            }
            WireFrame record;
            std::memcpy(&record, &n.ring[tail & (kRingFrames - 1)], sizeof record);
            n.tail.store(tail + 1, std::memory_order_release);
            if (fromWire(record, frame)) return true;
            n.overruns.fetch_add(1, std::memory_order_relaxed);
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
    std::chrono::steady_clock::time_point lastReap_{}; // guarded by the bus lock
    std::atomic<uint32_t> lockSequence_{0};
    std::mutex localLock_; // taken before the bus lock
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

// The steps of mapBusFile. Each returns false (or -1, or nullptr) and sets `error`
// when it fails.

std::string anotherLayout(const std::string& path) {
    return path + " has another layout (from another version of this library); remove it";
}

// Opens the bus file, creating it when new, and refuses one not private to this user.
int openPrivateFile(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        error = "cannot inspect " + path + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        error = "refusing to use " + path + ": not a file private to this user (expected mode 0600)";
    else
        return fd;
    ::close(fd);
    return -1;
}

// With the file locked: gives a new (empty) file the size of a bus, and refuses a file
// of another size. A new file stays sparse: pages get storage only as nodes use them.
bool sizeBusFile(int fd, const std::string& path, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot inspect " + path + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_size == 0 && ::ftruncate(fd, sizeof(BusFile)) != 0) {
        error = "cannot size " + path + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_size != 0 && static_cast<size_t>(st.st_size) != sizeof(BusFile)) {
        error = anotherLayout(path);
        return false;
    }
    return true;
}

BusFile* mapBus(int fd, const std::string& path, std::string& error) {
    void* p = ::mmap(nullptr, sizeof(BusFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = "cannot map " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return static_cast<BusFile*>(p);
}

// With the file locked, on a bus whose magic is still 0: new, or left half-initialised
// by a process that died here. The file was created sparse and reads as zeros, and no
// node can have joined a bus without its magic, so only the header is written: the
// lock is cleared whatever it holds, and the magic goes last.
void initialiseBus(BusFile& bus) {
    bus.lockWord.store(0);
    bus.lockWaiters.store(0);
    bus.wakeWord.store(0);
    bus.layoutVersion = kLayoutVersion;
    bus.nodeCount = kNodes;
    bus.ringFrames = kRingFrames;
    bus.magic.store(kMagic);
}

bool knownLayout(const BusFile& bus) {
    return bus.magic.load() == kMagic && bus.layoutVersion == kLayoutVersion && bus.nodeCount == kNodes &&
           bus.ringFrames == kRingFrames;
}

// Takes flock() on the file, waiting at most kLockWait: it is only ever held for a
// moment, by a process that opens, joins or leaves the bus.
bool lockFile(int fd, const std::string& path, std::string& error) {
    const auto giveUp = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            error = path + " is held by another process that does not let go of it (stopped?)";
            return false;
        }
        ::usleep(500);
    }
    return true;
}

// Whether the open file is still the one at `path` (the last node may have removed it).
bool stillAtPath(int fd, const std::string& path) {
    struct stat atPath {}, open {};
    return ::fstat(fd, &open) == 0 && open.st_nlink > 0 && ::stat(path.c_str(), &atPath) == 0 &&
           atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino;
}

// Opens the bus file (creating and initialising it when new) and maps it. On success
// sets fdOut to the open file, locked with flock(): the caller joins, then unlocks it.
BusFile* mapBusFile(const std::string& path, int& fdOut, std::string& error) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = openPrivateFile(path, error);
        if (fd < 0) return nullptr;
        if (!lockFile(fd, path, error)) {
            ::close(fd);
            return nullptr;
        }
        if (!stillAtPath(fd, path)) { // removed by the last node to leave: open it anew
            ::close(fd);
            continue;
        }
        BusFile* bus = sizeBusFile(fd, path, error) ? mapBus(fd, path, error) : nullptr;
        if (bus && bus->magic.load() == 0) initialiseBus(*bus);
        if (bus && !knownLayout(*bus)) {
            ::munmap(bus, sizeof(BusFile));
            bus = nullptr;
            error = anotherLayout(path);
        }
        if (!bus) {
            ::close(fd); // and with it the lock
            return nullptr;
        }
        fdOut = fd;
        return bus;
    }
    error = path + " keeps being removed while this process opens it";
    return nullptr;
}

} // namespace

std::unique_ptr<Backend> openVirtualBus(const std::string& busName, std::string& error) {
    if (!validBusName(busName)) {
        error = "the virtual bus name is not valid (1 to 64 letters, digits, '.', '_' or '-', not starting "
                "with '.')";
        return nullptr;
    }
    std::string dir;
    if (!busDirectory(dir, error)) return nullptr;
    int fd = -1;
    const std::string path = dir + "/" + busName + ".bus";
    BusFile* bus = mapBusFile(path, fd, error);
    if (!bus) return nullptr;
    auto backend = std::make_unique<VirtualBus>(busName, path, fd, bus);
    const bool joined = backend->join(error);
    ::flock(fd, LOCK_UN);
    if (!joined) return nullptr;
    return backend;
}

} // namespace qbe::can
