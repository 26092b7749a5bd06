// SPDX-License-Identifier: MIT
#include "candump_text.h"

#include "can_facts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace qbe::tool {
namespace {

// Reads candump's interface arguments and log lines, and writes received frames as log lines or as
// human-readable ones. parseBusArgument fills a BusArgument, whose passes() then judges each frame
// by the ID word that idWord builds in the same bit layout as the filters. formatHumanLine takes
// its options from a Layout and also changes it: an extended frame widens the identifier column
// for the lines that follow, so one Layout must serve a whole run of output. formatLogLine and
// parseLogLine are counterparts, sharing the frame syntax of formatFrame and parseFrame.
constexpr size_t kMaxPortableName = 15;

// The colours of -c, bold each, taken in turn by the interfaces; the fourth keeps the
// terminal's own colour.
constexpr const char* kColourOn[] = {"\033[1m\033[34m", "\033[1m\033[31m", "\033[1m\033[32m",
                                     "\033[1m",          "\033[1m\033[35m", "\033[1m\033[36m"};
constexpr const char* kColourOff = "\033[0m";

// Splits at the first ':' or '~', and both sides must be hex numbers. "123:7FF" gives id 0x123 and
// mask 0x7FF; that mask leaves out bit 31, so an extended frame whose low 11 bits are 0x123
// matches too. On failure the filter may be half filled, and the caller drops it.
bool parseFilter(const std::string& text, IdFilter& filter) {
    const size_t at = text.find_first_of(":~");
    if (at == std::string::npos) return false;
    const std::string id = text.substr(0, at);
    if (!parseHex(id, filter.id) || !parseHex(text.substr(at + 1), filter.mask)) return false;
    // The number of digits decides, not the value: "00000123" asks for an extended identifier,
    // "123" does not.
    if (id.size() == 8) filter.id |= facts::kWordExtended;
    filter.inverted = text[at] == '~';
    return true;
}

uint32_t idWord(const CAN_MSG& msg) {
    return facts::identifierWord(msg.ID, msg.IDE != 0, msg.RTR != 0);
}

} // namespace

// Places wrap around the table: with six colours, slot 6 gets the first one again.
const char* colourOn(size_t slot) {
    return kColourOn[slot % std::size(kColourOn)];
}

const char* colourOff() {
    return kColourOff;
}

bool BusArgument::passes(const CAN_MSG& msg) const {
    if (filters.empty()) return true;
    const uint32_t word = idWord(msg);
    for (const IdFilter& f : filters) {
        // The last comparison flips the result for an inverted filter. With "400~700", identifier
        // 0x123 gives 0x100 against 0x400: unequal, so it matches, while 0x456 does not.
        const bool match = ((word & f.mask) == (f.id & f.mask)) != f.inverted;
        if (match && !join) return true;
        if (!match && join) return false;
    }
    // Reached when no filter decided early: with join that means all of them matched, without it
    // that none did.
    return join;
}

bool parseBusArgument(const std::string& text, BusArgument& argument, std::string& error) {
    argument = BusArgument{};
    const size_t comma = text.find(',');
    // Without a comma the position is npos, and substr then takes the whole text as the binding.
    argument.binding = splitBinding(text.substr(0, comma));
    if (comma == std::string::npos) return true;
    size_t from = comma + 1;
    for (;;) {
        const size_t next = text.find(',', from);
        const std::string item = text.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (item == "j" || item == "J") {
            // J may stand anywhere in the list and holds for all its filters, since they are
            // judged only in passes().
            argument.join = true;
        } else if (!item.empty() && item[0] == '#') {
            // candump's error mask: the error classes whose frames are shown.
            uint32_t mask = 0;
            if (!parseHex(item.substr(1), mask)) {
                error = "bad error mask '" + item + "' in '" + text + "': expected #MASK (hex, up to 8 digits)";
                return false;
            }
            // Bits above the error classes are dropped, so "#FFFFFFFF" becomes 0x1FFFFFFF. A later
            // mask replaces an earlier one, and errorMaskGiven tells "#0" from no mask at all.
            argument.errorMask = mask & kErrorClasses;
            argument.errorMaskGiven = true;
        } else {
            IdFilter filter;
            // An empty item, as after the trailing comma of "can0,", has no separator and is
            // refused here.
            if (!parseFilter(item, filter)) {
                error = "bad filter '" + item + "' in '" + text + "': expected ID:MASK, ID~MASK or J (hex, up to 8 digits)";
                return false;
            }
            argument.filters.push_back(filter);
        }
        // The end is tested after the item is handled, so the last item, which no comma follows,
        // is parsed too.
        if (next == std::string::npos) return true;
        from = next + 1;
    }
}

std::string formatHumanLine(Layout& layout, const std::string& name, const CAN_MSG& msg, uint64_t timeNs,
                            uint64_t previousNs, uint64_t firstNs, size_t colourSlot) {
    char text[320];
    int n = 0;
    const char* colourOn = kColourOn[colourSlot % std::size(kColourOn)];
    // `n` is both the length so far and the next place to write. snprintf returns the length it
    // wanted, not what it stored, so each new part must fit what is left of `text`.
    auto append = [&](const char* part) { n += std::snprintf(text + n, sizeof text - n, "%s", part); };
    text[n++] = ' ';
    if (layout.colour >= 3) append(colourOn);
    auto relative = [&](uint64_t since) {
        // A frame stamped earlier than its reference shows as zero; the unsigned subtraction would
        // otherwise wrap to a huge time. A difference of 1,500,000,000 ns prints as
        // "(001.500000)".
        const uint64_t d = timeNs >= since ? timeNs - since : 0;
        n += std::snprintf(text + n, sizeof text - n, "(%03llu.%06llu) ",
                           static_cast<unsigned long long>(d / 1'000'000'000),
                           static_cast<unsigned long long>(d % 1'000'000'000 / 1000));
    };
    switch (layout.time) {
    case TimeStyle::None:
        break;
    case TimeStyle::Absolute:
        n += std::snprintf(text + n, sizeof text - n, "(%010llu.%06llu) ",
                           static_cast<unsigned long long>(timeNs / 1'000'000'000),
                           static_cast<unsigned long long>(timeNs % 1'000'000'000 / 1000));
        break;
    case TimeStyle::Delta:
        // A previous time of 0 stands for no previous frame, so the first line shows a delta of
        // zero.
        relative(previousNs ? previousNs : timeNs);
        break;
    case TimeStyle::Zero:
        relative(firstNs);
        break;
    case TimeStyle::Date: {
        const time_t seconds = static_cast<time_t>(timeNs / 1'000'000'000);
        tm local{};
        localtime_r(&seconds, &local);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        n += std::snprintf(text + n, sizeof text - n, "(%s.%06llu) ", date,
                           static_cast<unsigned long long>(timeNs % 1'000'000'000 / 1000));
        break;
    }
    }
    text[n++] = ' ';
    if (layout.colour == 1 || layout.colour == 2) append(colourOn);
    // The name in a column of the widest name, both bounded so that the line always fits
    // the buffer whatever names the library lets through.
    constexpr int kNameMax = 64;
    n += std::snprintf(text + n, sizeof text - n, "%*.*s", std::min(layout.nameWidth, kNameMax), kNameMax,
                       name.c_str());
    if (layout.extra) append("  RX - -");
    if (layout.colour == 1) append(kColourOff);
    // Updated before the identifier is written. From then on a standard one gets seven spaces and
    // three digits, the same ten columns as two spaces and eight digits.
    if (msg.IDE && msg.Reserved != CAN_MSG_ERROR_FRAME) layout.extendedSeen = true; // as candump: error frames do not count
    if (msg.IDE)
        n += std::snprintf(text + n, sizeof text - n, "  %08X", msg.ID);
    else
        n += std::snprintf(text + n, sizeof text - n, layout.extendedSeen ? "       %03X" : "  %03X", msg.ID);
    // A DLC above 8 is cut, for the loops below index msg.Data with it.
    const int dlc = msg.DLC > 8 ? 8 : msg.DLC;
    n += std::snprintf(text + n, sizeof text - n, "   [%d] ", dlc);
    if (msg.RTR) {
        n += std::snprintf(text + n, sizeof text - n, " remote request");
    } else {
        for (int i = 0; i < dlc; ++i)
            n += std::snprintf(text + n, sizeof text - n, " %02X", msg.Data[i]);
        if (layout.ascii) {
            // Each missing byte takes the three columns of " %02X", so the quoted text starts in
            // the same column whatever the DLC.
            for (int i = dlc; i < 8; ++i)
                n += std::snprintf(text + n, sizeof text - n, "   ");
            n += std::snprintf(text + n, sizeof text - n, "   '");
            for (int i = 0; i < dlc; ++i)
                text[n++] = std::isprint(msg.Data[i]) ? static_cast<char>(msg.Data[i]) : '.';
            text[n++] = '\'';
        }
    }
    if (layout.errorFrames && msg.Reserved == CAN_MSG_ERROR_FRAME) append("   ERRORFRAME");
    // Style 1 has already ended its colour after the name; the others run to here, before the
    // newline.
    if (layout.colour >= 2) append(kColourOff);
    text[n++] = '\n';
    return std::string(text, static_cast<size_t>(n));
}

size_t formatLogLine(uint64_t timeNs, const std::string& name, const CAN_MSG& msg, char* out) {
    // Cutting the name at 64 characters keeps the line within kLogLineMax. The fraction is cut to
    // microseconds, not rounded.
    const int n = std::snprintf(out, kLogLineMax, "(%010llu.%06llu) %.64s ",
                                static_cast<unsigned long long>(timeNs / 1'000'000'000),
                                static_cast<unsigned long long>(timeNs % 1'000'000'000 / 1000), name.c_str());
    size_t len = static_cast<size_t>(n);
    // Starts on the terminating NUL of snprintf and overwrites it, so the finished line has none;
    // callers must use the returned length.
    len += formatFrame(msg, out + len);
    out[len++] = '\n';
    return len;
}

bool parseLogLine(const std::string& text, LogLine& line, std::string& error) {
    line = LogLine{};
    // "(SECONDS.FRACTION)"
    const size_t close = text.find(')');
    const size_t dot = text.find('.');
    // Demands 1 to 12 digits of seconds and 1 to 9 of fraction, with the '.' inside the
    // parentheses. A '.' found only later, say in the frame's data, lies beyond `close` and is
    // refused.
    if (text.empty() || text[0] != '(' || close == std::string::npos || dot == std::string::npos || dot > close ||
        dot == 1 || dot - 1 > 12 || close - dot - 1 == 0 || close - dot - 1 > 9) {
        error = "not a log line (expected '(SECONDS.FRACTION) NAME FRAME')";
        return false;
    }
    uint64_t seconds = 0, fraction = 0;
    for (size_t i = 1; i < dot; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return error = "bad time in log line", false;
        seconds = seconds * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    uint64_t scale = 1'000'000'000;
    for (size_t i = dot + 1; i < close; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return error = "bad time in log line", false;
        // The scale falls tenfold per digit, so the fraction comes out in nanoseconds whatever its
        // length: ".5" gives 500,000,000 and ".123456" gives 123,456,000.
        scale /= 10;
        fraction += static_cast<uint64_t>(text[i] - '0') * scale;
    }
    // Twelve digits of seconds fit the counter, but not as nanoseconds: a time beyond
    // what the clock holds is refused, never wrapped.
    if (seconds > (UINT64_MAX - fraction) / 1'000'000'000)
        return error = "bad time in log line: beyond the clock's " + std::to_string(UINT64_MAX / 1'000'000'000) +
                       " seconds", false;
    line.timeNs = seconds * 1'000'000'000 + fraction;
    // " NAME FRAME" and at most one more field, single spaces.
    std::vector<std::string> fields;
    size_t from = close + 1;
    while (from < text.size()) {
        if (text[from] != ' ') return error = "bad spacing in log line", false;
        const size_t end = text.find(' ', from + 1);
        fields.push_back(text.substr(from + 1, end == std::string::npos ? std::string::npos : end - from - 1));
        // Two spaces in a row, or one at the end of the line, leave an empty field.
        if (fields.back().empty()) return error = "bad spacing in log line", false;
        if (end == std::string::npos) break;
        // `from` stays on the space itself, which the next turn checks and steps over.
        from = end;
    }
    if (fields.size() < 2 || fields.size() > 3) {
        error = "a log line has a time, a name and a frame";
        return false;
    }
    line.name = fields[0];
    // A bus's name or an interface's (which is shorter).
    if (line.name.size() > facts::kMaxBusNameLength) return error = "name in log line too long", false;
    // A third field is accepted but its content is not looked at.
    return parseFrame(fields[1], line.msg, error);
}

bool portableName(const std::string& name) {
    if (name.empty() || name.size() > kMaxPortableName) return false;
    // Read as unsigned char because isalnum is undefined for negative values, which a plain char
    // above 127 can have.
    for (unsigned char c : name)
        if (!std::isalnum(c)) return false;
    return true;
}

} // namespace qbe::tool
