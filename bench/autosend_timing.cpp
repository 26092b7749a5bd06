// SPDX-License-Identifier: MIT
// Auto-send timing: the console's Auto Send at a typed interval, with the real device
// library on a virtual bus of its own, counted by a receiver in a second process; side
// by side with a reference: a plain sender process that sends through the same library
// on absolute clock_nanosleep deadlines, on a bus of its own with the same receiver.
//
//   autosend_timing [SECONDS] [INTERVAL_MS ...]     (defaults: 10 s; 1, 2, 5 and 10 ms)
//
// AUTOSEND_ROUNDS=N runs every interval N times (rounds of different intervals
// interleaved) and ends with the median ratio of each interval, with its lowest and
// highest: on a shared or virtual machine single rounds differ by more than the code.
//
// For each interval it prints, for the console and for the reference, the frames per
// second the receiver saw against 1000/interval and the p50/p99/max of the period
// between arriving frames; then the ratio of the console's p99 period to the
// reference's (the figure to compare across runs on a noisy machine), and how late the
// console's UI thread ran a task posted to it every 20 ms meanwhile (p50/p99/max), and
// the share of a core the UI thread used.
// With AUTOSEND_HIDDEN=1 the console is not shown, so nothing is painted.
//
// By default the console runs offscreen: it paints into memory, and no display server
// takes its share of the processors. With AUTOSEND_XVFB=1 the benchmark starts an X
// server of its own (Xvfb, on a free display number), shows the console there as a user
// sees it, waits until the window is mapped and exposed, and presses Auto Send with a
// real mouse click sent through the X server (xdotool); the reference starts when the
// click reaches the button. Each round then also gives the X server's share of a core.
// AUTOSEND_BUS (for example socketcan:vcan0) puts the console and its receiver on that
// bus instead; the reference then runs on a virtual bus of its own.
#include "console_dialog.h"
#include "resource.h"

#include "QBE2650_CAN.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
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

// The reference: a plain sender on absolute deadlines, start + n * interval on
// CLOCK_MONOTONIC, for as long as the console sends. It starts when goFd is written to,
// at the moment the console's Auto Send is pressed; prints the frames sent and failed.
int RunReferenceSender(int readyFd, int goFd, double seconds, int intervalMs) {
    if (CAN_Connect(CAN_PORT_1) != CAN_OK) return 1;
    if (::write(readyFd, "r", 1) != 1) return 1;
    ::close(readyFd);
    char c;
    if (::read(goFd, &c, 1) != 1) return 1;
    CAN_MSG msg{};
    msg.ID = 0x7FF;
    msg.DLC = 8;
    const long long periodNs = intervalMs * 1'000'000LL;
    const long long count = static_cast<long long>(seconds * 1000 / intervalMs);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const long long startNs = start.tv_sec * 1'000'000'000LL + start.tv_nsec;
    unsigned long long sent = 0, failed = 0;
    for (long long n = 1; n <= count; ++n) {
        const long long due = startNs + n * periodNs;
        const timespec deadline{static_cast<time_t>(due / 1'000'000'000LL), static_cast<long>(due % 1'000'000'000LL)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
        }
        if (CAN_SetCANSendMessage(&msg) == CAN_OK)
            ++sent;
        else
            ++failed;
    }
    CAN_Disconnect();
    std::printf("%llu %llu\n", sent, failed);
    std::fflush(stdout);
    return 0;
}

double ThreadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct UiLatency {
    std::vector<double> lateMs;
};

struct Child {
    pid_t pid = -1;
    int resultFd = -1; // its standard output
};

// Forks a child process bound to BUS that runs RUN(readyFd) with its standard output on
// a pipe; returns once the child wrote to readyFd (it is connected). Called while this
// process has no threads of its own yet (before the QApplication).
template <class Run>
Child StartChild(const std::string& bus, Run&& run) {
    ::setenv("QBE2650_CAN_PORT4", bus.c_str(), 1);
    int ready[2], result[2];
    if (::pipe(ready) != 0 || ::pipe(result) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(result[0]);
        ::dup2(result[1], STDOUT_FILENO);
        std::_Exit(run(ready[1]));
    }
    ::close(ready[1]);
    ::close(result[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) {
        std::fprintf(stderr, "a child process did not start\n");
        std::exit(1);
    }
    ::close(ready[0]);
    return {child, result[0]};
}

// One line of a child's output, once it has ended.
std::string ResultOf(const Child& child) {
    char line[256] = {};
    FILE* in = ::fdopen(child.resultFd, "r");
    if (!in || !std::fgets(line, sizeof line, in)) line[0] = 0;
    if (in) std::fclose(in);
    ::waitpid(child.pid, nullptr, 0);
    return line;
}

struct Arrivals {
    size_t frames = 0;
    double span = 0, p50 = 0, p99 = 0, maxPeriod = 0;
};

bool ParseArrivals(const std::string& line, Arrivals& a) {
    return std::sscanf(line.c_str(), "%zu %lf %lf %lf %lf", &a.frames, &a.span, &a.p50, &a.p99, &a.maxPeriod) == 5;
}

void PrintArrivals(const char* who, std::uint64_t sent, std::uint64_t failed, const Arrivals& a, int intervalMs) {
    const double rate = a.span > 0 ? static_cast<double>(a.frames - 1) / a.span : 0;
    const double typed = 1000.0 / intervalMs;
    std::printf("  %-9s sent %" PRIu64 " failed %" PRIu64 " received %zu in %.2f s; %.1f frames/s against %.1f "
                "(%.2f %%); period p50 %.3f p99 %.3f max %.3f ms\n",
                who, sent, failed, a.frames, a.span, rate, typed, 100.0 * rate / typed, a.p50, a.p99, a.maxPeriod);
}

// The processes of one interval: the console's receiver, and the reference sender with
// its receiver.
struct Peers {
    Child receiver;
    Child reference;
    Child referenceReceiver;
    int go = -1; // written to start the reference
};

Peers StartPeers(double seconds, int intervalMs) {
    const std::string own = "virtual:autosend-bench-" + std::to_string(::getpid()) + "-" + std::to_string(intervalMs);
    const char* given = std::getenv("AUTOSEND_BUS");
    const std::string bus = given && *given ? std::string(given) : own;
    Peers peers;
    peers.receiver = StartChild(bus, RunReceiver);
    peers.referenceReceiver = StartChild(own + "-ref", RunReceiver);
    int go[2];
    if (::pipe(go) != 0) std::exit(1);
    peers.reference = StartChild(own + "-ref", [&](int readyFd) {
        ::close(go[1]);
        return RunReferenceSender(readyFd, go[0], seconds, intervalMs);
    });
    ::close(go[0]);
    peers.go = go[1];
    ::setenv("QBE2650_CAN_PORT4", bus.c_str(), 1); // the console's port
    return peers;
}

// The X server of the Xvfb mode.
struct XServer {
    pid_t pid = -1;
    std::string display;
};

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Starts Xvfb on the first free display number from 99 and waits until it takes
// clients. Called before any thread or QApplication exists.
XServer StartXvfb() {
    int number = 99;
    while (Exists("/tmp/.X" + std::to_string(number) + "-lock") ||
           Exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    XServer server;
    server.display = ":" + std::to_string(number);
    server.pid = ::fork();
    if (server.pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("Xvfb", "Xvfb", server.display.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    const std::string probe = "xdpyinfo -display " + server.display + " >/dev/null 2>&1";
    for (int i = 0; i < 100; ++i) {
        if (Exists("/tmp/.X11-unix/X" + std::to_string(number)) && std::system(probe.c_str()) == 0) return server;
        if (::waitpid(server.pid, nullptr, WNOHANG) == server.pid) break;
        ::usleep(100'000);
    }
    std::fprintf(stderr, "Xvfb did not start on %s (is it installed? scripts/deps.sh bench)\n", server.display.c_str());
    std::exit(1);
}

void StopXvfb(XServer& server) {
    if (server.pid <= 0) return;
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    server.pid = -1;
}

// User and system processor time a process has used so far, in seconds (0 when unknown).
double ProcessCpuSeconds(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void RunEventLoop(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs one round; returns the console's p99 period over the reference's, 0 when a
// figure is missing.
// Runs the event loop until done() or the time-out; returns done().
template <class Done> bool WaitFor(Done&& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Presses the button with a left click that the X server delivers, as a mouse does;
// returns once the button got it (false after five seconds without). The xdotool
// process is left to end by itself: waiting for it would hold up the event loop, and
// the ticks with it.
bool ClickThroughX(QPushButton* button, QProcess& xdotool) {
    bool clicked = false;
    const QMetaObject::Connection seen = QObject::connect(button, &QPushButton::clicked, [&] { clicked = true; });
    const QPoint at = button->mapToGlobal(button->rect().center());
    xdotool.start("xdotool", {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    const bool done = WaitFor([&] { return clicked; }, 5000);
    QObject::disconnect(seen);
    return done;
}

double RunInterval(Peers& peers, double seconds, int intervalMs, pid_t xServer) {
    std::uint64_t sent = 0, failed = 0;
    UiLatency ui;
    double uiCpuShare = 0;
    double xCpuShare = 0;
    {
        CQBE2650_CAN_UtilityDlg dlg;
        dlg.Create();
        if (!std::getenv("AUTOSEND_HIDDEN")) dlg.show();
        qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_BUTTON_OPEN))->click();
        qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_EDIT_INTERVAL))->setText(QString::number(intervalMs));
        auto* autoSend = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_BUTTON_AUTO_SEND));
        // The first display of the window (fonts, layouts) takes tens of milliseconds:
        // let it pass, as a user does before pressing Auto Send.
        RunEventLoop(0.3);
        if (xServer > 0 && !std::getenv("AUTOSEND_HIDDEN") &&
            !WaitFor([&] { return dlg.windowHandle() && dlg.windowHandle()->isExposed(); }, 5000)) {
            std::fprintf(stderr, "the console's window was not mapped on the X server\n");
            std::exit(1);
        }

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

        // The reference starts with the click that reaches the button.
        const QMetaObject::Connection go = QObject::connect(autoSend, &QPushButton::clicked, [&] {
            if (::write(peers.go, "g", 1) != 1) std::exit(1);
            ::close(peers.go);
        });
        QProcess xdotool;
        if (xServer > 0 && !std::getenv("AUTOSEND_HIDDEN")) {
            if (!ClickThroughX(autoSend, xdotool)) {
                std::fprintf(stderr, "the click through the X server did not reach Auto Send\n");
                std::exit(1);
            }
        } else {
            autoSend->click();
        }
        QObject::disconnect(go);
        probe.start(20);
        // The event loop as the program runs it, sleeping between events (processEvents
        // with a time limit would poll without sleeping and keep a core busy).
        QElapsedTimer run;
        run.start();
        const double cpuBefore = ThreadCpuSeconds();
        const double xCpuBefore = ProcessCpuSeconds(xServer);
        RunEventLoop(seconds);
        autoSend->click();
        const double elapsed = static_cast<double>(run.elapsed()) / 1000;
        uiCpuShare = (ThreadCpuSeconds() - cpuBefore) / elapsed;
        xCpuShare = (ProcessCpuSeconds(xServer) - xCpuBefore) / elapsed;
        probe.stop();
        xdotool.waitForFinished(1000);
        QCoreApplication::processEvents();
        sent = dlg.Traffic()->Value(console::Counter::Sent);
        failed = dlg.Traffic()->Value(console::Counter::FailedSend);
        dlg.DestroyWindow();
    }

    Arrivals console, reference;
    std::uint64_t referenceSent = 0, referenceFailed = 0;
    const std::string referenceCounts = ResultOf(peers.reference);
    if (!ParseArrivals(ResultOf(peers.receiver), console) || !ParseArrivals(ResultOf(peers.referenceReceiver), reference) ||
        std::sscanf(referenceCounts.c_str(), "%" SCNu64 " %" SCNu64, &referenceSent, &referenceFailed) != 2) {
        std::fprintf(stderr, "no figures from the receivers or the reference sender\n");
        return 0;
    }
    std::printf("interval %4d ms\n", intervalMs);
    PrintArrivals("console", sent, failed, console, intervalMs);
    PrintArrivals("reference", referenceSent, referenceFailed, reference, intervalMs);
    const double ratio = reference.p99 > 0 ? console.p99 / reference.p99 : 0.0;
    std::printf("  p99 period console/reference %.2f; UI task late p50 %.3f p99 %.3f max %.3f ms; UI thread busy "
                "%.1f %% of a core\n",
                ratio, Percentile(ui.lateMs, 50),
                Percentile(ui.lateMs, 99), ui.lateMs.empty() ? 0.0 : *std::max_element(ui.lateMs.begin(), ui.lateMs.end()),
                100.0 * uiCpuShare);
    if (xServer > 0) std::printf("  X server busy %.1f %% of a core\n", 100.0 * xCpuShare);
    std::fflush(stdout);
    return ratio;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::vector<int> intervals;
    if (argc > 1) seconds = std::atof(argv[1]);
    for (int i = 2; i < argc; ++i)
        intervals.push_back(std::atoi(argv[i]));
    if (intervals.empty()) intervals = {1, 2, 5, 10};
    const char* roundsText = std::getenv("AUTOSEND_ROUNDS");
    const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 1);
    const char* xvfbText = std::getenv("AUTOSEND_XVFB");
    XServer xServer;
    if (xvfbText && std::atoi(xvfbText) != 0) {
        xServer = StartXvfb();
        ::setenv("DISPLAY", xServer.display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        std::printf("console on the X server %s (Xvfb)\n", xServer.display.c_str());
        std::fflush(stdout); // before the child processes are forked
    } else if (!std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    for (int interval : intervals) {
        if (interval <= 0) {
            std::fprintf(stderr, "intervals are whole milliseconds from 1 up\n");
            return 2;
        }
    }

    // The child processes are forked while no QApplication (and none of its threads)
    // exists, so every round gets an application of its own.
    std::vector<std::vector<double>> ratios(intervals.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < intervals.size(); ++i) {
            Peers peers = StartPeers(seconds, intervals[i]);
            int qargc = 1;
            char* qargv[] = {argv[0], nullptr};
            QApplication app(qargc, qargv);
            if (const double ratio = RunInterval(peers, seconds, intervals[i], xServer.pid); ratio > 0)
                ratios[i].push_back(ratio);
        }
    }
    if (rounds > 1) {
        std::printf("p99 period console/reference over %d rounds:\n", rounds);
        for (size_t i = 0; i < intervals.size(); ++i) {
            if (ratios[i].empty()) continue;
            std::printf("  interval %4d ms  median %.2f  lowest %.2f  highest %.2f  rounds", intervals[i],
                        Percentile(ratios[i], 50), *std::min_element(ratios[i].begin(), ratios[i].end()),
                        *std::max_element(ratios[i].begin(), ratios[i].end()));
            for (double ratio : ratios[i])
                std::printf(" %.2f", ratio);
            std::printf("\n");
        }
    }
    StopXvfb(xServer);
    return 0;
}
