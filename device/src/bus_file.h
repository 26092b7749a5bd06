// SPDX-License-Identifier: MIT
// The file of a virtual bus: its layout, and opening and mapping it. A bus is one file
// in a private directory of the user, mapped into each process that joins it:
//
//   BusFile   magic, layout version, the bus lock, kNodes node slots
//   Node      membership, bit rate, the 14 filters, 3 transmit mailboxes, last error
//             code, and a receive ring written by senders and read by the node's owner
//
// Life of the file: a process that opens it marks that it joins (a read lock on a byte
// of the bus folder named after the bus) from before it opens the file until it has
// joined or given up, and holds flock() on the file while it sizes, initialises and
// joins. The last node to leave removes the file, under the same flock(), when no other
// node holds a slot and nobody marks that it joins; a joiner that still finds its file
// removed (the leaver looked just before the mark) opens the path again. A file that only
// dead processes held (killed, or ended without leaving) goes the same way, under the same
// checks, when a process next opens a bus of the folder or lists its buses.
#pragma once

#include "backend.h"
#include "wire_state.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace qbe::can::vbus {

struct MappedBus; // sigbus_guard.h

constexpr uint32_t kMagic = 0x31454251; // "QBE1"
constexpr uint32_t kLayoutVersion = 8;
constexpr int kNodes = 32; // one bit each in a futex bitset
constexpr uint32_t kRingFrames = 4096; // a power of two
constexpr uint32_t kMailboxes = 3;
// A call waits this long for the bus lock; connecting waits this long for a holder
// that runs (see bus_lock.h), and for another process that opens or leaves the file.
constexpr auto kLockWait = std::chrono::milliseconds(25);
constexpr auto kJoinWait = std::chrono::milliseconds(1000);
constexpr auto kFileLockWait = kJoinWait + std::chrono::milliseconds(1000);

static_assert((kRingFrames & (kRingFrames - 1)) == 0);
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

// Frames and filters as the file holds them: plain integers, no bool, since any process
// of the user can write any bytes there. Everything read back is checked.
constexpr uint8_t kWireExtended = 1, kWireRemote = 2, kWireEnabled = 4;
constexpr uint8_t kWireError = 8; // a controller's error frame (a wire bus, wire_state.h)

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

inline WireFrame toWire(const Frame& f, uint64_t timeNs = 0) {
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
inline bool fromWire(const WireFrame& w, Frame& f) {
    if ((w.flags & ~(kWireExtended | kWireRemote | kWireError)) != 0 || w.dlc > 8) return false;
    f.error = (w.flags & kWireError) != 0;
    f.extended = (w.flags & kWireExtended) != 0;
    f.remote = (w.flags & kWireRemote) != 0;
    if (w.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu) || (f.error && (!f.extended || f.remote))) return false;
    f.id = w.id;
    f.dlc = w.dlc;
    f.timeNs = w.timeNs;
    std::memset(f.data, 0, sizeof f.data);
    if (!f.remote) std::memcpy(f.data, w.data, f.dlc);
    return true;
}

inline WireFilter toWire(const FilterSlot& s) {
    return WireFilter{s.id, s.mask,
                      static_cast<uint32_t>((s.extended ? kWireExtended : 0) | (s.remote ? kWireRemote : 0) |
                                            (s.enabled ? kWireEnabled : 0))};
}

// Any bits are a valid filter: unknown flag bits are ignored.
inline FilterSlot fromWire(const WireFilter& w) {
    FilterSlot s;
    s.id = w.id;
    s.mask = w.mask;
    s.extended = (w.flags & kWireExtended) != 0;
    s.remote = (w.flags & kWireRemote) != 0;
    s.enabled = (w.flags & kWireEnabled) != 0;
    return s;
}

// An error code as the file holds it, when it is one a controller reports.
inline uint8_t knownErrorCode(uint32_t code) {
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
    int32_t ownerPid; // the node's process: a waiter for the bus lock and the reaper look at it
    uint32_t mailboxCount; // read through mailboxes(), which bounds it
    WireFilter filters[kFilterSlots];
    WireFrame mailbox[kMailboxes];
    std::atomic<uint32_t> lastError; // written under the bus lock, read by the owner
    // The lock word this node holds or is about to take (written before it takes the
    // lock, by one thread of the node's process at a time): a lock word that names this
    // node and is not this one was written by something else.
    std::atomic<uint32_t> holding;
    std::atomic<uint64_t> dropped; // frames lost to this node's full ring
    // Records of this node's mailboxes dropped because they broke the rules of a frame.
    // Not read by the library: for a person looking into a bus file. (Broken records of
    // the ring are counted by its owner, receive_ring.h.)
    std::atomic<uint64_t> broken;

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
    alignas(64) std::atomic<uint32_t> wakeWord; // receivers sleep on it (receive_ring.h)
    alignas(64) Node nodes[kNodes];
    alignas(64) WireState wire; // the schedule of a bus that models the wire (wire_state.h)
};
static_assert(kWireNodes == kNodes && kWireMailboxes == kMailboxes && kWireRates == kBitRateCodes);

bool validBusName(const std::string& name);

// The directory that holds this user's bus files, created when `create` (else only named):
// in XDG_RUNTIME_DIR when that is a folder of this user's alone, else in the fallback, with
// why the variable's folder was refused in `refused` (empty when it was not).
bool busDirectory(std::string& dir, std::string& error, bool create = true, std::string* refused = nullptr);

// Marks that this process joins the bus at `path`: the descriptor of the bus folder that
// holds the mark, which goes when it is closed; -1 with `error` set when it cannot.
int markJoining(const std::string& path, std::string& error);

// Whether a process other than the holder of `joinerFd` (-1: none) marks that it joins
// the bus at `path` (true when it cannot be told).
bool othersJoining(const std::string& path, int joinerFd);

// Opens the bus file (creating and initialising it when new, its blocks reserved) and maps
// it, watched by the SIGBUS guard before its first touch. On success sets fdOut to the
// open file, locked with flock() (the caller joins, then unlocks it), and guardOut to the
// guard's entry of the mapping. The caller holds the mark of markJoining() throughout.
// A refused open removes a file it made (joinerFd: the caller's mark, as for othersJoining).
BusFile* mapBusFile(const std::string& path, int joinerFd, int& fdOut, MappedBus*& guardOut, std::string& error);

#ifdef QBE_CAN_TEST_HOOKS
// Test builds only: mapBusFile() calls `hook` with the file's path once the file is sized
// and mapped, right before its first touch of the mapping.
void setBeforeFirstTouch(void (*hook)(const char* path));
#endif

// The last node to leave removes the bus file (open as `fd`), without waiting: it stays
// when another process holds the file's flock(), holds a node slot, or marks that it
// joins (`joinerFd`: this process's own mark, when it gives up joining; -1 otherwise).
void removeBusFileIfLast(int fd, const std::string& path, int joinerFd = -1);

// Whether a live node holds a slot in the bus file at `path`, looked at without joining.
// A file of this library's size and layout that no live process holds (its nodes were
// killed, or ended without leaving) is removed on the way, as the last node to leave
// removes it, so that a process joining it right now keeps its file.
bool busFileLive(const std::string& path);

} // namespace qbe::can::vbus
