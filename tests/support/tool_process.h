// SPDX-License-Identifier: MIT
// A qbe2650-can process run by a test: its standard output and error are collected
// while it runs; the test can wait for a text on either, interrupt it, and take its exit
// status. The program that includes this is built with QBE2650_CAN_TOOL (the target
// qbe_tool_support).
#pragma once

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qbe::test {

class ToolProcess {
  public:
    explicit ToolProcess(const std::vector<std::string>& args, const std::string& program = QBE2650_CAN_TOOL) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int r = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (r != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(r));
    }

    ~ToolProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Waits until standard error holds `count` lines containing `text`; false after 10 s.
    bool waitForError(const std::string& text, int count = 1) {
        return waitFor([&] { return occurrences(err, text) >= count; });
    }

    // Waits until standard output holds `count` occurrences of `text`; false after 10 s.
    bool waitForOutput(const std::string& text, int count = 1) {
        return waitFor([&] { return occurrences(out, text) >= count; });
    }

    void interrupt() { ::kill(pid_, SIGINT); }
    pid_t pid() const { return pid_; }

    // Waits for the process to end (killing it after 20 s) and returns its exit status,
    // -1 when it did not exit by itself.
    int finish() {
        waitFor([] { return false; }, true);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 200 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
            ::usleep(10000);
        if (ended != pid_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out, err;

  private:
    static int occurrences(const std::string& haystack, const std::string& text) {
        int n = 0;
        for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
            ++n;
        return n;
    }

    // Reads both pipes until `done` holds, or both reach end of file when `toEnd`.
    template <typename Done> bool waitFor(Done done, bool toEnd = false) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(toEnd ? 20 : 10);
        bool outOpen = true, errOpen = true;
        while (!done() && (outOpen || errOpen)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
            if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
            if (p[0].revents) outOpen = readInto(out_, out);
            if (p[1].revents) errOpen = readInto(err_, err);
        }
        return done();
    }

    static bool readInto(int fd, std::string& text) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        text.append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

} // namespace qbe::test
