// SPDX-License-Identifier: MIT
// The console with the real device library, its port bound to a SocketCAN interface:
// frames that can-utils' cansend puts on the bus are counted and logged, and a frame sent
// with Send reaches candump unchanged. Needs a kernel with CAN support, the interfaces up
// and the can-utils programs: it runs inside the kernel guest of scripts/guest-test.sh,
// on the offscreen platform.
//
// By default the console opens port 4 on vcan0 and cansend and candump work on vcan0
// too. QBE_CONSOLE_TEST_PORT (4 or 6) picks the port the console opens, chosen in its
// port list with the keyboard; QBE_CONSOLE_TEST_IF the interface it is bound to, and
// QBE_CONSOLE_TEST_PEER_IF where cansend and candump run (can1 for a console on can0:
// two controllers on one bus).
#include "console_fixture.h"
#include "modal_driver.h"

#include "QBE2650_CAN.h"

#include <QComboBox>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>
#include <cstdlib>
#include <memory>

using namespace console_fixture;

namespace {

QString EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return QString::fromLocal8Bit(v && *v ? v : fallback);
}

// The console's port and interface, and the interface of the peer programs.
const QString kPort = EnvOr("QBE_CONSOLE_TEST_PORT", "4");
const QString kConsoleInterface = EnvOr("QBE_CONSOLE_TEST_IF", "vcan0");
const QString kInterface = EnvOr("QBE_CONSOLE_TEST_PEER_IF", qPrintable(kConsoleInterface));
// The frame that proves candump is listening; never part of what a test checks.
const QString kProbe = "7FF#5359";
// The frame a test sends last: frames arrive in order, so once it is in, every frame
// before it has been counted (or has not arrived at all).
const QString kMarker = "01ABCDEF#AA55";
const QString kMarkerLine = "<== ID:0x1ABCDEF IDE:1 RTR:0 DLC:2 DATA: 0xAA 0x55 ";

// QBE_TEST_NO_REMOTE_LENGTH=1: the bus cannot carry a remote frame with a length (QEMU's
// emulated SJA1000 misreads its receive FIFO after one), so such cases are left out.
bool NoRemoteLength() {
    const char* v = std::getenv("QBE_TEST_NO_REMOTE_LENGTH");
    return v && *v && QString(v) != "0";
}

bool CanSend(const QString& frame) {
    return QProcess::execute("cansend", {kInterface, frame}) == 0;
}

// The log's received lines with their counter and time of day cut off: "<== ID:...".
// A line of another shape is kept whole, so that it shows in a failed comparison.
QStringList ReceivedLines(const fw::Dialog& dlg) {
    static const QRegularExpression prefix(R"(^\d+ \d\d:\d\d:\d\d:\d\d\d (?=<== ))");
    QStringList out;
    for (const QString& line : LogLines(dlg)) {
        if (!line.contains("<==")) continue;
        const QRegularExpressionMatch m = prefix.match(line);
        out << (m.hasMatch() ? line.mid(m.capturedLength()) : line);
    }
    return out;
}

// The counter fields of the received lines, in log order.
QStringList ReceivedCounters(const fw::Dialog& dlg) {
    QStringList out;
    for (const QString& line : LogLines(dlg))
        if (line.contains("<==")) out << line.section(' ', 0, 0);
    return out;
}

// candump -L on the interface, its frames in log notation ("123#DEADBEEF", "5AA#R2").
class Candump {
  public:
    Candump() {
        process_.start("candump", {"-L", kInterface});
        if (!process_.waitForStarted(5000)) return;
        // Listening once it shows a frame sent after its start. A controller's probes may
        // take longer than a try to come back: all that were sent are awaited, so that
        // none reaches the bus after the test began.
        int sent = 0;
        for (int i = 0; i < 50 && !ready_; ++i) {
            sent += CanSend(kProbe) ? 1 : 0;
            process_.waitForReadyRead(100);
            ready_ = poll().contains(kProbe);
        }
        for (int i = 0; i < 50 && ready_ && poll().count(kProbe) < sent; ++i)
            process_.waitForReadyRead(100);
        frames_.clear();
    }
    ~Candump() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }
    bool ready() const { return ready_; }
    // Every frame shown since it became ready, probes left out.
    QStringList frames() {
        poll();
        QStringList out = frames_;
        out.removeAll(kProbe);
        return out;
    }

  private:
    QStringList poll() {
        buffer_ += QString::fromLatin1(process_.readAllStandardOutput());
        for (qsizetype nl; (nl = buffer_.indexOf('\n')) >= 0; buffer_.remove(0, nl + 1)) {
            // "(1712.000000) vcan0 123#11" -> "123#11"
            const QString line = buffer_.left(nl).trimmed();
            const QString tag = " " + kInterface + " ";
            const qsizetype at = line.indexOf(tag);
            frames_ << (at < 0 ? "?" + line : line.mid(at + tag.size()));
        }
        return frames_;
    }
    QProcess process_;
    QString buffer_;
    QStringList frames_;
    bool ready_ = false;
};

} // namespace

class ConsoleVcanTest : public ConsoleFixture {
    Q_OBJECT

  private:
    std::unique_ptr<ModalDriver> boxes_;

    // A console open on port item 0; a failed Open shows what its message box said. The
    // caller returns when this failed.
    void openConsole() {
        QVERIFY(startConsole());
        if (kPort == "6") {
            QComboBox* ports = Combo(*dlg_, IDC_COMBO_PORT);
            ports->setFocus();
            QTest::keyClick(ports, Qt::Key_Down);
            QCOMPARE(ports->currentIndex(), 1);
        }
        const bool opened = ClickOpen(*dlg_);
        QVERIFY2(opened,
                 boxes_->boxes().empty() ? "no message box" : qPrintable(boxes_->boxes().back().text));
        QCOMPARE(Status(*dlg_), QString("Connect to CAN BUS device success."));
    }

    void closeConsole() {
        Click(*dlg_, IDC_BUTTON_CLOSE);
        QCOMPARE(Status(*dlg_), QString("Close."));
        QVERIFY(!Button(*dlg_, IDC_BUTTON_SEND)->isEnabled());
    }

  private slots:
    void initTestCase() {
        QVERIFY2(kPort == "4" || kPort == "6", "QBE_CONSOLE_TEST_PORT is 4 or 6");
        qputenv(qPrintable("QBE2650_CAN_PORT" + kPort), ("socketcan:" + kConsoleInterface).toUtf8());
        for (const QString& i : {kConsoleInterface, kInterface})
            QVERIFY2(QFileInfo::exists("/sys/class/net/" + i),
                     qPrintable(i + " is missing: run this inside scripts/guest-test.sh"));
    }
    void init() { boxes_ = std::make_unique<ModalDriver>(); }
    void cleanup() {
        endConsole();
        CAN_Disconnect();
        QVERIFY(boxes_->boxes().empty());
        boxes_.reset();
    }

    void framesFromCansendAreCountedAndLogged() {
        struct Case {
            const char* sent;
            const char* logged;
        };
        const Case cases[] = {
            {"123#DEADBEEF", "<== ID:0x123 IDE:0 RTR:0 DLC:4 DATA: 0xDE 0xAD 0xBE 0xEF "},
            {"1ABCDEF0#0102030405060708",
             "<== ID:0x1ABCDEF0 IDE:1 RTR:0 DLC:8 DATA: 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 "},
            {"7FE#F00D1234567890AB",
             "<== ID:0x7FE IDE:0 RTR:0 DLC:8 DATA: 0xF0 0x0D 0x12 0x34 0x56 0x78 0x90 0xAB "},
            {"000#", "<== ID:0x0 IDE:0 RTR:0 DLC:0 DATA: "},
            {"00000005#", "<== ID:0x5 IDE:1 RTR:0 DLC:0 DATA: "},
            {"321#R", "<== ID:0x321 IDE:0 RTR:1 DLC:0 DATA: "},
            {"0001F00D#R3", "<== ID:0x1F00D IDE:1 RTR:1 DLC:3 DATA: 0x00 0x00 0x00 "},
            {"1FFFFFFF#FF", "<== ID:0x1FFFFFFF IDE:1 RTR:0 DLC:1 DATA: 0xFF "},
        };
        openConsole();
        if (QTest::currentTestFailed()) return;
        QStringList expected;
        QStringList counters;
        for (const Case& c : cases) {
            if (NoRemoteLength() && QString(c.sent).contains(QRegularExpression("#R[1-8]$"))) continue;
            QVERIFY2(CanSend(c.sent), c.sent);
            expected << c.logged;
            counters << QString::number(counters.size() + 1);
        }
        // Each frame is counted once: the marker, sent last, is the next one counted.
        QVERIFY(CanSend(kMarker));
        expected << kMarkerLine;
        counters << QString::number(counters.size() + 1);
        const QString total = QString::number(expected.size());
        QTRY_COMPARE_WITH_TIMEOUT(Text(*dlg_, IDC_EDIT_RECEIVED_COUNT), total, 10000);
        QTRY_COMPARE(ReceivedLines(*dlg_), expected);
        QCOMPARE(ReceivedCounters(*dlg_), counters);

        // A closed console is off the bus.
        closeConsole();
        QVERIFY(CanSend("456#01"));
        QTest::qWait(300);
        QCOMPARE(Text(*dlg_, IDC_EDIT_RECEIVED_COUNT), total);
        QCOMPARE(ReceivedLines(*dlg_), expected);
    }

    void frameSentByTheConsoleReachesCandump_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("ide");
        QTest::addColumn<int>("rtr");
        QTest::addColumn<int>("dlc");
        QTest::addColumn<QStringList>("data");
        QTest::addColumn<QString>("dumped");
        QTest::newRow("extended, DLC 8")
            << "1ABCDEF0" << 1 << 0 << 8 << QStringList{"19", "20", "3A", "4B", "5C", "6D", "7E", "8F"}
            << "1ABCDEF0#19203A4B5C6D7E8F";
        QTest::newRow("standard, DLC 3")
            << "7FF" << 0 << 0 << 3 << QStringList{"1", "0", "FF"} << "7FF#0100FF";
        QTest::newRow("standard, DLC 0") << "5AA" << 0 << 0 << 0 << QStringList{"11", "22"} << "5AA#";
        QTest::newRow("remote, DLC 2") << "123" << 0 << 1 << 2 << QStringList{"AA", "BB"} << "123#R2";
    }
    void frameSentByTheConsoleReachesCandump() {
        QFETCH(QString, id);
        QFETCH(int, ide);
        QFETCH(int, rtr);
        QFETCH(int, dlc);
        QFETCH(QStringList, data);
        QFETCH(QString, dumped);
        if (rtr && dlc > 0 && NoRemoteLength()) QSKIP("this bus garbles remote frames with a length");
        Candump candump;
        QVERIFY2(candump.ready(), "candump showed no frame");
        openConsole();
        if (QTest::currentTestFailed()) return;
        SetFrameFields(*dlg_, id, ide, rtr, dlc, data);
        Click(*dlg_, IDC_BUTTON_SEND);
        QCOMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT) + " sent, " + Text(*dlg_, IDC_EDIT_FAILED_COUNT) +
                     " failed, " + LastLogLine(*dlg_),
                 "1 sent, 0 failed, " + LastLogLine(*dlg_));
        QVERIFY2(LastLogLine(*dlg_).contains(" ==> ID:0x" + id + " "), qPrintable(LastLogLine(*dlg_)));

        // Exactly once, and the console does not receive its own frame: the marker, sent
        // last, is the next frame on the bus and the only one the console receives.
        QVERIFY(CanSend(kMarker));
        QTRY_COMPARE_WITH_TIMEOUT(candump.frames(), (QStringList{dumped, kMarker}), 5000);
        QTRY_COMPARE(Text(*dlg_, IDC_EDIT_RECEIVED_COUNT), QString("1"));
        QTRY_COMPARE(ReceivedLines(*dlg_), QStringList{kMarkerLine});
        closeConsole();
    }

    // Someone takes the console's interface down and up again (as a bit-rate change
    // does) while the console is open: the next Send goes out and is counted as sent,
    // and frames are received again.
    void interfaceDownAndUpUnderAnOpenConsole() {
        openConsole();
        if (QTest::currentTestFailed()) return;
        const QString link = "ip link set " + kConsoleInterface;
        QCOMPARE(QProcess::execute("sh", {"-c", link + " down && " + link + " up"}), 0);
        // Started once the interface is back: candump ends when its interface goes down.
        Candump candump;
        QVERIFY2(candump.ready(), "candump showed no frame");
        SetFrameFields(*dlg_, "321", 0, 0, 2, {"AB", "CD"});
        Click(*dlg_, IDC_BUTTON_SEND);
        QCOMPARE(Text(*dlg_, IDC_EDIT_SENT_COUNT) + " sent, " + Text(*dlg_, IDC_EDIT_FAILED_COUNT) +
                     " failed, " + LastLogLine(*dlg_),
                 "1 sent, 0 failed, " + LastLogLine(*dlg_));
        QVERIFY(CanSend(kMarker));
        QTRY_COMPARE_WITH_TIMEOUT(candump.frames(), (QStringList{"321#ABCD", kMarker}), 5000);
        // Receiving again: candump's probes come first, the marker last.
        QTRY_COMPARE(ReceivedLines(*dlg_).value(ReceivedLines(*dlg_).size() - 1), kMarkerLine);
        closeConsole();
    }
};

QTEST_MAIN(ConsoleVcanTest)
#include "console_vcan_test.moc"
