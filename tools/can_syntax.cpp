// SPDX-License-Identifier: MIT
#include "can_syntax.h"

#include <cctype>
#include <cstring>

namespace qbe::tool {
namespace {

// Turns the text of port bindings and CAN frames into records, and writes frames back as text.
// parseFrame clears the record, cuts the text at the first '#', gives the left part to
// parseIdentifier and, unless the frame is remote, the right part to parseData. Both rest on
// hexValue, which answers -1 for a character that is no hex digit. The frame parsers fail with
// false and one line in `error`, and the record may be partly filled by then. formatFrame goes the
// other way; no state is kept between calls.
constexpr char kHex[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool parseHex(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int digit = hexValue(c);
        if (digit < 0) return false;
        v = v << 4 | static_cast<uint32_t>(digit);
    }
    // Stored only once every digit has passed, so a failed parse leaves the caller's value alone.
    // Eight digits of four bits fill `v` exactly, so the shifts above lose nothing.
    value = v;
    return true;
}

Binding splitBinding(const std::string& text) {
    Binding b;
    b.text = text;
    b.name = text;
    if (CAN_Port_Describe(text.c_str(), &b.bus, nullptr, 0) == CAN_OK) {
        b.resolved = true;
        b.name = b.bus.Name;
        b.socketCan = b.bus.Kind == CAN_KIND_SOCKETCAN;
    }
    return b;
}

// An unresolved binding equals nothing, not even itself, because its `bus` says nothing to
// compare.
bool sameBus(const Binding& a, const Binding& b) {
    return a.resolved && b.resolved && a.bus.Kind == b.bus.Kind && std::strcmp(a.bus.Name, b.bus.Name) == 0 &&
           std::strcmp(a.bus.Folder, b.bus.Folder) == 0;
}

bool parseIdentifier(const std::string& text, CAN_MSG& msg, std::string& error) {
    if (text.size() != 3 && text.size() != 8) {
        error = "identifier '" + text + "' must have 3 hex digits (standard) or 8 (extended)";
        return false;
    }
    uint32_t id = 0;
    if (!parseHex(text, id)) {
        error = "identifier '" + text + "' is not hexadecimal";
        return false;
    }
    const bool extended = text.size() == 8;
    // The length alone picks the format, so "7FF" is the last standard identifier and "800" is
    // refused, while "00000800" is a valid extended one.
    if (id > (extended ? 0x1FFFFFFFu : 0x7FFu)) {
        error = "identifier '" + text + "' is beyond " + (extended ? "29" : "11") + " bits";
        return false;
    }
    msg.IDE = extended ? 1 : 0;
    msg.ID = id;
    return true;
}

bool parseData(const std::string& text, CAN_MSG& msg, std::string& error) {
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '.') {
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        // A missing second digit counts as a bad one, so "ABC" fails; so does "A.BC", since a '.'
        // may stand between bytes but not inside one.
        const int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
            error = "data '" + text + "' must be pairs of hex digits, optionally separated by '.'";
            return false;
        }
        // Checked before the store, so a ninth byte never reaches past the eight of msg.Data.
        if (count == 8) {
            error = "data '" + text + "' has more than 8 bytes";
            return false;
        }
        msg.Data[count++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    msg.DLC = static_cast<uint16_t>(count);
    return true;
}

bool parseFrame(const std::string& text, CAN_MSG& msg, std::string& error) {
    // The parsers below set only the fields they read; clearing first gives RTR, DLC and unused
    // data bytes their zeros.
    std::memset(&msg, 0, sizeof msg);
    const size_t hash = text.find('#');
    if (hash == std::string::npos) {
        error = "frame '" + text + "': expected ID#DATA or ID#R";
        return false;
    }
    const std::string payload = text.substr(hash + 1);
    if (!payload.empty() && payload[0] == '#') {
        error = "frame '" + text + "': CAN FD frames (##) are not supported";
        return false;
    }
    if (!parseIdentifier(text.substr(0, hash), msg, error)) {
        error = "frame '" + text + "': " + error;
        return false;
    }
    if (!payload.empty() && (payload[0] == 'R' || payload[0] == 'r')) {
        msg.RTR = 1;
        if (payload.size() == 1) return true;
        if (payload.size() == 2 && payload[1] >= '0' && payload[1] <= '8') {
            msg.DLC = static_cast<uint16_t>(payload[1] - '0');
            return true;
        }
        error = "frame '" + text + "': a remote frame is ID#R or ID#R followed by its length 0 to 8";
        return false;
    }
    if (!parseData(payload, msg, error)) {
        error = "frame '" + text + "': " + error;
        return false;
    }
    return true;
}

size_t formatFrame(const CAN_MSG& msg, char* out) {
    char* p = out;
    const int digits = msg.IDE ? 8 : 3;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *p++ = kHex[(msg.ID >> shift) & 0xF];
    *p++ = '#';
    // Bounds both the read of msg.Data and the text written: at most 8 + 1 + 16 = 25 characters,
    // within kFrameTextMax.
    const unsigned dlc = msg.DLC <= 8 ? msg.DLC : 8;
    if (msg.RTR) {
        *p++ = 'R';
        if (dlc > 0) *p++ = static_cast<char>('0' + dlc);
    } else {
        for (unsigned i = 0; i < dlc; ++i) {
            *p++ = kHex[msg.Data[i] >> 4];
            *p++ = kHex[msg.Data[i] & 0xF];
        }
    }
    return static_cast<size_t>(p - out);
}

} // namespace qbe::tool
