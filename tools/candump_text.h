// SPDX-License-Identifier: MIT
// The text forms candump uses: its interface arguments with filter lists, its
// human-readable lines and its log lines, read and written for received frames.
#pragma once

#include "can_syntax.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qbe::tool {

// One ID filter of an interface argument, as candump reads it: "123:7FF" passes a frame
// whose ID word ANDed with the mask equals the filter's ID ANDed with it, "123~7FF" one
// whose does not. The ID word is the identifier with bit 31 set for an extended frame
// and bit 30 for a remote one; an identifier of 8 hex digits sets bit 31 in the filter.
struct IdFilter {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool inverted = false;
};

// An interface argument: a binding ("can0", "virtual:lab", "socketcan:vcan0", "4"), each
// with an optional filter list: "can0,123:7FF,400~700,J". Without filters every frame
// passes; with them a frame passes one of them, or all of them after J (join).
// The error classes of a SocketCAN error frame (CAN_ERR_MASK), and the flag its identifier
// carries in candump's output (CAN_ERR_FLAG).
constexpr uint32_t kErrorClasses = 0x1FFFFFFFu;
constexpr uint32_t kErrorFrameFlag = 0x20000000u;

struct BusArgument {
    Binding binding;
    std::vector<IdFilter> filters;
    bool join = false;
    uint32_t errorMask = 0; // "#MASK": the error classes shown (error frames skip the ID filters)
    bool errorMaskGiven = false;
    int32_t bitRateCode = -1; // the rate its port is set to (BINDING@BITRATE); -1: as it opens
    bool passes(const CAN_MSG& msg) const;
};

// Parses an interface argument; false with `error` set to one line.
bool parseBusArgument(const std::string& text, BusArgument& argument, std::string& error);

// How a received frame's time is written in the human-readable layout: none, or
// candump's -t a (absolute), d (delta to the previous frame), z (since the first frame),
// A (absolute with the date, local time).
enum class TimeStyle { None, Absolute, Delta, Zero, Date };

// The options of candump's human-readable layout.
struct Layout {
    TimeStyle time = TimeStyle::None;
    int nameWidth = 0; // the names are right-aligned in a column this wide
    // -x: the direction and the CAN FD columns ("- -" here). Always RX: a port does not
    // say whether a frame came from this machine, which candump shows as TX.
    bool extra = false;
    bool ascii = false;  // -a: the data as text too
    // -c: 1 colours the name (and the -x columns), 2 the line from the name on, 3 or
    // more the whole line after its first space. Each interface takes the next of six
    // colours when its first frame is shown.
    int colour = 0;
    // Once an extended frame has been shown, standard identifiers are right-aligned in
    // its 8 columns, as candump does.
    bool extendedSeen = false;
    // -e: an error frame's line ends with "ERRORFRAME".
    bool errorFrames = false;
};

// One line of the human-readable layout, newline included, for a frame received at
// `timeNs` (since the Unix epoch); `previousNs` and `firstNs` serve the relative times.
// `colourSlot` is the interface's place in the order of first frames (0, 1, ...), for -c.
std::string formatHumanLine(Layout& layout, const std::string& name, const CAN_MSG& msg, uint64_t timeNs,
                            uint64_t previousNs, uint64_t firstNs, size_t colourSlot = 0);

// One candump log line, "(1700000000.123456) vcan0 123#DEADBEEF\n", written to `out` of
// kLogLineMax characters; returns its length.
constexpr size_t kLogLineMax = 32 + 64 + kFrameTextMax + 2;
size_t formatLogLine(uint64_t timeNs, const std::string& name, const CAN_MSG& msg, char* out);

// A log line read back: "(SECONDS.FRACTION) NAME FRAME", with an optional trailing
// field (candump -x writes one), and nothing else. False with `error` set to one line.
struct LogLine {
    uint64_t timeNs = 0;
    std::string name;
    CAN_MSG msg{};
};
bool parseLogLine(const std::string& text, LogLine& line, std::string& error);

// The colour of an interface's place (0, 1, ...) among candump's six, and the code that
// ends a colour.
const char* colourOn(size_t slot);
const char* colourOff();

// Whether a bus name survives tools that read logs: at most 15 characters, letters and
// digits only.
bool portableName(const std::string& name);

} // namespace qbe::tool
