// SPDX-License-Identifier: MIT
// Start-up of the console: time from process start to the console shown, and peak
// memory. Runs itself N times as a child process on the offscreen platform (unless a
// platform is set) and prints the figures of each run and their median.
// Usage: startup [runs]   (default 10)
#include "console_dialog.h"

#include <QApplication>
#include <QStyleFactory>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Peak resident set of the calling process in kB, taken from the VmHWM line of /proc/self/status.
// Returns -1 when the file can't be read or has no such line.
long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One start: QApplication, the console built and initialised, shown and exposed.
int RunOnce(int argc, char* argv[]) {
    const auto start = Clock::now();
    QApplication app(argc, argv);
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) QApplication::setStyle(style);
    const auto appReady = Clock::now();
    CQBE2650_CAN_UtilityDlg dlg;
    if (!dlg.Create()) return 1;
    const auto initialised = Clock::now();
    dlg.show();
    // A window that isn't exposed within QTest's timeout ends the run before any figures are
    // printed.
    if (!QTest::qWaitForWindowExposed(&dlg)) return 1;
    QCoreApplication::processEvents();
    const auto shown = Clock::now();
    // main() scans these four fields in this order. The third counts from start, so it includes
    // the first two.
    std::printf("%.3f %.3f %.3f %ld\n", Ms(appReady - start), Ms(initialised - appReady), Ms(shown - start),
                PeakResidentKb());
    // stdout is a pipe here and so fully buffered; the flush hands the figures over before
    // teardown begins.
    std::fflush(stdout);
    dlg.DestroyWindow();
    return 0;
}

// Works on a copy, so the caller's figures stay in run order. An even count averages the middle
// two: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

} // namespace

int main(int argc, char* argv[]) {
    // Checked before the count is parsed: "--once" would otherwise read as 0, be raised to 1 run,
    // and the child would start a child of its own.
    if (argc > 1 && std::strcmp(argv[1], "--once") == 0) return RunOnce(argc, argv);

    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // Set before popen so that the children inherit it.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Uses this process's pid because /proc/self/exe would name the shell that popen starts.
    const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --once 2>/dev/null";

    std::vector<double> app, init, shown, whole, peak;
    std::printf("run  QApplication_ms  console_init_ms  start_to_shown_ms  process_wall_ms  VmHWM_kB\n");
    for (int i = 0; i < runs; ++i) {
        const auto before = Clock::now();
        FILE* child = popen(command.c_str(), "r");
        if (!child) return 1;
        double a = 0, b = 0, c = 0;
        long kb = 0;
        const int got = std::fscanf(child, "%lf %lf %lf %ld", &a, &b, &c, &kb);
        // pclose waits for the exit, so the wall time taken next includes teardown, and also the
        // shell's own start.
        const int rc = pclose(child);
        const double wall = Ms(Clock::now() - before);
        if (got != 4 || rc != 0) {
            std::fprintf(stderr, "run %d failed (exit status %d)\n", i + 1, rc);
            return 1;
        }
        std::printf("%3d  %15.2f  %15.2f  %17.2f  %15.2f  %8ld\n", i + 1, a, b, c, wall, kb);
        app.push_back(a);
        init.push_back(b);
        shown.push_back(c);
        whole.push_back(wall);
        peak.push_back(static_cast<double>(kb));
    }
    std::printf("med  %15.2f  %15.2f  %17.2f  %15.2f  %8.0f\n", Median(app), Median(init), Median(shown),
                Median(whole), Median(peak));
    std::printf("(start_to_shown: from main() to the console exposed; process_wall: spawn to exit, "
                "including the dynamic loader and teardown)\n");
    return 0;
}
