// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qbe::tool {

namespace {
// What a command keeps before it writes: a pipe's worth.
constexpr size_t kOutputBuffer = 1 << 16;
} // namespace

// Texts gather in buffer_ and go out together, while ends_ holds the offset at which each one
// ends, so that after a partial write the whole texts delivered can be counted. The first error is
// kept in error_ and makes later writes fail.
CheckedOutput::CheckedOutput(int fd) : fd_(fd) { buffer_.reserve(kOutputBuffer); }

// Descriptors above standard error are owned and closed here; the three standard streams are left
// open. Buffered text is not written at this point, so flush() or finish() must come first.
CheckedOutput::~CheckedOutput() {
    if (fd_ > STDERR_FILENO) ::close(fd_);
}

void CheckedOutput::fail(int error) {
    int none = 0;
    // Takes effect only while error_ is still 0, so the first cause survives later ones.
    error_.compare_exchange_strong(none, error);
}

// True means accepted, not yet delivered: without `flushNow` the text may stay in the buffer.
bool CheckedOutput::write(const char* text, size_t len, bool flushNow) {
    std::lock_guard lock(mutex_);
    if (error_.load() != 0) return false;
    // Empties the buffer before a text that would overflow it: with 65,500 bytes held, 100 more
    // exceed 65,536, so the 65,500 go out first. A text larger than the buffer still passes,
    // alone.
    if (!buffer_.empty() && buffer_.size() + len > kOutputBuffer && !flushLocked()) return false;
    buffer_.append(text, len);
    ends_.push_back(buffer_.size());
    return (!flushNow && buffer_.size() < kOutputBuffer) || flushLocked();
}

bool CheckedOutput::flush() {
    std::lock_guard lock(mutex_);
    return error_.load() == 0 && flushLocked();
}

// The caller must hold mutex_. Returns whether the output is still free of errors.
bool CheckedOutput::flushLocked() {
    size_t done = 0, whole = 0;
    while (done < buffer_.size()) {
        // A write may take only part of the text; `done` carries on from where it stopped.
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) { // a descriptor left non-blocking by whoever gave it
            // Waits up to 100 ms for room, then tries the write again whatever poll answered,
            // which avoids a busy loop.
            pollfd out{fd_, POLLOUT, 0};
            ::poll(&out, 1, 100);
            continue;
        }
        // A write that returns 0 sets no errno, so EIO stands in for it.
        fail(n < 0 ? errno : EIO);
        break;
    }
    // Only texts that went out completely count. With ends at 10, 30 and 60 and 35 bytes written,
    // two were delivered.
    while (whole < ends_.size() && ends_[whole] <= done)
        ++whole;
    delivered_ += whole;
    // Cleared after a failure as well: the rest is given up, since the recorded error refuses
    // further writes.
    buffer_.clear();
    ends_.clear();
    return error_.load() == 0;
}

bool CheckedOutput::readerGone() {
    if (error_.load() == EPIPE) return true;
    // A pipe or socket whose reader has closed shows an error to poll, without a write.
    pollfd out{fd_, 0, 0};
    // poll reports POLLERR even with no events asked for, and the zero timeout makes this a look
    // without waiting.
    if (::poll(&out, 1, 0) != 1 || !(out.revents & POLLERR)) return false;
    fail(EPIPE);
    return true;
}

int CheckedOutput::finish(const std::string& what) {
    flush();
    const int error = error_.load();
    // EPIPE counts as success: a reader that has seen enough, such as head, ends the output
    // normally.
    if (error == 0 || error == EPIPE) return kExitOk;
    std::fprintf(stderr, "%s: cannot write%s%s: %s\n", kProgram, what.empty() ? "" : " ", escaped(what).c_str(),
                 std::strerror(error));
    return kExitFailed;
}

// open returns the lowest free descriptor, so the loop fills whichever of 0, 1 and 2 are closed
// and stops at the first one above. It has to run before other descriptors are opened; otherwise a
// file or port could land on 1 or 2 and receive the messages printed there. The streams filled are
// read-only, so output to them fails instead of vanishing unnoticed.
void occupyStandardStreams() {
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0) return;
        if (fd > STDERR_FILENO) {
            ::close(fd);
            return;
        }
    }
}

int printHelp(const char* text) {
    std::fputs(text, stdout);
    return kExitOk;
}

int usageError(const char* command, const std::string& message) {
    // The temporary string made for `command` lives until the end of this statement, so its
    // c_str() stays valid for the call. A null command gives the general help hint.
    std::fprintf(stderr, "%s: %s\nTry '%s %s--help'.\n", kProgram, escaped(message).c_str(), kProgram,
                 command ? (std::string(command) + " ").c_str() : "");
    return kExitUsage;
}

bool splitArguments(int argc, char** argv, const std::string& optionLetters, Arguments& out, std::string& error,
                    const std::string& flagLetters) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            out.help = true;
            continue;
        }
        // A lone "-" is a word, and so is an empty argument.
        if (arg.size() < 2 || arg[0] != '-') {
            out.words.push_back(arg);
            continue;
        }
        // Flags first, then at most one option, whose value is the rest or the next word.
        for (size_t k = 1; k < arg.size(); ++k) {
            const char letter = arg[k];
            if (flagLetters.find(letter) != std::string::npos) {
                out.options.emplace_back(letter, "");
            } else if (optionLetters.find(letter) != std::string::npos) {
                // With 'x' as a flag and 't' as an option, "-xta" and "-xt a" both give x, then t
                // with the value "a".
                if (k + 1 < arg.size()) {
                    out.options.emplace_back(letter, arg.substr(k + 1));
                } else if (i + 1 < argc) {
                    // The next argument is taken whatever it looks like, so even "-h" becomes a
                    // value here and does not ask for help.
                    out.options.emplace_back(letter, argv[++i]);
                } else {
                    error = "option -" + std::string(1, letter) + " needs a value";
                    return false;
                }
                break;
            } else {
                // A failure on the first letter quotes the whole argument, which shows an unknown
                // long option in full; a later one names just its letter.
                error = "unknown option " + (k == 1 ? arg : "-" + std::string(1, letter));
                return false;
            }
        }
    }
    return true;
}

bool parseCount(const std::string& text, uint64_t& value) {
    // Nineteen digits stay below 2^64, so strtoull cannot overflow. Zero is refused too, though
    // `value` has been written by then.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value > 0;
}

bool parseDecimal(const std::string& text, double max, double& value) {
    // Leaves strtod no sign, exponent, "inf" or hexadecimal form to accept. The check of `end`
    // then refuses what is left over, as in "1.2.3" or ".".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(value) && value >= 0 && value <= max;
}

bool parseBitRate(const std::string& text, int32_t& code, std::string& error, const std::string& what) {
    uint64_t rate = 0;
    // The range is checked before the cast: 4,295,467,296 cut to 32 bits would be 500,000 and pass
    // for a valid rate.
    if (parseCount(text, rate) && rate <= UINT32_MAX && CAN_Port_BitRateCode(static_cast<uint32_t>(rate), &code) == CAN_OK)
        return true;
    std::string rates;
    uint32_t each = 0;
    // Codes run upward from 0, and the first one the library refuses ends the list, so the message
    // names the library's own rates.
    for (int32_t c = 0; CAN_Port_BitRate(c, &each) == CAN_OK; ++c)
        rates += (c ? ", " : "") + std::to_string(each);
    error = what + " needs a bit rate in bit/s, one of " + rates + ": '" + text + "'";
    return false;
}

// Each -b is checked, and the last one decides.
bool parseBitRateOptions(const Arguments& args, int32_t& code, std::string& error) {
    for (const auto& [letter, value] : args.options)
        if (letter == 'b' && !parseBitRate(value, code, error)) return false;
    return true;
}

// Removes the option from argv and moves the other arguments down: "--bitrate 500000 can0" leaves
// "can0" with argc 1. It has to run before splitArguments, which reads single letters and would
// refuse the long form. On failure argc keeps its old value although argv may already have been
// rearranged.
bool takeLongOption(int& argc, char** argv, const std::string& name, std::vector<std::string>& values,
                    std::string& error) {
    const std::string option = "--" + name;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == option) {
            if (i + 1 >= argc) return error = "option " + option + " needs a value", false;
            values.emplace_back(argv[++i]);
        } else if (arg.rfind(option + "=", 0) == 0) {
            values.push_back(arg.substr(option.size() + 1));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return true;
}

bool takeBitRateOption(int& argc, char** argv, int32_t& code, std::string& error) {
    std::vector<std::string> values;
    if (!takeLongOption(argc, argv, "bitrate", values, error)) return false;
    for (const std::string& value : values)
        if (!parseBitRate(value, code, error, "--bitrate")) return false;
    return true;
}

// Cuts at the last '@': "can0@500000" gives "can0" and the code of 500000. Without one the whole
// word is the binding and `code` keeps what the caller put in it.
bool splitBitRate(const std::string& word, std::string& binding, int32_t& code, std::string& error) {
    const size_t at = word.rfind('@');
    binding = word.substr(0, at);
    return at == std::string::npos || parseBitRate(word.substr(at + 1), code, error, "'" + word + "': @");
}

std::vector<CAN_PORT_INFO> reachableBuses() {
    // Buses come and go between the count and the listing: list again, with room for
    // more, until the listing fits in what was given for it.
    int32_t count = 0;
    if (CAN_Port_Reachable(nullptr, 0, &count) != CAN_OK) return {};
    std::vector<CAN_PORT_INFO> found;
    for (int attempt = 0; attempt < 8; ++attempt) {
        found.resize(static_cast<size_t>(count) + 8);
        const int32_t capacity = static_cast<int32_t>(found.size());
        if (CAN_Port_Reachable(found.data(), capacity, &count) != CAN_OK) return {};
        if (count <= capacity) break;
    }
    // Cuts off the spare entries when fewer buses were found, and keeps what fits if the count
    // still exceeds the room after the last attempt.
    found.resize(std::min(found.size(), static_cast<size_t>(count)));
    return found;
}

// Returns ": reason", ready to append to a message, or an empty string when the library has no
// reason to give. `errnum` may be null.
std::string portFailure(CAN_PORT* port, int32_t* errnum) {
    char reason[512] = "";
    int32_t number = 0;
    if (CAN_Port_GetLastError(port, &number, reason, sizeof reason) != CAN_OK) number = 0;
    if (errnum) *errnum = number;
    return reason[0] ? ": " + escaped(reason) : std::string();
}

// Opens the port, sets the rate if one is given, and only then reads the port's info, so the line
// printed shows the rate after the change. On failure the reason has already been printed and null
// is returned; otherwise the caller has to close the port.
CAN_PORT* openCommandPort(const std::string& binding, const char* command, int32_t bitRateCode, bool listenOnly) {
    CAN_PORT* port = nullptr;
    char reason[512];
    const auto open = listenOnly ? CAN_Port_OpenListenOnly : CAN_Port_Open;
    if (open(binding.c_str(), &port, reason, sizeof reason) != CAN_OK) {
        // A binding that is a bit rate is most likely the old "-b BITRATE" where -b now
        // means what it does in candump (dump) or canbusload (busload): say where it goes.
        int32_t code = 0;
        std::string unused;
        const std::string hint = parseBitRate(binding, code, unused)
                                     ? " (a bit rate goes after the binding: BINDING@" + binding + ", or --bitrate " +
                                           binding + ")"
                                     : "";
        std::fprintf(stderr, "%s: cannot open %s: %s%s\n", kProgram, escaped(binding).c_str(), escaped(reason).c_str(),
                     hint.c_str());
        return nullptr;
    }
    char why[512];
    // A negative code leaves the rate as the port opened with it.
    if (bitRateCode >= 0 && CAN_Port_SetCANSpeedEx(port, bitRateCode, why, sizeof why) != CAN_OK) {
        uint32_t rate = 0;
        CAN_Port_BitRate(bitRateCode, &rate);
        std::fprintf(stderr, "%s: cannot set %s to %u bit/s: %s\n", kProgram, escaped(binding).c_str(), rate,
                     escaped(why).c_str());
        // The port is open by now and the caller gets only null, so it must be closed here.
        CAN_Port_Close(port);
        return nullptr;
    }
    CAN_PORT_INFO info{};
    std::string rate;
    if (CAN_Port_GetInfo(port, &info) == CAN_OK && info.BitRate != 0) rate = " (" + std::to_string(info.BitRate) + " bit/s)";
    // A virtual bus in the fallback folder, because the one XDG_RUNTIME_DIR names was
    // refused, says where it is and why: another program given the refused folder would
    // be on another bus.
    CAN_PORT_INFO described{};
    char note[512] = "";
    std::string where;
    if (CAN_Port_Describe(binding.c_str(), &described, note, sizeof note) == CAN_OK && note[0] != '\0')
        where = " in " + escaped(described.Folder) + " (" + escaped(note) + ")";
    std::fprintf(stderr, "%s: %s connected to %s%s%s\n", kProgram, command, escaped(binding).c_str(), rate.c_str(),
                 where.c_str());
    return port;
}

void reportAlone(CAN_PORT* port, const char* command, const std::string& binding, const char* then) {
    CAN_PORT_INFO info{};
    std::string rate;
    // A bit rate of 0 is left out of the message.
    if (CAN_Port_GetInfo(port, &info) == CAN_OK && info.BitRate != 0) rate = " at " + std::to_string(info.BitRate) + " bit/s";
    std::fprintf(stderr, "%s: %s: no other node on %s acknowledges%s; %s\n", kProgram, command,
                 escaped(binding).c_str(), rate.c_str(), then);
}

double secondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and the sum evens it out: from 1.9 s to 2.1 s is 1 - 0.8
    // = 0.2. `start` must come from the same monotonic clock, as monotonicNow gives it.
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

timespec monotonicNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Keeps tv_nsec below one second by carrying: 5 s and 900,000,000 ns plus 200,000,000 ns become 6
// s and 100,000,000 ns.
void addNanoseconds(timespec& t, uint64_t ns) {
    const uint64_t total = static_cast<uint64_t>(t.tv_nsec) + ns;
    t.tv_sec += static_cast<time_t>(total / 1'000'000'000);
    t.tv_nsec = static_cast<long>(total % 1'000'000'000);
}

void Relayed::relay(CAN_PORT* port, const CAN_MSG& msg, Stopper& stopper) {
    // A pending frame is counted apart, and finish() later settles whether it went out. A frame
    // still without a mailbox when the stopper ended the wait counts as refused.
    const int32_t result = sendUntilTaken(port, msg, stopper);
    if (result == CAN_OK)
        ++relayed;
    else if (result == CAN_SEND_PENDING)
        ++pending;
    else
        ++refused;
}

int32_t sendUntilTaken(CAN_PORT* port, const CAN_MSG& msg, Stopper& stopper, const SendWait& wait) {
    constexpr long kSliceMs = 20; // the library waits for a mailbox this long between looks at the stopper
    int32_t result = CAN_Port_Send(port, &msg);
    // A wait may be long, so text already buffered is shown first. If it cannot be written, the
    // stopper is set, and the loop below does not start.
    if (result == CAN_SEND_FULL && wait.flushOutput && !wait.flushOutput->flush()) stopper.stop();
    const timespec start = monotonicNow();
    while (result == CAN_SEND_FULL && !stopper.stopped()) {
        long slice = kSliceMs;
        // A negative limit waits until the stopper ends it, and 0 allows just the first try. With
        // 50 ms, full waits take slices of 20, 20 and about 10 ms.
        if (wait.giveUpMs >= 0) {
            const long left = wait.giveUpMs - static_cast<long>(secondsSince(start) * 1e3);
            if (left <= 0) break;
            slice = std::min(slice, left);
        }
        result = CAN_Port_SendTimeout(port, &msg, static_cast<int32_t>(slice));
        if (result == CAN_SEND_FULL && wait.waited) wait.waited();
    }
    return result;
}

// Returns 0 when all frames went out, -1 when the port failed, and otherwise how many are left.
// The first call waits 0 ms, so a port with nothing pending returns at once.
int32_t finishSending(CAN_PORT* port) {
    int32_t left = 0;
    int32_t result = CAN_Port_WaitSent(port, 0, &left);
    const timespec start = monotonicNow();
    // Two limits apply: kSendFinishMs for the whole wait, and a wait of kSendProgressMs in which
    // the count did not fall. A slow bus thus gets time while a blocked one is given up early.
    while (result == CAN_SEND_PENDING && secondsSince(start) * 1e3 < kSendFinishMs) {
        const int32_t before = left;
        result = CAN_Port_WaitSent(port, kSendProgressMs, &left);
        if (result == CAN_SEND_PENDING && left >= before) break; // none went out meanwhile
    }
    if (result == CAN_FAILED) return -1;
    return result == CAN_OK ? 0 : left;
}

bool unacknowledged(CAN_PORT* port) {
    uint8_t code = 0;
    // A port whose error code cannot be read counts as acknowledged.
    return CAN_Port_GetCANErrorCode(port, &code) == CAN_OK && code == CAN_ERROR_ACK;
}

void Relayed::finish(CAN_PORT* port) {
    const int32_t left = finishSending(port);
    if (left < 0) return;
    // Limited to this relay's own count, so the subtraction cannot wrap when the port has more
    // waiting. With 5 pending and 2 left, 3 move to relayed and 2 stay pending; after a port
    // failure the counts stay as they were.
    const uint64_t waiting = std::min<uint64_t>(pending, static_cast<uint64_t>(left));
    relayed += pending - waiting;
    pending = waiting;
}

namespace {
const char* stateName(int32_t state) {
    switch (state) {
    case CAN_STATE_ERROR_ACTIVE: return "error-active";
    case CAN_STATE_ERROR_WARNING: return "error-warning";
    case CAN_STATE_ERROR_PASSIVE: return "error-passive";
    case CAN_STATE_BUS_OFF: return "bus-off";
    default: return "in an unknown state";
    }
}
} // namespace

void StateWatch::watch(CAN_PORT* port, const std::string& binding) {
    CAN_PORT_STATE state{};
    if (!port || CAN_Port_GetState(port, &state) != CAN_OK) return; // a bus without states
    std::lock_guard lock(mutex_);
    // Once stopping has begun no port is added, so none can start a new thread.
    if (stopping_) return;
    ports_.push_back(Watched{port, binding, state.State, state});
    // The first port starts the thread and later ones share it.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        // wait_for returns false on each 10 ms timeout, which leads to a look, and true once
        // stopping_ is set. The mutex is released during the wait and held during the look.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_; }))
            lookLocked();
    });
}

// The caller must hold mutex_. `worst` is the numerically greatest state seen, so it relies on the
// state constants rising with severity.
void StateWatch::lookLocked() {
    for (Watched& w : ports_) {
        CAN_PORT_STATE state{};
        if (CAN_Port_GetState(w.port, &state) != CAN_OK) continue; // keeps what was last seen
        w.last = state;
        w.worst = std::max(w.worst, state.State);
    }
}

void StateWatch::stopThread() {
    {
        // Set under the mutex so the thread cannot miss it between its check and its wait. The
        // lock is released before the join, because the thread needs it to wake up and leave.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StateWatch::finish() {
    // Comes before the lock below: joining with mutex_ held would wait forever for a thread that
    // needs it.
    stopThread();
    std::lock_guard lock(mutex_);
    // One last look, so that the report shows the state at the end and not that of the latest 10
    // ms step.
    lookLocked();
    // The ports are forgotten so that the caller may close them; report() needs only the stored
    // states.
    for (Watched& w : ports_) w.port = nullptr;
}

void StateWatch::report() const {
    std::lock_guard lock(mutex_);
    for (const Watched& w : ports_) {
        // Ports that stayed error-active are not mentioned. One that recovered still is, for
        // instance as "went bus-off; error-active at the end".
        if (w.worst == CAN_STATE_ERROR_ACTIVE) continue;
        std::string end = stateName(w.last.State);
        if (w.last.State != CAN_STATE_ERROR_ACTIVE)
            end += " (TEC " + std::to_string(w.last.TxErrors) + ", REC " + std::to_string(w.last.RxErrors) + ")";
        std::fprintf(stderr, "%s: %s %s went %s; %s at the end\n", kProgram, command_, escaped(w.binding).c_str(),
                     stateName(w.worst), end.c_str());
    }
}

} // namespace qbe::tool
