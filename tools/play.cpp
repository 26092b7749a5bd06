// SPDX-License-Identifier: MIT
// qbe2650-can play: canplayer's replay of candump log files onto ports of the device
// library. Frames keep the log's spacing, measured from the first frame of each pass,
// unless -t asks for a fixed gap instead.
#include "candump_text.h"
#include "command_line.h"
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <unistd.h>

namespace qbe::tool {
namespace {

constexpr const char* kPlayHelp =
    "Usage: qbe2650-can play [options] [BINDING=LOGNAME]...\n"
    "Replays a candump log file (candump -L, qbe2650-can dump -L, python-can's logger)\n"
    "onto ports. BINDING=LOGNAME sends the frames logged on LOGNAME to BINDING; frames of\n"
    "other names are left out. Without assignments each frame goes to the binding its\n"
    "name is (a bare name is an interface name).\n"
    "  -I FILE    the log file (default: standard input)\n"
    "  -l N|i     play it N times, or for ever (i)\n"
    "  -t         ignore the log's times: send with the gap of -g\n"
    "  -g MS      gap between frames with -t, in milliseconds (default 1)\n"
    "  -n COUNT   end after COUNT frames\n"
    "  -v         print each frame sent, as a log line\n"
    "  -x         accepted: a port never receives its own frames\n"
    QBE_TOOL_BITRATE_HELP
    "Comment lines (#) are skipped; another line that is not a log line of a CAN frame is\n"
    "reported and skipped. A full transmit queue is waited out. -i and -s are refused: no\n"
    "interactive mode, no gap skipping.\n"
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 done or interrupted, 1 a port or a frame failed or the file could not be\n"
    "read, 2 a bad command line.\n";

struct Entry {
    uint64_t timeNs;
    size_t port; // index into the ports
    CAN_MSG msg;
};

struct Settings {
    std::string file;
    uint64_t loops = 1; // 0: for ever
    bool ignoreTimes = false;
    double gapMs = 1;
    uint64_t limit = 0;
    bool verbose = false;
    int32_t bitRateCode = -1;
    std::vector<std::pair<Binding, std::string>> assignments; // binding, log name
};

int parsePlay(const Arguments& args, Settings& s) {
    std::string error;
    for (const auto& [letter, value] : args.options) {
        switch (letter) {
        case 'I': s.file = value; break;
        case 'l':
            if (value == "i") s.loops = 0;
            else if (!parseCount(value, s.loops)) return usageError("play", "-l needs a count or i: '" + value + "'");
            break;
        case 't': s.ignoreTimes = true; break;
        case 'g':
            if (!parseDecimal(value, 3600e3, s.gapMs)) return usageError("play", "-g needs milliseconds: '" + value + "'");
            break;
        case 'n':
            if (!parseCount(value, s.limit)) return usageError("play", "-n needs a count of frames, 1 or more: '" + value + "'");
            break;
        case 'v': s.verbose = true; break;
        case 'i': return usageError("play", "-i: no interactive mode");
        case 's': return usageError("play", "-s: gaps in the log are kept as they are");
        case 'x': break; // a port never receives its own frames: nothing to turn off
        case 'b':
            if (!parseBitRate(value, s.bitRateCode, error)) return usageError("play", error);
            break;
        }
    }
    for (const std::string& word : args.words) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == word.size())
            return usageError("play", "expected BINDING=LOGNAME: '" + word + "'");
        BusArgument bus;
        if (!parseBusArgument(word.substr(0, eq), bus, error) || !bus.filters.empty())
            return usageError("play", error.empty() ? "no filters in an assignment: '" + word + "'" : error);
        s.assignments.emplace_back(bus.binding, word.substr(eq + 1));
    }
    return kExitOk;
}

// The frames of the log that go somewhere, with the bindings they go to.
bool readLog(std::istream& in, const Settings& s, std::vector<Entry>& entries, std::vector<Binding>& bindings) {
    std::map<std::string, size_t> portOf; // log name -> index into bindings
    std::map<std::string, size_t> indexOfBinding;
    auto bindingIndex = [&](const Binding& b) {
        const auto [it, added] = indexOfBinding.emplace(b.text, bindings.size());
        if (added) bindings.push_back(b);
        return it->second;
    };
    for (const auto& [binding, name] : s.assignments)
        portOf[name] = bindingIndex(binding);
    std::string text;
    uint64_t number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // Blank lines and comments (# after any blanks) are skipped without a word.
        const size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#') continue;
        LogLine line;
        std::string error;
        if (!parseLogLine(text, line, error)) {
            std::fprintf(stderr, "%s: play: line %llu skipped: %s\n", kProgram, static_cast<unsigned long long>(number),
                         error.c_str());
            continue;
        }
        auto it = portOf.find(line.name);
        if (it == portOf.end()) {
            if (!s.assignments.empty()) continue; // not assigned: left out
            BusArgument bus;
            if (!parseBusArgument(line.name, bus, error)) {
                std::fprintf(stderr, "%s: play: line %llu skipped: %s\n", kProgram,
                             static_cast<unsigned long long>(number), error.c_str());
                continue;
            }
            it = portOf.emplace(line.name, bindingIndex(bus.binding)).first;
        }
        entries.push_back({line.timeNs, it->second, line.msg});
    }
    return !in.bad();
}

void addNanoseconds(timespec& t, uint64_t ns) {
    const uint64_t total = static_cast<uint64_t>(t.tv_nsec) + ns;
    t.tv_sec += static_cast<time_t>(total / 1'000'000'000);
    t.tv_nsec = static_cast<long>(total % 1'000'000'000);
}

} // namespace

int runPlay(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "Ilgnb", args, error, "tvisx")) return usageError("play", error);
    if (args.help) return printHelp(kPlayHelp);
    Settings s;
    if (const int status = parsePlay(args, s); status != kExitOk) return status;

    std::vector<Entry> entries;
    std::vector<Binding> bindings;
    bool read = false;
    if (s.file.empty() || s.file == "-") {
        read = readLog(std::cin, s, entries, bindings);
    } else {
        std::ifstream in(s.file);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, s.file.c_str(), std::strerror(errno));
            return kExitFailed;
        }
        read = readLog(in, s, entries, bindings);
    }
    if (!read) {
        std::fprintf(stderr, "%s: cannot read the log\n", kProgram);
        return kExitFailed;
    }

    uint64_t sent = 0;
    int status = kExitOk;
    std::vector<CAN_PORT*> ports(bindings.size(), nullptr);
    {
        Stopper stopper(-1, {}, {}, false);
        bool opened = true;
        for (size_t i = 0; i < bindings.size() && opened; ++i)
            opened = (ports[i] = openCommandPort(bindings[i].text, "play", s.bitRateCode)) != nullptr;
        if (!opened) status = kExitFailed;
        for (uint64_t pass = 0; status == kExitOk && !entries.empty() && (s.loops == 0 || pass < s.loops) &&
                                !stopper.stopped() && (s.limit == 0 || sent < s.limit);
             ++pass) {
            const timespec start = monotonicNow();
            const uint64_t firstNs = entries.front().timeNs;
            for (size_t k = 0; k < entries.size() && !stopper.stopped() && (s.limit == 0 || sent < s.limit); ++k) {
                const Entry& e = entries[k];
                if (k > 0 || pass > 0) {
                    timespec when = start;
                    if (s.ignoreTimes) {
                        when = monotonicNow();
                        addNanoseconds(when, static_cast<uint64_t>(s.gapMs * 1e6));
                    } else {
                        addNanoseconds(when, e.timeNs > firstNs ? e.timeNs - firstNs : 0);
                    }
                    if (!stopper.sleepUntil(when)) break;
                }
                int32_t result = CAN_Port_Send(ports[e.port], &e.msg);
                for (long pauseUs = 20; result == CAN_SEND_FULL && !stopper.stopped();
                     pauseUs = std::min(pauseUs * 2, 2000L)) {
                    ::usleep(static_cast<useconds_t>(pauseUs));
                    result = CAN_Port_Send(ports[e.port], &e.msg);
                }
                if (result != CAN_OK && result != CAN_SEND_PENDING) {
                    if (stopper.stopped()) break;
                    char text[kFrameTextMax + 1] = {};
                    formatFrame(e.msg, text);
                    std::fprintf(stderr, "%s: %s not sent on %s: result %s\n", kProgram, text,
                                 bindings[e.port].text.c_str(), describeSendResult(result).c_str());
                    status = kExitFailed;
                    break;
                }
                ++sent;
                if (s.verbose) {
                    char line[kLogLineMax];
                    const size_t len = formatLogLine(e.timeNs, bindings[e.port].name, e.msg, line);
                    std::fwrite(line, 1, len, stdout);
                }
            }
        }
        for (CAN_PORT* port : ports)
            if (port) CAN_Port_Close(port);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s: play: %llu frames sent\n", kProgram, static_cast<unsigned long long>(sent));
    return status;
}

} // namespace qbe::tool
