// SPDX-License-Identifier: MIT
// The text forms of qbe2650-can: port bindings, frames in the cansend syntax, and
// received frames as candump log lines.
#pragma once

#include "QBE2650_CAN.h"

#include <cstddef>
#include <string>

namespace qbe::tool {

// A port binding, the value of the library's QBE2650_CAN_PORT4 / _PORT6 variables:
//   "virtual"           the virtual bus "default"
//   "virtual:NAME"      the virtual bus NAME (1 to 64 letters, digits, '.', '_', '-';
//                       not starting with '.')
//   "socketcan:IFNAME"  the SocketCAN interface IFNAME (1 to 15 characters, no '/',
//                       ':' or white space)
struct Binding {
    std::string text; // as the library reads it
    std::string name; // the bus or interface name: "default", "lab", "vcan0"
    bool socketCan = false;
};

// Parses a binding. Returns false with `error` set to one line when the text is none of
// the forms above.
bool parseBinding(const std::string& text, Binding& binding, std::string& error);

// Parses a frame in cansend's syntax into a zeroed record:
//   "123#DEADBEEF"     standard identifier (three hex digits, at most 7FF), data bytes
//   "1ABCDEF0#11.22"   extended identifier (eight hex digits, at most 1FFFFFFF); a '.'
//                      may separate data bytes
//   "123#"             no data bytes (DLC 0)
//   "123#R", "123#R3"  remote frame, DLC 0 or the digit given (0 to 8)
// Returns false with `error` set to one line on anything else (CAN FD "##" included).
bool parseFrame(const std::string& text, CAN_MSG& msg, std::string& error);

// Parses an identifier alone, three or eight hex digits as in parseFrame; sets IDE and ID.
bool parseIdentifier(const std::string& text, CAN_MSG& msg, std::string& error);

// Parses hex data bytes ("DEADBEEF", "11.22"), at most 8, into msg.Data and msg.DLC.
bool parseData(const std::string& text, CAN_MSG& msg, std::string& error);

// Writes a frame in cansend's syntax, upper-case ("123#DEADBEEF", "1ABCDEF0#R3") to
// `out`, which must hold kFrameTextMax characters; returns the length written (no NUL).
constexpr size_t kFrameTextMax = 8 + 1 + 16 + 1;
size_t formatFrame(const CAN_MSG& msg, char* out);

// One result of CAN_SetCANSendMessage for a message: "3 (every transmit mailbox busy)".
std::string describeSendResult(int32_t result);

} // namespace qbe::tool
