// SPDX-License-Identifier: MIT
// The device library on real CAN controllers: can0 and can1, two SJA1000 controllers on
// one bus, driven by the kernel's own driver, both up at 250 kbit/s. What vcan never
// does happens here: the bit rate goes through rtnetlink to the driver (which refuses a
// change while the interface is up), the link reports the controller's state, and the
// transmit confirmation is the driver's echo after the controller sent the frame, and
// listen-only and restart-ms are the controller's modes. Runs as root inside the kernel
// guest of scripts/guest-test.sh; the ip tool is the witness.
#include "QBE2650_CAN.h"
#include "frames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

using qbe::test::frame;

constexpr std::array<uint32_t, 16> kRates = {12500, 16000,  20000,  25000,  31250,  40000,  50000,  62500,
                                             80000, 100000, 125000, 200000, 250000, 400000, 500000, 1000000};

int sh(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// What a command printed on standard output.
std::string output(const std::string& command) {
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
            text.append(chunk, n);
        ::pclose(p);
    }
    return text;
}

// A number that `ip -details link show` prints after `key` ("bitrate", "restart-ms");
// -1 when it is not there.
long long linkValue(const std::string& ifname, const std::string& key) {
    const std::string text = output("ip -details link show " + ifname);
    const auto at = text.find(" " + key + " ");
    if (at == std::string::npos) return -1;
    return std::strtoll(text.c_str() + at + key.size() + 2, nullptr, 10);
}

// Frames the interface has sent, as the kernel counts them.
long long txPackets(const std::string& ifname) {
    const std::string text = output("cat /sys/class/net/" + ifname + "/statistics/tx_packets");
    return text.empty() ? -1 : std::strtoll(text.c_str(), nullptr, 10);
}

bool linkUp(const std::string& ifname) {
    return output("ip link show " + ifname).find(",UP") != std::string::npos;
}

// Runs `body` in a child process as another user (nobody: no CAP_NET_ADMIN) and returns
// its exit status: body's result, 90 when the child could not become that user, -1 when
// it did not exit.
int asAnotherUser(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The control modes `ip -details link show` prints for a controller ("can <LISTEN-ONLY>
// state ..."): the text between the angle brackets after "can".
std::string controlModes(const std::string& ifname) {
    const std::string text = output("ip -details link show " + ifname);
    const auto at = text.find("\n    can ");
    if (at == std::string::npos) return "(no can line) " + text;
    const auto line = text.substr(at + 5, text.find('\n', at + 1) - at - 5);
    if (line.size() < 5 || line[4] != '<') return "";
    return line.substr(5, line.find('>') - 5);
}

// The reason CAN_Port_GetLastError gives, and its errno value in `errnum`.
std::string lastError(CAN_PORT* port, int32_t& errnum) {
    char reason[512] = "";
    errnum = -1;
    if (CAN_Port_GetLastError(port, &errnum, reason, sizeof reason) != CAN_OK) return "(GetLastError failed)";
    return reason;
}

class Controllers : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* i : {"can0", "can1"}) {
            ASSERT_EQ(access((std::string("/sys/class/net/") + i).c_str(), F_OK), 0)
                << i << " is missing: run this inside scripts/guest-test.sh";
            ASSERT_EQ(sh(std::string("ip link set ") + i + " down && ip link set " + i +
                         " type can bitrate 250000 restart-ms 0 listen-only off && ip link set " + i + " up"),
                      0);
        }
        char error[256] = {};
        ASSERT_EQ(CAN_Port_Open("socketcan:can1", &peer_, error, sizeof error), CAN_OK) << error;
    }
    void TearDown() override {
        if (peer_) CAN_Port_Close(peer_);
        CAN_Disconnect();
        // The steps after this one find the controllers as they were.
        sh("ip link set can0 down && ip link set can0 type can listen-only off restart-ms 0 && ip link set can0 up");
    }

    // The next frame the peer on can1 receives, its identifier; -1 when none came in 3 s.
    long long peerReceives() {
        CAN_MSG m{};
        return CAN_Port_Receive(peer_, &m, 3000, nullptr) == CAN_OK ? static_cast<long long>(m.ID) : -1;
    }

    CAN_PORT* peer_ = nullptr;
};

// A port's controller state and error counters are the link's, as ip shows them; an
// interface that reports no state (vcan) has none to give.
TEST_F(Controllers, StateAndCountersAreTheLinks) {
    CAN_PORT* port = nullptr;
    char error[256] = {};
    ASSERT_EQ(CAN_Port_Open("socketcan:can0", &port, error, sizeof error), CAN_OK) << error;
    CAN_PORT_STATE state{-1, 99, 99};
    ASSERT_EQ(CAN_Port_GetState(port, &state), CAN_OK);
    const std::string text = output("ip -details link show can0");
    static const char* const kNames[] = {"ERROR-ACTIVE", "ERROR-WARNING", "ERROR-PASSIVE", "BUS-OFF"};
    ASSERT_GE(state.State, 0);
    ASSERT_LE(state.State, 3);
    EXPECT_NE(text.find(std::string("state ") + kNames[state.State]), std::string::npos) << text;
    const long long tx = linkValue("can0", "berr-counter tx");
    EXPECT_EQ(state.TxErrors, tx < 0 ? 0u : static_cast<uint32_t>(tx)) << text;
    CAN_Port_Close(port);
    ASSERT_EQ(CAN_Port_Open("socketcan:vcan0", &port, error, sizeof error), CAN_OK) << error;
    EXPECT_EQ(CAN_Port_GetState(port, &state), CAN_FAILED);
    CAN_Port_Close(port);
}

// Every code through both interfaces: the driver ends at the rate, the interface is up
// again, and the very next send is confirmed and reaches the other controller.
TEST_F(Controllers, EveryBitRateReachesTheDriverAndTheNextSendGoesOut) {
    ::setenv("QBE2650_CAN_PORT4", "socketcan:can0", 1);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    char error[256] = {};
    CAN_PORT* port = nullptr;
    ASSERT_EQ(CAN_Port_Open("socketcan:can0", &port, error, sizeof error), CAN_OK) << error;
    for (int code = 0; code < 16; ++code) {
        for (const bool classic : {true, false}) {
            SCOPED_TRACE(std::string(classic ? "CAN_SetCANSpeed(" : "CAN_Port_SetCANSpeed(") +
                         std::to_string(code) + ")");
            const long long txBefore = txPackets("can0");
            ASSERT_EQ(classic ? CAN_SetCANSpeed(code) : CAN_Port_SetCANSpeed(port, code), CAN_OK);
            EXPECT_EQ(linkValue("can0", "bitrate"), kRates[code]);
            EXPECT_TRUE(linkUp("can0"));
            // The peer follows, as a real bus needs (the emulated bus would not mind).
            ASSERT_EQ(CAN_Port_SetCANSpeed(peer_, code), CAN_OK);
            const uint32_t id = static_cast<uint32_t>(0x100 + code * 2 + (classic ? 0 : 1));
            const CAN_MSG m = frame(0, id, 0, 1, {static_cast<uint8_t>(code)});
            EXPECT_EQ(classic ? CAN_SetCANSendMessage(&m) : CAN_Port_Send(port, &m), CAN_OK)
                << "the first send after the change";
            EXPECT_EQ(peerReceives(), id);
            EXPECT_EQ(txPackets("can0"), txBefore + 1);
        }
    }
    CAN_Port_Close(port);
}

// Refused codes, a caller without the right to reconfigure the link, and restart-ms kept
// across a change: the interface stays up at the rate it had, and stays usable.
TEST_F(Controllers, RefusedChangesLeaveTheInterfaceAsItWas) {
    ASSERT_EQ(sh("ip link set can0 down && ip link set can0 type can restart-ms 100 && ip link set can0 up"),
              0);
    ::setenv("QBE2650_CAN_PORT4", "socketcan:can0", 1);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    for (const int code : {-1, 16, 255}) {
        EXPECT_EQ(CAN_SetCANSpeed(code), CAN_FAILED) << code;
        EXPECT_EQ(linkValue("can0", "bitrate"), 250000) << code;
    }
    ASSERT_EQ(CAN_SetCANSpeed(10), CAN_OK);
    EXPECT_EQ(linkValue("can0", "bitrate"), 125000);
    EXPECT_EQ(linkValue("can0", "restart-ms"), 100) << "the change lost the controller's restart setting";
    CAN_Disconnect();

    // Another user: no CAP_NET_ADMIN. The change fails and nothing moves.
    const int status = asAnotherUser([] {
        if (CAN_Connect(CAN_PORT_1) != CAN_OK) return 91;
        if (CAN_SetCANSpeed(14) != CAN_FAILED) return 92;
        CAN_PORT* port = nullptr;
        char reason[256] = "";
        if (CAN_Port_Open("socketcan:can0", &port, nullptr, 0) != CAN_OK ||
            CAN_Port_SetCANSpeedEx(port, 14, reason, sizeof reason) != CAN_FAILED ||
            !std::strstr(reason, "needs the right to reconfigure it (root or CAP_NET_ADMIN)"))
            return 94;
        CAN_Port_Close(port);
        const CAN_MSG m = frame(0, 0x77, 0, 1, {0x77});
        return CAN_SetCANSendMessage(&m) == CAN_OK ? 0 : 93;
    });
    EXPECT_EQ(status, 0) << "90 no other user, 91 no connect, 92 the change did not fail, "
                            "93 the port was not usable after it, 94 no port or not the reason";
    EXPECT_EQ(linkValue("can0", "bitrate"), 125000);
    EXPECT_TRUE(linkUp("can0"));
    EXPECT_EQ(peerReceives(), 0x77);
}

// An interface without bit timing has no rate to set, and says so.
TEST(BitRateReasons, AnInterfaceWithoutBitTimingSaysSo) {
    CAN_PORT* port = nullptr;
    char reason[256] = "";
    ASSERT_EQ(CAN_Port_Open("socketcan:vcan0", &port, reason, sizeof reason), CAN_OK) << reason;
    EXPECT_EQ(CAN_Port_SetCANSpeedEx(port, 12, reason, sizeof reason), CAN_FAILED);
    EXPECT_STREQ(reason, "SocketCAN interface 'vcan0' has no bit rate to set (a vcan interface)");
    CAN_Port_Close(port);
}

// A change while another socket holds the interface, and the interface taken down and
// up by someone else under an open connection with a waiting receive: the connection
// keeps sending (the first send included) and receiving, and the other socket too.
TEST_F(Controllers, SocketsSurviveTheInterfaceGoingDownAndUp) {
    ::setenv("QBE2650_CAN_PORT4", "socketcan:can0", 1);
    // The connect line gives what the link reports of the controller.
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("connected to SocketCAN interface 'can0' (state ERROR-ACTIVE, 250000 bit/s)"),
              std::string::npos)
        << line;
    char error[256] = {};
    CAN_PORT* other = nullptr;
    ASSERT_EQ(CAN_Port_Open("socketcan:can0", &other, error, sizeof error), CAN_OK) << error;
    ASSERT_EQ(CAN_SetCANSpeed(14), CAN_OK);
    ASSERT_EQ(CAN_Port_SetCANSpeed(peer_, 14), CAN_OK);
    ASSERT_EQ(sh("ip link set can0 down && ip link set can0 up"), 0);
    const CAN_MSG m = frame(1, 0x1234567, 0, 2, {1, 2});
    EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_OK);
    EXPECT_EQ(peerReceives(), 0x1234567);
    EXPECT_EQ(CAN_Port_Send(other, &m), CAN_OK);
    EXPECT_EQ(peerReceives(), 0x1234567);
    // From the other controller, to both sockets on can0; before it, each of them got the
    // other's frame, as two sockets on one interface do.
    const CAN_MSG back = frame(0, 0x321, 0, 1, {0x32});
    ASSERT_EQ(CAN_Port_Send(peer_, &back), CAN_OK);
    for (const uint32_t id : {0x1234567u, 0x321u}) {
        CAN_MSG got{};
        EXPECT_EQ(CAN_Receive_Block(&got), CAN_OK);
        EXPECT_EQ(got.ID, id);
        EXPECT_EQ(CAN_Port_Receive(other, &got, 3000, nullptr), CAN_OK);
        EXPECT_EQ(got.ID, id);
    }
    uint8_t code = 0xEE;
    EXPECT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
    EXPECT_EQ(code, CAN_ERROR_NONE);
    CAN_Port_Close(other);
}

// Another program sets the bit rate: the port's info gives the rate the controller has
// now, not the one it had when the port opened.
TEST_F(Controllers, GetInfoGivesTheRateAnotherProgramSet) {
    char error[256] = {};
    CAN_PORT* port = nullptr;
    ASSERT_EQ(CAN_Port_Open("socketcan:can0", &port, error, sizeof error), CAN_OK) << error;
    CAN_PORT_INFO info{};
    ASSERT_EQ(CAN_Port_GetInfo(port, &info), CAN_OK);
    EXPECT_EQ(info.BitRate, 250000u);
    ASSERT_EQ(sh("ip link set can0 down && ip link set can0 type can bitrate 125000 && ip link set can0 up"), 0);
    ASSERT_EQ(CAN_Port_GetInfo(port, &info), CAN_OK);
    EXPECT_EQ(info.BitRate, 125000u);
    EXPECT_STREQ(info.Name, "can0");
    // The port goes on at the new rate.
    ASSERT_EQ(CAN_Port_SetCANSpeed(peer_, 10), CAN_OK);
    const CAN_MSG m = frame(0, 0x125, 0, 1, {0x12});
    EXPECT_EQ(CAN_Port_Send(port, &m), CAN_OK);
    EXPECT_EQ(peerReceives(), 0x125);
    CAN_Port_Close(port);
}

// Confirmations come from the driver once the controller sent each frame: every frame is
// confirmed and on the wire once, and the port's counters agree with the link's. (Frame
// by frame: the emulated controllers overrun their receive FIFO under a flood.)
TEST_F(Controllers, EverySendIsConfirmedByTheDriverAndCountedOnce) {
    char error[256] = {};
    CAN_PORT* port = nullptr;
    ASSERT_EQ(CAN_Port_Open("socketcan:can0", &port, error, sizeof error), CAN_OK) << error;
    const long long txBefore = txPackets("can0");
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i) {
        const CAN_MSG m = frame(0, static_cast<uint32_t>(i), 0, 2, {static_cast<uint8_t>(i), 0xAA});
        ASSERT_EQ(CAN_Port_Send(port, &m), CAN_OK) << i;
        ASSERT_EQ(peerReceives(), i);
    }
    EXPECT_EQ(txPackets("can0"), txBefore + kFrames);
    CAN_PORT_STATS stats{};
    ASSERT_EQ(CAN_Port_GetStats(port, &stats), CAN_OK);
    EXPECT_EQ(stats.Sent, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(stats.Received, 0u) << "a port received its own frames";
    CAN_Port_Close(port);
}

// Listen-only is the controller's mode, through rtnetlink: ip shows it, the link is up
// again, the port receives what another node sends (cansend, on the other controller)
// and sends nothing, with the reason; ended, the port sends again.
TEST_F(Controllers, ListenOnlyIsTheControllersModeAndReceivesOnly) {
    CAN_PORT* port = nullptr;
    char error[256] = {};
    ASSERT_EQ(CAN_Port_Open("socketcan:can0", &port, error, sizeof error), CAN_OK) << error;
    CAN_PORT_MODE mode{-1, -2};
    ASSERT_EQ(CAN_Port_GetMode(port, &mode), CAN_OK);
    EXPECT_EQ(mode.ListenOnly, 0);
    EXPECT_EQ(mode.RestartMs, -1);

    ASSERT_EQ(CAN_Port_SetListenOnly(port, 1), CAN_OK);
    EXPECT_EQ(controlModes("can0"), "LISTEN-ONLY");
    EXPECT_TRUE(linkUp("can0"));
    EXPECT_EQ(linkValue("can0", "bitrate"), 250000) << "the change lost the bit rate";
    ASSERT_EQ(CAN_Port_GetMode(port, &mode), CAN_OK);
    EXPECT_EQ(mode.ListenOnly, 1);
    ASSERT_EQ(sh("cansend can1 3A5#A5"), 0);
    CAN_MSG got{};
    ASSERT_EQ(CAN_Port_Receive(port, &got, 3000, nullptr), CAN_OK);
    EXPECT_EQ(got.ID, 0x3A5u);
    EXPECT_EQ(got.Data[0], 0xA5);
    EXPECT_EQ(peerReceives(), 0x3A5); // the peer's socket on can1 sees cansend's frame too
    const long long txBefore = txPackets("can0");
    const CAN_MSG m = frame(0, 0x111, 0, 1, {0x11});
    EXPECT_EQ(CAN_Port_Send(port, &m), CAN_FAILED);
    int32_t errnum = -1;
    EXPECT_EQ(lastError(port, errnum), "SocketCAN interface 'can0' is listen-only: it sends nothing (ip link set "
                                       "can0 type can listen-only off, or CAN_Port_SetListenOnly(port, 0))");
    EXPECT_EQ(errnum, 0);
    EXPECT_EQ(txPackets("can0"), txBefore);
    // Set again: nothing to change, the link stays up (no down and up).
    ASSERT_EQ(CAN_Port_SetListenOnly(port, 1), CAN_OK);

    ASSERT_EQ(CAN_Port_SetListenOnly(port, 0), CAN_OK);
    EXPECT_EQ(controlModes("can0"), "");
    EXPECT_TRUE(linkUp("can0"));
    EXPECT_EQ(CAN_Port_Send(port, &m), CAN_OK);
    EXPECT_EQ(peerReceives(), 0x111);

    // Another program makes it listen-only (down, mode, up): the port's next send is
    // refused, not dropped by the kernel unsent; and the mode read back is the link's.
    ASSERT_EQ(sh("ip link set can0 down && ip link set can0 type can listen-only on && ip link set can0 up"), 0);
    EXPECT_EQ(CAN_Port_Send(port, &m), CAN_FAILED);
    ASSERT_EQ(CAN_Port_GetMode(port, &mode), CAN_OK);
    EXPECT_EQ(mode.ListenOnly, 1);
    CAN_Port_Close(port);
}

// restart-ms through rtnetlink, read back by ip and by the port; a restart of a controller
// that is not bus-off, or that restarts by itself, is refused with the kernel's reason.
TEST_F(Controllers, RestartMsIsSetAndARestartNeedsBusOff) {
    CAN_PORT* port = nullptr;
    char error[256] = {};
    ASSERT_EQ(CAN_Port_Open("socketcan:can0", &port, error, sizeof error), CAN_OK) << error;
    struct Case {
        int32_t set;
        long long restartMs; // as ip shows it
        int32_t readBack;
    };
    for (const Case c : {Case{100, 100, 100}, Case{-1, 0, -1}, Case{0, 1, 1}, Case{2500, 2500, 2500}}) {
        SCOPED_TRACE("CAN_Port_SetRestart(" + std::to_string(c.set) + ")");
        ASSERT_EQ(CAN_Port_SetRestart(port, c.set), CAN_OK);
        EXPECT_EQ(linkValue("can0", "restart-ms"), c.restartMs);
        EXPECT_TRUE(linkUp("can0"));
        EXPECT_EQ(linkValue("can0", "bitrate"), 250000);
        CAN_PORT_MODE mode{-1, -2};
        ASSERT_EQ(CAN_Port_GetMode(port, &mode), CAN_OK);
        EXPECT_EQ(mode.RestartMs, c.readBack);
        EXPECT_EQ(mode.ListenOnly, 0);
    }
    int32_t errnum = -1;
    EXPECT_EQ(CAN_Port_Restart(port), CAN_FAILED) << "restart-ms is set: the kernel restarts it by itself";
    EXPECT_EQ(lastError(port, errnum).find("SocketCAN interface 'can0' restarts by itself 2500 ms after bus-off"), 0u)
        << lastError(port, errnum);
    EXPECT_EQ(errnum, EINVAL);

    ASSERT_EQ(CAN_Port_SetRestart(port, -1), CAN_OK);
    EXPECT_EQ(CAN_Port_Restart(port), CAN_FAILED);
    EXPECT_EQ(lastError(port, errnum),
              "SocketCAN interface 'can0' is not bus-off (ERROR-ACTIVE): there is nothing to restart");
    EXPECT_EQ(errnum, EBUSY);
    // The refusals changed nothing: the port goes on.
    const CAN_MSG m = frame(0, 0x222, 0, 1, {0x22});
    EXPECT_EQ(CAN_Port_Send(port, &m), CAN_OK);
    EXPECT_EQ(peerReceives(), 0x222);
    CAN_Port_Close(port);
}

// Without CAP_NET_ADMIN every change is refused with the reason and nothing moves; asking
// for what the controller has already is no change and needs no right.
TEST_F(Controllers, ModesWithoutTheRightToReconfigureAreRefusedWhole) {
    const int status = asAnotherUser([] {
        CAN_PORT* port = nullptr;
        if (CAN_Port_Open("socketcan:can0", &port, nullptr, 0) != CAN_OK) return 91;
        int32_t errnum = 0;
        const auto refusedWith = [&](int32_t result, const char* reason) {
            return result == CAN_FAILED && lastError(port, errnum).find(reason) != std::string::npos && errnum == EPERM;
        };
        if (!refusedWith(CAN_Port_SetListenOnly(port, 1),
                         "setting listen-only of SocketCAN interface 'can0' needs the right to reconfigure it (root "
                         "or CAP_NET_ADMIN); it stays as it was"))
            return 92;
        if (!refusedWith(CAN_Port_SetRestart(port, 100), "needs the right to reconfigure it")) return 93;
        if (!refusedWith(CAN_Port_Restart(port), "restarting SocketCAN interface 'can0' needs the right")) return 94;
        if (CAN_Port_SetListenOnly(port, 0) != CAN_OK || CAN_Port_SetRestart(port, -1) != CAN_OK) return 95;
        const CAN_MSG m = frame(0, 0x78, 0, 1, {0x78});
        return CAN_Port_Send(port, &m) == CAN_OK ? 0 : 96;
    });
    EXPECT_EQ(status, 0) << "90 no other user, 91 no port, 92 listen-only, 93 restart-ms, 94 restart not "
                            "refused with the reason, 95 no change refused, 96 the port not usable";
    EXPECT_EQ(controlModes("can0"), "");
    EXPECT_EQ(linkValue("can0", "restart-ms"), 0);
    EXPECT_TRUE(linkUp("can0"));
    EXPECT_EQ(peerReceives(), 0x78);
}

// vcan has no controller: listen-only, restart-ms and restart are refused with the reason.
TEST(ControllerModes, AnInterfaceWithoutAControllerSaysSo) {
    CAN_PORT* port = nullptr;
    char reason[256] = "";
    ASSERT_EQ(CAN_Port_Open("socketcan:vcan0", &port, reason, sizeof reason), CAN_OK) << reason;
    struct Case {
        const char* call;
        int32_t (*make)(CAN_PORT*);
        const char* reason;
    };
    const Case cases[] = {
        {"SetListenOnly(1)", [](CAN_PORT* p) { return CAN_Port_SetListenOnly(p, 1); },
         "SocketCAN interface 'vcan0' cannot be listen-only: it has no controller (a vcan interface)"},
        {"SetListenOnly(0)", [](CAN_PORT* p) { return CAN_Port_SetListenOnly(p, 0); },
         "SocketCAN interface 'vcan0' cannot be listen-only: it has no controller (a vcan interface)"},
        {"SetRestart(100)", [](CAN_PORT* p) { return CAN_Port_SetRestart(p, 100); },
         "SocketCAN interface 'vcan0' cannot restart after bus-off: it has no controller (a vcan interface)"},
        {"Restart()", [](CAN_PORT* p) { return CAN_Port_Restart(p); },
         "SocketCAN interface 'vcan0' cannot restart: it has no controller (a vcan interface)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.make(port), CAN_FAILED);
        int32_t errnum = -1;
        EXPECT_EQ(lastError(port, errnum), c.reason);
        EXPECT_EQ(errnum, EOPNOTSUPP);
    }
    CAN_PORT_MODE mode{};
    EXPECT_EQ(CAN_Port_GetMode(port, &mode), CAN_FAILED);
    // Refused, the port goes on.
    const CAN_MSG m = frame(0, 0x79, 0, 1, {0x79});
    EXPECT_EQ(CAN_Port_Send(port, &m), CAN_OK);
    CAN_Port_Close(port);
}

} // namespace
