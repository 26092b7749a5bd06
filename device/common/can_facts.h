// SPDX-License-Identifier: MIT
// What the device library and the command-line tools both know, kept once: how text
// from outside is shown in a message, the clock of frame times, the identifier word,
// the bit-rate table, a virtual bus's name and a send result in words. Internal: built
// into the library and the tool, never installed; it needs nothing but the C interface.
#pragma once

#include "QBE2650_CAN.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qbe::facts {

// Text from outside (a setting, a log, a peer, a file name) as a message shows it, so
// that it stays on its line and cannot steer the terminal that shows it: a newline as
// "\n"; the other C0 controls, DEL and the C1 controls U+0080 to U+009F (written in
// UTF-8, C2 80 to C2 9F) as "\xHH" for each of their bytes; and every byte that is not
// part of well-formed UTF-8 (a lone 0x80 to 0xFF, a truncated, overlong or surrogate
// sequence) as "\xHH". Everything else, well-formed UTF-8 included, is kept as it is.
std::string escaped(std::string_view text);

// Now, in nanoseconds since the Unix epoch (CLOCK_REALTIME): the clock frame times use.
uint64_t realtimeNs();
// A time of that clock (or any other) in nanoseconds.
constexpr uint64_t nanoseconds(const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// The word a frame's identifier is compared and filtered by: the ID, plus 0x80000000
// when extended and 0x40000000 when remote (the flag bits of SocketCAN's can_id).
constexpr uint32_t kWordExtended = 0x80000000u;
constexpr uint32_t kWordRemote = 0x40000000u;
constexpr uint32_t identifierWord(uint32_t id, bool extended, bool remote) {
    return id | (extended ? kWordExtended : 0u) | (remote ? kWordRemote : 0u);
}

// Bit rates in bit/s, indexed by bit-rate code (as CAN_SetCANSpeed documents them); a
// port starts at the default code.
constexpr int kBitRateCodes = CAN_BITRATE_CODES;
constexpr uint32_t kBitRates[kBitRateCodes] = {12500, 16000,  20000,  25000,  31250,  40000,  50000,  62500,
                                               80000, 100000, 125000, 200000, 250000, 400000, 500000, 1000000};
constexpr int kDefaultBitRateCode = 12;
constexpr uint32_t kHighestBitRate = kBitRates[kBitRateCodes - 1];
static_assert(kBitRates[kDefaultBitRateCode] == 250000 && kHighestBitRate == 1000000);

// A virtual bus's name: 1 to kMaxBusNameLength letters, digits, '.', '_' or '-', not
// starting with '.' (so that it names a file of the bus folder, never "." or "..").
constexpr size_t kMaxBusNameLength = 64;
constexpr const char* kBusNameRule = "1 to 64 letters, digits, '.', '_' or '-', not starting with '.'";
static_assert(kMaxBusNameLength == 64, "kBusNameRule names the length");
bool validBusName(std::string_view name);

// A result of CAN_SetCANSendMessage (and CAN_Port_Send) in words, with its number:
// "3 (every transmit mailbox busy: dropped)".
std::string describeSendResult(int32_t result);

} // namespace qbe::facts
