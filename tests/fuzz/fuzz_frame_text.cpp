// SPDX-License-Identifier: MIT
// The hexadecimal field parser and the frame line, against a model of their rules
// written the slow, obvious way.
#include "frame_text.h"
#include "fuzz_input.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Each character weighs 16^position from the right; only hexadecimal digits add, and
// positions 8 and beyond weigh nothing.
uint32_t modelParse(std::string_view text) {
    // Eight digits add up to 0xFFFFFFFF at most, so the cast at the end loses nothing.
    uint64_t sum = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t position = text.size() - 1 - i;
        // Of "123456789" the leading 1 is at position 8 and drops out, which leaves 0x23456789.
        if (position >= 8) continue;
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        // Any other character adds nothing but still takes up a position: "1G2" gives 0x102.
        if (digit >= 0) sum += uint64_t(digit) << (4 * position);
    }
    return static_cast<uint32_t>(sum);
}

std::string modelLine(FrameDirection direction, uint64_t counter, const LocalTime& t, const CAN_MSG& m) {
    char head[256];
    std::snprintf(head, sizeof head, "%llu %02d:%02d:%02d:%03d %s ID:0x%X IDE:%u RTR:%u DLC:%u DATA: ",
                  static_cast<unsigned long long>(counter), t.hour, t.minute, t.second, t.millisecond,
                  direction == FrameDirection::Received ? "<==" : "==>", m.ID, m.IDE, m.RTR, m.DLC);
    std::string line = head;
    // The head prints DLC as given, but the data stops at the record's eight bytes: a DLC of 200
    // shows as 200 with eight bytes after it. RTR plays no part, so a remote frame lists its bytes
    // too.
    for (unsigned i = 0; i < m.DLC && i < 8; ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X ", m.Data[i]);
        line += byte;
    }
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FuzzInput in{data, size};
    const uint8_t mode = in.take<uint8_t>();
    // Bit 0 picks the parser, which gets all the remaining input; bits 1 and 2 set the direction
    // and the time range of a frame line.
    if (mode & 1) {
        const std::string_view text(reinterpret_cast<const char*>(in.data), in.size);
        if (ParseHexText(text) != modelParse(text)) std::abort();
        return 0;
    }
    const FrameDirection direction = mode & 2 ? FrameDirection::Sent : FrameDirection::Received;
    const uint64_t counter = in.take<uint64_t>();
    LocalTime t{};
    // Mostly the usual ranges, sometimes anything an int holds.
    const bool wild = mode & 4;
    // The widths in the format are minimums, so wild values test the rest: 7 prints as "07", but
    // -5 as "-5" and 12345 in full.
    t.hour = wild ? in.take<int32_t>() : in.take<uint8_t>() % 24;
    t.minute = wild ? in.take<int32_t>() : in.take<uint8_t>() % 60;
    t.second = wild ? in.take<int32_t>() : in.take<uint8_t>() % 60;
    t.millisecond = wild ? in.take<int32_t>() : in.take<uint16_t>() % 1000;
    CAN_MSG m = in.take<CAN_MSG>();
    // Starts non-empty to show that the line is added at the end and the earlier text kept.
    std::string appended = "prefix";
    AppendFrameLine(appended, direction, counter, t, m);
    const std::string expected = modelLine(direction, counter, t, m);
    if (FormatFrameLine(direction, counter, t, m) != expected || appended != "prefix" + expected) std::abort();
    return 0;
}
