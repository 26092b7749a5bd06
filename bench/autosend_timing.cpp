// Auto-send timing: the console's Auto Send at a typed interval, with the real device
// library on a virtual bus of its own, counted by a receiver in a second process.
//
//   autosend_timing [SECONDS] [INTERVAL_MS ...]     (defaults: 10 s; 1, 10 and 250 ms)
//
// For each interval it prints the frames per second the receiver saw against
// 1000/interval, the p50/p99/max of the period between arriving frames, and how late
// the console's UI thread ran a task posted to it every 20 ms meanwhile (p50/p99/max).
// With AUTOSEND_HIDDEN=1 the console is not shown, so nothing is painted. AUTOSEND_BUS
// (for example socketcan:vcan0) puts console and receiver on that bus instead.
#include "console_dialog.h"
#include "resource.h"

#include "QBE2650_CAN.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

// The receiver: connects, says "ready", then takes frames until none came for a second
// after the first one; prints the count and the arrival periods' figures.
int RunReceiver(int readyFd) {
    if (CAN_Connect(CAN_PORT_1) != CAN_OK) return 1;
    if (::write(readyFd, "r", 1) != 1) return 1;
    ::close(readyFd);
    std::vector<Clock::time_point> arrivals;
    arrivals.reserve(1 << 16);
    // A watchdog ends the wait: a disconnect wakes CAN_Receive_Block.
    std::atomic<int64_t> lastNs{0};
    std::atomic<bool> stop{false};
    std::thread watchdog([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int64_t last = lastNs.load();
            if (last != 0 && Clock::now().time_since_epoch().count() - last > 1'000'000'000) {
                CAN_Disconnect();
                return;
            }
        }
    });
    CAN_MSG msg{};
    while (CAN_Receive_Block(&msg) == CAN_OK) {
        const auto now = Clock::now();
        arrivals.push_back(now);
        lastNs = now.time_since_epoch().count();
    }
    stop = true;
    watchdog.join();

    std::vector<double> periods;
    for (size_t i = 1; i < arrivals.size(); ++i)
        periods.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    const double span =
        arrivals.size() > 1 ? std::chrono::duration<double>(arrivals.back() - arrivals.front()).count() : 0;
    std::printf("%zu %.3f %.3f %.3f %.3f\n", arrivals.size(), span, Percentile(periods, 50),
                Percentile(periods, 99),
                periods.empty() ? 0.0 : *std::max_element(periods.begin(), periods.end()));
    std::fflush(stdout);
    return 0;
}

struct UiLatency {
    std::vector<double> lateMs;
};

struct Receiver {
    pid_t pid = -1;
    int resultFd = -1;
};

// Starts the receiver on the interval's own bus; returns once it is connected. Called
// while this process has no threads of its own yet (before the QApplication).
Receiver StartReceiver(int intervalMs) {
    const char* given = std::getenv("AUTOSEND_BUS");
    const std::string bus = given && *given ? std::string(given)
                                            : "virtual:autosend-bench-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(intervalMs);
    ::setenv("QBE2650_CAN_PORT4", bus.c_str(), 1);
    int ready[2], result[2];
    if (::pipe(ready) != 0 || ::pipe(result) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(result[0]);
        ::dup2(result[1], STDOUT_FILENO);
        std::_Exit(RunReceiver(ready[1]));
    }
    ::close(ready[1]);
    ::close(result[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) {
        std::fprintf(stderr, "receiver did not start\n");
        std::exit(1);
    }
    ::close(ready[0]);
    return {child, result[0]};
}

void RunInterval(const Receiver& receiver, double seconds, int intervalMs) {
    std::uint64_t sent = 0, failed = 0;
    UiLatency ui;
    {
        CQBE2650_CAN_UtilityDlg dlg;
        dlg.Create();
        if (!std::getenv("AUTOSEND_HIDDEN")) dlg.show();
        qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_BUTTON_OPEN))->click();
        qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_EDIT_INTERVAL))->setText(QString::number(intervalMs));
        auto* autoSend = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_BUTTON_AUTO_SEND));

        // A task posted to the UI thread every 20 ms; how late it runs.
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const auto posted = Clock::now();
            QMetaObject::invokeMethod(
                &dlg,
                [&ui, posted] {
                    ui.lateMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
                },
                Qt::QueuedConnection);
        });

        autoSend->click();
        probe.start(20);
        QElapsedTimer run;
        run.start();
        while (run.elapsed() < static_cast<qint64>(seconds * 1000))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        autoSend->click();
        probe.stop();
        QCoreApplication::processEvents();
        sent = dlg.Traffic()->Value(console::Counter::Sent);
        failed = dlg.Traffic()->Value(console::Counter::FailedSend);
        dlg.DestroyWindow();
    }

    char line[256] = {};
    FILE* in = ::fdopen(receiver.resultFd, "r");
    const bool got = in && std::fgets(line, sizeof line, in);
    if (in) std::fclose(in);
    ::waitpid(receiver.pid, nullptr, 0);
    size_t frames = 0;
    double span = 0, p50 = 0, p99 = 0, maxPeriod = 0;
    if (!got || std::sscanf(line, "%zu %lf %lf %lf %lf", &frames, &span, &p50, &p99, &maxPeriod) != 5) {
        std::fprintf(stderr, "no figures from the receiver\n");
        return;
    }
    const double rate = span > 0 ? static_cast<double>(frames - 1) / span : 0;
    const double typed = 1000.0 / intervalMs;
    std::printf(
        "interval %4d ms: sent %" PRIu64 " failed %" PRIu64 " received %zu in %.2f s; %.1f frames/s "
        "against %.1f (%.2f %%); period p50 %.3f p99 %.3f max %.3f ms; UI task late p50 %.3f p99 %.3f "
        "max %.3f ms\n",
        intervalMs, sent, failed, frames, span, rate, typed, 100.0 * rate / typed, p50, p99, maxPeriod,
        Percentile(ui.lateMs, 50), Percentile(ui.lateMs, 99),
        ui.lateMs.empty() ? 0.0 : *std::max_element(ui.lateMs.begin(), ui.lateMs.end()));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::vector<int> intervals;
    if (argc > 1) seconds = std::atof(argv[1]);
    for (int i = 2; i < argc; ++i)
        intervals.push_back(std::atoi(argv[i]));
    if (intervals.empty()) intervals = {1, 10, 250};
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // Each receiver is forked while no QApplication (and none of its threads) exists,
    // so every interval gets an application of its own.
    for (int interval : intervals) {
        const Receiver receiver = StartReceiver(interval);
        int qargc = 1;
        char* qargv[] = {argv[0], nullptr};
        QApplication app(qargc, qargv);
        RunInterval(receiver, seconds, interval);
    }
    return 0;
}
