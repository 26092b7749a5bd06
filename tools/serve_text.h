// SPDX-License-Identifier: MIT
// The text of the socketcand protocol as qbe2650-can serve speaks it: one element
// "< word word ... >" at a time, split into its words, and the frames it sends out.
#pragma once

#include "QBE2650_CAN.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qbe::tool::serve {

// The longest element a client may send, '<' and '>' included. The longest the protocol
// has for what serve does (add with eight data bytes) is about 60 characters.
constexpr size_t kMaxElement = 256;

// Splits the inside of an element (between '<' and '>') into words separated by blanks;
// false when it holds anything but printable ASCII and blanks.
bool splitWords(const std::string& inside, std::vector<std::string>& words);

// An identifier as the protocol writes it, in hexadecimal: more than three digits (eight
// as sent) make it extended. False with `error` set on anything else or an identifier
// out of range.
bool parseId(const std::string& text, CAN_MSG& msg, std::string& error);

// A decimal number from 0 to max, digits only.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value);

// A length code 0..8 and that many data bytes of one or two hex digits each, from
// words[at] on, to the end of `words`: "2 1 F1". False with `error` set.
bool parseLengthAndData(const std::vector<std::string>& words, size_t at, CAN_MSG& msg, std::string& error);

// A received frame as sent to a client, on a line of its own: a newline, then
//   "< frame 123 1700000000.000123 11223344 >"   a data frame (data bytes run together)
//   "< rtr 123 1700000000.000123 4 >"             a remote frame
//   "< error 00000004 1700000000.000123 0004000000000000 >"   an error frame, its class
//                                                             bits, then its data
// Standard identifiers take three digits, extended eight. The newline comes first, so
// that a client that reads up to each '>' and skips one character more (python-can's
// socketcand client does) skips the newline, never the next element's '<'.
std::string formatFrame(const CAN_MSG& msg, uint64_t timeNs);

} // namespace qbe::tool::serve
