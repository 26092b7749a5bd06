// SPDX-License-Identifier: MIT
// The schedule of a virtual bus that models the wire: every frame takes its exact bit
// time at its bit rate, the frames waiting when the bus goes idle leave in arbitration
// order (each node's own in the order it sent them), a frame nobody acknowledges is an
// error frame and goes again, and every node keeps its error counters (fault
// confinement). Its state is the file's WireState (wire_state.h); these rules run under
// the bus lock, by whichever node holds it, up to that node's own time.
//
// Bit rates are separate buses: nodes at one rate neither hear nor disturb those at
// another.
#pragma once

#include "bus_file.h"

#include <cstdint>

namespace qbe::can::vbus {

// The bus's clock (CLOCK_MONOTONIC), in nanoseconds.
uint64_t busClockNs();

// One bit at bit-rate code `rate`, in nanoseconds (every rate of the table divides a second).
inline uint64_t bitNs(int rate) { return 1'000'000'000ull / kBitRates[rate]; }

// The longest classic frame on the wire, with the worst case of stuffing: an extended
// frame of 8 bytes, 160 bits (the bound a send's wait is given in).
constexpr uint64_t kLongestFrameBits = 160;
// The most a frame that others see (delivered, or destroyed) ends before the schedule
// is brought up to it: a bus that nobody ran for longer stood still (its frames are then
// further apart than their bits, never closer), so that a receiver never gets a frame
// that ended long before it looked.
constexpr uint64_t kMaxLagNs = 5'000'000;
// A bus-off node recovers after this many bit times once it may: 128 x 11 recessive bits.
constexpr uint64_t kRecoveryBits = kRecoverySequences * kRecessiveSequenceBits;

// The order of arbitration: the lower key wins (dominant 0 first, bit by bit through
// the identifier, SRR, IDE and RTR).
uint64_t arbitrationKey(const WireFrame& frame);

class WireSchedule {
  public:
    explicit WireSchedule(BusFile& bus) : bus_(bus), wire_(bus.wire) {}

    // A node joins its slot (or leaves it): nothing of a last owner's stays.
    void resetNode(int slot);

    // Brings the bus at `rate` up to `now`: frames that ended are completed (delivered
    // into the rings of the nodes whose filters pass them, whose bits are added to
    // `given`, or counted as errors) and the frames waiting start, in arbitration order.
    void advance(int rate, uint64_t now, uint32_t& given);

    // Node `slot` accepts a frame at `now` into its mailboxes; false when all are taken.
    // `serial` is the number it gets.
    bool enqueue(int slot, const WireFrame& frame, uint64_t now, uint64_t& serial);

    // Whether frame `serial` of the node was acknowledged; whether it still waits.
    bool acked(int slot, uint64_t serial) const;
    bool waiting(int slot, uint64_t serial) const;

    // Takes frame `serial` back out of the node's mailboxes (the later ones keep their
    // order): false when it is on the bus now, or no longer waits.
    bool withdraw(int slot, uint64_t serial);

    // Node `slot` leaves `rate` for another: its frame on the bus there, acknowledged as it
    // started, is completed now (its receivers get it, with the time of its end), so that
    // it neither goes again at the new rate nor holds the node's mailboxes.
    void leaveRate(int slot, int rate, uint32_t& given);

    // Stop Transmit: drops the frames that wait, except the one on the bus now, which
    // ends as it ends but does not go again.
    void stop(int slot);

    // When someone must next bring the bus at `rate` up to its time, as the last advance()
    // left it (0: nothing is due; a node alone retrying its frame needs nobody).
    uint64_t deliveryDue(int rate) const;

    NodeWire& node(int slot) { return wire_.nodes[slot]; }

    // The nodes whose frames were acknowledged by this schedule's advance() calls: their
    // waiting sends are woken with the receivers.
    uint32_t acknowledged() const { return acknowledged_; }
    // Whether frame `serial` of node `slot` is the one on the bus now; and whether it is
    // and will be acknowledged (a fault on demand that comes later may still destroy it).
    bool onBus(int slot, uint64_t serial) const;
    bool goesThrough(int slot, uint64_t serial) const;

    // Faults on demand at `rate` (a WireFaultKind; kFaultNone ends them): the frames whose
    // identifier word meets id/mask, `count` of them (-1: until ended), `share` thousandths
    // of them; a destroyed frame with error `code` (CAN_ERROR_STUFF, _FORM, _CRC,
    // _BIT_RECESSIVE or _BIT_DOMINANT).
    void setFault(int rate, uint32_t kind, uint32_t code, uint32_t id, uint32_t mask, int64_t count, uint32_t share,
                  uint64_t now);
    // Holds the bus at `rate` dominant from `now` for `durationNs`: the frame on it is
    // destroyed, every node counts the dominant bits after its error flag, and nothing
    // starts before the end.
    void holdDominant(int rate, uint64_t now, uint64_t durationNs, uint32_t& given);

  private:
    // The frame of `slot` that would go next, and from when it may start.
    bool candidate(int slot, int rate, uint64_t& from) const;
    // The fault that hits this frame as it starts (kFaultNone: none), counted.
    uint32_t faultHits(int rate, const Frame& frame);
    uint64_t nextEvent(int rate) const;
    void startNext(int rate, uint64_t now, uint32_t& given);
    void complete(int rate, uint32_t& given);
    void recover(int rate, uint64_t now, uint32_t& given);
    // Error frames, as a SocketCAN controller gives them, into the node's ring when its
    // owner asked for their classes: one of `classes` with `data` (TEC and REC added);
    // a bus error (CAN_ERR_PROT) of a type at a place; an ACK error; the node's state
    // when it changed since the last report (CAN_ERR_CRTL, _BUSOFF, _RESTARTED).
    void errorFrame(int slot, uint32_t classes, const uint8_t (&data)[8], uint64_t atNs, uint32_t& given);
    void busError(int slot, uint8_t type, uint8_t location, bool transmitting, uint64_t atNs, uint32_t& given);
    void ackError(int slot, uint64_t atNs, uint32_t& given);
    void reportState(int slot, uint64_t atNs, uint32_t& given);
    void popHead(int slot);
    // Whether node `slot` acknowledges a frame of node `except` at `rate` that starts at
    // `at` (it was on the bus at that rate by then).
    bool acknowledges(int slot, int rate, int except, uint64_t at = UINT64_MAX) const;

    BusFile& bus_;
    WireState& wire_;
    uint32_t acknowledged_ = 0;
};

} // namespace qbe::can::vbus

namespace qbe::can::vbus {

// Sleeps, as a thread of a node in `bits`, while the word holds `expected`, until
// `deadlineNs` on the bus's clock at the latest.
void waitOnBusClock(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadlineNs, uint32_t bits);

// Sleeps while the word (a node's driverWake) holds `expected`, until `deadlineNs` on
// the bus's clock at the latest; and bumps it, waking every process that sleeps on it.
void waitWord32(uint32_t* word, uint32_t expected, uint64_t deadlineNs);
void wakeWord32(uint32_t* word);

// CLOCK_REALTIME - CLOCK_MONOTONIC now.
int64_t realtimeOffsetNs();

} // namespace qbe::can::vbus
