// SPDX-License-Identifier: MIT
// The console with its port variable naming a socketcand bus: qbe2650-can serve as a
// process serving a virtual bus of the test's own, a can_peer process as the other node
// there, and the console driven through its widgets.
#include "console_fixture.h"
#include "peer_process.h"

#include "QBE2650_CAN.h"

#include <QtTest>
#include <csignal>
#include <cstdio>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace console_fixture;
using qbe::test::PeerProcess;

namespace {

// qbe2650-can serve on a free port of loopback, until destroyed.
class ServeProcess {
  public:
    explicit ServeProcess(const std::string& binding) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // Not the test's own standard output: a server outliving a test that failed hard
        // must not keep CTest waiting for it.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {QBE_TOOL, "serve", "-p", "0", binding.c_str(), nullptr};
        if (posix_spawn(&pid_, QBE_TOOL, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        stderr_ = ::fdopen(err[0], "r");
        char line[512];
        const std::regex ready(R"(listening on 127\.0\.0\.1:(\d+):)");
        while (pid_ > 0 && std::fgets(line, sizeof line, stderr_)) {
            std::cmatch m;
            if (std::regex_search(line, m, ready)) {
                port_ = std::stoi(m[1]);
                break;
            }
        }
    }
    ~ServeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stderr_) std::fclose(stderr_);
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    FILE* stderr_ = nullptr;
    int port_ = 0;
};

// Short: the protocol's bus names have at most 16 characters.
std::string ownBus() {
    return "console-" + std::to_string(::getpid());
}

} // namespace

class ConsoleSocketcandTest : public ConsoleFixture {
    Q_OBJECT

  private slots:
    void cleanup() {
        endConsole();
        CAN_Disconnect();
    }

    void consoleSendsAndReceivesThroughASocketcandBus() {
        const std::string bus = ownBus();
        ServeProcess serve("virtual:" + bus);
        QVERIFY(serve.port() > 0);
        qbe::test::BindBothPorts("virtual:" + bus);
        PeerProcess peer; // on the virtual bus itself
        QCOMPARE(peer.cmd("connect 4"), std::string("1"));
        qbe::test::BindBothPorts("socketcand://127.0.0.1:" + std::to_string(serve.port()) + "/" + bus);
        QVERIFY(startOpenConsole());

        SetFrameFields(*dlg_, "1ABCDEF0", 1, 0, 3, {"11", "22", "33"});
        Click(*dlg_, IDC_BUTTON_SEND);
        QVERIFY2(LineIs(LastLogLine(*dlg_), 1, "==> ID:0x1ABCDEF0 IDE:1 RTR:0 DLC:3 DATA: 0x11 0x22 0x33 "),
                 qPrintable(LastLogLine(*dlg_)));
        QCOMPARE(peer.cmd("recv 5000"), std::string("frame 1 1ABCDEF0 0 3 11 22 33 0 0 0 0 0"));

        QCOMPARE(peer.cmd("send 0 0x123 0 2 0xAA 0xBB"), std::string("1"));
        QTRY_VERIFY_WITH_TIMEOUT(LineIs(LastLogLine(*dlg_), 1, "<== ID:0x123 IDE:0 RTR:0 DLC:2 DATA: 0xAA 0xBB "),
                                 5000);
        QCOMPARE(peer.cmd("send 0 0x7FF 1 4"), std::string("1"));
        QTRY_VERIFY2_WITH_TIMEOUT(LineIs(LastLogLine(*dlg_), 2, "<== ID:0x7FF IDE:0 RTR:1 DLC:4 DATA: 0x00 0x00 0x00 0x00 "),
                                  qPrintable(LastLogLine(*dlg_)), 5000);
    }
};

QTEST_MAIN(ConsoleSocketcandTest)
#include "console_socketcand_test.moc"
