// SPDX-License-Identifier: MIT
// The port interface's receive against the classic one, with the same sender: a
// can_peer process on port 6 of a virtual bus sends FRAMES frames as fast as it can,
// and this process takes them in turns through CAN_Receive_Block (classic connection)
// and CAN_Port_Receive (a port), ROUNDS rounds of each. Prints frames/s per round and
// the median of each.
//
// Then the wake-up latency of a timed receive on an idle bus: the peer sends one frame
// at a time, SAMPLES times, and a CAN_Port_Receive waiting with a timeout of 1 s on
// this side takes it; the latency is from the frame's time on the bus (its time_ns,
// the sender's send time) to the receive's return. Prints p50, p99 and the maximum.
//
//   port_receive [FRAMES [ROUNDS [SAMPLES]]]     defaults: 200000 5 2000
#include "QBE2650_CAN.h"
#include "can_facts.h"
#include "peer_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using qbe::facts::realtimeNs;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Has the peer send `frames` frames while `receive` takes them on another thread;
// frames/s from the start to the last frame taken (frames the receive queue dropped
// are not counted).
template <typename Receive>
double round(qbe::test::PeerProcess& peer, unsigned long frames, Receive receive, std::atomic<unsigned long>& got) {
    got = 0;
    std::chrono::steady_clock::time_point last{};
    std::thread receiver([&] {
        while (receive()) {
            got.fetch_add(1, std::memory_order_relaxed);
            last = std::chrono::steady_clock::now();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    peer.cmd("sendmany " + std::to_string(frames) + " 0 0x123 0 8", -1);
    receiver.join(); // the receive gives up after an idle while (see below)
    return got / std::chrono::duration<double>(last - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const unsigned long frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int samples = argc > 3 ? std::atoi(argv[3]) : 2000;
    const std::string bus = "virtual:bench-port-" + std::to_string(::getpid()) + "?ideal";
    qbe::test::BindBothPorts(bus);

    std::unique_ptr<qbe::test::PeerProcess> peer = qbe::test::StartConnectedPeer(CAN_PORT_2);
    if (!peer) return 1;
    char error[256];
    CAN_PORT* port = nullptr;
    if (CAN_Connect(CAN_PORT_1) != CAN_OK || CAN_Port_Open("4", &port, error, sizeof error) != CAN_OK) {
        std::fprintf(stderr, "cannot open port 4 on %s: %s\n", bus.c_str(), error);
        return 1;
    }

    // The classic receive blocks for ever: a watcher disconnects once frames stop.
    auto classic = [&](std::atomic<unsigned long>& got) {
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            for (unsigned long before = ~0ul;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (done) return;
                const unsigned long now = got.load();
                if (now == before && now != 0) break;
                before = now;
            }
            CAN_Disconnect();
        });
        CAN_MSG m{};
        const double rate = round(*peer, frames, [&] { return CAN_Receive_Block(&m) == CAN_OK; }, got);
        done = true;
        watcher.join();
        CAN_Connect(CAN_PORT_1);
        return rate;
    };
    auto timed = [&](std::atomic<unsigned long>& got) {
        CAN_MSG m{};
        return round(*peer, frames, [&] { return CAN_Port_Receive(port, &m, 200, nullptr) == CAN_OK; }, got);
    };

    std::printf("bus                %s\n", bus.c_str());
    std::printf("frames per round   %lu\n", frames);
    std::vector<double> classicRates, portRates;
    for (int r = 0; r < rounds; ++r) {
        std::atomic<unsigned long> got{0};
        classicRates.push_back(classic(got));
        std::printf("round %d classic    %.0f frames/s (%lu received)\n", r + 1, classicRates.back(), got.load());
        portRates.push_back(timed(got));
        std::printf("round %d port       %.0f frames/s (%lu received)\n", r + 1, portRates.back(), got.load());
    }
    std::printf("median classic     %.0f frames/s (CAN_Receive_Block)\n", median(classicRates));
    std::printf("median port        %.0f frames/s (CAN_Port_Receive, timeout 200 ms)\n", median(portRates));
    CAN_Disconnect();

    // Wake-up latency on an idle bus.
    std::vector<double> latencyUs;
    CAN_MSG m{};
    while (CAN_Port_Receive(port, &m, 0, nullptr) == CAN_OK) {
    }
    for (int i = 0; i < samples; ++i) {
        std::thread sender([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(500)); // the receive is asleep by then
            peer->cmd("send 0 0x321 0 1 7");
        });
        uint64_t at = 0;
        const int32_t result = CAN_Port_Receive(port, &m, 1000, &at);
        const uint64_t returned = realtimeNs();
        sender.join();
        if (result == CAN_OK) latencyUs.push_back((returned - at) / 1000.0);
    }
    std::sort(latencyUs.begin(), latencyUs.end());
    if (!latencyUs.empty()) {
        auto at = [&](double q) { return latencyUs[std::min(latencyUs.size() - 1, size_t(q * latencyUs.size()))]; };
        std::printf("wake-up samples    %zu of %d\n", latencyUs.size(), samples);
        std::printf("wake-up p50        %.1f us\n", at(0.50));
        std::printf("wake-up p99        %.1f us\n", at(0.99));
        std::printf("wake-up max        %.1f us\n", latencyUs.back());
    }
    CAN_Port_Close(port);
    return 0;
}
