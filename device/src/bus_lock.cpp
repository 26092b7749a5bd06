// SPDX-License-Identifier: MIT
// The bus lock and the slot locks of a virtual bus (see bus_lock.h).
#include "bus_lock.h"
#include "descriptors.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace qbe::can::vbus {
namespace {

constexpr long kLockSliceNs = 1'000'000; // a lock waiter looks at the holder this often

// One turn of a spinning wait: tells the processor that this is one (it eases off and
// lets a sibling hardware thread run); nothing where the processor has no such hint.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// The slot named by a lock word, or -1 when it names none.
int holderSlot(uint32_t word) {
    const int slot = static_cast<int>(word & 0xFF) - 1;
    return slot >= 0 && slot < kNodes ? slot : -1;
}

// The lock record of `count` slots' bytes from slot i.
struct flock slotLockRecord(int i, short type, int count = 1) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = i;
    fl.l_len = count;
    return fl;
}

} // namespace

long futexWait(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs) {
    timespec timeout{timeoutNs / 1'000'000'000, timeoutNs % 1'000'000'000};
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

long futexWaitBits(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs, uint32_t bits) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline); // the bitset wait takes an absolute time
    deadline.tv_sec += timeoutNs / 1'000'000'000;
    deadline.tv_nsec += timeoutNs % 1'000'000'000;
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected, &deadline, nullptr,
                   bits);
}

void futexWakeBits(std::atomic<uint32_t>* word, uint32_t bits) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, bits);
}

void futexWake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

namespace {

// The fields of /proc/PID/stat (or of /proc/PID/task/TID/stat, for one thread when
// tid > 0) after "PID (COMMAND) ", in `text`; false when unknown.
bool readStat(int32_t pid, char (&text)[512], const char*& fields, int32_t tid = 0) {
    if (pid <= 0) return false;
    char path[64];
    if (tid > 0)
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
    else
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = aboveStandardStreams(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    // The command may hold anything, so look after its last ')'.
    const char* paren = std::strrchr(text, ')');
    if (!paren || paren[1] != ' ') return false;
    fields = paren + 2;
    return true;
}

// Whether thread `tid` of process `pid` is exiting or has SIGKILL pending. False when
// unknown.
bool threadLeaving(int32_t pid, int32_t tid) {
    char text[512];
    const char* fields = nullptr;
    if (!readStat(pid, text, fields, tid)) return false;
    // Fields from the third: state, ppid, pgrp, session, tty_nr, tpgid, flags (the 9th),
    // ... signal (the 31st): the signals pending for this thread.
    unsigned long long value[29] = {};
    const char* at = std::strchr(fields, ' ');
    for (int k = 4; k <= 31 && at; ++k) {
        char* end = nullptr;
        value[k - 3] = std::strtoull(at + 1, &end, 10);
        at = end && *end == ' ' ? end : nullptr;
    }
    if (!at) return false;
    constexpr unsigned long long kExiting = 0x4; // PF_EXITING
    const bool exiting = value[9 - 3] & kExiting;
    const bool killed = value[31 - 3] & (1ull << (SIGKILL - 1));
    return exiting || killed;
}

} // namespace

bool processStopped(int32_t pid) {
    char text[512];
    const char* fields = nullptr;
    return readStat(pid, text, fields) && (fields[0] == 'T' || fields[0] == 't');
}

bool processLeaving(int32_t pid) {
    if (!threadLeaving(pid, pid)) return false;
    // The main thread may have ended alone (pthread_exit() in main: it stays a zombie,
    // marked exiting, while the other threads run on): the process leaves only when
    // every one of its threads does.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    const int fd = aboveStandardStreams(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* tasks = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!tasks) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool leaving = true;
    while (const dirent* entry = ::readdir(tasks)) {
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid > 0 && tid != pid && !threadLeaving(pid, static_cast<int32_t>(tid))) {
            leaving = false;
            break;
        }
    }
    ::closedir(tasks);
    return leaving;
}

bool setSlotLock(int fd, int i, short type) {
    struct flock fl = slotLockRecord(i, type);
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

namespace {

// The probe of the slots' bytes: whether another open file holds one of `count` slots
// from slot i (true when it cannot be told: when in doubt, a slot is kept).
bool slotsHeld(int fd, int i, int count) {
    struct flock fl = slotLockRecord(i, F_WRLCK, count);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

} // namespace

bool slotHeld(int fd, int i) {
    return slotsHeld(fd, i, 1);
}

bool anySlotHeld(int fd) {
    return slotsHeld(fd, 0, kNodes);
}

LockResult lockBusWord(BusFile& bus, int fd, int self, uint32_t mine, Clock::time_point start,
                       Clock::duration wait) {
    std::atomic<uint32_t>& word = bus.lockWord;
    bus.nodes[self].holding.store(mine);
    uint32_t free = 0;
    if (word.compare_exchange_strong(free, mine, std::memory_order_acquire)) return LockResult::Held;
    for (int spin = 0; spin < 100; ++spin) {
        spinPause();
        free = 0;
        if (word.load(std::memory_order_relaxed) == 0 &&
            word.compare_exchange_strong(free, mine, std::memory_order_acquire))
            return LockResult::Held;
    }
    if (start == Clock::time_point{}) start = Clock::now();
    const auto deadline = start + wait;
    for (;;) {
        uint32_t current = word.load();
        if (current == 0) {
            if (word.compare_exchange_strong(current, mine, std::memory_order_acquire)) return LockResult::Held;
            continue;
        }
        const int holder = holderSlot(current);
        // Only the kernel says that a holder is gone: its slot's byte is free once its
        // process has died (or exec'd). However long a live holder keeps the lock (it may
        // be preempted, starved or frozen), it stays its own. Our own slot cannot hold
        // it: no other thread of ours is here (the caller holds its local lock), so a
        // word naming it was left by an earlier holder of the slot that died. A word that
        // its node does not say it holds was written by something else.
        if (holder < 0 || holder == self || bus.nodes[holder].holding.load() != current || !slotHeld(fd, holder)) {
            if (word.compare_exchange_strong(current, mine, std::memory_order_acquire)) return LockResult::Held;
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline) return LockResult::TimedOut;
        if (now - start >= kStoppedHolderWait && processStopped(bus.nodes[holder].ownerPid))
            return LockResult::HolderStopped;
        const long left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
        bus.lockWaiters.fetch_add(1);
        if (word.load() == current) futexWait(&word, current, std::min(left, kLockSliceNs));
        bus.lockWaiters.fetch_sub(1);
    }
}

void unlockBusWord(BusFile& bus, uint32_t mine) {
    // Only the holder's own word is cleared: a word that changed meanwhile is not ours.
    uint32_t expected = mine;
    bus.lockWord.compare_exchange_strong(expected, 0, std::memory_order_release);
    if (bus.lockWaiters.load() != 0) futexWake(&bus.lockWord, 1);
}

bool holderStopped(const BusFile& bus, int self) {
    const int holder = holderSlot(bus.lockWord.load());
    return holder >= 0 && holder != self && processStopped(bus.nodes[holder].ownerPid);
}

BusLock::BusLock(BusFile& bus, int fd, int self, LocalLock& local, Clock::duration wait)
    : bus_(bus), local_(local.mutex, std::defer_lock) {
    // The clock is read only when the lock is not free at once. One thread of this
    // process at a time; one queued behind a thread that waits for a stopped process
    // gives up as early as that thread. (Tried, not waited on: the wait of a timed mutex
    // is hidden from ThreadSanitizer.)
    Clock::time_point start{};
    for (int spin = 0; !local_.try_lock(); ++spin) {
        if (spin < 64) {
            spinPause();
            continue;
        }
        const auto now = Clock::now();
        if (start == Clock::time_point{}) start = now;
        if (now - start >= wait) return;
        if (now - start >= kStoppedHolderWait && holderStopped(bus, self)) {
            result_ = LockResult::HolderStopped;
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const uint32_t sequence = ++local.sequence;
    mine_ = (sequence << 8) | static_cast<uint32_t>(self + 1);
    result_ = lockBusWord(bus, fd, self, mine_, start, wait);
}

BusLock::~BusLock() {
    if (result_ == LockResult::Held) unlockBusWord(bus_, mine_);
}

bool CallGate::waitForCalls(Clock::time_point giveUp) {
    for (uint32_t inside = calls_.load(); inside != 0; inside = calls_.load()) {
        const auto now = Clock::now();
        if (now >= giveUp) return false;
        futexWait(&calls_, inside, std::chrono::duration_cast<std::chrono::nanoseconds>(giveUp - now).count());
    }
    return true;
}

CallGate::Call::~Call() {
    if (gate_.calls_.fetch_sub(1) == 1 && gate_.stopped_.load()) futexWake(&gate_.calls_, INT_MAX);
}

} // namespace qbe::can::vbus
