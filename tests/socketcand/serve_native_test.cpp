// SPDX-License-Identifier: MIT
// qbe2650-can serve and the socketcand:// binding without an interpreter, so that the
// sanitizer builds run them: serve as a process, a port of this process as the other
// node of the served virtual bus, clients as plain sockets and as socketcand:// ports.
#include "QBE2650_CAN.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Each test starts the tool as a child process, learns its port from what it writes to standard
// error, then talks to it over loopback TCP, as protocol text or through the library's port calls.
// A library port opened directly on the same virtual bus is the other node, so a compared frame
// has crossed both server and bus. A port above 0 must be known before a client connects. The
// server's collected text is checked after it has been stopped.
extern char** environ;

namespace {

// The process id keeps test processes running side by side apart, the counter the tests within
// one: process 4321 gets "nt4321-1", then "nt4321-2".
std::string ownBus() {
    static int n = 0;
    return "nt" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// qbe2650-can serve on a free port; its standard error is read at the end.
class Serve {
  public:
    // Blocks until the child reports its port or its standard error ends. In the second case port_
    // stays 0, which the tests check before going on.
    explicit Serve(const std::string& binding) {
        int err[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy made as its standard error
        // does not inherit that flag and stays open.
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // Not the test's own standard output: a server outliving a test that failed hard
        // must not keep CTest waiting for it.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {QBE_TOOL, "serve", "-p", "0", binding.c_str(), nullptr};
        // posix_spawn returns an error number and may leave pid_ undefined on failure; -1 is what
        // the read loop and stop() take as "no child".
        if (posix_spawn(&pid_, QBE_TOOL, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        // The parent's copy of the write end has to be closed by now, or reading would never see
        // end of file when the child exits.
        err_ = ::fdopen(err[0], "r");
        char line[512];
        const std::regex ready(R"(listening on 127\.0\.0\.1:(\d+):)");
        while (pid_ > 0 && std::fgets(line, sizeof line, err_)) {
            // Start-up lines are kept too, so that stop() returns the output from the beginning.
            text_ += line;
            std::cmatch m;
            if (std::regex_search(line, m, ready)) {
                port_ = std::stoi(m[1]);
                break;
            }
        }
    }
    ~Serve() { stop(); }
    int port() const { return port_; }

    // Interrupts it; what it wrote to standard error, and its exit status.
    std::string stop(int* status = nullptr) {
        // Only the first call ends the child; a later one, such as the destructor's, returns the
        // collected text and leaves status untouched.
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            char line[512];
            // Read to end of file before waiting: a child blocked on a full pipe would never exit,
            // and waitpid would hang.
            while (std::fgets(line, sizeof line, err_))
                text_ += line;
            int s = 0;
            ::waitpid(pid_, &s, 0);
            // -1 stands for a child that a signal ended instead of exiting by itself.
            if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
            pid_ = -1;
            std::fclose(err_);
        }
        return text_;
    }

  private:
    pid_t pid_ = -1;
    FILE* err_ = nullptr;
    int port_ = 0;
    std::string text_;
};

// A socketcand client speaking the protocol's text.
class Client {
  public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    // Loops because a stream socket may take only part of the text. MSG_NOSIGNAL turns writing to
    // a closed connection into an error return; otherwise SIGPIPE would end the whole test
    // process.
    void send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return; // cut off meanwhile
            done += static_cast<size_t>(n);
        }
    }

    // The next element, '<' to '>'; "" when the connection ended or nothing came in time.
    std::string element(int timeoutMs = 5000) {
        // One recv may bring several elements or part of one, so the rest stays in pending_: from
        // "< hi >< ok >" this call returns "< hi >" and the next "< ok >" without reading.
        for (;;) {
            const size_t start = pending_.find('<');
            // Searching from the '<' on skips a stray '>' before it.
            const size_t end = pending_.find('>', start == std::string::npos ? 0 : start);
            if (start != std::string::npos && end != std::string::npos) {
                std::string e = pending_.substr(start, end - start + 1);
                // Erasing from 0 also drops what stood before the '<', such as a line break.
                pending_.erase(0, end + 1);
                return e;
            }
            pollfd p{fd_, POLLIN, 0};
            // The timeout counts anew for each wait, so an element arriving in pieces may take
            // longer in all.
            if (::poll(&p, 1, timeoutMs) != 1) return "";
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return "";
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

    // The greeting has to be taken first, as each step reads exactly one element and compares it
    // with the answer due.
    bool open(const std::string& bus, bool raw = true) {
        if (element() != "< hi >") return false;
        send("< open " + bus + " >");
        if (element() != "< ok >") return false;
        if (!raw) return true;
        send("< rawmode >");
        return element() == "< ok >";
    }

    // True when the server ends the connection within the time (what it sent skipped).
    bool closed(int timeoutMs = 10000) {
        // Polling in slices of 100 ms lets the deadline be checked even when nothing arrives.
        // Received bytes are thrown away, so element() cannot find them afterwards.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[65536];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // 0 is an orderly end, a negative result a reset; both count as closed.
            if (n <= 0) return true;
        }
        return false;
    }

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

// A failure is recorded without ending the test, and the caller then gets whatever the call left
// in port, null at the start.
CAN_PORT* openPort(const std::string& binding) {
    CAN_PORT* port = nullptr;
    char error[256] = "";
    EXPECT_EQ(CAN_Port_Open(binding.c_str(), &port, error, sizeof error), CAN_OK) << binding << ": " << error;
    return port;
}

// Unused data bytes stay zero, which the memcmp comparisons rely on. A remote frame takes its DLC
// from the parameter, others from the data, which must fit into Data.
CAN_MSG frame(uint32_t id, bool extended, std::vector<uint8_t> data, bool remote = false, uint16_t dlc = 0) {
    CAN_MSG m{};
    m.ID = id;
    m.IDE = extended ? 1 : 0;
    m.RTR = remote ? 1 : 0;
    m.DLC = remote ? dlc : static_cast<uint16_t>(data.size());
    if (!data.empty()) std::memcpy(m.Data, data.data(), data.size());
    return m;
}

// Sends a frame, waiting for a free mailbox: whether one took it (it goes out: at once,
// 1, or from the mailbox, 2).
bool sendTaken(CAN_PORT* port, const CAN_MSG& m) {
    const int32_t r = CAN_Port_SendTimeout(port, &m, 5000);
    return r == CAN_OK || r == CAN_SEND_PENDING;
}

std::string dataWord(const std::string& element) {
    // "\n< frame 123 1.000000 AABB >" -> "AABB"
    std::vector<std::string> w;
    size_t i = 0;
    while (i < element.size()) {
        while (i < element.size() && element[i] == ' ') ++i;
        const size_t s = i;
        while (i < element.size() && element[i] != ' ') ++i;
        if (i > s) w.push_back(element.substr(s, i - s));
    }
    // A frame with data splits into six words, "<" and ">" included, and the data is the fifth.
    // Without data there are only five, so the result is "", as it is for the "" of a timeout.
    return w.size() >= 6 ? w[4] : "";
}

TEST(ServeNative, RawClientsAndTheBusExchangeFramesInOrderBothWays) {
    const std::string bus = ownBus();
    Serve serve("virtual:" + bus);
    ASSERT_GT(serve.port(), 0);
    CAN_PORT* peer = openPort("virtual:" + bus);
    Client a(serve.port()), b(serve.port());
    ASSERT_TRUE(a.open(bus));
    ASSERT_TRUE(b.open(bus));
    // More than 256 frames, so that both counter bytes matter: frame 300 carries 01 2C.
    constexpr int kCount = 2000;
    // Sends on its own thread so that both clients read while the bus is being filled. A frame
    // lost here shows as a mismatch below.
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i)
            sendTaken(peer, frame(0x100, false, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
    });
    for (int i = 0; i < kCount; ++i) {
        char expected[8];
        std::snprintf(expected, sizeof expected, "%02X%02X", (i >> 8) & 0xFF, i & 0xFF);
        const std::string got = a.element();
        ASSERT_EQ(dataWord(got), expected) << got;
        ASSERT_EQ(dataWord(b.element()), expected);
    }
    sender.join();
    // A client's frames: to the bus, and to the other client.
    for (int i = 0; i < kCount; ++i)
        a.send("< send 1ABCDEF0 2 " + std::to_string(i / 16 % 10) + std::to_string(i % 10) + " " +
               std::to_string(i % 7) + " >");
    for (int i = 0; i < kCount; ++i) {
        CAN_MSG m{};
        ASSERT_EQ(CAN_Port_Receive(peer, &m, 5000, nullptr), CAN_OK) << i;
        EXPECT_EQ(m.ID, 0x1ABCDEF0u);
        EXPECT_EQ(m.IDE, 1);
        // The two decimal digits were sent as hex digits: for i = 37 the text "27" arrives as
        // 0x27, which is 2 * 16 + 7, and the second byte is 37 % 7 = 2.
        ASSERT_EQ(m.Data[0], (i / 16 % 10) * 16 + i % 10) << i;
        ASSERT_EQ(m.Data[1], i % 7) << i;
        ASSERT_FALSE(dataWord(b.element()).empty());
    }
    CAN_Port_Close(peer);
}

TEST(ServeNative, HostileClientsAreCutOffAloneAndTheBusKeepsItsCounts) {
    const std::string bus = ownBus();
    Serve serve("virtual:" + bus);
    ASSERT_GT(serve.port(), 0);
    CAN_PORT* peer = openPort("virtual:" + bus);
    Client good(serve.port());
    ASSERT_TRUE(good.open(bus));

    Client garbage(serve.port()), enormous(serve.port()), refused(serve.port());
    garbage.send("\x01\x02 not the protocol\n");
    // No '>' ever comes, so the server sees one element without an end.
    enormous.send("< send 123 8 " + std::string(100000, '1'));
    for (int i = 0; i < 16; ++i)
        refused.send("< frobnicate >");
    EXPECT_TRUE(garbage.closed());
    EXPECT_TRUE(enormous.closed());
    EXPECT_TRUE(refused.closed());

    // One that never reads while the bus floods.
    Client sleeper(serve.port());
    // A small receive buffer makes the unread frames back up into the server sooner.
    const int small = 4096;
    ::setsockopt(sleeper.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(sleeper.open(bus));
    constexpr int kFlood = 40000;
    // The good client reads each lot of 500 before the next is sent, so it never falls far behind,
    // while the sleeper's backlog keeps growing.
    for (int i = 0; i < kFlood; i += 500) {
        for (int j = i; j < i + 500; ++j)
            ASSERT_TRUE(sendTaken(peer, frame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(j)})));
        for (int j = i; j < i + 500; ++j) {
            char expected[20];
            std::snprintf(expected, sizeof expected, "01020304050607%02X", j & 0xFF);
            ASSERT_EQ(dataWord(good.element()), expected) << j;
        }
    }
    // More connections than the server takes: the extra are refused, the good one goes on.
    std::vector<std::unique_ptr<Client>> crowd;
    // All are held open together; closing one early could free its place for the next.
    for (int i = 0; i < 40; ++i)
        crowd.push_back(std::make_unique<Client>(serve.port()));
    int greeted = 0, turnedAway = 0;
    for (auto& c : crowd) {
        const std::string first = c->element();
        greeted += first == "< hi >";
        turnedAway += first == "< error too many clients >";
    }
    // Every connection must get one of the two answers; one left without any would break the sum.
    EXPECT_EQ(turnedAway, 40 - greeted);
    EXPECT_LE(greeted, 31); // 32 at most, the good one among them
    EXPECT_GT(turnedAway, 0);
    good.send("< send 321 1 AB >");
    CAN_MSG m{};
    ASSERT_EQ(CAN_Port_Receive(peer, &m, 5000, nullptr), CAN_OK);
    EXPECT_EQ(m.ID, 0x321u);
    crowd.clear();
    CAN_Port_Close(peer);

    const std::string text = serve.stop();
    for (const char* reason : {"not the protocol", "longer than 256", "16 refused commands", "did not read"})
        EXPECT_NE(text.find(reason), std::string::npos) << reason << " in " << text;
    // The one frame sent for clients is the good client's 0x321; nothing from the clients cut off
    // may be counted.
    EXPECT_NE(text.find(std::to_string(kFlood) + " frames received, 1 sent for clients, 0 not sent, 0 dropped, 0 lost"),
              std::string::npos)
        << text;
}

TEST(SocketcandBinding, APortThroughServeSendsReceivesAndLosesItsBusWithTheReason) {
    const std::string bus = ownBus();
    Serve serve("virtual:" + bus);
    ASSERT_GT(serve.port(), 0);
    CAN_PORT* peer = openPort("virtual:" + bus);
    CAN_PORT* remote = openPort("socketcand://127.0.0.1:" + std::to_string(serve.port()) + "/" + bus);
    ASSERT_NE(remote, nullptr);
    CAN_PORT_INFO info{};
    ASSERT_EQ(CAN_Port_GetInfo(remote, &info), CAN_OK);
    EXPECT_EQ(info.Kind, CAN_KIND_SOCKETCAND);
    EXPECT_EQ(std::string(info.Binding), "socketcand://127.0.0.1:" + std::to_string(serve.port()) + "/" + bus);

    // A standard frame, an extended one without data, a remote one with a DLC but no data, and one
    // with all eight bytes.
    const std::vector<CAN_MSG> frames = {frame(0x123, false, {0x11, 0x22}), frame(0x1FFFFFFF, true, {}),
                                         frame(0x7FF, false, {}, true, 5), frame(0x1AAAAAAA, true, {1, 2, 3, 4, 5, 6, 7, 8})};
    // An ASSERT in here leaves only the lambda, so the thread still ends and can be joined.
    std::thread receiver([&] {
        for (const CAN_MSG& want : frames) {
            CAN_MSG m{};
            ASSERT_EQ(CAN_Port_Receive(peer, &m, 5000, nullptr), CAN_OK);
            EXPECT_EQ(std::memcmp(&m, &want, sizeof m), 0) << std::hex << m.ID;
        }
    });
    for (const CAN_MSG& m : frames)
        EXPECT_EQ(CAN_Port_Send(remote, &m), CAN_OK);
    receiver.join();
    for (const CAN_MSG& m : frames)
        ASSERT_TRUE(sendTaken(peer, m));
    for (const CAN_MSG& want : frames) {
        CAN_MSG m{};
        // Starts at 0, so a receive that sets no time fails the check below.
        uint64_t timeNs = 0;
        ASSERT_EQ(CAN_Port_Receive(remote, &m, 5000, &timeNs), CAN_OK);
        EXPECT_EQ(std::memcmp(&m, &want, sizeof m), 0) << std::hex << m.ID;
        EXPECT_GT(timeNs, 0u);
    }
    char why[256] = "";
    EXPECT_EQ(CAN_Port_SetCANSpeedEx(remote, 12, why, sizeof why), CAN_FAILED);
    EXPECT_NE(std::string(why).find("set on its server"), std::string::npos) << why;

    // The server ends: a waiting receive fails, and so does every call after it.
    std::thread stopper([&] {
        // Gives the main thread time to be waiting in its receive before the server goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        serve.stop();
    });
    CAN_MSG m{};
    EXPECT_EQ(CAN_Port_Receive(remote, &m, 10000, nullptr), CAN_FAILED);
    stopper.join();
    EXPECT_EQ(CAN_Port_Send(remote, &frames[0]), CAN_FAILED);
    // Starts at -1, so the 0 expected below must have been written by the call.
    int32_t errnum = -1;
    ASSERT_EQ(CAN_Port_GetLastError(remote, &errnum, why, sizeof why), CAN_OK);
    EXPECT_NE(std::string(why).find("closed the connection"), std::string::npos) << why;
    EXPECT_EQ(errnum, 0);
    CAN_Port_Close(remote);
    CAN_Port_Close(peer);
}

} // namespace
