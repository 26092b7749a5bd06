// SPDX-License-Identifier: MIT
// Cost per call of the frame text helpers on the receive path, beside the
// straightforward versions they replace (printf formatting, a full local-time
// conversion per call, a character-by-character weighted sum). Prints
// nanoseconds per call and the ratio; the ratio is the figure to compare
// between machines.
#include "frame_text.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

volatile uint64_t g_sink; // keeps results alive so the loops are not optimised away

// The index goes to fn so that each call can vary its input. The warm-up runs a tenth of the count
// untimed (5,000,000 gives 500,000 calls) and starts again from index 0. The result includes the
// loop and whatever fn does around the measured call, such as the store to g_sink, so very small
// figures are slightly high and their ratios lean towards 1. iterations must not be zero, since it
// is the divisor.
template <typename Fn> double NanosecondsPerCall(long iterations, Fn&& fn) {
    // One short warm-up, then the timed run.
    for (long i = 0; i < iterations / 10; ++i)
        fn(i);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i)
        fn(i);
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(iterations);
}

// The ratio is baseline over fast, so above 1 the helper wins: 20 ns against 100 ns prints 5.00x.
void Report(const char* what, double fast, const char* baselineName, double baseline) {
    std::printf("%-34s %8.1f ns/call   %-34s %8.1f ns/call   ratio %5.2fx\n", what, fast, baselineName,
                baseline, baseline / fast);
}

// snprintf returns the length the text needs, not what it stored, so using it as offset and string
// length is right only while the line fits. The longest possible line stays well under 256
// characters.
std::string PrintfFrameLine(FrameDirection direction, uint64_t counter, const LocalTime& t,
                            const CAN_MSG& msg) {
    char buffer[256];
    int length = std::snprintf(buffer, sizeof buffer,
                               direction == FrameDirection::Received
                                   ? "%llu %02d:%02d:%02d:%03d <== ID:0x%X IDE:%d RTR:%d DLC:%d DATA: "
                                   : "%llu %02d:%02d:%02d:%03d ==> ID:0x%X IDE:%d RTR:%d DLC:%d DATA: ",
                               static_cast<unsigned long long>(counter), t.hour, t.minute, t.second,
                               t.millisecond, msg.ID, msg.IDE, msg.RTR, msg.DLC);
    // The header prints DLC as given, but at most eight data bytes follow; a DLC of 0 ends the
    // line after "DATA: ".
    for (int i = 0; i < msg.DLC && i < 8; ++i)
        length += std::snprintf(buffer + length, sizeof buffer - static_cast<size_t>(length), "0x%02X ",
                                msg.Data[i]);
    return std::string(buffer, static_cast<size_t>(length));
}

LocalTime LocaltimePerCall() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm broken {};
    localtime_r(&now.tv_sec, &broken);
    // Integer division truncates: 789,999,999 ns gives 789 ms, so the field stays within 0 to 999.
    return LocalTime{broken.tm_hour, broken.tm_min, broken.tm_sec, static_cast<int>(now.tv_nsec / 1000000)};
}

// Adds each digit times 16 to the power of its distance from the right end. A character that is no
// hex digit adds nothing but still takes up a position: "0x1F" gives 0 + 0 + 16 + 15 = 31, and
// "12345678 9" gives 0x34567809.
uint32_t WeightedSumParse(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    uint32_t sum = 0;
    const size_t n = text.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t p = n - 1 - k;
        // Shifting a 32-bit value by 32 or more is undefined, so characters beyond the last eight
        // get weight 0.
        const uint32_t weight = p < 8 ? uint32_t{1} << (4 * p) : 0;
        const unsigned char c = static_cast<unsigned char>(text[k]);
        const char upper = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        // strchr also finds the terminating null, which would count as digit 16, hence the test
        // before the call.
        const char* at = upper != '\0' ? std::strchr(digits, upper) : nullptr;
        if (at != nullptr) sum += static_cast<uint32_t>(at - digits) * weight;
    }
    return sum;
}

} // namespace

int main() {
    const long iterations = 5'000'000;

    CAN_MSG msg;
    // Clears the fields not set below, RTR among them, which the formatters read.
    std::memset(&msg, 0, sizeof msg);
    msg.ID = 0x1ABCDEF0;
    msg.IDE = 1;
    msg.DLC = 8;
    for (int i = 0; i < 8; ++i)
        msg.Data[i] = static_cast<uint8_t>(0x11 * i + 3);
    // A fixed time keeps the cost of reading the clock out of the line figures.
    const LocalTime at{12, 34, 56, 789};

    const double line = NanosecondsPerCall(iterations, [&](long i) {
        g_sink = FormatFrameLine(FrameDirection::Received, static_cast<uint64_t>(i), at, msg).size();
    });
    std::string reused;
    const double appended = NanosecondsPerCall(iterations, [&](long i) {
        // clear keeps the capacity grown during the warm-up, so the timed calls append without
        // allocating.
        reused.clear();
        AppendFrameLine(reused, FrameDirection::Received, static_cast<uint64_t>(i), at, msg);
        g_sink = reused.size();
    });
    const double printfLine = NanosecondsPerCall(iterations, [&](long i) {
        g_sink = PrintfFrameLine(FrameDirection::Received, static_cast<uint64_t>(i), at, msg).size();
    });
    Report("FormatFrameLine", line, "snprintf", printfLine);
    Report("AppendFrameLine (reused buffer)", appended, "snprintf", printfLine);

    const double localTime =
        NanosecondsPerCall(iterations, [](long) { g_sink = CurrentLocalTime().millisecond; });
    const double localtimeEveryCall =
        NanosecondsPerCall(iterations, [](long) { g_sink = LocaltimePerCall().millisecond; });
    Report("CurrentLocalTime", localTime, "clock_gettime + localtime_r", localtimeEveryCall);
    const double clockOnly = NanosecondsPerCall(iterations, [](long) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        g_sink = static_cast<uint64_t>(now.tv_nsec);
    });
    std::printf("  (clock_gettime alone: %.1f ns/call, the floor for CurrentLocalTime)\n", clockOnly);

    // The mix covers lower case, a prefix, an embedded space, empty text and more than eight
    // characters. Both parsers cycle through it in the same order, so each figure is an average
    // over the mix.
    const std::string_view texts[] = {"7FF", "1FFFFFFF", "0x1F", "", "12345678 9", "ab"};
    const double parse = NanosecondsPerCall(
        iterations, [&](long i) { g_sink = ParseHexText(texts[static_cast<size_t>(i) % 6]); });
    const double weighted = NanosecondsPerCall(
        iterations, [&](long i) { g_sink = WeightedSumParse(texts[static_cast<size_t>(i) % 6]); });
    Report("ParseHexText", parse, "per-character weighted sum", weighted);
    return 0;
}
