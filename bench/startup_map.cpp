// SPDX-License-Identifier: MIT
// Start-up as a user sees it: from fork to the X server's MapNotify of the program's first
// top-level window, for the console against a bare Qt dialog with one label, started
// alternately on the same X server. Each is started RUNS times per round; each round
// prints both medians and their ratio, and the last line the ratios' median.
// Needs DISPLAY (scripts/bench-startup.sh runs it on a fresh Xvfb).
// Usage: startup_map <console> <bare-dialog> [runs] [rounds]   (defaults 7 and 3)
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
    xcb_connection_t* c = nullptr;
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Starts the program and returns the ms until one of the root's children is mapped, or
// a negative value when the program ended first or 10 s passed.
double TimeToMap(xcb_connection_t* c, const char* program) {
    while (xcb_generic_event_t* stale = xcb_poll_for_event(c)) std::free(stale);
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    double ms = -1;
    const int fd = xcb_get_file_descriptor(c);
    while (ms < 0 && Clock::now() - start < std::chrono::seconds(10)) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(c), &std::free);
        if (!event) {
            if (xcb_connection_has_error(c)) break;
            if (waitpid(child, nullptr, WNOHANG) == child) return -1;
            fd_set in;
            FD_ZERO(&in);
            FD_SET(fd, &in);
            timeval slice{0, 20000};
            select(fd + 1, &in, nullptr, nullptr, &slice);
            continue;
        }
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY)
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return ms;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <console> <bare-dialog> [runs] [rounds]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    Connection x;
    int screenNumber = 0;
    x.c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x.c)) {
        std::fprintf(stderr, "no X server at DISPLAY=%s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x.c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x.c, it.data->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x.c);

    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // One unmeasured start of each fills the page cache and the font cache.
    TimeToMap(x.c, argv[1]);
    TimeToMap(x.c, argv[2]);

    std::vector<double> ratios;
    std::printf("round  console_ms(median)  bare_ms(median)  ratio\n");
    for (int round = 1; round <= rounds; ++round) {
        std::vector<double> console, bare;
        for (int i = 0; i < runs; ++i) {
            const double a = TimeToMap(x.c, argv[1]);
            const double b = TimeToMap(x.c, argv[2]);
            if (a < 0 || b < 0) {
                std::fprintf(stderr, "a program ended or showed no window within 10 s\n");
                return 1;
            }
            console.push_back(a);
            bare.push_back(b);
        }
        const double ratio = Median(console) / Median(bare);
        ratios.push_back(ratio);
        std::printf("%5d  %18.1f  %15.1f  %5.2f\n", round, Median(console), Median(bare), ratio);
    }
    std::printf("median ratio console/bare: %.2f\n", Median(ratios));
    return 0;
}
