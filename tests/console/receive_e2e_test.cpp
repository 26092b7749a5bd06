// SPDX-License-Identifier: MIT
// The console with the real device library on a virtual bus of its own, receiving the
// frames that a can_peer process sends.
#include "console_fixture.h"
#include "frames.h"
#include "peer_process.h"

#include <QElapsedTimer>
#include <QtTest>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace console_fixture;
using namespace std::chrono_literals;
using qbe::test::kMarker;
using qbe::test::sendCommand;

namespace {

std::uint64_t Received(const CQBE2650_CAN_UtilityDlg& dlg) {
    return dlg.Traffic()->Value(console::Counter::Received);
}

// Both ports on a bus named after the test and this process.
void UseOwnBus() {
    qbe::test::BindBothPorts(std::string("virtual:rx-e2e-") + QTest::currentTestFunction() + "-" +
                             std::to_string(::getpid()));
}

// The marker frame's line in the log.
const QString kMarkerLine = "<== ID:0x1ABCDEF IDE:1 RTR:0 DLC:2 DATA: 0xAA 0x55 ";

} // namespace

class ReceiveE2ETest : public ConsoleFixture {
    Q_OBJECT

  private slots:
    void init() { UseOwnBus(); }
    void cleanup() { endConsole(); }
    void framesOfAnotherProcessAreCountedExactly();
    void closedConsoleCountsNothingAndReopenedCountsOn();
    void closeReturnsAtOnceWhileAFloodingPeerIsStopped();
};

void ReceiveE2ETest::framesOfAnotherProcessAreCountedExactly() {
    qbe::test::PeerProcess peer;
    QCOMPARE(peer.cmd("connect 4"), std::string("1"));
    QVERIFY(startConsole());
    Click(*dlg_, IDC_BUTTON_OPEN);
    QCOMPARE(Status(*dlg_), QString("Connect to CAN BUS device success."));
    QVERIFY(!Text(*dlg_, IDC_EDIT_FW_VERSION).isEmpty());

    // Batches below the library's receive queue, so none can be dropped on the way.
    QCOMPARE(peer.cmd("sendmany 3000 0 0x123 0 8"), std::string("ok 3000 pending 0 full 0 other 0"));
    QTRY_COMPARE_WITH_TIMEOUT(Received(*dlg_), std::uint64_t(3000), 20000);
    // The last frame carries its index, 2999, in its first bytes.
    QTRY_VERIFY(LineIs(LastLogLine(*dlg_), 3000,
                       "<== ID:0x123 IDE:0 RTR:0 DLC:8 DATA: 0xB7 0x0B 0x00 0x00 0x00 0x00 0x00 0x00 "));

    QCOMPARE(peer.cmd("sendmany 3000 1 0x1ABCDEF0 1 4"), std::string("ok 3000 pending 0 full 0 other 0"));
    QTRY_COMPARE_WITH_TIMEOUT(Received(*dlg_), std::uint64_t(6000), 20000);
    QTRY_VERIFY(
        LineIs(LastLogLine(*dlg_), 6000, "<== ID:0x1ABCDEF0 IDE:1 RTR:1 DLC:4 DATA: 0x00 0x00 0x00 0x00 "));
    QTRY_COMPARE(Text(*dlg_, IDC_EDIT_RECEIVED_COUNT), QString("6000"));

    // Nothing more is counted: the marker, sent last, is the 6001st frame.
    QCOMPARE(peer.cmd(sendCommand(kMarker)), std::string("1"));
    QTRY_VERIFY(LineIs(LastLogLine(*dlg_), 6001, kMarkerLine));
    QCOMPARE(Received(*dlg_), std::uint64_t(6001));
    Click(*dlg_, IDC_BUTTON_CLOSE);
    QCOMPARE(Status(*dlg_), QString("Close."));
    QVERIFY(dlg_->m_worker->WaitFor(0ms));
}

void ReceiveE2ETest::closedConsoleCountsNothingAndReopenedCountsOn() {
    qbe::test::PeerProcess peer;
    QCOMPARE(peer.cmd("connect 4"), std::string("1"));
    QVERIFY(startConsole());
    Combo(*dlg_, IDC_COMBO_PORT)->setCurrentIndex(1); // port 6, same bus
    Click(*dlg_, IDC_BUTTON_OPEN);
    QCOMPARE(peer.cmd("sendmany 1000 0 0x10 0 2"), std::string("ok 1000 pending 0 full 0 other 0"));
    QTRY_COMPARE_WITH_TIMEOUT(Received(*dlg_), std::uint64_t(1000), 20000);

    Click(*dlg_, IDC_BUTTON_CLOSE);
    QVERIFY(dlg_->m_worker->WaitFor(0ms));
    // With the console off the bus, no node acknowledges the peer's frames.
    QVERIFY(peer.cmd("sendmany 500 0 0x20 0 2") != "ok 500 pending 0 full 0 other 0");
    QTest::qWait(100);
    QCOMPARE(Received(*dlg_), std::uint64_t(1000));

    // The peer drops the frames its mailboxes still hold, so they do not reach the
    // console once it is back on the bus.
    QCOMPARE(peer.cmd("stoptx"), std::string("1"));
    Click(*dlg_, IDC_BUTTON_OPEN);
    QCOMPARE(peer.cmd("sendmany 2000 0 0x30 0 2"), std::string("ok 2000 pending 0 full 0 other 0"));
    QTRY_COMPARE_WITH_TIMEOUT(Received(*dlg_), std::uint64_t(3000), 20000);
    QTRY_VERIFY(LineIs(LastLogLine(*dlg_), 3000, "<== ID:0x30 IDE:0 RTR:0 DLC:2 DATA: 0xCF 0x07 "));
    // The marker, sent last, is the 3001st frame: nothing else came in between.
    QCOMPARE(peer.cmd(sendCommand(kMarker)), std::string("1"));
    QTRY_VERIFY(LineIs(LastLogLine(*dlg_), 3001, kMarkerLine));
    QCOMPARE(Received(*dlg_), std::uint64_t(3001));
    Click(*dlg_, IDC_BUTTON_CLOSE);
}

// A peer stopped (Ctrl+Z, a debugger) in the middle of its flood, perhaps while it holds
// the bus: Close still returns at once, round after round.
void ReceiveE2ETest::closeReturnsAtOnceWhileAFloodingPeerIsStopped() {
    qbe::test::PeerProcess peer;
    QCOMPARE(peer.cmd("connect 4"), std::string("1"));
    QVERIFY(startConsole());
    Combo(*dlg_, IDC_COMBO_PORT)->setCurrentIndex(1); // port 6, same bus
    for (int round = 0; round < 5; ++round) {
        Click(*dlg_, IDC_BUTTON_OPEN);
        QCOMPARE(Status(*dlg_), QString("Connect to CAN BUS device success."));
        peer.post("sendmany 2000000 0 0x123 0 8");
        const std::uint64_t before = Received(*dlg_);
        QTRY_VERIFY_WITH_TIMEOUT(Received(*dlg_) > before + 1000, 20000);
        ::kill(peer.pid(), SIGSTOP);
        int status = 0;
        ::waitpid(peer.pid(), &status, WUNTRACED);
        QElapsedTimer timer;
        timer.start();
        Click(*dlg_, IDC_BUTTON_CLOSE);
        const qint64 ms = timer.elapsed();
        ::kill(peer.pid(), SIGCONT);
        QCOMPARE(Status(*dlg_), QString("Close."));
        QVERIFY2(ms < 100, qPrintable(QString("round %1: Close took %2 ms").arg(round).arg(ms)));
        // The flood ends once nobody acknowledges it; its mailboxes are emptied for the
        // next round.
        peer.post("stoptx");
        peer.reply(120000);
        QCOMPARE(peer.reply(), std::string("1"));
    }
}

QTEST_MAIN(ReceiveE2ETest)
#include "receive_e2e_test.moc"
