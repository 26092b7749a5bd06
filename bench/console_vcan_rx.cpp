// SPDX-License-Identifier: MIT
// The console's own receive path on a SocketCAN interface: the dialog, offscreen, with
// port 4 bound to the interface, opened with its Open button; its receive worker counts
// each frame, formats its log line and hands both to the UI thread. Meant to run beside
// candump under the same cangen flood (scripts/guest-test.sh <build> bench), so that the
// two receivers are compared like for like: each takes, formats and keeps every frame.
//
// Usage: console_vcan_rx IFNAME [IDLE_MS]
// Prints "ready" once the port is open, then, when no frame arrived for IDLE_MS
// (default 1500) after the first one: "console frames=N"
#include "console_dialog.h"
#include "resources.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IFNAME [IDLE_MS]\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    ::setenv("QBE2650_CAN_PORT4", (std::string("socketcan:") + argv[1]).c_str(), 1);
    const auto idle = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 1500);
    QApplication app(argc, argv);
    CQBE2650_CAN_UtilityDlg dlg;
    if (!dlg.Create()) return 1;
    dlg.show();
    qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_BUTTON_OPEN))->click();
    std::printf("ready\n");
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    std::uint64_t last = 0;
    auto lastChange = Clock::now();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        const std::uint64_t now = dlg.Traffic()->Value(console::Counter::Received);
        if (now != last) {
            last = now;
            lastChange = Clock::now();
        } else if (last > 0 && Clock::now() - lastChange >= idle) {
            app.quit();
        }
    });
    check.start(20);
    app.exec();
    qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_BUTTON_CLOSE))->click();
    std::printf("console frames=%llu\n", static_cast<unsigned long long>(last));
    return 0;
}
