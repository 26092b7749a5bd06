// SPDX-License-Identifier: MIT
// qbe2650-can: the device library's ports from the command line, in the syntax of the
// SocketCAN command-line tools, so that scripts, candump and log converters can reach a
// virtual bus. Built on the library's C interface alone: send, dump and gen bind port 4
// of their own process by setting QBE2650_CAN_PORT4 before CAN_Connect; bridge opens two
// ports of the port interface.
//
// Exit status: 0 done (or interrupted), 1 a port could not be opened or a frame was
// not sent, 2 a bad command line (binding, frame text, option).
#include "can_syntax.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qbe::tool;

namespace {

constexpr const char* kProgram = "qbe2650-can";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kMainHelp =
    "Usage: qbe2650-can COMMAND BINDING ...\n"
    "Frames on a QBE2650 CAN port, in the text forms of the SocketCAN tools.\n"
    "\n"
    "Commands:\n"
    "  send BINDING FRAME...                     send frames (123#DEADBEEF, 1ABCDEF0#11.22, 123#R3)\n"
    "  dump BINDING [-n COUNT] [-t SECONDS]      print received frames as log lines\n"
    "  gen BINDING [-g MS] [-n COUNT] [-I ID] [-L DLC] [-D DATA]\n"
    "                                            generate frames\n"
    "  bridge BINDING BINDING                    relay frames both ways until interrupted\n"
    "\n"
    "'qbe2650-can COMMAND --help' describes a command.\n"
    "\n"
    "BINDING is virtual, virtual:NAME or socketcan:IFNAME, as in the library's\n"
    "QBE2650_CAN_PORT4 and QBE2650_CAN_PORT6 variables. The library writes one line\n"
    "about the port it opened to standard error.\n"
    "Exit status: 0 done or interrupted, 1 a port or a frame failed, 2 a bad command line.\n";

constexpr const char* kSendHelp =
    "Usage: qbe2650-can send BINDING FRAME...\n"
    "Sends each FRAME in turn on BINDING. A frame is ID#DATA or ID#R[LENGTH]:\n"
    "  123#DEADBEEF      standard identifier (3 hex digits), up to 8 data bytes\n"
    "  1ABCDEF0#11.22    extended identifier (8 hex digits); '.' may separate bytes\n"
    "  123#              no data bytes\n"
    "  123#R  123#R3     remote frame, length 0 or the digit given\n"
    "Every frame is checked before the first is sent. A result other than 1 (sent) is\n"
    "reported on standard error; on a virtual bus, 2 (pending) means no other node\n"
    "acknowledged the frame, and it is dropped when the program ends.\n"
    "Exit status: 0 all sent, 1 a frame was not sent, 2 a bad binding or frame text.\n";

constexpr const char* kDumpHelp =
    "Usage: qbe2650-can dump BINDING [-n COUNT] [-t SECONDS]\n"
    "Prints each received frame on one line of the candump log format,\n"
    "  (SECONDS.MICROSECONDS) NAME ID#DATA\n"
    "where NAME is the interface or virtual bus name and remote frames read ID#R[LENGTH],\n"
    "so canplayer and log converters read the output.\n"
    "  -n COUNT     end after COUNT frames\n"
    "  -t SECONDS   end after SECONDS (decimals allowed)\n"
    "Otherwise it runs until interrupted. A summary goes to standard error at the end.\n"
    "Exit status: 0 done or interrupted, 1 the port failed, 2 a bad command line.\n";

constexpr const char* kGenHelp =
    "Usage: qbe2650-can gen BINDING [-g MS] [-n COUNT] [-I ID] [-L DLC] [-D DATA]\n"
    "Generates frames on BINDING until COUNT are sent or it is interrupted.\n"
    "  -g MS      gap between frames in milliseconds (default 200; decimals allowed);\n"
    "             0 sends as fast as the bus takes them\n"
    "  -n COUNT   end after COUNT frames\n"
    "  -I ID      a fixed identifier (3 hex digits standard, 8 extended), or i for\n"
    "             standard identifiers counting up from 000 (default i)\n"
    "  -L DLC     data length 0 to 8 (default 8, or the length of -D DATA)\n"
    "  -D DATA    fixed data bytes in hex, or i for a frame counter in the data bytes,\n"
    "             least significant byte first (default i)\n"
    "A full transmit queue is waited out, not skipped. A summary goes to standard error.\n"
    "Exit status: 0 done or interrupted, 1 the port failed, 2 a bad command line.\n";

constexpr const char* kBridgeHelp =
    "Usage: qbe2650-can bridge BINDING BINDING\n"
    "Relays every frame received on one binding to the other, both ways, until\n"
    "interrupted; for example  qbe2650-can bridge virtual:lab socketcan:vcan0\n"
    "lets candump and other SocketCAN programs on vcan0 see and feed the virtual bus lab.\n"
    "A frame is never sent back to the side it came from. Both sides are ports of this\n"
    "one process, a thread relaying each way. A frame the far side cannot take at once\n"
    "is retried until it can; each direction's count of relayed frames goes to\n"
    "standard error at the end.\n"
    "Exit status: 0 interrupted, 1 a side could not be opened or failed, 2 a bad command line.\n";

int printHelp(const char* text) {
    std::fputs(text, stdout);
    return kExitOk;
}

int usageError(const char* command, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s %s--help'.\n", kProgram, message.c_str(), kProgram,
                 command ? (std::string(command) + " ").c_str() : "");
    return kExitUsage;
}

// The command line after the command's name: positional words, and options that each
// take a value ("-n 5" or "-n5"). Anything else starting with '-' is an error.
struct Arguments {
    std::vector<std::string> words;
    std::vector<std::pair<char, std::string>> options;
    bool help = false;
};

bool splitArguments(int argc, char** argv, const std::string& optionLetters, Arguments& out, std::string& error) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            out.help = true;
        } else if (arg.size() >= 2 && arg[0] == '-' && optionLetters.find(arg[1]) != std::string::npos) {
            if (arg.size() > 2) {
                out.options.emplace_back(arg[1], arg.substr(2));
            } else if (i + 1 < argc) {
                out.options.emplace_back(arg[1], argv[++i]);
            } else {
                error = "option " + arg + " needs a value";
                return false;
            }
        } else if (arg.size() >= 2 && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else {
            out.words.push_back(arg);
        }
    }
    return true;
}

bool parseCount(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value > 0;
}

bool parseDecimal(const std::string& text, double max, double& value) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(value) && value >= 0 && value <= max;
}

double secondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

timespec monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Binds port 4 of this process to `binding` and opens it. The library writes its own
// line about the connection to standard error.
bool openPort(const Binding& binding) {
    ::setenv("QBE2650_CAN_PORT4", binding.text.c_str(), 1);
    if (CAN_Connect(CAN_PORT_1) == CAN_OK) return true;
    std::fprintf(stderr, "%s: cannot open %s\n", kProgram, binding.text.c_str());
    return false;
}

// Ends a command on SIGINT, SIGTERM or SIGHUP, or after a deadline: sets the stop flag,
// wakes sleepUntil(), and (unless told not to, for a command that sends on its main
// thread and disconnects itself) disconnects the port, which wakes a waiting
// CAN_Receive_Block. Signals are taken
// by a thread of its own with sigtimedwait, so the library is never called from a
// signal handler. Construct it before opening the port (an interrupt while it opens
// still ends the command in order) and before any other thread, so that they inherit
// the blocked signals.
class Stopper {
  public:
    // `seconds` below 0: no deadline. `tick` runs every 100 ms on the stopper's thread.
    Stopper(double seconds, std::function<void()> onStop = {}, std::function<void()> tick = {},
            bool disconnects = true)
        : onStop_(std::move(onStop)), tick_(std::move(tick)), disconnects_(disconnects) {
        sigemptyset(&signals_);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
            // An ignored signal is discarded before sigtimedwait can take it. A shell
            // starts background jobs with SIGINT ignored; like the SocketCAN tools, this
            // one still ends on it. A SIGHUP ignored on purpose (nohup) stays ignored.
            struct sigaction action {};
            if (s != SIGHUP || (sigaction(s, nullptr, &action) == 0 && action.sa_handler != SIG_IGN))
                std::signal(s, SIG_DFL);
            sigaddset(&signals_, s);
        }
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        const timespec start = monotonicNow();
        thread_ = std::thread([this, seconds, start] { run(seconds, start); });
    }

    // The signals stay blocked: the command is ending, and a signal that came while it
    // ended (a second Ctrl+C) would otherwise end the process before it reports what it
    // did.
    ~Stopper() {
        stop();
        pthread_kill(thread_.native_handle(), SIGUSR1); // wakes the wait at once
        thread_.join();
    }

    // From any thread: ends the command (once).
    void stop() {
        {
            std::lock_guard lock(sleepMutex_);
            if (stopped_.exchange(true)) return;
        }
        wake_.notify_all();
        if (disconnects_) CAN_Disconnect();
        if (onStop_) onStop_();
    }
    bool stopped() const { return stopped_; }

    // Sleeps until `when` (CLOCK_MONOTONIC) or until the command ends; false when it ended.
    bool sleepUntil(const timespec& when) {
        const std::chrono::steady_clock::time_point until{std::chrono::seconds(when.tv_sec) +
                                                          std::chrono::nanoseconds(when.tv_nsec)};
        std::unique_lock lock(sleepMutex_);
        return !wake_.wait_until(lock, until, [this] { return stopped_.load(); });
    }

  private:
    void run(double seconds, timespec start) {
        while (!stopped_) {
            double wait = 0.1;
            if (seconds >= 0) wait = std::min(wait, seconds - secondsSince(start));
            if (wait <= 0) break;
            const timespec timeout{0, static_cast<long>(wait * 1e9)};
            const int s = sigtimedwait(&signals_, nullptr, &timeout);
            if (s == SIGINT || s == SIGTERM || s == SIGHUP) break;
            if (tick_) tick_();
        }
        stop();
    }

    sigset_t signals_;
    std::function<void()> onStop_;
    std::function<void()> tick_;
    const bool disconnects_;
    std::atomic<bool> stopped_{false};
    std::mutex sleepMutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// Sends one frame, waiting out a full transmit queue (result 3) until `stopper` ends.
int32_t sendWhenTaken(const CAN_MSG& msg, const Stopper& stopper) {
    int32_t result = CAN_SetCANSendMessage(&msg);
    for (long pauseUs = 20; result == CAN_SEND_FULL && !stopper.stopped(); pauseUs = std::min(pauseUs * 2, 2000L)) {
        ::usleep(static_cast<useconds_t>(pauseUs));
        result = CAN_SetCANSendMessage(&msg);
    }
    return result;
}

// ---- send -------------------------------------------------------------------------

int runSend(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "", args, error)) return usageError("send", error);
    if (args.help) return printHelp(kSendHelp);
    if (args.words.size() < 2) return usageError("send", "send needs a binding and at least one frame");
    Binding binding;
    if (!parseBinding(args.words[0], binding, error)) return usageError("send", error);
    std::vector<CAN_MSG> frames(args.words.size() - 1);
    for (size_t i = 0; i < frames.size(); ++i)
        if (!parseFrame(args.words[i + 1], frames[i], error)) return usageError("send", error);

    if (!openPort(binding)) return kExitFailed;
    int status = kExitOk;
    for (size_t i = 0; i < frames.size(); ++i) {
        const int32_t result = CAN_SetCANSendMessage(&frames[i]);
        if (result == CAN_OK) continue;
        std::fprintf(stderr, "%s: %s not sent on %s: result %s\n", kProgram, args.words[i + 1].c_str(),
                     binding.text.c_str(), describeSendResult(result).c_str());
        status = kExitFailed;
    }
    CAN_Disconnect();
    return status;
}

// ---- dump -------------------------------------------------------------------------

// One candump log line: "(1700000000.123456) vcan0 123#DEADBEEF\n".
size_t formatLogLine(const timespec& when, const std::string& name, const CAN_MSG& msg, char* out, size_t size) {
    int n = std::snprintf(out, size, "(%lld.%06ld) %s ", static_cast<long long>(when.tv_sec), when.tv_nsec / 1000,
                          name.c_str());
    if (n < 0 || static_cast<size_t>(n) + kFrameTextMax + 1 > size) return 0;
    size_t len = static_cast<size_t>(n);
    len += formatFrame(msg, out + len);
    out[len++] = '\n';
    return len;
}

int runDump(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "nt", args, error)) return usageError("dump", error);
    if (args.help) return printHelp(kDumpHelp);
    if (args.words.size() != 1) return usageError("dump", "dump needs one binding");
    Binding binding;
    if (!parseBinding(args.words[0], binding, error)) return usageError("dump", error);
    uint64_t limit = 0;
    double seconds = -1;
    for (const auto& [letter, value] : args.options) {
        if (letter == 'n' && !parseCount(value, limit))
            return usageError("dump", "-n needs a count of frames, 1 or more: '" + value + "'");
        if (letter == 't' && !parseDecimal(value, 1e9, seconds))
            return usageError("dump", "-t needs a number of seconds: '" + value + "'");
    }

    // Lines go out in blocks when written to a file or a pipe, and at least every 100 ms.
    const bool terminal = ::isatty(STDOUT_FILENO);
    if (!terminal) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::signal(SIGPIPE, SIG_IGN);

    const timespec start = monotonicNow();
    uint64_t frames = 0;
    bool portFailed = false;
    int outputErrno = 0; // set when writing a line failed
    // A write that fails (a reader gone: `dump | head -1`) ends the dump at once, also
    // when it fails in a flush between frames.
    std::atomic<int> flushErrno{0};
    {
        Stopper stopper(seconds, {}, [terminal, &flushErrno] {
            int failed = !terminal && std::fflush(stdout) != 0 ? errno : 0;
            // A pipe whose reader has gone says so before anything is written to it.
            pollfd out{STDOUT_FILENO, 0, 0};
            if (failed == 0 && ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR)) failed = EPIPE;
            if (failed != 0 && flushErrno.exchange(failed) == 0) raise(SIGTERM); // taken by the stopper's wait
        });
        if (!openPort(binding)) return kExitFailed;
        char line[128];
        CAN_MSG msg;
        while (limit == 0 || frames < limit) {
            if (CAN_Receive_Block(&msg) != CAN_OK) {
                portFailed = !stopper.stopped();
                break;
            }
            timespec when;
            clock_gettime(CLOCK_REALTIME, &when);
            const size_t len = formatLogLine(when, binding.name, msg, line, sizeof line);
            if (std::fwrite(line, 1, len, stdout) != len || (terminal && std::fflush(stdout) != 0)) {
                outputErrno = errno;
                break;
            }
            ++frames;
        }
    }
    if (std::fflush(stdout) != 0 && outputErrno == 0) outputErrno = errno;
    if (outputErrno == 0) outputErrno = flushErrno.load();
    const double elapsed = secondsSince(start);
    // The library's interface has no count of frames dropped before they reached it.
    std::fprintf(stderr, "%s: %llu frames from %s in %.3f s; frames dropped by the library are not reported\n",
                 kProgram, static_cast<unsigned long long>(frames), binding.text.c_str(), elapsed);
    if (portFailed) std::fprintf(stderr, "%s: receiving on %s failed\n", kProgram, binding.text.c_str());
    // A reader that went away (EPIPE) ends the dump like an interrupt does.
    const bool outputFailed = outputErrno != 0 && outputErrno != EPIPE;
    if (outputFailed) std::fprintf(stderr, "%s: cannot write: %s\n", kProgram, std::strerror(outputErrno));
    return portFailed || outputFailed ? kExitFailed : kExitOk;
}

// ---- gen --------------------------------------------------------------------------

struct GenSettings {
    double gapMs = 200;
    uint64_t limit = 0;
    bool countingId = true;
    CAN_MSG fixedId{}; // IDE and ID when the identifier is fixed
    int dlc = -1;      // -1: 8, or the length of fixed data
    bool countingData = true;
    CAN_MSG fixedData{}; // Data and DLC when the data is fixed
};

int parseGen(const Arguments& args, GenSettings& gen) {
    std::string error;
    for (const auto& [letter, value] : args.options) {
        switch (letter) {
        case 'g':
            if (!parseDecimal(value, 3600e3, gen.gapMs))
                return usageError("gen", "-g needs a gap in milliseconds: '" + value + "'");
            break;
        case 'n':
            if (!parseCount(value, gen.limit))
                return usageError("gen", "-n needs a count of frames, 1 or more: '" + value + "'");
            break;
        case 'I':
            gen.countingId = value == "i";
            if (!gen.countingId && !parseIdentifier(value, gen.fixedId, error)) return usageError("gen", "-I: " + error);
            break;
        case 'L':
            if (value.size() != 1 || value[0] < '0' || value[0] > '8')
                return usageError("gen", "-L needs a data length 0 to 8: '" + value + "'");
            gen.dlc = value[0] - '0';
            break;
        case 'D':
            gen.countingData = value == "i";
            if (!gen.countingData && !parseData(value, gen.fixedData, error)) return usageError("gen", "-D: " + error);
            break;
        }
    }
    if (gen.dlc < 0) gen.dlc = gen.countingData ? 8 : gen.fixedData.DLC;
    return kExitOk;
}

// Frame number `k` of the generator.
void fillGenFrame(const GenSettings& gen, uint64_t k, CAN_MSG& msg) {
    std::memset(&msg, 0, sizeof msg);
    msg.IDE = gen.countingId ? 0 : gen.fixedId.IDE;
    msg.ID = gen.countingId ? static_cast<uint32_t>(k & 0x7FF) : gen.fixedId.ID;
    msg.DLC = static_cast<uint16_t>(gen.dlc);
    for (int i = 0; i < 8; ++i)
        msg.Data[i] = gen.countingData ? static_cast<uint8_t>(k >> (8 * i)) : gen.fixedData.Data[i];
    for (int i = gen.dlc; i < 8; ++i)
        msg.Data[i] = 0;
}

void addNanoseconds(timespec& t, double ns) {
    const long long total = static_cast<long long>(t.tv_nsec) + static_cast<long long>(ns);
    t.tv_sec += static_cast<time_t>(total / 1'000'000'000);
    t.tv_nsec = static_cast<long>(total % 1'000'000'000);
}

int runGen(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "gnILD", args, error)) return usageError("gen", error);
    if (args.help) return printHelp(kGenHelp);
    if (args.words.size() != 1) return usageError("gen", "gen needs one binding");
    Binding binding;
    if (!parseBinding(args.words[0], binding, error)) return usageError("gen", error);
    GenSettings gen;
    if (const int status = parseGen(args, gen); status != kExitOk) return status;

    const timespec start = monotonicNow();
    uint64_t sent = 0, pending = 0;
    int status = kExitOk;
    {
        // Sends run on this thread, and this thread disconnects: never under a send.
        Stopper stopper(-1, {}, {}, false);
        if (!openPort(binding)) return kExitFailed;
        timespec next = start;
        CAN_MSG msg;
        for (uint64_t k = 0; (gen.limit == 0 || k < gen.limit) && !stopper.stopped(); ++k) {
            fillGenFrame(gen, k, msg);
            const int32_t result = sendWhenTaken(msg, stopper);
            if (result == CAN_OK || result == CAN_SEND_PENDING) {
                ++sent;
                pending += result == CAN_SEND_PENDING;
            } else if (!stopper.stopped()) {
                char text[kFrameTextMax + 1] = {};
                formatFrame(msg, text);
                std::fprintf(stderr, "%s: %s not sent on %s: result %s\n", kProgram, text, binding.text.c_str(),
                             describeSendResult(result).c_str());
                status = kExitFailed;
                break;
            }
            if (gen.gapMs > 0) {
                // Paced from the start, without a burst to catch up after a stall.
                addNanoseconds(next, gen.gapMs * 1e6);
                const timespec now = monotonicNow();
                if (next.tv_sec < now.tv_sec || (next.tv_sec == now.tv_sec && next.tv_nsec < now.tv_nsec)) next = now;
                stopper.sleepUntil(next); // cut short by Ctrl+C
            }
        }
        CAN_Disconnect();
    }
    const double elapsed = secondsSince(start);
    std::fprintf(stderr, "%s: %llu frames sent on %s in %.3f s (%.0f frames/s)", kProgram,
                 static_cast<unsigned long long>(sent), binding.text.c_str(), elapsed,
                 elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0);
    if (pending > 0)
        std::fprintf(stderr, ", %llu of them pending (waiting for an acknowledgement)",
                     static_cast<unsigned long long>(pending));
    std::fputc('\n', stderr);
    return status;
}

// ---- bridge -----------------------------------------------------------------------

// Opens a port of the port interface on `binding`; on failure says why on standard error.
CAN_PORT* openBridgePort(const Binding& binding) {
    CAN_PORT* port = nullptr;
    char reason[512];
    if (CAN_Port_Open(binding.text.c_str(), &port, reason, sizeof reason) == CAN_OK) {
        std::fprintf(stderr, "%s: bridge side connected to %s\n", kProgram, binding.text.c_str());
        return port;
    }
    std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, binding.text.c_str(), reason);
    return nullptr;
}

// One direction of the bridge: frames received on `from` are sent on `to` until the
// stopper ends or `from` fails. The library never hands a port the frames it sent
// itself, so what this direction sends on `to` never comes back to the other one.
struct Direction {
    CAN_PORT* from;
    CAN_PORT* to;
    uint64_t relayed = 0;
    uint64_t notSent = 0;
    bool failed = false;

    void run(Stopper& stopper) {
        CAN_MSG msg;
        while (!stopper.stopped()) {
            // A bounded wait, so that the end of the command is seen without closing a
            // port under the other direction's send.
            const int32_t got = CAN_Port_Receive(from, &msg, 100, nullptr);
            if (got == CAN_TIMEOUT) continue;
            if (got != CAN_OK) {
                failed = !stopper.stopped();
                break;
            }
            int32_t result = CAN_Port_Send(to, &msg);
            for (long pauseUs = 20; result == CAN_SEND_FULL && !stopper.stopped();
                 pauseUs = std::min(pauseUs * 2, 2000L)) {
                ::usleep(static_cast<useconds_t>(pauseUs));
                result = CAN_Port_Send(to, &msg);
            }
            if (result == CAN_OK || result == CAN_SEND_PENDING)
                ++relayed;
            else if (!stopper.stopped())
                ++notSent;
        }
        stopper.stop();
    }
};

int runBridge(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "", args, error)) return usageError("bridge", error);
    if (args.help) return printHelp(kBridgeHelp);
    if (args.words.size() != 2) return usageError("bridge", "bridge needs two bindings");
    Binding a, b;
    if (!parseBinding(args.words[0], a, error) || !parseBinding(args.words[1], b, error))
        return usageError("bridge", error);
    if (a.socketCan == b.socketCan && a.name == b.name)
        return usageError("bridge", "both bindings name the same bus; its frames would circle for ever");

    // Both sides in this process, a port each, a thread per direction.
    Stopper stopper(-1);
    CAN_PORT* portA = openBridgePort(a);
    CAN_PORT* portB = portA ? openBridgePort(b) : nullptr;
    if (!portB) {
        if (portA) CAN_Port_Close(portA);
        return kExitFailed;
    }
    Direction aToB{portA, portB}, bToA{portB, portA};
    std::thread reverse([&] { bToA.run(stopper); });
    aToB.run(stopper);
    reverse.join();
    CAN_Port_Close(portB);
    CAN_Port_Close(portA);
    for (const auto* d : {&bToA, &aToB}) {
        const Binding& from = d == &aToB ? a : b;
        const Binding& to = d == &aToB ? b : a;
        std::fprintf(stderr, "%s: bridge %s -> %s: %llu frames relayed, %llu not sent\n", kProgram, from.text.c_str(),
                     to.text.c_str(), static_cast<unsigned long long>(d->relayed),
                     static_cast<unsigned long long>(d->notSent));
        if (d->failed) std::fprintf(stderr, "%s: bridge: %s failed\n", kProgram, from.text.c_str());
    }
    return aToB.failed || bToA.failed ? kExitFailed : kExitOk;
}

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
};
constexpr Command kCommands[] = {{"send", runSend}, {"dump", runDump}, {"gen", runGen}, {"bridge", runBridge}};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usageError(nullptr, "no command given");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") return printHelp(kMainHelp);
    for (const Command& c : kCommands)
        if (command == c.name) return c.run(argc - 2, argv + 2);
    return usageError(nullptr, "unknown command '" + command + "'");
}
