// SPDX-License-Identifier: MIT
// The readable candump layout with names and columns wider than any bus name the
// library lets through: the line is cut, never written past its buffer. Log line times
// at the edge of what the clock holds.
#include "candump_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CandumpText, OverlongNamesAndColumnsAreBounded) {
    CAN_MSG msg{};
    msg.IDE = 1;
    msg.ID = 0x1ABCDEF0;
    msg.DLC = 8;
    for (int i = 0; i < 8; ++i)
        msg.Data[i] = static_cast<uint8_t>(0xA0 + i);
    for (const int width : {0, 64, 400, 5000}) {
        SCOPED_TRACE(width);
        qbe::tool::Layout layout;
        layout.time = qbe::tool::TimeStyle::Date;
        layout.nameWidth = width;
        layout.colour = 3;
        layout.extra = true;
        layout.ascii = true;
        const std::string name(1000, 'n');
        const std::string line = qbe::tool::formatHumanLine(layout, name, msg, 1'700'000'000'123'456'789ull, 0, 0);
        EXPECT_LT(line.size(), 320u);
        EXPECT_NE(line.find("1ABCDEF0   [8]  A0 A1 A2 A3 A4 A5 A6 A7"), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(64, 'n')), std::string::npos);
        EXPECT_EQ(line.find(std::string(65, 'n')), std::string::npos) << "the name was not cut";
    }
}

// A log time is kept to the nanosecond up to the last one the 64-bit clock holds
// (18446744073.709551615 s); beyond it, with 11 or 12 digits of seconds, it is refused,
// never wrapped.
TEST(CandumpText, LogTimesBeyondTheClockAreRefusedNeverWrapped) {
    const struct {
        const char* time;
        bool kept;
        uint64_t ns;
    } rows[] = {
        {"0.000001", true, 1'000},
        {"1700000000.123456", true, 1'700'000'000'123'456'000ull},
        {"9999999999.999999999", true, 9'999'999'999'999'999'999ull},
        {"18446744073.709551", true, 18'446'744'073'709'551'000ull},
        {"18446744073.709551615", true, UINT64_MAX},
        {"18446744073.709551616", false, 0},
        {"18446744073.71", false, 0},
        {"18446744074.000000", false, 0},
        {"99999999999.000000", false, 0},
        {"100000000000.000000", false, 0}, // taken as 7766279631.452241 when it wrapped
        {"999999999999.999999", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.time);
        qbe::tool::LogLine line;
        std::string error;
        const bool kept = qbe::tool::parseLogLine("(" + std::string(row.time) + ") can0 123#11", line, error);
        EXPECT_EQ(kept, row.kept) << error;
        if (row.kept) EXPECT_EQ(line.timeNs, row.ns);
        else EXPECT_NE(error.find("bad time"), std::string::npos) << error;
    }
}

} // namespace
