// SPDX-License-Identifier: MIT
// Receive path of the console: the receive worker counting and formatting each frame
// into the traffic log, the UI thread showing it in batches.
//
// console_receive [FRAMES]       (default 10,000,000) the console path alone: a device
//     library that hands out a frame at every call. Prints frames/s, the UI thread's
//     event-loop latency during the flood (p50, p99), resident memory before and after.
// console_receive_bus [FRAMES]   (default 2,000,000) the real library on a virtual bus of
//     its own, a can_peer process sending. Prints frames/s received and counted, and
//     whether every frame the peer had acknowledged was counted.
//
// Ratios are against 21,277 frames/s, the most a 1 Mbit/s CAN bus carries.
#include "console_dialog.h"
#include "console_fixture.h"
#include "resources.h"

#ifdef BENCH_OVER_BUS
#include "peer_process.h"
#else
#include "flood_device.h"
#endif

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPhysicalLimit = 21277.0;

[[maybe_unused]] long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

[[maybe_unused]] double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Measures how long events posted to the UI thread wait: one probe at a time, a new one
// a millisecond after the last ran.
class LatencyProbe : public QObject {
  public:
    void Start() {
        running_ = true;
        Post();
    }
    void Stop() { running_ = false; }
    const std::vector<double>& Ms() const { return ms_; }

  private:
    void Post() {
        const auto posted = Clock::now();
        QMetaObject::invokeMethod(
            this,
            [this, posted] {
                ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
                if (running_) QTimer::singleShot(1, Qt::PreciseTimer, this, [this] { Post(); });
            },
            Qt::QueuedConnection);
    }
    bool running_ = false;
    std::vector<double> ms_;
};

// Runs the UI thread's event loop until done() holds (checked every 5 ms).
template <typename Done> void RunUntil(Done done) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    check.start(5);
    loop.exec();
}

std::uint64_t Received(const CQBE2650_CAN_UtilityDlg& dlg) {
    return dlg.Traffic()->Value(console::Counter::Received);
}

QString ShownCount(const fw::Dialog& dlg) {
    return console_fixture::Text(dlg, IDC_EDIT_RECEIVED_COUNT);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
#ifdef BENCH_OVER_BUS
    const std::uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
    qbe::test::BindBothPorts("virtual:bench-console-rx-" + std::to_string(::getpid()) + "?ideal");
#else
    const std::uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
#endif
    QApplication app(argc, argv);
    CQBE2650_CAN_UtilityDlg dlg;
    if (!dlg.Create()) return 1;
    dlg.show();
    QCoreApplication::processEvents();

#ifdef BENCH_OVER_BUS
    qbe::test::PeerProcess peer;
    if (peer.cmd("connect 4") != "1") {
        std::fprintf(stderr, "can_peer could not connect\n");
        return 1;
    }
    console_fixture::Click(dlg, IDC_BUTTON_OPEN);
    // The peer sends in batches while the console takes them; a new batch goes out only
    // when the console is less than the library's receive queue (4096 frames) behind, so
    // no frame can be dropped on the way and every acknowledged frame must be counted.
    constexpr std::uint64_t kBatch = 1024;
    constexpr std::uint64_t kMaxBehind = 4096 - kBatch;
    std::atomic<std::uint64_t> acknowledged{0};
    std::atomic<bool> senderDone{false};
    std::string firstBadAnswer;
    const auto start = Clock::now();
    std::thread sender([&] {
        std::uint64_t sent = 0;
        while (sent < frames) {
            while (sent - Received(dlg) > kMaxBehind)
                std::this_thread::yield();
            const std::uint64_t n = std::min(kBatch, frames - sent);
            const std::string answer = peer.cmd("sendmany " + std::to_string(n) + " 0 0x123 0 8");
            unsigned long long ok = 0;
            if (std::sscanf(answer.c_str(), "ok %llu", &ok) != 1 || ok != n)
                if (firstBadAnswer.empty()) firstBadAnswer = answer;
            acknowledged += ok;
            sent += n;
        }
        senderDone = true;
    });
    RunUntil([&] { return senderDone && Received(dlg) >= acknowledged; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    RunUntil([&] { return ShownCount(dlg) == QString::number(Received(dlg)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t counted = Received(dlg);
    console_fixture::Click(dlg, IDC_BUTTON_CLOSE);

    const double rate = static_cast<double>(counted) / seconds;
    std::printf("console over the virtual bus: %llu frames sent, %llu acknowledged, %llu counted\n",
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(acknowledged.load()),
                static_cast<unsigned long long>(counted));
    std::printf("  %.0f frames/s received and counted, %.1f x the 1 Mbit/s bus\n", rate,
                rate / kPhysicalLimit);
    std::printf(
        "  miscounted: %lld%s%s\n", static_cast<long long>(counted) - static_cast<long long>(acknowledged),
        firstBadAnswer.empty() ? "" : ", a batch was not fully acknowledged: ", firstBadAnswer.c_str());
    return counted == acknowledged && counted == frames ? 0 : 1;
#else
    // Warm-up: the first frames settle the allocations of the log and the display.
    flood::limit = 10'000;
    console_fixture::Click(dlg, IDC_BUTTON_OPEN);
    RunUntil([&] { return Received(dlg) == 10'000; });
    console_fixture::Click(dlg, IDC_BUTTON_CLEAR);
    QCoreApplication::processEvents();
    const long rssBefore = ResidentKb();

    LatencyProbe probe;
    const std::uint64_t base = flood::delivered;
    const auto start = Clock::now();
    flood::limit = base + frames;
    probe.Start();
    RunUntil([&] { return Received(dlg) >= frames; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    probe.Stop();
    RunUntil([&] { return ShownCount(dlg) == QString::number(Received(dlg)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long rssAfter = ResidentKb();
    const std::uint64_t counted = Received(dlg);
    const std::uint64_t handedOut = flood::delivered - base;
    console_fixture::Click(dlg, IDC_BUTTON_CLOSE);

    const double rate = static_cast<double>(counted) / seconds;
    std::printf("console path alone: %llu frames handed out, %llu counted (%s)\n",
                static_cast<unsigned long long>(handedOut), static_cast<unsigned long long>(counted),
                counted == handedOut ? "exact" : "MISCOUNTED");
    std::printf("  %.0f frames/s, %.1f x the 1 Mbit/s bus\n", rate, rate / kPhysicalLimit);
    std::printf(
        "  UI event-loop latency during the flood: p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu probes)\n",
        Percentile(probe.Ms(), 0.5), Percentile(probe.Ms(), 0.99), Percentile(probe.Ms(), 1.0),
        probe.Ms().size());
    std::printf("  resident memory: %ld kB before, %ld kB after, growth %ld kB\n", rssBefore, rssAfter,
                rssAfter - rssBefore);
    return counted == handedOut ? 0 : 1;
#endif
}
