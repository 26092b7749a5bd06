// SPDX-License-Identifier: MIT
#include "frame_text.h"

#include <array>
#include <charconv>
#include <cstring>

namespace {

// Digit value of each byte, or -1 for a byte that is not a hexadecimal digit.
// Built from ASCII only, so bytes of 0x80 and above never count as digits
// whatever the C locale says about them.
constexpr std::array<int8_t, 256> MakeHexDigitTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = static_cast<int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = static_cast<int8_t>(c - 'a' + 10);
    return table;
}
constexpr std::array<int8_t, 256> kHexDigit = MakeHexDigitTable();

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Longest line: a 20-digit counter, four time fields of at most 11 characters
// (an out-of-range int such as -2147483648), a 32-bit ID, three 5-digit
// fields, eight bytes and the fixed text. Well below this size.
constexpr size_t kLineCapacity = 256;

char* PutText(char* p, const char* text, size_t length) {
    std::memcpy(p, text, length);
    return p + length;
}

template <size_t N> char* PutLiteral(char* p, const char (&text)[N]) {
    return PutText(p, text, N - 1);
}

char* PutDecimal(char* p, uint64_t value) {
    return std::to_chars(p, p + 20, value).ptr;
}

// printf's "%0<width>d": at least `width` characters, zeros after the sign.
char* PutZeroPadded(char* p, int value, int width) {
    if (width == 2 && value >= 0 && value < 100) {
        p[0] = static_cast<char>('0' + value / 10);
        p[1] = static_cast<char>('0' + value % 10);
        return p + 2;
    }
    if (width == 3 && value >= 0 && value < 1000) {
        p[0] = static_cast<char>('0' + value / 100);
        p[1] = static_cast<char>('0' + value / 10 % 10);
        p[2] = static_cast<char>('0' + value % 10);
        return p + 3;
    }
    // Rare: a field out of its usual range. Same output as printf.
    long long wide = value;
    bool negative = wide < 0;
    unsigned long long magnitude = negative ? static_cast<unsigned long long>(-wide) : wide;
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    int digitCount = static_cast<int>(end - digits);
    if (negative) *p++ = '-';
    for (int pad = width - digitCount - (negative ? 1 : 0); pad > 0; --pad)
        *p++ = '0';
    return PutText(p, digits, static_cast<size_t>(digitCount));
}

// printf's "%X": upper-case hexadecimal without leading zeros ("0" for zero).
char* PutHex(char* p, uint32_t value) {
    int nibbles = 1;
    while (nibbles < 8 && (value >> (4 * nibbles)) != 0)
        ++nibbles;
    for (int i = nibbles - 1; i >= 0; --i)
        *p++ = kUpperHex[(value >> (4 * i)) & 0xF];
    return p;
}

// Writes the whole line into `buffer` (at least kLineCapacity bytes); returns its end.
char* WriteFrameLine(char* buffer, FrameDirection direction, uint64_t counter, const LocalTime& time,
                     const CAN_MSG& msg) {
    char* p = PutDecimal(buffer, counter);
    *p++ = ' ';
    p = PutZeroPadded(p, time.hour, 2);
    *p++ = ':';
    p = PutZeroPadded(p, time.minute, 2);
    *p++ = ':';
    p = PutZeroPadded(p, time.second, 2);
    *p++ = ':';
    p = PutZeroPadded(p, time.millisecond, 3);
    p = direction == FrameDirection::Received ? PutLiteral(p, " <== ID:0x") : PutLiteral(p, " ==> ID:0x");
    p = PutHex(p, msg.ID);
    p = PutLiteral(p, " IDE:");
    p = PutDecimal(p, msg.IDE);
    p = PutLiteral(p, " RTR:");
    p = PutDecimal(p, msg.RTR);
    p = PutLiteral(p, " DLC:");
    p = PutDecimal(p, msg.DLC);
    p = PutLiteral(p, " DATA: ");
    const unsigned count = msg.DLC < 8 ? msg.DLC : 8;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t byte = msg.Data[i];
        p[0] = '0';
        p[1] = 'x';
        p[2] = kUpperHex[byte >> 4];
        p[3] = kUpperHex[byte & 0xF];
        p[4] = ' ';
        p += 5;
    }
    return p;
}

struct CachedSecond {
    time_t second = 0;
    bool valid = false;
    int hour = 0;
    int minute = 0;
    int secondOfMinute = 0;
};

} // namespace

uint32_t ParseHexText(std::string_view text) {
    // Positions 8 and above weigh 0, so only the last eight characters matter;
    // walking them left to right, each step shifts the earlier digits up one place.
    const size_t first = text.size() > 8 ? text.size() - 8 : 0;
    uint32_t sum = 0;
    for (size_t k = first; k < text.size(); ++k) {
        const int8_t digit = kHexDigit[static_cast<unsigned char>(text[k])];
        sum = (sum << 4) + static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    return sum;
}

LocalTime LocalTimeAt(const timespec& when) {
    // The local offset only changes on whole seconds, so the broken-down time
    // of one second serves every instant within it.
    thread_local CachedSecond cache;
    if (!cache.valid || cache.second != when.tv_sec) {
        struct tm broken {};
        const time_t seconds = when.tv_sec;
        if (localtime_r(&seconds, &broken) == nullptr) {
            // Not representable: report midnight rather than garbage, and do not cache it.
            return LocalTime{0, 0, 0, static_cast<int>(when.tv_nsec / 1000000)};
        }
        cache.second = when.tv_sec;
        cache.valid = true;
        cache.hour = broken.tm_hour;
        cache.minute = broken.tm_min;
        cache.secondOfMinute = broken.tm_sec;
    }
    return LocalTime{cache.hour, cache.minute, cache.secondOfMinute,
                     static_cast<int>(when.tv_nsec / 1000000)};
}

LocalTime CurrentLocalTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return LocalTimeAt(now);
}

void AppendFrameLine(std::string& out, FrameDirection direction, uint64_t counter, const LocalTime& time,
                     const CAN_MSG& msg) {
    char buffer[kLineCapacity];
    const char* end = WriteFrameLine(buffer, direction, counter, time, msg);
    out.append(buffer, static_cast<size_t>(end - buffer));
}

std::string FormatFrameLine(FrameDirection direction, uint64_t counter, const LocalTime& time,
                            const CAN_MSG& msg) {
    char buffer[kLineCapacity];
    const char* end = WriteFrameLine(buffer, direction, counter, time, msg);
    return std::string(buffer, static_cast<size_t>(end - buffer));
}
