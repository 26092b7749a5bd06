// SPDX-License-Identifier: MIT
// Text helpers shared by the console commands and the receive worker:
// hexadecimal field parsing, the traffic log's frame line and a cheap local clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "QBE2650_CAN.h"

// Converts the text of a hexadecimal field to a number. Never fails.
//
// Every character takes one digit position counted from the right (the last
// character is position 0). A hexadecimal digit (either case) adds its value
// times 16^position; any other character adds nothing but still takes its
// position. Positions 8 and beyond weigh nothing, so only the last eight
// characters count. There is no prefix, sign or white-space handling: in
// "0x1F" the '0' and the 'x' simply add nothing.
uint32_t ParseHexText(std::string_view text);

// Wall-clock time of day in the local time zone.
struct LocalTime {
    int hour;
    int minute;
    int second;
    int millisecond;
};

// The local time of the instant `when` (CLOCK_REALTIME seconds and nanoseconds).
// Keeps a per-thread copy of the broken-down time of the last whole second it
// converted, so calls within the same second cost no time-zone conversion.
// Thread-safe.
LocalTime LocalTimeAt(const timespec& when);

// The local time now, with milliseconds. Cheap enough to call once per frame.
LocalTime CurrentLocalTime();

enum class FrameDirection { Received, Sent };

// Appends the traffic log line of one frame to `out`:
//   "<counter> HH:MM:SS:mmm <== ID:0x<ID> IDE:<n> RTR:<n> DLC:<n> DATA: "
// ("==>" for a sent frame), then "0xHH " for each data byte below both DLC and 8.
// The counter, IDE, RTR and DLC are in decimal, the ID in upper-case hexadecimal.
void AppendFrameLine(std::string& out, FrameDirection direction, uint64_t counter, const LocalTime& time,
                     const CAN_MSG& msg);

// The same line as a new string.
std::string FormatFrameLine(FrameDirection direction, uint64_t counter, const LocalTime& time,
                            const CAN_MSG& msg);
