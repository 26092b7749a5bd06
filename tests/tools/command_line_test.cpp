// SPDX-License-Identifier: MIT
// What every command of qbe2650-can shares: its command line, bindings, bit rate and help,
// its messages, closed standard streams, a reader that goes, and its end on a signal.
// Every test runs the tool as separate processes on buses of its own (CTest runs them in a
// private runtime folder).
#include "tool_test.h"

#include "QBE2650_CAN.h"

#include <csignal>
#include <cstdio>
#include <set>
#include <sys/stat.h>

namespace {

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
    {{"dump", "--bitrate", "fast", "@"}, "--bitrate needs a bit rate in bit/s, one of 12500"},
    {{"dump", "-b", "@", "@,100:700"}, "its frames would circle for ever"}, // the bridge onto a bus it reads
    {{"dump", "-B", "socketcan:qbe-none0", "@"}, "cannot turn off a SocketCAN interface's local loopback"},
    {{"dump", "-b", "@@fast", "virtual"}, "@ needs a bit rate"},
    {{"gen", "-b", "@"}, "-b: CAN FD's bit-rate switch"}, // cangen's -b
    {{"gen", "--bitrate", "0", "@"}, "--bitrate needs a bit rate"},
    {{"gen", "@", "--bitrate"}, "option --bitrate needs a value"},
    {{"bridge", "-b", "250001", "@", "@"}, "-b needs a bit rate"},
    {{"bridge", "@@250001", "@"}, "@ needs a bit rate in bit/s, one of 12500"},
    {{"link", "@@", }, "@ needs a bit rate"},
    {{"send", "--bitrate=1", "@", "123#11"}, "--bitrate needs a bit rate"},
    {{"dump", "@@fast,123:7FF"}, "@ needs a bit rate"},
    {{"play", "@@1=can0"}, "@ needs a bit rate"},
    {{"play", "-s", "0"}, "-s needs a number of seconds above 0"},
    {{"play", "-s", "soon"}, "-s needs a number of seconds"},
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
            if (!a.empty() && a[0] == '@') a = binding + a.substr(1); // "@,123" and "@@1" too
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
const char* const kBadForm = "the binding must be virtual, virtual:NAME, socketcan:IFNAME, socketcand://HOST[:PORT]/BUS, an interface name, 4 or 6";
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

// A runtime folder the library refuses (here one open to others) puts the bus in the
// fallback folder: the connect line says which and why, since a program given the
// refused folder would be on another bus. A folder it takes adds nothing.
TEST_F(ToolTest, ConnectLineSaysWhyTheRuntimeFolderWasRefused) {
    const std::string binding = bus();
    ScratchDir open;
    ASSERT_EQ(::chmod(open.path.c_str(), 0755), 0);
    std::string err;
    {
        ScopedVariable runtime("XDG_RUNTIME_DIR", open.path.c_str());
        EXPECT_EQ(run({"dump", binding, "-T", "50"}, &err), 0) << err;
    }
    EXPECT_NE(err.find("dump connected to " + binding + " (250000 bit/s) in /"), std::string::npos) << err;
    EXPECT_NE(err.find("(XDG_RUNTIME_DIR=" + open.path + " refused: "), std::string::npos) << err;
    EXPECT_TRUE(open.files().empty());
    EXPECT_EQ(run({"dump", binding, "-T", "50"}, &err), 0) << err;
    EXPECT_NE(err.find("dump connected to " + binding + " (250000 bit/s)\n"), std::string::npos) << err;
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
        if (std::string(command) == "busload") continue; // canbusload's own BINDING@BITRATE
        const std::string b = block(help.out, "  BINDING@BITRATE, --bitrate BITRATE", "do not hear each other.");
        EXPECT_FALSE(b.empty()) << command << ":\n" << help.out;
        if (rate.empty()) rate = b;
        EXPECT_EQ(b, rate) << command;
        // The old -b BITRATE where it means nothing else in the command's peer.
        const bool oldB = std::set<std::string>{"send", "play", "bridge", "link"}.count(command) == 1;
        EXPECT_EQ(help.out.find("  -b BITRATE  the same as --bitrate") != std::string::npos, oldB) << command;
    }
    ToolProcess unknown({"help", "nosuch"});
    EXPECT_EQ(unknown.finish(), 2);
}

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

// Nodes at different bit rates do not hear each other. Every command takes the rate as
// canbusload writes it, BINDING@BITRATE, and --bitrate for all its ports; send, play,
// bridge and link keep the old -b.
TEST_F(ToolTest, BitRateOnEveryCommand) {
    const std::string binding = bus(), far = bus("far"), slow = bus("slow");
    ToolProcess dump({"dump", "-L", binding + "@500000,100:700", "-n", "6"});
    ASSERT_TRUE(dump.waitForError("connected to " + binding + " (500000 bit/s)")) << dump.err;
    std::string err;
    EXPECT_EQ(run({"send", binding, "100#00"}, &err), 1); // at the default rate: nobody acknowledges
    EXPECT_NE(err.find("result 2 (pending"), std::string::npos) << err;
    EXPECT_EQ(run({"send", binding + "@500000", "101#01"}, &err), 0) << err;
    EXPECT_EQ(run({"send", "-b", "500000", binding, "102#02"}, &err), 0) << err;
    EXPECT_EQ(run({"gen", "--bitrate", "500000", binding, "-n", "1", "-I", "103", "-L", "1", "-D", "03"}, &err), 0)
        << err;
    ScratchDir dir;
    std::ofstream(dir.path + "/log") << "(1700000000.000000) lab 104#04\n";
    EXPECT_EQ(run({"play", "-I", dir.path + "/log", binding + "@500000=lab"}, &err), 0) << err;
    auto link = shell("echo '(1.0) x 105#05' | exec \"$T\" link --bitrate=500000 " + binding + " >/dev/null");
    EXPECT_EQ(link->finish(), 0) << link->err;
    // A bridge between two rates: its sides' own rates before --bitrate.
    ToolProcess bridge({"bridge", "--bitrate", "125000", slow, binding + "@500000"});
    ASSERT_TRUE(bridge.waitForError("(125000 bit/s)")) << bridge.err;
    ASSERT_TRUE(bridge.waitForError("(500000 bit/s)")) << bridge.err;
    EXPECT_EQ(run({"send", slow + "@125000", "106#06"}, &err), 0) << err;
    EXPECT_EQ(dump.finish(), 0) << dump.err;
    EXPECT_EQ(framesOf(dump.out, nameOf(binding)),
              (std::vector<std::string>{"101#01", "102#02", "103#03", "104#04", "105#05", "106#06"}));
    bridge.interrupt();
    EXPECT_EQ(bridge.finish(), 0) << bridge.err;
    ToolProcess load({"busload", "--bitrate", "500000", binding, far + "@125000"});
    EXPECT_TRUE(load.waitForError("busload connected to " + binding + " (500000 bit/s)")) << load.err;
    EXPECT_TRUE(load.waitForError("busload connected to " + far + " (125000 bit/s)")) << load.err;
    load.interrupt();
    EXPECT_EQ(load.finish(), 0) << load.err;
}

// The old "-b BITRATE" where -b now means what it does in candump (dump's bridge),
// canbusload (busload's bar graph) and cangen (gen's CAN FD switch): the rate is then
// taken for a binding or refused, and the message says where a bit rate goes.
TEST_F(ToolTest, OldDashBBitRateSaysWhereTheRateGoes) {
    const std::string binding = bus();
    struct Habit {
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    const Habit habits[] = {
        {{"dump", "-b", "500000", binding, "-T", "100"}, 1,
         "cannot open 500000: SocketCAN interface '500000' does not exist"},
        {{"busload", "-b", "500000", binding}, 1, "cannot open 500000: SocketCAN interface '500000' does not exist"},
        {{"gen", "-b", "500000", binding, "-n", "1"}, 2, "-b: CAN FD's bit-rate switch"},
    };
    for (const Habit& habit : habits) {
        std::string err;
        EXPECT_EQ(run(habit.args, &err), habit.status) << habit.args[0] << ": " << err;
        EXPECT_NE(err.find(habit.said), std::string::npos) << habit.args[0] << ": " << err;
        EXPECT_NE(err.find(habit.status == 1 ? "BINDING@500000, or --bitrate 500000" : "BINDING@BITRATE or --bitrate"),
                  std::string::npos)
            << habit.args[0] << ": " << err;
    }
    // A binding that is not a bit rate gets no such hint.
    std::string err;
    EXPECT_EQ(run({"send", "500001", "123#11"}, &err), 1) << err;
    EXPECT_EQ(err.find("a bit rate goes"), std::string::npos) << err;
}

// --version names each version: the tool's, the device library's (its file's) and the
// classic interface's (what CAN_Get_DLL_Version reports).
TEST_F(ToolTest, VersionNamesTheToolTheLibraryAndTheClassicInterface) {
    ToolProcess version({"--version"});
    EXPECT_EQ(version.finish(), 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(version.out, m,
                                 std::regex("qbe2650-can \\d+\\.\\d+\\.\\d+\\.\\d+\n"
                                            "device library libQBE2650_CAN (\\d+\\.\\d+\\.\\d+)\n"
                                            "classic interface (\\d+\\.\\d+) \\(CAN_Get_DLL_Version\\)\n")))
        << version.out;
    EXPECT_EQ("libQBE2650_CAN.so." + m[1].str(), QBE_LIBRARY_FILE_NAME);
    int32_t major = 0, minor = 0;
    ASSERT_EQ(CAN_Get_DLL_Version(&major, &minor), CAN_OK);
    EXPECT_EQ(m[2].str(), std::to_string(major) + "." + std::to_string(minor));
}

// Habits of candump, cangen and canplayer users that mean nothing on a port are
// accepted: error frames asked of a virtual bus (where none come), -x, comment lines.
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
    // Both bindings are one bus: each frame twice, in order, and no error frame.
    EXPECT_EQ(framesOf(dump.out, nameOf(binding)), (std::vector<std::string>{"101#01", "101#01", "102#02"}));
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
// stays open, a FIFO nobody writes): exit status 0, its summary, where it has one, on
// standard error, and its bus file removed with its port.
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
        {"play " + bus() + "=far <>" + dir.path + "/in", 1, "frames sent"},
        {"play -I " + dir.path + "/in " + bus() + "=far", 1, "frames sent"},
        {"busload " + bus(), 1, nullptr},
    };
    CAN_PORT_INFO info{};
    ASSERT_EQ(CAN_Port_Describe(bus().c_str(), &info, nullptr, 0), CAN_OK);
    const std::string busFile = std::string(info.Folder) + "/" + info.Name + ".bus";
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
            EXPECT_FALSE(std::filesystem::exists(busFile)) << busFile;
        }
}


// An output that cannot take what is written (a full file system, as /dev/full is) ends
// every command that writes one with the reason on standard error and status 1; link
// counts out only what reached it. A reader that goes (EPIPE) stays a clean end.
TEST_F(ToolTest, AFailedOutputIsReportedAndAReaderThatGoesIsNot) {
    ScratchDir dir;
    std::ofstream(dir.path + "/log") << "(1.000000) far 123#11\n(1.000100) far 123#22\n";
    ASSERT_EQ(::mkfifo((dir.path + "/in").c_str(), 0600), 0);
    const std::string rows[] = {
        "dump -n 1 " + bus(),
        "gen -v -n 2 " + bus(),
        "play -v -I " + dir.path + "/log " + bus() + "=far",
        "busload " + bus(),
        "link " + bus() + " <>" + dir.path + "/in",
    };
    for (const bool full : {true, false})
        for (const std::string& command : rows) {
            SCOPED_TRACE(command + (full ? " >/dev/full" : " | head -c 1"));
            auto peer = shell("exec \"$T\" dump " + bus() + " >/dev/null");
            ASSERT_TRUE(peer->waitForError("connected to")) << peer->err;
            auto tool = full ? shell("exec \"$T\" " + command + " >/dev/full")
                             : shell("{ \"$T\" " + command + "; echo status $? >&2; } | head -c 1 >/dev/null");
            ASSERT_TRUE(tool->waitForError("connected to")) << tool->err;
            EXPECT_EQ(run({"send", bus(), "123#11"}), 0);
            if (full) {
                EXPECT_EQ(tool->finish(), 1) << tool->err;
                EXPECT_NE(tool->err.find("cannot write: No space left on device"), std::string::npos) << tool->err;
                if (command.rfind("link", 0) == 0) {
                    EXPECT_NE(tool->err.find(": 0 frames out, "), std::string::npos) << tool->err;
                }
            } else {
                EXPECT_EQ(tool->finish(), 0) << tool->err;
                EXPECT_NE(tool->err.find("status 0"), std::string::npos) << tool->err;
                EXPECT_EQ(tool->err.find("cannot write"), std::string::npos) << tool->err;
            }
            peer->interrupt();
            EXPECT_EQ(peer->finish(), 0) << peer->err;
        }
}

} // namespace
