// SPDX-License-Identifier: MIT
// The wire bus: what a saturated bus carries against the wire's own rate, how late
// receivers get frames, what it costs, and what an idle bus and a lone node cost.
//
//   saturation  one sending thread, as qbe2650-can gen -g 0 sends (CAN_Port_Send, and
//               CAN_Port_SendTimeout while the three mailboxes are full), of 8-byte
//               standard frames, at 125 kbit/s, 500 kbit/s and 1 Mbit/s: the frames per
//               second on the bus's clock (the receiver's frame times) against the wire's
//               rate for those bits; a ratio of 1.00 is a bus never idle
//   lateness    at 1 Mbit/s, saturated by that one thread, 1, 4 and 16 receiving
//               processes: receive time minus the frame's bus time, p50 and p99 over every
//               receiver, beside a futex wake-up from one process to another measured in
//               the same run; the sender's share of the wire on the bus's clock; frames
//               lost
//   cost        processor time per frame of the sender and of each receiver
//   idle        processor time of a receiver on an idle bus, and of a lone node whose
//               frame waits (it retries on the bus for ever), each over one second
//
//   wire_bus [FRAMES]      default 3000 frames per run
#include "QBE2650_CAN.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint64_t nowNs(clockid_t clock = CLOCK_REALTIME) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

double cpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    ::getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

CAN_PORT* openPort(const std::string& binding, int32_t code) {
    CAN_PORT* port = nullptr;
    char error[256] = "";
    if (CAN_Port_Open(binding.c_str(), &port, error, sizeof error) != CAN_OK ||
        CAN_Port_SetCANSpeed(port, code) != CAN_OK) {
        std::fprintf(stderr, "wire_bus: cannot open %s: %s\n", binding.c_str(), error);
        std::exit(1);
    }
    return port;
}

CAN_MSG benchFrame() {
    CAN_MSG m{};
    m.ID = 0x155;
    m.DLC = 8;
    for (int i = 0; i < 8; ++i)
        m.Data[i] = 0x55; // alternating bits: no stuff bits, every frame the same length
    return m;
}

// One thread sends `frames` frames as gen -g 0 does: a send, and while the mailboxes are
// full a wait for one (CAN_Port_SendTimeout, 20 ms at a time); then it waits for the last
// ones to go out.
void saturate(CAN_PORT* port, int frames) {
    const CAN_MSG m = benchFrame();
    for (int sent = 0; sent < frames;) {
        int32_t r = CAN_Port_Send(port, &m);
        while (r == CAN_SEND_FULL)
            r = CAN_Port_SendTimeout(port, &m, 20);
        if (r != CAN_OK && r != CAN_SEND_PENDING) break;
        ++sent;
    }
    CAN_Port_WaitSent(port, 5000, nullptr);
}

struct Pipe {
    int fd[2];
    Pipe() { (void)!::pipe(fd); }
};

// A receiving child: takes `frames` frames (or stops after 2 s without one) and writes
// its lateness samples (ns), its losses and its processor time to the pipe.
pid_t startReceiver(const std::string& binding, int32_t code, int frames, Pipe& out, Pipe& ready) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    CAN_PORT* port = openPort(binding, code);
    char c = 1;
    (void)!::write(ready.fd[1], &c, 1);
    std::vector<int64_t> late;
    late.reserve(frames);
    CAN_MSG m;
    uint64_t timeNs = 0;
    const double cpu0 = cpuSeconds();
    uint64_t firstBusNs = 0;
    while (static_cast<int>(late.size()) < frames && CAN_Port_Receive(port, &m, 2000, &timeNs) == CAN_OK) {
        late.push_back(static_cast<int64_t>(nowNs()) - static_cast<int64_t>(timeNs));
        if (late.size() == 1) firstBusNs = timeNs;
    }
    const double cpu = cpuSeconds() - cpu0;
    const uint64_t lastBusNs = timeNs;
    CAN_PORT_STATS stats{};
    CAN_Port_GetStats(port, &stats);
    const uint64_t count = late.size();
    (void)!::write(out.fd[1], &firstBusNs, sizeof firstBusNs);
    (void)!::write(out.fd[1], &count, sizeof count);
    (void)!::write(out.fd[1], late.data(), count * sizeof(int64_t));
    (void)!::write(out.fd[1], &stats.Lost, sizeof stats.Lost);
    (void)!::write(out.fd[1], &cpu, sizeof cpu);
    (void)!::write(out.fd[1], &lastBusNs, sizeof lastBusNs);
    CAN_Port_Close(port);
    ::_exit(0);
}

bool readAll(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int64_t percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A futex wake-up from this process to a child, p50 and p99 over `rounds`.
std::pair<int64_t, int64_t> futexWakeUp(int rounds) {
    auto* shared = static_cast<std::atomic<uint64_t>*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    auto* word = reinterpret_cast<std::atomic<uint32_t>*>(shared + 1);
    shared->store(0);
    word->store(0);
    Pipe out;
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<int64_t> samples;
        for (int i = 0; i < rounds; ++i) {
            while (word->load() == static_cast<uint32_t>(2 * i))
                ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, 2 * i, nullptr, nullptr, 0);
            samples.push_back(static_cast<int64_t>(nowNs() - shared->load()));
            word->store(2 * i + 2);
        }
        (void)!::write(out.fd[1], samples.data(), samples.size() * sizeof(int64_t));
        ::_exit(0);
    }
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(300)); // the child asleep
        shared->store(nowNs());
        word->store(2 * i + 1);
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
        while (word->load() != static_cast<uint32_t>(2 * i + 2))
            std::this_thread::yield();
    }
    std::vector<int64_t> samples(rounds);
    readAll(out.fd[0], samples.data(), samples.size() * sizeof(int64_t));
    ::waitpid(pid, nullptr, 0);
    ::munmap(shared, 4096);
    return {percentile(samples, 0.5), percentile(samples, 0.99)};
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
    const CAN_MSG m = benchFrame();
    uint32_t bits = 0;
    CAN_Port_FrameBits(&m, CAN_BITS_EXACT, &bits);
    std::printf("frame: 8-byte standard, %u bits on the wire\n", bits);

    std::printf("\nsaturation (frames/s on the bus's clock against the wire's rate)\n");
    for (const int32_t code : {10, 14, 15}) {
        uint32_t rate = 0;
        CAN_Port_BitRate(code, &rate);
        const std::string binding = "virtual:wire-bench-sat-" + std::to_string(::getpid()) + "-" + std::to_string(code);
        CAN_PORT* receiver = openPort(binding, code);
        CAN_PORT* sender = openPort(binding, code);
        std::thread send([&] { saturate(sender, frames); });
        uint64_t first = 0, last = 0, timeNs = 0;
        int got = 0;
        CAN_MSG r;
        while (got < frames && CAN_Port_Receive(receiver, &r, 2000, &timeNs) == CAN_OK) {
            if (got == 0) first = timeNs;
            last = timeNs;
            ++got;
        }
        send.join();
        const double wire = static_cast<double>(rate) / bits;
        const double carried = got > 1 ? (got - 1) / ((last - first) / 1e9) : 0;
        std::printf("  %7u bit/s: %6.0f frames/s carried, wire %6.0f: ratio %.3f (%d frames)\n", rate, carried, wire,
                    carried / wire, got);
        CAN_Port_Close(sender);
        CAN_Port_Close(receiver);
    }

    const auto [wakeP50, wakeP99] = futexWakeUp(500);
    std::printf("\nlateness at 1 Mbit/s, saturated (receive time - bus time); a futex wake-up between\n"
                "two processes in this run: p50 %.1f us, p99 %.1f us\n",
                wakeP50 / 1e3, wakeP99 / 1e3);
    for (const int receivers : {1, 4, 16}) {
        const std::string binding = "virtual:wire-bench-late-" + std::to_string(::getpid()) + "-" + std::to_string(receivers);
        std::vector<Pipe> outs(receivers);
        Pipe ready;
        std::vector<pid_t> pids;
        for (int i = 0; i < receivers; ++i)
            pids.push_back(startReceiver(binding, 15, frames, outs[i], ready));
        for (int i = 0; i < receivers; ++i) {
            char c;
            readAll(ready.fd[0], &c, 1);
        }
        CAN_PORT* sender = openPort(binding, 15);
        const double cpu0 = cpuSeconds();
        const uint64_t start = nowNs(CLOCK_MONOTONIC);
        saturate(sender, frames);
        const double seconds = (nowNs(CLOCK_MONOTONIC) - start) / 1e9;
        const double senderCpu = cpuSeconds() - cpu0;
        std::vector<int64_t> all;
        uint64_t lost = 0, short_ = 0, firstBus = 0, lastBus = 0, busFrames = 0;
        double receiverCpu = 0;
        for (int i = 0; i < receivers; ++i) {
            uint64_t count = 0, first = 0, last = 0;
            readAll(outs[i].fd[0], &first, sizeof first);
            readAll(outs[i].fd[0], &count, sizeof count);
            std::vector<int64_t> late(count);
            readAll(outs[i].fd[0], late.data(), count * sizeof(int64_t));
            uint64_t l = 0;
            double cpu = 0;
            readAll(outs[i].fd[0], &l, sizeof l);
            readAll(outs[i].fd[0], &cpu, sizeof cpu);
            readAll(outs[i].fd[0], &last, sizeof last);
            if (i == 0) {
                firstBus = first;
                lastBus = last;
                busFrames = count;
            }
            lost += l;
            short_ += static_cast<uint64_t>(frames) - count;
            receiverCpu += cpu;
            all.insert(all.end(), late.begin(), late.end());
            ::waitpid(pids[i], nullptr, 0);
        }
        CAN_Port_Close(sender);
        // The sender's share of the wire on the bus's clock: the frames a receiver got over
        // the span of their bus times, against the wire's rate.
        const double carried = busFrames > 1 && lastBus > firstBus ? (busFrames - 1) / ((lastBus - firstBus) / 1e9) : 0;
        std::printf("  %2d receivers: p50 %7.1f us, p99 %7.1f us; sender %6.0f frames/s on the bus's clock (wire "
                    "%6.0f): share %.3f, %6.0f frames/s by the machine's clock; lost %llu, missing %llu; cpu per "
                    "frame: sender %.1f us, each receiver %.1f us\n",
                    receivers, percentile(all, 0.5) / 1e3, percentile(all, 0.99) / 1e3, carried, 1e6 / bits,
                    carried / (1e6 / bits), frames / seconds, static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(short_), senderCpu / frames * 1e6,
                    receiverCpu / receivers / frames * 1e6);
    }

    std::printf("\nidle (processor time over 1 s)\n");
    {
        const std::string binding = "virtual:wire-bench-idle-" + std::to_string(::getpid());
        CAN_PORT* port = openPort(binding, 12);
        const double cpu0 = cpuSeconds();
        CAN_MSG r;
        CAN_Port_Receive(port, &r, 1000, nullptr);
        std::printf("  a receiver on an idle bus: %.2f ms\n", (cpuSeconds() - cpu0) * 1e3);
        const double cpu1 = cpuSeconds();
        const int32_t result = CAN_Port_Send(port, &m); // alone: it waits and retries
        CAN_Port_Receive(port, &r, 1000, nullptr);
        CAN_PORT_STATE s{};
        CAN_Port_GetState(port, &s);
        std::printf("  a lone node whose frame waits (send result %d, TEC %u): %.2f ms\n", result, s.TxErrors,
                    (cpuSeconds() - cpu1) * 1e3);
        CAN_Port_Close(port);
    }
    return 0;
}
