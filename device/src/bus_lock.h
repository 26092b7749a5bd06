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
// Whether process `pid` is exiting or has SIGKILL pending. False when unknown.
bool processLeaving(int32_t pid);

// The one-byte OFD lock at offset i marks slot i as held by a live process.
bool setSlotLock(int fd, int i, short type);
// Whether the process that holds slot i (not ours) is still there.
bool slotHeld(int fd, int i);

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

} // namespace qbe::can::vbus
