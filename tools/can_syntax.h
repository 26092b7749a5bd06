// SPDX-License-Identifier: MIT
// The text forms of qbe2650-can: port bindings, frames in the cansend syntax, and
// received frames as candump log lines.
#pragma once

#include "QBE2650_CAN.h"
#include "can_facts.h"

#include <cstddef>
#include <string>

namespace qbe::tool {

// A port binding as the library's CAN_Port_Open takes it: "virtual", "virtual:NAME",
// "socketcan:IFNAME", a bare interface name, or "4"/"6". What it names is the library's to
// say (CAN_Port_Describe); the tool keeps no copy of those rules. A binding the library
// cannot resolve keeps its text as its name, and opening it reports the library's reason.
struct Binding {
    std::string text; // as the user gave it, and as the library reads it
    std::string name; // the bus or interface name, as logs show it: "default", "lab", "vcan0"
    bool socketCan = false;
    bool resolved = false; // the library resolved it: `bus` is set
    CAN_PORT_INFO bus{};   // what it resolved to
};

// Asks the library what a binding names.
Binding splitBinding(const std::string& text);

// Whether two resolved bindings name one bus (kind, name and, for a virtual bus, folder).
bool sameBus(const Binding& a, const Binding& b);

// Parses a number of 1 to 8 hex digits, either case, and nothing else (no sign, no
// "0x", no blank), as the identifiers, masks and error masks of the command lines are
// written:
//   "7FF" -> 0x7FF    "7ff" -> 0x7FF    "0" -> 0        "00000123" -> 0x123
//   "1fffffff" -> 0x1FFFFFFF           "FFFFFFFF" -> 0xFFFFFFFF
// Returns false, `value` untouched, on anything else: "" (no digit), "123456789" (nine
// digits), "0x7F", "+7F", "-1", " 7F", "7F ", "12G".
bool parseHex(const std::string& text, uint32_t& value);

// Parses a frame in cansend's syntax into a zeroed record:
//   "123#DEADBEEF"     standard identifier (three hex digits, at most 7FF), data bytes
//   "1ABCDEF0#11.22"   extended identifier (eight hex digits, at most 1FFFFFFF); a '.'
//                      may separate data bytes
//   "123#"             no data bytes (DLC 0)
//   "123#R", "123#R3"  remote frame, DLC 0 or the digit given (0 to 8)
// Returns false with `error` set to one line on anything else (CAN FD "##" included).
bool parseFrame(const std::string& text, CAN_MSG& msg, std::string& error);

// Parses an identifier alone, three or eight hex digits (parseHex) as in parseFrame; sets
// IDE and ID.
bool parseIdentifier(const std::string& text, CAN_MSG& msg, std::string& error);

// Parses hex data bytes ("DEADBEEF", "11.22"), at most 8, into msg.Data and msg.DLC.
bool parseData(const std::string& text, CAN_MSG& msg, std::string& error);

// Writes a frame in cansend's syntax, upper-case ("123#DEADBEEF", "1ABCDEF0#R3") to
// `out`, which must hold kFrameTextMax characters; returns the length written (no NUL).
constexpr size_t kFrameTextMax = 8 + 1 + 16 + 1;
size_t formatFrame(const CAN_MSG& msg, char* out);

// One result of CAN_SetCANSendMessage for a message: "3 (every transmit mailbox busy:
// dropped)" (can_facts.h).
using facts::describeSendResult;

} // namespace qbe::tool
