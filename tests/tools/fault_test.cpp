// SPDX-License-Identifier: MIT
// qbe2650-can fault: the tool sets a fault on a wire bus, and ports of this process on the
// bus see what it did: the error codes of a CRC error, a transmitter driven bus-off, an
// ideal bus refused, bad command lines; the commands' summaries of the states their ports
// went through.
#include "QBE2650_CAN.h"
#include "tool_test.h"

#include <chrono>
#include <thread>

namespace {

CAN_PORT* openPort(const std::string& binding) {
    CAN_PORT* port = nullptr;
    char error[256] = "";
    EXPECT_EQ(CAN_Port_Open(binding.c_str(), &port, error, sizeof error), CAN_OK) << error;
    return port;
}

CAN_MSG frameWithId(uint32_t id) {
    CAN_MSG m{};
    m.ID = id;
    m.DLC = 2;
    return m;
}

TEST_F(ToolTest, FaultDestroysFramesAndDrivesANodeBusOff) {
    const std::string binding = bus();
    CAN_PORT* sender = openPort(binding);
    CAN_PORT* receiver = openPort(binding);
    ASSERT_TRUE(sender && receiver);
    std::string err;
    ASSERT_EQ(run({"fault", binding, "destroy", "crc", "-i", "123:7FF", "-n", "1"}, &err), 0) << err;
    CAN_MSG m = frameWithId(0x123);
    // The schedule knows at once that the fault destroys its first try: it waits, and
    // goes again.
    EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_SEND_PENDING);
    CAN_MSG got;
    ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, nullptr), CAN_OK);
    EXPECT_EQ(got.ID, 0x123u);
    uint8_t code = 0;
    ASSERT_EQ(CAN_Port_GetCANErrorCode(receiver, &code), CAN_OK);
    EXPECT_EQ(code, CAN_ERROR_CRC);
    EXPECT_EQ(CAN_Port_WaitSent(sender, 5000, nullptr), CAN_OK);

    ASSERT_EQ(run({"fault", binding, "bus-off", "-i", "200:7FF"}, &err), 0) << err;
    m = frameWithId(0x201);
    EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_OK); // does not match, and the bus is idle
    m = frameWithId(0x200);
    EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_SEND_PENDING); // behind it
    ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, nullptr), CAN_OK);
    EXPECT_EQ(got.ID, 0x201u);
    CAN_PORT_STATE state{}; // 0x200 drove it bus-off as it was to start
    ASSERT_EQ(CAN_Port_GetState(sender, &state), CAN_OK);
    EXPECT_EQ(state.State, CAN_STATE_BUS_OFF);
    int32_t waiting = 0;
    EXPECT_EQ(CAN_Port_WaitSent(sender, 0, &waiting), CAN_SEND_PENDING);
    EXPECT_EQ(waiting, 1);
    ASSERT_EQ(CAN_Port_Restart(sender), CAN_OK);
    ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, nullptr), CAN_OK); // after its recovery
    EXPECT_EQ(got.ID, 0x200u);
    CAN_Port_Close(receiver);
    CAN_Port_Close(sender);
}

// dump -e shows a wire bus's error frames as candump -e shows a controller's: a CRC error
// the fault command caused, before the frame that went again.
TEST_F(ToolTest, DumpShowsTheErrorFramesOfAFault) {
    const std::string binding = bus();
    CAN_PORT* sender = openPort(binding);
    ASSERT_NE(sender, nullptr);
    auto dump = std::make_unique<ToolProcess>(std::vector<std::string>{"dump", "-L", "-e", binding, "-n", "2"});
    ASSERT_TRUE(dump->waitForError("connected to")) << dump->err;
    std::string err;
    ASSERT_EQ(run({"fault", binding, "destroy", "crc", "-n", "1"}, &err), 0) << err;
    CAN_MSG m = frameWithId(0x123);
    EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_SEND_PENDING); // its first try is destroyed
    EXPECT_EQ(dump->finish(), 0) << dump->err;
    // CAN_ERR_FLAG | CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT; the CRC sequence as the
    // place; REC 1.
    EXPECT_EQ(framesOf(dump->out, nameOf(binding)),
              (std::vector<std::string>{"20000288#0000000800000001", "123#0000"}))
        << dump->out;
    CAN_Port_Close(sender);
}

// The commands' summaries name a port that left error-active during the run, with its
// state at the end: a lone sender error-passive for good, a sender the fault command drove
// bus-off, one that was error-passive and recovered once a node acknowledged; nothing on a
// bus where nothing went wrong.
TEST_F(ToolTest, SummariesSayWhenAPortWentErrorPassiveOrBusOff) {
    std::string err;
    const std::string lone = bus("-lone");
    EXPECT_EQ(run({"gen", lone, "-n", "5", "-g", "10", "-i"}, &err), 0) << err;
    EXPECT_NE(err.find("gen " + lone + " went error-passive; error-passive (TEC 128, REC 0) at the end"),
              std::string::npos)
        << err;

    const std::string binding = bus();
    CAN_PORT* receiver = openPort(binding);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(run({"send", binding, "123#11"}, &err), 0) << err;
    EXPECT_EQ(err.find(" went "), std::string::npos) << err;
    ASSERT_EQ(run({"fault", binding, "bus-off", "-i", "200:7FF"}, &err), 0) << err;
    EXPECT_EQ(run({"send", binding, "200#11"}, &err), 1) << err; // pending
    EXPECT_NE(err.find("send " + binding + " went bus-off; bus-off (TEC 256, REC 0) at the end"), std::string::npos)
        << err;
    CAN_Port_Close(receiver);

    const std::string later = bus("-later");
    ToolProcess gen({"gen", later, "-n", "150", "-g", "0"});
    ASSERT_TRUE(gen.waitForError("acknowledges")) << gen.err;
    // Error-passive after 16 tries, a few milliseconds of the bus; the summary looks
    // every 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver = openPort(later); // 150 frames acknowledged take TEC from 128 to 0
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(gen.finish(), 0) << gen.err;
    EXPECT_NE(gen.err.find("gen " + later + " went error-passive; error-active at the end"), std::string::npos)
        << gen.err;
    CAN_Port_Close(receiver);
}

// The fault command acknowledges nothing, not even the frame a lone sender keeps trying
// when it joins: the frame still waits after it, and goes to the first node that
// acknowledges. A port opened listen-only is so from the start on a virtual bus; a
// SocketCAN interface is not opened so.
TEST_F(ToolTest, FaultAcknowledgesNotEvenTheFrameThatWaitedForANode) {
    const std::string binding = bus();
    CAN_PORT* sender = openPort(binding);
    ASSERT_NE(sender, nullptr);
    // At 1 Mbit/s the lone frame's tries come every few dozen microseconds, so that a
    // fault command that joined as a plain node would meet one.
    int32_t fastest = -1;
    for (int32_t code = 0; code < CAN_BITRATE_CODES; ++code) {
        uint32_t rate = 0;
        if (CAN_Port_BitRate(code, &rate) == CAN_OK && rate == 1000000) fastest = code;
    }
    ASSERT_GE(fastest, 0);
    ASSERT_EQ(CAN_Port_SetCANSpeed(sender, fastest), CAN_OK);
    CAN_MSG m = frameWithId(0x123);
    ASSERT_EQ(CAN_Port_Send(sender, &m), CAN_SEND_PENDING); // alone: nobody acknowledges
    std::string err;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(run({"fault", binding, "-b", "1000000", "destroy", "crc", "-i", "7FF:7FF"}, &err), 0) << err;
    int32_t waiting = 0;
    EXPECT_EQ(CAN_Port_WaitSent(sender, 0, &waiting), CAN_SEND_PENDING);
    EXPECT_EQ(waiting, 1);
    CAN_PORT_STATS stats{};
    ASSERT_EQ(CAN_Port_GetStats(sender, &stats), CAN_OK);
    EXPECT_EQ(stats.Sent, 0u);

    CAN_PORT* watcher = nullptr;
    char error[256] = "";
    ASSERT_EQ(CAN_Port_OpenListenOnly(binding.c_str(), &watcher, error, sizeof error), CAN_OK) << error;
    ASSERT_EQ(CAN_Port_SetCANSpeed(watcher, fastest), CAN_OK);
    CAN_PORT_MODE mode{};
    ASSERT_EQ(CAN_Port_GetMode(watcher, &mode), CAN_OK);
    EXPECT_EQ(mode.ListenOnly, 1);
    EXPECT_EQ(CAN_Port_WaitSent(sender, 0, &waiting), CAN_SEND_PENDING);
    CAN_PORT* receiver = openPort(binding); // this one acknowledges
    ASSERT_NE(receiver, nullptr);
    ASSERT_EQ(CAN_Port_SetCANSpeed(receiver, fastest), CAN_OK);
    EXPECT_EQ(CAN_Port_WaitSent(sender, 5000, &waiting), CAN_OK);
    CAN_MSG got{};
    ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, nullptr), CAN_OK);
    EXPECT_EQ(got.ID, 0x123u);
    ASSERT_EQ(CAN_Port_Receive(watcher, &got, 5000, nullptr), CAN_OK); // it hears it all the same
    EXPECT_EQ(got.ID, 0x123u);
    CAN_Port_Close(receiver);
    CAN_Port_Close(watcher);
    CAN_Port_Close(sender);

    CAN_PORT* none = nullptr;
    EXPECT_EQ(CAN_Port_OpenListenOnly("socketcan:vcan0", &none, error, sizeof error), CAN_FAILED);
    EXPECT_NE(std::string(error).find("listen-only is its controller's mode"), std::string::npos) << error;
    EXPECT_EQ(none, nullptr);
}

TEST_F(ToolTest, FaultRefusesIdealBusesAndBadCommandLines) {
    std::string err;
    EXPECT_EQ(run({"fault", bus("-ideal") + "?ideal", "no-ack"}, &err), 1);
    EXPECT_NE(err.find("has no faults on demand"), std::string::npos) << err;
    const std::vector<std::vector<std::string>> bad = {
        {"fault", bus()},
        {"fault", bus(), "destroy"},
        {"fault", bus(), "destroy", "ack"},
        {"fault", bus(), "dominant", "0"},
        {"fault", bus(), "dominant", "10001"},
        {"fault", bus(), "shake"},
        {"fault", bus(), "no-ack", "-i", "123"},
        {"fault", bus(), "no-ack", "-n", "0"},
        {"fault", bus(), "no-ack", "-p", "0"},
    };
    for (const auto& args : bad) {
        EXPECT_EQ(run(args, &err), 2) << args.back();
        EXPECT_NE(err.find("qbe2650-can fault"), std::string::npos) << err;
    }
}

} // namespace
