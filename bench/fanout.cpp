// SPDX-License-Identifier: MIT
// Fan-out on one virtual bus: one sender, 1, 2, 4, 8 and 16 receiving processes.
//
// For each count of receivers, on a bus of its own:
//   flood    the sender sends as fast as it can for a while (unpaced); prints the
//            sender's frames/s and the slowest receiver's frames/s with its ratio to
//            21,277 frames/s, the most a 1 Mbit/s CAN bus carries, and the frames the
//            slowest receiver lost (its receive queue overran);
//   latency  the bus idle, the sender sends lone frames carrying their send time;
//            prints p50 and p99 of the time to arrival over every receiver.
//
//   fanout [SECONDS] [LONE_FRAMES]      defaults: 2 s of flood, 300 lone frames
//
// Receivers are forked children, each with its own connection and a thread in
// CAN_Receive_Block; they report through a pipe when told to stop.
#include "QBE2650_CAN.h"
#include "frames.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kPhysicalLimit = 21277.0;
constexpr uint32_t kFloodId = 0x123;
constexpr uint32_t kLoneId = 0x124;

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

bool readAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// What a receiver reports: flood frames received, the arrival of its last one, and
// the latency of each lone frame.
struct Report {
    uint64_t floodFrames = 0;
    int64_t lastFloodNs = 0;
    std::vector<int64_t> latencyNs;
};

// The receiving child: connects, says so, counts until the parent writes to `control`.
[[noreturn]] void receiver(int control, int results) {
    if (CAN_Connect(CAN_PORT_2) != CAN_OK) ::_exit(2);
    std::atomic<uint64_t> flood{0};
    std::atomic<int64_t> lastFlood{0};
    std::vector<int64_t> latency; // written by the receive thread only, read after it ends
    latency.reserve(4096);
    std::thread worker([&] {
        CAN_MSG m{};
        while (CAN_Receive_Block(&m) == CAN_OK) {
            const int64_t t = nowNs();
            if (m.ID == kFloodId) {
                flood.fetch_add(1, std::memory_order_relaxed);
                lastFlood.store(t, std::memory_order_relaxed);
            } else if (m.ID == kLoneId) {
                int64_t sent = 0;
                std::memcpy(&sent, m.Data, sizeof sent);
                latency.push_back(t - sent);
            }
        }
    });
    const char ready = 'r';
    writeAll(results, &ready, 1);
    char stop = 0;
    readAll(control, &stop, 1);
    CAN_Disconnect();
    worker.join();
    const uint64_t frames = flood.load();
    const int64_t last = lastFlood.load();
    const uint64_t samples = latency.size();
    writeAll(results, &frames, sizeof frames);
    writeAll(results, &last, sizeof last);
    writeAll(results, &samples, sizeof samples);
    writeAll(results, latency.data(), samples * sizeof(int64_t));
    ::_exit(0);
}

double percentileMs(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(p * double(v.size())))]) / 1e6;
}

struct Child {
    pid_t pid;
    int control; // write end: one byte stops it
    int results; // read end
};

bool runOne(int receivers, double seconds, int loneFrames) {
    const std::string bus = "virtual:fanout-" + std::to_string(::getpid()) + "-" + std::to_string(receivers) + "?ideal";
    ::setenv("QBE2650_CAN_PORT4", bus.c_str(), 1);
    ::setenv("QBE2650_CAN_PORT6", bus.c_str(), 1);
    std::vector<Child> children;
    for (int i = 0; i < receivers; ++i) {
        int control[2], results[2];
        if (::pipe(control) != 0 || ::pipe(results) != 0) return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(control[1]);
            ::close(results[0]);
            for (const Child& c : children) {
                ::close(c.control);
                ::close(c.results);
            }
            receiver(control[0], results[1]);
        }
        ::close(control[0]);
        ::close(results[1]);
        children.push_back({pid, control[1], results[0]});
        char ready = 0;
        if (!readAll(results[0], &ready, 1)) {
            std::fprintf(stderr, "receiver %d did not start\n", i);
            return false;
        }
    }
    if (CAN_Connect(CAN_PORT_1) != CAN_OK) return false;

    // Flood: as fast as the sender can, for `seconds`.
    CAN_MSG m = qbe::test::frame(0, kFloodId, 0, 8);
    uint64_t sent = 0, failed = 0;
    const int64_t start = nowNs();
    const int64_t end = start + int64_t(seconds * 1e9);
    int64_t now = start;
    while (now < end) {
        for (int k = 0; k < 256; ++k) {
            std::memcpy(m.Data, &sent, 4);
            if (CAN_SetCANSendMessage(&m) == CAN_OK)
                ++sent;
            else
                ++failed;
        }
        now = nowNs();
    }
    const double sendSeconds = double(now - start) / 1e9;
    // Let the receivers take what is queued before the bus goes quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Lone frames on an idle bus, each carrying its send time.
    CAN_MSG lone = qbe::test::frame(0, kLoneId, 0, 8);
    for (int i = 0; i < loneFrames; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const int64_t t = nowNs();
        std::memcpy(lone.Data, &t, sizeof t);
        CAN_SetCANSendMessage(&lone);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CAN_Disconnect();

    double slowest = 1e300;
    uint64_t slowestFrames = 0;
    std::vector<int64_t> latency;
    for (const Child& c : children) {
        const char stop = 's';
        writeAll(c.control, &stop, 1);
        Report r;
        uint64_t samples = 0;
        if (!readAll(c.results, &r.floodFrames, sizeof r.floodFrames) ||
            !readAll(c.results, &r.lastFloodNs, sizeof r.lastFloodNs) ||
            !readAll(c.results, &samples, sizeof samples))
            return false;
        r.latencyNs.resize(samples);
        if (!readAll(c.results, r.latencyNs.data(), samples * sizeof(int64_t))) return false;
        const double span = double(std::max(r.lastFloodNs, start + 1) - start) / 1e9;
        const double rate = double(r.floodFrames) / std::max(span, sendSeconds);
        if (rate < slowest) {
            slowest = rate;
            slowestFrames = r.floodFrames;
        }
        latency.insert(latency.end(), r.latencyNs.begin(), r.latencyNs.end());
        ::close(c.control);
        ::close(c.results);
        ::waitpid(c.pid, nullptr, 0);
    }
    const double sendRate = double(sent) / sendSeconds;
    std::printf("%9d %12.0f %14.0f %8.2fx %11.1f%% %10.3f %10.3f %8zu/%d\n", receivers, sendRate, slowest,
                slowest / kPhysicalLimit, sent ? 100.0 * double(sent - std::min(sent, slowestFrames)) / double(sent) : 0.0,
                percentileMs(latency, 0.5), percentileMs(latency, 0.99), latency.size(), receivers * loneFrames);
    if (failed) std::printf("          (%llu sends not acknowledged)\n", static_cast<unsigned long long>(failed));
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int loneFrames = argc > 2 ? std::atoi(argv[2]) : 300;
    std::printf("one sender, N receiving processes; flood %.1f s, then %d lone frames on an idle bus\n", seconds,
                loneFrames);
    std::printf("receivers   sender f/s  slowest rx f/s  /21277   slowest lost  lone p50ms lone p99ms  arrived\n");
    std::fflush(stdout);
    for (int n : {1, 2, 4, 8, 16})
        if (!runOne(n, seconds, loneFrames)) return 1;
    return 0;
}
