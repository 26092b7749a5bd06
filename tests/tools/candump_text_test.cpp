// SPDX-License-Identifier: MIT
// The readable candump layout with names and columns wider than any bus name the
// library lets through: the line is cut, never written past its buffer.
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

} // namespace
