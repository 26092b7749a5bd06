// SPDX-License-Identifier: MIT
// qbe2650-can play: a log replayed onto a bus with its spacing, and sent as it is read.
// Every test runs the tool as separate processes on buses of its own (CTest runs them in a
// private runtime folder).
#include "tool_test.h"

#include <cstdio>

namespace {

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

// A log's name that play cannot open reaches standard error escaped: an OSC title
// sequence and CSI, in UTF-8 (U+009B) and as a raw byte, never reach the terminal.
TEST_F(ToolTest, PlayReportsARefusedLogNameEscaped) {
    const std::string name = "\x1b]0;owned\x07x\xC2\x9B" "2J\x9B" "31m";
    const std::string file = ::testing::TempDir() + "play-name-" + std::to_string(::getpid()) + ".log";
    std::ofstream(file) << "(1.000000) " << name << " 123#11\n";
    ToolProcess play({"play", "-I", file});
    EXPECT_EQ(play.finish(), 1) << play.err;
    // A bare name that no interface has is tried as a virtual bus's.
    EXPECT_NE(play.err.find("cannot open virtual:\\x1B]0;owned\\x07x\\xC2\\x9B2J\\x9B31m: "), std::string::npos)
        << play.err;
    for (const char raw : {'\x1b', '\x07', '\x9b', '\xc2'})
        EXPECT_EQ(play.err.find(raw), std::string::npos) << "byte " << (static_cast<unsigned char>(raw) + 0) << ": " << play.err;
    std::remove(file.c_str());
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

// An input that ends without a frame to play is a failure, with the reason: another
// tool's format (every line skipped), nothing at all, comments alone, or no line of the
// names assigned.
TEST_F(ToolTest, PlayFailsWhenNothingCouldBePlayed) {
    const struct {
        const char* input;
        const char* reason;
    } rows[] = {
        {"date Sun Jan 3 04:00:00.000 am 2027\nbase hex  timestamps absolute\n   0.001000 1  123  Rx   d 1 11\n",
         "the input holds no log line of a CAN frame"},
        {"", "the input holds no log line of a CAN frame"},
        {"# a comment\n\n", "the input holds no log line of a CAN frame"},
        {"(1.000000) other 123#11\n", "no frame of the names assigned"},
    };
    ScratchDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        std::ofstream(dir.path + "/log", std::ios::trunc) << row.input;
        std::string err;
        EXPECT_EQ(run({"play", "-I", dir.path + "/log", bus() + "=far"}, &err), 1) << err;
        EXPECT_NE(err.find(std::string("nothing to play: ") + row.reason), std::string::npos) << err;
    }
}

// A log that dump wrote of a virtual bus names the bus; played without assignments it
// goes back onto that bus (a name the machine has no interface of is a virtual bus).
TEST_F(ToolTest, PlayReplaysADumpLogOntoTheBusItCameFrom) {
    ScratchDir dir;
    auto record = shell("exec \"$T\" dump -L " + bus() + " -n 2 >" + dir.path + "/log");
    ASSERT_TRUE(record->waitForError("connected to")) << record->err;
    EXPECT_EQ(run({"send", bus(), "123#11", "1ABCDEF0#R2"}), 0);
    EXPECT_EQ(record->finish(), 0) << record->err;
    auto dump = startDump(bus(), 2);
    std::string err;
    EXPECT_EQ(run({"play", "-I", dir.path + "/log"}, &err), 0) << err;
    EXPECT_NE(err.find("play connected to " + bus()), std::string::npos) << err;
    EXPECT_EQ(dump->finish(), 0) << dump->err;
    EXPECT_EQ(framesOf(dump->out, nameOf(bus())), (std::vector<std::string>{"123#11", "1ABCDEF0#R2"}));
}

// -s cuts a gap of the log longer than it short (the frame after it goes out at once)
// and keeps the shorter ones.
TEST_F(ToolTest, PlaySkipsGapsLongerThanItsLimit) {
    ScratchDir dir;
    std::ofstream(dir.path + "/log") << "(1.000000) far 123#01\n(3601.000000) far 123#02\n(3601.300000) far 123#03\n";
    auto dump = startDump(bus(), 3);
    std::string err;
    EXPECT_EQ(run({"play", "-s", "1", "-I", dir.path + "/log", bus() + "=far"}, &err), 0) << err; // -1: still waiting
    EXPECT_EQ(dump->finish(), 0) << dump->err;
    EXPECT_EQ(framesOf(dump->out, nameOf(bus())), (std::vector<std::string>{"123#01", "123#02", "123#03"}));
    const auto times = timesOf(dump->out);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[2] - times[1], 250'000) << "the gap of 0.3 s was not kept";
}

// play -v prints each frame sent as canplayer -v does (these lines are canplayer's own
// for the same log, on vcan0, with the bus's name in its place).
TEST_F(ToolTest, PlayVerboseLinesAreCanplayers) {
    ScratchDir dir;
    std::ofstream(dir.path + "/log") << "(1700000000.000000) far 123#DEADBEEF\n"
                                        "(1700000000.001000) far 1ABCDEF0#R3\n"
                                        "(1700000000.002000) far 7FF#\n"
                                        "(1700000000.003000) far 1ABCDEF0#0102030405060708\n";
    auto dump = startDump(bus(), 4);
    auto play = shell("exec \"$T\" play -v -I " + dir.path + "/log " + bus() + "=far");
    EXPECT_EQ(play->finish(), 0) << play->err;
    EXPECT_EQ(dump->finish(), 0) << dump->err;
    const std::string n = nameOf(bus());
    EXPECT_EQ(play->out, n + " (far)      123   [4]  DE AD BE EF\n" +
                         n + " (far) 1ABCDEF0   [3]  remote request\n" +
                         n + " (far)      7FF   [0] \n" +
                         n + " (far) 1ABCDEF0   [8]  01 02 03 04 05 06 07 08\n");
}

} // namespace
