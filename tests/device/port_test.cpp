// SPDX-License-Identifier: MIT
// The port interface, through the C functions as a caller uses them: two ports of one
// process on one bus, the timed receive, the lost-frame count, and what opening refuses.
//
// The ports are bound to a virtual bus of the test's own; with QBE_PORT_TEST_BUS set
// (socketcan:vcan0 in the kernel guest) every test that is not about the
// virtual bus alone runs on that binding instead (QBE_PORT_TEST_PEER_BUS: the second
// port of each pair on another interface of that bus).
#include "QBE2650_CAN.h"
#include "can_facts.h"
#include "frame_assertions.h"
#include "frames.h"
#include "sending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <atomic>
#include <csignal>
#include <iterator>
#include <sys/wait.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qbe::test;
using namespace std::chrono_literals;

namespace {

using qbe::facts::realtimeNs;

const char* otherBus() {
    const char* bus = std::getenv("QBE_PORT_TEST_BUS");
    return bus && *bus ? bus : nullptr;
}

// A port that closes itself; open() fails the test with the library's reason.
class Port {
  public:
    Port() = default;
    explicit Port(const std::string& binding) { open(binding); }
    ~Port() { close(); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    void open(const std::string& binding) {
        char error[256] = "untouched";
        ASSERT_EQ(CAN_Port_Open(binding.c_str(), &port_, error, sizeof error), CAN_OK) << error;
        ASSERT_NE(port_, nullptr);
    }
    void close() {
        if (!port_) return;
        EXPECT_EQ(CAN_Port_Close(port_), CAN_OK);
        port_ = nullptr;
    }
    CAN_PORT* get() const { return port_; }
    CAN_PORT_STATS stats() const {
        CAN_PORT_STATS s{};
        EXPECT_EQ(CAN_Port_GetStats(port_, &s), CAN_OK);
        return s;
    }

  private:
    CAN_PORT* port_ = nullptr;
};

// Runs `call` on `port` on another thread: it is still waiting 100 ms later, and
// returns CAN_FAILED once this thread closes the port.
template <typename Call>
void expectWaitsUntilClosed(Port& port, Call call) {
    std::atomic<int32_t> result{-1};
    std::thread waiter([&, raw = port.get()] { result = call(raw); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result.load(), -1) << "returned before the port was closed";
    port.close();
    waiter.join();
    EXPECT_EQ(result.load(), CAN_FAILED);
}

class PortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* bus = otherBus()) {
            binding_ = bus;
            const char* peer = std::getenv("QBE_PORT_TEST_PEER_BUS");
            peerBinding_ = peer && *peer ? peer : bus;
            return;
        } else {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            binding_ = "virtual:port-" + std::string(info->name()).substr(0, 40) + "-" + std::to_string(::getpid());
        }
        peerBinding_ = binding_;
    }
    // Where the second port of a pair, and a receiver, are opened: the same bus, or with
    // QBE_PORT_TEST_PEER_BUS another interface on it (socketcan:can1 beside can0).
    std::string binding_, peerBinding_;
};

// Every kind of frame goes both ways between two ports of one process, in order, each
// with a time between its send call and the receive's return; a port never gets its own.
TEST_F(PortTest, TwoPortsOfOneProcessExchangeEveryKindOfFrame) {
    Port a(binding_), b(peerBinding_);
    const std::vector<CAN_MSG> frames = carriedByTheBus({
        frame(0, 0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}), // standard
        frame(1, 0x1ABCDEF0, 0, 4, {0xDE, 0xAD, 0xBE, 0xEF}), // extended
        frame(0, 0x7FF, 1, 3),                          // remote, standard
        frame(1, 0x1FFFFFFF, 1, 0),                     // remote, extended
        frame(0, 0x000, 0, 0),                          // no data
        frame(0, 0x321, 0, 1, {0x5A}),                  // short
    });
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        SCOPED_TRACE(from == &a ? "a to b" : "b to a");
        std::vector<uint64_t> sentAt;
        for (const CAN_MSG& m : frames) {
            sentAt.push_back(realtimeNs());
            ASSERT_EQ(sendAndWait(from->get(), m), CAN_OK);
        }
        CAN_MSG got{};
        uint64_t previous = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            uint64_t at = 0;
            ASSERT_EQ(CAN_Port_Receive(to->get(), &got, 2000, &at), CAN_OK) << "frame " << i;
            const uint64_t returned = realtimeNs();
            EXPECT_TRUE(sameFrame(frames[i], got)) << "frame " << i;
            EXPECT_GE(at, sentAt[i]) << "frame " << i << " is older than its send call";
            EXPECT_LE(at, returned) << "frame " << i << " is newer than the receive's return";
            EXPECT_GE(at, previous) << "frame " << i << " goes back in time";
            previous = at;
        }
        EXPECT_EQ(CAN_Port_Receive(to->get(), &got, 0, nullptr), CAN_TIMEOUT) << "more frames than were sent";
        EXPECT_EQ(CAN_Port_Receive(from->get(), &got, 0, nullptr), CAN_TIMEOUT) << "a port got its own frame";
    }
    const CAN_PORT_STATS sa = a.stats(), sb = b.stats();
    EXPECT_EQ(sa.Sent, frames.size());
    EXPECT_EQ(sa.Received, frames.size());
    EXPECT_EQ(sb.Sent, frames.size());
    EXPECT_EQ(sb.Received, frames.size());
    EXPECT_EQ(sa.Lost + sb.Lost, 0u);
}

// The classic connection is a port among the others: it and a port opened beside it in
// the same process are two nodes of one bus.
TEST_F(PortTest, ClassicConnectionAndPortShareTheBus) {
    ::setenv("QBE2650_CAN_PORT4", binding_.c_str(), 1);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("port 4 connected to"), std::string::npos) << line;
    Port p("4"); // what port 4's variable names
    const CAN_MSG m = frame(0, 0x55, 0, 2, {1, 2});
    ASSERT_EQ(CAN_SetCANSendMessage(&m), CAN_OK);
    CAN_MSG got{};
    ASSERT_EQ(CAN_Port_Receive(p.get(), &got, 2000, nullptr), CAN_OK);
    EXPECT_TRUE(sameFrame(m, got));
    ASSERT_EQ(CAN_Port_Send(p.get(), &m), CAN_OK);
    ASSERT_EQ(CAN_Receive_Block(&got), CAN_OK);
    EXPECT_TRUE(sameFrame(m, got));
    EXPECT_EQ(CAN_Disconnect(), CAN_OK);
    ::unsetenv("QBE2650_CAN_PORT4");
}

TEST_F(PortTest, TimedReceive) {
    Port a(binding_), b(peerBinding_);
    CAN_MSG got{};
    // 0: only what is there.
    EXPECT_EQ(CAN_Port_Receive(b.get(), &got, 0, nullptr), CAN_TIMEOUT);
    // 30 ms: waits that long, not less.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CAN_Port_Receive(b.get(), &got, 30, nullptr), CAN_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 30ms);
    EXPECT_LT(waited, 5s);

    // A frame that comes during a long wait ends it.
    const CAN_MSG m = frame(1, 0x1234567, 0, 2, {0xAB, 0xCD});
    std::thread sender([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(CAN_Port_Send(a.get(), &m), CAN_OK);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(CAN_Port_Receive(b.get(), &got, 60'000, nullptr), CAN_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    sender.join();
    EXPECT_TRUE(sameFrame(m, got));

    // -1 waits for ever, until another thread closes the port.
    expectWaitsUntilClosed(b, [](CAN_PORT* port) {
        CAN_MSG msg{};
        return CAN_Port_Receive(port, &msg, -1, nullptr);
    });
}

// Frames flood a port that nobody reads: each frame its sender saw acknowledged is
// received or counted as lost, and nothing is counted twice. The sender waits for a
// mailbox when the three are full (a wire bus keeps them full), and for its mailboxes to
// empty at the end; its frames that went out are what it saw acknowledged.
TEST_F(PortTest, LostFramesAreCountedExactly) {
    if (lossyController()) GTEST_SKIP() << "the controller's receive FIFO overruns under a flood";
    Port a(binding_), b(peerBinding_);
    const int flood = otherBus() ? 40000 : 6000; // beyond what the receive queue holds
    uint64_t acknowledged = 0;
    for (int i = 0; i < flood; ++i) {
        const CAN_MSG m = frame(0, static_cast<uint32_t>(i & 0x7FF), 0, 2,
                                {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        if (sendTaken(a.get(), m)) ++acknowledged;
    }
    acknowledged -= static_cast<uint64_t>(std::max(0, waitForMailboxes(a.get())));
    CAN_MSG got{};
    uint64_t drained = 0;
    while (CAN_Port_Receive(b.get(), &got, 0, nullptr) == CAN_OK)
        ++drained;
    const CAN_PORT_STATS s = b.stats();
    EXPECT_EQ(s.Received, drained);
    EXPECT_GT(s.Lost, 0u) << "the flood did not overrun the receive queue";
    EXPECT_EQ(s.Received + s.Lost, acknowledged) << "received " << s.Received << ", lost " << s.Lost;
    EXPECT_EQ(a.stats().Sent, acknowledged);
}

// A flood that overruns the receiving port, its queue cleared twice early in it:
// each frame its sender saw acknowledged is received, lost or cleared, and none twice.
TEST_F(PortTest, ClearedFramesAreCountedBesideReceivedAndLost) {
    if (lossyController()) GTEST_SKIP() << "the controller's receive FIFO overruns under a flood";
    Port a(binding_), b(peerBinding_);
    const int flood = otherBus() ? 40000 : 6000; // beyond what the receive queue holds
    uint64_t acknowledged = 0, received = 0;
    CAN_MSG got{};
    for (int i = 0; i < flood; ++i) {
        const CAN_MSG m = frame(0, static_cast<uint32_t>(i & 0x7FF), 0, 2,
                                {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        if (sendTaken(a.get(), m)) ++acknowledged;
        if (i == flood / 6) {
            ASSERT_EQ(CAN_Port_SetCANClearReceiveFIFO(b.get()), CAN_OK);
        }
        if (i == flood / 4) { // a few taken, then the rest of the queue cleared
            for (int k = 0; k < 10 && CAN_Port_Receive(b.get(), &got, 0, nullptr) == CAN_OK; ++k)
                ++received;
            ASSERT_EQ(CAN_Port_SetCANClearReceiveFIFO(b.get()), CAN_OK);
        }
    }
    acknowledged -= static_cast<uint64_t>(std::max(0, waitForMailboxes(a.get())));
    while (CAN_Port_Receive(b.get(), &got, 0, nullptr) == CAN_OK)
        ++received;
    CAN_PORT_STATS_EX s{};
    ASSERT_EQ(CAN_Port_GetStatsEx(b.get(), &s), CAN_OK);
    EXPECT_EQ(s.Received, received);
    EXPECT_GT(s.Cleared, 0u);
    EXPECT_GT(s.Lost, 0u) << "the flood did not overrun the receive queue";
    EXPECT_EQ(s.Received + s.Lost + s.Cleared, acknowledged)
        << "received " << s.Received << ", lost " << s.Lost << ", cleared " << s.Cleared;
    EXPECT_EQ(s.Sent, 0u);
    CAN_PORT_STATS_EX sa{};
    ASSERT_EQ(CAN_Port_GetStatsEx(a.get(), &sa), CAN_OK);
    EXPECT_EQ(sa.Sent, acknowledged);
    EXPECT_EQ(sa.Cleared, 0u);
}

// One receiver and several senders on ports of one process, each on its own thread:
// every frame comes, in each sender's order.
TEST_F(PortTest, SendersOnThreadsReachOneReceiver) {
    if (lossyController()) GTEST_SKIP() << "the controller's receive FIFO overruns under a flood";
    constexpr int kSenders = 3, kFrames = 500;
    Port rx(peerBinding_);
    std::vector<std::unique_ptr<Port>> tx;
    for (int s = 0; s < kSenders; ++s)
        tx.push_back(std::make_unique<Port>(binding_));
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([&, s] {
            for (int i = 0; i < kFrames; ++i) {
                const CAN_MSG m = frame(0, static_cast<uint32_t>(s), 0, 2,
                                        {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
                // A sender that keeps losing arbitration on a wire bus sees its frames
                // wait in their mailboxes (2); it tries again while they are full (3).
                int32_t result;
                while ((result = CAN_Port_Send(tx[s]->get(), &m)) == CAN_SEND_FULL)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                ASSERT_TRUE(result == CAN_OK || result == CAN_SEND_PENDING) << result;
            }
        });
    int next[kSenders] = {};
    for (int n = 0; n < kSenders * kFrames; ++n) {
        CAN_MSG got{};
        ASSERT_EQ(CAN_Port_Receive(rx.get(), &got, 5000, nullptr), CAN_OK) << "after " << n << " frames";
        ASSERT_LT(got.ID, static_cast<uint32_t>(kSenders));
        EXPECT_EQ(got.Data[0] << 8 | got.Data[1], next[got.ID]++) << "sender " << got.ID << " out of order";
    }
    for (auto& t : threads)
        t.join();
}

// A send that waits for a mailbox. Alone on a virtual bus a port's three mailboxes
// fill and stay full: the wait ends with CAN_SEND_FULL when its time is up, with the
// frame sent once a node appears and the mailboxes drain, and with CAN_FAILED when
// another thread closes the port.
TEST(PortSendTimeoutTest, WaitsForAMailboxUntilOneFreesItsTimeIsUpOrThePortCloses) {
    const std::string binding = "virtual:port-send-timeout-" + std::to_string(::getpid());
    Port a(binding);
    const CAN_MSG waiting = frame(0, 0x42, 0, 1, {7});
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CAN_Port_Send(a.get(), &waiting), CAN_SEND_PENDING);
    EXPECT_EQ(CAN_Port_SendTimeout(a.get(), &waiting, 0), CAN_SEND_FULL);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CAN_Port_SendTimeout(a.get(), &waiting, 30), CAN_SEND_FULL);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    EXPECT_EQ(CAN_Port_SendTimeout(a.get(), &waiting, -2), CAN_FAILED);
    const CAN_MSG bad = frame(0, 0x800, 0, 0); // beyond 11 bits: refused before any wait
    EXPECT_EQ(CAN_Port_SendTimeout(a.get(), &bad, -1), CAN_SEND_INVALID);

    const CAN_MSG last = frame(1, 0x1234, 0, 2, {1, 2});
    std::atomic<int32_t> result{-1};
    std::thread sender([&, raw = a.get()] { result = CAN_Port_SendTimeout(raw, &last, -1); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result.load(), -1) << "returned while every mailbox was busy";
    Port b(binding);
    sender.join();
    // The first mailbox to free took it: behind the frames still waiting there (2), or on
    // the idle bus once they all went out (1), as the waiting thread's wake-up fell.
    EXPECT_TRUE(result.load() == CAN_SEND_PENDING || result.load() == CAN_OK) << result.load();
    CAN_MSG got{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(CAN_Port_Receive(b.get(), &got, 2000, nullptr), CAN_OK) << "frame " << i;
        EXPECT_TRUE(sameFrame(waiting, got)) << "frame " << i;
    }
    ASSERT_EQ(CAN_Port_Receive(b.get(), &got, 2000, nullptr), CAN_OK);
    EXPECT_TRUE(sameFrame(last, got));
    EXPECT_EQ(CAN_Port_Receive(b.get(), &got, 0, nullptr), CAN_TIMEOUT) << "a frame the full mailboxes dropped came";

    Port c(binding + "-close");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CAN_Port_Send(c.get(), &waiting), CAN_SEND_PENDING);
    expectWaitsUntilClosed(c, [&](CAN_PORT* port) { return CAN_Port_SendTimeout(port, &last, -1); });
}

// What opening refuses: a failure with a reason, and not a byte on standard error.
TEST_F(PortTest, OpenRefusesBadBindingsWithAReason) {
    struct Case {
        const char* what;
        const char* binding;
    };
    const std::string longName = "virtual:" + std::string(65, 'n');
    const std::vector<Case> cases = {
        {"null", nullptr},
        {"empty", ""},
        {"no bus name", "virtual:"},
        {"unknown kind", "can:vcan0"},
        {"a port number that does not exist", "5"},
        {"over-long bus name", longName.c_str()},
        {"illegal bus name", "virtual:../escape"},
        {"control character", "virtual:a\nb"},
        {"no interface name", "socketcan:"},
        {"illegal interface name", "socketcan:a/b"},
        {"missing interface", "socketcan:nosuch0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CAN_PORT* port = reinterpret_cast<CAN_PORT*>(0x1);
        char error[256];
        std::memset(error, 'x', sizeof error);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(CAN_Port_Open(c.binding, &port, error, sizeof error), CAN_FAILED);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(port, reinterpret_cast<CAN_PORT*>(0x1)) << "the port was written";
        ASSERT_NE(std::memchr(error, 0, sizeof error), nullptr) << "the reason is not terminated";
        EXPECT_GT(std::strlen(error), 10u) << "no reason: '" << error << "'";
    }
    // The reason is cut to the buffer, terminated; no buffer at all is allowed too.
    CAN_PORT* port = nullptr;
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(CAN_Port_Open("bogus", &port, small, sizeof small), CAN_FAILED);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_EQ(CAN_Port_Open("bogus", &port, nullptr, 0), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Open("bogus", nullptr, small, sizeof small), CAN_FAILED);
    EXPECT_EQ(port, nullptr);
}

TEST_F(PortTest, FullBusRefusesTheNextPortWithAReason) {
    if (otherBus()) GTEST_SKIP() << "virtual bus only";
    std::vector<std::unique_ptr<Port>> ports;
    for (int i = 0; i < 32; ++i) {
        ports.push_back(std::make_unique<Port>(binding_));
        ASSERT_NE(ports.back()->get(), nullptr) << "port " << i;
    }
    CAN_PORT* port = nullptr;
    char error[256] = "";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CAN_Port_Open(binding_.c_str(), &port, error, sizeof error), CAN_FAILED);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(std::string(error).find("no free place"), std::string::npos) << error;
    ports.pop_back(); // a place frees: the next open takes it
    Port again(binding_);
}

// A process may hold many more ports than a bus has places, over several buses; each
// works, and once they are closed no bus file is left.
TEST_F(PortTest, ManyPortsOverSeveralBuses) {
    if (otherBus()) GTEST_SKIP() << "virtual bus only";
    constexpr int kBuses = 5, kPerBus = 30;
    std::vector<std::unique_ptr<Port>> ports;
    for (int b = 0; b < kBuses; ++b)
        for (int i = 0; i < kPerBus; ++i) {
            ports.push_back(std::make_unique<Port>(binding_ + "-many" + std::to_string(b)));
            ASSERT_NE(ports.back()->get(), nullptr) << "port " << ports.size();
        }
    for (int b = 0; b < kBuses; ++b) {
        const CAN_MSG m = frame(0, 0x100 + b, 0, 0);
        ASSERT_EQ(CAN_Port_Send(ports[b * kPerBus]->get(), &m), CAN_OK);
        CAN_MSG got{};
        ASSERT_EQ(CAN_Port_Receive(ports[b * kPerBus + kPerBus - 1]->get(), &got, 5000, nullptr), CAN_OK);
        EXPECT_EQ(got.ID, m.ID);
    }
    ports.clear();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    for (int b = 0; b < kBuses; ++b) {
        const std::string file = std::string(runtime ? runtime : "") + "/qbe2650-can/" +
                                 binding_.substr(binding_.find(':') + 1) + "-many" + std::to_string(b) + ".bus";
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
}

// Every function refuses a NULL port or a NULL record instead of crashing.
TEST_F(PortTest, NullArgumentsFail) {
    CAN_MSG m = frame(0, 1, 0, 0);
    CAN_FILTER f = filterRecord(0, 0, 0, 0, 0, 1);
    uint8_t code = 0;
    CAN_PORT_STATS s{};
    EXPECT_EQ(CAN_Port_Close(nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Send(nullptr, &m), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Receive(nullptr, &m, 0, nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_SetCANSpeed(nullptr, 12), CAN_FAILED);
    EXPECT_EQ(CAN_Port_SetCANFilter(nullptr, &f), CAN_FAILED);
    EXPECT_EQ(CAN_Port_GetCANErrorCode(nullptr, &code), CAN_FAILED);
    EXPECT_EQ(CAN_Port_SetCANStopTransmit(nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_SetCANClearReceiveFIFO(nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_GetStats(nullptr, &s), CAN_FAILED);
    CAN_PORT_STATS_EX ex{};
    EXPECT_EQ(CAN_Port_GetStatsEx(nullptr, &ex), CAN_FAILED);
    char reason[64] = "untouched";
    EXPECT_EQ(CAN_Port_SetCANSpeedEx(nullptr, 12, reason, sizeof reason), CAN_FAILED);
    EXPECT_STREQ(reason, "no port given");
    Port p(binding_);
    EXPECT_EQ(CAN_Port_GetStatsEx(p.get(), nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Send(p.get(), nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Receive(p.get(), nullptr, 0, nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Receive(p.get(), &m, -2, nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_SetCANFilter(p.get(), nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_GetCANErrorCode(p.get(), nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_GetStats(p.get(), nullptr), CAN_FAILED);
}

} // namespace

// What the library answers about bindings without opening them: kind, name, the binding
// that opens the bus, its folder and starting bit rate; bad ones with Open's reason.
TEST(PortInfoTest, DescribeResolvesEveryFormAsOpenDoes) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime && *runtime ? std::string(runtime) + "/qbe2650-can" : "";
    ::setenv("QBE2650_CAN_PORT4", "virtual:four", 1);
    ::setenv("QBE2650_CAN_PORT6", "vcan7", 1);
    struct Case {
        const char* binding;
        int32_t kind;
        const char* name;
        const char* canonical;
    };
    const Case cases[] = {
        {"virtual", CAN_KIND_VIRTUAL, "default", "virtual:default"},
        {"virtual:lab", CAN_KIND_VIRTUAL, "lab", "virtual:lab"},
        {"socketcan:vcan0", CAN_KIND_SOCKETCAN, "vcan0", "socketcan:vcan0"},
        {"vcan0", CAN_KIND_SOCKETCAN, "vcan0", "socketcan:vcan0"},
        {"4", CAN_KIND_VIRTUAL, "four", "virtual:four"},
        {"6", CAN_KIND_SOCKETCAN, "vcan7", "socketcan:vcan7"}, // a bare name in a variable too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binding);
        CAN_PORT_INFO info;
        std::memset(&info, 0x55, sizeof info);
        char error[256] = "untouched";
        ASSERT_EQ(CAN_Port_Describe(c.binding, &info, error, sizeof error), CAN_OK) << error;
        EXPECT_STREQ(error, "");
        EXPECT_EQ(info.Kind, c.kind);
        EXPECT_STREQ(info.Name, c.name);
        EXPECT_STREQ(info.Binding, c.canonical);
        if (c.kind == CAN_KIND_VIRTUAL) {
            EXPECT_EQ(info.BitRate, 250000u);
            if (!folder.empty()) {
                EXPECT_EQ(info.Folder, folder);
            }
        } else {
            EXPECT_STREQ(info.Folder, "");
        }
    }
    // Refused as Open refuses them, with the same reason.
    for (const char* bad : {"", "virtual:", "virtual:a/b", "socketcan:", "can:vcan0", "a b", "socketcan:x/y"}) {
        SCOPED_TRACE(bad);
        CAN_PORT_INFO info{};
        CAN_PORT* port = nullptr;
        char described[256] = "", opened[256] = "";
        EXPECT_EQ(CAN_Port_Describe(bad, &info, described, sizeof described), CAN_FAILED);
        EXPECT_EQ(CAN_Port_Open(bad, &port, opened, sizeof opened), CAN_FAILED);
        EXPECT_STREQ(described, opened);
        EXPECT_GT(std::strlen(described), 10u);
    }
    ::setenv("QBE2650_CAN_PORT6", "bogus:x", 1);
    char error[256] = "";
    CAN_PORT_INFO info{};
    EXPECT_EQ(CAN_Port_Describe("6", &info, error, sizeof error), CAN_FAILED);
    EXPECT_NE(std::strstr(error, "QBE2650_CAN_PORT6 must be"), nullptr) << error;
    EXPECT_EQ(CAN_Port_Describe(nullptr, &info, error, sizeof error), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Describe("virtual", nullptr, error, sizeof error), CAN_FAILED);
    ::unsetenv("QBE2650_CAN_PORT4");
    ::unsetenv("QBE2650_CAN_PORT6");
}

TEST(PortInfoTest, BitRateTableBothWaysAndAPortsCurrentRate) {
    const uint32_t documented[] = {12500, 16000,  20000,  25000,  31250,  40000,  50000,  62500,
                                   80000, 100000, 125000, 200000, 250000, 400000, 500000, 1000000};
    static_assert(std::size(documented) == CAN_BITRATE_CODES);
    for (int32_t code = 0; code < CAN_BITRATE_CODES; ++code) {
        uint32_t rate = 0;
        int32_t back = -1;
        EXPECT_EQ(CAN_Port_BitRate(code, &rate), CAN_OK);
        EXPECT_EQ(rate, documented[code]);
        EXPECT_EQ(CAN_Port_BitRateCode(rate, &back), CAN_OK);
        EXPECT_EQ(back, code);
    }
    uint32_t rate = 7;
    int32_t code = 7;
    for (int32_t bad : {-1, CAN_BITRATE_CODES, 1000}) EXPECT_EQ(CAN_Port_BitRate(bad, &rate), CAN_FAILED) << bad;
    for (uint32_t bad : {0u, 250001u, 300000u, 0xFFFFFFFFu}) EXPECT_EQ(CAN_Port_BitRateCode(bad, &code), CAN_FAILED) << bad;
    EXPECT_EQ(rate, 7u);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(CAN_Port_BitRate(0, nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_BitRateCode(12500, nullptr), CAN_FAILED);

    const std::string binding = "virtual:info-rate-" + std::to_string(::getpid());
    Port port(binding);
    CAN_PORT_INFO info{};
    ASSERT_EQ(CAN_Port_GetInfo(port.get(), &info), CAN_OK);
    EXPECT_EQ(info.BitRate, 250000u);
    EXPECT_STREQ(info.Binding, binding.c_str());
    ASSERT_EQ(CAN_Port_SetCANSpeed(port.get(), 14), CAN_OK);
    ASSERT_EQ(CAN_Port_GetInfo(port.get(), &info), CAN_OK);
    EXPECT_EQ(info.BitRate, 500000u);
    EXPECT_EQ(CAN_Port_SetCANSpeed(port.get(), 16), CAN_FAILED);
    ASSERT_EQ(CAN_Port_GetInfo(port.get(), &info), CAN_OK);
    EXPECT_EQ(info.BitRate, 500000u) << "a refused rate changed the port";
    // With its reason: the refused code, and none on success (the buffer cut to its size).
    char reason[256] = "untouched";
    EXPECT_EQ(CAN_Port_SetCANSpeedEx(port.get(), 16, reason, sizeof reason), CAN_FAILED);
    EXPECT_STREQ(reason, "bit-rate code 16 is not one of 0 to 15");
    EXPECT_EQ(CAN_Port_SetCANSpeedEx(port.get(), -1, reason, 9), CAN_FAILED);
    EXPECT_STREQ(reason, "bit-rate");
    EXPECT_EQ(CAN_Port_SetCANSpeedEx(port.get(), 10, reason, sizeof reason), CAN_OK);
    EXPECT_STREQ(reason, "");
    ASSERT_EQ(CAN_Port_GetInfo(port.get(), &info), CAN_OK);
    EXPECT_EQ(info.BitRate, 125000u);
    EXPECT_EQ(CAN_Port_SetCANSpeedEx(port.get(), 12, nullptr, 0), CAN_OK);
    EXPECT_EQ(CAN_Port_GetInfo(nullptr, &info), CAN_FAILED);
    EXPECT_EQ(CAN_Port_GetInfo(port.get(), nullptr), CAN_FAILED);
}

// The buses within reach: a virtual bus is listed while a node is on it, not once its
// last node has gone, nor when its only node was killed and left the file behind.
TEST(PortInfoTest, ReachableListsBusesWithLiveNodes) {
    // A runtime folder of this test's own: in the shared one other tests' buses come and
    // go between two calls.
    struct PrivateRuntime {
        char folder[32] = "/tmp/qbe-reach-XXXXXX";
        std::string saved;
        bool had = false;
        PrivateRuntime() {
            if (const char* v = std::getenv("XDG_RUNTIME_DIR")) had = true, saved = v;
            if (::mkdtemp(folder)) ::setenv("XDG_RUNTIME_DIR", folder, 1);
        }
        ~PrivateRuntime() {
            if (had)
                ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
            else
                ::unsetenv("XDG_RUNTIME_DIR");
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } runtime;
    ASSERT_STRNE(runtime.folder, "/tmp/qbe-reach-XXXXXX") << "no private runtime folder";
    const std::string live = "virtual:reach-live-" + std::to_string(::getpid());
    const std::string killed = "virtual:reach-killed-" + std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
        CAN_PORT* port = nullptr;
        if (CAN_Port_Open(killed.c_str(), &port, nullptr, 0) == CAN_OK) ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not open " << killed;

    const auto listed = [] {
        int32_t count = -1;
        EXPECT_EQ(CAN_Port_Reachable(nullptr, 0, &count), CAN_OK);
        std::vector<CAN_PORT_INFO> infos(static_cast<size_t>(count) + 4);
        int32_t again = -1;
        EXPECT_EQ(CAN_Port_Reachable(infos.data(), static_cast<int32_t>(infos.size()), &again), CAN_OK);
        EXPECT_EQ(again, count);
        std::vector<std::string> bindings;
        for (int32_t i = 0; i < again; ++i)
            bindings.push_back(infos[static_cast<size_t>(i)].Binding);
        return bindings;
    };
    const auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    {
        Port port(live);
        const auto now = listed();
        EXPECT_TRUE(has(now, live));
        EXPECT_FALSE(has(now, killed)) << "a bus whose only node was killed";
        // Each entry opens as listed.
        for (const std::string& b : now) {
            if (b.rfind("virtual:", 0) != 0) continue;
            Port other(b);
        }
        // Fewer places than entries: as many as fit, and the full count.
        int32_t count = 0;
        CAN_PORT_INFO one{};
        EXPECT_EQ(CAN_Port_Reachable(&one, 1, &count), CAN_OK);
        EXPECT_EQ(static_cast<size_t>(count), now.size());
    }
    EXPECT_FALSE(has(listed(), live)) << "its last node has gone";
    int32_t count = 0;
    EXPECT_EQ(CAN_Port_Reachable(nullptr, 0, nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Reachable(nullptr, -1, &count), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Reachable(nullptr, 1, &count), CAN_FAILED);
}

// A virtual bus has no error frames: any mask is accepted and nothing changes.
TEST(PortInfoTest, ErrorFramesOnAVirtualBusAreAcceptedAndNone) {
    const std::string binding = "virtual:info-errors-" + std::to_string(::getpid());
    Port a(binding), b(binding);
    EXPECT_EQ(CAN_Port_SetErrorFrames(a.get(), 0x1FFFFFFF), CAN_OK);
    EXPECT_EQ(CAN_Port_SetErrorFrames(nullptr, 0x1FFFFFFF), CAN_FAILED);
    CAN_MSG msg{};
    msg.ID = 0x123;
    msg.DLC = 1;
    ASSERT_EQ(CAN_Port_Send(b.get(), &msg), CAN_OK);
    CAN_MSG got{};
    ASSERT_EQ(CAN_Port_Receive(a.get(), &got, 1000, nullptr), CAN_OK);
    EXPECT_EQ(got.Reserved, 0);
    EXPECT_EQ(got.ID, 0x123u);
    EXPECT_EQ(CAN_Port_Receive(a.get(), &got, 50, nullptr), CAN_TIMEOUT);
}
