// SPDX-License-Identifier: MIT
// A can_peer process driven over pipes: one command line in, one answer line out. The
// program that includes this is built with CAN_PEER_PATH (the target qbe_peer_support).
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#ifdef QT_CORE_LIB
#include <QByteArray>
#include <QtGlobal>
#endif

extern char** environ;

namespace qbe::test {

// Sets a variable of this process's environment. Under Qt Test a watchdog thread reads the
// environment at each test function's start, under Qt's environment lock; a bare setenv
// beside it can move the table it is reading, so a Qt program takes that lock too.
inline void SetVariable(const char* name, const std::string& value) {
#ifdef QT_CORE_LIB
    qputenv(name, QByteArray::fromStdString(value));
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// Binds port 4 and port 6 of this process, and of the peers it starts from now on
// ("virtual:NAME", "socketcan:IFNAME"): two interfaces wired to one bus, or one bus.
inline void BindPorts(const std::string& port4, const std::string& port6) {
    SetVariable("QBE2650_CAN_PORT4", port4);
    SetVariable("QBE2650_CAN_PORT6", port6);
}

inline void BindBothPorts(const std::string& bus) { BindPorts(bus, bus); }

class PeerProcess {
  public:
    // Starts can_peer with this process's environment.
    PeerProcess() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(CAN_PEER_PATH), nullptr};
        const int r = posix_spawn(&pid_, CAN_PEER_PATH, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
        if (r != 0) throw std::runtime_error(std::string("cannot start can_peer: ") + std::strerror(r));
    }

    ~PeerProcess() {
        if (pid_ > 0) {
            writeLine("quit");
            ::close(toPeer_);
            for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                ::usleep(10000);
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) kill9();
        } else {
            ::close(toPeer_);
        }
        ::close(fromPeer_);
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Sends one command and returns its answer ("<no answer>" when none came in time).
    std::string cmd(const std::string& line, int timeoutMs = 30000) {
        if (!writeLine(line)) return "<peer gone>";
        return readLine(timeoutMs);
    }

    // Sends one command without waiting for its answer.
    void post(const std::string& line) { writeLine(line); }

    // The answer to the oldest command sent with post() and not answered yet.
    std::string reply(int timeoutMs = 30000) { return readLine(timeoutMs); }

    // For commands whose answer is a result code.
    int result(const std::string& line) {
        const std::string answer = cmd(line);
        try {
            return std::stoi(answer);
        } catch (...) {
            return -1000;
        }
    }

    void kill9() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

  private:
    bool writeLine(const std::string& line) {
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(toPeer_, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    std::string readLine(int timeoutMs) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fromPeer_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return "<no answer>";
            char chunk[4096];
            const ssize_t n = ::read(fromPeer_, chunk, sizeof chunk);
            if (n <= 0) return "<peer gone>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffer_;
};

// For the benchmarks: a can_peer process connected to `port`, or null after saying on
// standard error why not.
inline std::unique_ptr<PeerProcess> StartConnectedPeer(int port) {
    std::unique_ptr<PeerProcess> peer;
    try {
        peer = std::make_unique<PeerProcess>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    if (peer && peer->cmd("connect " + std::to_string(port)) == "1") return peer;
    std::fprintf(stderr, "cannot start a peer connected to port %d\n", port);
    return nullptr;
}

} // namespace qbe::test
