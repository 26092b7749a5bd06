// SPDX-License-Identifier: MIT
// What a virtual bus that models the wire keeps in its file beside the nodes
// (bus_file.h): which kind of bus it is, its clock, for each bit rate the frame on the
// bus now, and for each node its fault confinement and what its mailboxes hold.
//
// The bus's clock is CLOCK_MONOTONIC, which every process of the machine shares, in
// nanoseconds; a frame's time for its receivers is its end on that clock plus the
// bus's fixed offset to CLOCK_REALTIME, taken when its first node joined, so that the
// times of two frames are as far apart as the bus put them.
//
// No daemon runs the bus: whoever holds the bus lock first brings the schedule up to
// its own time (wire_bus.h), and waiters take it on themselves to be back when the
// frame on the bus ends. Every field is checked when read: any process of the user
// can write any bytes here.
#pragma once

#include "fault_confinement.h"

#include <atomic>
#include <cstdint>

namespace qbe::can::vbus {

constexpr int kWireRates = 16;
constexpr int kWireNodes = 32;
constexpr uint32_t kWireMailboxes = 3;

// What kind of bus the file is: set by the first node to join, and only by a node that
// finds nobody else on the bus.
enum WireMode : uint32_t { kModeUnset = 0, kModeIdeal = 1, kModeWire = 2 };

// How the frame on the bus ends.
enum WireOutcome : uint32_t {
    kOutcomeDelivered = 1, // acknowledged: its receivers get it at its end
    kOutcomeAckError = 2,  // nobody acknowledged: an error frame, and the frame waits again
    kOutcomeDestroyed = 3, // a fault destroyed it (RateWire::faultError): it waits again
};

// Faults on demand at one bit rate, as a disturber on the wire gives them.
enum WireFaultKind : uint32_t {
    kFaultNone = 0,
    kFaultDestroy = 1, // destroy the frames that match, with an error
    kFaultNoAck = 2,   // nobody acknowledges
    kFaultBusOff = 4,  // the transmitter of the next frame that matches goes bus-off
};

struct alignas(64) RateWire {
    // End of the frame on the bus (when `transmitter` is set), else of the last one: the
    // bus is idle from then on.
    std::atomic<uint64_t> busyUntil;
    // The busyUntil that a waiting thread took it on itself to be back at (so that the
    // others need not); any node completes the frame when it comes later.
    std::atomic<uint64_t> drivenEnd;
    // The next moment someone must bring the schedule up to (0: none): the end of a frame
    // receivers get or that goes again, a frame's start after a wait, a recovery.
    std::atomic<uint64_t> wakeAt;
    uint32_t transmitter; // slot + 1 of the frame's transmitter; 0 while idle
    uint32_t outcome;     // WireOutcome of the frame on the bus
    uint64_t serial;      // the transmitter's number of that frame
    uint64_t start;       // its start of frame
    uint32_t lastTransmitter; // slot + 1 of the last frame's transmitter (suspend transmission)
    uint32_t faultError;      // the error code of a frame destroyed (kOutcomeDestroyed)
    // The fault now: its kind, the frames it matches (frameWord & mask == id & mask), how
    // many more (-1: until ended), the share of them in thousandths and its running sum.
    uint32_t faultKind;
    uint32_t faultCode;
    uint32_t faultId, faultMask;
    int64_t faultLeft;
    uint32_t faultShare, faultShareSum;
    uint64_t dominantUntil; // the bus is held dominant until then
    // The frame on the bus, as its transmitter's mailbox held it when it started: its
    // receivers get it at its end even when its node left or changed its rate meanwhile
    // (its send may have answered that it goes through). A WireFrame (bus_file.h), kept
    // as its bytes: that header includes this one.
    alignas(8) unsigned char frame[24];
};

struct alignas(64) NodeWire {
    FaultConfinement confinement;
    uint32_t listenOnly;  // 1: receives, never acknowledges or sends
    uint32_t abortHead;   // 1: a Stop Transmit came while the oldest frame was on the bus
    uint64_t queuedAt[kWireMailboxes]; // bus clock when each mailbox frame was accepted
    uint64_t serials[kWireMailboxes];  // their numbers, counting up from 1
    uint64_t accepted;    // number of the last frame accepted
    uint64_t acked;       // number of the last frame acknowledged
    uint64_t stoppedFrom, stoppedTo; // the numbers the last Stop Transmit dropped
    uint64_t busOffAt;    // bus clock when it went bus-off
    uint64_t restartAt;   // bus clock from when a bus-off node may recover; 0: not yet
    int64_t restartMs;    // automatic restart this long after bus-off; -1: only on a call
    uint64_t tries;       // frames of this node that went on the bus, with or without error
    // Frames of this node that went out and were acknowledged (std::atomic_ref: its owner
    // reads it without the bus lock).
    alignas(8) uint64_t transmitted;
    uint32_t errorFrames; // the error classes its owner asked for (CAN_Port_SetErrorFrames)
    uint32_t reported;    // the ErrorState its error frames last reported
    // The node's transmit driver (virtual_bus.h): it sleeps on driverWake, and while
    // driverWaits is 1 it has nothing to wait for on the bus's clock; whoever gives the
    // bus at its rate a moment that is due then wakes it (bumps the word and wakes it).
    // The word is touched through std::atomic_ref (a node is reset by assignment).
    alignas(4) uint32_t driverWake;
    uint32_t driverWaits;
    // Bus clock from when the node is on the bus at its rate: a frame that started before
    // (it joined, or came to the rate, in the middle of it) is none of its business.
    uint64_t onRateSince;
};

struct WireState {
    uint32_t mode; // WireMode
    uint32_t reserved;
    int64_t clockOffset; // CLOCK_REALTIME - CLOCK_MONOTONIC, fixed when the first node joined
    RateWire rates[kWireRates];
    NodeWire nodes[kWireNodes];
};

} // namespace qbe::can::vbus
