// SPDX-License-Identifier: MIT
// Send, Auto Send and the auto-send timer, against the device-library double.
#include "auto_sender.h"
#include "can_double.h"
#include "console_fixture.h"

#include <QTime>
#include <chrono>
#include <vector>
#include <QtTest>
#include <climits>
#include <cstring>

using namespace console_fixture;
using can_double::Fn;

namespace {

QByteArray RecordBytes(const CAN_MSG& msg) {
    return QByteArray(reinterpret_cast<const char*>(&msg), sizeof msg);
}

// Replaces the text of a field the way a user does: click into it, select all, type.
void TypeInto(QLineEdit* edit, const QString& text) {
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
}

// A log line without its time of day: "n ==> ...".
QString WithoutTime(const QString& line) {
    const QStringList words = line.split(' ');
    return words.size() < 2 ? line : QStringList(words.mid(0, 1) + words.mid(2)).join(' ');
}

CAN_MSG LastSent() {
    const auto calls = can_double::CallsOf(Fn::SetCANSendMessage);
    return calls.empty() ? CAN_MSG{} : calls.back().msg;
}

} // namespace

class TransmitTest : public ConsoleFixture {
    Q_OBJECT

  private slots:
    void init() {
        can_double::Reset();
        can_double::SetReceiveMode(can_double::ReceiveMode::Block);
        QVERIFY(startOpenConsole());
        can_double::ClearCalls();
    }
    void cleanup() { endConsole(); }

    void defaultFieldsSendTheExactRecordAndLine() {
        const int before = QTime::currentTime().msecsSinceStartOfDay();
        Button(*dlg_, IDC_BUTTON_SEND)->click();
        const int after = QTime::currentTime().msecsSinceStartOfDay();

        QCOMPARE(can_double::CountOf(Fn::SetCANSendMessage), 1);
        // IDE 0, zero pad, ID 0x7FF, DLC 8, the eight data bytes, RTR 0; little-endian.
        const QByteArray expected = QByteArray::fromHex("0000 0000 ff070000 0800 19203a4b5c6d7e8f 0000");
        QCOMPARE(RecordBytes(LastSent()).toHex(' '), expected.toHex(' '));

        const QString line = LastLogLine(*dlg_);
        QVERIFY2(
            LineIs(line, 1, "==> ID:0x7FF IDE:0 RTR:0 DLC:8 DATA: 0x19 0x20 0x3A 0x4B 0x5C 0x6D 0x7E 0x8F "),
            qPrintable(line));
        const int stamp = LineTimeOfDayMs(line);
        if (after >= before) QVERIFY2(stamp >= before && stamp <= after, qPrintable(line));
        QCOMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT), QString("1"));
        QCOMPARE(Text(*dlg_, IDC_EDIT_FAILED_COUNT), QString("0"));
        QCOMPARE(Text(*dlg_, IDC_EDIT_FRAME_ID), QString("7FF"));
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), QString("Connect to CAN BUS device success."));

        Button(*dlg_, IDC_BUTTON_SEND)->click();
        QVERIFY(LastLogLine(*dlg_).startsWith("2 "));
        QCOMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT), QString("2"));
    }

    void identifierIsMaskedAndWrittenBack_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("ide");
        QTest::addColumn<uint>("sent");
        QTest::addColumn<QString>("shown");
        QTest::newRow("standard FFFF") << "FFFF" << 0 << 0x7FFu << "7FF";
        QTest::newRow("extended FFFFFFFF") << "FFFFFFFF" << 1 << 0x1FFFFFFFu << "1FFFFFFF";
        QTest::newRow("leading zeros") << "0007" << 0 << 0x7u << "7";
        QTest::newRow("lower case, extended") << "1abcdef" << 1 << 0x1ABCDEFu << "1ABCDEF";
        QTest::newRow("no IDE item: 29 bits") << "FFFFFFFF" << -1 << 0x1FFFFFFFu << "1FFFFFFF";
        QTest::newRow("empty") << "" << 0 << 0u << "0";
    }
    void identifierIsMaskedAndWrittenBack() {
        QFETCH(QString, typed);
        QFETCH(int, ide);
        QFETCH(uint, sent);
        QFETCH(QString, shown);
        Edit(*dlg_, IDC_EDIT_FRAME_ID)->setText(typed);
        Combo(*dlg_, IDC_COMBO_FRAME_IDE)->setCurrentIndex(ide);
        Button(*dlg_, IDC_BUTTON_SEND)->click();
        QCOMPARE(LastSent().ID, sent);
        QCOMPARE(LastSent().IDE, static_cast<uint16_t>(ide));
        QCOMPARE(Text(*dlg_, IDC_EDIT_FRAME_ID), shown);
    }

    void dataBytesAreTheLowEightBitsOfEveryField() {
        Edit(*dlg_, IDC_EDIT_DATA0)->setText("1FF");
        Edit(*dlg_, IDC_EDIT_DATA0 + 1)->setText("");
        Edit(*dlg_, IDC_EDIT_DATA0 + 7)->setText("0x7e");
        Combo(*dlg_, IDC_COMBO_FRAME_DLC)->setCurrentIndex(0);
        Button(*dlg_, IDC_BUTTON_SEND)->click();

        const CAN_MSG msg = LastSent();
        QCOMPARE(msg.DLC, uint16_t{0});
        // All eight bytes are filled whatever the DLC.
        const uint8_t expected[8] = {0xFF, 0x00, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x7E};
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(msg.Data), 8),
                 QByteArray(reinterpret_cast<const char*>(expected), 8));
        QVERIFY2(LastLogLine(*dlg_).endsWith(" ==> ID:0x7FF IDE:0 RTR:0 DLC:0 DATA: "),
                 qPrintable(LastLogLine(*dlg_)));
    }

    void combosWithoutACurrentItemPass65535() {
        for (int id : {IDC_COMBO_FRAME_IDE, IDC_COMBO_FRAME_RTR, IDC_COMBO_FRAME_DLC})
            Combo(*dlg_, id)->setCurrentIndex(-1);
        Button(*dlg_, IDC_BUTTON_SEND)->click();
        const CAN_MSG msg = LastSent();
        QCOMPARE(msg.IDE, uint16_t{65535});
        QCOMPARE(msg.RTR, uint16_t{65535});
        QCOMPARE(msg.DLC, uint16_t{65535});
        QVERIFY(LastLogLine(*dlg_).contains("IDE:65535 RTR:65535 DLC:65535 DATA: 0x19 "));
    }

    void eachFailedResultHasItsLine_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("what");
        QTest::newRow("0") << 0 << "Transmit Fail!!!";
        QTest::newRow("2") << 2 << "Transmit Pending!!!";
        QTest::newRow("3") << 3 << "Transmit Buffer full!!!";
        QTest::newRow("4") << 4 << "Can't send message!!!";
        QTest::newRow("-1") << -1 << "Can't send message!!!";
    }
    void eachFailedResultHasItsLine() {
        QFETCH(int, result);
        QFETCH(QString, what);
        // One success first: the failure line counts failed sends, not sent ones.
        Button(*dlg_, IDC_BUTTON_SEND)->click();
        can_double::SetResult(Fn::SetCANSendMessage, result);
        for (int n = 1; n <= 2; ++n) {
            const int before = QTime::currentTime().msecsSinceStartOfDay();
            Button(*dlg_, IDC_BUTTON_SEND)->click();
            const int after = QTime::currentTime().msecsSinceStartOfDay();
            const QString line = LastLogLine(*dlg_);
            QVERIFY2(LineIs(line, n, "==> " + what), qPrintable(line));
            if (after >= before) QVERIFY(LineTimeOfDayMs(line) >= before && LineTimeOfDayMs(line) <= after);
            QCOMPARE(Text(*dlg_, IDC_EDIT_FAILED_COUNT), QString::number(n));
            QCOMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT), QString("1"));
        }
        QCOMPARE(LogLines(*dlg_).size(), 4); // version line, the sent frame, two failures
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), QString("Connect to CAN BUS device success."));
    }

    void intervalTextConvertsLikeStrtol_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("period");
        QTest::newRow("plain") << "250" << 250 << 250;
        QTest::newRow("one ms kept") << "1" << 1 << 1;
        QTest::newRow("white space, sign, tail") << " \t+15ms" << 15 << 15;
        QTest::newRow("not a number") << "abc" << 0 << console::kMinTimerPeriodMs;
        QTest::newRow("empty") << "" << 0 << console::kMinTimerPeriodMs;
        QTest::newRow("zero") << "0" << 0 << console::kMinTimerPeriodMs;
        QTest::newRow("negative") << "-20" << -20 << console::kMinTimerPeriodMs;
        QTest::newRow("stops at a space") << "12 3" << 12 << 12;
        QTest::newRow("INT32_MAX") << "2147483647" << INT_MAX << INT_MAX;
        QTest::newRow("one above") << "2147483648" << INT_MAX << INT_MAX;
        QTest::newRow("far above") << "99999999999999999999999" << INT_MAX << INT_MAX;
        QTest::newRow("one below INT32_MIN") << "-2147483649" << INT_MIN << console::kMinTimerPeriodMs;
    }
    void intervalTextConvertsLikeStrtol() {
        QFETCH(QString, text);
        QFETCH(int, interval);
        QFETCH(int, period);
        QCOMPARE(console::ParseInterval(text.toStdString()), interval);
        QCOMPARE(console::AutoSendPeriod(console::ParseInterval(text.toStdString())), period);
    }

    void autoSendTwiceLeavesNoTimer() {
        QPushButton* autoSend = Button(*dlg_, IDC_BUTTON_AUTO_SEND);
        autoSend->click();
        QCOMPARE(autoSend->text(), QString("Stop Send"));
        QCOMPARE(dlg_->m_autoSend, 1);
        QVERIFY(dlg_->m_autoSender.IsRunning());
        autoSend->click();
        QCOMPARE(autoSend->text(), QString("Auto Send"));
        QCOMPARE(dlg_->m_autoSend, 0);
        QVERIFY(!dlg_->m_autoSender.IsRunning());
        QTest::qWait(50);
        QCOMPARE(can_double::CountOf(Fn::SetCANSendMessage), 0);
    }

    void ticksSendAndReadTheFieldsAfresh() {
        Edit(*dlg_, IDC_EDIT_INTERVAL)->setText("abc"); // interval 0: the shortest period
        Button(*dlg_, IDC_BUTTON_AUTO_SEND)->click();
        QCOMPARE(Button(*dlg_, IDC_BUTTON_AUTO_SEND)->text(), QString("Stop Send"));
        QTRY_VERIFY_WITH_TIMEOUT(can_double::CountOf(Fn::SetCANSendMessage) >= 2, 5000);
        QCOMPARE(LastSent().ID, 0x7FFu);

        // A change typed meanwhile goes out from the next tick on, written back each time.
        TypeInto(Edit(*dlg_, IDC_EDIT_FRAME_ID), "FFF");
        TypeInto(Edit(*dlg_, IDC_EDIT_DATA0), "AA");
        const int seen = can_double::CountOf(Fn::SetCANSendMessage);
        QTRY_VERIFY_WITH_TIMEOUT(can_double::CountOf(Fn::SetCANSendMessage) >= seen + 2, 5000);
        QCOMPARE(LastSent().ID, 0x7FFu); // 0xFFF masked to 11 bits
        QCOMPARE(LastSent().Data[0], uint8_t{0xAA});
        // The write-back reaches the field on the UI thread after the send that made it.
        QTRY_COMPARE_WITH_TIMEOUT(Text(*dlg_, IDC_EDIT_FRAME_ID), QString("7FF"), 5000);

        // A Send by hand while auto-send runs sends one frame more.
        Button(*dlg_, IDC_BUTTON_AUTO_SEND)->click();
        const int stopped = can_double::CountOf(Fn::SetCANSendMessage);
        Button(*dlg_, IDC_BUTTON_SEND)->click();
        QCOMPARE(can_double::CountOf(Fn::SetCANSendMessage), stopped + 1);
        QCOMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT), QString::number(stopped + 1));
    }

    void closeLeavesAutoSendRunning() {
        Edit(*dlg_, IDC_EDIT_INTERVAL)->setText("5");
        Button(*dlg_, IDC_BUTTON_AUTO_SEND)->click();
        QTRY_VERIFY_WITH_TIMEOUT(can_double::CountOf(Fn::SetCANSendMessage) >= 1, 5000);

        Button(*dlg_, IDC_BUTTON_CLOSE)->click();
        QVERIFY(!Button(*dlg_, IDC_BUTTON_AUTO_SEND)->isEnabled());
        QVERIFY(!Button(*dlg_, IDC_BUTTON_SEND)->isEnabled());
        // The closed port fails every tick's send; the failures are counted and logged.
        can_double::SetResult(Fn::SetCANSendMessage, CAN_FAILED);
        const int atClose = can_double::CountOf(Fn::SetCANSendMessage);
        QTRY_VERIFY_WITH_TIMEOUT(can_double::CountOf(Fn::SetCANSendMessage) >= atClose + 2, 5000);
        // Ticks' lines reach the log with the next display batch.
        QTRY_VERIFY_WITH_TIMEOUT(LastLogLine(*dlg_).endsWith(" ==> Transmit Fail!!!"), 5000);
        QCOMPARE(dlg_->m_autoSend, 1);
        QCOMPARE(Button(*dlg_, IDC_BUTTON_AUTO_SEND)->text(), QString("Stop Send"));

        // Only after the next Open can it be switched off.
        QVERIFY(ClickOpen(*dlg_));
        Button(*dlg_, IDC_BUTTON_AUTO_SEND)->click();
        QVERIFY(!dlg_->m_autoSender.IsRunning());
    }

    // Auto Send pressed and stopped with the mouse: each tick's result is counted and
    // logged as Send does, failures included, and no frame goes out after Stop Send.
    void autoSendCountsEveryResultUntilStopped() {
        TypeInto(Edit(*dlg_, IDC_EDIT_INTERVAL), "2");
        const std::vector<std::int32_t> results = {CAN_SEND_PENDING, CAN_OK, CAN_FAILED, CAN_SEND_FULL, 7};
        can_double::QueueResults(Fn::SetCANSendMessage, results);
        Click(*dlg_, IDC_BUTTON_AUTO_SEND);
        QCOMPARE(Button(*dlg_, IDC_BUTTON_AUTO_SEND)->text(), QString("Stop Send"));
        QVERIFY(can_double::WaitForCalls(Fn::SetCANSendMessage, 10, std::chrono::seconds(5)));
        Click(*dlg_, IDC_BUTTON_AUTO_SEND);
        QCOMPARE(Button(*dlg_, IDC_BUTTON_AUTO_SEND)->text(), QString("Auto Send"));
        const auto calls = can_double::CallsOf(Fn::SetCANSendMessage);
        QTest::qWait(30);
        QCOMPARE(can_double::CountOf(Fn::SetCANSendMessage), static_cast<int>(calls.size()));

        // The lines every call must have left, in order, and the counters.
        QStringList expected{"DLL ver 1.3"};
        int sent = 0, failed = 0;
        for (size_t i = 0; i < calls.size(); ++i) {
            const std::int32_t result = calls[i].result;
            QCOMPARE(result, i < results.size() ? results[i] : CAN_OK);
            if (result == CAN_OK)
                expected << QString("%1 ==> ID:0x7FF IDE:0 RTR:0 DLC:8 DATA: 0x19 0x20 0x3A 0x4B 0x5C 0x6D 0x7E 0x8F ")
                                .arg(++sent);
            else
                expected << QString("%1 ==> %2").arg(++failed).arg(result == CAN_FAILED         ? "Transmit Fail!!!"
                                                                   : result == CAN_SEND_PENDING ? "Transmit Pending!!!"
                                                                   : result == CAN_SEND_FULL    ? "Transmit Buffer full!!!"
                                                                                                : "Can't send message!!!");
        }
        QTRY_COMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT), QString::number(sent));
        QCOMPARE(Text(*dlg_, IDC_EDIT_FAILED_COUNT), QString::number(failed));
        QStringList shown;
        for (const QString& line : LogLines(*dlg_))
            shown << (line.startsWith("DLL") ? line : WithoutTime(line));
        QCOMPARE(shown, expected.mid(expected.size() - 12));
    }

    // A send held up in the library (a slow adapter) leaves the ticks of its time owed:
    // they are made up at twice the rate, not in a burst and never before their time,
    // until the frames are back on the schedule start + n * interval.
    void autoSendMakesUpAStall() {
        using namespace std::chrono;
        const milliseconds period(5);
        TypeInto(Edit(*dlg_, IDC_EDIT_INTERVAL), "5");
        can_double::StallNextSend(milliseconds(60));
        const auto start = steady_clock::now();
        Click(*dlg_, IDC_BUTTON_AUTO_SEND);
        QVERIFY(can_double::WaitForCalls(Fn::SetCANSendMessage, 80, seconds(10)));
        Click(*dlg_, IDC_BUTTON_AUTO_SEND);
        const auto calls = can_double::CallsOf(Fn::SetCANSendMessage);
        QVERIFY2(calls[1].at - calls[0].at >= milliseconds(60), "the first send did not stall");

        auto lateness = [&](size_t i) { return calls[i].at - (start + period * static_cast<int>(i + 1)); };
        auto settled = steady_clock::duration::max(); // least lateness of the last ten
        for (size_t i = 0; i < calls.size(); ++i) {
            QVERIFY2(lateness(i) >= 0ms, qPrintable(QString("frame %1 went before its time").arg(i + 1)));
            // At twice the rate four intervals take two periods; a burst would take none.
            if (i >= 4)
                QVERIFY2(calls[i].at - calls[i - 4].at >= period,
                         qPrintable(QString("frames %1 to %2 went in a burst").arg(i - 3).arg(i + 1)));
            if (i + 10 >= calls.size()) settled = std::min(settled, lateness(i));
        }
        // Frames not made up would leave the schedule the whole 60 ms behind; a loaded
        // machine adds lateness of its own, so the bound sits well between the two (the
        // schedule's exact return is checked on a simulated clock in the framework test).
        QVERIFY2(settled < milliseconds(30),
                 qPrintable(QString("back on the schedule %1 ms late")
                                .arg(duration_cast<microseconds>(settled).count() / 1000.0)));
        QTRY_COMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT), QString::number(calls.size()));
    }

    // Fields typed while Auto Send runs go out from the next frame on; the identifier is
    // written back as it was sent.
    void fieldsTypedDuringAutoSendGoOutNext() {
        TypeInto(Edit(*dlg_, IDC_EDIT_INTERVAL), "3");
        Click(*dlg_, IDC_BUTTON_AUTO_SEND);
        QVERIFY(can_double::WaitForCalls(Fn::SetCANSendMessage, 2, std::chrono::seconds(5)));

        TypeInto(Combo(*dlg_, IDC_COMBO_FRAME_IDE)->lineEdit(), "Extended (29bit ID)");
        TypeInto(Edit(*dlg_, IDC_EDIT_FRAME_ID), "1abcdef");
        TypeInto(Edit(*dlg_, IDC_EDIT_DATA0), "AA");
        TypeInto(Combo(*dlg_, IDC_COMBO_FRAME_DLC)->lineEdit(), "2");
        int seen = can_double::CountOf(Fn::SetCANSendMessage);
        QVERIFY(can_double::WaitForCalls(Fn::SetCANSendMessage, seen + 1, std::chrono::seconds(5)));
        CAN_MSG msg = LastSent();
        QCOMPARE(msg.ID, 0x1ABCDEFu);
        QCOMPARE(msg.IDE, std::uint16_t{1});
        QCOMPARE(msg.DLC, std::uint16_t{2});
        QCOMPARE(msg.Data[0], std::uint8_t{0xAA});
        QTRY_COMPARE(Text(*dlg_, IDC_EDIT_FRAME_ID), QString("1ABCDEF"));

        // Back to standard identifiers: the next frames carry the identifier masked to
        // 11 bits, and the field shows it.
        TypeInto(Combo(*dlg_, IDC_COMBO_FRAME_IDE)->lineEdit(), "Standard (11bit ID)");
        seen = can_double::CountOf(Fn::SetCANSendMessage);
        QVERIFY(can_double::WaitForCalls(Fn::SetCANSendMessage, seen + 1, std::chrono::seconds(5)));
        QCOMPARE(LastSent().ID, 0x5EFu);
        QCOMPARE(LastSent().IDE, std::uint16_t{0});
        QTRY_COMPARE(Text(*dlg_, IDC_EDIT_FRAME_ID), QString("5EF"));
        Click(*dlg_, IDC_BUTTON_AUTO_SEND);
    }

    void theTimerEndsWithTheWindow() {
        Edit(*dlg_, IDC_EDIT_INTERVAL)->setText("2");
        Button(*dlg_, IDC_BUTTON_AUTO_SEND)->click();
        QTRY_VERIFY_WITH_TIMEOUT(can_double::CountOf(Fn::SetCANSendMessage) >= 1, 5000);
        dlg_->DestroyWindow();
        const int atEnd = can_double::CountOf(Fn::SetCANSendMessage);
        QTest::qWait(50);
        QCOMPARE(can_double::CountOf(Fn::SetCANSendMessage), atEnd);
    }
};

QTEST_MAIN(TransmitTest)
#include "transmit_test.moc"
