// SPDX-License-Identifier: MIT
// The library's count of a frame's bits on the wire (CAN_Port_FrameBits) against an
// oracle written from the frame format alone: the frame's fields as a string of '0' and
// '1', its CRC-15 by long division of the polynomial x^15 + x^14 + x^10 + x^8 + x^7 +
// x^4 + x^3 + 1, and the stuff bits inserted literally into the string.
#include "QBE2650_CAN.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

std::string binary(uint32_t value, int width) {
    std::string s;
    for (int i = width - 1; i >= 0; --i)
        s += ((value >> i) & 1) ? '1' : '0';
    return s;
}

// The remainder of message * x^15 divided by the generator, as 15 characters.
std::string crcByDivision(const std::string& message) {
    const std::string generator = "1100010110011001"; // 0xC599: x^15 + 0x4599
    std::string work = message + std::string(15, '0');
    for (size_t i = 0; i + 15 < work.size(); ++i)
        if (work[i] == '1')
            for (size_t k = 0; k < generator.size(); ++k)
                work[i + k] = work[i + k] == generator[k] ? '0' : '1';
    return work.substr(work.size() - 15);
}

// Start of frame to the end of the CRC sequence, unstuffed.
std::string stuffedPart(const CAN_MSG& m) {
    std::string s = "0";
    if (m.IDE)
        s += binary(m.ID >> 18, 11) + "11" + binary(m.ID & 0x3FFFF, 18) + (m.RTR ? "1" : "0") + "00";
    else
        s += binary(m.ID, 11) + (m.RTR ? "1" : "0") + "00";
    s += binary(m.DLC, 4);
    if (!m.RTR)
        for (unsigned i = 0; i < m.DLC; ++i)
            s += binary(m.Data[i], 8);
    return s + crcByDivision(s);
}

// The bits as the transmitter sends them: a bit of the other value after every five equal.
std::string stuff(const std::string& bits) {
    std::string out;
    int run = 0;
    char last = 0;
    for (char b : bits) {
        out += b;
        run = b == last ? run + 1 : 1;
        last = b;
        if (run == 5) {
            last = b == '0' ? '1' : '0';
            out += last;
            run = 1;
        }
    }
    return out;
}

// The frame on the wire: the stuffed part, then the fixed tail (CRC delimiter 1, ACK
// slot as sent 1, ACK delimiter 1, EOF 1111111, intermission 111).
unsigned oracleBits(const CAN_MSG& m) {
    return static_cast<unsigned>(stuff(stuffedPart(m)).size() + 1 + 1 + 1 + 7 + 3);
}

uint32_t libraryBits(const CAN_MSG& m, int32_t how) {
    uint32_t bits = 0;
    EXPECT_EQ(CAN_Port_FrameBits(&m, how, &bits), CAN_OK);
    return bits;
}

CAN_MSG message(uint16_t ide, uint32_t id, uint16_t rtr, uint16_t dlc, uint8_t fill) {
    CAN_MSG m{};
    m.IDE = ide;
    m.ID = id;
    m.RTR = rtr;
    m.DLC = dlc;
    for (auto& b : m.Data)
        b = fill;
    return m;
}

// Every DLC, both identifier kinds, data and remote frames, with identifiers and data
// that stuff the most (all 0s, all 1s), not at all (alternating bits) and in between.
TEST(FrameBits, EveryFormAgainstTheOracle) {
    const struct {
        uint32_t standardId, extendedId;
        uint8_t fill;
    } patterns[] = {
        {0x000, 0x00000000, 0x00}, {0x7FF, 0x1FFFFFFF, 0xFF}, {0x555, 0x15555555, 0x55},
        {0x2AA, 0x0AAAAAAA, 0xAA}, {0x123, 0x12345678, 0x3C}, {0x7E0, 0x1F000001, 0x0F},
    };
    for (const auto& p : patterns)
        for (uint16_t ide = 0; ide <= 1; ++ide)
            for (uint16_t rtr = 0; rtr <= 1; ++rtr)
                for (uint16_t dlc = 0; dlc <= 8; ++dlc) {
                    const CAN_MSG m = message(ide, ide ? p.extendedId : p.standardId, rtr, dlc, p.fill);
                    SCOPED_TRACE("IDE " + std::to_string(ide) + " ID " + std::to_string(m.ID) + " RTR " +
                                 std::to_string(rtr) + " DLC " + std::to_string(dlc));
                    const unsigned g = ide ? 54 : 34, n = rtr ? 0 : dlc;
                    EXPECT_EQ(libraryBits(m, CAN_BITS_EXACT), oracleBits(m));
                    EXPECT_EQ(libraryBits(m, CAN_BITS_UNSTUFFED), g + 8 * n + 13);
                    EXPECT_EQ(libraryBits(m, CAN_BITS_WORST_CASE), g + 8 * n + 13 + (g + 8 * n - 1) / 4);
                }
}

// Stuffing's edge cases, each found by the oracle's own string: a stuff bit that makes a
// run of its own (00000 1111 0...), a stuff bit after the last bit of the CRC, and
// frames whose fields need none.
TEST(FrameBits, StuffingEdgeCases) {
    // The known extremes: an 8-byte standard frame takes 111 to 135 bits, DLC 0 47 to 55.
    EXPECT_EQ(libraryBits(message(0, 0x100, 0, 8, 0), CAN_BITS_UNSTUFFED), 111u);
    EXPECT_EQ(libraryBits(message(0, 0x100, 0, 8, 0), CAN_BITS_WORST_CASE), 135u);
    EXPECT_EQ(libraryBits(message(0, 0x100, 0, 0, 0), CAN_BITS_UNSTUFFED), 47u);
    EXPECT_EQ(libraryBits(message(0, 0x100, 0, 0, 0), CAN_BITS_WORST_CASE), 55u);

    // Search frames for the cases, so that each is met whatever the CRC makes of them.
    bool stuffAtCrcEnd = false, noStuff = false, stuffBitStartsRun = false;
    std::mt19937 random(2650);
    for (int i = 0; i < 200000 && !(stuffAtCrcEnd && noStuff && stuffBitStartsRun); ++i) {
        const uint16_t ide = random() % 2, rtr = random() % 4 == 0, dlc = random() % 9;
        CAN_MSG m = message(ide, static_cast<uint32_t>(random()) & (ide ? 0x1FFFFFFF : 0x7FF), rtr, dlc, 0);
        for (auto& b : m.Data)
            b = static_cast<uint8_t>(random() % 3 == 0 ? 0 : random());
        const std::string plain = stuffedPart(m);
        const std::string sent = stuff(plain);
        const std::string tail = plain.substr(plain.size() - 5);
        // The last five bits of the CRC equal: the stuff bit goes after the CRC.
        const bool atEnd = tail == "00000" || tail == "11111";
        // A stuff bit followed by four bits of its value: five equal bits on the wire,
        // which need no second stuff bit.
        const bool startsRun = sent.find("0000011110") != std::string::npos ||
                               sent.find("1111100001") != std::string::npos;
        if ((atEnd && !stuffAtCrcEnd) || (sent.size() == plain.size() && !noStuff) ||
            (startsRun && !stuffBitStartsRun)) {
            SCOPED_TRACE(plain);
            EXPECT_EQ(libraryBits(m, CAN_BITS_EXACT), oracleBits(m));
            stuffAtCrcEnd |= atEnd;
            noStuff |= sent.size() == plain.size();
            stuffBitStartsRun |= startsRun;
        }
    }
    EXPECT_TRUE(stuffAtCrcEnd && noStuff && stuffBitStartsRun);
}

// Many frames: the exact count agrees with the oracle and lies within the bounds.
TEST(FrameBits, RandomFramesWithinTheirBounds) {
    std::mt19937 random(37);
    for (int i = 0; i < 20000; ++i) {
        const uint16_t ide = random() % 2, rtr = random() % 2, dlc = random() % 9;
        CAN_MSG m = message(ide, static_cast<uint32_t>(random()) & (ide ? 0x1FFFFFFF : 0x7FF), rtr, dlc, 0);
        for (auto& b : m.Data)
            b = static_cast<uint8_t>(random());
        const uint32_t exact = libraryBits(m, CAN_BITS_EXACT);
        ASSERT_EQ(exact, oracleBits(m)) << stuffedPart(m);
        ASSERT_GE(exact, libraryBits(m, CAN_BITS_UNSTUFFED));
        ASSERT_LE(exact, libraryBits(m, CAN_BITS_WORST_CASE));
    }
}

TEST(FrameBits, RefusesWhatNoBusCarries) {
    uint32_t bits = 7;
    const CAN_MSG good = message(0, 0x123, 0, 2, 0);
    EXPECT_EQ(CAN_Port_FrameBits(nullptr, CAN_BITS_EXACT, &bits), CAN_FAILED);
    EXPECT_EQ(CAN_Port_FrameBits(&good, CAN_BITS_EXACT, nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_FrameBits(&good, 3, &bits), CAN_FAILED);
    EXPECT_EQ(CAN_Port_FrameBits(&good, -1, &bits), CAN_FAILED);
    for (const CAN_MSG& bad : {message(0, 0x800, 0, 0, 0), message(1, 0x20000000, 0, 0, 0),
                               message(0, 1, 0, 9, 0), message(2, 1, 0, 0, 0), message(0, 1, 2, 0, 0)})
        EXPECT_EQ(CAN_Port_FrameBits(&bad, CAN_BITS_EXACT, &bits), CAN_FAILED);
    EXPECT_EQ(bits, 7u);
}

} // namespace
