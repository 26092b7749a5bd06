// SPDX-License-Identifier: MIT
// The cost of a send on a quiet virtual bus: this process sends frames one after the
// other to a child process that receives them, and times every CAN_SetCANSendMessage.
// Prints frames per second and the median, 99th percentile and longest call. Run it
// against another build of the library with LD_LIBRARY_PATH to compare the two.
//
//   send_path [FRAMES]     default 200000
#include "QBE2650_CAN.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    const long frames = argc > 1 ? std::atol(argv[1]) : 200000;
    if (frames <= 0) return 2;
    const std::string bus = "virtual:send-path-" + std::to_string(::getpid()) + "?ideal";
    ::setenv("QBE2650_CAN_PORT4", bus.c_str(), 1);
    int ready[2];
    if (::pipe(ready) != 0) return 2;
    const pid_t receiver = ::fork();
    if (receiver == 0) {
        if (CAN_Connect(CAN_PORT_1) != CAN_OK) _exit(1);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        CAN_MSG m;
        while (CAN_Receive_Block(&m) == CAN_OK) {
        }
        _exit(0);
    }
    char c;
    if (::read(ready[0], &c, 1) != 1 || CAN_Connect(CAN_PORT_1) != CAN_OK) return 1;
    std::vector<double> us(static_cast<size_t>(frames));
    CAN_MSG m{};
    m.ID = 0x123;
    m.DLC = 8;
    long acknowledged = 0;
    const auto start = Clock::now();
    for (long i = 0; i < frames; ++i) {
        m.Data[0] = static_cast<uint8_t>(i);
        const auto before = Clock::now();
        acknowledged += CAN_SetCANSendMessage(&m) == CAN_OK;
        us[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    CAN_Disconnect();
    ::kill(receiver, SIGTERM);
    ::waitpid(receiver, nullptr, 0);
    std::sort(us.begin(), us.end());
    std::printf("send path: %ld frames (%ld acknowledged) in %.3f s: %.0f frames/s; call p50 %.2f us, p99 %.2f us, "
                "longest %.1f us\n",
                frames, acknowledged, seconds, static_cast<double>(frames) / seconds, us[us.size() / 2],
                us[us.size() * 99 / 100], us.back());
    return acknowledged == frames ? 0 : 1;
}
