// SPDX-License-Identifier: MIT
// The lock protocol of a virtual bus: the bus lock (a futex word in the file), the
// futex calls, and the one-byte file locks that mark a node slot as held by a live
// process.
//
// Membership: a node holds an open-file-description lock on one byte of the file (the
// byte at its slot number). The kernel drops that lock when the process dies, so a
// node whose byte is free is gone.
//
// The bus lock is a futex word naming its holder's slot. No call waits long on another
// process: a waiter takes the lock over from a holder whose slot is free (it died), and
// gives up after kStoppedHolderWait when the holder is stopped (Ctrl+Z, a debugger), or
// after kLockWait otherwise; a word that names a live holder which never lets go (a
// word written by something else) is taken over then. Leaving the bus only tries the
// lock: a node that cannot have it leaves its slot to be reclaimed like a crashed one.
#pragma once

#include "bus_file.h"

#include <atomic>
#include <cstdint>
#include <fcntl.h>

namespace qbe::can::vbus {

constexpr auto kStoppedHolderWait = std::chrono::milliseconds(5);

long futexWait(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs);
// Sleeps on the word while it holds `expected`, as one of `bits`, for up to timeoutNs.
long futexWaitBits(std::atomic<uint32_t>* word, uint32_t expected, long timeoutNs, uint32_t bits);
// Wakes every sleeper on the word with one of `bits`.
void futexWakeBits(std::atomic<uint32_t>* word, uint32_t bits);
void futexWake(std::atomic<uint32_t>* word, int count);

// Whether process `pid` is stopped (by a signal or a debugger). False when unknown.
bool processStopped(int32_t pid);

// The one-byte OFD lock at offset i marks slot i as held by a live process.
bool setSlotLock(int fd, int i, short type);
// Whether the process that holds slot i (not ours) is still there.
bool slotHeld(int fd, int i);

// Takes the bus lock for node `self` (whose file is open as `fd`) as the word `mine`,
// with a bounded wait, or tried once (tryOnly); false when it could not be had.
bool lockBusWord(BusFile& bus, int fd, int self, uint32_t mine, bool tryOnly);
void unlockBusWord(BusFile& bus);

} // namespace qbe::can::vbus
