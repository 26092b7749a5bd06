// SPDX-License-Identifier: MIT
// The device library on SocketCAN interfaces, checked against the can-utils programs
// (cansend, candump) and the ip tool. Needs a kernel with CAN support and the virtual
// CAN interfaces vcan0 and vcan1 up, and the right to change links: it runs as root
// inside the kernel guest of scripts/guest-test.sh.
//
// Port 4 is bound to vcan0 and port 6 to vcan1; the tests that take an interface
// down or delete it use vcan1 and put it back.
#include "QBE2650_CAN.h"
#include "frames.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qbe::test::filterRecord;
using qbe::test::frame;

int sh(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A child process whose standard output is read line by line.
class Child {
  public:
    explicit Child(std::vector<std::string> argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // The next line, without its newline; false when none came within `timeout`.
    bool readLine(std::string& line, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[512];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// candump in log format on one interface, started and proven ready.
class Candump {
  public:
    explicit Candump(const std::string& ifname) : ifname_(ifname), child_({"candump", "-L", ifname}) {
        // Ready when it shows a frame sent after its start.
        std::string line;
        for (int i = 0; i < 50 && !ready_; ++i) {
            sh("cansend " + ifname + " 7FF#5359");
            while (child_.readLine(line, 100ms))
                if (strip(line) == "7FF#5359") ready_ = true;
        }
    }
    bool ready() const { return ready_; }
    // The next frame in candump's log notation ("123#DEADBEEF", "1ABCDEF0#R"),
    // skipping readiness probes; empty when none came.
    std::string next(std::chrono::milliseconds timeout = 3000ms) {
        std::string line;
        while (child_.readLine(line, timeout)) {
            const std::string f = strip(line);
            if (f != "7FF#5359") return f;
        }
        return "";
    }

  private:
    // "(1712.000000) vcan0 123#11" -> "123#11"
    std::string strip(const std::string& line) const {
        const std::string tag = " " + ifname_ + " ";
        const auto at = line.find(tag);
        return at == std::string::npos ? "?" + line : line.substr(at + tag.size());
    }
    std::string ifname_;
    Child child_;
    bool ready_ = false;
};

// Receives on its own thread for as long as the connection is open, as the console's
// worker does.
class Receiver {
  public:
    Receiver() : thread_([this] { run(); }) {}
    ~Receiver() { stop(); }
    // Closes the connection (which wakes CAN_Receive_Block) and joins; false when the
    // receive did not come back.
    bool stop() {
        if (!thread_.joinable()) return true;
        CAN_Disconnect();
        std::unique_lock lock(mutex_);
        const bool ended = changed_.wait_for(lock, 5s, [this] { return done_; });
        lock.unlock();
        if (ended)
            thread_.join();
        else
            thread_.detach(); // a hung receive: the test has already failed
        return ended;
    }
    // True once the receive returned something other than a frame (within `timeout`).
    bool waitForEnd(std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return done_; });
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }
    std::vector<CAN_MSG> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // CPU time the receiving thread has used so far.
    std::chrono::microseconds cpuTime() {
        clockid_t clock;
        timespec ts{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0)
            return std::chrono::microseconds(-1);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000);
    }
    int results() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void run() {
        for (;;) {
            CAN_MSG m;
            std::memset(&m, 0xA5, sizeof m);
            const int32_t rc = CAN_Receive_Block(&m);
            std::lock_guard lock(mutex_);
            ++calls_;
            if (rc != CAN_OK) break;
            frames_.push_back(m);
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CAN_MSG> frames_;
    int calls_ = 0;
    bool done_ = false;
    std::thread thread_;
};

std::string show(const CAN_MSG& m) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "IDE=%u ID=%X RTR=%u DLC=%u res=%u data=%02X %02X %02X %02X %02X %02X %02X %02X", m.IDE,
                  m.ID, m.RTR, m.DLC, m.Reserved, m.Data[0], m.Data[1], m.Data[2], m.Data[3], m.Data[4],
                  m.Data[5], m.Data[6], m.Data[7]);
    return text;
}

bool same(const CAN_MSG& a, const CAN_MSG& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class SocketCan : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QBE2650_CAN_PORT4", "socketcan:vcan0", 1);
        setenv("QBE2650_CAN_PORT6", "socketcan:vcan1", 1);
        ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    }
    void TearDown() override { CAN_Disconnect(); }
};

TEST_F(SocketCan, FramesSentAreSeenByCandumpByteForByte) {
    Candump dump("vcan0");
    ASSERT_TRUE(dump.ready());
    struct Case {
        CAN_MSG frame;
        const char* seen;
    };
    const Case cases[] = {
        {frame(0, 0x123, 0, 4, {0xDE, 0xAD, 0xBE, 0xEF}), "123#DEADBEEF"},
        {frame(0, 0x000, 0, 0), "000#"},
        {frame(0, 0x7FF, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}), "7FF#0102030405060708"},
        {frame(1, 0x1FFFFFFF, 0, 3, {0xFF, 0x00, 0x80}), "1FFFFFFF#FF0080"},
        {frame(1, 0x00000005, 0, 0), "00000005#"},
        {frame(0, 0x321, 1, 0), "321#R"},
        {frame(1, 0x0ABCDEF0, 1, 0), "0ABCDEF0#R"},
        // A remote frame carries its DLC but no data, whatever the record's bytes hold.
        {frame(0, 0x456, 1, 3, {9, 9, 9}), "456#R3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CAN_SetCANSendMessage(&c.frame), CAN_OK) << show(c.frame);
        EXPECT_EQ(dump.next(), c.seen) << show(c.frame);
    }
    uint8_t code = 0xEE;
    EXPECT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
    EXPECT_EQ(code, 0x00);
}

TEST_F(SocketCan, FramesFromCansendAreReceivedExactly) {
    Receiver rx;
    struct Case {
        const char* sent;
        CAN_MSG expected;
    };
    const Case cases[] = {
        {"123#DEADBEEF", frame(0, 0x123, 0, 4, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"000#", frame(0, 0, 0, 0)},
        {"7FF#1122334455667788", frame(0, 0x7FF, 0, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
        {"1FFFFFFF#00FF", frame(1, 0x1FFFFFFF, 0, 2, {0x00, 0xFF})},
        {"00000001#01", frame(1, 1, 0, 1, {0x01})},
        {"555#R", frame(0, 0x555, 1, 0)},
        {"555#R5", frame(0, 0x555, 1, 5)},
        {"12345678#R", frame(1, 0x12345678, 1, 0)},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(sh(std::string("cansend vcan0 ") + c.sent), 0) << c.sent;
        ASSERT_TRUE(rx.waitFor(++n)) << "nothing received for " << c.sent;
        const CAN_MSG got = rx.frames()[n - 1];
        EXPECT_TRUE(same(got, c.expected))
            << c.sent << "\n got " << show(got) << "\nwant " << show(c.expected);
    }
    EXPECT_TRUE(rx.stop()) << "CAN_Receive_Block did not return after CAN_Disconnect";
    EXPECT_EQ(rx.frames().size(), n);
}

// A slot that passes only the marker frame closes each filter case: frames are
// delivered in order, so once the marker is in every frame before it was judged.
const char* const kMarker = "01ABCDEF#AA55";
const uint32_t kMarkerId = qbe::test::kMarker.ID;

TEST_F(SocketCan, FilterSlotsDecideWhatIsReceived) {
    const std::vector<const char*> traffic = {"100#01",      "101#02",     "1FF#03", "100#R",
                                              "00000100#04", "00000101#R", "7FF#05"};
    struct Case {
        const char* name;
        std::vector<CAN_FILTER> slots; // applied after the default, with slot 0 disabled first
        std::vector<const char*> received;
    };
    const uint32_t all = 0xFFFFFFFF;
    // Rows the conformance suite (run on vcan0 too) does not have: those it has are left to it.
    const std::vector<Case> cases = {
        {"standard 0x100 data or remote",
         {filterRecord(0, 0x100, ~0x40000000u, 0, 0, 1)},
         {"100#01", "100#R"}},
        {"ID bits only: 0x100 in any form",
         {filterRecord(3, 0x100, 0x1FFFFFFF, 0, 0, 1)},
         {"100#01", "100#R", "00000100#04"}},
        {"range 0x100-0x1FF standard data",
         {filterRecord(2, 0x100, 0xC0000700, 0, 0, 1)},
         {"100#01", "101#02", "1FF#03"}},
        {"two slots, overlapping: each frame once",
         {filterRecord(1, 0x100, all, 0, 0, 1), filterRecord(2, 0x100, 0xC00007FE, 0, 0, 1)},
         {"100#01", "101#02"}},
        {"slot ID with bit 29 under the mask passes nothing",
         {filterRecord(4, 0x20000100, all, 0, 0, 1)},
         {}},
        {"slot ID with bit 29 outside the mask",
         {filterRecord(4, 0x20000100, 0xDFFFFFFF, 0, 0, 1)},
         {"100#01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
        Receiver rx;
        const CAN_FILTER off = filterRecord(0, 0, 0, 0, 0, 0);
        ASSERT_EQ(CAN_SetCANFilter(&off), CAN_OK);
        for (const CAN_FILTER& f : c.slots)
            ASSERT_EQ(CAN_SetCANFilter(&f), CAN_OK);
        const CAN_FILTER marker = filterRecord(13, kMarkerId, all, 0, 1, 1); // extended data
        ASSERT_EQ(CAN_SetCANFilter(&marker), CAN_OK);
        for (const char* f : traffic)
            ASSERT_EQ(sh(std::string("cansend vcan0 ") + f), 0);
        ASSERT_EQ(sh(std::string("cansend vcan0 ") + kMarker), 0);
        ASSERT_TRUE(rx.waitFor(c.received.size() + 1));
        std::vector<CAN_MSG> got = rx.frames();
        ASSERT_EQ(got.back().ID, kMarkerId);
        got.pop_back();
        std::vector<std::string> gotText;
        for (const CAN_MSG& m : got) {
            char t[40];
            int at = std::snprintf(t, sizeof t, m.IDE ? "%08X#" : "%03X#", m.ID);
            if (m.RTR)
                std::snprintf(t + at, sizeof t - at, "R");
            else
                for (int i = 0; i < m.DLC; ++i)
                    at += std::snprintf(t + at, sizeof t - at, "%02X", m.Data[i]);
            gotText.emplace_back(t);
        }
        EXPECT_EQ(gotText, std::vector<std::string>(c.received.begin(), c.received.end()));
        EXPECT_TRUE(rx.stop());
    }
}

TEST_F(SocketCan, ErrorFramesSetTheErrorCodeAndAreNotReceived) {
    Receiver rx;
    struct Case {
        const char* errorFrame; // CAN_ERR_FLAG | class # 8 data bytes
        uint8_t code;
    };
    const Case cases[] = {
        {"20000008#0000040000000000", 0x10}, // protocol violation: stuff
        {"20000008#0000020000000000", 0x20}, // form
        {"20000020#0000000000000000", 0x30}, // no acknowledgement
        {"20000008#0000001900000000", 0x30}, // protocol violation in the ACK slot
        {"20000008#0000100000000000", 0x40}, // unable to send a recessive bit
        {"20000008#0000080000000000", 0x50}, // unable to send a dominant bit
        {"20000008#0000000800000000", 0x60}, // in the CRC sequence
        {"20000060#0000000000000000", 0x30}, // no acknowledgement, and bus-off with it
    };
    size_t frames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorFrame);
        // A clean frame first: the code goes back to 0.
        ASSERT_EQ(sh("cansend vcan0 010#00"), 0);
        ASSERT_TRUE(rx.waitFor(++frames));
        uint8_t code = 0xEE;
        ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
        EXPECT_EQ(code, 0x00);
        ASSERT_EQ(sh(std::string("cansend vcan0 ") + c.errorFrame), 0);
        for (int i = 0; i < 300 && code != c.code; ++i) {
            std::this_thread::sleep_for(10ms);
            ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
        }
        EXPECT_EQ(code, c.code);
    }

    // Controller states are not errors of a frame: error-passive, bus-off and restarted
    // leave the code as the last protocol error set it, and the port keeps sending and
    // receiving.
    const char* const states[] = {
        "20000004#0010000000000000", // controller: receive error-passive
        "20000004#0020000000000000", // controller: transmit error-passive
        "20000040#0000000000000000", // bus-off
        "20000100#0000000000000000", // restarted
    };
    for (const char* state : states) {
        SCOPED_TRACE(state);
        ASSERT_EQ(sh("cansend vcan0 20000008#0000020000000000"), 0); // form
        uint8_t code = 0;
        for (int i = 0; i < 300 && code != 0x20; ++i) {
            std::this_thread::sleep_for(10ms);
            ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
        }
        ASSERT_EQ(code, 0x20);
        ASSERT_EQ(sh(std::string("cansend vcan0 ") + state), 0);
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
        EXPECT_EQ(code, 0x20);
        const CAN_MSG m = frame(0, 0x11, 0, 1, {0x11});
        EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_OK);
        ASSERT_EQ(sh("cansend vcan0 012#12"), 0);
        ASSERT_TRUE(rx.waitFor(++frames));
    }
    ASSERT_TRUE(rx.stop());
    EXPECT_EQ(rx.frames().size(), frames) << "an error frame came out as a frame";
}

// vcan confirms every frame: each send is 1. Our own frames never come back through
// CAN_Receive_Block, even with a slot that passes their identifier, while another
// socket's frames do, the slots deciding for them as for any other.
TEST_F(SocketCan, SendsAreConfirmedAndOwnFramesAreNotReceived) {
    Candump dump("vcan0");
    ASSERT_TRUE(dump.ready());
    ASSERT_EQ(CAN_SetCANClearReceiveFIFO(), CAN_OK); // candump's readiness probes
    Receiver rx;
    const CAN_MSG mine = frame(0, 0x321, 0, 2, {0x01, 0x02});
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(CAN_SetCANSendMessage(&mine), CAN_OK) << i;
    ASSERT_EQ(sh("cansend vcan0 123#AB"), 0);
    ASSERT_TRUE(rx.waitFor(1));

    // Only the marker passes now: the confirmation of our frame still comes through.
    const CAN_FILTER off = filterRecord(0, 0, 0, 0, 0, 0);
    const CAN_FILTER marker = filterRecord(13, kMarkerId, 0xFFFFFFFF, 0, 1, 1);
    ASSERT_EQ(CAN_SetCANFilter(&off), CAN_OK);
    ASSERT_EQ(CAN_SetCANFilter(&marker), CAN_OK);
    EXPECT_EQ(CAN_SetCANSendMessage(&mine), CAN_OK) << "a slot that blocks our identifier held up the confirmation";
    ASSERT_EQ(sh("cansend vcan0 321#0102"), 0); // another socket's frame with our identifier
    ASSERT_EQ(sh(std::string("cansend vcan0 ") + kMarker), 0);
    ASSERT_TRUE(rx.waitFor(2));
    ASSERT_TRUE(rx.stop());
    std::string gotText;
    for (const CAN_MSG& m : rx.frames())
        gotText += show(m) + "\n";
    EXPECT_EQ(gotText, show(frame(0, 0x123, 0, 1, {0xAB})) + "\n" + show(qbe::test::kMarker) + "\n");

    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(dump.next(), "321#0102") << i;
    EXPECT_EQ(dump.next(), "123#AB");
    EXPECT_EQ(dump.next(), "321#0102"); // ours
    EXPECT_EQ(dump.next(), "321#0102"); // cansend's
}

// A frame nobody acknowledges, in the kernel: vcan loaded with echo=1 confirms a frame
// only when it leaves the queueing discipline, and a plug discipline holds every frame
// until it is released, as a bus without another node holds it in the controller.
class Unacknowledged : public ::testing::Test {
  protected:
    void SetUp() override {
        if (sh("grep -q Y /sys/module/vcan/parameters/echo") != 0)
            GTEST_SKIP() << "vcan does not echo frames itself (load it with echo=1)";
        sh("ip link del vcan2 2>/dev/null");
        ASSERT_EQ(sh("ip link add dev vcan2 type vcan && ip link set vcan2 up"), 0);
        ASSERT_EQ(sh("tc qdisc add dev vcan2 root plug limit 100000"), 0);
        setenv("QBE2650_CAN_PORT6", "socketcan:vcan2", 1);
        ASSERT_EQ(CAN_Connect(CAN_PORT_2), CAN_OK);
    }
    void TearDown() override {
        CAN_Disconnect();
        sh("ip link del vcan2 2>/dev/null");
    }
    static void nodeAppears() { ASSERT_EQ(sh("tc qdisc change dev vcan2 root plug release_indefinite"), 0); }
    static uint8_t errorCode() {
        uint8_t code = 0xEE;
        EXPECT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
        return code;
    }
    // The error code once the released frame's confirmation came back (3 s at most).
    static uint8_t errorCodeAfterRelease() {
        uint8_t code = errorCode();
        for (int i = 0; i < 300 && code != 0x00; ++i) {
            std::this_thread::sleep_for(10ms);
            code = errorCode();
        }
        return code;
    }
};

TEST_F(Unacknowledged, ThreeFramesWaitThenGoOutInOrder) {
    Child dump({"candump", "-L", "vcan2"});
    std::this_thread::sleep_for(300ms); // candump bound (nothing can prove it while plugged)
    const CAN_MSG waiting[] = {frame(0, 0x001, 0, 1, {1}), frame(0, 0x002, 0, 1, {2}), frame(1, 0x003, 0, 1, {3})};
    for (const CAN_MSG& m : waiting)
        EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_SEND_PENDING);
    EXPECT_EQ(errorCode(), 0x30);
    const CAN_MSG refused = frame(0, 0x004, 0, 1, {4});
    EXPECT_EQ(CAN_SetCANSendMessage(&refused), CAN_SEND_FULL);
    std::string line;
    EXPECT_FALSE(dump.readLine(line, 200ms)) << "went out unacknowledged: " << line;

    // A receive waits, as the console's does: it takes the confirmation and sends the
    // held frames after it, without a call from this thread.
    Receiver rx;
    nodeAppears();
    const char* const expected[] = {" vcan2 001#01", " vcan2 002#02", " vcan2 00000003#03"};
    for (const char* e : expected) {
        ASSERT_TRUE(dump.readLine(line, 3000ms)) << "missing" << e;
        EXPECT_NE(line.find(e), std::string::npos) << line;
    }
    EXPECT_EQ(errorCodeAfterRelease(), 0x00);
    EXPECT_EQ(CAN_SetCANStopTransmit(), CAN_OK);
    EXPECT_EQ(CAN_SetCANSendMessage(&refused), CAN_OK);
    ASSERT_TRUE(dump.readLine(line, 3000ms));
    EXPECT_NE(line.find(" vcan2 004#04"), std::string::npos) << line;
}

TEST_F(Unacknowledged, StopTransmitDropsHeldFramesAndReportsTheOneInTheKernel) {
    const CAN_MSG m = frame(0, 0x010, 0, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CAN_SetCANSendMessage(&m), CAN_SEND_PENDING);
    EXPECT_EQ(CAN_SetCANStopTransmit(), CAN_FAILED) << "the frame in the kernel cannot be recalled";
    nodeAppears();
    EXPECT_EQ(errorCodeAfterRelease(), 0x00);
    EXPECT_EQ(CAN_SetCANStopTransmit(), CAN_OK);
    Candump dump("vcan2");
    ASSERT_TRUE(dump.ready());
    const CAN_MSG after = frame(0, 0x011, 0, 0);
    EXPECT_EQ(CAN_SetCANSendMessage(&after), CAN_OK);
    EXPECT_EQ(dump.next(), "011#") << "a stopped frame went out";
}

TEST_F(SocketCan, WhatAVirtualInterfaceCannotDoFailsAndThePortStaysUsable) {
    Candump dump("vcan0");
    ASSERT_TRUE(dump.ready());
    // vcan has no bit timing and no firmware.
    EXPECT_EQ(CAN_SetCANSpeed(14), CAN_FAILED);
    uint8_t version = 0;
    EXPECT_NE(CAN_ReadFWVersion(&version), CAN_OK);
    // Nothing of ours is left waiting on a virtual interface.
    EXPECT_EQ(CAN_SetCANStopTransmit(), CAN_OK);
    const CAN_MSG m = frame(0, 0x42, 0, 1, {0x42});
    EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_OK);
    EXPECT_EQ(dump.next(), "042#42");
}

TEST(SocketCanConnect, RefusesMissingDownForeignAndMalformedInterfaces) {
    ASSERT_EQ(sh("ip link add dev vcandown type vcan"), 0);
    const char* const cases[] = {
        "socketcan:nosuch0",               // missing
        "socketcan:vcandown",              // down
        "socketcan:lo",                    // not a CAN interface
        "socketcan:vcan0vcan0vcan0vcan0x", // longer than an interface name can be
        "socketcan:../vcan0",              // not a name
    };
    for (const char* value : cases) {
        setenv("QBE2650_CAN_PORT4", value, 1);
        EXPECT_EQ(CAN_Connect(CAN_PORT_1), CAN_FAILED) << value;
        uint8_t code = 0;
        EXPECT_EQ(CAN_GetCANErrorCode(&code), CAN_FAILED) << value;
    }
    sh("ip link del dev vcandown");
}

TEST(SocketCanConnect, UnsetVariableBindsPort4ToCan0WhenItExists) {
    // The guest's emulated controller, or a vcan of this test's own.
    const bool made = access("/sys/class/net/can0", F_OK) != 0;
    if (made) {
        ASSERT_EQ(sh("ip link add dev can0 type vcan && ip link set can0 up"), 0);
    }
    unsetenv("QBE2650_CAN_PORT4");
    {
        Candump dump("can0");
        ASSERT_TRUE(dump.ready());
        ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
        const CAN_MSG m = frame(0, 0x4, 0, 1, {0x04});
        EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_OK);
        EXPECT_EQ(dump.next(), "004#04");
        CAN_Disconnect();
    }
    if (made) sh("ip link del dev can0");
}

// vcan1 goes down and comes back, then disappears and comes back, under an open port.
TEST(SocketCanFaults, InterfaceDownOrDeletedWhileOpen) {
    setenv("QBE2650_CAN_PORT6", "socketcan:vcan1", 1);
    ASSERT_EQ(CAN_Connect(CAN_PORT_2), CAN_OK);
    Receiver rx;
    const CAN_MSG m = frame(0, 0x66, 0, 1, {0x66});

    ASSERT_EQ(sh("ip link set vcan1 down"), 0);
    EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_FAILED);
    const auto cpuBefore = rx.cpuTime();
    std::this_thread::sleep_for(1s);
    // Waiting, not spinning: well under a tenth of the second on the CPU.
    EXPECT_LT((rx.cpuTime() - cpuBefore).count(), 100000);
    EXPECT_EQ(rx.results(), 0) << "the receive returned while the interface was down";
    uint8_t code = 0xEE;
    EXPECT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);

    ASSERT_EQ(sh("ip link set vcan1 up"), 0);
    EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_OK);
    ASSERT_EQ(sh("cansend vcan1 067#67"), 0);
    ASSERT_TRUE(rx.waitFor(1)) << "nothing received after the interface came back";
    EXPECT_EQ(rx.frames()[0].ID, 0x67u);

    // Gone: the waiting receive fails at once, and so does every later call.
    ASSERT_EQ(sh("ip link del vcan1"), 0);
    EXPECT_TRUE(rx.waitForEnd()) << "the waiting receive did not fail when the interface went away";
    EXPECT_EQ(rx.results(), 2);
    EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_FAILED);
    EXPECT_NE(CAN_ReadFWVersion(&code), CAN_OK);
    EXPECT_EQ(CAN_GetCANErrorCode(&code), CAN_FAILED);
    EXPECT_TRUE(rx.stop());

    EXPECT_EQ(CAN_Connect(CAN_PORT_2), CAN_FAILED);
    ASSERT_EQ(sh("ip link add dev vcan1 type vcan && ip link set vcan1 up"), 0);
    ASSERT_EQ(CAN_Connect(CAN_PORT_2), CAN_OK);
    Candump dump("vcan1");
    ASSERT_TRUE(dump.ready());
    EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_OK);
    EXPECT_EQ(dump.next(), "066#66");
    CAN_Disconnect();
}

// A port of the port interface whose interface goes away: a receive waiting without a
// timeout fails at once, every later call fails, and the port says why.
TEST(SocketCanFaults, APortWhoseInterfaceGoesAwayFailsAndSaysWhy) {
    ASSERT_EQ(sh("ip link add dev vcangone type vcan && ip link set vcangone up"), 0);
    CAN_PORT* port = nullptr;
    char reason[256] = "";
    ASSERT_EQ(CAN_Port_Open("socketcan:vcangone", &port, reason, sizeof reason), CAN_OK) << reason;
    int32_t errnum = -1;
    ASSERT_EQ(CAN_Port_GetLastError(port, &errnum, reason, sizeof reason), CAN_OK);
    EXPECT_EQ(errnum, 0);
    EXPECT_STREQ(reason, "");
    std::mutex mutex;
    std::condition_variable changed;
    int32_t result = -1;
    std::thread waiting([&] {
        CAN_MSG m{};
        const int32_t rc = CAN_Port_Receive(port, &m, -1, nullptr);
        std::lock_guard lock(mutex);
        result = rc;
        changed.notify_all();
    });
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(sh("ip link del vcangone"), 0);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return result != -1; }))
            << "the waiting receive did not end when the interface went away";
    }
    if (result == -1) {
        CAN_Port_Close(port); // wakes it
        waiting.join();
        return;
    }
    waiting.join();
    EXPECT_EQ(result, CAN_FAILED);
    CAN_MSG m = frame(0, 0x12, 0, 1, {0x12});
    CAN_PORT_STATS stats{};
    CAN_PORT_INFO info{};
    EXPECT_EQ(CAN_Port_Receive(port, &m, 100, nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Send(port, &m), CAN_FAILED);
    EXPECT_EQ(CAN_Port_GetStats(port, &stats), CAN_FAILED);
    EXPECT_EQ(CAN_Port_GetInfo(port, &info), CAN_FAILED);
    ASSERT_EQ(CAN_Port_GetLastError(port, &errnum, reason, sizeof reason), CAN_OK);
    EXPECT_EQ(errnum, ENODEV);
    EXPECT_STREQ(reason, "SocketCAN interface 'vcangone' went away (No such device)");
    CAN_Port_Close(port);
}

// An interface that goes down under a port: a receive with a timeout fails once with
// the kernel's reason, the ones while it stays down fail once their time is up, and
// the port receives again once it is up.
TEST(SocketCanFaults, ATimedReceiveReportsTheInterfaceGoingDown) {
    CAN_PORT* port = nullptr;
    char reason[256] = "";
    ASSERT_EQ(CAN_Port_Open("socketcan:vcan1", &port, reason, sizeof reason), CAN_OK) << reason;
    CAN_MSG m{};
    EXPECT_EQ(CAN_Port_Receive(port, &m, 0, nullptr), CAN_TIMEOUT);
    ASSERT_EQ(sh("ip link set vcan1 down"), 0);
    EXPECT_EQ(CAN_Port_Receive(port, &m, 2000, nullptr), CAN_FAILED);
    int32_t errnum = 0;
    ASSERT_EQ(CAN_Port_GetLastError(port, &errnum, reason, sizeof reason), CAN_OK);
    EXPECT_EQ(errnum, ENETDOWN);
    EXPECT_STREQ(reason, "SocketCAN interface 'vcan1' is down (Network is down)");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(CAN_Port_Receive(port, &m, 300, nullptr), CAN_FAILED) << "still down";
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << "a receive while down did not wait";
    ASSERT_EQ(sh("ip link set vcan1 up"), 0);
    ASSERT_EQ(sh("cansend vcan1 051#51"), 0);
    ASSERT_EQ(CAN_Port_Receive(port, &m, 3000, nullptr), CAN_OK);
    EXPECT_EQ(m.ID, 0x51u);
    EXPECT_EQ(CAN_Port_Receive(port, &m, 0, nullptr), CAN_TIMEOUT);
    CAN_Port_Close(port);
}

// A renamed interface: the port still serves it (by its index), and its info gives the
// new name.
TEST(SocketCanInfo, GetInfoNamesTheInterfaceAsItIsNow) {
    ASSERT_EQ(sh("ip link add dev vcanold type vcan && ip link set vcanold up"), 0);
    CAN_PORT* port = nullptr;
    char reason[256] = "";
    ASSERT_EQ(CAN_Port_Open("vcanold", &port, reason, sizeof reason), CAN_OK) << reason;
    ASSERT_EQ(sh("ip link set vcanold down && ip link set vcanold name vcannew && ip link set vcannew up"), 0);
    CAN_PORT_INFO info{};
    ASSERT_EQ(CAN_Port_GetInfo(port, &info), CAN_OK);
    EXPECT_STREQ(info.Name, "vcannew");
    EXPECT_STREQ(info.Binding, "socketcan:vcannew");
    ASSERT_EQ(sh("cansend vcannew 052#52"), 0);
    CAN_MSG m{};
    // A rename needs the interface down: the first timed receive reports that, first.
    EXPECT_EQ(CAN_Port_Receive(port, &m, 3000, nullptr), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Receive(port, &m, 3000, nullptr), CAN_OK);
    EXPECT_EQ(m.ID, 0x52u);
    CAN_Port_Close(port);
    sh("ip link del vcannew");
}

// A port inherited through fork() refuses in the child, on either kind of bus, and the
// frames stay the parent's.
TEST(SocketCanFork, AnInheritedPortRefusesInTheChild) {
    for (const char* binding : {"socketcan:vcan0", "virtual:forked-port"}) {
        SCOPED_TRACE(binding);
        CAN_PORT* port = nullptr;
        CAN_PORT* sender = nullptr;
        char reason[256] = "";
        ASSERT_EQ(CAN_Port_Open(binding, &port, reason, sizeof reason), CAN_OK) << reason;
        ASSERT_EQ(CAN_Port_Open(binding, &sender, reason, sizeof reason), CAN_OK) << reason;
        const pid_t child = fork();
        if (child == 0) {
            CAN_MSG m = frame(0, 0x14, 0, 1, {0x14});
            const int32_t received = CAN_Port_Receive(port, &m, 2000, nullptr);
            const int32_t sent = CAN_Port_Send(port, &m);
            char why[256] = "";
            int32_t errnum = -1;
            CAN_Port_GetLastError(port, &errnum, why, sizeof why);
            _exit(received != CAN_FAILED ? 10 + received : sent != CAN_FAILED ? 20 + sent : why[0] == 0 ? 30 : 0);
        }
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(200ms);
        const CAN_MSG m = frame(0, 0x41, 0, 1, {0x41});
        EXPECT_EQ(CAN_Port_Send(sender, &m), CAN_OK);
        CAN_MSG got{};
        EXPECT_EQ(CAN_Port_Receive(port, &got, 3000, nullptr), CAN_OK) << "the parent lost its frame";
        EXPECT_EQ(got.ID, 0x41u);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1x: the child's receive gave x, 2x: its send gave x, 30: no reason";
        CAN_Port_Close(sender);
        CAN_Port_Close(port);
    }
}

} // namespace
