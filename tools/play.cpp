// SPDX-License-Identifier: MIT
// qbe2650-can play: canplayer's replay of candump log files onto ports of the device
// library. Frames keep the log's spacing, measured from the first frame of each pass,
// unless -t asks for a fixed gap instead.
#include "candump_text.h"
#include "command_line.h"
#include "commands.h"
#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace qbe::tool {
namespace {

constexpr const char* kPlayHelp =
    "Usage: qbe2650-can play [options] [BINDING=LOGNAME]...\n"
    "Replays a candump log file (candump -L, qbe2650-can dump -L, python-can's logger)\n"
    "onto ports. BINDING=LOGNAME sends the frames logged on LOGNAME to BINDING (with its\n"
    "bit rate: BINDING@BITRATE=LOGNAME); frames of other names are left out. Without\n"
    "assignments each frame goes to the bus its name names: a SocketCAN interface of that\n"
    "name when the machine has one, the virtual bus of that name otherwise (so a log of\n"
    "'dump -L virtual:lab' plays back onto virtual:lab); a name with a colon is a binding.\n"
    "  -I FILE    the log file (default: standard input)\n"
    "  -l N|i     play it N times, or for ever (i)\n"
    "  -t         ignore the log's times: send with the gap of -g\n"
    "  -g MS      gap between frames with -t, in milliseconds (default 1)\n"
    "  -s SECS    skip gaps in the log's times longer than SECS seconds: the frame after\n"
    "             one goes out at once\n"
    "  -n COUNT   end after COUNT frames\n"
    "  -v         print each frame sent as canplayer does: the bus it went to, the name it\n"
    "             was logged on, and the frame\n"
    "  -x         accepted: a port never receives its own frames\n"
    QBE_TOOL_BITRATE_HELP
    QBE_TOOL_OLD_BITRATE_HELP
    "Comment lines (#) are skipped; another line that is not a log line of a CAN frame is\n"
    "reported and skipped. A full transmit queue is waited out. -i is refused: no\n"
    "interactive mode.\n"
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 done or interrupted, 1 a port or a frame failed, the file could not be\n"
    "read, it held nothing to play or -v's output could not be written, 2 a bad command\n"
    "line.\n";

struct Entry {
    uint64_t timeNs;
    size_t port; // index into the ports
    CAN_MSG msg;
    std::string name; // the name it was logged on
};

// Where frames go: a binding, and the bit rate its port is set to (-1: as it opens).
struct Target {
    Binding binding;
    int32_t bitRateCode = -1;
};

struct Settings {
    std::string file;
    uint64_t loops = 1; // 0: for ever
    bool ignoreTimes = false;
    double gapMs = 1;
    uint64_t limit = 0;
    uint64_t skipGapNs = 0; // -s; 0: every gap kept
    bool verbose = false;
    int32_t bitRateCode = -1;
    std::vector<std::pair<Target, std::string>> assignments; // where, log name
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
        case 's': {
            double seconds = 0;
            if (!parseDecimal(value, 1e9, seconds) || seconds <= 0)
                return usageError("play", "-s needs a number of seconds above 0: '" + value + "'");
            s.skipGapNs = static_cast<uint64_t>(seconds * 1e9);
            break;
        }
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
        Target target{{}, s.bitRateCode};
        std::string binding;
        if (!splitBitRate(word.substr(0, eq), binding, target.bitRateCode, error)) return usageError("play", error);
        BusArgument bus;
        if (!parseBusArgument(binding, bus, error) || !bus.filters.empty())
            return usageError("play", error.empty() ? "no filters in an assignment: '" + word + "'" : error);
        target.binding = bus.binding;
        s.assignments.emplace_back(target, word.substr(eq + 1));
    }
    return kExitOk;
}

// The binding a log's name plays onto without an assignment: a name with a colon is a
// binding itself; a bare name is the SocketCAN interface of that name when the library
// lists one as reachable, and the virtual bus of that name otherwise (what dump -L writes
// for virtual:NAME). What either binding means is the library's to say.
std::string bindingOfLogName(const std::string& name, const std::vector<CAN_PORT_INFO>& reachable) {
    if (name.find(':') != std::string::npos) return name;
    for (const CAN_PORT_INFO& info : reachable)
        if (info.Kind == CAN_KIND_SOCKETCAN && name == info.Name) return info.Binding;
    return "virtual:" + name;
}

// The log read line by line as the frames go out: each frame that goes somewhere, with
// the target it goes to (targets grow as names first appear).
class LogReader {
  public:
    LogReader(int fd, const Settings& s, std::vector<Target>& targets) : lines_(fd), s_(s), targets_(targets) {
        for (const auto& [target, name] : s.assignments)
            portOf_[name] = targetIndex(target);
    }

    // The next entry; false at the end of the log, when the command ended, or on a read
    // error (failed()).
    bool next(Entry& entry, const Stopper& stopper) {
        LineReader::Line input;
        for (;;) {
            const LineReader::Result got = lines_.next(input, stopper);
            if (got == LineReader::Result::Failed) failed_ = errno;
            if (got != LineReader::Result::Line) return false;
            if (input.overlong) {
                skipped(input.number, "longer than " + std::to_string(kMaxInputLine) + " characters");
                continue;
            }
            const std::string& text = input.text;
            // Blank lines and comments (# after any blanks) are skipped without a word.
            const size_t first = text.find_first_not_of(" \t");
            if (first == std::string::npos || text[first] == '#') continue;
            LogLine line;
            std::string error;
            if (!parseLogLine(text, line, error)) {
                skipped(input.number, error);
                continue;
            }
            ++logLines_;
            auto it = portOf_.find(line.name);
            if (it == portOf_.end()) {
                if (!s_.assignments.empty()) continue; // not assigned: left out
                if (!reachableKnown_) {
                    reachable_ = reachableBuses();
                    reachableKnown_ = true;
                }
                BusArgument bus;
                if (!parseBusArgument(bindingOfLogName(line.name, reachable_), bus, error)) {
                    skipped(input.number, error);
                    continue;
                }
                it = portOf_.emplace(line.name, targetIndex({bus.binding, s_.bitRateCode})).first;
            }
            entry = {line.timeNs, it->second, line.msg, line.name};
            return true;
        }
    }
    int failed() const { return failed_; }             // errno of a failed read, or 0
    uint64_t logLines() const { return logLines_; }   // frames read, assigned or not

  private:
    size_t targetIndex(const Target& t) {
        const auto [it, added] = indexOfBinding_.emplace(t.binding.text, targets_.size());
        if (added) targets_.push_back(t);
        return it->second;
    }
    void skipped(uint64_t number, const std::string& why) {
        std::fprintf(stderr, "%s: play: line %llu skipped: %s\n", kProgram, static_cast<unsigned long long>(number),
                     escaped(why).c_str());
    }

    LineReader lines_;
    const Settings& s_;
    std::vector<Target>& targets_;
    std::map<std::string, size_t> portOf_; // log name -> index into targets
    std::map<std::string, size_t> indexOfBinding_;
    std::vector<CAN_PORT_INFO> reachable_;
    bool reachableKnown_ = false;
    int failed_ = 0;
    uint64_t logLines_ = 0;
};

// A frame sent, as canplayer -v prints it: the bus it went to, the name it was logged on,
// and the frame in candump's long layout with standard identifiers in the 8 columns of
// an extended one: "vcan0 (can0)      123   [4]  DE AD BE EF".
std::string verboseLine(const std::string& busName, const Entry& e) {
    Layout layout;
    layout.extendedSeen = true;
    // The layout's line starts with two blanks before the (here empty) name and two
    // between the name and the identifier.
    // The log's name may hold any byte but a blank: it reaches the terminal escaped.
    return busName + " (" + escaped(e.name) + ") " + formatHumanLine(layout, "", e.msg, 0, 0, 0).substr(4);
}

} // namespace

int runPlay(int argc, char** argv) {
    Arguments args;
    std::string error;
    Settings s;
    if (!takeBitRateOption(argc, argv, s.bitRateCode, error)) return usageError("play", error);
    if (!splitArguments(argc, argv, "Ilgnbs", args, error, "tvix")) return usageError("play", error);
    if (args.help) return printHelp(kPlayHelp);
    if (const int status = parsePlay(args, s); status != kExitOk) return status;

    int in = STDIN_FILENO;
    if (!s.file.empty() && s.file != "-") {
        // Not blocking: a FIFO without a writer yet is waited for in the reader's slices.
        in = ::open(s.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (in < 0) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, escaped(s.file).c_str(), std::strerror(errno));
            return kExitFailed;
        }
    }
    std::vector<Target> targets;
    LogReader reader(in, s, targets);

    uint64_t sent = 0;
    int status = kExitOk;
    bool interrupted = false;
    std::vector<CAN_PORT*> ports;
    CheckedOutput out;
    {
        // A reader of -v's lines that has gone ends the play (a tick every 100 ms sees it
        // while the play waits for a frame's time), with the summary.
        std::signal(SIGPIPE, SIG_IGN);
        Stopper stopper([verbose = s.verbose, &out] {
            if (verbose && out.readerGone()) raise(SIGTERM); // taken by the stopper's wait
        });
        // The ports of the targets known so far (all of them when assigned), opened
        // before the first frame goes; a name that first appears later opens its port then.
        auto openPorts = [&] {
            bool opened = true;
            while (opened && ports.size() < targets.size()) {
                const Target& t = targets[ports.size()];
                ports.push_back(openCommandPort(t.binding.text, "play", t.bitRateCode));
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
        uint64_t firstNs = 0, previousNs = 0, skippedNs = 0;
        // Sends one entry at its time (the k-th of its pass); false once the play ends.
        auto play = [&](const Entry& e, uint64_t k, uint64_t pass) {
            if (k == 0) {
                firstNs = previousNs = e.timeNs;
                skippedNs = 0;
            }
            // -s: a gap longer than it is left out of the times from here on.
            if (s.skipGapNs > 0 && e.timeNs > previousNs && e.timeNs - previousNs > s.skipGapNs)
                skippedNs += e.timeNs - previousNs;
            previousNs = std::max(previousNs, e.timeNs);
            if (k > 0 || pass > 0) {
                timespec when = start;
                if (s.ignoreTimes) {
                    when = monotonicNow();
                    addNanoseconds(when, static_cast<uint64_t>(s.gapMs * 1e6));
                } else {
                    const uint64_t since = e.timeNs > firstNs ? e.timeNs - firstNs : 0;
                    addNanoseconds(when, since > skippedNs ? since - skippedNs : 0);
                }
                if (!stopper.sleepUntil(when)) return false;
            }
            // The lines of the frames already sent do not wait for a full queue: they go
            // to their reader first (a reader that has gone ends the play here).
            const int32_t result = sendUntilTaken(ports[e.port], e.msg, stopper, {.flushOutput = &out});
            if (result != CAN_OK && result != CAN_SEND_PENDING) {
                if (stopper.stopped()) return false;
                char text[kFrameTextMax + 1] = {};
                formatFrame(e.msg, text);
                std::fprintf(stderr, "%s: %s not sent on %s: result %s\n", kProgram, text,
                             escaped(targets[e.port].binding.text).c_str(), describeSendResult(result).c_str());
                status = kExitFailed;
                return false;
            }
            ++sent;
            // The spacing counts from when the first frame went out, so that a slow first
            // send (a bus still being set up, a loaded machine) does not shorten the gaps
            // after it.
            if (k == 0) start = monotonicNow();
            if (s.verbose) {
                const std::string line = verboseLine(targets[e.port].binding.name, e);
                // Line by line when paced; in blocks at full speed.
                if (!out.write(line, !s.ignoreTimes || s.gapMs > 0)) stopper.stop();
            }
            return !stopper.stopped() && (s.limit == 0 || sent < s.limit);
        };
        Entry e{};
        for (uint64_t k = 0; status == kExitOk && !stopper.stopped() && (s.limit == 0 || sent < s.limit) &&
                             reader.next(e, stopper);
             ++k) {
            if (!openPorts()) {
                status = kExitFailed;
                break;
            }
            if (again) kept.push_back(e);
            if (!play(e, k, 0)) break;
        }
        if (reader.failed()) {
            std::fprintf(stderr, "%s: cannot read the log: %s\n", kProgram, std::strerror(reader.failed()));
            status = kExitFailed;
        }
        for (uint64_t pass = 1; again && status == kExitOk && !kept.empty() && (s.loops == 0 || pass < s.loops) &&
                                !stopper.stopped() && (s.limit == 0 || sent < s.limit);
             ++pass) {
            for (size_t k = 0; k < kept.size(); ++k)
                if (!play(kept[k], k, pass)) break;
        }
        interrupted = stopper.stopped();
        // A frame that answered 2 goes out when it can: those still waiting when a port
        // closes are dropped, and not counted as sent.
        for (CAN_PORT* port : ports)
            if (const int32_t left = port ? finishSending(port) : 0; left > 0)
                sent -= std::min<uint64_t>(sent, static_cast<uint64_t>(left));
        for (CAN_PORT* port : ports)
            if (port) CAN_Port_Close(port);
    }
    if (in != STDIN_FILENO) ::close(in);
    if (out.finish() != kExitOk) status = kExitFailed;
    std::fprintf(stderr, "%s: play: %llu frames sent\n", kProgram, static_cast<unsigned long long>(sent));
    // An input that ended without a frame to play (another tool's format, or no line of
    // the names assigned) is a failure, not a replay.
    if (status == kExitOk && sent == 0 && !interrupted) {
        if (reader.logLines() == 0)
            std::fprintf(stderr, "%s: play: nothing to play: the input holds no log line of a CAN frame\n", kProgram);
        else
            std::fprintf(stderr, "%s: play: nothing to play: no frame of the names assigned\n", kProgram);
        status = kExitFailed;
    }
    return status;
}

} // namespace qbe::tool
