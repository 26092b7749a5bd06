// SPDX-License-Identifier: MIT
// The length of a CAN frame on the wire, in bits: start of frame to the end of the
// intermission after it. The part from the start of frame to the end of the CRC
// sequence is stuffed (after five equal bits the transmitter inserts one of the other
// value, which counts towards the next run); the CRC delimiter, the acknowledgement
// slot and its delimiter, seven bits of end of frame and three of intermission are not.
//
// Exact counts the stuff bits of the frame's own bits (its identifier, flags, data and
// CRC-15); WorstCase the most any frame of that form can have; Unstuffed none.
#pragma once

#include "backend.h"

#include <cstdint>

namespace qbe::can {

enum class Stuffing { Exact, WorstCase, Unstuffed };

// The bits after the stuffed part: CRC delimiter, ACK slot, ACK delimiter, EOF, intermission.
constexpr unsigned kFrameTailBits = 1 + 1 + 1 + 7 + 3;

// CRC-15 (polynomial 0x4599) of `count` bits, most significant first in `bits[0..]`
// (one bit per byte).
uint16_t crc15(const uint8_t* bits, unsigned count);

// The frame's bits from the start of frame to the end of its CRC sequence, before
// stuffing, one per byte into `bits` (room for kMaxStuffedPart); returns how many.
constexpr unsigned kMaxStuffedPart = 54 + 64 + 15;
unsigned stuffedPartBits(const Frame& frame, uint8_t (&bits)[kMaxStuffedPart]);

// The stuff bits a transmitter inserts into those bits.
unsigned stuffBits(const uint8_t* bits, unsigned count);

unsigned frameBits(const Frame& frame, Stuffing stuffing);

} // namespace qbe::can
