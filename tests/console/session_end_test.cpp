// SPDX-License-Identifier: MIT
// A console that the session ends (SIGTERM as a desktop session or a service manager
// sends it, SIGHUP as a closed terminal does) ends as when its window closes: with
// status 0, its port closed, and the bus file gone with the last node. The console runs
// as a process of its own: the program itself, and this executable run as the program
// (the application object, its console and the real library) with a user's click on
// Open, since only a port that is open puts a file on the bus.
#include "application.h"
#include "console_dialog.h"
#include "resource.h"

#include "QBE2650_CAN.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The child: the program's start-up, and a user who opens the port once the console is
// shown. It says "open" when the console reports the port open, "box" once a message
// box is up.
int RunConsoleThatOpens(int argc, char** argv) {
    QApplication app(argc, argv);
    QTimer user;
    bool clicked = false;
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible()) {
                std::puts("box");
                std::fflush(stdout);
                user.stop();
                return;
            }
        }
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* console = qobject_cast<CQBE2650_CAN_UtilityDlg*>(window);
            if (!console || !console->isVisible()) continue;
            if (!clicked) {
                clicked = true;
                // The click opens a message box on failure; this timer goes on in its loop.
                QTimer::singleShot(0, console, [console] {
                    QTest::mouseClick(qobject_cast<QPushButton*>(console->GetDlgItem(IDC_BUTTON_OPEN)),
                                      Qt::LeftButton);
                });
                return;
            }
            auto* status = qobject_cast<QLineEdit*>(console->GetDlgItem(IDC_EDIT_STATUS));
            if (status->text() == "Connect to CAN BUS device success.") {
                std::puts("open");
                std::fflush(stdout);
                user.stop();
            }
        }
    });
    user.start(10);
    CQBE2650_CAN_UtilityApp application;
    application.InitInstance();
    return 0;
}

// Where the library keeps the file of a virtual bus.
QString BusFile(const std::string& binding) {
    CAN_PORT_INFO info{};
    if (CAN_Port_Describe(binding.c_str(), &info, nullptr, 0) != CAN_OK) return {};
    return QString::fromUtf8(info.Folder) + "/" + QString::fromUtf8(info.Name) + ".bus";
}

// Whether the process has a handler of its own for the signal (SigCgt in its status).
bool Catches(qint64 pid, int signal) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("SigCgt:")) continue;
        bool ok = false;
        const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
        return ok && (mask >> (signal - 1) & 1);
    }
    return false;
}

} // namespace

class SessionEndTest : public QObject {
    Q_OBJECT

  private slots:
    void endsAsWhenItsWindowCloses_data();
    void endsAsWhenItsWindowCloses();
    void theProgramEndsWithStatusZero_data();
    void theProgramEndsWithStatusZero();
};

void SessionEndTest::endsAsWhenItsWindowCloses_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("withBox"); // a message box over the console when it comes
    QTest::newRow("SIGTERM, port open") << int(SIGTERM) << false;
    QTest::newRow("SIGHUP, port open") << int(SIGHUP) << false;
    QTest::newRow("SIGTERM over a message box") << int(SIGTERM) << true;
}

void SessionEndTest::endsAsWhenItsWindowCloses() {
    QFETCH(int, signal);
    QFETCH(bool, withBox);
    static int round = 0;
    const std::string binding =
        "virtual:session-end-" + std::to_string(::getpid()) + "-" + std::to_string(++round);
    const QString file = BusFile(binding);
    QVERIFY(!file.isEmpty());
    QVERIFY(!QFile::exists(file));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // A port that cannot open shows the failure box.
    env.insert("QBE2650_CAN_PORT4", withBox ? "bogus:nothing" : QString::fromStdString(binding));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--console-that-opens"});
    QVERIFY(child.waitForStarted());
    QByteArray said;
    while (!said.contains('\n') && child.waitForReadyRead(30000))
        said += child.readAll();
    QCOMPARE(said.trimmed(), withBox ? QByteArray("box") : QByteArray("open"));
    if (!withBox) QVERIFY(QFile::exists(file));

    ::kill(static_cast<pid_t>(child.processId()), signal);
    QVERIFY2(child.waitForFinished(30000), "the console did not end");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(!QFile::exists(file), "the bus file was left behind");
}

void SessionEndTest::theProgramEndsWithStatusZero_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// The installed program itself, on its own: once it handles the signal (its window is
// up by then, or about to be), the signal closes it.
void SessionEndTest::theProgramEndsWithStatusZero() {
    QFETCH(int, signal);
    QProcess console;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    console.setProcessEnvironment(env);
    console.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    console.start(QBE_CONSOLE_PROGRAM, {});
    QVERIFY(console.waitForStarted());
    // Without a handler of its own it would be killed by the signal: wait for it, for as
    // long as a loaded machine may take to start the program.
    QTRY_VERIFY_WITH_TIMEOUT(Catches(console.processId(), signal), 30000);
    ::kill(static_cast<pid_t>(console.processId()), signal);
    QVERIFY2(console.waitForFinished(30000), "the console did not end");
    QCOMPARE(console.exitStatus(), QProcess::NormalExit);
    QCOMPARE(console.exitCode(), 0);
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--console-that-opens") == 0) return RunConsoleThatOpens(argc, argv);
    QCoreApplication app(argc, argv);
    SessionEndTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "session_end_test.moc"
