// The console with the real device library on a virtual bus of its own, receiving the
// frames that a can_peer process sends.
#include "console_dialog.h"
#include "peer_process.h"
#include "resources.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

QLineEdit* Edit(const fw::Dialog& dlg, int id) {
    return qobject_cast<QLineEdit*>(dlg.GetDlgItem(id));
}
QString LastLine(const fw::Dialog& dlg) {
    auto* list = qobject_cast<QListWidget*>(dlg.GetDlgItem(IDC_LIST_LOG));
    return list->count() ? list->item(list->count() - 1)->text() : QString();
}
void Click(const fw::Dialog& dlg, int id) {
    QTest::mouseClick(qobject_cast<QPushButton*>(dlg.GetDlgItem(id)), Qt::LeftButton);
}
std::uint64_t Received(const CQBE2650_CAN_UtilityDlg& dlg) {
    return dlg.Traffic()->Value(console::Counter::Received);
}

// Both ports on a bus named after the test and this process.
void UseOwnBus() {
    const std::string bus =
        std::string("virtual:rx-e2e-") + QTest::currentTestFunction() + "-" + std::to_string(::getpid());
    ::setenv("QBE2650_CAN_PORT4", bus.c_str(), 1);
    ::setenv("QBE2650_CAN_PORT6", bus.c_str(), 1);
}

// Matches a whole received line, any time of day.
QRegularExpression RxLine(std::uint64_t count, const QString& frame) {
    return QRegularExpression("^" + QString::number(count) + R"( \d\d:\d\d:\d\d:\d\d\d <== )" +
                              QRegularExpression::escape(frame) + "$");
}

} // namespace

class ReceiveE2ETest : public QObject {
    Q_OBJECT

  private slots:
    void framesOfAnotherProcessAreCountedExactly();
    void closedConsoleCountsNothingAndReopenedCountsOn();
};

void ReceiveE2ETest::framesOfAnotherProcessAreCountedExactly() {
    UseOwnBus();
    qbe::test::PeerProcess peer;
    QCOMPARE(peer.cmd("connect 4"), std::string("1"));
    CQBE2650_CAN_UtilityDlg dlg;
    QVERIFY(dlg.Create());
    dlg.show();
    Click(dlg, IDC_BUTTON_OPEN);
    QCOMPARE(Edit(dlg, IDC_EDIT_STATUS)->text(), QString("Connect to CAN BUS device success."));
    QVERIFY(!Edit(dlg, IDC_EDIT_FW_VERSION)->text().isEmpty());

    // Batches below the library's receive queue, so none can be dropped on the way.
    QCOMPARE(peer.cmd("sendmany 3000 0 0x123 0 8"), std::string("ok 3000 pending 0 full 0 other 0"));
    QTRY_COMPARE_WITH_TIMEOUT(Received(dlg), std::uint64_t(3000), 20000);
    // The last frame carries its index, 2999, in its first bytes.
    QTRY_VERIFY(RxLine(3000, "ID:0x123 IDE:0 RTR:0 DLC:8 DATA: 0xB7 0x0B 0x00 0x00 0x00 0x00 0x00 0x00 ")
                    .match(LastLine(dlg))
                    .hasMatch());

    QCOMPARE(peer.cmd("sendmany 3000 1 0x1ABCDEF0 1 4"), std::string("ok 3000 pending 0 full 0 other 0"));
    QTRY_COMPARE_WITH_TIMEOUT(Received(dlg), std::uint64_t(6000), 20000);
    QTRY_VERIFY(RxLine(6000, "ID:0x1ABCDEF0 IDE:1 RTR:1 DLC:4 DATA: 0x00 0x00 0x00 0x00 ")
                    .match(LastLine(dlg))
                    .hasMatch());
    QTRY_COMPARE(Edit(dlg, IDC_EDIT_RECEIVED_COUNT)->text(), QString("6000"));

    // Nothing more comes, nothing more is counted.
    QTest::qWait(200);
    QCOMPARE(Received(dlg), std::uint64_t(6000));
    Click(dlg, IDC_BUTTON_CLOSE);
    QCOMPARE(Edit(dlg, IDC_EDIT_STATUS)->text(), QString("Close."));
    QVERIFY(dlg.m_worker->HasEnded());
}

void ReceiveE2ETest::closedConsoleCountsNothingAndReopenedCountsOn() {
    UseOwnBus();
    qbe::test::PeerProcess peer;
    QCOMPARE(peer.cmd("connect 4"), std::string("1"));
    CQBE2650_CAN_UtilityDlg dlg;
    QVERIFY(dlg.Create());
    dlg.show();
    qobject_cast<QComboBox*>(dlg.GetDlgItem(IDC_COMBO_PORT))->setCurrentIndex(1); // port 6, same bus
    Click(dlg, IDC_BUTTON_OPEN);
    QCOMPARE(peer.cmd("sendmany 1000 0 0x10 0 2"), std::string("ok 1000 pending 0 full 0 other 0"));
    QTRY_COMPARE_WITH_TIMEOUT(Received(dlg), std::uint64_t(1000), 20000);

    Click(dlg, IDC_BUTTON_CLOSE);
    QVERIFY(dlg.m_worker->HasEnded());
    // With the console off the bus, no node acknowledges the peer's frames.
    QVERIFY(peer.cmd("sendmany 500 0 0x20 0 2") != "ok 500 pending 0 full 0 other 0");
    QTest::qWait(100);
    QCOMPARE(Received(dlg), std::uint64_t(1000));

    // The peer drops the frames its mailboxes still hold, so they do not reach the
    // console once it is back on the bus.
    QCOMPARE(peer.cmd("stoptx"), std::string("1"));
    Click(dlg, IDC_BUTTON_OPEN);
    QCOMPARE(peer.cmd("sendmany 2000 0 0x30 0 2"), std::string("ok 2000 pending 0 full 0 other 0"));
    QTRY_COMPARE_WITH_TIMEOUT(Received(dlg), std::uint64_t(3000), 20000);
    QTRY_VERIFY(RxLine(3000, "ID:0x30 IDE:0 RTR:0 DLC:2 DATA: 0xCF 0x07 ").match(LastLine(dlg)).hasMatch());
    QTest::qWait(100);
    QCOMPARE(Received(dlg), std::uint64_t(3000));
    Click(dlg, IDC_BUTTON_CLOSE);
}

QTEST_MAIN(ReceiveE2ETest)
#include "receive_e2e_test.moc"
