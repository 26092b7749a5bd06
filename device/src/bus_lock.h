// SPDX-License-Identifier: MIT
// The lock protocol of a virtual bus: the bus lock (a futex word in the file), the
// futex calls, and the one-byte file locks that mark a node slot as held by a live
// process.
//
// Membership: a node holds an open-file-description lock on one byte of the file (the
// byte at its slot number). The kernel drops that lock when the process dies, so a
// node whose byte is free is gone.
//
// The bus lock is a futex word naming its holder's slot and the holding (a sequence
// number). It is never taken from a holder that is alive, whatever its state: only a
// holder whose slot byte the kernel has freed (its process died) loses it, and a frame
// it was writing is not visible, since every record of the file is committed (a ring's
// head, a mailbox count) only once it is whole. A waiter that cannot have the lock by
// its deadline fails: after kStoppedHolderWait when the holder is a stopped process
// (Ctrl+Z, a debugger), else at the deadline. Unlocking clears only the holder's own word.
// A node says which word it holds (Node::holding, written before it takes the lock), so
// a word that no node holds (written over by another process) is taken at once.
#pragma once

#include "bus_file.h"

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <mutex>

namespace qbe::can::vbus {

constexpr auto kStoppedHolderWait = std::chrono::milliseconds(5);

// Sleeps on the word while it holds `expected`, for up to timeoutNs (any length).
long futexWait(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs);
// Sleeps on the word while it holds `expected`, as one of `bits`, for up to timeoutNs.
long futexWaitBits(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs, uint32_t bits);
// Wakes every sleeper on the word with one of `bits`.
void futexWakeBits(std::atomic<uint32_t>* word, uint32_t bits);
void futexWake(std::atomic<uint32_t>* word, int count);

// Whether process `pid` is stopped (by a signal or a debugger). False when unknown.
bool processStopped(int32_t pid);
// Whether process `pid` is exiting or has SIGKILL pending, in every one of its threads
// (a main thread that ended alone while others run on leaves nothing). False when unknown.
bool processLeaving(int32_t pid);

// The one-byte OFD lock at offset i marks slot i as held by a live process.
bool setSlotLock(int fd, int i, short type);
// Whether the process that holds slot i (not ours) is still there.
bool slotHeld(int fd, int i);
// Whether any process holds a node slot of the file open as `fd` (other than through
// `fd` itself): the bus has a live node. True when it cannot be told.
bool anySlotHeld(int fd);

using Clock = std::chrono::steady_clock;

enum class LockResult {
    Held,
    HolderStopped, // the holder is a stopped process (checked from kStoppedHolderWait on)
    TimedOut,      // the holder, alive, kept the lock until the deadline
};

// Takes the bus lock for node `self` (whose file is open as `fd`) as the word `mine`,
// waiting `wait` at most from `start` (the caller may have waited for its own threads
// first), or from the first wait here when `start` is Clock::time_point{}.
LockResult lockBusWord(BusFile& bus, int fd, int self, uint32_t mine, Clock::time_point start,
                       Clock::duration wait);
// Lets go of the lock, when the word is still `mine`.
void unlockBusWord(BusFile& bus, uint32_t mine);
// Whether another node's process, stopped, holds the bus lock.
bool holderStopped(const BusFile& bus, int self);

// What the threads of one connection share to take its bus lock: one thread at a time
// goes for the bus word, and each holding gets a sequence number.
struct LocalLock {
    std::mutex mutex;      // taken before the bus lock
    uint32_t sequence = 0; // guarded by `mutex`
};

// Holds the bus lock for node `self` (whose file is open as `fd`), taken within `wait`
// of its construction: the wait for the other threads of this process counts.
class BusLock {
  public:
    BusLock(BusFile& bus, int fd, int self, LocalLock& local, Clock::duration wait = kLockWait);
    ~BusLock();
    explicit operator bool() const { return result_ == LockResult::Held; }
    LockResult result() const { return result_; }
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

  private:
    BusFile& bus_;
    std::unique_lock<std::mutex> local_;
    LockResult result_ = LockResult::TimedOut;
    uint32_t mine_ = 0;
};

// The calls of this process inside one connection of the bus, from before their first
// look at the bus to their end, so that leaving waits for them; and whether the
// connection is shut down, after which every call fails.
class CallGate {
  public:
    class Call;

    bool stopped() const { return stopped_.load(); }
    // Shuts the connection down for every later call; false when it already was.
    bool stop() { return !stopped_.exchange(true); }
    // Once stopped: waits until no call is inside, up to `giveUp`; false when one still is.
    bool waitForCalls(Clock::time_point giveUp);

  private:
    std::atomic<uint32_t> calls_{0}; // a futex word
    std::atomic<bool> stopped_{false};
};

// A call inside the connection. False (the call must fail without touching the bus)
// when `usable`, asked once it is counted, says the connection is not.
class CallGate::Call {
  public:
    template <class Usable>
    Call(CallGate& gate, Usable&& usable) : gate_(gate) {
        gate.calls_.fetch_add(1);
        open_ = usable();
    }
    ~Call();
    explicit operator bool() const { return open_; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

  private:
    CallGate& gate_;
    bool open_;
};

} // namespace qbe::can::vbus
