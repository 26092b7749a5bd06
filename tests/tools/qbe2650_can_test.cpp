// SPDX-License-Identifier: MIT
// qbe2650-can on virtual buses, run as a user runs it: separate processes for each
// command, frames checked in the dump's output. Every test uses buses of its own (CTest
// runs them in a private runtime folder).
#include "tool_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

using qbe::test::ToolProcess;

namespace {

class ToolTest : public ::testing::Test {
  protected:
    // A bus name of this test alone.
    static std::string bus(const std::string& suffix = "") {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return "virtual:" + std::string(info->name()) + suffix + "-" + std::to_string(::getpid());
    }

    // A dump of `count` frames on `binding`, connected when this returns.
    static std::unique_ptr<ToolProcess> startDump(const std::string& binding, int count) {
        auto dump = std::make_unique<ToolProcess>(std::vector<std::string>{"dump", binding, "-n", std::to_string(count)});
        EXPECT_TRUE(dump->waitForError("connected to")) << dump->err;
        return dump;
    }

    static int run(const std::vector<std::string>& args, std::string* err = nullptr) {
        ToolProcess p(args);
        const int status = p.finish();
        if (err) *err = p.err;
        return status;
    }

    // The frames of a dump's log lines, each line checked against the log format
    // "(SECONDS.MICROS) NAME FRAME".
    static std::vector<std::string> framesOf(const std::string& log, const std::string& name) {
        static const std::regex line(R"(\(\d+\.\d{6}\) ([^ ]+) ([0-9A-F]{3}|[0-9A-F]{8})#(R[0-8]?|([0-9A-F]{2})*))");
        std::vector<std::string> frames;
        std::istringstream in(log);
        std::string text;
        while (std::getline(in, text)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(text, m, line)) << "not a log line: " << text;
            EXPECT_EQ(m[1], name) << text;
            frames.push_back(text.substr(text.rfind(' ') + 1));
        }
        return frames;
    }

    static std::string nameOf(const std::string& binding) { return binding.substr(binding.find(':') + 1); }
};

// What send takes and how dump prints it back.
struct Case {
    const char* sent;
    const char* dumped;
};
const Case kRoundTrip[] = {
    {"123#DEADBEEF", "123#DEADBEEF"},
    {"1ABCDEF0#11.22", "1ABCDEF0#1122"},       // extended, '.' between bytes
    {"123#R", "123#R"},                         // remote, length 0
    {"1ABCDEF0#R8", "1ABCDEF0#R8"},             // extended remote with its length
    {"7FF#", "7FF#"},                           // DLC 0, highest standard identifier
    {"000#0102030405060708", "000#0102030405060708"},
    {"1fffffff#a1.b2.c3", "1FFFFFFF#A1B2C3"},   // lower case in, upper case out
    {"00000005#00", "00000005#00"},             // eight digits: extended though small
};

TEST_F(ToolTest, SendAndDumpRoundTripEveryFrameKind) {
    const std::string binding = bus();
    auto dump = startDump(binding, std::size(kRoundTrip));
    std::vector<std::string> args{"send", binding};
    for (const Case& c : kRoundTrip)
        args.push_back(c.sent);
    std::string err;
    EXPECT_EQ(run(args, &err), 0) << err;

    EXPECT_EQ(dump->finish(), 0) << dump->err;
    const auto frames = framesOf(dump->out, nameOf(binding));
    ASSERT_EQ(frames.size(), std::size(kRoundTrip)) << dump->out;
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], kRoundTrip[i].dumped) << "sent " << kRoundTrip[i].sent;
    EXPECT_NE(dump->err.find(std::to_string(std::size(kRoundTrip)) + " frames from " + binding), std::string::npos)
        << dump->err;
}

// Command lines that must be refused with a message and exit status 2, sending nothing.
struct BadLine {
    std::vector<std::string> args; // "@" stands for the test's bus
    const char* message;           // part of the message on standard error
};
const BadLine kBadLines[] = {
    {{"send", "@", "123"}, "expected ID#DATA"},
    {{"send", "@", "12#11"}, "3 hex digits"},
    {{"send", "@", "1234#11"}, "3 hex digits"},
    {{"send", "@", "800#11"}, "beyond 11 bits"},
    {{"send", "@", "20000000#11"}, "beyond 29 bits"},
    {{"send", "@", "12G#11"}, "not hexadecimal"},
    {{"send", "@", "123#1"}, "pairs of hex digits"},
    {{"send", "@", "123#1G"}, "pairs of hex digits"},
    {{"send", "@", "123#112233445566778899"}, "more than 8 bytes"},
    {{"send", "@", "123#R9"}, "remote frame"},
    {{"send", "@", "123##1122"}, "CAN FD"},
    {{"send", "@", "123#11", "oops"}, "frame 'oops'"}, // a good frame before a bad one goes nowhere
    {{"send", "@"}, "at least one frame"},
    {{"send", "virtual:", "123#11"}, "bad binding"},
    {{"send", "virtual:.hidden", "123#11"}, "bad binding"},
    {{"send", "virtual:a/b", "123#11"}, "bad binding"},
    {{"send", "virtual:" + std::string(65, 'x'), "123#11"}, "bad binding"},
    {{"send", "socketcan:", "123#11"}, "bad binding"},
    {{"send", "socketcan:can0:1", "123#11"}, "bad binding"},
    {{"send", "can0", "123#11"}, "expected virtual, virtual:NAME or socketcan:IFNAME"},
    {{"dump", "@", "-n", "0"}, "-n needs a count"},
    {{"dump", "@", "-t", "soon"}, "-t needs a number of seconds"},
    {{"dump", "@", "-x"}, "unknown option -x"},
    {{"dump", "@", "-n"}, "needs a value"},
    {{"gen", "@", "-L", "9"}, "-L needs a data length"},
    {{"gen", "@", "-I", "800"}, "beyond 11 bits"},
    {{"gen", "@", "-D", "123"}, "pairs of hex digits"},
    {{"gen", "@", "-g", "-1"}, "-g needs a gap in milliseconds"},
    {{"bridge", "@", "@"}, "same bus"},
    {{"bridge", "virtual", "virtual:default"}, "same bus"},
    {{"bridge", "@"}, "two bindings"},
    {{"frobnicate", "@"}, "unknown command"},
    {{}, "no command"},
};

TEST_F(ToolTest, BadCommandLinesExitTwoWithAMessageAndSendNothing) {
    const std::string binding = bus();
    auto dump = startDump(binding, 1);
    for (const BadLine& bad : kBadLines) {
        std::vector<std::string> args = bad.args;
        for (std::string& a : args)
            if (a == "@") a = binding;
        std::string err;
        EXPECT_EQ(run(args, &err), 2) << (args.empty() ? "" : args[0]) << " " << bad.message;
        EXPECT_NE(err.find(bad.message), std::string::npos) << err;
        EXPECT_NE(err.find("--help"), std::string::npos) << err;
    }
    // The first frame the dump sees is the marker sent after all of them.
    EXPECT_EQ(run({"send", binding, "7FF#AA"}), 0);
    EXPECT_EQ(dump->finish(), 0);
    EXPECT_EQ(framesOf(dump->out, nameOf(binding)), std::vector<std::string>{"7FF#AA"});
}

TEST_F(ToolTest, HelpOnEveryCommand) {
    for (const char* command : {"send", "dump", "gen", "bridge"}) {
        ToolProcess p({command, "--help"});
        EXPECT_EQ(p.finish(), 0) << command;
        EXPECT_EQ(p.out.rfind(std::string("Usage: qbe2650-can ") + command, 0), 0u) << p.out;
        EXPECT_NE(p.out.find("Exit status"), std::string::npos) << p.out;
    }
    ToolProcess top({"--help"});
    EXPECT_EQ(top.finish(), 0);
    for (const char* command : {"send", "dump", "gen", "bridge"})
        EXPECT_NE(top.out.find(std::string("  ") + command + " BINDING"), std::string::npos) << top.out;
}

TEST_F(ToolTest, SendExitsOneWhenAFrameIsNotSent) {
    // Nobody else on the bus: the frame is not acknowledged and waits (result 2).
    std::string err;
    EXPECT_EQ(run({"send", bus(), "123#11"}, &err), 1);
    EXPECT_NE(err.find("123#11 not sent on " + bus() + ": result 2 (pending"), std::string::npos) << err;
    // A port that cannot be opened.
    EXPECT_EQ(run({"send", "socketcan:qbe-none0", "123#11"}, &err), 1);
    EXPECT_NE(err.find("cannot open socketcan:qbe-none0"), std::string::npos) << err;
    EXPECT_EQ(run({"dump", "socketcan:qbe-none0"}, &err), 1);
}

TEST_F(ToolTest, GenCountsIdentifiersAndData) {
    const std::string binding = bus();
    {
        auto dump = startDump(binding, 3);
        EXPECT_EQ(run({"gen", binding, "-g", "0", "-n", "3"}), 0);
        EXPECT_EQ(dump->finish(), 0);
        EXPECT_EQ(framesOf(dump->out, nameOf(binding)),
                  (std::vector<std::string>{"000#0000000000000000", "001#0100000000000000", "002#0200000000000000"}));
    }
    {
        auto dump = startDump(binding, 3);
        std::string err;
        EXPECT_EQ(run({"gen", binding, "-g", "1.5", "-n", "3", "-I", "1ABCDEF0", "-L", "2"}, &err), 0);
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

TEST_F(ToolTest, DumpEndsAfterItsTimeAndOnInterrupt) {
    ToolProcess timed({"dump", bus(), "-t", "0.3"});
    EXPECT_EQ(timed.finish(), 0);
    EXPECT_EQ(timed.out, "");
    EXPECT_NE(timed.err.find("0 frames from " + bus()), std::string::npos) << timed.err;

    ToolProcess open({"dump", bus()});
    ASSERT_TRUE(open.waitForError("connected to"));
    open.interrupt();
    EXPECT_EQ(open.finish(), 0);
    EXPECT_NE(open.err.find("0 frames from"), std::string::npos) << open.err;
}

// Two virtual buses bridged: each side's frames reach the other once, and no frame comes
// back to the side it came from.
TEST_F(ToolTest, BridgeRelaysBothWaysWithoutEcho) {
    const std::string a = bus("a"), b = bus("b");
    ToolProcess bridge({"bridge", a, b});
    ASSERT_TRUE(bridge.waitForError("connected to", 2)) << bridge.err;
    auto dumpA = startDump(a, 2);
    auto dumpB = startDump(b, 2);

    EXPECT_EQ(run({"send", a, "111#A1"}), 0);
    EXPECT_EQ(run({"send", b, "1BBBBBBB#B2.B2"}), 0);
    EXPECT_EQ(dumpA->finish(), 0);
    EXPECT_EQ(dumpB->finish(), 0);
    // An echo would show as the side's own frame a second time instead of the other's.
    EXPECT_EQ(framesOf(dumpA->out, nameOf(a)), (std::vector<std::string>{"111#A1", "1BBBBBBB#B2B2"}));
    EXPECT_EQ(framesOf(dumpB->out, nameOf(b)), (std::vector<std::string>{"111#A1", "1BBBBBBB#B2B2"}));

    bridge.interrupt();
    EXPECT_EQ(bridge.finish(), 0) << bridge.err;
    EXPECT_NE(bridge.err.find("bridge " + a + " -> " + b + ": 1 frames relayed"), std::string::npos) << bridge.err;
    EXPECT_NE(bridge.err.find("bridge " + b + " -> " + a + ": 1 frames relayed"), std::string::npos) << bridge.err;
}

TEST_F(ToolTest, BridgeEndsWhenASideCannotBeOpened) {
    std::string err;
    EXPECT_EQ(run({"bridge", bus(), "socketcan:qbe-none0"}, &err), 1);
    EXPECT_NE(err.find("cannot open socketcan:qbe-none0"), std::string::npos) << err;
}

} // namespace

// The tool run by a shell, for redirections and pipelines: `script` names it "$T".
static std::unique_ptr<ToolProcess> shell(const std::string& script) {
    return std::make_unique<ToolProcess>(std::vector<std::string>{"-c", "T=" QBE2650_CAN_TOOL "; " + script},
                                         "/bin/sh");
}

// A dump whose reader has gone ends, even when no frame comes after; a gen whose gap
// is an hour ends on Ctrl+C.
TEST_F(ToolTest, DumpEndsWhenItsReaderGoesAndGenEndsOnInterruptInItsGap) {
    auto piped = shell("\"$T\" dump " + bus() + " | head -1");
    ASSERT_TRUE(piped->waitForError("connected to")) << piped->err;
    EXPECT_EQ(run({"send", bus(), "123#01", "123#02"}), 0);
    EXPECT_EQ(piped->finish(), 0) << piped->err;
    EXPECT_EQ(framesOf(piped->out, nameOf(bus())), std::vector<std::string>{"123#01"});

    ToolProcess gen({"gen", bus(), "-g", "3600000"});
    ASSERT_TRUE(gen.waitForError("connected to"));
    gen.interrupt();
    EXPECT_EQ(gen.finish(), 0) << gen.err;
    EXPECT_NE(gen.err.find("1 frames sent"), std::string::npos) << gen.err;
}

// Started with standard output or error closed, the tool writes nothing into the bus:
// the bus file stays usable for the nodes on it and for those that join later.
TEST_F(ToolTest, ClosedStandardStreamsLeaveTheBusIntact) {
    auto dump = startDump(bus(), 2);
    EXPECT_EQ(shell("\"$T\" send " + bus() + " 101#01 2>&-")->finish(), 0);
    auto blind = shell("exec \"$T\" dump " + bus() + " -n 1 >&-");
    ASSERT_TRUE(blind->waitForError("connected to")) << blind->err;
    std::string err;
    EXPECT_EQ(run({"send", bus(), "102#02"}, &err), 0) << err;
    EXPECT_EQ(blind->finish(), 1); // it cannot write the frame
    EXPECT_NE(blind->err.find("cannot write"), std::string::npos) << blind->err;
    EXPECT_EQ(dump->finish(), 0);
    EXPECT_EQ(framesOf(dump->out, nameOf(bus())), (std::vector<std::string>{"101#01", "102#02"}));
    EXPECT_EQ(run({"send", bus(), "103#03"}, &err), 1) << err; // joins; alone on the bus: not acknowledged
    EXPECT_EQ(err.find("layout"), std::string::npos) << err;
}
