// SPDX-License-Identifier: MIT
// The length of a frame on the wire (frame_bits.h), and its C entry point.
#include "frame_bits.h"

namespace qbe::can {
namespace {

// Bits of the arbitration and control fields and the CRC, before stuffing: start of
// frame, identifier and its flags, r0/r1, DLC; standard 19 + 15, extended 39 + 15.
constexpr unsigned kStandardHeader = 34, kExtendedHeader = 54;

// Writes the low `count` bits of `value`, most significant first, and moves the caller's `n` past
// them. Higher bits of `value` are dropped; the caller leaves room in `bits`.
void append(uint8_t* bits, unsigned& n, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i)
        bits[n++] = static_cast<uint8_t>((value >> i) & 1);
}

// A remote frame may carry a nonzero DLC but has no data field, so it counts 0 bits here.
unsigned dataBits(const Frame& frame) {
    return frame.remote ? 0 : 8u * frame.dlc;
}

} // namespace

uint16_t crc15(const uint8_t* bits, unsigned count) {
    uint16_t crc = 0;
    for (unsigned i = 0; i < count; ++i) {
        // The incoming bit is compared with the register's top bit, bit 14, before the shift
        // pushes that bit out; when they differ, the polynomial is folded in.
        const bool next = (bits[i] ^ (crc >> 14)) & 1;
        crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
        if (next) crc ^= 0x4599;
    }
    return crc;
}

unsigned stuffedPartBits(const Frame& frame, uint8_t (&bits)[kMaxStuffedPart]) {
    unsigned n = 0;
    bits[n++] = 0; // start of frame
    if (frame.extended) {
        // The 29-bit identifier is sent in two pieces, its top 11 bits here and its low 18 after
        // the two flag bits.
        append(bits, n, frame.id >> 18, 11);
        bits[n++] = 1; // substitute remote request
        bits[n++] = 1; // identifier extension
        append(bits, n, frame.id & 0x3FFFF, 18);
        bits[n++] = frame.remote ? 1 : 0;
        bits[n++] = 0; // r1
        bits[n++] = 0; // r0
    } else {
        append(bits, n, frame.id, 11);
        bits[n++] = frame.remote ? 1 : 0;
        bits[n++] = 0; // identifier extension
        bits[n++] = 0; // r0
    }
    append(bits, n, frame.dlc, 4);
    if (!frame.remote)
        for (unsigned i = 0; i < frame.dlc; ++i)
            append(bits, n, frame.data[i], 8);
    // Computed before its own bits are appended, so it covers the start of frame up to the last
    // data bit, without stuff bits.
    const uint16_t crc = crc15(bits, n);
    append(bits, n, crc, 15);
    return n;
}

unsigned stuffBits(const uint8_t* bits, unsigned count) {
    unsigned stuffed = 0, run = 0;
    // 2 equals no bit value, so the first bit starts a run of 1.
    uint8_t last = 2;
    for (unsigned i = 0; i < count; ++i) {
        run = bits[i] == last ? run + 1 : 1;
        last = bits[i];
        if (run == 5) {
            ++stuffed;
            // Five 0s insert a 1; if four 1s follow, they complete a run of five with it and a 0
            // is inserted.
            last = static_cast<uint8_t>(!bits[i]); // the stuff bit starts the next run
            run = 1;
        }
    }
    return stuffed;
}

unsigned frameBits(const Frame& frame, Stuffing stuffing) {
    const unsigned stuffedPart = (frame.extended ? kExtendedHeader : kStandardHeader) + dataBits(frame);
    unsigned stuff = 0;
    switch (stuffing) {
    // The first stuff bit needs five equal bits, each later one only four more, as the stuff bit
    // opens the next run. A standard frame with 8 data bytes has 34 + 64 = 98 bits, at most 97 / 4
    // = 24 stuff bits, and 98 + 24 + 13 = 135 in all.
    case Stuffing::WorstCase: stuff = (stuffedPart - 1) / 4; break;
    case Stuffing::Unstuffed: stuff = 0; break;
    case Stuffing::Exact: {
        uint8_t bits[kMaxStuffedPart];
        const unsigned n = stuffedPartBits(frame, bits);
        stuff = stuffBits(bits, n);
        break;
    }
    }
    return stuffedPart + stuff + kFrameTailBits;
}

} // namespace qbe::can

extern "C" int32_t CAN_Port_FrameBits(const CAN_MSG* msg, int32_t stuffing, uint32_t* bits) {
    using namespace qbe::can;
    // The DLC limit also protects what follows: the bit buffer has room for 8 data bytes, and the
    // copy loop runs up to the DLC.
    if (!msg || !bits || msg->IDE > 1 || msg->RTR > 1 || msg->DLC > 8 ||
        msg->ID > (msg->IDE ? 0x1FFFFFFFu : 0x7FFu))
        return CAN_FAILED;
    Stuffing how;
    switch (stuffing) {
    case CAN_BITS_EXACT: how = Stuffing::Exact; break;
    case CAN_BITS_WORST_CASE: how = Stuffing::WorstCase; break;
    case CAN_BITS_UNSTUFFED: how = Stuffing::Unstuffed; break;
    default: return CAN_FAILED;
    }
    Frame frame;
    frame.id = msg->ID;
    frame.extended = msg->IDE == 1;
    frame.remote = msg->RTR == 1;
    frame.dlc = static_cast<uint8_t>(msg->DLC);
    for (unsigned i = 0; i < frame.dlc && !frame.remote; ++i)
        frame.data[i] = msg->Data[i];
    *bits = frameBits(frame, how);
    return CAN_OK;
}
