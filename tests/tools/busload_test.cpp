// SPDX-License-Identifier: MIT
// qbe2650-can busload: the bits of each frame and the load of each block.
// Every test runs the tool as separate processes on buses of its own (CTest runs them in a
// private runtime folder).
#include "tool_test.h"

#include <map>

namespace {

// busload counts each frame's bits on the bus as canbusload does: 47 + 8 per data byte
// for a standard frame without stuff bits (-i), plus the worst case of one stuff bit in
// four of the stuffed part by default, plus those its bits really need with -e (an
// all-zero frame: one in five). Each second a block, each line's load the bits over the
// bit rate; the blocks add up to every frame sent.
TEST_F(ToolTest, BusloadCountsBitsAsCanbusloadDoes) {
    const std::string mixed = bus("m"), zeros = bus("z");
    struct Mode {
        const char* flag;
        uint64_t mixedBits, zeroBits; // 10 of 000# and 10 of 123#1122334455667788; 10 of 000#
    } modes[] = {
        {"-i", 10 * 47 + 10 * 111, 10 * 47},
        {"-t", 10 * 55 + 10 * 135, 10 * 55}, // worst case: 34 + 33/4 + 13, 98 + 97/4 + 13
        {"-e", 0, 10 * 53},                   // 34 zeros need 6 stuff bits
    };
    std::vector<std::unique_ptr<ToolProcess>> loads;
    for (const Mode& m : modes) {
        loads.push_back(std::make_unique<ToolProcess>(
            std::vector<std::string>{"busload", m.flag, "-b", mixed + "@500000", zeros}));
        ASSERT_TRUE(loads.back()->waitForError("connected to", 2)) << loads.back()->err;
    }
    std::string err;
    EXPECT_EQ(run({"gen", "-b", "500000", mixed, "-g", "0", "-n", "10", "-I", "000", "-L", "0"}, &err), 0) << err;
    EXPECT_EQ(run({"gen", "-b", "500000", mixed, "-g", "0", "-n", "10", "-I", "123", "-D", "1122334455667788"}, &err), 0)
        << err;
    EXPECT_EQ(run({"gen", zeros, "-g", "0", "-n", "10", "-I", "000", "-L", "0"}, &err), 0) << err;
    static const std::regex line(R"( *([^ @]+)@(\d+) +(\d+) +(\d+) +(\d+) +(\d+)% \|([X.]{20})\|)");
    for (size_t k = 0; k < std::size(modes); ++k) {
        ToolProcess& load = *loads[k];
        SCOPED_TRACE(modes[k].flag);
        // Two blocks after the sends: every frame is in one of them.
        ASSERT_TRUE(load.waitForOutput("\n\n", 3)) << load.out;
        load.interrupt();
        EXPECT_EQ(load.finish(), 0) << load.err;
        std::map<std::string, uint64_t> frames, bits, data;
        std::istringstream in(load.out);
        std::string text;
        while (std::getline(in, text)) {
            if (text.empty()) continue;
            if (text.rfind("busload ", 0) == 0) {
                EXPECT_NE(text.find("bitstuffing)"), std::string::npos) << text;
                continue;
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, line)) << text;
            const uint64_t rate = std::stoull(m[2]), lineBits = std::stoull(m[4]);
            const unsigned percent = std::stoul(m[6]);
            EXPECT_EQ(rate, m[1] == nameOf(mixed) ? 500000u : 250000u) << text;
            EXPECT_EQ(percent, lineBits * 100 / rate) << text;
            EXPECT_EQ(std::count(m[7].first, m[7].second, 'X'), std::min<long>(percent / 5, 20)) << text;
            frames[m[1]] += std::stoull(m[3]);
            bits[m[1]] += lineBits;
            data[m[1]] += std::stoull(m[5]);
        }
        EXPECT_EQ(frames[nameOf(mixed)], 20u);
        EXPECT_EQ(data[nameOf(mixed)], 640u);
        EXPECT_EQ(frames[nameOf(zeros)], 10u);
        EXPECT_EQ(data[nameOf(zeros)], 0u);
        EXPECT_EQ(bits[nameOf(zeros)], modes[k].zeroBits);
        if (modes[k].mixedBits)
            EXPECT_EQ(bits[nameOf(mixed)], modes[k].mixedBits);
        else // counted exactly: more than none, less than the worst case
            EXPECT_TRUE(bits[nameOf(mixed)] > modes[0].mixedBits && bits[nameOf(mixed)] < modes[1].mixedBits)
                << bits[nameOf(mixed)];
    }
}

} // namespace
