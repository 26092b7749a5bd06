// SPDX-License-Identifier: MIT
// What only the virtual bus promises: crashed nodes leave nothing behind, the bus files
// are private to the user, and a bus name cannot leave the bus directory.
#include "QBE2650_CAN.h"
#include "frame_assertions.h"
#include "peer_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <pwd.h>
#include <unistd.h>
#include <vector>

using namespace qbe::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class VirtualBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* bus = std::getenv("QBE_CONFORMANCE_BUS"); bus && *bus)
            GTEST_SKIP() << "virtual bus only; the suite runs on " << bus;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        busName_ = "vb-" + std::string(info->name()).substr(0, 40) + "-" + std::to_string(::getpid());
        BindBothPorts("virtual:" + busName_);
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = runtime;
    }
    void TearDown() override {
        CAN_Disconnect();
        if (savedRuntime_)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        if (!scratch_.empty()) {
            std::error_code ignored;
            fs::permissions(scratch_ / "qbe2650-can", fs::perms::owner_all, ignored);
            fs::remove_all(scratch_, ignored);
        }
    }

    // Points XDG_RUNTIME_DIR at a fresh private directory; returns the bus directory in it.
    fs::path privateRuntimeDir() {
        char pattern[] = "/tmp/qbe-vbtest-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        scratch_ = made;
        ::setenv("XDG_RUNTIME_DIR", made, 1);
        return scratch_ / "qbe2650-can";
    }

    // Connects port 4 and returns the one line the library wrote to standard error.
    static std::string connectAndCapture(int32_t& result) {
        ::testing::internal::CaptureStderr();
        result = CAN_Connect(CAN_PORT_1);
        return ::testing::internal::GetCapturedStderr();
    }

    std::string busName_;
    std::optional<std::string> savedRuntime_;
    fs::path scratch_;
};

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

TEST_F(VirtualBusTest, CrashedNodesLeaveNothingBehind) {
    // More crashed nodes than the bus has places: each place must be reclaimed.
    for (int i = 0; i < 40; ++i) {
        PeerProcess peer;
        ASSERT_EQ(peer.result("connect 6"), CAN_OK) << "node " << i;
        peer.kill9();
    }
    // One more dies while it sends as fast as it can, most likely holding the bus lock.
    {
        PeerProcess peer;
        ASSERT_EQ(peer.result("connect 6"), CAN_OK);
        ASSERT_EQ(peer.result("send 0 1 0 0"), CAN_SEND_PENDING);
        peer.post("sendmany 100000000 0 0x7 0 0");
        std::this_thread::sleep_for(50ms);
        peer.kill9();
    }

    // The next node finds a working bus, with nobody left to acknowledge its frames,
    // and none of the dead nodes' waiting frames.
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const CAN_MSG first = frame(0, 0x11, 0, 1, {1});
    EXPECT_EQ(CAN_SetCANSendMessage(&first), CAN_SEND_PENDING);

    PeerProcess peer;
    ASSERT_EQ(peer.result("connect 6"), CAN_OK);
    EXPECT_EQ(peer.cmd("recv 5000"), peerLine(first));
    EXPECT_EQ(peer.result(sendCommand(kMarker)), CAN_OK);
    CAN_MSG got{};
    ASSERT_EQ(CAN_Receive_Block(&got), CAN_OK);
    EXPECT_TRUE(sameFrame(kMarker, got));
}

TEST_F(VirtualBusTest, ACrashedNodeStopsAcknowledging) {
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    PeerProcess peer;
    ASSERT_EQ(peer.result("connect 6"), CAN_OK);
    const CAN_MSG m = frame(0, 0x22, 0, 0);
    ASSERT_EQ(CAN_SetCANSendMessage(&m), CAN_OK);
    peer.kill9();
    // The sender looks for vanished nodes every few milliseconds.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(CAN_SetCANSendMessage(&m), CAN_SEND_PENDING);
}

TEST_F(VirtualBusTest, BusDirectoryAndFileArePrivate) {
    const fs::path dir = privateRuntimeDir();
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    const fs::path file = dir / (busName_ + ".bus");
    EXPECT_EQ(modeOf(dir) & 07777, 0700u);
    EXPECT_TRUE(S_ISDIR(modeOf(dir)));
    EXPECT_EQ(modeOf(file) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(modeOf(file)));
    ASSERT_EQ(CAN_Disconnect(), CAN_OK);
    EXPECT_FALSE(fs::exists(file)) << "the last node to leave removes the bus file";

    // A file that others could write, or that is a link, is not used.
    std::ofstream(file).put('x');
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    int32_t r = -1;
    std::string line = connectAndCapture(r);
    EXPECT_EQ(r, CAN_FAILED) << line;
    fs::remove(file);
    fs::create_symlink("/dev/null", file);
    line = connectAndCapture(r);
    EXPECT_EQ(r, CAN_FAILED) << line;
    fs::remove(file);

    // A bus directory that others could enter is not used either.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    line = connectAndCapture(r);
    EXPECT_EQ(r, CAN_FAILED);
    EXPECT_NE(line.find(dir.string()), std::string::npos) << line;
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    ASSERT_EQ(CAN_Disconnect(), CAN_OK);

    // Nor a link in its place.
    fs::remove_all(dir);
    fs::create_directory(scratch_ / "elsewhere");
    fs::permissions(scratch_ / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory_symlink(scratch_ / "elsewhere", dir);
    line = connectAndCapture(r);
    EXPECT_EQ(r, CAN_FAILED) << line;
}

TEST_F(VirtualBusTest, SharedRuntimeDirectoryIsNotUsed) {
    const fs::path dir = privateRuntimeDir();
    ASSERT_EQ(::chmod(scratch_.c_str(), 0777), 0);
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    EXPECT_FALSE(fs::exists(dir));
    const fs::path fallback = "/tmp/runtime-" + std::string(::getpwuid(::getuid())->pw_name) + "/qbe2650-can/" +
                              busName_ + ".bus";
    EXPECT_TRUE(fs::exists(fallback));
    CAN_Disconnect();
    fs::remove(fallback); // the test run leaves no bus file behind
}

TEST_F(VirtualBusTest, BadSettingsAreRefusedWithOneLine) {
    const std::string tooLong(65, 'a');
    for (const std::string& value :
         std::vector<std::string>{"virtual:", "virtual:../escape", "virtual:a/b", "virtual:.hidden",
                                  "virtual:" + tooLong, "virtual:a b", "virtual:bus\x01", "Virtual",
                                  "virtual-x", "bogus", "socketcan", "socketcan:", ""}) {
        ::setenv("QBE2650_CAN_PORT4", value.c_str(), 1);
        int32_t r = -1;
        const std::string line = connectAndCapture(r);
        EXPECT_EQ(r, CAN_FAILED) << value;
        // Control characters are shown as escapes.
        std::string shown = value;
        if (const size_t at = shown.find('\x01'); at != std::string::npos) shown.replace(at, 1, "\\x01");
        EXPECT_NE(line.find("QBE2650_CAN_PORT4=" + shown), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    // The longest name is fine, and the line says what the port is bound to.
    const std::string longest = "b" + std::string(63, '-');
    ::setenv("QBE2650_CAN_PORT4", ("virtual:" + longest).c_str(), 1);
    int32_t r = -1;
    const std::string line = connectAndCapture(r);
    EXPECT_EQ(r, CAN_OK);
    EXPECT_NE(line.find("virtual bus '" + longest + "'"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

TEST_F(VirtualBusTest, UnsetVariableMeansTheDefaultVirtualBus) {
    if (fs::exists("/sys/class/net/can0")) GTEST_SKIP() << "this machine has can0";
    privateRuntimeDir(); // keep clear of a console running on this user's "default" bus
    ::unsetenv("QBE2650_CAN_PORT4");
    int32_t r = -1;
    const std::string line = connectAndCapture(r);
    EXPECT_EQ(r, CAN_OK);
    EXPECT_NE(line.find("virtual bus 'default'"), std::string::npos) << line;
    EXPECT_NE(line.find("QBE2650_CAN_PORT4 unset"), std::string::npos) << line;
}

TEST_F(VirtualBusTest, ForkedChildDoesNotReleaseTheParentsPlace) {
    ASSERT_EQ(CAN_Connect(CAN_PORT_1), CAN_OK);
    PeerProcess peer;
    ASSERT_EQ(peer.result("connect 6"), CAN_OK);
    const pid_t child = ::fork();
    if (child == 0) {
        // The inherited connection is not the child's: using or closing it does nothing.
        const CAN_MSG m = frame(0, 0x66, 0, 0);
        const int32_t sent = CAN_SetCANSendMessage(&m);
        CAN_Disconnect();
        ::_exit(sent == CAN_OK ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child sent on the parent's connection";
    // The parent is still on the bus and acknowledges the peer.
    EXPECT_EQ(peer.result(sendCommand(kMarker)), CAN_OK);
    CAN_MSG got{};
    ASSERT_EQ(CAN_Receive_Block(&got), CAN_OK);
    EXPECT_TRUE(sameFrame(kMarker, got));
}

} // namespace
