// SPDX-License-Identifier: MIT
// qbe2650-can play: canplayer's replay of candump log files onto ports of the device
// library. Frames keep the log's spacing, measured from the first frame of each pass,
// unless -t asks for a fixed gap instead.
#include "candump_text.h"
#include "command_line.h"
#include "commands.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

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

// A line longer than this is not a log line; it is skipped up to its end, unkept.
constexpr size_t kMaxLine = 256;

// The log read line by line as the frames go out: each frame that goes somewhere, with
// the binding it goes to (bindings grow as names first appear).
class LogReader {
  public:
    LogReader(FILE* in, const Settings& s, std::vector<Binding>& bindings) : in_(in), s_(s), bindings_(bindings) {
        for (const auto& [binding, name] : s.assignments)
            portOf_[name] = bindingIndex(binding);
    }

    // The next entry; false at the end of the log (or a read error: failed()).
    bool next(Entry& entry) {
        std::string text;
        bool overlong = false;
        for (;;) {
            text.clear();
            overlong = false;
            int c = 0;
            while ((c = std::getc(in_)) != EOF && c != '\n') {
                if (text.size() < kMaxLine)
                    text.push_back(static_cast<char>(c));
                else
                    overlong = true;
            }
            if (c == EOF && text.empty() && !overlong) return false;
            ++number_;
            if (overlong) {
                skipped("longer than " + std::to_string(kMaxLine) + " characters");
                continue;
            }
            if (!text.empty() && text.back() == '\r') text.pop_back();
            // Blank lines and comments (# after any blanks) are skipped without a word.
            const size_t first = text.find_first_not_of(" \t");
            if (first == std::string::npos || text[first] == '#') continue;
            LogLine line;
            std::string error;
            if (!parseLogLine(text, line, error)) {
                skipped(error);
                continue;
            }
            auto it = portOf_.find(line.name);
            if (it == portOf_.end()) {
                if (!s_.assignments.empty()) continue; // not assigned: left out
                BusArgument bus;
                if (!parseBusArgument(line.name, bus, error)) {
                    skipped(error);
                    continue;
                }
                it = portOf_.emplace(line.name, bindingIndex(bus.binding)).first;
            }
            entry = {line.timeNs, it->second, line.msg};
            return true;
        }
    }
    bool failed() const { return std::ferror(in_) != 0; }

  private:
    size_t bindingIndex(const Binding& b) {
        const auto [it, added] = indexOfBinding_.emplace(b.text, bindings_.size());
        if (added) bindings_.push_back(b);
        return it->second;
    }
    void skipped(const std::string& why) {
        std::fprintf(stderr, "%s: play: line %llu skipped: %s\n", kProgram, static_cast<unsigned long long>(number_),
                     escaped(why).c_str());
    }

    FILE* in_;
    const Settings& s_;
    std::vector<Binding>& bindings_;
    std::map<std::string, size_t> portOf_; // log name -> index into bindings
    std::map<std::string, size_t> indexOfBinding_;
    uint64_t number_ = 0;
};

} // namespace

int runPlay(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "Ilgnb", args, error, "tvisx")) return usageError("play", error);
    if (args.help) return printHelp(kPlayHelp);
    Settings s;
    if (const int status = parsePlay(args, s); status != kExitOk) return status;

    FILE* in = stdin;
    if (!s.file.empty() && s.file != "-") {
        in = std::fopen(s.file.c_str(), "r");
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, s.file.c_str(), std::strerror(errno));
            return kExitFailed;
        }
    }
    std::vector<Binding> bindings;
    LogReader reader(in, s, bindings);

    uint64_t sent = 0;
    int status = kExitOk;
    std::vector<CAN_PORT*> ports;
    {
        // A reader of -v's lines that has gone ends the play (a tick every 100 ms sees it
        // while the play waits for a frame's time), with the summary.
        std::signal(SIGPIPE, SIG_IGN);
        Stopper stopper([verbose = s.verbose] {
            if (verbose && outputReaderGone()) raise(SIGTERM); // taken by the stopper's wait
        });
        // The ports of the bindings known so far (all of them when assigned), opened
        // before the first frame goes; a name that first appears later opens its port then.
        auto openPorts = [&] {
            bool opened = true;
            while (opened && ports.size() < bindings.size()) {
                ports.push_back(openCommandPort(bindings[ports.size()].text, "play", s.bitRateCode));
                opened = ports.back() != nullptr;
            }
            return opened;
        };
        if (!openPorts()) status = kExitFailed;
        // The first pass plays the log as it is read; further passes (-l) play what it
        // kept of the first.
        const bool again = s.loops != 1;
        std::vector<Entry> kept;
        timespec start{};
        uint64_t firstNs = 0;
        // Sends one entry at its time (the k-th of its pass); false once the play ends.
        auto play = [&](const Entry& e, uint64_t k, uint64_t pass) {
            if (k == 0) {
                start = monotonicNow();
                firstNs = e.timeNs;
            }
            if (k > 0 || pass > 0) {
                timespec when = start;
                if (s.ignoreTimes) {
                    when = monotonicNow();
                    addNanoseconds(when, static_cast<uint64_t>(s.gapMs * 1e6));
                } else {
                    addNanoseconds(when, e.timeNs > firstNs ? e.timeNs - firstNs : 0);
                }
                if (!stopper.sleepUntil(when)) return false;
            }
            // The lines of the frames already sent do not wait for a full queue: they go
            // to their reader first (a reader that has gone ends the play here).
            const int32_t result = sendUntilTaken(ports[e.port], e.msg, stopper, {.flushOutput = true});
            if (result != CAN_OK && result != CAN_SEND_PENDING) {
                if (stopper.stopped()) return false;
                char text[kFrameTextMax + 1] = {};
                formatFrame(e.msg, text);
                std::fprintf(stderr, "%s: %s not sent on %s: result %s\n", kProgram, text,
                             escaped(bindings[e.port].text).c_str(), describeSendResult(result).c_str());
                status = kExitFailed;
                return false;
            }
            ++sent;
            if (s.verbose) {
                char line[kLogLineMax];
                const size_t len = formatLogLine(e.timeNs, bindings[e.port].name, e.msg, line);
                // Line by line when paced; in blocks at full speed.
                if (std::fwrite(line, 1, len, stdout) != len ||
                    ((!s.ignoreTimes || s.gapMs > 0) && std::fflush(stdout) != 0))
                    stopper.stop();
            }
            return !stopper.stopped() && (s.limit == 0 || sent < s.limit);
        };
        Entry e{};
        for (uint64_t k = 0; status == kExitOk && !stopper.stopped() && (s.limit == 0 || sent < s.limit) &&
                             reader.next(e);
             ++k) {
            if (!openPorts()) {
                status = kExitFailed;
                break;
            }
            if (again) kept.push_back(e);
            if (!play(e, k, 0)) break;
        }
        if (reader.failed()) {
            std::fprintf(stderr, "%s: cannot read the log\n", kProgram);
            status = kExitFailed;
        }
        for (uint64_t pass = 1; again && status == kExitOk && !kept.empty() && (s.loops == 0 || pass < s.loops) &&
                                !stopper.stopped() && (s.limit == 0 || sent < s.limit);
             ++pass) {
            for (size_t k = 0; k < kept.size(); ++k)
                if (!play(kept[k], k, pass)) break;
        }
        for (CAN_PORT* port : ports)
            if (port) CAN_Port_Close(port);
    }
    if (in != stdin) std::fclose(in);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: play: %llu frames sent\n", kProgram, static_cast<unsigned long long>(sent));
    return status;
}

} // namespace qbe::tool
