// SPDX-License-Identifier: MIT
// Receive throughput of the SocketCAN backend: frames per second taken through its
// receive path (poll, recvmsg, error-frame handling, conversion) on one interface,
// and the frames the kernel dropped for it. Runs until SECONDS have passed.
//
// Usage: socketcan_rx IFNAME SECONDS
// Prints: "ours frames=N seconds=S fps=F drops=D"
#include "socketcan_backend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IFNAME SECONDS\n", argv[0]);
        return 2;
    }
    std::string error;
    auto backend = qbe::can::openSocketCan(argv[1], error);
    if (!backend) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto* can = static_cast<qbe::can::SocketCanBackend*>(backend.get());
    const double seconds = std::atof(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    qbe::can::Backend::Statistics counts;
    std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        can->statistics(counts); // before the shutdown, after which it fails
        can->shutdown();
    });
    uint64_t frames = 0;
    qbe::can::Frame f;
    while (can->receive(f))
        ++frames;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    timer.join();
    std::printf("ours frames=%llu seconds=%.2f fps=%.0f drops=%llu\n", static_cast<unsigned long long>(frames),
                elapsed, frames / elapsed, static_cast<unsigned long long>(counts.lost));
    return 0;
}
