// SPDX-License-Identifier: MIT
// The wire bus through the port interface, with the sender in a process of its own:
// frame times on the bus's clock, results, a lone node's mailboxes, and the kind of a bus.
#include "QBE2650_CAN.h"
#include "sending.h"

#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>

#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string busName(const char* what) {
    return "wire-" + std::string(what) + "-" + std::to_string(::getpid());
}

CAN_PORT* open(const std::string& binding) {
    CAN_PORT* port = nullptr;
    char error[256] = "";
    EXPECT_EQ(CAN_Port_Open(binding.c_str(), &port, error, sizeof error), CAN_OK) << error;
    return port;
}

CAN_MSG frame(uint32_t id, uint16_t dlc, uint8_t seed) {
    CAN_MSG m{};
    m.ID = id;
    m.DLC = dlc;
    for (int i = 0; i < 8; ++i)
        m.Data[i] = static_cast<uint8_t>(seed * 37 + i * 11);
    return m;
}

// Runs `body` in a child process; its exit status.
template <class Body>
int inChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

constexpr int kCode1M = 15;

// Another process sends frames as fast as the bus takes them (waiting for a mailbox when
// the three are full): each goes out, in order, and the receiver's times are never closer
// than the later frame's exact bits at 1 Mbit/s.
TEST(WireBus, FramesTakeTheirBitsAcrossProcesses) {
    const std::string binding = "virtual:" + busName("bits") + "?wire";
    CAN_PORT* receiver = open(binding);
    ASSERT_NE(receiver, nullptr);
    ASSERT_EQ(CAN_Port_SetCANSpeed(receiver, kCode1M), CAN_OK);
    constexpr int kFrames = 300;
    const int status = inChild([&] {
        CAN_PORT* sender = nullptr;
        if (CAN_Port_Open(binding.c_str(), &sender, nullptr, 0) != CAN_OK) return 1;
        if (CAN_Port_SetCANSpeed(sender, kCode1M) != CAN_OK) return 2;
        for (int i = 0; i < kFrames; ++i) {
            const CAN_MSG m = frame(0x100 + (i % 7) * 0x101 % 0x800, static_cast<uint16_t>(i % 9), static_cast<uint8_t>(i));
            const int32_t r = CAN_Port_SendTimeout(sender, &m, 5000);
            if (r != CAN_OK && r != CAN_SEND_PENDING) return 3;
        }
        if (CAN_Port_WaitSent(sender, 5000, nullptr) != CAN_OK) return 4; // before the close drops them
        CAN_Port_Close(sender);
        return 0;
    });
    EXPECT_EQ(status, 0);
    uint64_t last = 0;
    int got = 0;
    CAN_MSG m;
    uint64_t timeNs = 0;
    while (CAN_Port_Receive(receiver, &m, 0, &timeNs) == CAN_OK) {
        const CAN_MSG sent = frame(0x100 + (got % 7) * 0x101 % 0x800, static_cast<uint16_t>(got % 9),
                                   static_cast<uint8_t>(got));
        ASSERT_EQ(m.ID, sent.ID) << "frame " << got;
        ASSERT_EQ(m.DLC, sent.DLC) << "frame " << got;
        uint32_t bits = 0;
        ASSERT_EQ(CAN_Port_FrameBits(&m, CAN_BITS_EXACT, &bits), CAN_OK);
        if (got > 0) {
            ASSERT_GE(timeNs - last, uint64_t{bits} * 1000) << "frame " << got;
        }
        last = timeNs;
        ++got;
    }
    EXPECT_EQ(got, kFrames);
    CAN_Port_Close(receiver);
}

// A node alone: its frames wait in the three mailboxes (2), the fourth finds them full
// (3), its controller reports the acknowledgement error; a node that joins takes the
// three, in order, and the sender's error code clears.
TEST(WireBus, LoneNodeKeepsItsFramesUntilANodeJoins) {
    const std::string binding = "virtual:" + busName("lone") + "?wire";
    CAN_PORT* sender = open(binding);
    ASSERT_NE(sender, nullptr);
    for (int i = 0; i < 3; ++i) {
        const CAN_MSG m = frame(0x200 + i, 2, static_cast<uint8_t>(i));
        EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_SEND_PENDING);
    }
    const CAN_MSG fourth = frame(0x210, 2, 9);
    EXPECT_EQ(CAN_Port_Send(sender, &fourth), CAN_SEND_FULL);
    int32_t waiting = 0;
    EXPECT_EQ(CAN_Port_WaitSent(sender, 20, &waiting), CAN_SEND_PENDING);
    EXPECT_EQ(waiting, 3);
    uint8_t code = 0; // the first try ended unacknowledged one frame time after it began
    ASSERT_EQ(CAN_Port_GetCANErrorCode(sender, &code), CAN_OK);
    EXPECT_EQ(code, 0x30);

    CAN_PORT* receiver = open(binding);
    ASSERT_NE(receiver, nullptr);
    CAN_MSG m;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(CAN_Port_Receive(receiver, &m, 5000, nullptr), CAN_OK) << "frame " << i;
        EXPECT_EQ(m.ID, 0x200u + i);
    }
    const CAN_MSG next = frame(0x220, 1, 1);
    EXPECT_EQ(CAN_Port_Send(sender, &next), CAN_OK);
    ASSERT_EQ(CAN_Port_GetCANErrorCode(sender, &code), CAN_OK);
    EXPECT_EQ(code, 0x00);
    CAN_Port_Close(receiver);
    CAN_Port_Close(sender);
}

// A frame answered 1 is on the bus and acknowledged: its receivers get it once, whatever
// its sender does next. One that leaves for another rate at once does not send it again
// there; one that closes at once does not take it back.
TEST(WireBus, AFrameThatWentOnTheBusArrivesOnceWhateverItsSenderDoesNext) {
    const std::string binding = "virtual:" + busName("after") + "?wire";
    CAN_PORT* here = open(binding);
    CAN_PORT* there = open(binding);
    ASSERT_TRUE(here && there);
    ASSERT_EQ(CAN_Port_SetCANSpeed(there, 14), CAN_OK); // 500 kbit/s
    CAN_MSG got;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "a new rate" : "closed");
        CAN_PORT* sender = open(binding);
        ASSERT_NE(sender, nullptr);
        const CAN_MSG m = frame(0x123, 8, static_cast<uint8_t>(round));
        ASSERT_EQ(CAN_Port_Send(sender, &m), CAN_OK); // 250 kbit/s: on the bus for 0.44 ms
        if (round == 0) {
            ASSERT_EQ(CAN_Port_SetCANSpeed(sender, 14), CAN_OK);
        } else {
            CAN_Port_Close(sender);
        }
        ASSERT_EQ(CAN_Port_Receive(here, &got, 5000, nullptr), CAN_OK);
        EXPECT_EQ(got.Data[0], m.Data[0]);
        EXPECT_EQ(CAN_Port_Receive(here, &got, 100, nullptr), CAN_TIMEOUT);
        EXPECT_EQ(CAN_Port_Receive(there, &got, 100, nullptr), CAN_TIMEOUT) << "sent again at the new rate";
        if (round == 0) {
            CAN_PORT_STATS stats{};
            ASSERT_EQ(CAN_Port_GetStats(sender, &stats), CAN_OK);
            EXPECT_EQ(stats.Sent, 1u);
            CAN_Port_Close(sender);
        }
    }
    CAN_Port_Close(there);
    CAN_Port_Close(here);
}

// A bus is of the kind its first node gave it: asking for the other kind is refused with
// the reason, a binding without a kind joins it, and the binding keeps the kind asked for.
TEST(WireBus, KindOfABus) {
    const std::string name = busName("kind");
    CAN_PORT* wire = open("virtual:" + name + "?wire");
    ASSERT_NE(wire, nullptr);
    CAN_PORT* refused = nullptr;
    char error[256] = "";
    EXPECT_EQ(CAN_Port_Open(("virtual:" + name + "?ideal").c_str(), &refused, error, sizeof error), CAN_FAILED);
    EXPECT_NE(std::string(error).find("is a wire bus"), std::string::npos) << error;
    CAN_PORT* plain = open("virtual:" + name);
    ASSERT_NE(plain, nullptr);
    const CAN_MSG m = frame(0x10, 0, 0);
    EXPECT_EQ(CAN_Port_Send(plain, &m), CAN_OK);
    uint64_t timeNs = 0;
    CAN_MSG got;
    EXPECT_EQ(CAN_Port_Receive(wire, &got, 5000, &timeNs), CAN_OK);
    CAN_PORT_INFO info{};
    ASSERT_EQ(CAN_Port_GetInfo(wire, &info), CAN_OK);
    EXPECT_EQ(std::string(info.Binding), "virtual:" + name + "?wire");
    EXPECT_EQ(std::string(info.Name), name);
    CAN_Port_Close(plain);
    CAN_Port_Close(wire);

    // Once everyone left, the next first node chooses again.
    CAN_PORT* ideal = open("virtual:" + name + "?ideal");
    ASSERT_NE(ideal, nullptr);
    CAN_Port_Close(ideal);
}

CAN_PORT_STATE stateOf(CAN_PORT* port) {
    CAN_PORT_STATE s{-1, 0, 0};
    EXPECT_EQ(CAN_Port_GetState(port, &s), CAN_OK);
    return s;
}

// A node alone counts 8 per try and is error-passive after 16 of them, and stays there
// (a listen-only node acknowledges nothing); once a node that acknowledges joins, each
// frame that goes out takes 1 from its TEC, back to error-active below 96.
TEST(WireBus, LoneNodeGoesErrorPassiveAndBack) {
    const std::string binding = "virtual:" + busName("passive") + "?wire";
    CAN_PORT* lone = open(binding);
    ASSERT_NE(lone, nullptr);
    ASSERT_EQ(CAN_Port_SetCANSpeed(lone, kCode1M), CAN_OK);
    CAN_PORT* listener = open(binding);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(CAN_Port_SetListenOnly(listener, 1), CAN_OK);
    ASSERT_EQ(CAN_Port_SetCANSpeed(listener, kCode1M), CAN_OK);
    const CAN_MSG m = frame(0x321, 8, 1);
    EXPECT_EQ(CAN_Port_Send(listener, &m), CAN_FAILED); // listen-only sends nothing
    EXPECT_EQ(CAN_Port_Send(lone, &m), CAN_SEND_PENDING);
    CAN_PORT_STATE s = stateOf(lone);
    for (int i = 0; i < 1000 && s.State != CAN_STATE_ERROR_PASSIVE; ++i) {
        EXPECT_EQ(s.TxErrors % 8, 0u);
        EXPECT_EQ(s.State, s.TxErrors >= 96 ? CAN_STATE_ERROR_WARNING : CAN_STATE_ERROR_ACTIVE);
        ::usleep(1000);
        s = stateOf(lone);
    }
    EXPECT_EQ(s.State, CAN_STATE_ERROR_PASSIVE);
    EXPECT_EQ(s.TxErrors, 128u);
    ::usleep(20000); // hundreds more tries
    s = stateOf(lone);
    EXPECT_EQ(s.State, CAN_STATE_ERROR_PASSIVE);
    EXPECT_EQ(s.TxErrors, 128u);
    CAN_MSG got;
    EXPECT_EQ(CAN_Port_Receive(listener, &got, 0, nullptr), CAN_TIMEOUT);

    CAN_PORT* partner = open(binding);
    ASSERT_NE(partner, nullptr);
    ASSERT_EQ(CAN_Port_SetCANSpeed(partner, kCode1M), CAN_OK);
    ASSERT_EQ(CAN_Port_Receive(partner, &got, 5000, nullptr), CAN_OK);
    EXPECT_EQ(got.ID, 0x321u);
    ASSERT_EQ(CAN_Port_Receive(listener, &got, 5000, nullptr), CAN_OK);
    EXPECT_EQ(got.ID, 0x321u);
    s = stateOf(lone);
    EXPECT_EQ(s.State, CAN_STATE_ERROR_WARNING);
    EXPECT_EQ(s.TxErrors, 127u);
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(qbe::test::sendAndWait(lone, m), CAN_OK) << i;
    s = stateOf(lone);
    EXPECT_EQ(s.State, CAN_STATE_ERROR_ACTIVE);
    EXPECT_EQ(s.TxErrors, 95u);
    EXPECT_EQ(stateOf(partner).RxErrors, 0u);
    EXPECT_EQ(CAN_Port_Restart(lone), CAN_FAILED); // not bus-off
    CAN_Port_Close(partner);
    CAN_Port_Close(listener);
    CAN_Port_Close(lone);
}

// On the ideal bus a port is always error-active with no errors counted, and a
// listen-only port acknowledges nothing there either.
TEST(WireBus, IdealBusStateAndListenOnly) {
    const std::string binding = "virtual:" + busName("ideal") + "?ideal";
    CAN_PORT* sender = open(binding);
    CAN_PORT* listener = open(binding);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(CAN_Port_SetListenOnly(listener, 1), CAN_OK);
    EXPECT_EQ(CAN_Port_SetListenOnly(listener, 2), CAN_FAILED);
    const CAN_MSG m = frame(0x42, 1, 0);
    EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_SEND_PENDING);
    CAN_MSG got;
    EXPECT_EQ(CAN_Port_Receive(listener, &got, 0, nullptr), CAN_TIMEOUT);
    ASSERT_EQ(CAN_Port_SetListenOnly(listener, 0), CAN_OK); // it acknowledges the waiting frame
    EXPECT_EQ(CAN_Port_Receive(listener, &got, 5000, nullptr), CAN_OK);
    const CAN_PORT_STATE s = stateOf(sender);
    EXPECT_EQ(s.State, CAN_STATE_ERROR_ACTIVE);
    EXPECT_EQ(s.TxErrors + s.RxErrors, 0u);
    EXPECT_EQ(CAN_Port_GetState(sender, nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_SetRestart(sender, -2), CAN_FAILED);
    // What each port set reads back, its own only.
    ASSERT_EQ(CAN_Port_SetListenOnly(listener, 1), CAN_OK);
    ASSERT_EQ(CAN_Port_SetRestart(sender, 250), CAN_OK);
    CAN_PORT_MODE senderMode{-1, -2}, listenerMode{-1, -2};
    ASSERT_EQ(CAN_Port_GetMode(sender, &senderMode), CAN_OK);
    ASSERT_EQ(CAN_Port_GetMode(listener, &listenerMode), CAN_OK);
    EXPECT_EQ(senderMode.ListenOnly, 0);
    EXPECT_EQ(senderMode.RestartMs, 250);
    EXPECT_EQ(listenerMode.ListenOnly, 1);
    EXPECT_EQ(listenerMode.RestartMs, -1);
    EXPECT_EQ(CAN_Port_GetMode(sender, nullptr), CAN_FAILED);
    CAN_Port_Close(listener);
    CAN_Port_Close(sender);
}

CAN_FAULT fault(int32_t kind, int32_t error, uint32_t id, int32_t count) {
    CAN_FAULT f{};
    f.Kind = kind;
    f.Error = error;
    f.ID = id;
    f.Mask = 0x7FF;
    f.Count = count;
    return f;
}

uint8_t errorCodeOf(CAN_PORT* port) {
    uint8_t code = 0xEE;
    EXPECT_EQ(CAN_Port_GetCANErrorCode(port, &code), CAN_OK);
    return code;
}

uint64_t realtimeNowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Faults on demand from a third port: a CRC error the receiver sees (the frame goes
// again and is acknowledged), then bit errors the transmitter sees until it is bus-off
// after 32 of them, and its recovery 128 x 11 bit times after it may restart.
TEST(WireBus, FaultsOnDemandToBusOffAndRecovery) {
    const std::string binding = "virtual:" + busName("faults") + "?wire";
    CAN_PORT* sender = open(binding);
    CAN_PORT* receiver = open(binding);
    CAN_PORT* disturber = open(binding);
    ASSERT_TRUE(sender && receiver && disturber);
    for (CAN_PORT* p : {sender, receiver, disturber})
        ASSERT_EQ(CAN_Port_SetCANSpeed(p, kCode1M), CAN_OK);
    ASSERT_EQ(CAN_Port_SetListenOnly(disturber, 1), CAN_OK);

    CAN_FAULT crc = fault(CAN_FAULT_DESTROY, CAN_ERROR_CRC, 0x100, 1);
    ASSERT_EQ(CAN_Port_SetFault(disturber, &crc), CAN_OK);
    const CAN_MSG first = frame(0x100, 8, 3);
    // The schedule knows at once that its first try is destroyed: it waits, then goes again.
    EXPECT_EQ(CAN_Port_Send(sender, &first), CAN_SEND_PENDING);
    CAN_MSG got;
    ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, nullptr), CAN_OK);
    EXPECT_EQ(got.ID, 0x100u);
    EXPECT_EQ(CAN_Port_WaitSent(sender, 5000, nullptr), CAN_OK);
    EXPECT_EQ(errorCodeOf(receiver), CAN_ERROR_CRC);
    EXPECT_EQ(errorCodeOf(sender), CAN_ERROR_NONE);
    EXPECT_EQ(stateOf(sender).TxErrors, 7u); // 8 for the error, 1 back for the frame
    EXPECT_EQ(stateOf(receiver).RxErrors, 0u);
    EXPECT_EQ(CAN_Port_Receive(receiver, &got, 0, nullptr), CAN_TIMEOUT); // once only

    CAN_FAULT bit = fault(CAN_FAULT_DESTROY, CAN_ERROR_BIT_RECESSIVE, 0x200, -1);
    ASSERT_EQ(CAN_Port_SetFault(disturber, &bit), CAN_OK);
    const CAN_MSG second = frame(0x200, 0, 0);
    EXPECT_EQ(CAN_Port_Send(sender, &second), CAN_SEND_PENDING);
    CAN_PORT_STATE s = stateOf(sender);
    for (int i = 0; i < 5000 && s.State != CAN_STATE_BUS_OFF; ++i) {
        ::usleep(1000);
        s = stateOf(sender);
    }
    ASSERT_EQ(s.State, CAN_STATE_BUS_OFF);
    EXPECT_EQ(s.TxErrors, 256u);
    EXPECT_EQ(errorCodeOf(sender), CAN_ERROR_BIT_RECESSIVE);
    EXPECT_EQ(errorCodeOf(receiver), CAN_ERROR_STUFF);
    EXPECT_EQ(stateOf(receiver).RxErrors, 32u); // one per destroyed frame: 32 tries from TEC 7
    ::usleep(10000);
    EXPECT_EQ(stateOf(sender).State, CAN_STATE_BUS_OFF); // no restart allowed yet
    EXPECT_EQ(CAN_Port_Receive(receiver, &got, 0, nullptr), CAN_TIMEOUT);

    const CAN_FAULT off = fault(CAN_FAULT_OFF, 0, 0, 0);
    ASSERT_EQ(CAN_Port_SetFault(disturber, &off), CAN_OK);
    const uint64_t restartedAt = realtimeNowNs();
    ASSERT_EQ(CAN_Port_Restart(sender), CAN_OK);
    uint64_t timeNs = 0;
    ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, &timeNs), CAN_OK);
    EXPECT_EQ(got.ID, 0x200u);
    EXPECT_GE(timeNs - restartedAt, 1408u * 1000); // 128 x 11 bits at 1 Mbit/s, then the frame
    s = stateOf(sender);
    EXPECT_EQ(s.State, CAN_STATE_ERROR_ACTIVE);
    EXPECT_EQ(s.TxErrors, 0u);

    // What the call refuses.
    CAN_FAULT bad = fault(CAN_FAULT_DESTROY, CAN_ERROR_ACK, 0, 1);
    EXPECT_EQ(CAN_Port_SetFault(disturber, &bad), CAN_FAILED);
    bad = fault(CAN_FAULT_DESTROY, CAN_ERROR_CRC, 0, 0);
    EXPECT_EQ(CAN_Port_SetFault(disturber, &bad), CAN_FAILED);
    bad = fault(7, 0, 0, 1);
    EXPECT_EQ(CAN_Port_SetFault(disturber, &bad), CAN_FAILED);
    EXPECT_EQ(CAN_Port_SetFault(disturber, nullptr), CAN_FAILED);
    for (CAN_PORT* p : {sender, receiver, disturber})
        CAN_Port_Close(p);
}

// Error frames as a SocketCAN controller gives them, to a port that asked: a lone
// sender's ACK errors with its TEC, its passage to error-warning and error-passive; a
// receiver's CRC error; none to a port that did not ask.
TEST(WireBus, ErrorFramesAsSocketCanGivesThem) {
    const std::string binding = "virtual:" + busName("errors") + "?wire";
    CAN_PORT* sender = open(binding);
    ASSERT_NE(sender, nullptr);
    ASSERT_EQ(CAN_Port_SetErrorFrames(sender, CAN_ERR_MASK), CAN_OK);
    const CAN_MSG m = frame(0x100, 1, 0);
    EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_SEND_PENDING);
    std::vector<CAN_MSG> errors;
    CAN_MSG got;
    while (errors.size() < 18 && CAN_Port_Receive(sender, &got, 5000, nullptr) == CAN_OK) {
        ASSERT_EQ(got.Reserved, CAN_MSG_ERROR_FRAME);
        ASSERT_EQ(got.IDE, 1);
        ASSERT_EQ(got.DLC, 8);
        errors.push_back(got);
    }
    ASSERT_EQ(errors.size(), 18u); // 16 ACK errors, warning and passive between them
    const uint32_t ack = CAN_ERR_ACK | CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT;
    EXPECT_EQ(errors[0].ID, ack);
    EXPECT_EQ(errors[0].Data[2], CAN_ERR_PROT_TX);
    EXPECT_EQ(errors[0].Data[3], CAN_ERR_PROT_LOC_ACK);
    EXPECT_EQ(errors[0].Data[6], 8);
    EXPECT_EQ(errors[11].ID, ack);
    EXPECT_EQ(errors[11].Data[6], 96);
    EXPECT_EQ(errors[12].ID, CAN_ERR_CRTL | CAN_ERR_CNT);
    EXPECT_EQ(errors[12].Data[1], CAN_ERR_CRTL_TX_WARNING);
    EXPECT_EQ(errors[16].Data[6], 128);
    EXPECT_EQ(errors[17].ID, CAN_ERR_CRTL | CAN_ERR_CNT);
    EXPECT_EQ(errors[17].Data[1], CAN_ERR_CRTL_TX_PASSIVE);
    EXPECT_EQ(errors[17].Data[6], 128);

    CAN_PORT* receiver = open(binding);
    CAN_PORT* quiet = open(binding);
    CAN_PORT* disturber = open(binding);
    ASSERT_TRUE(receiver && quiet && disturber);
    ASSERT_EQ(CAN_Port_SetErrorFrames(receiver, CAN_ERR_PROT), CAN_OK);
    ASSERT_EQ(CAN_Port_SetListenOnly(disturber, 1), CAN_OK);
    ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, nullptr), CAN_OK); // the frame that waited
    EXPECT_EQ(got.Reserved, 0);
    const CAN_FAULT crc = fault(CAN_FAULT_DESTROY, CAN_ERROR_CRC, 0x100, 1);
    ASSERT_EQ(CAN_Port_SetFault(disturber, &crc), CAN_OK);
    EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_SEND_PENDING); // its first try is destroyed
    ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, nullptr), CAN_OK);
    EXPECT_EQ(got.Reserved, CAN_MSG_ERROR_FRAME);
    EXPECT_EQ(got.ID, CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT);
    EXPECT_EQ(got.Data[2], 0); // not the transmitter, no type beyond the place
    EXPECT_EQ(got.Data[3], CAN_ERR_PROT_LOC_CRC_SEQ);
    EXPECT_EQ(got.Data[7], 1); // its REC
    ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, nullptr), CAN_OK);
    EXPECT_EQ(got.Reserved, 0);
    EXPECT_EQ(got.ID, 0x100u);
    // The frame that waited went out as soon as the receiver joined, so the quiet port,
    // which joined after it, may or may not have heard it; it hears the frame sent after
    // the fault, and no error frame, as it asked for none.
    int heard = 0;
    while (CAN_Port_Receive(quiet, &got, heard == 0 ? 5000 : 200, nullptr) == CAN_OK) {
        EXPECT_EQ(got.Reserved, 0);
        EXPECT_EQ(got.ID, 0x100u);
        ++heard;
    }
    EXPECT_GE(heard, 1);
    EXPECT_LE(heard, 2);
    for (CAN_PORT* p : {sender, receiver, quiet, disturber})
        CAN_Port_Close(p);
}

// A virtual bus carries no error frame as a frame: its error frames are what its
// controllers see. An error record is refused with CAN_SEND_INVALID on the ideal bus and
// the wire alike, laid out as CAN_Port_Receive gives one or not, and never reaches
// another port as a data frame; a data frame after them still goes, and is the only one.
TEST(WireBus, ErrorFramesAreNotSentOnAVirtualBus) {
    CAN_MSG asReceived{};
    asReceived.Reserved = CAN_MSG_ERROR_FRAME;
    asReceived.IDE = 1;
    asReceived.ID = CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT;
    asReceived.DLC = CAN_ERR_DLC;
    asReceived.Data[3] = CAN_ERR_PROT_LOC_CRC_SEQ;
    asReceived.Data[7] = 1;
    const struct {
        const char* what;
        void (*change)(CAN_MSG&);
    } records[] = {
        {"as received", [](CAN_MSG&) {}},
        {"standard", [](CAN_MSG& m) { m.IDE = 0; }},
        {"remote", [](CAN_MSG& m) { m.RTR = 1; }},
        {"short", [](CAN_MSG& m) { m.DLC = 7; }},
        {"no class", [](CAN_MSG& m) { m.ID = 0; }},
        {"beyond the classes", [](CAN_MSG& m) { m.ID = 0x20000000u; }},
    };
    for (const char* kind : {"ideal", "wire"}) {
        SCOPED_TRACE(kind);
        const std::string binding = "virtual:" + busName("no-errors") + "?" + kind;
        CAN_PORT* sender = open(binding);
        CAN_PORT* receiver = open(binding);
        ASSERT_TRUE(sender && receiver);
        ASSERT_EQ(CAN_Port_SetErrorFrames(receiver, CAN_ERR_MASK), CAN_OK);
        for (const auto& r : records) {
            CAN_MSG m = asReceived;
            r.change(m);
            EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_SEND_INVALID) << r.what;
            EXPECT_EQ(CAN_Port_SendTimeout(sender, &m, 10), CAN_SEND_INVALID) << r.what;
        }
        const CAN_MSG data = frame(0x123, 2, 1);
        EXPECT_EQ(CAN_Port_Send(sender, &data), CAN_OK);
        CAN_MSG got{};
        ASSERT_EQ(CAN_Port_Receive(receiver, &got, 5000, nullptr), CAN_OK);
        EXPECT_EQ(got.Reserved, 0);
        EXPECT_EQ(got.IDE, 0);
        EXPECT_EQ(got.ID, 0x123u);
        EXPECT_EQ(CAN_Port_Receive(receiver, &got, 200, nullptr), CAN_TIMEOUT) << "ID " << std::hex << got.ID;
        CAN_PORT_STATS stats{};
        ASSERT_EQ(CAN_Port_GetStats(sender, &stats), CAN_OK);
        EXPECT_EQ(stats.Sent, 1u);
        CAN_Port_Close(receiver);
        CAN_Port_Close(sender);
    }
}

} // namespace
