// SPDX-License-Identifier: MIT
// The virtual bus under faults, each node a process of its own: programs that end while
// connected, peers stopped or killed in the middle of a flood, hostile settings, and the
// bus file's life.
#include "QBE2650_CAN.h"
#include "bus_file.h"
#include "frame_assertions.h"
#include "peer_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qbe::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Finished {
    int status = -1; // as waitpid reports it
    std::string out, err;
    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program with this process's environment and waits for it; its standard
// output and error go to files in `scratch`.
Finished runProgram(const std::vector<std::string>& args, const fs::path& scratch) {
    const std::string out = (scratch / "out").string(), err = (scratch / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Finished f;
    pid_t pid = -1;
    const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(r);
        return f;
    }
    ::waitpid(pid, &f.status, 0);
    f.out = slurp(out);
    f.err = slurp(err);
    return f;
}


// Stops a peer with SIGSTOP until destroyed (or resume() is called).
class Stopped {
  public:
    explicit Stopped(PeerProcess& peer) : pid_(peer.pid()) {
        ::kill(pid_, SIGSTOP);
        int status = 0;
        ::waitpid(pid_, &status, WUNTRACED); // returns once it is stopped
    }
    ~Stopped() { resume(); }
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

  private:
    pid_t pid_;
};

template <class F> double msTaken(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        busName_ = "fault-" + std::string(info->name()).substr(0, 40) + "-" + std::to_string(::getpid());
        BindBothPorts("virtual:" + busName_);
        char pattern[] = "/tmp/qbe-faulttest-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch_ = pattern;
    }
    void TearDown() override {
        CAN_Disconnect();
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    fs::path busFile() const {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        return fs::path(runtime ? runtime : "") / "qbe2650-can" / (busName_ + ".bus");
    }

    std::string busName_;
    fs::path scratch_;
};

TEST_F(FaultTest, ProgramEndingWhileConnectedEndsCleanlyAndLeavesTheBus) {
    PeerProcess peer;
    ASSERT_EQ(peer.result("connect 6"), CAN_OK);
    for (const char* mode : {"idle", "receiving"}) {
        SCOPED_TRACE(mode);
        const Finished f = runProgram({EXIT_CONNECTED_PATH, mode}, scratch_);
        EXPECT_TRUE(f.exitedWith(0)) << "status " << f.status << ", stderr: " << f.err;
        EXPECT_EQ(f.out, "connected\n");
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
        // It left as a disconnect does: nobody is there to acknowledge the peer's frame.
        EXPECT_EQ(peer.result(sendCommand(kMarker)), CAN_SEND_PENDING);
        EXPECT_EQ(peer.result("stoptx"), CAN_OK);
    }
}

// A program that ends with ports open, idle or with threads sending and receiving on
// them, ends cleanly and leaves the bus as closing them would: it was the last node,
// and the bus file goes with it.
TEST_F(FaultTest, ProgramEndingWithPortsOpenEndsCleanlyAndLeavesNoBusFile) {
    for (const char* mode : {"port", "ports-busy"}) {
        SCOPED_TRACE(mode);
        const Finished f = runProgram({EXIT_CONNECTED_PATH, mode}, scratch_);
        EXPECT_TRUE(f.exitedWith(0)) << "status " << f.status << ", stderr: " << f.err;
        EXPECT_EQ(f.out, "connected\n");
        EXPECT_FALSE(fs::exists(busFile()));
    }
}

// The one line written at connect stays one short line whatever the variable holds.
TEST_F(FaultTest, ConnectLineIsOneShortLineWhateverTheSetting) {
    const std::string forged = "virtual:x\nQBE2650_CAN: port 4 connected to virtual bus 'default' (forged)";
    const std::string huge = "virtual:" + std::string(64u << 20, 'a');
    const std::string controls = std::string("socketcan:a\rb\x1b[2Jc\td\x7f");
    for (const std::string* value : {&forged, &huge, &controls}) {
        ::setenv("QBE2650_CAN_PORT4", value->c_str(), 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(CAN_Connect(CAN_PORT_1), CAN_FAILED);
        const std::string line = ::testing::internal::GetCapturedStderr();
        SCOPED_TRACE(line.substr(0, 300));
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_LT(line.size(), 1100u);
        for (char c : line.substr(0, line.size() - 1))
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << int(c);
        EXPECT_NE(line.find("QBE2650_CAN_PORT4=" + value->substr(0, 9)), std::string::npos);
    }
}

// A peer stopped while it floods the bus (and so, in some rounds, while it holds the
// bus lock) holds up no call of another process.
TEST_F(FaultTest, StoppedFloodingPeerHoldsNobodyUp) {
    PeerProcess flooder;
    ASSERT_EQ(flooder.result("connect 6"), CAN_OK);
    flooder.post("sendmany 4000000000 0 0x7 0 8");
    const CAN_MSG m = frame(0, 0x55, 0, 1, {5});
    int refused = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
        std::this_thread::sleep_for(10ms); // the flood runs
        Stopped stopped(flooder);
        int32_t sent = -1, connected = -1;
        EXPECT_LT(msTaken([&] { sent = CAN_SetCANSendMessage(&m); }), 100.0);
        EXPECT_TRUE(sent == CAN_OK || sent == CAN_FAILED) << sent;
        if (sent == CAN_FAILED) ++refused;
        EXPECT_LT(msTaken([&] { connected = CAN_Connect(CAN_PORT_1); }), 100.0);
        EXPECT_LT(msTaken([&] { CAN_SetCANSendMessage(&m); }), 100.0);
        EXPECT_LT(msTaken([] { EXPECT_EQ(CAN_Disconnect(), CAN_OK); }), 100.0);
        (void)connected;
    }
    RecordProperty("rounds_with_the_bus_held", refused);
    std::printf("rounds where the stopped peer held the bus: %d of 12\n", refused);
    flooder.kill9();
    // The bus is usable again: a new peer and this node exchange a frame.
    PeerProcess peer;
    ASSERT_EQ(peer.result("connect 6"), CAN_OK);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    EXPECT_EQ(CAN_SetCANSendMessage(&kMarker), CAN_OK);
    EXPECT_EQ(peer.cmd("recv 5000"), peerLine(kMarker));
}

// A partner killed in the middle of a flood stops acknowledging: the sends that follow
// report the frame as waiting, never again as sent. (How soon is measured by
// bench/fault_bounds.)
TEST_F(FaultTest, SendsStopSucceedingWhenThePartnerIsKilledMidFlood) {
    PeerProcess partner;
    ASSERT_EQ(partner.result("connect 6"), CAN_OK);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    std::atomic<bool> killed{false};
    std::atomic<uint64_t> beforeKill{0};
    uint64_t okAfterFirstRefusal = 0;
    bool refused = false;
    std::thread flood([&] {
        const CAN_MSG m = frame(0, 0x66, 0, 8);
        const auto giveUp = Clock::now() + 60s;
        int afterRefusal = 0;
        while (afterRefusal < 10000 && Clock::now() < giveUp) {
            const bool wasKilled = killed.load();
            const int32_t r = CAN_SetCANSendMessage(&m);
            if (!wasKilled) {
                if (r == CAN_OK) beforeKill.fetch_add(1);
            } else if (r != CAN_OK) {
                refused = true;
            }
            if (refused) {
                ++afterRefusal;
                okAfterFirstRefusal += r == CAN_OK;
            }
        }
    });
    while (beforeKill.load() == 0)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    partner.kill9();
    killed = true;
    flood.join();
    EXPECT_TRUE(refused) << "sends kept succeeding with nobody on the bus";
    EXPECT_EQ(okAfterFirstRefusal, 0u);
}

// The bus file lives while a node is on the bus: the last to leave removes it, and nodes
// that come and go in overlap keep sharing one file.
TEST_F(FaultTest, LastNodeToLeaveRemovesTheBusFile) {
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    EXPECT_TRUE(fs::exists(busFile()));
    {
        PeerProcess peer;
        ASSERT_EQ(peer.result("connect 6"), CAN_OK);
        ASSERT_EQ(CAN_Disconnect(), CAN_OK);
        EXPECT_TRUE(fs::exists(busFile())) << "removed under a node still on the bus";
        // A node joining now shares the peer's bus.
        ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
        EXPECT_EQ(peer.result(sendCommand(kMarker)), CAN_OK);
        CAN_MSG got{};
        ASSERT_EQ(CAN_Receive_Block(&got), CAN_OK);
        EXPECT_TRUE(sameFrame(kMarker, got));
        ASSERT_EQ(peer.result("disconnect"), CAN_OK);
        EXPECT_TRUE(fs::exists(busFile()));
    }
    ASSERT_EQ(CAN_Disconnect(), CAN_OK);
    EXPECT_FALSE(fs::exists(busFile()));

    // Two nodes that leave and join again at the same moments, round after round, always
    // meet on one bus: a leaving node never removes the file a joining one has opened.
    PeerProcess a, b;
    ASSERT_EQ(a.result("connect 6"), CAN_OK);
    ASSERT_EQ(b.result("connect 4"), CAN_OK);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (PeerProcess* p : {&a, &b}) {
            p->post("disconnect");
            p->post("connect 6");
        }
        for (PeerProcess* p : {&a, &b}) {
            ASSERT_EQ(p->reply(), "1");
            ASSERT_EQ(p->reply(), "1");
        }
        const std::string sent = a.cmd(sendCommand(kMarker));
        if (sent == "1") {
            ASSERT_EQ(b.cmd("recv 5000"), peerLine(kMarker));
        } else {
            ADD_FAILURE() << "the two nodes are on different buses";
            break;
        }
    }
    ASSERT_EQ(a.result("disconnect"), CAN_OK);
    ASSERT_EQ(b.result("disconnect"), CAN_OK);
    EXPECT_FALSE(fs::exists(busFile()));
}

// An open refused for want of memory leaves no bus file behind, whether the mapping of
// the file or the pages that guard it could not be had. Run in a child whose address
// space is limited to what it uses plus a part of a bus (what a bus takes is read from
// the size of a bus file).
TEST_F(FaultTest, OpenRefusedForWantOfMemoryLeavesNoBusFile) {
#ifdef QBE_SANITIZED
    GTEST_SKIP() << "a sanitizer needs an address space without a limit";
#endif
    const std::string binding = "virtual:" + busName_;
    CAN_PORT* port = nullptr;
    ASSERT_EQ(CAN_Port_Open(binding.c_str(), &port, nullptr, 0), CAN_OK);
    const auto busSize = static_cast<long>(fs::file_size(busFile()));
    CAN_Port_Close(port);
    ASSERT_FALSE(fs::exists(busFile()));
    struct Row {
        const char* what;
        long extra; // address space beyond what the child uses
    };
    for (const Row& row : {Row{"no room to map the file", busSize / 2}, Row{"no room for the guard", busSize * 3 / 2}}) {
        SCOPED_TRACE(row.what);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            long pages = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            char error[512] = "?";
            const rlimit limit{static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + row.extra), RLIM_INFINITY};
            int result = -1;
            if (pages > 0 && ::setrlimit(RLIMIT_AS, &limit) == 0)
                result = CAN_Port_Open(binding.c_str(), &port, error, sizeof error);
            const std::string text = std::to_string(result) + " " + error;
            _exit(::write(report[1], text.data(), text.size()) < 0 ? 2 : 0);
        }
        ::close(report[1]);
        std::string text;
        char chunk[512];
        for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        ::close(report[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(text.substr(0, 2), std::to_string(CAN_FAILED) + " ") << text;
        EXPECT_FALSE(fs::exists(busFile())) << text;
        std::printf("%s: %s\n", row.what, text.c_str());
    }
}

// Processes that each open and close a port over and over, on a bus that empties
// between their uses: every open succeeds, and the last one out removes the file.
TEST_F(FaultTest, OpensNeverFailWhileOtherProcessesOpenAndClose) {
    constexpr int kProcesses = 4, kRounds = 1500;
    const std::string binding = "virtual:" + busName_;
    std::vector<std::pair<pid_t, int>> children; // pid, read end of its report
    for (int p = 0; p < kProcesses; ++p) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            int failed = 0;
            char error[256] = "";
            std::string first;
            for (int round = 0; round < kRounds; ++round) {
                CAN_PORT* port = nullptr;
                if (CAN_Port_Open(binding.c_str(), &port, error, sizeof error) != CAN_OK) {
                    if (failed++ == 0) first = error;
                    continue;
                }
                CAN_Port_Close(port);
            }
            const std::string text = std::to_string(failed) + " " + first;
            if (::write(report[1], text.data(), text.size()) < 0) _exit(2);
            _exit(0);
        }
        ::close(report[1]);
        children.emplace_back(pid, report[0]);
    }
    int failed = 0;
    for (auto [pid, fd] : children) {
        std::string text;
        char chunk[512];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(text.substr(0, 2), "0 ") << "process " << pid << ": " << text;
        failed += std::atoi(text.c_str());
    }
    std::printf("%d of %d opens failed\n", failed, kProcesses * kRounds);
    EXPECT_FALSE(fs::exists(busFile()));
}

// A bus file that another program cut short is named so when a port is refused on it.
TEST_F(FaultTest, CutShortBusFileIsReportedAsCutShort) {
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK); // makes the folder and the file
    ASSERT_EQ(CAN_Disconnect(), CAN_OK);
    {
        std::ofstream file(busFile(), std::ios::binary);
        file << std::string(4096, '\0');
    }
    ::chmod(busFile().c_str(), 0600);
    CAN_PORT* port = nullptr;
    char error[512] = "";
    EXPECT_EQ(CAN_Port_Open(("virtual:" + busName_).c_str(), &port, error, sizeof error), CAN_FAILED);
    EXPECT_NE(std::string(error).find("cut short"), std::string::npos) << error;
    EXPECT_EQ(std::string(error).find("another layout"), std::string::npos) << error;
    fs::remove(busFile());
}

// A bus file cut short by another process of the user: every node's calls on it fail
// from then on, and nobody dies of SIGBUS.
TEST_F(FaultTest, CutShortBusFileFailsCallsWithoutKillingAnyone) {
    PeerProcess peer;
    ASSERT_EQ(peer.result("connect 6"), CAN_OK);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    CAN_PORT* port = nullptr;
    ASSERT_EQ(CAN_Port_Open(("virtual:" + busName_).c_str(), &port, nullptr, 0), CAN_OK);
    ASSERT_EQ(CAN_SetCANSendMessage(&kMarker), CAN_OK);
    ASSERT_EQ(::truncate(busFile().c_str(), 4096), 0);

    EXPECT_EQ(CAN_SetCANSendMessage(&kMarker), CAN_FAILED);
    char reason[256] = "";
    EXPECT_EQ(CAN_Port_SetCANSpeedEx(port, 14, reason, sizeof reason), CAN_FAILED);
    EXPECT_NE(std::string(reason).find("was cut short"), std::string::npos) << reason;
    EXPECT_EQ(CAN_Port_Close(port), CAN_OK);
    CAN_MSG m{};
    EXPECT_EQ(CAN_Receive_Block(&m), CAN_FAILED);
    uint8_t code = 0;
    EXPECT_EQ(CAN_GetCANErrorCode(&code), CAN_FAILED);
    EXPECT_EQ(peer.result(sendCommand(kMarker)), CAN_FAILED);
    EXPECT_EQ(peer.cmd("version"), "1 1 3"); // still there
    EXPECT_EQ(CAN_Disconnect(), CAN_OK);
    EXPECT_EQ(peer.result("disconnect"), CAN_OK);

    // The last node removed the broken file: the bus works again.
    ASSERT_EQ(peer.result("connect 6"), CAN_OK);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    EXPECT_EQ(CAN_SetCANSendMessage(&kMarker), CAN_OK);
    EXPECT_EQ(peer.cmd("recv 5000"), peerLine(kMarker));
}

// Whatever another process writes over the bus file while two nodes are on it, each
// call returns, with a result it may return, and every received frame is a frame.
TEST_F(FaultTest, GarbageInTheBusFileIsSurvived) {
    PeerProcess peer;
    ASSERT_EQ(peer.result("connect 6"), CAN_OK);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    CAN_PORT* port = nullptr;
    ASSERT_EQ(CAN_Port_Open(("virtual:" + busName_).c_str(), &port, nullptr, 0), CAN_OK);
    const int fd = ::open(busFile().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<unsigned char> junk(static_cast<size_t>(size) - 64);
    unsigned seed = 12345;
    for (int pattern : {0xFF, 0xA5, -1}) {
        SCOPED_TRACE(pattern);
        for (unsigned char& b : junk)
            b = pattern >= 0 ? static_cast<unsigned char>(pattern) : static_cast<unsigned char>(rand_r(&seed));
        // Everything after the header: lock, nodes, filters, mailboxes, rings.
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 64), static_cast<ssize_t>(junk.size()));
        // A port's count of lost frames stays within what the bus can have lost.
        CAN_PORT_STATS stats{};
        if (CAN_Port_GetStats(port, &stats) == CAN_OK) {
            EXPECT_LT(stats.Lost, 1000000u);
        }

        int32_t sent = -1;
        EXPECT_LT(msTaken([&] { sent = CAN_SetCANSendMessage(&kMarker); }), 100.0);
        EXPECT_GE(sent, CAN_FAILED);
        EXPECT_LE(sent, CAN_SEND_FULL);
        uint8_t code = 0xEE;
        ASSERT_EQ(CAN_GetCANErrorCode(&code), CAN_OK);
        EXPECT_TRUE(code % 0x10 == 0 && code <= 0x60) << int(code);
        const std::string peerSent = peer.cmd(sendCommand(kMarker), 2000);
        EXPECT_TRUE(peerSent.size() == 1 && peerSent[0] >= '0' && peerSent[0] <= '3') << peerSent;
        // What the garbage left in our ring comes out as valid frames, or not at all.
        std::vector<CAN_MSG> got;
        std::thread reader([&] {
            CAN_MSG m{};
            while (got.size() < 10000 && CAN_Receive_Block(&m) == CAN_OK)
                got.push_back(m);
        });
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(CAN_Disconnect(), CAN_OK);
        reader.join();
        for (const CAN_MSG& m : got) {
            ASSERT_LE(m.IDE, 1);
            ASSERT_LE(m.RTR, 1);
            ASSERT_LE(m.DLC, 8);
            ASSERT_LE(m.ID, m.IDE ? 0x1FFFFFFFu : 0x7FFu);
            for (int i = m.RTR ? 0 : m.DLC; i < 8; ++i)
                ASSERT_EQ(m.Data[i], 0);
        }
        ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    }
    ::close(fd);
    CAN_Port_Close(port);
}

// Every frame a sender saw acknowledged is counted once at the receiver: received, lost
// (to its full queue, or broken by another process writing over it) or cleared by its
// caller. A flood from another process, the receiver taking frames in bursts, pausing
// (its queue overruns) and clearing its queue now and then, and one waiting record
// written over in the bus file.
TEST_F(FaultTest, EveryAcknowledgedFrameIsReceivedLostOrCleared) {
    CAN_PORT* port = nullptr;
    // The ideal bus: the flood of 200,000 frames would take minutes on the wire.
    ASSERT_EQ(CAN_Port_Open(("virtual:" + busName_ + "?ideal").c_str(), &port, nullptr, 0), CAN_OK);
    PeerProcess peer;
    ASSERT_EQ(peer.result("connect 6"), CAN_OK);
    // The bus file as any process of the user can map it, and the receiver's node in it.
    const int fd = ::open(busFile().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, sizeof(qbe::can::vbus::BusFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto& bus = *static_cast<qbe::can::vbus::BusFile*>(mapped);
    qbe::can::vbus::Node* receiver = nullptr;
    for (qbe::can::vbus::Node& n : bus.nodes)
        if (n.inUse && n.ownerPid == ::getpid()) receiver = &n;
    ASSERT_NE(receiver, nullptr);

    peer.post("sendmany 200000 0 0x123 0 8");
    bool scribbled = false;
    int clears = 0;
    std::string reply = "<no answer>";
    CAN_MSG m{};
    for (int round = 0; reply == "<no answer>"; ++round) {
        if (!scribbled) {
            // The next frame to be taken gets a DLC no frame has.
            const uint32_t tail = receiver->tail.load(), head = receiver->head.load();
            if (head != tail) {
                receiver->ring[tail & (qbe::can::vbus::kRingFrames - 1)].dlc = 9;
                scribbled = true;
            }
        }
        if (scribbled && round % 4 == 3) {
            ASSERT_EQ(CAN_Port_SetCANClearReceiveFIFO(port), CAN_OK);
            ++clears;
        } else if (scribbled && round % 4 == 1) {
            // Not taking frames until the queue has overrun at least once more.
            const uint64_t before = receiver->dropped.load();
            for (const auto giveUp = Clock::now() + 1s; receiver->dropped.load() == before && Clock::now() < giveUp;)
                std::this_thread::sleep_for(100us);
        } else {
            for (int i = 0; i < 500 && CAN_Port_Receive(port, &m, 1, nullptr) == CAN_OK; ++i) {
            }
        }
        reply = peer.reply(0);
    }
    ASSERT_TRUE(scribbled);
    ASSERT_EQ(CAN_Port_SetCANClearReceiveFIFO(port), CAN_OK); // what the flood left, in part
    ++clears;
    while (CAN_Port_Receive(port, &m, 0, nullptr) == CAN_OK) {
    }
    unsigned long long acknowledged = 0, pending = 0, full = 0, other = 0;
    ASSERT_EQ(std::sscanf(reply.c_str(), "ok %llu pending %llu full %llu other %llu", &acknowledged, &pending, &full,
                          &other),
              4)
        << reply;
    EXPECT_EQ(pending + full, 0u) << reply;
    CAN_PORT_STATS_EX stats{};
    ASSERT_EQ(CAN_Port_GetStatsEx(port, &stats), CAN_OK);
    EXPECT_EQ(stats.Received + stats.Lost + stats.Cleared, acknowledged)
        << "received " << stats.Received << ", lost " << stats.Lost << ", cleared " << stats.Cleared << " after "
        << clears << " clears";
    EXPECT_GT(stats.Cleared, 0u);
    EXPECT_GT(stats.Lost, 1u) << "no overrun besides the broken record";
    // The port's older counters agree.
    CAN_PORT_STATS classic{};
    ASSERT_EQ(CAN_Port_GetStats(port, &classic), CAN_OK);
    EXPECT_EQ(classic.Received, stats.Received);
    EXPECT_EQ(classic.Lost, stats.Lost);
    ::munmap(mapped, sizeof(qbe::can::vbus::BusFile));
    ::close(fd);
    EXPECT_EQ(CAN_Port_Close(port), CAN_OK);
}

} // namespace

namespace {

// The device library as a guest: a host program meets SIGBUS on a mapping of its own,
// with each way of handling it, once with the library connected and once without it; the
// two runs must end alike (output of the host's handler, exit status or signal).
TEST(SigbusGuestTest, HostGetsWhatItGetsWithoutTheLibrary) {
#ifdef QBE_SANITIZED
    GTEST_SKIP() << "a sanitizer takes the host's SIGBUS itself";
#endif
    const fs::path scratch = fs::temp_directory_path() / ("qbe-sigbus-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    BindBothPorts("virtual:sigbus-guest-" + std::to_string(::getpid()));
    for (const char* which : {"default", "ignore", "ignore-sent", "handler-before", "handler-after", "plain-handler",
                              "nodefer", "resethand", "blocked", "dlclose"}) {
        SCOPED_TRACE(which);
        const Finished without = runProgram({SIGBUS_GUEST_PATH, LIBRARY_PATH, which, "without"}, scratch);
        const Finished with = runProgram({SIGBUS_GUEST_PATH, LIBRARY_PATH, which, "with"}, scratch);
        EXPECT_EQ(with.status, without.status) << with.err;
        EXPECT_EQ(with.out, without.out);
        // The runs did what the case is about (a handler ran, or the process died).
        EXPECT_TRUE(!without.out.empty() || WIFSIGNALED(without.status)) << without.status;
    }
    fs::remove_all(scratch);
}

} // namespace
