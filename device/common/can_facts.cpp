// SPDX-License-Identifier: MIT
#include "can_facts.h"

namespace qbe::facts {
namespace {

bool continuation(unsigned char c) {
    // The mask keeps the top two bits, which must be 10: 0x82 passes, 0x41 and 0xC3 do not.
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence that starts at text[at] (a byte of 0x80
// or above), or 0 when none does: the ranges of the Unicode standard's table of
// well-formed byte sequences, so no overlong form, no surrogate, nothing above U+10FFFF.
size_t sequenceLength(std::string_view text, size_t at) {
    // Past the end this yields 0, which is below every `low` and no continuation byte, so a
    // truncated sequence fails the checks below without a length test of its own.
    const auto byte = [&](size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0; };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 80 would be an overlong form, and ED A0 80 would be the surrogate U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) return 0;
    // Starts at 2 because the second byte has already met its narrower range.
    for (size_t k = 2; k < length; ++k)
        if (!continuation(byte(k))) return 0;
    return length;
}

void appendHex(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

} // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // No increment here: each branch advances `i` by the bytes it consumed.
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tested before the control range, which would otherwise turn it into "\x0A".
        if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            appendHex(out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t length = sequenceLength(text, i); length == 0) {
            // Only the lead byte is consumed, so the next one is judged afresh: E2 82 41 becomes
            // "\xE2\x82A".
            appendHex(out, c);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) { // U+0080 to U+009F
            // Reading text[i + 1] is in range, since a nonzero length for lead C2 means that a
            // second byte exists.
            appendHex(out, c);
            appendHex(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

uint64_t realtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

bool validBusName(std::string_view name) {
    // The empty test must come first, as name[0] is read last.
    if (name.empty() || name.size() > kMaxBusNameLength || name[0] == '.') return false;
    for (char c : name) {
        // Explicit ASCII ranges keep the answer independent of the locale and reject every byte of
        // a multi-byte character.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string describeSendResult(int32_t result) {
    switch (result) {
    case CAN_OK:
        return "1 (sent)";
    case CAN_FAILED:
        return "0 (failed: not sent)";
    case CAN_SEND_PENDING:
        return "2 (pending: no other node acknowledged it; dropped when the program ends)";
    case CAN_SEND_FULL:
        return "3 (every transmit mailbox busy: dropped)";
    case CAN_SEND_INVALID:
        return "4 (no bus can carry this frame: not sent)";
    default:
        // CAN_TIMEOUT, for one, lands here as "5 (unknown result)", being no send result.
        return std::to_string(result) + " (unknown result)";
    }
}

} // namespace qbe::facts
