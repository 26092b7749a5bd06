// SPDX-License-Identifier: MIT
// The virtual bus under faults, each node a process of its own: programs that end while
// connected, peers stopped or killed in the middle of a flood, hostile settings, and the
// bus file's life.
#include "QBE2650_CAN.h"
#include "bus_file.h"
#include "frame_assertions.h"
#include "peer_process.h"
#include "sending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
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

// Two connected peers leave and join their bus again at the same moments, round after
// round; after each round a frame of one must reach the other (they are on one file).
void rejoinAndMeet(PeerProcess& a, PeerProcess& b, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (PeerProcess* p : {&a, &b}) {
            p->post("disconnect");
            p->post("connect 6");
        }
        for (PeerProcess* p : {&a, &b}) {
            ASSERT_EQ(p->reply(), "1");
            ASSERT_EQ(p->reply(), "1");
        }
        if (a.cmd(sendCommand(kMarker)) != "1") {
            ADD_FAILURE() << "the two nodes are on different buses";
            return;
        }
        ASSERT_EQ(b.cmd("recv 5000"), peerLine(kMarker));
    }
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
        // Pending: the flood keeps the bus busy, and the frame waits in a mailbox.
        EXPECT_TRUE(sent == CAN_OK || sent == CAN_SEND_PENDING || sent == CAN_FAILED) << sent;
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
    rejoinAndMeet(a, b, 100);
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
#ifdef QBE_EMULATED
    GTEST_SKIP() << "the emulator maps the program's memory itself, beyond the address-space limit";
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

// Runs `body` in a forked child and returns what it wrote; `status` is the child's, as
// waitpid reports it (a child that died of a signal wrote what it had so far).
std::string inChild(const std::function<std::string()>& body, int& status) {
    int report[2];
    if (::pipe(report) != 0) return "<no pipe>";
    const pid_t pid = ::fork();
    if (pid < 0) return "<no fork>";
    if (pid == 0) {
        ::close(report[0]);
        const std::string text = body();
        _exit(::write(report[1], text.data(), text.size()) < 0 ? 2 : 0);
    }
    ::close(report[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    ::close(report[0]);
    ::waitpid(pid, &status, 0);
    return text;
}

// A program started with this process's environment, its standard output a pipe and its
// standard error a file, that is killed when it outlives its owner.
class Spawned {
  public:
    Spawned(const std::vector<std::string>& args, const fs::path& errFile) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Spawned() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of its standard output, "<no answer>" when none came in time.
    std::string line(int timeoutMs) {
        const auto giveUp = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string text = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "<no answer>";
            char chunk[512];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return "<no answer>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Its status once it ended, as waitpid reports it; -1 when it still runs after the wait.
    int wait(int timeoutMs) {
        for (const auto giveUp = Clock::now() + std::chrono::milliseconds(timeoutMs);;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (Clock::now() >= giveUp) return -1;
            std::this_thread::sleep_for(5ms);
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// XDG_RUNTIME_DIR set to a folder of this test's alone (so that no other test's opener
// tidies it meanwhile) until destroyed.
class PrivateRuntime {
  public:
    explicit PrivateRuntime(const fs::path& folder) : folder_(folder) {
        if (const char* was = std::getenv("XDG_RUNTIME_DIR")) before_ = was;
        fs::create_directories(folder_);
        ::chmod(folder_.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    }
    ~PrivateRuntime() {
        if (before_)
            ::setenv("XDG_RUNTIME_DIR", before_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::path busFile(const std::string& name) const { return folder_ / "qbe2650-can" / (name + ".bus"); }

  private:
    fs::path folder_;
    std::optional<std::string> before_;
};

// Writes into `folder` until its file system is full.
void fillUp(const fs::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> block(64 * 1024, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    for (size_t small = 4096; small > 0; small /= 2)
        while (::write(fd, block.data(), small) > 0) {
        }
    ::close(fd);
}

// In a fresh child: a mount namespace of its own with a tmpfs of `size` at `at` (made
// as root, or in a user namespace of its own where user namespaces are allowed); an
// empty string when done, else why not.
std::string mountSmallTmpfs(const fs::path& at, const char* size) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("cannot make a mount namespace (as root, or in a user namespace): ") +
                   std::strerror(errno);
        // This user stays itself inside: the library checks that its folders are its own.
        auto write = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            return static_cast<bool>(out.flush());
        };
        if (!write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return "cannot map this user into a user namespace";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("qbe-full", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return {};
}

// A runtime folder on a small tmpfs: a bus opened when it is full is refused for want of
// space and leaves no file, and a bus made before it filled up carries frames through
// every page of its rings (its blocks were reserved when it was made).
TEST_F(FaultTest, FullRuntimeFolderRefusesNewBusesAndNeverFaultsOnesItHas) {
    const fs::path mountPoint = scratch_ / "runtime";
    fs::create_directories(mountPoint);
    int status = -1;
    const std::string report = inChild(
        [&]() -> std::string {
            if (std::string why = mountSmallTmpfs(mountPoint, "8m"); !why.empty()) return "skip: " + why;
            ::setenv("XDG_RUNTIME_DIR", mountPoint.c_str(), 1);
            const fs::path buses = mountPoint / "qbe2650-can";
            std::string text;
            char error[512] = "";
            CAN_PORT* a = nullptr;
            CAN_PORT* b = nullptr;
            // A bus on the bus folder, then the folder full.
            if (CAN_Port_Open("virtual:busy", &a, error, sizeof error) != CAN_OK ||
                CAN_Port_Open("virtual:busy", &b, error, sizeof error) != CAN_OK)
                return std::string("cannot open the first bus: ") + error;
            // A bus file of the right size with no blocks, as a truncate() makes one.
            const int sparse = ::open((buses / "sparse.bus").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (sparse < 0 || ::ftruncate(sparse, sizeof(qbe::can::vbus::BusFile)) != 0)
                return std::string("cannot make a sparse bus file");
            ::close(sparse);
            fillUp(mountPoint);
            CAN_PORT* refused = nullptr;
            const int32_t sparseOpened = CAN_Port_Open("virtual:sparse", &refused, error, sizeof error);
            text += "sparse: " + std::to_string(sparseOpened) + " " + error + "\n";
            const int32_t opened = CAN_Port_Open("virtual:new", &refused, error, sizeof error);
            text += "new: " + std::to_string(opened) + " " + error + "\n";
            text += std::string("new file left: ") + (fs::exists(buses / "new.bus") ? "yes" : "no") + "\n";
            // More frames than b's ring holds: every page of its ring is written.
            const int kFrames = static_cast<int>(qbe::can::vbus::kRingFrames) + 500;
            int sent = 0;
            for (int i = 0; i < kFrames; ++i) {
                const CAN_MSG m = frame(0, static_cast<uint32_t>(i & 0x7FF), 0, 8, {1, 2, 3, 4, 5, 6, 7, 8});
                sent += qbe::test::sendTaken(a, m);
            }
            if (qbe::test::waitForMailboxes(a) != 0) text += "frames left waiting\n";
            CAN_PORT_STATS_EX stats{};
            const int32_t counted = CAN_Port_GetStatsEx(b, &stats);
            int received = 0;
            for (CAN_MSG m{}; CAN_Port_Receive(b, &m, 0, nullptr) == CAN_OK;)
                ++received;
            text += "sent " + std::to_string(sent) + " of " + std::to_string(kFrames) + "\n";
            text += "stats " + std::to_string(counted) + " lost " + std::to_string(stats.Lost) + "\n";
            text += "received " + std::to_string(received) + "\n";
            CAN_Port_Close(b);
            CAN_Port_Close(a);
            text += std::string("busy file left: ") + (fs::exists(buses / "busy.bus") ? "yes" : "no") + "\n";
            return text;
        },
        status);
    if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << report;
    std::printf("%s", report.c_str());
    EXPECT_NE(report.find("new: " + std::to_string(CAN_FAILED) + " cannot size "), std::string::npos) << report;
    EXPECT_NE(report.find("sparse: " + std::to_string(CAN_FAILED) + " cannot reserve "), std::string::npos) << report;
    for (const char* bus : {"new", "sparse"})
        EXPECT_NE(report.find(std::string(bus) + ".bus: No space left on device\n"), std::string::npos) << report;
    EXPECT_NE(report.find("new file left: no"), std::string::npos) << report;
    const int frames = static_cast<int>(qbe::can::vbus::kRingFrames) + 500;
    EXPECT_NE(report.find("sent " + std::to_string(frames) + " of"), std::string::npos) << report;
    EXPECT_NE(report.find("stats " + std::to_string(CAN_OK) + " lost 500"), std::string::npos) << report;
    EXPECT_NE(report.find("received " + std::to_string(qbe::can::vbus::kRingFrames)), std::string::npos) << report;
    EXPECT_NE(report.find("busy file left: no"), std::string::npos) << report;
}

// A process whose main thread has ended (a zombie, marked exiting) while another of its
// threads receives is alive: its node keeps acknowledging and receiving every frame.
TEST_F(FaultTest, LiveProcessWhoseMainThreadEndedKeepsItsNode) {
    constexpr int kFrames = 500;
    const std::string binding = "virtual:" + busName_;
    Spawned program({MAIN_THREAD_EXITS_PATH, binding, std::to_string(kFrames)}, scratch_ / "err");
    ASSERT_GT(program.pid(), 0);
    ASSERT_EQ(program.line(10000), "ready") << slurp(scratch_ / "err");
    // Until its main thread is a zombie.
    const std::string stat = "/proc/" + std::to_string(program.pid()) + "/stat";
    bool zombie = false;
    for (const auto giveUp = Clock::now() + 10s; !zombie && Clock::now() < giveUp; std::this_thread::sleep_for(1ms)) {
        const std::string text = slurp(stat);
        const auto paren = text.rfind(')');
        zombie = paren != std::string::npos && text.compare(paren, 3, ") Z") == 0;
    }
    ASSERT_TRUE(zombie) << slurp(stat);

    CAN_PORT* port = nullptr;
    ASSERT_EQ(CAN_Port_Open(binding.c_str(), &port, nullptr, 0), CAN_OK);
    int sent = 0, pending = 0;
    for (int i = 0; i < kFrames; ++i) {
        if (i % 50 == 0) std::this_thread::sleep_for(3ms); // the sender looks for dead nodes
        const CAN_MSG m = frame(0, 0x321, 0, 2, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
        // The frame goes out, whether at once or from a mailbox: the node whose main
        // thread ended acknowledges it.
        const int32_t r = qbe::test::sendAndWait(port, m);
        sent += r == CAN_OK;
        pending += r == CAN_SEND_PENDING;
    }
    EXPECT_EQ(sent, kFrames) << pending << " pending";
    EXPECT_EQ(program.line(20000), "received " + std::to_string(kFrames));
    EXPECT_EQ(program.wait(10000), 0);
    EXPECT_EQ(CAN_Port_Close(port), CAN_OK);
}

// Bus files that only dead processes held (killed, or ended by SIGTERM with no handler)
// go with the next look at the folder, a listing or an opener of any bus there; a bus
// with a live node stays. And nodes that join and leave while the folder is looked at
// over and over keep meeting on one file.
TEST_F(FaultTest, BusFilesOnlyTheDeadHeldGoWithTheNextOpenerOrListing) {
    PrivateRuntime runtime(scratch_ / "runtime");
    const std::string suffix = "-" + std::to_string(::getpid());
    BindBothPorts("virtual:live" + suffix);
    PeerProcess live;
    ASSERT_EQ(live.result("connect 6"), CAN_OK);
    for (const char* lookBy : {"listing", "opener"}) {
        SCOPED_TRACE(lookBy);
        std::vector<std::string> dead;
        for (int sig : {SIGKILL, SIGTERM}) {
            const std::string name = std::string(sig == SIGKILL ? "killed" : "terminated") + suffix;
            BindBothPorts("virtual:" + name);
            PeerProcess peer;
            ASSERT_EQ(peer.result("connect 6"), CAN_OK);
            ::kill(peer.pid(), sig);
            int status = 0;
            ::waitpid(peer.pid(), &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            peer.kill9(); // reaped already: only forgets it
            ASSERT_TRUE(fs::exists(runtime.busFile(name))) << name;
            dead.push_back(name);
        }
        if (std::string(lookBy) == "listing") {
            CAN_PORT_INFO infos[64];
            int32_t count = 0;
            ASSERT_EQ(CAN_Port_Reachable(infos, 64, &count), CAN_OK);
            std::vector<std::string> virtualNames;
            for (int32_t i = 0; i < std::min<int32_t>(count, 64); ++i)
                if (infos[i].Kind == CAN_KIND_VIRTUAL) virtualNames.push_back(infos[i].Name);
            EXPECT_EQ(virtualNames, std::vector<std::string>{"live" + suffix});
        } else {
            CAN_PORT* port = nullptr;
            ASSERT_EQ(CAN_Port_Open(("virtual:other" + suffix).c_str(), &port, nullptr, 0), CAN_OK);
            EXPECT_EQ(CAN_Port_Close(port), CAN_OK);
        }
        for (const std::string& name : dead)
            EXPECT_FALSE(fs::exists(runtime.busFile(name))) << name;
        EXPECT_TRUE(fs::exists(runtime.busFile("live" + suffix)));
    }

    // Two nodes leave and join again at the same moments while this process looks at the
    // folder all along: they always meet on one bus.
    BindBothPorts("virtual:rejoin" + suffix);
    PeerProcess a, b;
    ASSERT_EQ(a.result("connect 6"), CAN_OK);
    ASSERT_EQ(b.result("connect 4"), CAN_OK);
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::thread looker([&] {
        CAN_PORT_INFO infos[64];
        int32_t count = 0;
        while (!done.load()) {
            CAN_Port_Reachable(infos, 64, &count);
            looks.fetch_add(1);
        }
    });
    rejoinAndMeet(a, b, 100);
    done = true;
    looker.join();
    EXPECT_GT(looks.load(), 0);
}

// A bus file cut short under a port whose calls stay within the pages that are left (slot
// 0, an empty ring) is seen all the same: its receive fails once it has waited, and so do
// its counters, its info and its error code. A bridge on such a bus ends, exit status 1.
TEST_F(FaultTest, FileCutShortUnderAQuietPortFailsItsCalls) {
    const std::string binding = "virtual:" + busName_;
    CAN_PORT* port = nullptr;
    ASSERT_EQ(CAN_Port_Open(binding.c_str(), &port, nullptr, 0), CAN_OK);
    ASSERT_EQ(::truncate(busFile().c_str(), 4096), 0);
    CAN_MSG m{};
    EXPECT_EQ(CAN_Port_Receive(port, &m, 50, nullptr), CAN_FAILED);
    CAN_PORT_STATS stats{};
    EXPECT_EQ(CAN_Port_GetStats(port, &stats), CAN_FAILED);
    CAN_PORT_INFO info{};
    EXPECT_EQ(CAN_Port_GetInfo(port, &info), CAN_FAILED);
    uint8_t code = 0;
    EXPECT_EQ(CAN_Port_GetCANErrorCode(port, &code), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Close(port), CAN_OK);
    fs::remove(busFile());

    // Its counters are asked before any receive has timed out, too.
    ASSERT_EQ(CAN_Port_Open(binding.c_str(), &port, nullptr, 0), CAN_OK);
    ASSERT_EQ(::truncate(busFile().c_str(), 4096), 0);
    EXPECT_EQ(CAN_Port_GetStats(port, &stats), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Close(port), CAN_OK);
    fs::remove(busFile());

    const std::string other = busName_ + "-far";
    Spawned bridge({TOOL_PATH, "bridge", binding, "virtual:" + other}, scratch_ / "err");
    ASSERT_GT(bridge.pid(), 0);
    const fs::path far = busFile().parent_path() / (other + ".bus");
    for (const auto giveUp = Clock::now() + 10s; !(fs::exists(busFile()) && fs::exists(far)) && Clock::now() < giveUp;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(busFile()) && fs::exists(far)) << slurp(scratch_ / "err");
    std::this_thread::sleep_for(50ms); // both directions receive
    ASSERT_EQ(::truncate(busFile().c_str(), 4096), 0);
    const int status = bridge.wait(20000);
    const std::string err = slurp(scratch_ / "err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << ": " << err;
    EXPECT_NE(err.find(binding + " failed: the file of virtual bus '" + busName_ + "' was cut short"),
              std::string::npos)
        << err;
    fs::remove(busFile());
}

// A receive on a lost bus waits its slice before it fails, so that a worker that receives
// in a loop (as the console's does) does not spin: counted over a fixed time.
TEST_F(FaultTest, ReceiveOnALostBusWaitsBeforeItFails) {
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    ASSERT_EQ(::truncate(busFile().c_str(), 0), 0); // the first look at the ring faults
    int calls = 0, failed = 0;
    for (const auto end = Clock::now() + 300ms; Clock::now() < end; ++calls) {
        CAN_MSG m{};
        failed += CAN_Receive_Block(&m) == CAN_FAILED;
    }
    std::printf("%d receives in 300 ms on a lost bus\n", calls);
    EXPECT_EQ(failed, calls);
    EXPECT_LT(calls, 1000) << "the receive spins";
    // A close still ends a receive that waits on the lost bus.
    std::thread closer([] {
        std::this_thread::sleep_for(5ms);
        CAN_Disconnect();
    });
    CAN_MSG m{};
    EXPECT_EQ(CAN_Receive_Block(&m), CAN_FAILED);
    closer.join();
    fs::remove(busFile());
}

// A runtime folder the library refuses (a symbolic link, another user's, open to others)
// is said: the connect line and CAN_Port_Describe's note name it and why, and the bus is
// in the fallback folder, which Describe's Folder names.
TEST_F(FaultTest, RefusedRuntimeFolderIsSaid) {
    const fs::path base = scratch_ / "runtimes";
    fs::create_directories(base / "private");
    ::chmod((base / "private").c_str(), 0700);
    fs::create_directory_symlink(base / "private", base / "link");
    fs::create_directories(base / "open");
    ::chmod((base / "open").c_str(), 0755);
    fs::create_directories(base / "others");
    ::chmod((base / "others").c_str(), 0700);
    const uid_t someoneElse = ::getuid() == 65534 ? 65533 : 65534;
    const bool othersMade = ::chown((base / "others").c_str(), someoneElse, someoneElse) == 0; // needs root
    struct Row {
        const char* folder;
        const char* reason; // "" when the folder is used
    };
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = before ? before : "";
    for (const Row& row : {Row{"link", "a symbolic link"}, Row{"open", "of mode 755, open to other users"},
                           Row{"others", "owned by another user"}, Row{"private", ""}}) {
        SCOPED_TRACE(row.folder);
        if (std::string(row.folder) == "others" && !othersMade) {
            std::printf("skipped: a folder of another user needs root to make\n");
            continue;
        }
        const std::string folder = (base / row.folder).string();
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        ::testing::internal::CaptureStderr();
        const int32_t connected = CAN_Connect(CAN_PORT_1);
        const std::string line = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(connected, CAN_OK) << line;
        CAN_PORT_INFO info{};
        char note[512] = "?";
        EXPECT_EQ(CAN_Port_Describe(("virtual:" + busName_).c_str(), &info, note, sizeof note), CAN_OK);
        if (*row.reason) {
            const std::string said = "XDG_RUNTIME_DIR=" + folder + " refused: " + row.reason;
            EXPECT_NE(line.find(said), std::string::npos) << line;
            EXPECT_NE(line.find(std::string(" in ") + info.Folder), std::string::npos) << line;
            EXPECT_NE(std::string(note).find(said), std::string::npos) << note;
            EXPECT_EQ(std::string(info.Folder).rfind("/tmp/runtime-", 0), 0u) << info.Folder;
        } else {
            EXPECT_EQ(line.find("refused"), std::string::npos) << line;
            EXPECT_STREQ(note, "");
            EXPECT_EQ(std::string(info.Folder), folder + "/qbe2650-can");
        }
        EXPECT_EQ(CAN_Disconnect(), CAN_OK);
    }
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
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
#ifdef QBE_EMULATED
    GTEST_SKIP() << "the emulator handles a fault's SIGBUS itself";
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
