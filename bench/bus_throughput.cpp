// SPDX-License-Identifier: MIT
// Receive throughput of the device library: a can_peer process sends frames as fast as
// it can, this process takes them through CAN_Receive_Block on a thread of its own and
// counts them. Prints frames per second, the frames dropped on the way (sent minus
// received) and the ratio to 21,277 frames/s, the most a 1 Mbit/s CAN bus can carry.
//
//   bus_throughput [FRAMES] [BUS]     defaults: 1000000, a fresh virtual bus
#include "QBE2650_CAN.h"
#include "peer_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr double kPhysicalLimit = 21277.0; // frames/s of 8-byte standard frames at 1 Mbit/s

} // namespace

int main(int argc, char** argv) {
    const unsigned long frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const std::string bus = argc > 2 ? argv[2] : "virtual:bench-" + std::to_string(::getpid()) + "?ideal";
    qbe::test::BindBothPorts(bus);

    if (CAN_Connect(CAN_PORT_1) != CAN_OK) {
        std::fprintf(stderr, "cannot connect port 4 on %s\n", bus.c_str());
        return 1;
    }
    std::unique_ptr<qbe::test::PeerProcess> peer = qbe::test::StartConnectedPeer(CAN_PORT_2);
    if (!peer) return 1;

    std::atomic<unsigned long> received{0};
    std::atomic<long long> lastNs{0};
    std::thread receiver([&] {
        CAN_MSG m{};
        while (CAN_Receive_Block(&m) == CAN_OK) {
            received.fetch_add(1, std::memory_order_relaxed);
            lastNs.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
        }
    });

    const auto start = std::chrono::steady_clock::now();
    // However long the peer takes to send them all.
    const std::string sent = peer->cmd("sendmany " + std::to_string(frames) + " 0 0x123 0 8", -1);
    const auto sendEnd = std::chrono::steady_clock::now();
    // Let the receiver take what is still queued, then wake it.
    for (unsigned long before = ~0ul; before != received.load();) {
        before = received.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    CAN_Disconnect();
    receiver.join();
    peer.reset();

    const long long endNs = std::max<long long>(lastNs.load(), sendEnd.time_since_epoch().count());
    const double seconds = (endNs - start.time_since_epoch().count()) / 1e9;
    const unsigned long got = received.load();
    const double rate = got / seconds;
    std::printf("bus              %s\n", bus.c_str());
    std::printf("peer             %s\n", sent.c_str());
    std::printf("frames sent      %lu\n", frames);
    std::printf("frames received  %lu\n", got);
    std::printf("frames dropped   %lu (%.2f%%)\n", frames - got, 100.0 * (frames - got) / frames);
    std::printf("seconds          %.3f\n", seconds);
    std::printf("received/s       %.0f\n", rate);
    std::printf("ratio to 1 Mbit/s bus limit (21277 frames/s): %.1fx\n", rate / kPhysicalLimit);
    return 0;
}
