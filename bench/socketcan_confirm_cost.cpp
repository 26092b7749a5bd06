// SPDX-License-Identifier: MIT
// What a confirmed send costs on this machine's own kernel, which may have no CAN at
// all: the SocketCAN backend over a stand-in for vcan (a socket pair; every frame handed
// over is back at once as its confirmation, as vcan's echo is), against a bare hand-over
// (one send of the same datagram per frame, as a send was before it waited for its
// confirmation).
//
//   socketcan_confirm_cost [COUNT]     (default 200000 frames per way of sending)
//
// For each way of sending it prints frames/s and the time per send (p50/p99); for the
// confirmed sends with a receive waiting on another thread, as in the console, also
// that thread's CPU time per frame (each echo wakes it). Then what confirmation adds to
// one send, as a share of a 1 ms auto-send tick, and how many confirmed sends a second
// that leaves against the 21,277 frames/s of a saturated 1 Mbit/s bus.
#include "socketcan_backend.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qbe::can;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kWireFramesPerSecond = 21277; // 1 Mbit/s, the longest classic frames

// Plays vcan: a frame handed over is queued at once, marked as our confirmation, on the
// descriptor the backend reads.
class EchoLink final : public CanLink {
  public:
    EchoLink() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_) != 0)
            throw std::runtime_error("socketpair");
    }
    ~EchoLink() override { ::close(pair_[1]); } // pair_[0] is closed by the backend

    int fd() const override { return pair_[0]; }

    int send(const can_frame& frame) override {
        const Record r{frame, 1};
        return ::send(pair_[1], &r, sizeof r, MSG_DONTWAIT) == sizeof r ? 0 : EAGAIN;
    }

    int receive(Datagram* out, int max) override {
        max = std::min(max, kMaxBatch);
        Record records[kMaxBatch];
        iovec iov[kMaxBatch];
        mmsghdr msgs[kMaxBatch] = {};
        for (int i = 0; i < max; ++i) {
            iov[i] = {&records[i], sizeof records[i]};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(pair_[0], msgs, static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
        if (n < 0) return errno == EAGAIN ? 0 : -1;
        for (int i = 0; i < n; ++i)
            out[i] = {records[i].frame, static_cast<ssize_t>(CAN_MTU), records[i].confirmation != 0, false};
        return n;
    }

  private:
    static constexpr int kMaxBatch = 64;
    struct Record {
        can_frame frame;
        uint8_t confirmation;
    };
    int pair_[2];
};

struct Figures {
    double fps = 0, p50 = 0, p99 = 0; // sends/s; microseconds per send
    int sent = 0;                     // sends that returned "sent" (or handed over)
};

// Runs `count` sends through `sendOne` (true when the frame was sent), timing each.
template <typename SendOne> Figures Measure(int count, SendOne sendOne) {
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    Figures figures;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        const bool sent = sendOne(i);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        figures.sent += sent ? 1 : 0;
    }
    figures.fps = count / std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(micros.begin(), micros.end());
    figures.p50 = micros[micros.size() / 2];
    figures.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    return figures;
}

std::unique_ptr<SocketCanBackend> OpenOverEcho() {
    auto link = std::make_unique<EchoLink>();
    const int fd = link->fd();
    return std::make_unique<SocketCanBackend>("echo0", fd, ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK),
                                              ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::move(link));
}

Frame TestFrame(int i) {
    Frame f;
    f.id = 0x321;
    f.dlc = 8;
    f.data[0] = static_cast<uint8_t>(i);
    f.data[1] = static_cast<uint8_t>(i >> 8);
    return f;
}

double ThreadCpuSeconds(pthread_t thread) {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Print(const char* what, int count, const Figures& f) {
    std::printf("%-34s frames=%d fps=%.0f p50=%.2fus p99=%.2fus sent=%d\n", what, count, f.fps, f.p50, f.p99, f.sent);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: %s [COUNT]\n", argv[0]);
        return 2;
    }

    // Bare hand-over: the link's send alone; the echoes it leaves are drained between
    // batches, outside the timed calls.
    Figures bare;
    {
        EchoLink link;
        CanLink::Datagram drained[64];
        bare = Measure(count, [&](int i) {
            if (i % 64 == 0)
                while (link.receive(drained, 64) > 0) {
                }
            can_frame cf{};
            cf.can_id = 0x321;
            cf.len = 8;
            cf.data[0] = static_cast<uint8_t>(i);
            return link.send(cf) == 0;
        });
        ::close(link.fd());
    }
    Print("bare hand-over", count, bare);

    Figures confirmed;
    {
        auto port = OpenOverEcho();
        confirmed = Measure(count, [&](int i) { return port->send(TestFrame(i)) == SendResult::Sent; });
        port->shutdown();
    }
    Print("confirmed", count, confirmed);

    // As in the console: a receive waits on another thread and wakes at every echo.
    Figures withReceive;
    double receiveCpuPerFrameUs = 0;
    long received = 0;
    {
        auto port = OpenOverEcho();
        std::thread receiver([&] {
            Frame f;
            while (port->receive(f))
                ++received;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it reach its wait
        const double cpuBefore = ThreadCpuSeconds(receiver.native_handle());
        withReceive = Measure(count, [&](int i) { return port->send(TestFrame(i)) == SendResult::Sent; });
        receiveCpuPerFrameUs = (ThreadCpuSeconds(receiver.native_handle()) - cpuBefore) * 1e6 / count;
        port->shutdown();
        receiver.join();
    }
    Print("confirmed, a receive waiting", count, withReceive);
    std::printf("  the receiving thread: %.2fus CPU per frame, %ld own frames received (must be 0)\n",
                receiveCpuPerFrameUs, received);

    const double addedUs = withReceive.p50 + receiveCpuPerFrameUs - bare.p50;
    std::printf("confirmation adds %.2fus per send at p50 (%.3f %% of a 1 ms tick); confirmed sends/s "
                "%.0f = %.1f x a saturated 1 Mbit/s bus\n",
                addedUs, addedUs / 10.0, withReceive.fps, withReceive.fps / kWireFramesPerSecond);
    const bool ok = bare.sent == count && confirmed.sent == count && withReceive.sent == count && received == 0;
    return ok ? 0 : 1;
}
