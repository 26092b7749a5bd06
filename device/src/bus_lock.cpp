// SPDX-License-Identifier: MIT
// The bus lock and the slot locks of a virtual bus (see bus_lock.h).
#include "bus_lock.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qbe::can::vbus {
namespace {

constexpr long kLockSliceNs = 1'000'000; // a lock waiter looks at the holder this often

struct flock slotLockRecord(int i, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = i;
    fl.l_len = 1;
    return fl;
}

} // namespace

long futexWait(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs) {
    timespec timeout{0, timeoutNs};
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

long futexWaitBits(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs, uint32_t bits) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline); // the bitset wait takes an absolute time
    deadline.tv_nsec += timeoutNs;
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

bool setSlotLock(int fd, int i, short type) {
    struct flock fl = slotLockRecord(i, type);
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool slotHeld(int fd, int i) {
    struct flock fl = slotLockRecord(i, F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true; // when in doubt, keep it
    return fl.l_type != F_UNLCK;
}

bool lockBusWord(BusFile& bus, int fd, int self, uint32_t mine, bool tryOnly) {
    std::atomic<uint32_t>& word = bus.lockWord;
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
        const bool holderGone = holder < 0 || holder >= kNodes || holder == self || !slotHeld(fd, holder);
        // A holder that never lets go while it runs is no holder: the word was written
        // by something else.
        const bool stuck = now - seenSince >= kLockWait;
        if (holderGone || stuck) {
            if (!holderGone && processStopped(bus.nodes[holder].ownerPid)) return false;
            if (word.compare_exchange_strong(current, mine, std::memory_order_acquire)) return true;
            continue;
        }
        if (now - start >= kLockWait) return false;
        if (now - start >= kStoppedHolderWait && processStopped(bus.nodes[holder].ownerPid)) return false;
        bus.lockWaiters.fetch_add(1);
        if (word.load() == current) futexWait(&word, current, kLockSliceNs);
        bus.lockWaiters.fetch_sub(1);
    }
}

void unlockBusWord(BusFile& bus) {
    bus.lockWord.store(0);
    if (bus.lockWaiters.load() != 0) futexWake(&bus.lockWord, 1);
}

} // namespace qbe::can::vbus
