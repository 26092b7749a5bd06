// SPDX-License-Identifier: MIT
// Close under a flood of received frames: time from the press of "Close" to the status
// line reading "Close.", over many rounds of Open, flood, Close. Also checks that the
// received counter stays still once Close has returned.
//
// close_under_flood [ROUNDS]       (default 50) a library that hands out a frame at
//     every call, without end.
// close_under_flood_bus [ROUNDS]   (default 20) the real library on a virtual bus of its
//     own, a can_peer process sending as fast as it can.
#include "console_dialog.h"
#include "resources.h"

#ifdef BENCH_OVER_BUS
#include "peer_process.h"
#else
#include "flood_device.h"
#endif

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::uint64_t Received(const CQBE2650_CAN_UtilityDlg& dlg) {
    return dlg.Traffic()->Value(console::Counter::Received);
}

} // namespace

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef BENCH_OVER_BUS
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    qbe::test::BindBothPorts("virtual:bench-close-flood-" + std::to_string(::getpid()) + "?ideal");
#else
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    flood::limit = std::numeric_limits<std::uint64_t>::max();
#endif
    QApplication app(argc, argv);
    CQBE2650_CAN_UtilityDlg dlg;
    if (!dlg.Create()) return 1;
    dlg.show();
    auto* status = qobject_cast<QLineEdit*>(dlg.GetDlgItem(IDC_EDIT_STATUS));
    auto* open = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_BUTTON_OPEN));
    auto* close = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_BUTTON_CLOSE));
    Clock::time_point closedAt;
    QObject::connect(status, &QLineEdit::textChanged, [&](const QString& text) {
        if (text == "Close.") closedAt = Clock::now();
    });
#ifdef BENCH_OVER_BUS
    qbe::test::PeerProcess peer;
    if (peer.cmd("connect 4") != "1") return 1;
#endif

    std::vector<double> ms;
    int moved = 0;
    std::uint64_t framesAtPress = 0;
    for (int round = 0; round < rounds; ++round) {
        open->click();
#ifdef BENCH_OVER_BUS
        peer.post("sendmany 1000000 0 0x123 0 8");
#endif
        // Let the flood run until frames are coming in, then press Close.
        const std::uint64_t before = Received(dlg);
        while (Received(dlg) < before + 20'000)
            QCoreApplication::processEvents();
        QTest::qWait(20);
        framesAtPress += Received(dlg) - before;
        const auto pressed = Clock::now();
        close->click();
        ms.push_back(std::chrono::duration<double, std::milli>(closedAt - pressed).count());
        // Once Close has returned, the counter must stay still.
        const std::uint64_t atClose = Received(dlg);
        QTest::qWait(10);
        if (Received(dlg) != atClose) ++moved;
#ifdef BENCH_OVER_BUS
        // The flood ends soon after Close (nobody acknowledges it any more); its answer
        // comes first, then the mailboxes it filled are emptied for the next round.
        peer.reply(120000);
        peer.cmd("stoptx");
#endif
    }

    std::printf("close under flood, %d rounds (%.0f frames received per round before the press):\n", rounds,
                static_cast<double>(framesAtPress) / rounds);
    std::printf("  press to \"Close.\": p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", Percentile(ms, 0.5),
                Percentile(ms, 0.99), Percentile(ms, 1.0));
    std::printf("  rounds where the counter moved after Close: %d\n", moved);
    return moved == 0 ? 0 : 1;
}
