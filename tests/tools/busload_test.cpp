// SPDX-License-Identifier: MIT
// qbe2650-can busload: the bits of each frame and the load of each block.
// Every test runs the tool as separate processes on buses of its own (CTest runs them in a
// private runtime folder).
#include "tool_test.h"

#include <csignal>
#include <ctime>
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
    EXPECT_EQ(run({"gen", mixed + "@500000", "-g", "0", "-n", "10", "-I", "000", "-L", "0"}, &err), 0) << err;
    EXPECT_EQ(run({"gen", mixed + "@500000", "-g", "0", "-n", "10", "-I", "123", "-D", "1122334455667788"}, &err), 0)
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


// A busload stopped for 2.5 s (SIGSTOP, as a starved process would be) while a sender
// paced at one frame per 10 ms goes on: each block covers the second its time line says,
// one after another, and no block holds more frames than the bus carried in a second.
TEST_F(ToolTest, BusloadAfterAStallGivesEachBlockItsOwnSecond) {
    ToolProcess load({"busload", "-t", "-i", bus()});
    ASSERT_TRUE(load.waitForError("connected to")) << load.err;
    ToolProcess gen({"gen", bus(), "-g", "10", "-I", "000", "-L", "0"});
    ASSERT_TRUE(gen.waitForError("connected to")) << gen.err;
    ASSERT_TRUE(load.waitForOutput("\n\n", 1)) << load.out;
    ::kill(load.pid(), SIGSTOP);
    ::usleep(2'500'000);
    ::kill(load.pid(), SIGCONT);
    ASSERT_TRUE(load.waitForOutput("\n\n", 6)) << load.out;
    load.interrupt();
    gen.interrupt();
    EXPECT_EQ(load.finish(), 0) << load.err;
    EXPECT_EQ(gen.finish(), 0) << gen.err;

    static const std::regex block(R"(busload (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) \(ignore bitstuffing\)\n +[^ ]+@250000 +(\d+) +(\d+) )");
    std::vector<time_t> times;
    for (auto it = std::sregex_iterator(load.out.begin(), load.out.end(), block); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        tm local{};
        ASSERT_TRUE(::strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &local)) << m[1];
        local.tm_isdst = -1;
        times.push_back(std::mktime(&local));
        // At most one frame each 10 ms, and one more after a late send.
        EXPECT_LE(std::stoul(m[2]), 110u) << m.str();
        EXPECT_EQ(std::stoul(m[3]), 47 * std::stoul(m[2])) << m.str();
    }
    ASSERT_GE(times.size(), 6u) << load.out;
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_EQ(times[i] - times[i - 1], 1) << "block " << i << "\n" << load.out;
}

} // namespace
