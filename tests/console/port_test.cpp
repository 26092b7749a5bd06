// SPDX-License-Identifier: MIT
// Open, Close, the receive worker and the console's end, driven through the widgets
// against the device-library double.
#include "can_double.h"
#include "console_dialog.h"
#include "console_fixture.h"
#include "modal_driver.h"
#include "resources.h"
#include "thread_double.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using can_double::Fn;
using can_double::ReceiveMode;
using namespace std::chrono_literals;
using namespace console_fixture;

QString Received(const fw::Dialog& dlg) {
    return Edit(dlg, IDC_EDIT_RECEIVED_COUNT)->text();
}
QString Firmware(const fw::Dialog& dlg) {
    return Edit(dlg, IDC_EDIT_FW_VERSION)->text();
}

CAN_MSG Frame(std::uint32_t id, std::uint16_t dlc = 8) {
    CAN_MSG m{};
    m.ID = id;
    m.DLC = dlc;
    for (int i = 0; i < 8; ++i)
        m.Data[i] = static_cast<std::uint8_t>(id + i);
    return m;
}

// A received frame line: count, time, then the frame.
const QRegularExpression
    kRxLine(R"(^(\d+) \d\d:\d\d:\d\d:\d\d\d <== ID:0x([0-9A-F]+) IDE:0 RTR:0 DLC:8 DATA: )"
            R"((0x[0-9A-F]{2} ){8}$)");

// Every status text the console shows from now on, in order.
struct StatusRecorder {
    explicit StatusRecorder(const fw::Dialog& dlg)
        : spy(Edit(dlg, IDC_EDIT_STATUS), &QLineEdit::textChanged) {}
    QStringList texts() const {
        QStringList out;
        for (const QList<QVariant>& args : spy)
            out << args.at(0).toString();
        return out;
    }
    QSignalSpy spy;
};

// Keeps the double's receive queue from running dry until stopped: the worker always
// has a frame to take.
class Flood {
  public:
    Flood()
        : thread_([this] {
              for (std::uint32_t id = 1; !stop_; ++id) {
                  if (can_double::QueuedFrames() < 1000)
                      can_double::QueueFrame(Frame(id & 0x7FF));
                  else
                      std::this_thread::yield();
              }
          }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Keeps frames coming into the double until stopped.
class Feeder {
  public:
    Feeder()
        : thread_([this] {
              for (std::uint32_t id = 1; !stop_; ++id) {
                  can_double::QueueFrame(Frame(id & 0x7FF));
                  std::this_thread::sleep_for(50us);
              }
          }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Child mode of this executable: a console whose library never returns from a receive,
// closed while the worker waits in it. Prints what it saw and ends the program.
int RunHungLibraryAtExit(int argc, char** argv) {
    QApplication app(argc, argv);
    can_double::Reset();
    can_double::SetReceiveMode(ReceiveMode::Hang);
    auto dlg = OpenConsole();
    if (!dlg) return 2;
    dlg->OnBnClickedOpen();
    for (int i = 0; i < 500 && can_double::WaitingReceivers() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    dlg->close();
    std::printf("status=%s waiting=%d disconnects=%d\n", qPrintable(Status(*dlg)),
                can_double::WaitingReceivers(), can_double::CountOf(Fn::Disconnect));
    std::fflush(stdout);
    dlg.reset();
    return 0;
}

} // namespace

class PortTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        can_double::Reset();
        can_double::SetReceiveMode(ReceiveMode::Block);
    }
    void cleanup() { can_double::ReleaseReceivers(); }

    void failedConnectShowsTheBoxAndChangesNothing();
    void openPassesThePortAndShowsTheFirmware_data();
    void openPassesThePortAndShowsTheFirmware();
    void eachFrameCountsOnceWithItsLine();
    void closeWhileFramesArriveStopsTheCount();
    void closeUnderAFloodCountsEveryFrameTheWorkerGot();
    void closeRightAfterOpenStopsTheWorker();
    void secondOpenStartsANewWorker();
    void threadStartFailureLeavesTheConsoleClosed();
    void endingTheConsoleStopsTheWorker_data();
    void endingTheConsoleStopsTheWorker();
    void workerLeftInTheLibraryNeverCountsNorReceivesBesideTheNext();
    void hungLibraryDoesNotHangTheEndOfTheProgram();
};

void PortTest::failedConnectShowsTheBoxAndChangesNothing() {
    can_double::SetResult(Fn::Connect, CAN_FAILED);
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    ModalDriver boxes;
    Click(*dlg, IDC_BUTTON_OPEN);

    QCOMPARE(boxes.boxes().size(), size_t(1));
    const CaughtBox& box = boxes.boxes().front();
    QCOMPARE(box.text, QString("Connect to CAN BUS device failed!!!"));
    QCOMPARE(box.caption, fw::Dialog::MessageBoxCaption());
    QCOMPARE(box.buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    QCOMPARE(box.parent.data(), static_cast<QWidget*>(dlg.get()));

    QVERIFY(Button(*dlg, IDC_BUTTON_OPEN)->isEnabled());
    QVERIFY(!Button(*dlg, IDC_BUTTON_CLOSE)->isEnabled());
    QCOMPARE(Status(*dlg), QString());
    QCOMPARE(Firmware(*dlg), QString());
    QVERIFY(!dlg->m_worker);
    QCOMPARE(can_double::CountOf(Fn::ReadFWVersion), 0);
    QCOMPARE(can_double::CountOf(Fn::Receive_Block), 0);
}

void PortTest::openPassesThePortAndShowsTheFirmware_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<int>("fwResult");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("firmware");
    QTest::newRow("first port, version 16") << 0 << CAN_OK << 4 << "16";
    QTest::newRow("second port, version 16") << 1 << CAN_OK << 6 << "16";
    QTest::newRow("no selection, no version") << -1 << CAN_FAILED << 4 << "?";
}

void PortTest::openPassesThePortAndShowsTheFirmware() {
    QFETCH(int, item);
    QFETCH(int, fwResult);
    QFETCH(int, port);
    QFETCH(QString, firmware);
    can_double::SetFirmwareVersion(16);
    can_double::SetResult(Fn::ReadFWVersion, fwResult);
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    Combo(*dlg, IDC_COMBO_PORT)->setCurrentIndex(item);
    Click(*dlg, IDC_BUTTON_OPEN);

    const auto connects = can_double::CallsOf(Fn::Connect);
    QCOMPARE(connects.size(), size_t(1));
    QCOMPARE(connects.front().arg, port);
    QCOMPARE(Status(*dlg), QString("Connect to CAN BUS device success."));
    QCOMPARE(Firmware(*dlg), firmware);
    QVERIFY(!Button(*dlg, IDC_BUTTON_OPEN)->isEnabled());
    QVERIFY(Button(*dlg, IDC_BUTTON_CLOSE)->isEnabled());
    QVERIFY(dlg->m_worker);
    QTRY_COMPARE(can_double::WaitingReceivers(), 1);

    Click(*dlg, IDC_BUTTON_CLOSE);
    QCOMPARE(Status(*dlg), QString("Close."));
    QVERIFY(dlg->m_worker->WaitFor(0ms));
    // Close leaves the firmware field as it was.
    QCOMPARE(Firmware(*dlg), firmware);
    QVERIFY(Button(*dlg, IDC_BUTTON_OPEN)->isEnabled());
}

void PortTest::eachFrameCountsOnceWithItsLine() {
    // Twenty frames with a failed receive among them: only the frames count.
    for (std::uint32_t id = 1; id <= 20; ++id) {
        can_double::QueueFrame(Frame(0x100 + id));
        if (id == 10) can_double::QueueFrame(Frame(0x7FF), CAN_FAILED);
    }
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    Click(*dlg, IDC_BUTTON_OPEN);
    QTRY_COMPARE(can_double::CountOf(Fn::Receive_Block), 21);
    QTRY_COMPARE(Received(*dlg), QString("20"));
    QTRY_COMPARE(List(*dlg)->count(), 12);

    // The last twelve lines: counts 9 to 20, each with its own frame, in order.
    for (int row = 0; row < 12; ++row) {
        const QString line = List(*dlg)->item(row)->text();
        const QRegularExpressionMatch m = kRxLine.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        const int count = 9 + row;
        QCOMPARE(m.captured(1).toInt(), count);
        QCOMPARE(m.captured(2), QString::number(0x100 + count, 16).toUpper());
    }
    QVERIFY(LastLogLine(*dlg).endsWith(
        QString("DATA: 0x14 0x15 0x16 0x17 0x18 0x19 0x1A 0x1B "))); // frame 0x114's bytes

    // Clear while open: counting starts again from 1.
    Click(*dlg, IDC_BUTTON_CLEAR);
    can_double::QueueFrame(Frame(0x321));
    QTRY_COMPARE(Received(*dlg), QString("1"));
    QTRY_COMPARE(List(*dlg)->count(), 1);
    QVERIFY(LastLogLine(*dlg).startsWith("1 "));
    QVERIFY(LastLogLine(*dlg).contains("<== ID:0x321 "));
    Click(*dlg, IDC_BUTTON_CLOSE);
}

void PortTest::closeWhileFramesArriveStopsTheCount() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    Click(*dlg, IDC_BUTTON_OPEN);
    {
        Feeder feeder;
        QTRY_VERIFY(dlg->Traffic()->Value(console::Counter::Received) >= 200);
        StatusRecorder status(*dlg);
        Click(*dlg, IDC_BUTTON_CLOSE);
        QCOMPARE(status.texts(), (QStringList{"Wait for thread end.", "Close."}));
        QVERIFY(dlg->m_worker->WaitFor(0ms));
        const std::uint64_t atClose = dlg->Traffic()->Value(console::Counter::Received);

        // The double goes on handing out frames; nothing more is counted or shown.
        QTest::qWait(100);
        QCOMPARE(dlg->Traffic()->Value(console::Counter::Received), atClose);
        QCOMPARE(Received(*dlg), QString::number(atClose));
        QVERIFY(LastLogLine(*dlg).startsWith(QString::number(atClose) + " "));
        QVERIFY(!Button(*dlg, IDC_BUTTON_CLOSE)->isEnabled());
    }
}

// Close releases the port first and lowers the worker's flag after, so a frame the
// library hands out in between is counted and logged like every other: the count is
// exactly the frames the worker got, round after round, the last one included.
void PortTest::closeUnderAFloodCountsEveryFrameTheWorkerGot() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    for (int round = 0; round < 10; ++round) {
        can_double::ClearCalls();
        const std::uint64_t before = dlg->Traffic()->Value(console::Counter::Received);
        {
            Flood flood;
            Click(*dlg, IDC_BUTTON_OPEN);
            while (dlg->Traffic()->Value(console::Counter::Received) < before + 100)
                std::this_thread::sleep_for(100us);
            Click(*dlg, IDC_BUTTON_CLOSE);
        }
        QVERIFY(dlg->m_worker->WaitFor(0ms));

        std::vector<can_double::Call> got;
        for (const can_double::Call& call : can_double::CallsOf(Fn::Receive_Block))
            if (call.result == CAN_OK) got.push_back(call);
        const QString where = QString("round %1").arg(round);
        const std::uint64_t counted = dlg->Traffic()->Value(console::Counter::Received) - before;
        QVERIFY2(counted == got.size(), qPrintable(QString("%1: %2 frames counted, %3 received")
                                                      .arg(where).arg(counted).arg(got.size())));
        const std::uint64_t total = before + counted;
        QTRY_COMPARE(Received(*dlg), QString::number(total));
        const QString last = LastLogLine(*dlg);
        const QString lastId = QString::number(got.back().msg.ID, 16).toUpper();
        QVERIFY2(last.startsWith(QString::number(total) + " ") && last.contains("<== ID:0x" + lastId + " "),
                 qPrintable(where + ": " + last));
    }
}

void PortTest::closeRightAfterOpenStopsTheWorker() {
    // The library returns at once without a frame, so a worker that missed its stop
    // request would spin on for ever. Close comes before the worker has had a chance
    // to run, many times over.
    can_double::SetReceiveMode(ReceiveMode::FailAtOnce);
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    for (int round = 0; round < 50; ++round) {
        dlg->OnBnClickedOpen();
        const std::shared_ptr<fw::WorkerThread> worker = dlg->m_worker;
        QVERIFY(worker);
        dlg->OnBnClickedClose();
        QVERIFY2(worker->WaitFor(0ms), qPrintable(QString("round %1").arg(round)));
    }
}

void PortTest::secondOpenStartsANewWorker() {
    can_double::SetFirmwareVersion(7);
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    Click(*dlg, IDC_BUTTON_OPEN);
    QCOMPARE(Firmware(*dlg), QString("7"));
    const std::shared_ptr<fw::WorkerThread> first = dlg->m_worker;
    can_double::QueueFrame(Frame(0x11));
    QTRY_COMPARE(Received(*dlg), QString("1"));
    Click(*dlg, IDC_BUTTON_CLOSE);
    QVERIFY(first->WaitFor(0ms));

    can_double::SetFirmwareVersion(8);
    Click(*dlg, IDC_BUTTON_OPEN);
    QCOMPARE(Firmware(*dlg), QString("8"));
    QVERIFY(dlg->m_worker && dlg->m_worker != first);
    QCOMPARE(can_double::CountOf(Fn::Connect), 2);
    can_double::QueueFrame(Frame(0x22));
    QTRY_COMPARE(Received(*dlg), QString("2"));
    QVERIFY(LastLogLine(*dlg).startsWith("2 "));
    QVERIFY(LastLogLine(*dlg).contains("<== ID:0x22 "));
    Click(*dlg, IDC_BUTTON_CLOSE);
    QVERIFY(dlg->m_worker->WaitFor(0ms));
}

void PortTest::threadStartFailureLeavesTheConsoleClosed() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    thread_double::RefuseNextThreads(1);
    Click(*dlg, IDC_BUTTON_OPEN);
    QCOMPARE(Status(*dlg), QString("Create a new thread failed!!!"));
    QVERIFY(!dlg->m_worker);
    QVERIFY(Button(*dlg, IDC_BUTTON_OPEN)->isEnabled());
    QVERIFY(!Button(*dlg, IDC_BUTTON_CLOSE)->isEnabled());
    QCOMPARE(Firmware(*dlg), QString());
    // The port stays open: no disconnect, and Open can be pressed again.
    QCOMPARE(can_double::CountOf(Fn::Disconnect), 0);
    QCOMPARE(can_double::CountOf(Fn::ReadFWVersion), 0);

    Click(*dlg, IDC_BUTTON_OPEN);
    QCOMPARE(Status(*dlg), QString("Connect to CAN BUS device success."));
    QVERIFY(dlg->m_worker);
    QVERIFY(Button(*dlg, IDC_BUTTON_CLOSE)->isEnabled());
    Click(*dlg, IDC_BUTTON_CLOSE);
}

void PortTest::endingTheConsoleStopsTheWorker_data() {
    QTest::addColumn<bool>("open");
    QTest::newRow("port open") << true;
    QTest::newRow("port never opened") << false;
}

void PortTest::endingTheConsoleStopsTheWorker() {
    QFETCH(bool, open);
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    std::shared_ptr<console::TrafficLog> traffic = dlg->Traffic();
    if (open) {
        Click(*dlg, IDC_BUTTON_OPEN);
        QTRY_COMPARE(can_double::WaitingReceivers(), 1);
    }
    StatusRecorder status(*dlg);
    dlg->close();
    QCOMPARE(can_double::CountOf(Fn::Disconnect), 1);
    QCOMPARE(status.texts().last(), QString("Close."));
    if (open) {
        QCOMPARE(status.texts(), (QStringList{"Wait for thread end.", "Close."}));
        QVERIFY(dlg->m_worker->WaitFor(0ms));
        QCOMPARE(can_double::WaitingReceivers(), 0);
    }
    dlg.reset();
    // Frames the library still hands out reach nobody.
    can_double::QueueFrame(Frame(0x55));
    QTest::qWait(50);
    QCOMPARE(traffic->Value(console::Counter::Received), std::uint64_t(0));
}

void PortTest::workerLeftInTheLibraryNeverCountsNorReceivesBesideTheNext() {
    can_double::SetReceiveMode(ReceiveMode::Hang);
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    Click(*dlg, IDC_BUTTON_OPEN);
    QTRY_COMPARE(can_double::WaitingReceivers(), 1);
    const std::shared_ptr<fw::WorkerThread> stuck = dlg->m_worker;

    // Close's wait runs out: the worker is still inside the library.
    StatusRecorder status(*dlg);
    Click(*dlg, IDC_BUTTON_CLOSE);
    QCOMPARE(status.texts(), (QStringList{"Wait for thread end.", "Close."}));
    QVERIFY(!stuck->WaitFor(0ms));

    // A new Open: its worker waits until the old one has left the library.
    Click(*dlg, IDC_BUTTON_OPEN);
    const std::shared_ptr<fw::WorkerThread> next = dlg->m_worker;
    QVERIFY(next && next != stuck);
    QTest::qWait(100);
    QCOMPARE(can_double::WaitingReceivers(), 1);

    // The library finally returns a frame to the old worker: it is dropped.
    can_double::QueueFrame(Frame(0xA));
    QVERIFY(stuck->WaitFor(5s));
    // Then the new worker receives, and counts from 1.
    QTRY_COMPARE(can_double::WaitingReceivers(), 1);
    can_double::QueueFrame(Frame(0xB));
    QTRY_COMPARE(Received(*dlg), QString("1"));
    QTest::qWait(20);
    QCOMPARE(dlg->Traffic()->Value(console::Counter::Received), std::uint64_t(1));
    QVERIFY(LastLogLine(*dlg).startsWith("1 "));
    QVERIFY(LastLogLine(*dlg).contains("<== ID:0xB "));
    QCOMPARE(List(*dlg)->findItems("ID:0xA ", Qt::MatchContains).size(), 0);

    can_double::SetReceiveMode(ReceiveMode::Block); // the next disconnect releases it
    Click(*dlg, IDC_BUTTON_CLOSE);
    QVERIFY(next->WaitFor(0ms));
}

void PortTest::hungLibraryDoesNotHangTheEndOfTheProgram() {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--hung-library-at-exit"});
    QVERIFY(child.waitForStarted());
    // Generous: only catches a hang. The child waits once for 1000 ms.
    QVERIFY2(child.waitForFinished(60000), "the program did not end");
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // The worker was still inside the library when the console ended.
    QCOMPARE(out.trimmed(), QString("status=Close. waiting=1 disconnects=1"));
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--hung-library-at-exit") == 0)
        return RunHungLibraryAtExit(argc, argv);
    QApplication app(argc, argv);
    PortTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "port_test.moc"
