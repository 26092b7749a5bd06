// SPDX-License-Identifier: MIT
#include "serve_text.h"

#include <cstdio>
#include <cstring>

namespace qbe::tool::serve {

bool splitWords(const std::string& inside, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    for (const char c : inside) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else if (c > ' ' && c < 0x7F) {
            word.push_back(c);
        } else {
            return false;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return true;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool parseId(const std::string& text, CAN_MSG& msg, std::string& error) {
    if (text.empty() || text.size() > 8) {
        error = "an identifier has 1 to 8 hex digits";
        return false;
    }
    uint32_t id = 0;
    for (const char c : text) {
        const int d = hexDigit(c);
        if (d < 0) {
            error = "an identifier is hexadecimal";
            return false;
        }
        id = id << 4 | static_cast<uint32_t>(d);
    }
    const bool extended = text.size() > 3;
    if (id > (extended ? 0x1FFFFFFFu : 0x7FFu)) {
        error = extended ? "an extended identifier is at most 1FFFFFFF" : "a standard identifier is at most 7FF";
        return false;
    }
    msg.ID = id;
    msg.IDE = extended ? 1 : 0;
    return true;
}

bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    value = v;
    return true;
}

bool parseLengthAndData(const std::vector<std::string>& words, size_t at, CAN_MSG& msg, std::string& error) {
    uint64_t dlc = 0;
    if (at >= words.size() || !parseUnsigned(words[at], 8, dlc)) {
        error = "a length is 0 to 8";
        return false;
    }
    if (words.size() - at - 1 != dlc) {
        error = "the length says " + std::to_string(dlc) + " data bytes";
        return false;
    }
    msg.DLC = static_cast<uint16_t>(dlc);
    for (size_t i = 0; i < dlc; ++i) {
        const std::string& byte = words[at + 1 + i];
        const int hi = hexDigit(byte[0]);
        const int lo = byte.size() == 2 ? hexDigit(byte[1]) : 0;
        if (byte.size() > 2 || hi < 0 || lo < 0) {
            error = "a data byte is one or two hex digits";
            return false;
        }
        msg.Data[i] = static_cast<uint8_t>(byte.size() == 2 ? hi << 4 | lo : hi);
    }
    return true;
}

std::string formatFrame(const CAN_MSG& msg, uint64_t timeNs) {
    char line[96];
    const auto secs = static_cast<unsigned long long>(timeNs / 1'000'000'000u);
    const auto usecs = static_cast<unsigned long>(timeNs % 1'000'000'000u / 1000u);
    const bool error = msg.Reserved == CAN_MSG_ERROR_FRAME;
    int n;
    if (error)
        n = std::snprintf(line, sizeof line, "\n< error %08X %llu.%06lu ", static_cast<unsigned>(msg.ID), secs, usecs);
    else if (msg.IDE)
        n = std::snprintf(line, sizeof line, "\n< %s %08X %llu.%06lu ", msg.RTR ? "rtr" : "frame",
                          static_cast<unsigned>(msg.ID), secs, usecs);
    else
        n = std::snprintf(line, sizeof line, "\n< %s %03X %llu.%06lu ", msg.RTR ? "rtr" : "frame",
                          static_cast<unsigned>(msg.ID), secs, usecs);
    std::string out(line, static_cast<size_t>(n));
    if (msg.RTR && !error) {
        out += std::to_string(msg.DLC > 8 ? 8 : msg.DLC);
        out += ' ';
    } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (unsigned i = 0; i < msg.DLC && i < 8; ++i) {
            out += kHex[msg.Data[i] >> 4];
            out += kHex[msg.Data[i] & 15];
        }
        out += ' ';
    }
    out += ">";
    return out;
}

} // namespace qbe::tool::serve
