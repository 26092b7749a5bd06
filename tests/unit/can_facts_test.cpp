// SPDX-License-Identifier: MIT
// How a message shows text from outside: the escaping of control characters and of
// bytes that are not UTF-8, and the well-formed UTF-8 it keeps.
#include "can_facts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
    const char* what;
    std::string in;
    std::string out;
};

const EscapeCase kEscapeCases[] = {
    {"plain text", "virtual:lab-1 can0", "virtual:lab-1 can0"},
    {"empty", "", ""},
    {"newline", "a\nb", "a\\nb"},
    {"C0 controls", std::string("\0\x01\r\t\x1f", 5), "\\x00\\x01\\x0D\\x09\\x1F"},
    {"an OSC title and a screen clear", "\x1b]0;owned\x07\x1b[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
    {"DEL", "a\x7f", "a\\x7F"},
    {"raw C1 bytes", "\x80\x9b\x9f", "\\x80\\x9B\\x9F"},
    {"C1 in UTF-8 (U+0080, U+0085, U+009B, U+009F)", "\xC2\x80\xC2\x85\xC2\x9B" "2J\xC2\x9F",
     "\\xC2\\x80\\xC2\\x85\\xC2\\x9B2J\\xC2\\x9F"},
    {"well-formed UTF-8 is kept (U+00A0, e acute, U+061B, euro, U+FFFD, an emoji, U+10FFFF)",
     "\xC2\xA0\xC3\xA9\xD8\x9B\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
     "\xC2\xA0\xC3\xA9\xD8\x9B\xE2\x82\xAC\xEF\xBF\xBD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    {"truncated sequences", "\xE2\x82" "A\xF0\x9F\x98 \xC2", "\\xE2\\x82A\\xF0\\x9F\\x98 \\xC2"},
    {"a lead byte before a C1 byte escapes both", "\xE2\x9B", "\\xE2\\x9B"},
    {"lone continuation bytes and 0xFF", "\xA9\xBF\xFF", "\\xA9\\xBF\\xFF"},
    {"overlong forms", "\xC0\x80\xC1\xBF\xE0\x80\x9B\xF0\x80\x80\x80", "\\xC0\\x80\\xC1\\xBF\\xE0\\x80\\x9B\\xF0\\x80\\x80\\x80"},
    {"surrogates and beyond U+10FFFF", "\xED\xA0\x80\xF4\x90\x80\x80", "\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80"},
};

TEST(Escaped, TableOfCases) {
    for (const EscapeCase& c : kEscapeCases)
        EXPECT_EQ(qbe::facts::escaped(c.in), c.out) << c.what;
}

// What escaping gives is escaped already: the library escapes a line that holds escaped
// values, and the tools escape what the library wrote.
TEST(Escaped, EscapingTwiceChangesNothing) {
    for (const EscapeCase& c : kEscapeCases)
        EXPECT_EQ(qbe::facts::escaped(c.out), c.out) << c.what;
}

} // namespace
