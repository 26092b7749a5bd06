// SPDX-License-Identifier: MIT
// What every command of qbe2650-can shares: its command line, its messages and exit
// statuses, and the end of a command on a signal.
#pragma once

#include "QBE2650_CAN.h"
#include "can_facts.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qbe::tool {

constexpr const char* kProgram = "qbe2650-can";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Writes a command's help to standard output; kExitOk.
int printHelp(const char* text);

// One line about a bad command line on standard error, and where help is; kExitUsage.
int usageError(const char* command, const std::string& message);

// The command line after the command's name: positional words, options that each take
// a value ("-n 5" or "-n5"), and flags without one ("-L", also grouped: "-La").
// Anything else starting with '-' is an error.
struct Arguments {
    std::vector<std::string> words;
    std::vector<std::pair<char, std::string>> options; // a flag has an empty value
    bool help = false;
};

bool splitArguments(int argc, char** argv, const std::string& optionLetters, Arguments& out, std::string& error,
                    const std::string& flagLetters = "");

// A count of 1 or more, in decimal.
bool parseCount(const std::string& text, uint64_t& value);

// A decimal number from 0 to max ("0.25").
bool parseDecimal(const std::string& text, double max, double& value);

// The bindings every command takes, for its --help.
#define QBE_TOOL_BINDING_HELP                                                                  \
    "BINDING is one of:\n"                                                                     \
    "  virtual            the virtual bus 'default'\n"                                         \
    "  virtual:NAME       the virtual bus NAME (letters, digits, '.', '_', '-')\n"             \
    "  socketcan:IFNAME   the SocketCAN interface IFNAME (can0, vcan0)\n"                      \
    "  IFNAME             the same, as a bare interface name\n"                                \
    "  socketcand://HOST[:PORT]/BUS  the bus BUS of a socketcand server (port 29536 unless\n"  \
    "                     given), such as qbe2650-can serve\n"                                  \
    "  4, 6               what QBE2650_CAN_PORT4 / QBE2650_CAN_PORT6 name (unset: can0 / can1\n" \
    "                     when the machine has it, the virtual bus 'default' otherwise)\n"

// How every command that opens a port takes its bit rate.
#define QBE_TOOL_BITRATE_HELP                                                                   \
    "  BINDING@BITRATE, --bitrate BITRATE\n"                                                    \
    "              set the port of BINDING (--bitrate: every port without a rate of its own)\n" \
    "              to BITRATE bit/s, one of the port's 16 rates (12500 to 1000000), as\n"      \
    "              canbusload writes it (can0@500000); without one a port keeps the\n"          \
    "              library's default, 250000 on a virtual bus. Nodes at different rates\n"     \
    "              do not hear each other.\n"

// The old -b BITRATE, kept by the commands whose peers give -b no other meaning.
#define QBE_TOOL_OLD_BITRATE_HELP                                                                 \
    "  -b BITRATE  the same as --bitrate, kept from earlier versions (dump, gen and busload\n"  \
    "              give -b the meaning it has in candump, cangen and canbusload)\n"

// A bit rate in bit/s as the library's code for it; false with `error` naming the rates
// the library has, after `what` (the option or word that gave it).
bool parseBitRate(const std::string& text, int32_t& code, std::string& error, const std::string& what = "-b");

// The -b options of a command whose only short option is -b (send, bridge, link): `code`
// is the last one's, left as it is without one; false with `error` at the first bad one.
bool parseBitRateOptions(const Arguments& args, int32_t& code, std::string& error);

// Takes every "--NAME VALUE" and "--NAME=VALUE" out of the command line, in order, so that
// the short options can be split after it; false with `error` for one without a value.
bool takeLongOption(int& argc, char** argv, const std::string& name, std::vector<std::string>& values,
                    std::string& error);

// Takes "--bitrate BITRATE" out of the command line: `code` is the last one's, left as it
// is without one.
bool takeBitRateOption(int& argc, char** argv, int32_t& code, std::string& error);

// A binding word with its bit rate as canbusload writes it, "virtual:lab@500000":
// `binding` is what comes before the last '@' (all of the word without one), and `code`
// the rate's code, left as it is without one.
bool splitBitRate(const std::string& word, std::string& binding, int32_t& code, std::string& error);

// The buses the library lists as reachable now (CAN_Port_Reachable); none when it fails.
std::vector<CAN_PORT_INFO> reachableBuses();

// Opens a port of the port interface on `binding` for `command`, sets its bit rate when
// `bitRateCode` is 0 or above, and says so on standard error ("qbe2650-can: dump
// connected to virtual:lab"), or why it could not; nullptr then.
// listenOnly: the port is listen-only from the moment it is on the bus (a virtual bus).
CAN_PORT* openCommandPort(const std::string& binding, const char* command, int32_t bitRateCode = -1,
                          bool listenOnly = false);

// Why a call on `port` failed, as the end of a message: ": REASON" (escaped), or empty
// when the library gives no reason (CAN_Port_GetLastError). `errnum`, when given, gets
// the system's error number behind it (ENETDOWN: the interface is down; 0 when none).
std::string portFailure(CAN_PORT* port, int32_t* errnum = nullptr);

// Says once, on standard error, that no other node on `binding` acknowledges at the
// port's bit rate (a send came back pending), and what the command does about it: `then`.
void reportAlone(CAN_PORT* port, const char* command, const std::string& binding, const char* then);

// Text from outside (a log, a peer) as a message shows it: control characters as
// escapes (\n, \xHH), as the library writes its own line, so that it cannot steer the
// terminal that shows it (can_facts.h).
using facts::escaped;

// A command's output (standard output, a log file), written through a buffer of its own
// and checked: the first failed write is kept and ends all output, and what reached the
// file is known, line by line. A reader that has gone (EPIPE, or a pipe or socket whose
// reader closed, seen without writing) ends output as cleanly as an interrupt; any other
// failure (a full file system: ENOSPC) is reported at the end and fails the command.
// Any thread may call it.
class CheckedOutput {
  public:
    explicit CheckedOutput(int fd = STDOUT_FILENO);
    CheckedOutput(const CheckedOutput&) = delete;
    CheckedOutput& operator=(const CheckedOutput&) = delete;
    ~CheckedOutput(); // closes a descriptor it was given other than 0, 1 and 2
    // One line (or block) of output, kept until the buffer fills, or written at once with
    // `flushNow`. False once output has failed or ended.
    bool write(const char* text, size_t len, bool flushNow = false);
    bool write(const std::string& text, bool flushNow = false) { return write(text.data(), text.size(), flushNow); }
    // Writes what is kept; false once output has failed or ended.
    bool flush();
    // Whether the reader of a pipe or socket has gone, looked at without writing (for a
    // stopper's tick on a quiet command); output then ends as on EPIPE.
    bool readerGone();
    // The errno of the write that failed (EPIPE: the reader went), or 0.
    int error() const { return error_.load(); }
    // How many write() calls have reached the file whole.
    uint64_t delivered() const { return delivered_.load(); }
    // At the end: writes what is kept; when output failed other than by a reader that
    // went, says so on standard error ("qbe2650-can: cannot write: No space left on
    // device", `what` after "write" when given) and returns kExitFailed; else kExitOk.
    int finish(const std::string& what = "");

  private:
    bool flushLocked();
    void fail(int error);

    const int fd_;
    std::mutex mutex_;
    std::string buffer_;
    std::vector<size_t> ends_; // where each write() kept in the buffer ends
    std::atomic<int> error_{0};
    std::atomic<uint64_t> delivered_{0};
};

// Gives descriptors 0, 1 and 2 that are closed a read-only /dev/null, so that nothing
// the command opens takes their place: a write to a closed standard output or error
// still fails, and never lands in a log file or a port.
void occupyStandardStreams();

timespec monotonicNow();
// Now, in nanoseconds since the Unix epoch: the clock of the frames' bus times
// (can_facts.h).
using facts::realtimeNs;
double secondsSince(const timespec& start);

// Moves `t` on by `ns` nanoseconds, keeping tv_nsec below a second.
void addNanoseconds(timespec& t, uint64_t ns);

// Ends a command on SIGINT, SIGTERM or SIGHUP, or when stop() is called: sets the stop
// flag and wakes sleepUntil(). Nothing else is woken: every loop of the commands waits in
// slices and looks at stopped() between them, a receive at most 100 ms
// (CAN_Port_Receive), a look at standard input at most 100 ms, a wait of
// sendUntilTaken() at most 20 ms, so that a command ends within about 100 ms of the
// signal and never closes a port under a thread still using it. Signals are taken by a
// thread of its own with sigtimedwait, so the library is never called from a signal
// handler. Construct it before opening the port (an interrupt while it opens still ends
// the command in order) and before any other thread, so that they inherit the blocked
// signals.
class Stopper {
  public:
    // `tick` runs every 100 ms on the stopper's thread.
    explicit Stopper(std::function<void()> tick = {}) : tick_(std::move(tick)) {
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
        thread_ = std::thread([this] { run(); });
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
    void run() {
        while (!stopped_) {
            const timespec timeout{0, 100'000'000};
            const int s = sigtimedwait(&signals_, nullptr, &timeout);
            if (s == SIGINT || s == SIGTERM || s == SIGHUP) break;
            if (tick_) tick_();
        }
        stop();
    }

    sigset_t signals_;
    std::function<void()> tick_;
    std::atomic<bool> stopped_{false};
    std::mutex sleepMutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// How sendUntilTaken() waits.
struct SendWait {
    // Give up after this many milliseconds of a full transmit queue; below 0, never.
    long giveUpMs = -1;
    // Before the first pause, flush this output, so that the lines of the frames
    // already sent reach their reader rather than wait with this one; a flush that
    // fails (the reader has gone, the disk is full) stops the command.
    CheckedOutput* flushOutput = nullptr;
    // Called after each wait for a mailbox (every 20 ms at most while the queue is full).
    std::function<void()> waited = nullptr;
};

// Sends `msg` on `port`; while every transmit mailbox is busy (CAN_SEND_FULL), the
// library waits for one to free (CAN_Port_SendTimeout), 20 ms at a time.
// Returns the last send's result: CAN_SEND_FULL only when it gave up, because the
// stopper ended the command (looked at between the waits, so within 20 ms of a stop
// request) or `wait.giveUpMs` passed; any other result as the port gave it.
int32_t sendUntilTaken(CAN_PORT* port, const CAN_MSG& msg, Stopper& stopper, const SendWait& wait = {});

// Before a command closes `port`: waits while the frames its sends left in the port's
// transmit mailboxes go out (a send that answered 2 gave a frame that goes out when it
// can, and the close drops what still waits), for as long as one of them goes out every
// kSendProgressMs, and at most kSendFinishMs. Returns how many still wait, which the
// close drops; -1 when the port cannot tell (a SocketCAN interface, a socketcand bus).
constexpr int32_t kSendProgressMs = 200;
constexpr int32_t kSendFinishMs = 5000;
int32_t finishSending(CAN_PORT* port);

// Whether no other node acknowledges the port's frames now, as its error code says
// (CAN_ERROR_ACK): a send that answered 2 alone on its bus, not one behind busy traffic.
bool unacknowledged(CAN_PORT* port);

// The controller states a command's ports went through, for its summary: a thread of its
// own reads each port's state (CAN_Port_GetState) every 10 ms while the command runs, so
// a state held for less than that may go unseen. A port whose bus has no states (a vcan,
// a socketcand bus) is left out. Ports are watched from watch() until finish(), which
// reads them a last time and must come before they close; report() then writes, per
// port that left error-active during the run, one line on standard error:
// "qbe2650-can: gen virtual:lab went error-passive; error-passive at the end (TEC 128,
// REC 0)", or "...went bus-off; error-active at the end" once it recovered.
class StateWatch {
  public:
    explicit StateWatch(const char* command) : command_(command) {}
    StateWatch(const StateWatch&) = delete;
    StateWatch& operator=(const StateWatch&) = delete;
    ~StateWatch() { stopThread(); }
    // Watches `port` (nullptr: nothing) under the name `binding`.
    void watch(CAN_PORT* port, const std::string& binding);
    // A last look at every port, then no more; before the ports close.
    void finish();
    void report() const;

  private:
    struct Watched {
        CAN_PORT* port;
        std::string binding;
        int32_t worst = CAN_STATE_ERROR_ACTIVE;
        CAN_PORT_STATE last{};
    };
    void lookLocked();
    void stopThread();

    const char* command_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Watched> ports_;
    std::thread thread_;
};

// The frames a command relays onto a port (bridge, dump -b) and how they went, which add
// up to them. Any thread may relay.
struct Relayed {
    std::atomic<uint64_t> relayed{0}; // acknowledged there
    std::atomic<uint64_t> pending{0}; // left waiting there for an acknowledgement
    std::atomic<uint64_t> refused{0}; // not taken, or still waiting for a mailbox at the end

    // Sends `msg` on `port` with sendUntilTaken() (a full transmit queue is waited out)
    // and counts how it went.
    void relay(CAN_PORT* port, const CAN_MSG& msg, Stopper& stopper);
    // Before `port` closes: the frames that went out of those left pending count as
    // relayed from then on (finishSending()); the rest stay pending.
    void finish(CAN_PORT* port);
    uint64_t total() const { return relayed + pending + refused; }
};

} // namespace qbe::tool
