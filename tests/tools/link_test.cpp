// SPDX-License-Identifier: MIT
// qbe2650-can link: two buses joined over a byte stream, bad input skipped, and its end.
// Every test runs the tool as separate processes on buses of its own (CTest runs them in a
// private runtime folder).
#include "tool_test.h"

#include <csignal>
#include <cstdio>
#include <sys/stat.h>

namespace {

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

} // namespace
