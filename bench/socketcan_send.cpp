// SPDX-License-Identifier: MIT
// Send path of the SocketCAN backend: how long each send takes, from the call to its
// result (on vcan: the frame handed to the kernel and its confirmation read back), and
// the results, for COUNT frames one after the other on one interface. Run it on a quiet
// interface and again under cangen -g 0 to see the confirmation behind other traffic.
//
// Usage: socketcan_send IFNAME COUNT
// Prints: "send NAME frames=N fps=F p50=US p99=US max=US results 1=A 2=B 3=C 0=D"
#include "socketcan_backend.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: %s IFNAME COUNT\n", argv[0]);
        return 2;
    }
    std::string error;
    auto backend = qbe::can::openSocketCan(argv[1], error);
    if (!backend) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const int count = std::atoi(argv[2]);
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    int results[4] = {};
    qbe::can::Frame f;
    f.id = 0x321;
    f.dlc = 8;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        f.data[0] = static_cast<uint8_t>(i);
        const auto t0 = Clock::now();
        const int r = static_cast<int>(backend->send(f));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++results[r >= 0 && r <= 3 ? r : 0];
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(micros.begin(), micros.end());
    auto at = [&](double p) { return micros[std::min(micros.size() - 1, static_cast<size_t>(p * micros.size()))]; };
    std::printf("send %s frames=%d fps=%.0f p50=%.0fus p99=%.0fus max=%.0fus results 1=%d 2=%d 3=%d 0=%d\n", argv[1],
                count, count / elapsed, at(0.5), at(0.99), micros.back(), results[1], results[2], results[3],
                results[0]);
    backend->shutdown();
    return results[1] == count ? 0 : 1;
}
