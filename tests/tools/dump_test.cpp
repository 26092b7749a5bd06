// SPDX-License-Identifier: MIT
// qbe2650-can dump: its layouts, filters, colours, log files, the merge of several bindings
// in bus-time order, its counts of lost frames and how it ends.
// Every test runs the tool as separate processes on buses of its own (CTest runs them in a
// private runtime folder).
#include "tool_test.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>

namespace {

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


// -b BINDING sends every frame the dump takes, past its filters, on one more binding as
// candump's bridge mode does, from a port of its own there; -B does the same on a virtual
// bus, where every node is on the bus and there is no local loopback to leave out.
TEST_F(ToolTest, DumpBridgesWhatItTakesToAnotherBinding) {
    for (const char* option : {"-b", "-B"}) {
        SCOPED_TRACE(option);
        const std::string from = bus("from"), to = bus("to");
        auto far = startDump(to, 2);
        ToolProcess dump({"dump", "-L", option, to + "@250000", from + ",100:700", "-n", "2"});
        ASSERT_TRUE(dump.waitForError("connected to", 2)) << dump.err;
        EXPECT_EQ(run({"send", from, "101#01", "201#02", "102#03"}), 0);
        EXPECT_EQ(dump.finish(), 0) << dump.err;
        EXPECT_EQ(far->finish(), 0) << far->err;
        EXPECT_EQ(framesOf(dump.out, nameOf(from)), (std::vector<std::string>{"101#01", "102#03"}));
        EXPECT_EQ(framesOf(far->out, nameOf(to)), (std::vector<std::string>{"101#01", "102#03"}));
        EXPECT_NE(dump.err.find("dump bridge to " + to + ": 2 frames: 2 relayed, 0 pending, 0 refused"),
                  std::string::npos)
            << dump.err;
    }
}


// A dump of two buses stopped (SIGSTOP) for 1.5 s while both carry frames still gives
// one stream in bus-time order once it goes on: the stall is no sign that the other
// port's thread starved, and each port has its turn again before the frames of the
// first to run go out.
TEST_F(ToolTest, DumpKeepsBusTimeOrderAfterAStall) {
    const std::string a = bus("a"), b = bus("b");
    constexpr int kEach = 600;
    ToolProcess dump({"dump", "-L", a, b, "-n", std::to_string(2 * kEach)});
    ASSERT_TRUE(dump.waitForError("connected to", 2)) << dump.err;
    ToolProcess genA({"gen", a, "-g", "2", "-n", std::to_string(kEach), "-I", "i", "-L", "0"});
    ToolProcess genB({"gen", b, "-g", "2", "-n", std::to_string(kEach), "-I", "i", "-L", "0"});
    ::usleep(300'000);
    ::kill(dump.pid(), SIGSTOP);
    ::usleep(1'500'000);
    ::kill(dump.pid(), SIGCONT);
    EXPECT_EQ(genA.finish(), 0) << genA.err;
    EXPECT_EQ(genB.finish(), 0) << genB.err;
    EXPECT_EQ(dump.finish(), 0) << dump.err;
    const auto times = timesOf(dump.out);
    ASSERT_EQ(times.size(), 2u * kEach) << dump.err;
    int backwards = 0;
    for (size_t i = 1; i < times.size(); ++i)
        backwards += times[i] < times[i - 1];
    EXPECT_EQ(backwards, 0);
}

} // namespace
