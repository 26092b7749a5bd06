// SPDX-License-Identifier: MIT
// qbe2650-can on virtual buses, run as a user runs it: separate processes for each
// command, frames checked in the dump's output. Every test uses buses of its own (CTest
// runs them in a private runtime folder).
#include "tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

using qbe::test::ToolProcess;

// The tool run by a shell, for redirections and pipelines (defined below).
static std::unique_ptr<ToolProcess> shell(const std::string& script);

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
        auto dump = std::make_unique<ToolProcess>(std::vector<std::string>{"dump", "-L", binding, "-n", std::to_string(count)});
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
    EXPECT_NE(dump->err.find(binding + ": " + std::to_string(std::size(kRoundTrip)) + " frames received, 0 lost"),
              std::string::npos)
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
    {{"send", "virtual:a/b", "12#11"}, "3 hex digits"}, // the frame text is judged before the binding
    {{"dump", "@", "-n", "0"}, "-n needs a count"},
    {{"dump", "@", "-t", "5"}, "-t takes a, d, z or A"},
    {{"dump", "@", "-T", "soon"}, "-T needs a number of milliseconds"},
    {{"dump", "@", "-H"}, "no hardware timestamps"},
    {{"dump", "@", "-q"}, "unknown option -q"},
    {{"dump", "@", "-n"}, "needs a value"},
    {{"dump", "@,123"}, "bad filter '123'"},
    {{"dump", "@,123:7FF,12G:7FF"}, "bad filter '12G:7FF'"},
    {{"dump", "@,#FG"}, "bad error mask '#FG'"},
    {{"dump", "@,#123456789"}, "bad error mask"},
    {{"dump"}, "at least one binding"},
    {{"link"}, "link needs one binding"},
    {{"play", "can0"}, "expected BINDING=LOGNAME"},
    {{"play", "-l", "x"}, "-l needs a count or i"},
    {{"send", "-b", "300000", "@", "123#11"}, "-b needs a bit rate in bit/s, one of 12500, 16000, 20000, 25000, "
                                              "31250, 40000, 50000, 62500, 80000, 100000, 125000, 200000, 250000, "
                                              "400000, 500000, 1000000: '300000'"},
    {{"dump", "-b", "fast", "@"}, "-b needs a bit rate in bit/s, one of 12500"},
    {{"gen", "-b", "0", "@"}, "-b needs a bit rate"},
    {{"bridge", "-b", "250001", "@", "@"}, "-b needs a bit rate"},
    {{"link", "@", "@"}, "link needs one binding"},
    {{"gen", "@", "-L", "9"}, "-L needs r, i or a data length"},
    {{"gen", "@", "-I", "1G"}, "-I needs r, i or a hex identifier"},
    {{"gen", "@", "-n", "1", "-I", ""}, "-I needs r, i or a hex identifier: ''"},
    {{"gen", "@", "-f"}, "classic CAN frames only"},
    {{"gen", "@", "-p", "5", "-i"}, "exclude each other"},
    {{"gen", "@", "--seed", "x"}, "--seed needs a number"},
    {{"gen", "@", "-I", "800"}, "beyond 11 bits"},
    {{"gen", "@", "-D", "123"}, "pairs of hex digits"},
    {{"gen", "@", "-g", "-1"}, "-g needs a gap in milliseconds"},
    {{"bridge", "@", "@"}, "both name virtual bus"},
    {{"bridge", "virtual", "virtual:default"}, "both name virtual bus 'default'"},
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

// Bindings the library refuses: every command reports the library's reason for the
// binding as typed, exits 1 as the SocketCAN tools do for an interface they cannot open,
// and sends nothing.
struct RefusedBinding {
    std::vector<std::string> args; // "@" stands for the test's bus
    const char* binding;           // as named in the message
    const char* reason;            // part of the library's reason
};
const char* const kBadBusName = "the virtual bus name is not valid";
const char* const kBadForm = "the binding must be virtual, virtual:NAME, socketcan:IFNAME, an interface name, 4 or 6";
const char* const kBadInterface = "invalid SocketCAN interface name";
const std::string kLongName = "virtual:" + std::string(65, 'x');
const RefusedBinding kRefusedBindings[] = {
    {{"send", "virtual:", "123#11"}, "virtual:", kBadBusName},
    {{"send", "virtual:.hidden", "123#11"}, "virtual:.hidden", kBadBusName},
    {{"send", "virtual:a/b", "123#11"}, "virtual:a/b", kBadBusName},
    {{"send", kLongName, "123#11"}, kLongName.c_str(), kBadBusName},
    {{"send", "socketcan:", "123#11"}, "socketcan:", kBadForm},
    {{"send", "socketcan:can0:1", "123#11"}, "socketcan:can0:1", kBadInterface},
    {{"send", "bogus:x", "123#11"}, "bogus:x", kBadForm},
    {{"send", "can0/x", "123#11"}, "can0/x", kBadInterface},
    {{"send", "", "123#11"}, "", kBadForm},
    {{"dump", "can0/x"}, "can0/x", kBadInterface},
    {{"dump", "@", "virtual:a b"}, "virtual:a b", kBadBusName},
    {{"gen", "virtual:a/b", "-n", "1"}, "virtual:a/b", kBadBusName},
    {{"link", "virtual:"}, "virtual:", kBadBusName},
    {{"bridge", "@", "virtual:.x"}, "virtual:.x", kBadBusName},
    {{"play", "-I", "/dev/null", "virtual:.x=can0"}, "virtual:.x", kBadBusName},
};

TEST_F(ToolTest, RefusedBindingsExitOneWithTheLibrarysReason) {
    const std::string binding = bus();
    auto dump = startDump(binding, 1);
    for (const RefusedBinding& bad : kRefusedBindings) {
        std::vector<std::string> args = bad.args;
        for (std::string& a : args)
            if (a == "@") a = binding;
        std::string err;
        EXPECT_EQ(run(args, &err), 1) << args[0] << " " << bad.binding;
        EXPECT_NE(err.find(std::string("cannot open ") + bad.binding + ": " + bad.reason), std::string::npos) << err;
    }
    EXPECT_EQ(run({"send", binding, "7FF#AA"}), 0);
    EXPECT_EQ(dump->finish(), 0);
    EXPECT_EQ(framesOf(dump->out, nameOf(binding)), std::vector<std::string>{"7FF#AA"});
}

TEST_F(ToolTest, HelpOnEveryCommand) {
    for (const char* command : {"send", "dump", "gen", "play", "bridge", "link", "busload"}) {
        ToolProcess p({command, "--help"});
        EXPECT_EQ(p.finish(), 0) << command;
        EXPECT_EQ(p.out.rfind(std::string("Usage: qbe2650-can ") + command, 0), 0u) << p.out;
        EXPECT_NE(p.out.find("Exit status"), std::string::npos) << p.out;
    }
    ToolProcess top({"--help"});
    EXPECT_EQ(top.finish(), 0);
    for (const char* command : {"send", "dump", "gen", "play", "bridge", "link", "busload"})
        EXPECT_NE(top.out.find(std::string("\n  ") + command + " "), std::string::npos) << top.out;
    // One grammar: the same block of bindings and the same -b in every command's help and
    // the main one; `help CMD` is `CMD --help`.
    const auto block = [](const std::string& text, const std::string& first, const std::string& last) {
        const size_t from = text.find(first), to = text.find(last, from);
        return from == std::string::npos || to == std::string::npos ? std::string() : text.substr(from, to - from);
    };
    const std::string bindings = block(top.out, "BINDING is one of:", "Every command");
    EXPECT_NE(bindings.find("virtual:NAME"), std::string::npos) << top.out;
    EXPECT_NE(bindings.find("IFNAME             the same, as a bare interface name"), std::string::npos) << top.out;
    EXPECT_NE(bindings.find("4, 6"), std::string::npos) << top.out;
    std::string rate;
    for (const char* command : {"send", "dump", "gen", "play", "bridge", "link", "busload"}) {
        ToolProcess help({command, "--help"}), asked({"help", command});
        EXPECT_EQ(help.finish(), 0);
        EXPECT_EQ(asked.finish(), 0);
        EXPECT_EQ(asked.out, help.out) << command;
        EXPECT_NE(help.out.find(bindings), std::string::npos) << command << ":\n" << help.out;
        if (std::string(command) == "busload") continue; // canbusload's -b: BINDING@BITRATE instead
        const std::string b = block(help.out, "  -b BITRATE", "do not hear each other.");
        EXPECT_FALSE(b.empty()) << command << ":\n" << help.out;
        if (rate.empty()) rate = b;
        EXPECT_EQ(b, rate) << command;
    }
    ToolProcess unknown({"help", "nosuch"});
    EXPECT_EQ(unknown.finish(), 2);
    ToolProcess version({"--version"});
    EXPECT_EQ(version.finish(), 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(qbe2650-can \d+\.\d+\.\d+\.\d+ \(device library: version \d+\.\d+\)\n)")))
        << version.out;
}

// Sets an environment variable for the tools a test starts, and restores it after.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// Port 4 (the variable's binding) reaches the same bus from every command, and a bare
// interface name means for every command what socketcan:NAME means.
TEST_F(ToolTest, EveryCommandTakesTheSameBindings) {
    const std::string binding = bus(), other = bus("o");
    ScopedVariable port4("QBE2650_CAN_PORT4", binding.c_str());
    auto dump = startDump("4", 5);
    ToolProcess bridge({"bridge", "4", other});
    ASSERT_TRUE(bridge.waitForError("connected to", 2)) << bridge.err;
    EXPECT_EQ(run({"send", "4", "101#01"}), 0);
    EXPECT_EQ(run({"gen", "4", "-n", "1", "-I", "102", "-L", "1", "-D", "02"}), 0);
    const std::string file = ::testing::TempDir() + "grammar-" + std::to_string(::getpid()) + ".log";
    std::ofstream(file) << "(1700000000.000000) lab 103#03\n";
    EXPECT_EQ(run({"play", "-I", file, "4=lab"}), 0);
    std::remove(file.c_str());
    auto link = shell("printf '(1700000000.000000) x 104#04\\n' | \"$T\" link 4 >/dev/null");
    EXPECT_EQ(link->finish(), 0) << link->err;
    EXPECT_EQ(run({"send", other, "105#05"}), 0); // across the bridge
    EXPECT_EQ(dump->finish(), 0) << dump->err;
    // The log names the bus the library resolved "4" to.
    EXPECT_EQ(framesOf(dump->out, nameOf(binding)),
              (std::vector<std::string>{"101#01", "102#02", "103#03", "104#04", "105#05"}));
    bridge.interrupt();
    EXPECT_EQ(bridge.finish(), 0) << bridge.err;

    // A bare name and socketcan:NAME: the same library reason from every command.
    const std::vector<std::vector<std::string>> commands = {
        {"send", "@", "123#11"}, {"dump", "@"}, {"gen", "@", "-n", "1"}, {"link", "@"}, {"bridge", binding, "@"},
        {"play", "-I", "/dev/null", "@=can0"}};
    std::string reason;
    for (const std::string name : {"socketcan:qbe-none0", "qbe-none0"})
        for (std::vector<std::string> args : commands) {
            for (std::string& a : args)
                if (a == "@") a = name;
                else if (a == "@=can0") a = name + "=can0";
            std::string err;
            EXPECT_EQ(run(args, &err), 1) << args[0] << " " << name;
            const std::string prefix = "cannot open " + name + ": ";
            const size_t at = err.find(prefix);
            ASSERT_NE(at, std::string::npos) << args[0] << ": " << err;
            const std::string said = err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
            if (reason.empty()) reason = said;
            EXPECT_EQ(said, reason) << args[0] << " " << name;
        }
}

// A bridge whose sides resolve to one bus would circle its frames for ever: refused by
// what the library resolves them to, whatever the texts, before any port opens.
TEST_F(ToolTest, BridgeRefusesTwoSidesOnOneBus) {
    if (std::filesystem::exists("/sys/class/net/can0") || std::filesystem::exists("/sys/class/net/can1"))
        GTEST_SKIP() << "ports 4 and 6 default to this machine's can0 and can1";
    const std::string binding = bus();
    const struct {
        const char* port4;
        const char* port6;
        std::vector<std::string> sides;
    } cases[] = {
        {nullptr, nullptr, {"4", "virtual"}},
        {nullptr, nullptr, {"4", "6"}},
        {nullptr, nullptr, {"virtual", "virtual:default"}},
        {binding.c_str(), nullptr, {binding, "4"}},
        {"socketcan:qbe-none0", nullptr, {"4", "qbe-none0"}},
    };
    for (const auto& c : cases) {
        ScopedVariable port4("QBE2650_CAN_PORT4", c.port4), port6("QBE2650_CAN_PORT6", c.port6);
        std::string err;
        EXPECT_EQ(run({"bridge", c.sides[0], c.sides[1]}, &err), 2) << c.sides[0] << " " << c.sides[1];
        EXPECT_NE(err.find("both name"), std::string::npos) << err;
        EXPECT_EQ(err.find("connected to"), std::string::npos) << err;
    }
    // Two buses under port numbers are bridged.
    ScopedVariable port4("QBE2650_CAN_PORT4", binding.c_str()), port6("QBE2650_CAN_PORT6", bus("b").c_str());
    ToolProcess bridge({"bridge", "4", "6"});
    EXPECT_TRUE(bridge.waitForError("connected to", 2)) << bridge.err;
    bridge.interrupt();
    EXPECT_EQ(bridge.finish(), 0) << bridge.err;
}

// Nodes at different bit rates do not hear each other; -b puts every command's ports
// at one.
TEST_F(ToolTest, BitRateOptionOnEveryCommand) {
    const std::string binding = bus(), far = bus("far");
    ToolProcess dump({"dump", "-L", "-b", "500000", binding, "-n", "4"});
    ASSERT_TRUE(dump.waitForError("connected to " + binding + " (500000 bit/s)")) << dump.err;
    std::string err;
    EXPECT_EQ(run({"send", binding, "100#00"}, &err), 1); // at the default rate: nobody acknowledges
    EXPECT_NE(err.find("result 2 (pending"), std::string::npos) << err;
    EXPECT_EQ(run({"send", "-b", "500000", binding, "101#01"}, &err), 0) << err;
    EXPECT_EQ(run({"gen", "-b", "500000", binding, "-n", "1", "-I", "102", "-L", "1", "-D", "02"}, &err), 0) << err;
    const std::string file = ::testing::TempDir() + "rate-" + std::to_string(::getpid()) + ".log";
    std::ofstream(file) << "(1700000000.000000) lab 103#03\n";
    EXPECT_EQ(run({"play", "-b", "500000", "-I", file, binding + "=lab"}, &err), 0) << err;
    std::remove(file.c_str());
    ToolProcess bridge({"bridge", "-b", "500000", far, binding});
    ASSERT_TRUE(bridge.waitForError("(500000 bit/s)", 2)) << bridge.err;
    EXPECT_EQ(run({"send", "-b", "500000", far, "104#04"}, &err), 0) << err;
    EXPECT_EQ(dump.finish(), 0) << dump.err;
    EXPECT_EQ(framesOf(dump.out, nameOf(binding)), (std::vector<std::string>{"101#01", "102#02", "103#03", "104#04"}));
    bridge.interrupt();
    EXPECT_EQ(bridge.finish(), 0) << bridge.err;
}

// Several busy bindings make one stream in bus-time order: even and odd identifiers of
// one bus through two ports, and a second bus fed at the same time, come out with times
// that never go back, and each bus's frames in the order they were sent.
TEST_F(ToolTest, DumpMergesBindingsInBusTimeOrder) {
    const std::string binding = bus(), other = bus("o");
    const int count = 2000;
    ToolProcess dump({"dump", "-L", binding + ",000:001", binding + ",001:001", other, "-n", std::to_string(2 * count)});
    ASSERT_TRUE(dump.waitForError("connected to", 3)) << dump.err;
    ToolProcess genA({"gen", binding, "-g", "0", "-n", std::to_string(count), "-I", "i", "-L", "0"});
    ToolProcess genB({"gen", other, "-g", "0.05", "-n", std::to_string(count), "-I", "i", "-L", "0"});
    EXPECT_EQ(genA.finish(), 0) << genA.err;
    EXPECT_EQ(genB.finish(), 0) << genB.err;
    EXPECT_EQ(dump.finish(), 0) << dump.err;
    static const std::regex line(R"(\((\d+)\.(\d{6})\) ([^ ]+) ([0-9A-F]{3})#)");
    std::istringstream in(dump.out);
    std::string text;
    long long last = 0;
    int backwards = 0;
    std::map<std::string, std::vector<int>> ids;
    while (std::getline(in, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, line)) << text;
        const long long us = std::stoll(m[1]) * 1'000'000 + std::stoll(m[2]);
        backwards += us < last;
        last = std::max(last, us);
        ids[m[3]].push_back(std::stoi(m[4], nullptr, 16));
    }
    EXPECT_EQ(backwards, 0);
    for (const std::string& b : {binding, other}) {
        const auto& got = ids[nameOf(b)];
        ASSERT_EQ(got.size(), static_cast<size_t>(count)) << b;
        for (int k = 0; k < count; ++k)
            ASSERT_EQ(got[k], k % 0x800) << b << " frame " << k;
    }
}

// Habits of candump, cangen and canplayer users that mean nothing on a port are
// accepted: error frames asked of a virtual bus (said once), -x, comment lines.
TEST_F(ToolTest, HarmlessHabitsAreAccepted) {
    const std::string binding = bus();
    ToolProcess dump({"dump", "-L", "-e", binding + ",0:0,#FFFFFFFF", binding + ",#4", "-n", "3"});
    ASSERT_TRUE(dump.waitForError("connected to", 2)) << dump.err;
    std::string err;
    EXPECT_EQ(run({"gen", "-x", binding, "-n", "1", "-I", "101", "-L", "1", "-D", "01"}, &err), 0) << err;
    const std::string file = ::testing::TempDir() + "habits-" + std::to_string(::getpid()) + ".log";
    std::ofstream(file) << "# written by hand\n  # indented\n\n(1700000000.000000) lab 102#02\n";
    EXPECT_EQ(run({"play", "-x", "-I", file, binding + "=lab"}, &err), 0) << err;
    EXPECT_EQ(err.find("skipped"), std::string::npos) << err;
    std::remove(file.c_str());
    EXPECT_EQ(dump.finish(), 0) << dump.err;
    // Both bindings are one bus: each frame twice, in order.
    EXPECT_EQ(framesOf(dump.out, nameOf(binding)), (std::vector<std::string>{"101#01", "101#01", "102#02"}));
    size_t said = 0;
    for (size_t at = 0; (at = dump.err.find("has no error frames", at)) != std::string::npos; ++at)
        ++said;
    EXPECT_EQ(said, 1u) << dump.err;
}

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

// Each direction's summary adds up to what it read: a bridge to a bus nobody else is on
// leaves three frames pending in its mailboxes and refuses the next at its end.
TEST_F(ToolTest, BridgeCountsAddUpToWhatItRead) {
    const std::string from = bus("from"), to = bus("to");
    ToolProcess bridge({"bridge", from, to});
    ASSERT_TRUE(bridge.waitForError("connected to", 2)) << bridge.err;
    std::string err;
    EXPECT_EQ(run({"send", from, "101#01", "102#02", "103#03", "104#04", "105#05"}, &err), 0) << err;
    ::usleep(300'000);
    bridge.interrupt();
    EXPECT_EQ(bridge.finish(), 0) << bridge.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bridge.err, m,
                                  std::regex("bridge " + from + " -> " + to +
                                             R"(: (\d+) frames read: (\d+) relayed, (\d+) pending, (\d+) refused)")))
        << bridge.err;
    const int read = std::stoi(m[1]), relayed = std::stoi(m[2]), pending = std::stoi(m[3]), refused = std::stoi(m[4]);
    EXPECT_EQ(read, relayed + pending + refused) << bridge.err;
    EXPECT_EQ(relayed, 0);
    EXPECT_EQ(pending, 3);   // the three transmit mailboxes
    EXPECT_EQ(refused, 1);   // the fourth, still waiting for a mailbox at the end
    EXPECT_EQ(read, 4);      // the fifth stayed in the port's queue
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

TEST_F(ToolTest, DumpEndsAfterItsTimeAndOnInterrupt) {
    ToolProcess timed({"dump", bus(), "-T", "300"});
    EXPECT_EQ(timed.finish(), 0);
    EXPECT_EQ(timed.out, "");
    EXPECT_NE(timed.err.find(bus() + ": 0 frames received, 0 lost"), std::string::npos) << timed.err;

    ToolProcess open({"dump", bus()});
    ASSERT_TRUE(open.waitForError("connected to"));
    open.interrupt();
    EXPECT_EQ(open.finish(), 0);
    EXPECT_NE(open.err.find("0 frames received"), std::string::npos) << open.err;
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
    EXPECT_NE(bridge.err.find("bridge " + a + " -> " + b + ": 1 frames read: 1 relayed, 0 pending, 0 refused"),
              std::string::npos)
        << bridge.err;
    EXPECT_NE(bridge.err.find("bridge " + b + " -> " + a + ": 1 frames read: 1 relayed, 0 pending, 0 refused"),
              std::string::npos)
        << bridge.err;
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
    auto piped = shell("\"$T\" dump -L " + bus() + " | head -1");
    ASSERT_TRUE(piped->waitForError("connected to")) << piped->err;
    EXPECT_EQ(run({"send", bus(), "123#01", "123#02"}), 0);
    EXPECT_EQ(piped->finish(), 0) << piped->err;
    EXPECT_EQ(framesOf(piped->out, nameOf(bus())), std::vector<std::string>{"123#01"});

    // Interrupted once its first frame is out, in the hour before the second.
    auto first = startDump(bus(), 1);
    ToolProcess gen({"gen", bus(), "-g", "3600000"});
    EXPECT_EQ(first->finish(), 0);
    gen.interrupt();
    EXPECT_EQ(gen.finish(), 0) << gen.err;
    EXPECT_NE(gen.err.find("1 frames sent"), std::string::npos) << gen.err;
}

// Started with standard output or error closed, the tool writes nothing into the bus:
// the bus file stays usable for the nodes on it and for those that join later.
TEST_F(ToolTest, ClosedStandardStreamsLeaveTheBusIntact) {
    auto dump = startDump(bus(), 2);
    EXPECT_EQ(shell("\"$T\" send " + bus() + " 101#01 2>&-")->finish(), 0);
    auto blind = shell("exec \"$T\" dump -L " + bus() + " -n 1 >&-");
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

// Two bindings in one dump, each with its own filters (candump's ':' '~' and J); the
// human-readable layout puts the names in one right-aligned column.
TEST_F(ToolTest, DumpFiltersEachBindingOnItsOwn) {
    const std::string a = bus("a"), b = bus("bb");
    ToolProcess dump({"dump", "-n", "4", a + ",120:7F0,123~7FF,J", b + ",12345678:1FFFFFFF,7FF:7FF"});
    ASSERT_TRUE(dump.waitForError("connected to", 2)) << dump.err;
    EXPECT_EQ(run({"send", a, "123#01", "124#02", "130#03", "12345124#04"}), 0);
    EXPECT_EQ(run({"send", b, "123#05", "12345678#R2", "7FF#06", "02345678#07"}), 0);
    EXPECT_EQ(dump.finish(), 0) << dump.err;
    const std::string pad(nameOf(b).size() - nameOf(a).size(), ' ');
    // 12345124 passes 120:7F0 too: the mask leaves out the extended bit.
    EXPECT_EQ(dump.out, "  " + pad + nameOf(a) + "  124   [1]  02\n" + //
                            "  " + pad + nameOf(a) + "  12345124   [1]  04\n" + //
                            "  " + nameOf(b) + "  12345678   [2]  remote request\n" + //
                            "  " + nameOf(b) + "       7FF   [1]  06\n"); // aligned after an extended one
    EXPECT_NE(dump.err.find(a + ": 2 frames received, 0 lost"), std::string::npos) << dump.err;
    EXPECT_NE(dump.err.find(b + ": 2 frames received, 0 lost"), std::string::npos) << dump.err;
}

// candump's colours: each interface takes the next colour when its first frame is shown
// (b's here, though a is named first). -c colours the name and the -x columns, -cc the
// line from the name on, -ccc the whole line after its first space, time included; -L's
// lines have none.
struct ColourRow {
    std::vector<std::string> options;
    const char* line; // "{n}" the name, "<" the bus's colour on, ">" off, "(T)" a time
};
const ColourRow kColourRows[] = {
    {{"-c"}, "  <{n}>  %s   [1]  %s"},
    {{"-cc", "-x"}, "  <{n}  RX - -  %s   [1]  %s>"},
    {{"-c", "-x"}, "  <{n}  RX - ->  %s   [1]  %s"},
    {{"-ccc", "-a"}, " < {n}  %s   [1]  %s                        '%s'>"},
    {{"-cccc", "-td"}, " <(T)  {n}  %s   [1]  %s>"},
    {{"-cc", "-tz"}, " (T)  <{n}  %s   [1]  %s>"},
    {{"-ccc", "-L"}, "(T) {n} %s#%s"},
};

TEST_F(ToolTest, DumpColoursEachInterfaceAsCandumpDoes) {
    const std::string a = bus("a"), b = bus("bb");
    const std::string pad(nameOf(b).size() - nameOf(a).size(), ' ');
    const std::regex time(R"(\((\d+\.\d{6}|\d{3}\.\d{6})\))");
    for (const ColourRow& row : kColourRows) {
        std::vector<std::string> args{"dump", "-n", "2", a, b};
        args.insert(args.begin() + 1, row.options.begin(), row.options.end());
        ToolProcess dump(args);
        ASSERT_TRUE(dump.waitForError("connected to", 2)) << dump.err;
        EXPECT_EQ(run({"send", b, "321#11"}), 0);
        EXPECT_EQ(run({"send", a, "123#41"}), 0);
        EXPECT_EQ(dump.finish(), 0) << dump.err;

        const bool logFormat = row.options.back() == "-L";
        // b shows first: blue; a second: red.
        struct Line {
            std::string name, on, id, data, text;
        } lines[] = {{nameOf(b), "\033[1m\033[34m", "321", "11", "."},
                     {(logFormat ? "" : pad) + nameOf(a), "\033[1m\033[31m", "123", "41", "A"}};
        std::string want;
        for (const Line& l : lines) {
            char filled[160];
            std::snprintf(filled, sizeof filled, row.line, l.id.c_str(), l.data.c_str(), l.text.c_str());
            std::string line = std::regex_replace(filled, std::regex("\\{n\\}"), l.name);
            line = std::regex_replace(line, std::regex("<"), l.on);
            want += std::regex_replace(line, std::regex(">"), "\033[0m") + "\n";
        }
        EXPECT_EQ(std::regex_replace(dump.out, time, "(T)"), want) << row.line;
    }
}

// -l writes candump's log lines to candump-YYYY-MM-DD_HHMMSS.log (the local time it
// started) in the current folder, and nothing to standard output unless -s 0 asks.
TEST_F(ToolTest, DumpLogsToAFileNamedForItsStart) {
    for (const char* silent : {"", "-s 0 "}) {
        char dir[] = "/tmp/qbe-dump-log.XXXXXX";
        ASSERT_TRUE(::mkdtemp(dir));
        auto stamp = [] {
            char text[32];
            const time_t now = ::time(nullptr);
            tm local{};
            localtime_r(&now, &local);
            std::strftime(text, sizeof text, "%Y-%m-%d_%H%M%S", &local);
            return std::string(text);
        };
        const std::string before = stamp();
        auto dump = shell(std::string("cd ") + dir + " && exec \"$T\" dump -l " + silent + "-n 3 " + bus());
        ASSERT_TRUE(dump->waitForError("connected to")) << dump->err;
        const std::string after = stamp();
        EXPECT_EQ(run({"send", bus(), "123#DEADBEEF", "1ABCDEF0#R2", "7FF#"}), 0);
        EXPECT_EQ(dump->finish(), 0) << dump->err;

        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            files.push_back(entry.path().filename());
        ASSERT_EQ(files.size(), 1u);
        const std::string name = files[0].string();
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(candump-\d{4}-\d{2}-\d{2}_\d{6}\.log)"))) << name;
        EXPECT_GE(name, "candump-" + before + ".log");
        EXPECT_LE(name, "candump-" + after + ".log");
        EXPECT_NE(dump->err.find("logging to " + name), std::string::npos) << dump->err;
        std::ostringstream log;
        log << std::ifstream(std::string(dir) + "/" + name).rdbuf();
        EXPECT_EQ(framesOf(log.str(), nameOf(bus())), (std::vector<std::string>{"123#DEADBEEF", "1ABCDEF0#R2", "7FF#"}));
        if (*silent)
            EXPECT_NE(dump->out.find("  123   [4]  DE AD BE EF\n"), std::string::npos) << dump->out;
        else
            EXPECT_EQ(dump->out, "");
        std::filesystem::remove_all(dir);
    }
}

// A dump stopped while a flood passes reports what its full queue lost, exactly: what it
// received and what it lost add up to what was sent. A second, running dump acknowledges
// the flood meanwhile.
TEST_F(ToolTest, StoppedDumpReportsExactlyTheFramesItLost) {
    constexpr int kFlood = 6000;
    // Each ends 3 s after the last frame it takes.
    ToolProcess stopped({"dump", "-L", "-T", "3000", bus()});
    ASSERT_TRUE(stopped.waitForError("connected to"));
    ToolProcess acknowledger({"dump", "-s", "2", bus()});
    ASSERT_TRUE(acknowledger.waitForError("connected to"));
    // Its own -d lines come out on standard output with the frames.
    ToolProcess counting({"dump", "-L", "-d", "-T", "3000", bus()});
    ASSERT_TRUE(counting.waitForError("connected to"));
    ::kill(stopped.pid(), SIGSTOP);
    ::kill(counting.pid(), SIGSTOP);
    EXPECT_EQ(run({"gen", bus(), "-g", "0", "-n", std::to_string(kFlood)}), 0);
    ::kill(stopped.pid(), SIGCONT);
    ::kill(counting.pid(), SIGCONT);
    EXPECT_EQ(stopped.finish(), 0) << stopped.err;
    EXPECT_EQ(counting.finish(), 0) << counting.err;
    acknowledger.interrupt();
    EXPECT_EQ(acknowledger.finish(), 0) << acknowledger.err;
    const std::regex summary(": (\\d+) frames received, (\\d+) lost");
    std::smatch m;
    for (ToolProcess* p : {&stopped, &counting}) {
        ASSERT_TRUE(std::regex_search(p->err, m, summary)) << p->err;
        const long received = std::stol(m[1]), lost = std::stol(m[2]);
        EXPECT_GT(lost, 0) << p->err;
        EXPECT_EQ(received + lost, kFlood) << p->err;
    }
    // The DROPCOUNT lines of -d add up to the same count, and the lines that are frames
    // are the rest.
    std::istringstream lines(counting.out);
    std::string line;
    long dropped = 0, frames = 0;
    const std::regex drop(R"(DROPCOUNT: dropped (\d+) CAN frames? on '[^']+' socket \(total drops (\d+)\))");
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, drop)) {
            dropped += std::stol(m[1]);
            EXPECT_EQ(std::stol(m[2]), dropped) << line;
        } else {
            ++frames;
        }
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(frames + dropped, kFlood);
}

// The lines of `log` whose frame starts with `prefix`: their frames, in order.
static std::vector<std::string> framesStarting(const std::string& log, const std::string& prefix) {
    std::vector<std::string> frames;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const std::string frame = line.substr(line.rfind(' ') + 1);
        if (frame.rfind(prefix, 0) == 0) frames.push_back(frame);
    }
    return frames;
}

// Two runtime folders stand in for two machines, each with a bus virtual:lab; socat
// joins a link on each, as it would join a local link to one run over ssh. Each side
// floods 2,000 frames/s for a second: every frame reaches the other side once and in
// order, none comes back.
TEST_F(ToolTest, LinkJoinsTwoBusesBothWaysWithoutEchoOrLoss) {
    ASSERT_EQ(std::system("command -v socat >/dev/null"), 0) << "socat is not installed (scripts/deps.sh test)";
    char near[] = "/tmp/qbe-link-near.XXXXXX", far[] = "/tmp/qbe-link-far.XXXXXX";
    ASSERT_TRUE(::mkdtemp(near) && ::mkdtemp(far));
    const std::string n = std::string("XDG_RUNTIME_DIR=") + near + " ", f = std::string("XDG_RUNTIME_DIR=") + far + " ";
    const std::string pidFile = std::string(near) + "/far.pid";
    // The far side, as `ssh benchpc qbe2650-can link virtual:lab` would start it.
    const std::string remote = std::string(near) + "/remote";
    std::ofstream(remote) << "#!/bin/sh\necho $$ >" << pidFile << "\n" << f << "exec " << QBE2650_CAN_TOOL
                          << " link virtual:lab\n";
    std::filesystem::permissions(remote, std::filesystem::perms::owner_all);
    constexpr int kFrames = 2000;
    auto dumpNear = shell(n + "exec \"$T\" dump -L virtual:lab -n " + std::to_string(2 * kFrames));
    auto dumpFar = shell(f + "exec \"$T\" dump -L virtual:lab -n " + std::to_string(2 * kFrames));
    ASSERT_TRUE(dumpNear->waitForError("connected to") && dumpFar->waitForError("connected to"));
    auto link = shell(n + "exec socat EXEC:\"'$T link virtual:lab'\" EXEC:" + remote);
    ASSERT_TRUE(link->waitForError("link connected to", 2)) << link->err;
    auto genNear = shell(n + "exec \"$T\" gen virtual:lab -g 0.5 -n 2000 -I 1AAAAAAA -L 4 -D i");
    auto genFar = shell(f + "exec \"$T\" gen virtual:lab -g 0.5 -n 2000 -I 1BBBBBBB -L 4 -D i");
    EXPECT_EQ(genNear->finish(), 0) << genNear->err;
    EXPECT_EQ(genFar->finish(), 0) << genFar->err;
    EXPECT_EQ(dumpNear->finish(), 0) << dumpNear->err;
    EXPECT_EQ(dumpFar->finish(), 0) << dumpFar->err;
    std::vector<std::string> want[2];
    for (int k = 0; k < kFrames; ++k) {
        char data[16];
        std::snprintf(data, sizeof data, "%02X%02X0000", k & 0xFF, (k >> 8) & 0xFF);
        want[0].push_back(std::string("1AAAAAAA#") + data);
        want[1].push_back(std::string("1BBBBBBB#") + data);
    }
    for (auto* dump : {dumpNear.get(), dumpFar.get()}) {
        EXPECT_EQ(framesStarting(dump->out, "1AAAAAAA#"), want[0]);
        EXPECT_EQ(framesStarting(dump->out, "1BBBBBBB#"), want[1]);
    }
    // One side going ends both.
    std::string pid;
    std::getline(std::ifstream(pidFile), pid);
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGINT);
    EXPECT_EQ(link->finish(), 0) << link->err;
    EXPECT_NE(link->err.find("2000 frames out, 2000 frames in, 0 lines skipped, 0 not sent, 0 lost"), std::string::npos)
        << link->err;
    std::filesystem::remove_all(near);
    std::filesystem::remove_all(far);
}

// What comes in that is not a log line of a CAN frame is reported and never sent; the
// link ends when its input does.
TEST_F(ToolTest, LinkSkipsBadInputWithAMessage) {
    auto dump = startDump(bus(), 3);
    const std::string input = "(1.5) far 123#11\\n"
                              "garbage\\n"
                              "(1.5) far 123##0011\\n"          // CAN FD
                              "(1.5) far 800#11\\n"             // beyond 11 bits
                              "(x.5) far 124#22\\n"
                              "(1.5)  far 124#22\\n"
                              "(1.5) far 124#22 R extra\\n"
                              "(1700000000.000001) far 1ABCDEF0#R3 R\\n" // candump -x adds a field
                              "(1.5) far " + std::string(300, '7') + "\\n"
                              "(1.5) far 7FF#\\r\\n";
    auto link = shell("printf '" + input + "' | exec \"$T\" link " + bus());
    EXPECT_EQ(link->finish(), 0) << link->err;
    EXPECT_EQ(dump->finish(), 0);
    EXPECT_EQ(framesOf(dump->out, nameOf(bus())), (std::vector<std::string>{"123#11", "1ABCDEF0#R3", "7FF#"}));
    for (int line : {2, 3, 4, 5, 6, 7, 9})
        EXPECT_NE(link->err.find("input line " + std::to_string(line) + " skipped"), std::string::npos)
            << line << "\n" << link->err;
    EXPECT_NE(link->err.find("0 frames out, 3 frames in, 7 lines skipped"), std::string::npos) << link->err;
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

// The times of a dump's log lines, in microseconds.
static std::vector<long long> timesOf(const std::string& log) {
    std::vector<long long> times;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t dot = line.find('.');
        times.push_back(std::stoll(line.substr(1, dot - 1)) * 1'000'000 + std::stoll(line.substr(dot + 1, 6)));
    }
    return times;
}

// A log as candump -L writes it (and python-can's logger, with its trailing field) is
// replayed onto the bus it is assigned to: the same frames, in order, with the log's
// spacing; frames of a name that is not assigned are left out, and
// a broken line is reported and skipped.
TEST_F(ToolTest, PlayReplaysALogWithItsSpacing) {
    std::string log = "# a comment\n";
    std::vector<std::string> want;
    std::vector<long long> sentTimes; // of the frames wanted, in microseconds
    long long us = 1'700'000'000'000'000;
    for (int k = 0; k < 200; ++k) {
        us += 2000 + (k * 7919) % 5000; // 2 to 7 ms apart
        char line[96], frame[32];
        if (k % 3)
            std::snprintf(frame, sizeof frame, "%03X#%02X", k, k);
        else
            std::snprintf(frame, sizeof frame, "1ABCDE%02X#R2", k);
        std::snprintf(line, sizeof line, "(%lld.%06lld) %s %s%s\n", us / 1'000'000, us % 1'000'000,
                      k % 10 == 9 ? "can1" : "can0", frame, k % 2 ? " R" : "");
        log += line;
        if (k % 10 != 9) {
            want.push_back(frame);
            sentTimes.push_back(us);
        }
        if (k == 50) log += "(1700000000.5) can0 123##0011\n"; // CAN FD: not ours
    }
    const std::string file = ::testing::TempDir() + "play-" + std::to_string(::getpid()) + ".log";
    std::ofstream(file) << log;
    auto dump = startDump(bus(), static_cast<int>(want.size()));
    ToolProcess play({"play", "-I", file, bus() + "=can0"});
    EXPECT_EQ(play.finish(), 0) << play.err;
    EXPECT_EQ(dump->finish(), 0);
    EXPECT_EQ(framesOf(dump->out, nameOf(bus())), want);
    EXPECT_NE(play.err.find("line 53 skipped"), std::string::npos) << play.err;
    EXPECT_NE(play.err.find(std::to_string(want.size()) + " frames sent"), std::string::npos) << play.err;

    // Spacing: each gap on the bus against the same gap in the log.
    const auto seen = timesOf(dump->out);
    ASSERT_EQ(seen.size(), sentTimes.size());
    // Each frame's delay from its place in the log, against the median delay.
    std::vector<long long> delays;
    for (size_t i = 0; i < seen.size(); ++i)
        delays.push_back(seen[i] - sentTimes[i]);
    std::vector<long long> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    const long long median = sorted[sorted.size() / 2];
    std::vector<long long> errors;
    for (const long long d : delays)
        errors.push_back(std::llabs(d - median));
    std::sort(errors.begin(), errors.end());
    // A replay that ignored the times would be over in a few milliseconds; how close it
    // keeps to them depends on the machine's load, so it is printed, not asserted.
    EXPECT_GE(seen.back() - seen.front(), sentTimes.back() - sentTimes.front() - 1000);
    std::printf("play spacing error: p50 %lld us, p99 %lld us\n", errors[errors.size() / 2],
                errors[errors.size() * 99 / 100]);
    std::remove(file.c_str());
}

namespace {

// A folder of its own for a test, removed at its end.
struct ScratchDir {
    ScratchDir() {
        char pattern[] = "/tmp/qbe-tool-test.XXXXXX";
        path = ::mkdtemp(pattern) ? pattern : "";
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& name) const {
        std::ostringstream text;
        text << std::ifstream(path + "/" + name).rdbuf();
        return text.str();
    }
    std::string path;
};

// Two dumps that log to files started in the same folder at once never share a file:
// each frame each of them reports is in a log of its own.
TEST_F(ToolTest, DumpsStartedTogetherLogToFilesOfTheirOwn) {
    ScratchDir dir;
    auto a = shell("cd " + dir.path + " && exec \"$T\" dump -l -n 3 " + bus());
    auto b = shell("cd " + dir.path + " && exec \"$T\" dump -l -n 3 " + bus());
    ASSERT_TRUE(a->waitForError("connected to")) << a->err;
    ASSERT_TRUE(b->waitForError("connected to")) << b->err;
    EXPECT_EQ(run({"send", bus(), "123#01", "123#02", "123#03"}), 0);
    EXPECT_EQ(a->finish(), 0) << a->err;
    EXPECT_EQ(b->finish(), 0) << b->err;
    const std::vector<std::string> files = dir.files();
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& name : files) {
        EXPECT_EQ(framesOf(dir.read(name), nameOf(bus())), (std::vector<std::string>{"123#01", "123#02", "123#03"}))
            << name;
        EXPECT_EQ((a->err.find("logging to " + name) != std::string::npos) +
                      (b->err.find("logging to " + name) != std::string::npos),
                  1)
            << a->err << b->err;
    }
}

// Started with standard output or error (or both) closed, a dump that logs to a file
// writes log lines into it and nothing else.
TEST_F(ToolTest, DumpLogWithClosedStandardStreamsHoldsOnlyLogLines) {
    for (const char* closed : {"2>&-", ">&- -s 0", ">&- 2>&- -s 0"}) {
        SCOPED_TRACE(closed);
        ScratchDir dir;
        auto dump = shell("cd " + dir.path + " && exec \"$T\" dump -l -n 2 " + bus() + " " + closed);
        // The dump says nothing on a closed standard error: a frame acknowledged says
        // that it is on the bus.
        std::string err;
        int sent = 1;
        for (int i = 0; i < 500 && sent != 0; ++i, ::usleep(20000))
            sent = run({"send", bus(), "123#01"}, &err);
        ASSERT_EQ(sent, 0) << err;
        run({"send", bus(), "123#02"});
        // With standard output closed the dump cannot write its frames there, and may
        // end early (as it does without -l); what it logged is still log lines alone.
        const bool outputClosed = std::string(closed).find(">&-") != std::string::npos;
        dump->finish();
        const std::vector<std::string> files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        const std::vector<std::string> frames = framesOf(dir.read(files[0]), nameOf(bus()));
        EXPECT_GE(frames.size(), 1u);
        if (!outputClosed) {
            EXPECT_EQ(frames.size(), 2u);
        }
    }
}

// A link whose reader has gone ends on a quiet bus, and its port with it: a frame sent
// afterwards finds nobody to acknowledge it.
TEST_F(ToolTest, LinkEndsWhenItsReaderGoesOnAQuietBus) {
    ScratchDir dir;
    auto link = shell("mkfifo " + dir.path + "/in && \"$T\" link " + bus() + " <>" + dir.path +
                      "/in | true; echo link ended >&2");
    ASSERT_TRUE(link->waitForError("link ended")) << link->err;
    EXPECT_EQ(link->finish(), 0) << link->err;
    EXPECT_NE(link->err.find("0 frames out"), std::string::npos) << link->err;
    std::string err;
    EXPECT_EQ(run({"send", bus(), "123#01"}, &err), 1) << err; // pending: nobody acknowledges
}

// play sends as it reads: the first frame of an input that has not ended goes out, and
// -n 1 ends the play there.
TEST_F(ToolTest, PlaySendsWhatItHasReadBeforeItsInputEnds) {
    auto dump = startDump(bus(), 1);
    // The input stays open for 30 s after its first line.
    auto play = shell("{ exec 2>&-; printf '(1.000000) far 123#11\\n'; exec sleep 30; } | \"$T\" play -n 1 " + bus() +
                      "=far");
    EXPECT_EQ(dump->finish(), 0) << dump->err;
    EXPECT_EQ(framesOf(dump->out, nameOf(bus())), std::vector<std::string>{"123#11"});
    EXPECT_TRUE(play->waitForError("play: 1 frames sent")) << play->err;
}

// What link and play skip is reported with its control characters escaped, a line far
// longer than a log line is skipped without being kept, and the good lines around them
// go out.
TEST_F(ToolTest, SkippedInputIsReportedWithoutItsControlCharacters) {
    ScratchDir dir;
    {
        std::ofstream log(dir.path + "/log");
        log << "(1.000000) far 123#11\n"
            << "(1.000000) far 123#\x1b]0;title\x07\x1b[2J\n"
            << "(1.000000) far 124#" << std::string(4 << 20, '7') << "\n"
            << "(1.000000) far 125#33\x1b[31m\n"
            << "(1.000000) far 7FF#\n";
    }
    for (const std::string& command : {"link " + bus(), "play " + bus() + "=far"}) {
        SCOPED_TRACE(command);
        auto dump = startDump(bus(), 2);
        auto tool = shell("exec \"$T\" " + command + " <" + dir.path + "/log");
        EXPECT_EQ(tool->finish(), 0) << tool->err;
        EXPECT_EQ(dump->finish(), 0);
        EXPECT_EQ(framesOf(dump->out, nameOf(bus())), (std::vector<std::string>{"123#11", "7FF#"}));
        EXPECT_EQ(tool->err.find_first_of("\x1b\x07"), std::string::npos) << tool->err;
        EXPECT_NE(tool->err.find("\\x1B"), std::string::npos) << tool->err;
        EXPECT_NE(tool->err.find("line 3 skipped"), std::string::npos) << tool->err;
        EXPECT_LT(tool->err.size(), 4096u);
    }
}

// gen -v and play -v whose reader has gone end at once, closing their ports, with their
// summary on standard error and status 0, as dump does: paced and at full speed, with a
// peer that acknowledges throughout and with one that leaves after the first frame (the
// transmit queue then fills, and the lines already written must still reach the reader).
TEST_F(ToolTest, GenAndPlayEndWhenTheirReaderGoes) {
    ScratchDir dir;
    {
        std::ofstream log(dir.path + "/log");
        for (int i = 0; i < 20000; ++i)
            log << "(1.000000) far 123#11\n";
    }
    const std::string rows[] = {
        "gen -v " + bus(),
        "gen -v -g 0 " + bus(),
        "play -v -t -g 0 -I " + dir.path + "/log " + bus() + "=far",
        "play -v -t -g 100 -I " + dir.path + "/log " + bus() + "=far",
    };
    for (const bool peerStays : {true, false}) {
        for (const std::string& command : rows) {
            SCOPED_TRACE(command + (peerStays ? ", a peer throughout" : ", a peer for one frame"));
            auto peer = peerStays ? shell("exec \"$T\" dump " + bus() + " >/dev/null") : startDump(bus(), 1);
            ASSERT_TRUE(peer->waitForError("connected to")) << peer->err;
            auto tool = shell("{ \"$T\" " + command + "; echo status $? >&2; } | head -1");
            EXPECT_EQ(tool->finish(), 0) << tool->err;
            EXPECT_NE(tool->err.find("status 0"), std::string::npos) << tool->err;
            EXPECT_NE(tool->err.find("frames sent"), std::string::npos) << tool->err;
            EXPECT_EQ(std::count(tool->out.begin(), tool->out.end(), '\n'), 1) << tool->out;
            if (peerStays) peer->interrupt();
            EXPECT_EQ(peer->finish(), 0) << peer->err;
        }
    }
}

// Every command that runs until it is told to ends in order on Ctrl+C and on SIGTERM,
// wherever it waits (a receive, a gen's or a play's hour-long gap, standard input that
// stays open): exit status 0, and its summary, where it has one, on standard error.
TEST_F(ToolTest, LongRunningCommandsEndInOrderOnInterruptAndTerminate) {
    ScratchDir dir;
    {
        std::ofstream log(dir.path + "/log");
        log << "(1.000000) far 123#11\n(3601.000000) far 123#22\n";
    }
    const struct {
        std::string command;
        int ports;           // "connected to" lines once it waits
        const char* summary; // on standard error at its end; nullptr: it has none
    } rows[] = {
        {"dump " + bus(), 1, "frames received"},
        {"gen -g 3600000 " + bus(), 1, "frames sent"},
        {"play -I " + dir.path + "/log " + bus() + "=far", 1, "frames sent"},
        {"bridge " + bus() + " " + bus("b"), 2, "frames read"},
        {"link " + bus() + " <>" + dir.path + "/in", 1, "frames out"},
        {"busload " + bus(), 1, nullptr},
    };
    ASSERT_EQ(::mkfifo((dir.path + "/in").c_str(), 0600), 0);
    for (const auto& row : rows)
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(row.command + (signal == SIGINT ? ", SIGINT" : ", SIGTERM"));
            auto tool = shell("exec \"$T\" " + row.command);
            ASSERT_TRUE(tool->waitForError("connected to", row.ports)) << tool->err;
            ::kill(tool->pid(), signal);
            EXPECT_EQ(tool->finish(), 0) << tool->err; // -1 when the signal killed it
            if (row.summary) {
                EXPECT_NE(tool->err.find(row.summary), std::string::npos) << tool->err;
            }
        }
}

} // namespace
