// SPDX-License-Identifier: MIT
// qbe2650-can send: frames as typed, checked in a dump's output, and the exit status when one is not sent.
// Every test runs the tool as separate processes on buses of its own (CTest runs them in a
// private runtime folder).
#include "tool_test.h"

namespace {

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

// Alone on its bus, send reports each pending frame and says once why: no other node
// acknowledges at its bit rate.
TEST_F(ToolTest, SendAloneOnItsBusSaysWhyOnce) {
    std::string err;
    EXPECT_EQ(run({"send", bus() + "@125000", "123#11", "124#22"}, &err), 1);
    EXPECT_NE(err.find("123#11 not sent on " + bus() + ": result 2"), std::string::npos) << err;
    EXPECT_NE(err.find("124#22 not sent on " + bus() + ": result 2"), std::string::npos) << err;
    const std::string why = "send: no other node on " + bus() + " acknowledges at 125000 bit/s";
    EXPECT_NE(err.find(why), std::string::npos) << err;
    EXPECT_EQ(err.find(why), err.rfind(why)) << err;
}

} // namespace
