// SPDX-License-Identifier: MIT
// Fault confinement of one CAN node, as rules without I/O or clock: the transmit and
// receive error counters (TEC, REC) and the state they put the node in, moved by what
// the node saw on the bus. The bus that runs the node counts bits and frames and tells
// these rules what happened; they answer with the counters and the state.
//
// The rules (ISO 11898-1's fault confinement):
//   - a transmitter that sends an error flag adds 8 to TEC, except an error-passive
//     transmitter whose only error is a missing acknowledgement and that sees no
//     dominant bit while it sends its passive error flag;
//   - a receiver that detects an error adds 1 to REC, 8 when the first bit after its
//     own error flag is dominant;
//   - more than 7 dominant bits after an error flag (14 for an active flag, 8 after a
//     passive one) add 8 to the counter, and again after each further 8;
//   - a frame sent without error takes 1 from TEC, one received 1 from REC (a REC above
//     127 goes back to 127, within 119..127 as the standard allows);
//   - error-warning from 96, error-passive from 128 on either counter, bus-off when TEC
//     goes above 255; a bus-off node takes no part in the bus until it may restart and
//     has then seen 128 occurrences of 11 recessive bits: it comes back error-active with
//     both counters at 0.
// A plain record of small integers: it may sit in memory other processes write, and
// every rule first brings its fields back within their bounds.
#pragma once

#include <cstdint>

namespace qbe::can {

enum class ErrorState : uint8_t { Active, Warning, Passive, BusOff };

constexpr uint32_t kWarningLimit = 96, kPassiveLimit = 128, kBusOffLimit = 256;
constexpr uint32_t kRecoverySequences = 128; // of 11 recessive bits each
constexpr uint32_t kRecessiveSequenceBits = 11;

struct FaultConfinement {
    uint32_t tec = 0;      // 0..256; 256 only while bus-off
    uint32_t rec = 0;      // 0..255
    uint32_t busOff = 0;   // 1 while bus-off
    uint32_t restart = 0;  // 1: a bus-off node may recover
    uint32_t recessive = 0; // sequences of 11 recessive bits seen while bus-off, may recover

    ErrorState state() const;

    // The node sent a frame that every receiver took.
    void transmitted();
    // The node took a frame without error.
    void received();
    // The node, transmitting, sent an error flag. `ackOnly`: the only error was that no
    // other node acknowledged; `dominantInFlag`: it saw a dominant bit while it sent a
    // passive error flag.
    void transmitError(bool ackOnly = false, bool dominantInFlag = false);
    // The node, receiving, detected an error; `dominantAfterFlag`: the bit after its own
    // error flag was dominant.
    void receiveError(bool dominantAfterFlag = false);
    // The bus stayed dominant for `bits` after the node's error flag (transmitting or not).
    void dominantAfterFlag(uint64_t bits, bool transmitting);
    // Drives the node to bus-off at once (a fault on demand).
    void forceBusOff();
    // Whether a bus-off node may recover from now on (automatic restart, or a call).
    void allowRestart() { restart = 1; }
    // The node saw `count` occurrences of 11 recessive bits (an idle bus, or the end of
    // a frame: ACK delimiter, end of frame and intermission). True when that brought it
    // back from bus-off.
    bool recessiveSequences(uint64_t count);

    // Any values back within their bounds.
    void bound();
};

// The state's name as the link reports it ("ERROR-ACTIVE", ...).
const char* errorStateName(ErrorState state);

} // namespace qbe::can
