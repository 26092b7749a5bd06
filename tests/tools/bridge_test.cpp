// SPDX-License-Identifier: MIT
// qbe2650-can bridge: two buses relayed both ways, its counts, and the pairs it refuses.
// Every test runs the tool as separate processes on buses of its own (CTest runs them in a
// private runtime folder).
#include <algorithm>
#include "tool_test.h"

namespace {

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
    // The relayed frame and the side's own one race each other onto the bus, so their
    // order on it is not the test's to say.
    auto sorted = [](std::vector<std::string> frames) {
        std::sort(frames.begin(), frames.end());
        return frames;
    };
    EXPECT_EQ(sorted(framesOf(dumpA->out, nameOf(a))), (std::vector<std::string>{"111#A1", "1BBBBBBB#B2B2"}));
    EXPECT_EQ(sorted(framesOf(dumpB->out, nameOf(b))), (std::vector<std::string>{"111#A1", "1BBBBBBB#B2B2"}));

    bridge.interrupt();
    EXPECT_EQ(bridge.finish(), 0) << bridge.err;
    EXPECT_NE(bridge.err.find("bridge " + a + " -> " + b + ": 1 frames read: 1 relayed, 0 pending, 0 refused"),
              std::string::npos)
        << bridge.err;
    EXPECT_NE(bridge.err.find("bridge " + b + " -> " + a + ": 1 frames read: 1 relayed, 0 pending, 0 refused"),
              std::string::npos)
        << bridge.err;
}

// bridge -e takes a wire bus's error frames (three CRC errors its port saw as a
// receiver) and, towards a virtual bus that cannot carry them, drops them and counts
// them on a line of their own: none reaches the far side as a data frame, and the
// frames' line counts only the frame.
TEST_F(ToolTest, BridgeDropsErrorFramesIntoAVirtualBus) {
    const std::string from = bus("from"), to = bus("to");
    ToolProcess bridge({"bridge", "-e", from, to});
    ASSERT_TRUE(bridge.waitForError("connected to", 2)) << bridge.err;
    auto dump = startDump(to, 1);
    std::string err;
    EXPECT_EQ(run({"fault", "-n", "3", from, "destroy", "crc"}, &err), 0) << err;
    EXPECT_EQ(run({"send", from, "123#11"}, &err), 0) << err;
    EXPECT_EQ(dump->finish(), 0) << dump->err;
    EXPECT_EQ(framesOf(dump->out, nameOf(to)), std::vector<std::string>{"123#11"});
    bridge.interrupt();
    EXPECT_EQ(bridge.finish(), 0) << bridge.err;
    for (const std::string& line :
         {"bridge " + from + " -> " + to + ": 1 frames read: 1 relayed, 0 pending, 0 refused\n",
          "bridge " + from + " -> " + to + ": 3 error frames read: 0 relayed, 0 pending, 0 refused, 3 dropped (" + to +
              " cannot carry error frames)\n",
          "bridge " + to + " -> " + from + ": 0 error frames read: 0 relayed, 0 pending, 0 refused, 0 dropped\n"})
        EXPECT_NE(bridge.err.find(line), std::string::npos) << line << bridge.err;
}

TEST_F(ToolTest, BridgeEndsWhenASideCannotBeOpened) {
    std::string err;
    EXPECT_EQ(run({"bridge", bus(), "socketcan:qbe-none0"}, &err), 1);
    EXPECT_NE(err.find("cannot open socketcan:qbe-none0"), std::string::npos) << err;
}

} // namespace
