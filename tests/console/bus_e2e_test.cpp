// SPDX-License-Identifier: MIT
// Send and the bus configuration commands with the real device library, on a virtual
// bus of each test's own, against a can_peer process as the other node.
#include "console_fixture.h"
#include "peer_process.h"
#include "tool_process.h"

#include "QBE2650_CAN.h"

#include <QAccessible>
#include <QtTest>
#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

using namespace console_fixture;
using qbe::test::PeerProcess;

namespace {

// Both ports on a bus named after the test, its data row and this process.
void UseOwnBus() {
    // Bus names take letters, digits, '.', '_' and '-', at most 64 of them.
    std::string name = QTest::currentTestFunction();
    // The tag is null in a test without data rows, and appending a null pointer to a string is
    // undefined.
    if (const char* tag = QTest::currentDataTag()) name += std::string("-") + tag;
    // Replaces the '-' before the tag too: "-extended, DLC 3" becomes "_extended__DLC_3". The cast
    // is needed because isalnum is undefined for negative char values.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    // Cutting to 48 characters before the process number is added leaves 15 of the 64 for its
    // digits, so the number stays whole and test runs at the same time do not meet on one bus. The
    // rows of a test must differ within those 48 characters, or they get the same bus name.
    qbe::test::BindBothPorts("virtual:" + name.substr(0, 48) + "-" + std::to_string(::getpid()));
}

} // namespace

class BusE2ETest : public ConsoleFixture {
    Q_OBJECT

  private slots:
    // Only chooses the bus. The console is not started here because one test uses the library
    // without it and others need the peer connected first.
    void init() { UseOwnBus(); }
    void cleanup() {
        endConsole();
        // Needed for the test that calls CAN_Connect itself: when it succeeds, it leaves the port
        // open.
        CAN_Disconnect();
    }

    // "logged" is the console's own line after the arrow. "received" is the peer's answer: IDE,
    // ID, RTR, DLC and then eight data bytes in hex without leading zeros.
    void peerReceivesWhatTheConsoleSent_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("ide");
        QTest::addColumn<int>("rtr");
        QTest::addColumn<int>("dlc");
        QTest::addColumn<QStringList>("data");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<std::string>("received");
        QTest::newRow("standard, defaults")
            << "7FF" << 0 << 0 << 8 << QStringList{"19", "20", "3A", "4B", "5C", "6D", "7E", "8F"}
            << "ID:0x7FF IDE:0 RTR:0 DLC:8 DATA: 0x19 0x20 0x3A 0x4B 0x5C 0x6D 0x7E 0x8F "
            << std::string("frame 0 7FF 0 8 19 20 3A 4B 5C 6D 7E 8F");
        // Input that is too wide is masked: FFABCDEF & 1FFFFFFF is 1FABCDEF, and 1FF & FF is FF.
        // An empty field counts as 0. The fields past DLC 3 are filled in to show that they arrive
        // as 0 and stay out of the log.
        QTest::newRow("extended, DLC 3, masked")
            << "FFABCDEF" << 1 << 0 << 3 << QStringList{"1FF", "", "07", "55", "66", "77", "88", "99"}
            << "ID:0x1FABCDEF IDE:1 RTR:0 DLC:3 DATA: 0xFF 0x00 0x07 "
            << std::string("frame 1 1FABCDEF 0 3 FF 0 7 0 0 0 0 0");
        // A remote frame carries a DLC but no data: the console logs AA and BB as entered, while
        // the peer gets only zeros.
        QTest::newRow("remote") << "123" << 0 << 1 << 2 << QStringList{"AA", "BB"}
                                << "ID:0x123 IDE:0 RTR:1 DLC:2 DATA: 0xAA 0xBB "
                                << std::string("frame 0 123 1 2 0 0 0 0 0 0 0 0");
    }
    void peerReceivesWhatTheConsoleSent() {
        QFETCH(QString, id);
        QFETCH(int, ide);
        QFETCH(int, rtr);
        QFETCH(int, dlc);
        QFETCH(QStringList, data);
        QFETCH(QString, logged);
        QFETCH(std::string, received);
        PeerProcess peer;
        // The peer joins before the console sends. With no other node to acknowledge the frame,
        // the send would end as pending.
        QCOMPARE(peer.cmd("connect 4"), std::string("1"));
        QVERIFY(startOpenConsole());
        SetFrameFields(*dlg_, id, ide, rtr, dlc, data);
        Click(*dlg_, IDC_BUTTON_SEND);
        QVERIFY2(LineIs(LastLogLine(*dlg_), 1, "==> " + logged), qPrintable(LastLogLine(*dlg_)));
        QCOMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT), QString("1"));
        QCOMPARE(peer.cmd("recv 5000"), received);
        // Nothing more may follow, so one click sends one frame.
        QCOMPARE(peer.cmd("recv 200"), std::string("none"));

        // Acknowledged: the controller has no error to report.
        Click(*dlg_, IDC_BUTTON_GET_ERROR_CODE);
        QCOMPARE(Status(*dlg_), QString("No error."));
    }

    void loneConsoleFillsItsMailboxes() {
        QVERIFY(startOpenConsole());
        for (int n = 1; n <= 4; ++n)
            Click(*dlg_, IDC_BUTTON_SEND);
        const QStringList lines = LogLines(*dlg_).mid(1);
        QCOMPARE(lines.size(), 4);
        for (int n = 1; n <= 3; ++n)
            QVERIFY2(LineIs(lines[n - 1], n, "==> Transmit Pending!!!"), qPrintable(lines[n - 1]));
        QVERIFY2(LineIs(lines[3], 4, "==> Transmit Buffer full!!!"), qPrintable(lines[3]));
        QCOMPARE(Text(*dlg_, IDC_EDIT_FAILED_COUNT), QString("4"));
        QCOMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT), QString("0"));
        // The first try ends unacknowledged one frame time after the first send: a user's
        // next click reads it.
        QTRY_VERIFY_WITH_TIMEOUT((Click(*dlg_, IDC_BUTTON_GET_ERROR_CODE), Status(*dlg_) == QString("ACK error!!!")),
                                 5000);
    }

    // A fault command destroys the peer's next frame with a CRC error: the console's
    // controller, receiving, reads it; the frame comes all the same (it went again). The
    // button is pressed as a user does it: the mouse, the space bar, or a screen reader
    // through the accessibility interface, which also reads the status line.
    void errorCodeAfterAFaultCommand_data() {
        QTest::addColumn<QString>("press");
        QTest::newRow("mouse") << "mouse";
        QTest::newRow("space") << "space";
        QTest::newRow("accessibility") << "accessibility";
    }
    void errorCodeAfterAFaultCommand() {
        QFETCH(QString, press);
        PeerProcess peer;
        QCOMPARE(peer.cmd("connect 4"), std::string("1"));
        QVERIFY(startOpenConsole());
        qbe::test::ToolProcess fault({"fault", std::getenv("QBE2650_CAN_PORT4"), "destroy", "crc", "-n", "1"});
        QCOMPARE(fault.finish(), 0);
        QCOMPARE(peer.cmd("send 0 0x321 0 1 0x5A"), std::string("1"));
        QTRY_COMPARE(Text(*dlg_, IDC_EDIT_RECEIVED_COUNT), QString("1"));
        QPushButton* button = Button(*dlg_, IDC_BUTTON_GET_ERROR_CODE);
        if (press == "mouse") {
            Click(*dlg_, IDC_BUTTON_GET_ERROR_CODE);
        } else if (press == "space") {
            QTest::keyClick(button, Qt::Key_Space);
        } else {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
            QVERIFY(iface && iface->actionInterface());
            QVERIFY(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
            iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        }
        // The accessible press is the button's animated click: it lands a moment later.
        QTRY_COMPARE(Status(*dlg_), QString("CRC error!!!"));
        QAccessibleInterface* status = QAccessible::queryAccessibleInterface(Edit(*dlg_, IDC_EDIT_STATUS));
        QVERIFY(status);
        const QString read = status->textInterface()
                                 ? status->textInterface()->text(0, status->textInterface()->characterCount())
                                 : status->text(QAccessible::Value);
        QCOMPARE(read, QString("CRC error!!!"));
    }

    // Three frames wait in a lone console's mailboxes; a partner that joins gets them,
    // unless Stop Transmit dropped them first.
    void stopTransmitDropsPendingFrames_data() {
        QTest::addColumn<bool>("stop");
        QTest::addColumn<std::string>("arriving");
        // The row without the stop shows that the frames really were waiting; otherwise the 0 of
        // the other row would prove nothing.
        QTest::newRow("kept") << false << std::string("3");
        QTest::newRow("stopped") << true << std::string("0");
    }
    void stopTransmitDropsPendingFrames() {
        QFETCH(bool, stop);
        QFETCH(std::string, arriving);
        QVERIFY(startOpenConsole());
        for (int n = 0; n < 3; ++n)
            Click(*dlg_, IDC_BUTTON_SEND);
        QVERIFY(LastLogLine(*dlg_).endsWith("==> Transmit Pending!!!"));
        if (stop) {
            Click(*dlg_, IDC_BUTTON_STOP_TRANSMIT);
            QCOMPARE(Status(*dlg_), QString("Stop Transmit success."));
        }
        // Connected only now, because a partner present earlier would have acknowledged the frames
        // at once and left none pending.
        PeerProcess peer;
        QCOMPARE(peer.cmd("connect 4"), std::string("1"));
        QCOMPARE(peer.cmd("count 3 1000"), arriving);
    }

    // Auto Send at 1 ms on a 12.5 kbit/s wire bus, whose frames take about 10 ms each, with
    // a partner that acknowledges: the mailboxes fill as on an adapter (the frame that
    // found the bus idle goes, then "Transmit Pending!!!" lines, then "Transmit Buffer
    // full!!!" while the three wait, a pending one again as each frees), and Stop Transmit
    // empties them: past the frame on the bus then, nothing more reaches the partner, and
    // the next Send finds the bus idle.
    void autoSendFillsTheMailboxesAndStopTransmitEmptiesThem() {
        PeerProcess peer;
        QCOMPARE(peer.cmd("connect 4"), std::string("1"));
        QCOMPARE(peer.cmd("speed 0"), std::string("1"));
        QVERIFY(startOpenConsole());
        Combo(*dlg_, IDC_COMBO_SPEED)->setCurrentIndex(0);
        Click(*dlg_, IDC_BUTTON_SET_SPEED);
        QCOMPARE(Status(*dlg_), QString("Set CAN baud rate (12.5  kbps) success."));
        QLineEdit* interval = Edit(*dlg_, IDC_EDIT_INTERVAL);
        QTest::mouseClick(interval, Qt::LeftButton);
        QTest::keyClick(interval, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(interval, "1");
        Click(*dlg_, IDC_BUTTON_AUTO_SEND);
        QCOMPARE(Button(*dlg_, IDC_BUTTON_AUTO_SEND)->text(), QString("Stop Send"));
        // The log keeps its last lines: among them, a frame a freed mailbox took, then one
        // that found the three full.
        const auto pendingThenFull = [this] {
            const QStringList lines = LogLines(*dlg_);
            bool pending = false;
            for (const QString& line : lines) {
                if (line.endsWith("==> Transmit Pending!!!")) pending = true;
                if (pending && line.endsWith("==> Transmit Buffer full!!!")) return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(pendingThenFull(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(Text(*dlg_, IDC_EDIT_FAILED_COUNT).toInt() >= 100, 10000);
        Click(*dlg_, IDC_BUTTON_AUTO_SEND);
        QCOMPARE(Button(*dlg_, IDC_BUTTON_AUTO_SEND)->text(), QString("Auto Send"));
        // Only the first frame went out at once; every later one waited or was refused.
        QCOMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT), QString("1"));
        for (const QString& line : LogLines(*dlg_).mid(1))
            QVERIFY2(line.endsWith("==> Transmit Pending!!!") || line.endsWith("==> Transmit Buffer full!!!"),
                     qPrintable(line));

        Click(*dlg_, IDC_BUTTON_STOP_TRANSMIT);
        QCOMPARE(Status(*dlg_), QString("Stop Transmit success."));
        // The frame on the bus then ends as it ends; nothing comes after it.
        const int arrived = std::stoi(peer.cmd("count 100000 300"));
        QVERIFY2(arrived >= 3, qPrintable(QString::number(arrived)));
        QCOMPARE(peer.cmd("count 1 200"), std::string("0"));
        // The mailboxes are empty and the bus idle: a Send goes out at once.
        Click(*dlg_, IDC_BUTTON_SEND);
        QVERIFY2(LineIs(LastLogLine(*dlg_), 2, "==> ID:0x7FF IDE:0 RTR:0 DLC:8 DATA: 0x19 0x20 0x3A 0x4B 0x5C 0x6D 0x7E 0x8F "),
                 qPrintable(LastLogLine(*dlg_)));
        QCOMPARE(peer.cmd("count 100 300"), std::string("1"));
        Click(*dlg_, IDC_BUTTON_GET_ERROR_CODE);
        QCOMPARE(Status(*dlg_), QString("No error."));
    }

    void filterSetFromTheConsoleFilters() {
        PeerProcess peer;
        QCOMPARE(peer.cmd("connect 4"), std::string("1"));
        QVERIFY(startOpenConsole());
        // Slot 0 passes standard data frames with ID 0x123 only.
        Combo(*dlg_, IDC_COMBO_FILTER_NUMBER)->setCurrentIndex(0);
        Edit(*dlg_, IDC_EDIT_FILTER_ID)->setText("123");
        // 7FF makes all 11 bits of a standard ID count, so 0x124 fails against 0x123. The frames
        // sent below differ in IDE and RTR as well, and those must count too.
        Edit(*dlg_, IDC_EDIT_FILTER_MASK)->setText("C00007FF");
        Combo(*dlg_, IDC_COMBO_FILTER_RTR)->setCurrentIndex(0);
        Combo(*dlg_, IDC_COMBO_FILTER_IDE)->setCurrentIndex(0);
        Combo(*dlg_, IDC_COMBO_FILTER_ACTIVATION)->setCurrentIndex(1);
        Click(*dlg_, IDC_BUTTON_SET_FILTER);
        QCOMPARE(Status(*dlg_), QString("Set CAN filter success."));

        // Wrong ID, then extended, then remote, then the match. The peer gets "1" for each of
        // them: a frame that the filter rejects is still acknowledged on the bus.
        QCOMPARE(peer.cmd("send 0 0x124 0 1 0x01"), std::string("1"));
        QCOMPARE(peer.cmd("send 1 0x123 0 1 0x02"), std::string("1"));
        QCOMPARE(peer.cmd("send 0 0x123 1 1"), std::string("1"));
        QCOMPARE(peer.cmd("send 0 0x123 0 1 0x03"), std::string("1"));
        // The frame that passes goes last: once its line is in, the others were judged.
        QTRY_VERIFY_WITH_TIMEOUT(LineIs(LastLogLine(*dlg_), 1, "<== ID:0x123 IDE:0 RTR:0 DLC:1 DATA: 0x03 "),
                                 5000);
        // The log check looks at the last line only; the counter shows that none of the first
        // three frames got through.
        QCOMPARE(dlg_->Traffic()->Value(console::Counter::Received), std::uint64_t{1});

        // Disabled, the only enabled slot is gone: nothing passes any more.
        Combo(*dlg_, IDC_COMBO_FILTER_ACTIVATION)->setCurrentIndex(0);
        Click(*dlg_, IDC_BUTTON_SET_FILTER);
        QCOMPARE(Status(*dlg_), QString("Set CAN filter success."));
        QCOMPARE(peer.cmd("send 0 0x123 0 1 0x04"), std::string("1"));
        // A frame that does not arrive gives no signal to wait for, so a fixed time is allowed
        // before the counter is read again.
        QTest::qWait(200);
        QCOMPARE(dlg_->Traffic()->Value(console::Counter::Received), std::uint64_t{1});
    }

    void differentBitRatesStopTrafficBothWays() {
        PeerProcess peer;
        QCOMPARE(peer.cmd("connect 4"), std::string("1"));
        QVERIFY(startOpenConsole());
        // Entry 14 is 500 kbps, as the status text confirms. The peer keeps its own rate, which
        // entry 12 matches further down.
        Combo(*dlg_, IDC_COMBO_SPEED)->setCurrentIndex(14);
        Click(*dlg_, IDC_BUTTON_SET_SPEED);
        QCOMPARE(Status(*dlg_), QString("Set CAN baud rate (500   kbps) success."));

        Click(*dlg_, IDC_BUTTON_SEND);
        QVERIFY2(LineIs(LastLogLine(*dlg_), 1, "==> Transmit Pending!!!"), qPrintable(LastLogLine(*dlg_)));
        QCOMPARE(peer.cmd("recv 300"), std::string("none"));
        // The answer is "2" here, not the "1" of an acknowledged frame: the peer's frame stays
        // pending just like the console's.
        QCOMPARE(peer.cmd("send 0 0x321 0 0"), std::string("2"));
        QTest::qWait(200);
        QCOMPARE(dlg_->Traffic()->Value(console::Counter::Received), std::uint64_t{0});

        // Back at the partner's rate, both pending frames go out.
        Combo(*dlg_, IDC_COMBO_SPEED)->setCurrentIndex(12);
        Click(*dlg_, IDC_BUTTON_SET_SPEED);
        QCOMPARE(Status(*dlg_), QString("Set CAN baud rate (250   kbps) success."));
        // The frame fields were not touched, so this is the default frame. It also shows that
        // changing the bit rate keeps what waits in the mailboxes.
        QCOMPARE(peer.cmd("recv 5000"), std::string("frame 0 7FF 0 8 19 20 3A 4B 5C 6D 7E 8F"));
        // This one is the peer's 0x321, sent while the rates differed.
        QTRY_COMPARE_WITH_TIMEOUT(dlg_->Traffic()->Value(console::Counter::Received), std::uint64_t{1}, 5000);
    }

    // At the library: frames queued and not yet taken are dropped by the clear; a frame
    // sent afterwards is the next one received.
    void clearReceiveFifoDropsQueuedFrames_data() {
        QTest::addColumn<bool>("clear");
        QTest::addColumn<unsigned>("firstId");
        // Without the clear the oldest frame, 0x101, comes first, which shows that the queue was
        // not empty. With it, only 0x7FE is left.
        QTest::newRow("not cleared") << false << 0x101u;
        QTest::newRow("cleared") << true << 0x7FEu;
    }
    void clearReceiveFifoDropsQueuedFrames() {
        QFETCH(bool, clear);
        QFETCH(unsigned, firstId);
        PeerProcess peer;
        QCOMPARE(peer.cmd("connect 4"), std::string("1"));
        // The library is used directly because a running console would take the frames from the
        // queue itself.
        QCOMPARE(CAN_Connect(CAN_PORT_1), CAN_OK);
        // std::to_string writes decimal, so 0x101 goes out as 257, whereas the other commands
        // spell their IDs in hex.
        for (int id : {0x101, 0x102, 0x103})
            QCOMPARE(peer.cmd("send 0 " + std::to_string(id) + " 0 0"), std::string("1"));
        if (clear) QCOMPARE(CAN_SetCANClearReceiveFIFO(), CAN_OK);
        // Sent in both rows, so the blocking receive has a frame to return even after the clear.
        QCOMPARE(peer.cmd("send 0 0x7FE 0 0"), std::string("1"));

        CAN_MSG msg{};
        int32_t result = CAN_FAILED;
        std::thread receiver([&] { result = CAN_Receive_Block(&msg); });
        const bool done = [&] {
            for (int i = 0; i < 500 && result == CAN_FAILED; ++i)
                QTest::qWait(10);
            return result == CAN_OK;
        }();
        if (!done) CAN_Disconnect(); // frees a receiver that got nothing
        receiver.join();
        // Checked only after the join: a failed QVERIFY leaves the function, and destroying a
        // thread that is still joinable terminates the program.
        QVERIFY(done);
        QCOMPARE(msg.ID, firstId);
    }
};

QTEST_MAIN(BusE2ETest)
#include "bus_e2e_test.moc"
