// SPDX-License-Identifier: MIT
// qbe2650-can dump: candump's options and output for ports of the device library.
// Each binding is a port of this process, received on a thread of its own; lines go out
// under one lock, so that a line is never cut by another port's.
//
// Several bindings make one stream in the order of the frames' bus times: a frame is
// held until every other port has shown that it has nothing earlier to come (a frame of
// its own at that time or later, or an empty queue looked at since). A port whose thread
// has not been heard of for kHoldMs (starved, or stuck) holds up no one; a thread that
// waits for the output to take its word is not such a port, however long the output's
// reader keeps it waiting.
#include "can_facts.h"
#include "candump_text.h"
#include "command_line.h"
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <queue>
#include <unistd.h>

namespace qbe::tool {
namespace {

constexpr size_t kMaxBindings = 16;

constexpr const char* kDumpHelp =
    "Usage: qbe2650-can dump [options] BINDING[,FILTER]*...\n"
    "Prints the frames received on up to 16 bindings, with candump's options and output.\n"
    QBE_TOOL_BINDING_HELP
    "  any                every CAN interface of the machine now (as candump's any)\n"
    "Filters, hexadecimal, as candump takes them:\n"
    "  ID:MASK   passes a frame when its ID & MASK == ID & MASK\n"
    "  ID~MASK   passes a frame when its ID & MASK != ID & MASK\n"
    "  J         joins the filters: a frame must pass all of them, not one\n"
    "  #MASK     shows the error frames of these error classes (a SocketCAN\n"
    "            controller's; a virtual bus has none), whatever the ID filters\n"
    "  An ID of 8 digits is an extended one; bit 31 of the ID word marks an extended\n"
    "  frame, bit 30 a remote one.\n"
    "Options:\n"
    "  -t TYPE     timestamp: a absolute, d delta, z since the first frame, A absolute\n"
    "              with the date\n"
    "  -a          the data as text too\n"
    "  -x          extra columns (RX, and '- -' where CAN FD flags would be)\n"
    "  -c          colour per interface: -c the name, -cc the line from the name on,\n"
    "              -ccc the whole line (not in -L's format)\n"
    "  -L          candump's log format: (SECONDS.MICROSECONDS) NAME ID#DATA\n"
    "  -l          log to candump-YYYY-MM-DD_HHMMSS.log in the current folder (sets -s 2)\n"
    "  -s LEVEL    0 print frames (default), 1 or 2 print none\n"
    "  -n COUNT    end after COUNT frames\n"
    "  -T MSECS    end after MSECS without a frame\n"
    "  -d          report frames a full receive queue lost, as DROPCOUNT lines\n"
    "  -e          show every error frame (as #1FFFFFFF on each binding without a\n"
    "              #MASK), marked ERRORFRAME in the readable layout\n"
    QBE_TOOL_BITRATE_HELP
    "              (candump's -b, bridging, is the bridge command here)\n"
    "The time of a frame is when it was on the bus. At the end, the frames received and\n"
    "lost on each binding go to standard error. -H, -i, -r, -S and -D are refused:\n"
    "these buses have no hardware times, and no socket to tune.\n"
    "Exit status: 0 done or interrupted, 1 a port failed, 2 a bad command line.\n";

struct Settings {
    std::vector<BusArgument> buses;
    Layout layout;
    bool logFormat = false;
    bool logFile = false;
    int silent = 0;
    uint64_t limit = 0;
    long idleMs = -1;
    bool drops = false;
    int32_t bitRateCode = -1;
};

// "any[,FILTER]*": one argument per CAN interface the library says the machine has now,
// each with the same filters. False with `error` set when it has none.
bool expandAny(const std::string& word, std::vector<std::string>& out, std::string& error) {
    int32_t count = 0;
    if (CAN_Port_Reachable(nullptr, 0, &count) != CAN_OK) count = 0;
    std::vector<CAN_PORT_INFO> found(static_cast<size_t>(count));
    if (count > 0 && CAN_Port_Reachable(found.data(), count, &count) != CAN_OK) count = 0;
    found.resize(std::min(found.size(), static_cast<size_t>(count)));
    const std::string filters = word.substr(3);
    for (const CAN_PORT_INFO& info : found)
        if (info.Kind == CAN_KIND_SOCKETCAN) out.push_back(std::string(info.Binding) + filters);
    if (out.empty()) error = "any: this machine has no CAN interface now";
    return !out.empty();
}

int parseDump(const Arguments& args, Settings& s) {
    std::string error;
    bool silentGiven = false;
    for (const auto& [letter, value] : args.options) {
        switch (letter) {
        case 't':
            if (value == "a") s.layout.time = TimeStyle::Absolute;
            else if (value == "d") s.layout.time = TimeStyle::Delta;
            else if (value == "z") s.layout.time = TimeStyle::Zero;
            else if (value == "A") s.layout.time = TimeStyle::Date;
            else return usageError("dump", "-t takes a, d, z or A (-T MSECS ends the dump after a quiet time): '" + value + "'");
            break;
        case 'n':
            if (!parseCount(value, s.limit))
                return usageError("dump", "-n needs a count of frames, 1 or more: '" + value + "'");
            break;
        case 'T': {
            double ms = 0;
            if (!parseDecimal(value, 1e12, ms) || value.find('.') != std::string::npos)
                return usageError("dump", "-T needs a number of milliseconds: '" + value + "'");
            s.idleMs = static_cast<long>(ms);
            break;
        }
        case 's':
            if (value.size() != 1 || value[0] < '0' || value[0] > '2')
                return usageError("dump", "-s takes 0, 1 or 2: '" + value + "'");
            s.silent = value[0] - '0';
            silentGiven = true;
            break;
        case 'L': s.logFormat = true; break;
        case 'l': s.logFile = true; break;
        case 'a': s.layout.ascii = true; break;
        case 'x': s.layout.extra = true; break;
        case 'd': s.drops = true; break;
        case 'c': ++s.layout.colour; break;
        case 'b':
            if (!parseBitRate(value, s.bitRateCode, error)) return usageError("dump", error);
            break;
        case 'e': s.layout.errorFrames = true; break;
        case 'H': return usageError("dump", "-H: these buses have no hardware timestamps");
        case 'i': return usageError("dump", "-i: binary output is not offered by this dump");
        case 'S': return usageError("dump", "-S: swapped byte order is not offered by this dump");
        case 'r': return usageError("dump", "-r: a port has no socket buffer to size");
        case 'D': return usageError("dump", "-D: a port whose bus goes away ends the dump");
        }
    }
    if (s.logFile && !silentGiven) s.silent = 2;
    if (args.words.empty()) return usageError("dump", "dump needs at least one binding");
    std::vector<std::string> words;
    for (const std::string& word : args.words) {
        if (word == "any" || word.rfind("any,", 0) == 0) {
            if (!expandAny(word, words, error)) {
                std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
                return kExitFailed;
            }
        } else {
            words.push_back(word);
        }
    }
    if (words.size() > kMaxBindings) return usageError("dump", "dump takes at most 16 bindings");
    for (const std::string& word : words) {
        BusArgument bus;
        if (!parseBusArgument(word, bus, error)) return usageError("dump", error);
        s.layout.nameWidth = std::max<int>(s.layout.nameWidth, static_cast<int>(bus.binding.name.size()));
        s.buses.push_back(std::move(bus));
    }
    return kExitOk;
}

using facts::realtimeNs;

// "candump-2026-12-15_013211.log", created in the current folder. A file of that name is
// never written over nor shared (another dump may have started in the same second):
// "candump-2026-12-15_013211-2.log" then, and so on.
FILE* openLogFile(std::string& name) {
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "candump-%Y-%m-%d_%H%M%S", &local);
    for (int n = 1; n <= 1000; ++n) {
        name = std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "") + ".log";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FILE* file = ::fdopen(fd, "w");
            if (!file) ::close(fd);
            return file;
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

// How long a port's thread may go unheard of before the frames of the others stop
// waiting for it, in milliseconds; a frame taken from a port may have been on its bus up
// to kLateMs before the port last looked empty (its sender stamps it, then delivers it).
constexpr uint64_t kHoldMs = 1000;
constexpr uint64_t kLateMs = 20;
// How long a port's receive waits at most, so that a quiet port soon says it is quiet.
constexpr int32_t kMergeWaitMs = 10;

// The output and the counts of all ports, under one lock.
class Output {
  public:
    Output(const Settings& s, FILE* log)
        : s_(s), layout_(s.layout), log_(log), received_(s.buses.size()), lost_(s.buses.size()),
          seenUpTo_(s.buses.size(), 0), heard_(new Heard[s.buses.size()]) {
        for (size_t i = 0; i < s.buses.size(); ++i)
            heard_[i].atNs.store(realtimeNs());
    }

    // Several bindings: a frame taken from port `bus`, or (msg null) the word that its
    // queue was empty at `timeNs`. Writes every held frame whose turn has come; false
    // once the dump should end.
    bool merge(size_t bus, const CAN_MSG* msg, uint64_t timeNs) {
        heard_[bus].waiting.store(true);
        std::lock_guard lock(mutex_);
        heard_[bus].waiting.store(false);
        heard_[bus].atNs.store(realtimeNs());
        if (msg) {
            held_.push(Held{timeNs, order_++, bus, *msg});
            seenUpTo_[bus] = std::max(seenUpTo_[bus], timeNs);
        } else {
            seenUpTo_[bus] = std::max(seenUpTo_[bus], timeNs > kLateMs * 1'000'000 ? timeNs - kLateMs * 1'000'000 : 0);
        }
        const uint64_t safe = *std::min_element(seenUpTo_.begin(), seenUpTo_.end());
        while (!held_.empty() && !ended_ && (held_.top().timeNs <= safe || nobodyToWaitFor(held_.top().timeNs))) {
            const Held h = held_.top();
            held_.pop();
            writeFrame(h.bus, h.msg, h.timeNs);
        }
        return !ended_;
    }

    // At the end: the frames still held, in order.
    void flushHeld() {
        std::lock_guard lock(mutex_);
        while (!held_.empty() && !ended_) {
            const Held h = held_.top();
            held_.pop();
            writeFrame(h.bus, h.msg, h.timeNs);
        }
    }

    // False once the dump should end (count reached, or a write failed).
    bool frame(size_t bus, const CAN_MSG& msg, uint64_t timeNs) {
        std::lock_guard lock(mutex_);
        return writeFrame(bus, msg, timeNs);
    }

  private:
    struct Held {
        uint64_t timeNs;
        uint64_t order; // frames of one time keep the order they were taken in
        size_t bus;
        CAN_MSG msg;
        bool operator>(const Held& o) const { return timeNs != o.timeNs ? timeNs > o.timeNs : order > o.order; }
    };

    bool writeFrame(size_t bus, const CAN_MSG& received, uint64_t timeNs) {
        if (ended_) return false;
        // An error frame shows its identifier with the error flag, as candump does.
        CAN_MSG msg = received;
        if (msg.Reserved == CAN_MSG_ERROR_FRAME) msg.ID |= kErrorFrameFlag;
        const std::string& name = s_.buses[bus].binding.name;
        if (firstNs_ == 0) firstNs_ = timeNs;
        if (s_.silent == 0) {
            if (s_.logFormat) {
                char line[kLogLineMax];
                const size_t len = formatLogLine(timeNs, name, msg, line);
                write(stdout, line, len);
            } else {
                const std::string line =
                    formatHumanLine(layout_, name, msg, timeNs, previousNs_, firstNs_, colourSlot(bus));
                write(stdout, line.data(), line.size());
            }
        }
        if (log_) {
            char line[kLogLineMax];
            const size_t len = formatLogLine(timeNs, name, msg, line);
            write(log_, line, len);
        }
        previousNs_ = timeNs;
        lastFrame_ = monotonicNow();
        ++received_[bus];
        if (s_.limit != 0 && ++total_ >= s_.limit) ended_ = true;
        return !ended_;
    }

  public:

    // The port's lost count now; a DROPCOUNT line when it grew and -d asks for it.
    void lost(size_t bus, uint64_t count) {
        std::lock_guard lock(mutex_);
        if (count <= lost_[bus]) return;
        const uint64_t more = count - lost_[bus];
        lost_[bus] = count;
        if (!s_.drops) return;
        char line[160];
        const int n = std::snprintf(line, sizeof line, "DROPCOUNT: dropped %llu CAN frame%s on '%s' socket (total drops %llu)\n",
                                    static_cast<unsigned long long>(more), more > 1 ? "s" : "",
                                    s_.buses[bus].binding.name.c_str(), static_cast<unsigned long long>(count));
        write(stdout, line, static_cast<size_t>(n));
    }

    // Milliseconds since the last frame (or the start).
    double quietMs() {
        std::lock_guard lock(mutex_);
        return secondsSince(lastFrame_) * 1e3;
    }

    int writeErrno() {
        std::lock_guard lock(mutex_);
        return errno_;
    }
    void failed(int error) {
        std::lock_guard lock(mutex_);
        if (errno_ == 0) errno_ = error;
        ended_ = true;
    }
    uint64_t received(size_t bus) const { return received_[bus]; }
    uint64_t lostCount(size_t bus) const { return lost_[bus]; }

  private:
    // A binding's colour: the next one when its interface shows its first frame; the
    // same binding given twice (with other filters) keeps one colour.
    size_t colourSlot(size_t bus) {
        if (slots_.empty()) slots_.assign(s_.buses.size(), kNoSlot);
        if (slots_[bus] != kNoSlot) return slots_[bus];
        size_t slot = nextSlot_;
        for (size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i] != kNoSlot && s_.buses[i].binding.text == s_.buses[bus].binding.text) slot = slots_[i];
        if (slot == nextSlot_) ++nextSlot_;
        return slots_[bus] = slot;
    }

    void write(FILE* to, const char* text, size_t len) {
        const bool terminal = to == stdout && ::isatty(STDOUT_FILENO);
        if (std::fwrite(text, 1, len, to) != len || (terminal && std::fflush(to) != 0)) {
            if (errno_ == 0) errno_ = errno ? errno : EIO;
            ended_ = true;
        }
    }

    const Settings& s_;
    Layout layout_;
    FILE* log_;
    std::mutex mutex_;
    std::vector<uint64_t> received_, lost_;
    static constexpr size_t kNoSlot = SIZE_MAX;
    std::vector<size_t> slots_;
    size_t nextSlot_ = 0;
    uint64_t total_ = 0, previousNs_ = 0, firstNs_ = 0;
    timespec lastFrame_ = monotonicNow();
    bool ended_ = false;
    int errno_ = 0;
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
    uint64_t order_ = 0;
    std::vector<uint64_t> seenUpTo_; // per port: no frame earlier than this is still to come
    // Per port, outside the lock: when its thread last got the lock, and whether it waits
    // for it now.
    struct Heard {
        std::atomic<uint64_t> atNs{0};
        std::atomic<bool> waiting{false};
    };
    std::unique_ptr<Heard[]> heard_;

    // Under the lock: whether each port that may still have a frame before `timeNs` has
    // gone unheard of for kHoldMs without waiting for the lock.
    bool nobodyToWaitFor(uint64_t timeNs) const {
        const uint64_t now = realtimeNs();
        for (size_t i = 0; i < seenUpTo_.size(); ++i) {
            if (seenUpTo_[i] >= timeNs) continue;
            if (heard_[i].waiting.load() || now - heard_[i].atNs.load() < kHoldMs * 1'000'000) return false;
        }
        return true;
    }
};

} // namespace

int runDump(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "tnTsb", args, error, "LlaxdceHiSrD")) return usageError("dump", error);
    if (args.help) return printHelp(kDumpHelp);
    Settings s;
    if (const int status = parseDump(args, s); status != kExitOk) return status;

    FILE* log = nullptr;
    if (s.logFile) {
        std::string name;
        log = openLogFile(name);
        if (!log) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, name.c_str(), std::strerror(errno));
            return kExitFailed;
        }
        std::fprintf(stderr, "%s: logging to %s\n", kProgram, name.c_str());
        std::setvbuf(log, nullptr, _IOFBF, 1 << 16);
    }
    // Lines go out in blocks when written to a file or a pipe, and at least every 100 ms.
    const bool terminal = ::isatty(STDOUT_FILENO);
    if (!terminal) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::signal(SIGPIPE, SIG_IGN);

    Output output(s, log);
    std::vector<CAN_PORT*> ports(s.buses.size(), nullptr);
    std::vector<char> portFailed(s.buses.size(), 0);
    bool opened = true;
    {
        // A tick every 100 ms flushes the output and sees a reader that has gone (`dump |
        // head -1`).
        Stopper stopper([&] {
            int failed = 0;
            if (!terminal && std::fflush(stdout) != 0) failed = errno;
            if (log && std::fflush(log) != 0) failed = errno;
            pollfd out{STDOUT_FILENO, 0, 0};
            if (failed == 0 && ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR)) failed = EPIPE;
            if (failed != 0) output.failed(failed);
            if (failed != 0) raise(SIGTERM); // taken by the stopper's wait
        });
        for (size_t i = 0; i < s.buses.size() && opened; ++i)
            opened = (ports[i] = openCommandPort(s.buses[i].binding.text, "dump", s.bitRateCode)) != nullptr;
        // Error frames: the classes of each binding's #MASK, every class with -e.
        // A wire bus gives them as a SocketCAN controller does; an ideal bus has none.
        for (size_t i = 0; i < s.buses.size() && opened; ++i) {
            const BusArgument& bus = s.buses[i];
            const uint32_t mask = bus.errorMaskGiven ? bus.errorMask : s.layout.errorFrames ? kErrorClasses : 0;
            if (mask == 0) continue;
            if (CAN_Port_SetErrorFrames(ports[i], mask) != CAN_OK) {
                std::fprintf(stderr, "%s: dump: %s cannot hand over its error frames\n", kProgram, bus.binding.text.c_str());
                opened = false;
            }
        }
        if (opened && (s.logFormat || s.logFile))
            for (const BusArgument& bus : s.buses)
                if (!portableName(bus.binding.name)) {
                    std::fprintf(stderr,
                                 "%s: warning: the name '%s' in the log has more than 15 characters or others than "
                                 "letters and digits; canplayer and log converters may refuse it\n",
                                 kProgram, bus.binding.name.c_str());
                    break;
                }
        const bool merging = s.buses.size() > 1;
        std::vector<std::thread> threads;
        for (size_t i = 0; i < s.buses.size() && opened; ++i)
            threads.emplace_back([&, i] {
                CAN_MSG msg;
                CAN_PORT_STATS stats{};
                while (!stopper.stopped()) {
                    uint64_t timeNs = 0;
                    const uint64_t lookedAt = realtimeNs();
                    int32_t got = CAN_Port_Receive(ports[i], &msg, merging ? kMergeWaitMs : 100, &timeNs);
                    if (merging && got == CAN_TIMEOUT && !output.merge(i, nullptr, lookedAt)) break;
                    // The quiet time is judged where frames are taken, with one more look
                    // at the queue: a dump that was stopped (SIGSTOP) takes what came
                    // meanwhile first.
                    if (got == CAN_TIMEOUT) {
                        if (s.idleMs < 0 || output.quietMs() < static_cast<double>(s.idleMs)) continue;
                        got = CAN_Port_Receive(ports[i], &msg, 0, &timeNs);
                        if (got == CAN_TIMEOUT) break;
                    }
                    if (got != CAN_OK) {
                        portFailed[i] = !stopper.stopped();
                        break;
                    }
                    if (CAN_Port_GetStats(ports[i], &stats) == CAN_OK) output.lost(i, stats.Lost);
                    if (msg.Reserved != CAN_MSG_ERROR_FRAME && !s.buses[i].passes(msg)) {
                        // Still says how far this port has come.
                        if (merging && !output.merge(i, nullptr, (timeNs ? timeNs : realtimeNs()) + kLateMs * 1'000'000)) break;
                        continue;
                    }
                    if (merging ? !output.merge(i, &msg, timeNs ? timeNs : realtimeNs())
                                : !output.frame(i, msg, timeNs ? timeNs : realtimeNs()))
                        break;
                }
                stopper.stop();
            });
        for (std::thread& t : threads)
            t.join();
        output.flushHeld();
        for (size_t i = 0; i < ports.size(); ++i) {
            CAN_PORT_STATS stats{};
            if (ports[i] && CAN_Port_GetStats(ports[i], &stats) == CAN_OK) output.lost(i, stats.Lost);
        }
    }
    for (CAN_PORT* port : ports)
        if (port) CAN_Port_Close(port);
    if (!opened) return kExitFailed;

    int outputErrno = output.writeErrno();
    if (std::fflush(stdout) != 0 && outputErrno == 0) outputErrno = errno;
    if (log && std::fclose(log) != 0 && outputErrno == 0) outputErrno = errno;
    bool anyFailed = false;
    for (size_t i = 0; i < s.buses.size(); ++i) {
        std::fprintf(stderr, "%s: %s: %llu frames received, %llu lost\n", kProgram, s.buses[i].binding.text.c_str(),
                     static_cast<unsigned long long>(output.received(i)),
                     static_cast<unsigned long long>(output.lostCount(i)));
        if (portFailed[i]) std::fprintf(stderr, "%s: receiving on %s failed\n", kProgram, s.buses[i].binding.text.c_str());
        anyFailed = anyFailed || portFailed[i];
    }
    // A reader that went away (EPIPE) ends the dump like an interrupt does.
    const bool outputFailed = outputErrno != 0 && outputErrno != EPIPE;
    if (outputFailed) std::fprintf(stderr, "%s: cannot write: %s\n", kProgram, std::strerror(outputErrno));
    return anyFailed || outputFailed ? kExitFailed : kExitOk;
}

} // namespace qbe::tool
