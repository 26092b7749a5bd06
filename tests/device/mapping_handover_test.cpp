// SPDX-License-Identifier: MIT
// The library's guard of bus mappings: when a port closes on one thread while another
// opens one, the entry of the closing port goes to the opening one whole, or not at all;
// and an open watches the mapping before its first touch. Built from the library's
// sources with their test hooks (QBE_CAN_TEST_HOOKS), which hold a thread between steps.
#include "QBE2650_CAN.h"
#include "bus_file.h"
#include "sigbus_guard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_held = false, g_go = false;

void holdHere() {
    std::unique_lock lock(g_mutex);
    g_held = true;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return g_go; });
}

std::string busFile(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return std::string(runtime ? runtime : "") + "/qbe2650-can/" + name + ".bus";
}

// A port opened while another is half closed keeps its own spare pages: when its file is
// then cut short, its calls fail instead of faulting for ever.
TEST(MappingHandoverTest, PortOpenedDuringAnotherClosePassesTheCutShortTest) {
    const std::string suffix = std::to_string(::getpid());
    CAN_PORT* closing = nullptr;
    ASSERT_EQ(CAN_Port_Open(("virtual:handover-a-" + suffix).c_str(), &closing, nullptr, 0), CAN_OK);

    qbe::can::vbus::setUnwatchPause(holdHere);
    std::thread closer([&] { CAN_Port_Close(closing); });
    {
        std::unique_lock lock(g_mutex);
        g_changed.wait(lock, [] { return g_held; });
    }
    qbe::can::vbus::setUnwatchPause(nullptr);
    CAN_PORT* port = nullptr;
    const std::string name = "handover-b-" + suffix;
    ASSERT_EQ(CAN_Port_Open(("virtual:" + name).c_str(), &port, nullptr, 0), CAN_OK);
    {
        std::lock_guard lock(g_mutex);
        g_go = true;
    }
    g_changed.notify_all();
    closer.join();

    ASSERT_EQ(::truncate(busFile(name).c_str(), 4096), 0);
    auto sent = std::async(std::launch::async, [port] {
        CAN_MSG m{};
        m.ID = 0x123;
        m.DLC = 1;
        return CAN_Port_Send(port, &m);
    });
    if (sent.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "a send on the cut-short bus never returned\n");
        std::_Exit(1); // the sending thread cannot be got back
    }
    EXPECT_EQ(sent.get(), CAN_FAILED);
    EXPECT_EQ(CAN_Port_Close(port), CAN_OK);
    ::unlink(busFile(name).c_str());
}

// A file cut short between the open's sizing and its first look at the mapping: the
// open fails as on any bus whose file was cut short, and the process lives on.
TEST(MappingHandoverTest, FileCutShortBeforeTheFirstTouchFailsTheOpen) {
    const std::string name = "first-touch-" + std::to_string(::getpid());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qbe::can::vbus::setBeforeFirstTouch([](const char* path) {
            if (::truncate(path, 0) != 0) std::_Exit(3);
        });
        CAN_PORT* port = nullptr;
        char error[512] = "";
        const int32_t opened = CAN_Port_Open(("virtual:" + name).c_str(), &port, error, sizeof error);
        std::fprintf(stderr, "%s\n", error);
        std::_Exit(opened == CAN_FAILED && std::string(error).find("cut short") != std::string::npos ? 0 : 4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    ::unlink(busFile(name).c_str());
}

} // namespace
