// SPDX-License-Identifier: MIT
// How long the virtual bus lets a fault hold up another process:
//   partner killed   a node floods its only partner, which is killed with SIGKILL: time
//                    from the kill to the first send no longer reported as acknowledged;
//   peer stopped     a flooding peer is stopped with SIGSTOP: how long this process's
//                    send, connect and disconnect then take, and how often the stopped
//                    peer held the bus.
//
//   fault_bounds [ROUNDS]      default 20
#include "QBE2650_CAN.h"
#include "peer_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void summary(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    std::printf("  %-34s p50 %8.3f ms   p90 %8.3f ms   max %8.3f ms\n", what, v[v.size() / 2],
                v[v.size() * 9 / 10], v.back());
}

// Time from SIGKILL of the only partner to the first send not acknowledged.
double partnerDeath() {
    qbe::test::PeerProcess partner;
    if (partner.cmd("connect 6") != "1" || CAN_Connect(CAN_PORT_1) != CAN_OK) return -1;
    std::atomic<bool> go{false};
    std::atomic<long long> firstRefusal{0};
    std::thread flood([&] {
        CAN_MSG m{};
        m.ID = 0x66;
        m.DLC = 8;
        while (!go.load()) CAN_SetCANSendMessage(&m);
        while (CAN_SetCANSendMessage(&m) == CAN_OK) {
        }
        firstRefusal = Clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t pid = partner.pid();
    go = true;
    const auto killedAt = Clock::now();
    ::kill(pid, SIGKILL);
    flood.join();
    partner.kill9(); // reaps it
    CAN_Disconnect();
    return ms(Clock::duration(firstRefusal.load()) - killedAt.time_since_epoch());
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    qbe::test::BindBothPorts("virtual:bench-faults-" + std::to_string(::getpid()) + "?ideal");

    std::vector<double> death;
    for (int i = 0; i < rounds; ++i)
        death.push_back(partnerDeath());
    std::printf("partner killed mid-flood, %d rounds:\n", rounds);
    summary("kill to first send not acknowledged", death);

    qbe::test::PeerProcess flooder;
    if (flooder.cmd("connect 6") != "1") return 1;
    flooder.post("sendmany 4000000000 0 0x7 0 8");
    std::vector<double> send, connect, disconnect;
    int held = 0;
    CAN_MSG m{};
    m.ID = 0x55;
    for (int i = 0; i < rounds; ++i) {
        CAN_Connect(CAN_PORT_1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(flooder.pid(), SIGSTOP);
        int status = 0;
        ::waitpid(flooder.pid(), &status, WUNTRACED);
        auto t = Clock::now();
        if (CAN_SetCANSendMessage(&m) == CAN_FAILED) ++held;
        send.push_back(ms(Clock::now() - t));
        t = Clock::now();
        CAN_Connect(CAN_PORT_1);
        connect.push_back(ms(Clock::now() - t));
        t = Clock::now();
        CAN_Disconnect();
        disconnect.push_back(ms(Clock::now() - t));
        ::kill(flooder.pid(), SIGCONT);
    }
    flooder.kill9();
    std::printf("flooding peer stopped, %d rounds (it held the bus in %d):\n", rounds, held);
    summary("send", send);
    summary("connect", connect);
    summary("disconnect", disconnect);
    return 0;
}
