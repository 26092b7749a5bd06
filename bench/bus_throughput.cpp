// Receive throughput of the device library: a can_peer process sends frames as fast as
// it can, this process takes them through CAN_Receive_Block on a thread of its own and
// counts them. Prints frames per second, the frames dropped on the way (sent minus
// received) and the ratio to 21,277 frames/s, the most a 1 Mbit/s CAN bus can carry.
//
//   bus_throughput [FRAMES] [BUS]     defaults: 1000000, a fresh virtual bus
#include "QBE2650_CAN.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr double kPhysicalLimit = 21277.0; // frames/s of 8-byte standard frames at 1 Mbit/s

struct Peer {
    pid_t pid = -1;
    int in = -1, out = -1;

    bool start() {
        int a[2], b[2];
        if (::pipe(a) != 0 || ::pipe(b) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, a[0], 0);
        posix_spawn_file_actions_adddup2(&actions, b[1], 1);
        posix_spawn_file_actions_addclose(&actions, a[1]);
        posix_spawn_file_actions_addclose(&actions, b[0]);
        char* argv[] = {const_cast<char*>(CAN_PEER_PATH), nullptr};
        const int r = posix_spawn(&pid, CAN_PEER_PATH, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(a[0]);
        ::close(b[1]);
        in = a[1];
        out = b[0];
        return r == 0;
    }

    std::string cmd(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
        std::string answer;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n')
            answer += c;
        return answer;
    }

    void stop() {
        cmd("quit");
        ::close(in);
        ::close(out);
        ::waitpid(pid, nullptr, 0);
    }
};

} // namespace

int main(int argc, char** argv) {
    const unsigned long frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const std::string bus = argc > 2 ? argv[2] : "virtual:bench-" + std::to_string(::getpid());
    ::setenv("QBE2650_CAN_PORT4", bus.c_str(), 1);
    ::setenv("QBE2650_CAN_PORT6", bus.c_str(), 1);

    if (CAN_Connect(CAN_PORT_1) != CAN_OK) {
        std::fprintf(stderr, "cannot connect port 4 on %s\n", bus.c_str());
        return 1;
    }
    Peer peer;
    if (!peer.start() || peer.cmd("connect 6") != "1") {
        std::fprintf(stderr, "cannot start the sending peer\n");
        return 1;
    }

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
    const std::string sent = peer.cmd("sendmany " + std::to_string(frames) + " 0 0x123 0 8");
    const auto sendEnd = std::chrono::steady_clock::now();
    // Let the receiver take what is still queued, then wake it.
    for (unsigned long before = ~0ul; before != received.load();) {
        before = received.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    CAN_Disconnect();
    receiver.join();
    peer.stop();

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
