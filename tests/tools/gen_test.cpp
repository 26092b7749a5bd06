// SPDX-License-Identifier: MIT
// qbe2650-can gen: what its options put on the bus, checked in a dump's output.
// Every test runs the tool as separate processes on buses of its own (CTest runs them in a
// private runtime folder).
#include "QBE2650_CAN.h"
#include "tool_test.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace {

TEST_F(ToolTest, GenCountsIdentifiersAndData) {
    const std::string binding = bus();
    {
        auto dump = startDump(binding, 3);
        EXPECT_EQ(run({"gen", binding, "-g", "0", "-n", "3", "-I", "i", "-D", "i", "-L", "8"}), 0);
        EXPECT_EQ(dump->finish(), 0);
        EXPECT_EQ(framesOf(dump->out, nameOf(binding)),
                  (std::vector<std::string>{"000#0000000000000000", "001#0100000000000000", "002#0200000000000000"}));
    }
    {
        auto dump = startDump(binding, 3);
        std::string err;
        EXPECT_EQ(run({"gen", binding, "-g", "1.5", "-n", "3", "-I", "1ABCDEF0", "-L", "2", "-D", "i"}, &err), 0);
        EXPECT_NE(err.find("3 frames sent on " + binding), std::string::npos) << err;
        EXPECT_EQ(dump->finish(), 0);
        EXPECT_EQ(framesOf(dump->out, nameOf(binding)),
                  (std::vector<std::string>{"1ABCDEF0#0000", "1ABCDEF0#0100", "1ABCDEF0#0200"}));
    }
    {
        auto dump = startDump(binding, 2);
        EXPECT_EQ(run({"gen", binding, "-g", "0", "-n", "2", "-I", "i", "-D", "C0.FF.EE"}), 0);
        EXPECT_EQ(dump->finish(), 0);
        EXPECT_EQ(framesOf(dump->out, nameOf(binding)), (std::vector<std::string>{"000#C0FFEE", "001#C0FFEE"}));
    }
}

// gen's options, checked by what a dump receives: every frame matches the row's pattern,
// and the row's own check holds.
struct GenRow {
    std::vector<std::string> options;
    const char* pattern; // each frame, as the dump's log writes it
};
const GenRow kGenRows[] = {
    {{"-I", "42", "-L", "1", "-D", "i"}, "042#[0-9A-F]{2}"},
    {{"-I", "42", "-e", "-L", "0"}, "00000042#"},
    {{"-R", "-I", "7", "-L", "3"}, "007#R3"},
    {{"-I", "i", "-L", "i", "-D", "i"}, "[0-9A-F]{3}#([0-9A-F]{2}){0,8}"},
    {{}, "[0-9A-F]{3}#([0-9A-F]{2}){0,8}"}, // random by default
    {{"-e"}, "[0-9A-F]{8}#([0-9A-F]{2}){0,8}"},
    {{"-m"}, "([0-9A-F]{3}|[0-9A-F]{8})#(R[0-8]?|([0-9A-F]{2}){0,8})"},
    {{"-c", "4", "-g", "1", "-D", "C0FFEE", "-I", "r"}, "[0-9A-F]{3}#C0FFEE"},
};
TEST_F(ToolTest, GenOptionsShapeWhatTheDumpReceives) {
    constexpr int kCount = 60;
    for (const GenRow& row : kGenRows) {
        const std::string binding = bus();
        auto dump = startDump(binding, kCount);
        std::vector<std::string> args{"gen", binding, "-g", "0", "-n", std::to_string(kCount)};
        args.insert(args.end(), row.options.begin(), row.options.end());
        std::string err;
        EXPECT_EQ(run(args, &err), 0) << err;
        EXPECT_EQ(dump->finish(), 0);
        const auto frames = framesOf(dump->out, nameOf(binding));
        ASSERT_EQ(frames.size(), static_cast<size_t>(kCount)) << row.pattern;
        const std::regex pattern(row.pattern);
        std::set<std::string> distinct(frames.begin(), frames.end());
        std::set<size_t> lengths, idLengths;
        bool remote = false;
        for (const std::string& f : frames) {
            EXPECT_TRUE(std::regex_match(f, pattern)) << f << " against " << row.pattern;
            lengths.insert(f.size() - f.find('#'));
            idLengths.insert(f.find('#'));
            remote = remote || f.find("#R") != std::string::npos;
        }
        const std::string& first = row.options.empty() ? "" : row.options[0];
        if (first == "-I" && row.options[1] == "i") {
            // Counting: identifier k, length k mod 9, the counter in the data.
            for (int k = 0; k < kCount; ++k) {
                char want[32];
                int n = std::snprintf(want, sizeof want, "%03X#", k);
                for (int i = 0; i < k % 9; ++i)
                    n += std::snprintf(want + n, sizeof want - n, "%02X", i == 0 ? k : 0);
                EXPECT_EQ(frames[k], want);
            }
        } else if (row.options.empty() || first == "-e") {
            EXPECT_GT(distinct.size(), kCount / 2u) << "random frames repeat";
            EXPECT_GT(lengths.size(), 4u) << "random lengths repeat";
        } else if (first == "-m") {
            EXPECT_EQ(idLengths.size(), 2u) << "standard and extended";
            EXPECT_TRUE(remote) << "some remote frames";
        }
    }
}

// The same seed gives the same frames; another seed others.
TEST_F(ToolTest, GenSeedRepeatsALoad) {
    std::vector<std::string> runs[3];
    const char* seeds[] = {"7", "7", "8"};
    for (int i = 0; i < 3; ++i) {
        const std::string binding = bus();
        auto dump = startDump(binding, 30);
        EXPECT_EQ(run({"gen", binding, "-g", "0", "-n", "30", "-m", "--seed", seeds[i]}), 0);
        EXPECT_EQ(dump->finish(), 0);
        runs[i] = framesOf(dump->out, nameOf(binding));
        EXPECT_EQ(runs[i].size(), 30u);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);
}

// gen -v, -vv and -vvv print each frame sent as cangen does at those levels (these
// lines are cangen's own for the same options, on vcan0, with the bus's name in its place).
TEST_F(ToolTest, GenVerboseLinesAreCangens) {
    const struct {
        std::vector<std::string> options;
        const char* line; // after "  NAME  "
    } rows[] = {
        {{"-v", "-I", "123", "-L", "4", "-D", "DEADBEEF"}, "123#DE.AD.BE.EF"},
        {{"-v", "-v", "-I", "123", "-L", "4", "-D", "DEADBEEF"}, "123   [4]  DE AD BE EF"},
        {{"-vvv", "-I", "123", "-L", "4", "-D", "DEADBEEF"}, "123   [4]  DE AD BE EF               '....'"},
        {{"-v", "-e", "-I", "1ABCDEF0", "-R", "-L", "3"}, "1ABCDEF0#R3"},
        {{"-v", "-e", "-I", "1ABCDEF0", "-L", "0"}, "1ABCDEF0#"},
        {{"-vv", "-e", "-I", "1ABCDEF0", "-L", "8", "-D", "41424344454647FF"}, "1ABCDEF0   [8]  41 42 43 44 45 46 47 FF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        auto dump = startDump(bus(), 2);
        std::vector<std::string> args{"gen", bus(), "-n", "2", "-g", "1"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        ToolProcess gen(args);
        EXPECT_EQ(gen.finish(), 0) << gen.err;
        EXPECT_EQ(dump->finish(), 0) << dump->err;
        const std::string line = "  " + nameOf(bus()) + "  " + row.line + "\n";
        EXPECT_EQ(gen.out, line + line);
    }
}

// Alone on its bus gen says once that no other node acknowledges at its bit rate, and
// waits on: the frames go out once a node joins.
// gen -g 0 from one process keeps a wire bus full: on the bus's own clock the frames
// follow each other with no idle bit between them (two frames' times differ by exactly
// the later one's bits) for most of the run, every frame arrives, in order, and the
// summary counts each one once. (A send that waited for its own frame's end left the bus
// idle for the sender's wake-up between frames, most of the gaps.)
TEST_F(ToolTest, GenFromOneProcessKeepsAWireBusFull) {
    const std::string binding = bus() + "@125000";
    CAN_PORT* receiver = nullptr;
    ASSERT_EQ(CAN_Port_Open(bus().c_str(), &receiver, nullptr, 0), CAN_OK);
    ASSERT_EQ(CAN_Port_SetCANSpeed(receiver, 10), CAN_OK); // 125 kbit/s
    constexpr int kFrames = 1000;
    std::string err;
    ASSERT_EQ(run({"gen", binding, "-g", "0", "-n", std::to_string(kFrames), "-I", "i", "-L", "8", "-D", "i"}, &err),
              0)
        << err;
    EXPECT_NE(err.find(std::to_string(kFrames) + " frames sent on " + bus() + " in"), std::string::npos) << err;
    EXPECT_EQ(err.find("pending"), std::string::npos) << err;
    int got = 0, exact = 0;
    uint64_t previous = 0;
    CAN_MSG m{};
    uint64_t timeNs = 0;
    while (got < kFrames && CAN_Port_Receive(receiver, &m, 2000, &timeNs) == CAN_OK) {
        uint32_t index = 0;
        std::memcpy(&index, m.Data, sizeof index);
        ASSERT_EQ(index, static_cast<uint32_t>(got)) << "frame " << got;
        uint32_t bits = 0;
        ASSERT_EQ(CAN_Port_FrameBits(&m, CAN_BITS_EXACT, &bits), CAN_OK);
        const uint64_t frameNs = uint64_t{bits} * 8000; // 8 us a bit
        if (got > 0) {
            ASSERT_GE(timeNs - previous, frameNs) << "frame " << got << " closer than its bits";
            exact += timeNs - previous == frameNs;
        }
        previous = timeNs;
        ++got;
    }
    EXPECT_EQ(got, kFrames);
    RecordProperty("frames_at_once", exact);
    EXPECT_GE(exact, (kFrames - 1) * 9 / 10) << exact << " of " << kFrames - 1 << " frames followed the one before at once";
    CAN_Port_Close(receiver);
}

TEST_F(ToolTest, GenAloneOnItsBusSaysSoOnceAndWaits) {
    ToolProcess gen({"gen", bus(), "-g", "5", "-I", "123", "-L", "1", "-D", "11"});
    ASSERT_TRUE(gen.waitForError("gen: no other node on " + bus() + " acknowledges at 250000 bit/s")) << gen.err;
    auto dump = startDump(bus(), 3);
    EXPECT_EQ(dump->finish(), 0) << dump->err;
    EXPECT_EQ(framesOf(dump->out, nameOf(bus())), (std::vector<std::string>{"123#11", "123#11", "123#11"}));
    gen.interrupt();
    EXPECT_EQ(gen.finish(), 0) << gen.err;
    size_t said = 0;
    for (size_t at = gen.err.find("no other node"); at != std::string::npos; at = gen.err.find("no other node", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << gen.err;
}

} // namespace
