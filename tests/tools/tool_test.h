// SPDX-License-Identifier: MIT
// What the tests of qbe2650-can's commands share: a fixture that names buses of the test's
// own and reads a dump's log lines, the tool run by a shell, an environment variable set
// for the tools a test starts, and a scratch folder.
#pragma once

#include "tool_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using qbe::test::ToolProcess;

// The tool run by a shell, for redirections and pipelines: `script` names it "$T".
inline std::unique_ptr<ToolProcess> shell(const std::string& script) {
    return std::make_unique<ToolProcess>(std::vector<std::string>{"-c", "T=" QBE2650_CAN_TOOL "; " + script},
                                         "/bin/sh");
}

class ToolTest : public ::testing::Test {
  protected:
    // A bus name of this test alone.
    static std::string bus(const std::string& suffix = "") {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return "virtual:" + std::string(info->name()) + suffix + "-" + std::to_string(::getpid());
    }

    // A dump of `count` frames on `binding`, connected when this returns.
    static std::unique_ptr<ToolProcess> startDump(const std::string& binding, int count) {
        auto dump = std::make_unique<ToolProcess>(std::vector<std::string>{"dump", "-L", binding, "-n", std::to_string(count)});
        EXPECT_TRUE(dump->waitForError("connected to")) << dump->err;
        return dump;
    }

    static int run(const std::vector<std::string>& args, std::string* err = nullptr) {
        ToolProcess p(args);
        const int status = p.finish();
        if (err) *err = p.err;
        return status;
    }

    // The frames of a dump's log lines, each line checked against the log format
    // "(SECONDS.MICROS) NAME FRAME".
    static std::vector<std::string> framesOf(const std::string& log, const std::string& name) {
        static const std::regex line(R"(\(\d+\.\d{6}\) ([^ ]+) ([0-9A-F]{3}|[0-9A-F]{8})#(R[0-8]?|([0-9A-F]{2})*))");
        std::vector<std::string> frames;
        std::istringstream in(log);
        std::string text;
        while (std::getline(in, text)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(text, m, line)) << "not a log line: " << text;
            EXPECT_EQ(m[1], name) << text;
            frames.push_back(text.substr(text.rfind(' ') + 1));
        }
        return frames;
    }

    static std::string nameOf(const std::string& binding) { return binding.substr(binding.find(':') + 1); }
};

// The times of a dump's log lines, in microseconds.
inline std::vector<long long> timesOf(const std::string& log) {
    std::vector<long long> times;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t dot = line.find('.');
        times.push_back(std::stoll(line.substr(1, dot - 1)) * 1'000'000 + std::stoll(line.substr(dot + 1, 6)));
    }
    return times;
}

// Sets an environment variable for the tools a test starts, and restores it after.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

// A folder of its own for a test, removed at its end.
struct ScratchDir {
    ScratchDir() {
        char pattern[] = "/tmp/qbe-tool-test.XXXXXX";
        path = ::mkdtemp(pattern) ? pattern : "";
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& name) const {
        std::ostringstream text;
        text << std::ifstream(path + "/" + name).rdbuf();
        return text.str();
    }
    std::string path;
};
