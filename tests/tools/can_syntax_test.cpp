// SPDX-License-Identifier: MIT
// The one hex number parser of the tool's command lines: what send's identifiers, dump's
// filters and error masks and gen's -I take, and what none of them takes.
#include "can_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HexCase {
    const char* text;
    bool accepted;
    uint32_t value; // when accepted
};
const HexCase kHexCases[] = {
    {"7FF", true, 0x7FF},               // send's standard identifier, a filter's mask
    {"7ff", true, 0x7FF},               // either case
    {"aBc", true, 0xABC},
    {"0", true, 0},                     // a filter or error mask of one digit
    {"1", true, 1},
    {"00000000", true, 0},              // eight digits: an extended identifier, however small
    {"00000123", true, 0x123},
    {"1fffffff", true, 0x1FFFFFFF},     // the highest extended identifier
    {"FFFFFFFF", true, 0xFFFFFFFF},     // a full error mask or filter mask
    {"C0000000", true, 0xC0000000},     // a filter on the extended and remote bits
    {"", false, 0},                     // no digit (gen's -I took it as identifier 0)
    {"123456789", false, 0},            // nine digits
    {"000000000", false, 0},
    {"0x7F", false, 0},                 // no prefix
    {"+7F", false, 0},                  // no sign
    {"-1", false, 0},
    {" 7F", false, 0},                  // no blank either side
    {"7F ", false, 0},
    {"12G", false, 0},
    {"7F\n", false, 0},
    {"#7F", false, 0},
};

TEST(CanSyntax, ParseHexTakesOneToEightHexDigitsAndNothingElse) {
    for (const HexCase& c : kHexCases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        uint32_t value = 0x5A5A5A5A;
        EXPECT_EQ(qbe::tool::parseHex(c.text, value), c.accepted);
        EXPECT_EQ(value, c.accepted ? c.value : 0x5A5A5A5Au); // untouched when refused
    }
}

} // namespace
