// SPDX-License-Identifier: MIT
// The SocketCAN backend's checks of outside text: interface names handed in through
// the environment and firmware version strings reported by drivers.
#include "socketcan_backend.h"

#include <gtest/gtest.h>

#include <string>

using namespace qbe::can;

TEST(SocketCanNames, AcceptsOnlyWhatFitsAKernelInterfaceName) {
    struct Case {
        // A std::string rather than a C string, so that a row can hold a NUL inside the name: the
        // last one passes its length, 5, because the literal alone would end at "can", without the
        // part under test.
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"can0", true},
        {"vcan1", true},
        {"a", true},
        {"abcdefghijklmno", true},   // 15 bytes: the longest that fits IFNAMSIZ with its NUL
        {"abcdefghijklmnop", false}, // 16 bytes
        {std::string(300, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"can/0", false},
        {"can:0", false},
        {"can 0", false},
        {"can\t0", false},
        {"can\n", false},
        {std::string("can\0x", 5), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validInterfaceName(c.name), c.valid) << '"' << c.name << '"';
}

TEST(SocketCanNames, OpeningAnInvalidNameFailsWithAReason) {
    std::string error;
    // 64 bytes is far past the 15 that fit, so the call must return null and leave its reason in
    // error.
    EXPECT_EQ(openSocketCan(std::string(64, 'c'), error), nullptr);
    EXPECT_NE(error.find("invalid SocketCAN interface name"), std::string::npos) << error;
    EXPECT_FALSE(socketCanInterfaceExists(std::string(64, 'c')));
    // Short enough to fit, so here it is the slash that rules the name out.
    EXPECT_FALSE(socketCanInterfaceExists("no/such"));
}

TEST(SocketCanFirmware, ReportsOnlyPlainNumbersUpTo255) {
    struct Case {
        const char* text;
        bool valid;
        int version;
    };
    // Cut to 8 bits, 256 would become 0 and 99999999999 would become 255, so both rows catch a
    // parser that wraps instead of refusing.
    const Case cases[] = {
        {"0", true, 0},   {"7", true, 7},    {"255", true, 255},        {" 12 ", true, 12},
        {"007", true, 7}, {"256", false, 0}, {"99999999999", false, 0}, {"", false, 0},
        {"  ", false, 0}, {"1.2", false, 0}, {"v3", false, 0},          {"-1", false, 0},
        {"3a", false, 0}, {"N/A", false, 0},
    };
    for (const Case& c : cases) {
        // 238, which no valid row expects: a refused text must leave the caller's value untouched,
        // and the 0 in those rows is not compared.
        uint8_t version = 0xEE;
        EXPECT_EQ(parseFirmwareNumber(c.text, version), c.valid) << '"' << c.text << '"';
        EXPECT_EQ(version, c.valid ? c.version : 0xEE) << '"' << c.text << '"';
    }
}
