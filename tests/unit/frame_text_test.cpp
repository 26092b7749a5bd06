// SPDX-License-Identifier: MIT
#include "frame_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// ParseHexText

struct HexCase {
    // A view carries its own length, so a row may hold NUL bytes or trailing spaces and they still
    // reach ParseHexText.
    std::string_view text;
    uint32_t expected;
};

// The rows follow one model: each character moves the value up by four bits and adds its digit, or
// 0 if it is not a hex digit. So "7 F F" gives the nibbles 7, 0, F, 0, F, which is 0x70F0F. As the
// result has 32 bits, a ninth character pushes the first one out, and trailing spaces can push out
// all eight digits.
TEST(ParseHexText, TableOfFieldTexts) {
    const HexCase cases[] = {
        {""sv, 0},
        {"7FF"sv, 0x7FF},
        {"7ff"sv, 0x7FF},
        {"07FF"sv, 0x7FF},
        {"aBcDeF12"sv, 0xABCDEF12},
        {"FFFFFFFF"sv, 0xFFFFFFFF},
        {"ffffffff"sv, 0xFFFFFFFF},
        // Characters without a digit value still take their position.
        {"0x1F"sv, 0x1F},
        {"0X1F"sv, 0x1F},
        {" 7FF"sv, 0x7FF},
        {"7FF "sv, 0x7FF0},
        {"1G"sv, 0x10},
        {"-1"sv, 0x1},
        {"1-"sv, 0x10},
        {"G"sv, 0},
        {"7 F F"sv, 0x70F0F},
        // Only the last eight positions count.
        {"100000000"sv, 0},
        {"123456789"sv, 0x23456789},
        {"FFFFFFFFFF"sv, 0xFFFFFFFF},
        {"ABCDEF0123456789"sv, 0x23456789},
        {"12345678         "sv, 0},
        // Bytes of 0x80 and above are not digits, whatever their low bits.
        {"\xC1"sv, 0},
        {"\xE6\xB1"sv, 0},
        {"A\xC1"sv, 0xA0},
        {"\xB0\xB9\xC6"sv, 0},
        // An embedded NUL is an ordinary non-digit, not the end of the text.
        {"1\0"
         "2"sv,
         0x102},
        {"\0\0\0F"sv, 0xF},
    };
    // The length is printed too, because NULs and trailing spaces are hard to see in the text
    // itself.
    for (const HexCase& c : cases) {
        EXPECT_EQ(ParseHexText(c.text), c.expected)
            << "text of length " << c.text.size() << ": \"" << std::string(c.text) << "\"";
    }
}

// The tested byte comes first, so its digit lands in the upper nibble and the '1' in the lower.
// 'A' must give 10 * 16 + 1 = 161, and a byte without a value must give 1.
TEST(ParseHexText, OnlyTheTwentyTwoHexDigitBytesHaveAValue) {
    // Every byte value, in front of a '1': only the hex digits may change the result.
    const std::string_view upper = "0123456789ABCDEF";
    const std::string_view lower = "0123456789abcdef";
    for (int byte = 0; byte < 256; ++byte) {
        // Where char is signed, bytes from 128 up become negative here, so the loop also covers
        // code that would trip over the sign.
        const char c = static_cast<char>(byte);
        uint32_t digit = 0;
        // '0' to '9' are found in both strings at the same index, so the second search changes
        // nothing for them, while a letter is found in one string. The views leave out the
        // literal's closing NUL, so byte 0 is found in neither and keeps digit 0.
        if (size_t at = upper.find(c); at != std::string_view::npos) digit = static_cast<uint32_t>(at);
        if (size_t at = lower.find(c); at != std::string_view::npos) digit = static_cast<uint32_t>(at);
        const char text[2] = {c, '1'};
        // The array has no terminator, so the view needs the length 2 given explicitly.
        EXPECT_EQ(ParseHexText(std::string_view(text, 2)), digit * 16 + 1) << "byte " << byte;
    }
}

// ---------------------------------------------------------------------------
// FormatFrameLine

namespace {

// DLC is taken as given and not derived from the data, which lets a test ask for DLC 12 with eight
// bytes or DLC 0 with one. Data bytes not listed stay zero from the memset. The list must fit in
// msg.Data, as its length is not checked.
CAN_MSG MakeMsg(uint32_t id, uint16_t ide, uint16_t rtr, uint16_t dlc, std::initializer_list<uint8_t> data) {
    CAN_MSG msg;
    std::memset(&msg, 0, sizeof msg);
    msg.ID = id;
    msg.IDE = ide;
    msg.RTR = rtr;
    msg.DLC = dlc;
    size_t i = 0;
    for (uint8_t byte : data)
        msg.Data[i++] = byte;
    return msg;
}

// The line as the printf formats build it.
std::string ReferenceLine(FrameDirection direction, uint64_t counter, const LocalTime& t,
                          const CAN_MSG& msg) {
    // Ample even for extreme values: the header stays well below 200 characters and the data adds
    // at most 8 * 5 = 40, so the lengths below can be added up without a check for truncation.
    char buffer[512];
    const char* format = direction == FrameDirection::Received
                             ? "%llu %02d:%02d:%02d:%03d <== ID:0x%X IDE:%d RTR:%d DLC:%d DATA: "
                             : "%llu %02d:%02d:%02d:%03d ==> ID:0x%X IDE:%d RTR:%d DLC:%d DATA: ";
    // The 16-bit fields are promoted to int when passed, so 65535 prints as 65535 and not as -1.
    // The widths in the format are minimums: hour 100 prints in full.
    int length = std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned long long>(counter),
                               t.hour, t.minute, t.second, t.millisecond, msg.ID, msg.IDE, msg.RTR, msg.DLC);
    // The header shows the DLC as stored, but the loop stops at eight: DLC 12 prints "DLC:12" and
    // then eight bytes.
    for (int i = 0; i < msg.DLC && i < 8; ++i) {
        // Each call starts on the terminator the previous one left. The format ends in a space, so
        // the finished line does too.
        length += std::snprintf(buffer + length, sizeof buffer - static_cast<size_t>(length), "0x%02X ",
                                msg.Data[i]);
    }
    return std::string(buffer, static_cast<size_t>(length));
}

} // namespace

// The expected lines are written out by hand, so they check the format without relying on
// ReferenceLine.
TEST(FormatFrameLine, Examples) {
    const LocalTime at{9, 5, 3, 7};
    EXPECT_EQ(FormatFrameLine(FrameDirection::Sent, 1, at,
                              MakeMsg(0x7FF, 0, 0, 8, {0x19, 0x20, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F})),
              "1 09:05:03:007 ==> ID:0x7FF IDE:0 RTR:0 DLC:8 DATA: 0x19 0x20 0x3A 0x4B 0x5C 0x6D 0x7E 0x8F ");
    EXPECT_EQ(FormatFrameLine(FrameDirection::Received, 42, LocalTime{23, 59, 59, 999},
                              MakeMsg(0x1ABCDEF0, 1, 1, 0, {0xAA})),
              "42 23:59:59:999 <== ID:0x1ABCDEF0 IDE:1 RTR:1 DLC:0 DATA: ");
    // DLC beyond 8 shows its value but only the eight bytes there are.
    EXPECT_EQ(FormatFrameLine(FrameDirection::Received, 0, LocalTime{0, 0, 0, 0},
                              MakeMsg(0, 0, 0, 12, {1, 2, 3, 4, 5, 6, 7, 0xFF})),
              "0 00:00:00:000 <== ID:0x0 IDE:0 RTR:0 DLC:12 DATA: 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0xFF ");
    // A combo box with no selection stores 65535 into the 16-bit fields.
    EXPECT_EQ(
        FormatFrameLine(FrameDirection::Sent, UINT64_MAX, LocalTime{12, 0, 1, 50},
                        MakeMsg(0xFFFFFFFF, 65535, 65535, 2, {0x0A, 0xB0})),
        "18446744073709551615 12:00:01:050 ==> ID:0xFFFFFFFF IDE:65535 RTR:65535 DLC:2 DATA: 0x0A 0xB0 ");
}

// Compares both functions with ReferenceLine over every combination of the tables: 2 * 7 * 9 * 8 *
// 4 * 8 * 3 = 96768 lines.
TEST(FormatFrameLine, MatchesPrintfOverGeneratedRecords) {
    const uint64_t counters[] = {0, 1, 9, 10, 99999, 12345678901234567890ull, UINT64_MAX};
    const uint32_t ids[] = {0, 0xF, 0x10, 0x7FF, 0x800, 0xABCDE, 0x1FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const uint16_t dlcs[] = {0, 1, 7, 8, 9, 12, 15, 65535};
    const uint16_t flags[] = {0, 1, 2, 65535};
    // The later rows are not real times. They pin down padding outside the usual range: {-1, -5,
    // 7, -12} must print as "-1:-5:07:-12".
    const LocalTime times[] = {
        {0, 0, 0, 0},  {9, 5, 3, 7},        {23, 59, 59, 999}, {10, 10, 10, 100},
        {1, 2, 3, 45}, {100, 60, 61, 1000}, {-1, -5, 7, -12},  {INT_MAX, INT_MIN, 0, 12345},
    };
    const uint8_t patterns[][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0x00, 0x0F, 0x10, 0x7F, 0x80, 0xA5, 0xF0, 0xFF},
        {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67},
    };
    // Shared by all the rounds, so AppendFrameLine also runs on a string that has held earlier,
    // possibly longer lines.
    std::string reused;
    for (FrameDirection direction : {FrameDirection::Received, FrameDirection::Sent})
        for (uint64_t counter : counters)
            for (uint32_t id : ids)
                for (uint16_t dlc : dlcs)
                    for (uint16_t flag : flags)
                        for (const LocalTime& t : times)
                            for (const auto& data : patterns) {
                                // With the lowest bit flipped, IDE and RTR always differ (0 and 1,
                                // 2 and 3, 65535 and 65534), so swapping them in the output would
                                // show.
                                CAN_MSG msg = MakeMsg(id, flag, static_cast<uint16_t>(flag ^ 1), dlc, {});
                                std::memcpy(msg.Data, data, 8);
                                const std::string expected = ReferenceLine(direction, counter, t, msg);
                                // An ASSERT ends the test at the first difference instead of
                                // reporting thousands of similar ones.
                                ASSERT_EQ(FormatFrameLine(direction, counter, t, msg), expected);
                                reused.clear();
                                AppendFrameLine(reused, direction, counter, t, msg);
                                ASSERT_EQ(reused, expected);
                            }
}

// Two appends in a row show that neither clears the string nor adds a line break; the only gap
// between the lines is the space that ends the first.
TEST(FormatFrameLine, AppendKeepsWhatIsAlreadyInTheBuffer) {
    std::string line = "prefix|";
    const CAN_MSG msg = MakeMsg(0x123, 0, 0, 1, {0x42});
    AppendFrameLine(line, FrameDirection::Received, 7, LocalTime{1, 2, 3, 4}, msg);
    AppendFrameLine(line, FrameDirection::Sent, 8, LocalTime{1, 2, 3, 5}, msg);
    EXPECT_EQ(line, "prefix|7 01:02:03:004 <== ID:0x123 IDE:0 RTR:0 DLC:1 DATA: 0x42 "
                    "8 01:02:03:005 ==> ID:0x123 IDE:0 RTR:0 DLC:1 DATA: 0x42 ");
}

// ---------------------------------------------------------------------------
// Local time

namespace {

// Sets TZ for the life of the object and puts back what was there.
class ScopedTimeZone {
  public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. TZ
    // belongs to the whole process, so no other thread should be using the environment or
    // converting times meanwhile.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        // localtime_r need not look at TZ by itself, so tzset makes the new zone take effect.
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            // An unset TZ and an empty one can mean different zones, so a variable that was absent
            // is removed rather than set to "".
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> saved_;
};

// Returns void because ASSERT_NE needs it; a failed assertion leaves this helper, not the calling
// test.
void ExpectMatchesLocaltime(const timespec& when) {
    struct tm expected {};
    ASSERT_NE(localtime_r(&when.tv_sec, &expected), nullptr);
    const LocalTime got = LocalTimeAt(when);
    EXPECT_EQ(got.hour, expected.tm_hour) << "at " << when.tv_sec << "." << when.tv_nsec;
    EXPECT_EQ(got.minute, expected.tm_min) << "at " << when.tv_sec << "." << when.tv_nsec;
    EXPECT_EQ(got.second, expected.tm_sec) << "at " << when.tv_sec << "." << when.tv_nsec;
    // Nanoseconds are cut, not rounded: 999999 gives 0 ms and 999999999 gives 999.
    EXPECT_EQ(got.millisecond, when.tv_nsec / 1000000) << "at " << when.tv_sec << "." << when.tv_nsec;
}

} // namespace

TEST(LocalTimeAt, AgreesWithLocaltimeAcrossSecondsAndOffsetChanges) {
    // Half-hour offset and a zone with daylight saving time, so a wrong offset or a
    // cache that outlives its second shows up.
    for (const char* zone : {"<+0530>-5:30", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        SCOPED_TRACE(zone);
        // Built inside the loop body, so the previous TZ is back before the next zone is set. In
        // these strings the sign is reversed: -5:30 lies ahead of UTC.
        ScopedTimeZone tz(zone);
        // 2021-03-28 01:00:00 UTC: clocks in CET jump from 02:00 to 03:00.
        // 2021-10-31 01:00:00 UTC: clocks in CEST fall back from 03:00 to 02:00.
        // 2021-12-31 23:59:58 UTC: a new day and year in either zone.
        for (time_t base : {time_t{1616893200}, time_t{1635642000}, time_t{1640995198}}) {
            // Two seconds on either side of the change. In the second zone the March base goes
            // from 01:59:59 to 03:00:00, and the October one from 02:59:59 back to 02:00:00.
            for (time_t s = base - 2; s <= base + 2; ++s) {
                // Several calls within one second, where the milliseconds must change (0, 0, 1,
                // 500, 999) while the rest stays.
                for (long ns : {0L, 999999L, 1000000L, 500000000L, 999999999L}) {
                    ExpectMatchesLocaltime(timespec{s, ns});
                }
            }
            // Going back in time, as the wall clock may.
            ExpectMatchesLocaltime(timespec{base + 1, 1});
            // The loop ended at base + 2, so these three calls step back, back again across the
            // change, and then forward.
            ExpectMatchesLocaltime(timespec{base - 1, 2});
            ExpectMatchesLocaltime(timespec{base + 1, 3});
        }
    }
}

TEST(LocalTimeAt, EachThreadGetsItsOwnAnswer) {
    // Threads converting different seconds at the same time must not see each other's.
    std::vector<std::thread> threads;
    // One slot per thread and no resizing while they run, so the counters need no lock.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; mismatches can be a
        // reference because the threads are joined before it goes away.
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 20000; ++i) {
                // The threads lie 3607 seconds apart and each stays within 50, so no two convert
                // the same second. Each thread goes through its 50 seconds 400 times, stepping
                // back after each round.
                const time_t s = 1700000000 + t * 3607 + (i % 50);
                struct tm expected {};
                localtime_r(&s, &expected);
                const LocalTime got = LocalTimeAt(timespec{s, 123456789});
                if (got.hour != expected.tm_hour || got.minute != expected.tm_min ||
                    got.second != expected.tm_sec || got.millisecond != 123) {
                    ++mismatches[static_cast<size_t>(t)];
                }
            }
        });
    }
    // The counts are read only after the joins, which make the threads' writes visible here.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

TEST(CurrentLocalTime, LiesBetweenTheClockReadingsAroundItAndCrossesASecond) {
    // Read the clock before and after each call; when both readings fall in the
    // same second the call must report that second and a millisecond between them.
    // Runs until the reported second has changed at least once.
    timespec start{};
    // Used only for the time limit at the end of the loop.
    clock_gettime(CLOCK_REALTIME, &start);
    // The first second seen also counts, as lastSecond starts at -1, so a count of 2 means one
    // change.
    int secondsSeen = 0;
    int lastSecond = -1;
    for (;;) {
        timespec before{}, after{};
        clock_gettime(CLOCK_REALTIME, &before);
        const LocalTime now = CurrentLocalTime();
        clock_gettime(CLOCK_REALTIME, &after);

        ASSERT_GE(now.hour, 0);
        ASSERT_LE(now.hour, 23);
        ASSERT_GE(now.minute, 0);
        ASSERT_LE(now.minute, 59);
        ASSERT_GE(now.second, 0);
        // 60 is allowed for a leap second, as in tm_sec.
        ASSERT_LE(now.second, 60);
        ASSERT_GE(now.millisecond, 0);
        ASSERT_LE(now.millisecond, 999);

        // If the second turned over between the readings, the call may belong to either one, so
        // such a round gets the range checks alone.
        if (before.tv_sec == after.tv_sec) {
            struct tm expected {};
            ASSERT_NE(localtime_r(&before.tv_sec, &expected), nullptr);
            ASSERT_EQ(now.hour, expected.tm_hour);
            ASSERT_EQ(now.minute, expected.tm_min);
            ASSERT_EQ(now.second, expected.tm_sec);
            // Both bounds are cut to whole milliseconds, so they are inclusive: readings at 250.9
            // and 251.2 ms allow 250 or 251.
            ASSERT_GE(now.millisecond, before.tv_nsec / 1000000);
            ASSERT_LE(now.millisecond, after.tv_nsec / 1000000);
            if (now.second != lastSecond) {
                lastSecond = now.second;
                ++secondsSeen;
            }
        }
        if (secondsSeen >= 2) break;
        // Keeps a stopped clock from looping forever.
        ASSERT_LT(after.tv_sec - start.tv_sec, 10) << "the clock did not move on";
    }
}
