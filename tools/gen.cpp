// SPDX-License-Identifier: MIT
// qbe2650-can gen: cangen's options on a port of the device library. Identifiers,
// lengths and data are random (the default), counting up, or fixed; the randomness can
// be seeded, so that a load is repeated exactly.
#include "candump_text.h"
#include "command_line.h"
#include "commands.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string_view>

namespace qbe::tool {
namespace {

constexpr const char* kGenHelp =
    "Usage: qbe2650-can gen [options] BINDING\n"
    "Generates frames on BINDING, with cangen's options, until COUNT are sent or it is\n"
    "interrupted.\n"
    "  -g MS      gap between bursts in milliseconds (default 200; decimals allowed);\n"
    "             0 sends as fast as the bus takes them\n"
    "  -n COUNT   end after COUNT frames\n"
    "  -c COUNT   frames in a burst (default 1)\n"
    "  -I MODE    identifier: r random (default), i counting up from 0, or fixed hex\n"
    "             (8 digits, or -e, make an extended one)\n"
    "  -L MODE    data length: r random (default), i counting 0 to 8, or fixed 0 to 8\n"
    "             (with fixed -D DATA: its length)\n"
    "  -D MODE    data: r random (default), i a frame counter, least significant byte\n"
    "             first, or fixed hex bytes\n"
    "  -e         extended identifiers\n"
    "  -R         remote frames\n"
    "  -m         a random mix of standard, extended, data and remote frames\n"
    "  -v         print each frame sent as cangen does: once, the frame as cansend writes\n"
    "             it with its bytes apart by dots; twice (-vv), in candump's layout; three\n"
    "             times, with the data as text too\n"
    "  -p MS      wait at most MS for a free transmit mailbox, then fail\n"
    "  -i         drop a frame that finds every transmit mailbox busy, and go on\n"
    "  --seed N   seed of the randomness (default: a different one each run)\n"
    "  -x         accepted: a port never receives its own frames\n"
    QBE_TOOL_BITRATE_HELP
    "Without -p or -i, a full transmit queue is waited out; alone on its bus (no other\n"
    "node at its bit rate acknowledges) gen says so once and waits on. -f, -b, -E and -X\n"
    "are refused: these buses carry classic CAN frames only (cangen's -b is CAN FD's\n"
    "bit-rate switch; the bit rate is BINDING@BITRATE or --bitrate here). A summary goes\n"
    "to standard error: a frame counts as sent once it went out; the frames still waiting\n"
    "in the transmit mailboxes at the end go out first, as long as they do, and those\n"
    "left are dropped.\n"
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 done or interrupted, 1 the port failed, a frame was not sent or -v's\n"
    "output could not be written, 2 a bad command line.\n";

// How one part of a frame (identifier, length or data) is chosen. Fixed takes the part from
// Settings::fixed; Counting derives it from the frame number.
enum class Mode { Random, Counting, Fixed };

struct Settings {
    double gapMs = 200;
    uint64_t limit = 0;
    uint64_t burst = 1;
    Mode id = Mode::Random, length = Mode::Random, data = Mode::Random;
    CAN_MSG fixed{}; // ID, IDE, DLC and Data of the fixed parts
    bool fixedLength = false;
    bool extended = false, remote = false, mix = false, dropWhenFull = false;
    int verbose = 0; // how many -v
    // Negative means no -p was given; 0 gives up at the first full queue.
    long pollMs = -1;
    int32_t bitRateCode = -1;
    uint64_t seed = 0;
    bool seeded = false;
};

// "--seed N" and "--seed=N", taken out of the command line before the short options.
bool takeSeed(int& argc, char** argv, Settings& s, std::string& error) {
    std::vector<std::string> values;
    if (!takeLongOption(argc, argv, "seed", values, error)) return false;
    for (const std::string& value : values) {
        if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
            return error = "--seed needs a number: '" + value + "'", false;
        s.seed = std::strtoull(value.c_str(), nullptr, 10);
        s.seeded = true;
    }
    return true;
}

// Anything but r or i counts as Fixed, even nonsense, so the caller has to check the text of a
// fixed value itself.
Mode modeOf(const std::string& value) {
    return value == "r" ? Mode::Random : value == "i" ? Mode::Counting : Mode::Fixed;
}

int parseGen(const Arguments& args, Settings& s) {
    std::string error;
    std::optional<std::string> fixedId; // the last fixed -I
    for (const auto& [letter, value] : args.options) {
        switch (letter) {
        case 'g':
            if (!parseDecimal(value, 3600e3, s.gapMs))
                return usageError("gen", "-g needs a gap in milliseconds: '" + value + "'");
            break;
        case 'n':
            if (!parseCount(value, s.limit))
                return usageError("gen", "-n needs a count of frames, 1 or more: '" + value + "'");
            break;
        case 'c':
            if (!parseCount(value, s.burst)) return usageError("gen", "-c needs a count of frames, 1 or more: '" + value + "'");
            break;
        case 'p': {
            double ms = 0;
            if (!parseDecimal(value, 3600e3, ms)) return usageError("gen", "-p needs milliseconds: '" + value + "'");
            s.pollMs = static_cast<long>(ms);
            break;
        }
        case 'I':
            s.id = modeOf(value);
            if (s.id == Mode::Fixed) fixedId = value;
            break;
        case 'L':
            s.length = modeOf(value);
            if (s.length == Mode::Fixed) {
                if (value.size() != 1 || value[0] < '0' || value[0] > '8')
                    return usageError("gen", "-L needs r, i or a data length 0 to 8: '" + value + "'");
                s.fixed.DLC = static_cast<uint16_t>(value[0] - '0');
                s.fixedLength = true;
            }
            break;
        case 'D':
            s.data = modeOf(value);
            if (s.data == Mode::Fixed) {
                CAN_MSG bytes{};
                if (!parseData(value, bytes, error)) return usageError("gen", "-D: " + error);
                std::memcpy(s.fixed.Data, bytes.Data, sizeof bytes.Data);
                if (!s.fixedLength) s.fixed.DLC = bytes.DLC;
                if (s.length == Mode::Random) s.length = Mode::Fixed;
            }
            break;
        case 'e': s.extended = true; break;
        case 'R': s.remote = true; break;
        case 'm': s.mix = true; break;
        case 'v': ++s.verbose; break;
        case 'i': s.dropWhenFull = true; break;
        case 'x': break; // a port never receives its own frames: nothing to turn off
        case 'b':
            return usageError("gen", "-b: CAN FD's bit-rate switch; these buses carry classic CAN frames only (the "
                                     "bit rate is BINDING@BITRATE or --bitrate BITRATE)");
        case 'f': case 'E': case 'X':
            return usageError("gen", std::string("-") + letter + ": these buses carry classic CAN frames only (no CAN FD or XL)");
        }
    }
    if (fixedId) {
        // 1 to 8 hex digits; 8 of them, or -e, make an extended identifier.
        uint32_t id = 0;
        if (!parseHex(*fixedId, id)) return usageError("gen", "-I needs r, i or a hex identifier: '" + *fixedId + "'");
        const bool extended = s.extended || fixedId->size() == 8;
        if (id > (extended ? 0x1FFFFFFFu : 0x7FFu))
            return usageError("gen", "-I " + *fixedId + (extended ? ": beyond 29 bits" : ": beyond 11 bits (-e for an extended one)"));
        s.fixed.ID = id;
        s.fixed.IDE = extended ? 1 : 0;
    }
    if (s.pollMs >= 0 && s.dropWhenFull) return usageError("gen", "-p and -i exclude each other");
    return kExitOk;
}

// Frame number `k` of the generator.
void fillFrame(const Settings& s, uint64_t k, std::mt19937_64& random, CAN_MSG& msg) {
    // Clears the data as well: remote frames and the bytes beyond DLC stay zero.
    std::memset(&msg, 0, sizeof msg);
    bool extended = s.extended || (s.id == Mode::Fixed && s.fixed.IDE);
    bool remote = s.remote;
    if (s.mix) {
        // One draw decides both properties from separate bits: bit 0 the format, bits 1 and 2 the
        // remote flag. The mix therefore overrides -R, and overrides -e unless the identifier is
        // fixed; a fixed one keeps its format because 29 bits may not fit into 11.
        const uint64_t r = random();
        if (s.id != Mode::Fixed) extended = (r & 1) != 0;
        remote = (r & 6) == 0; // one in four
    }
    msg.IDE = extended ? 1 : 0;
    msg.RTR = remote ? 1 : 0;
    const uint32_t mask = extended ? 0x1FFFFFFFu : 0x7FFu;
    switch (s.id) {
    case Mode::Random: msg.ID = static_cast<uint32_t>(random()) & mask; break;
    // Wraps at the end of the range: standard frame 2048 has identifier 0 again.
    case Mode::Counting: msg.ID = static_cast<uint32_t>(k) & mask; break;
    case Mode::Fixed: msg.ID = s.fixed.ID; break;
    }
    switch (s.length) {
    case Mode::Random: msg.DLC = static_cast<uint16_t>(random() % 9); break;
    case Mode::Counting: msg.DLC = static_cast<uint16_t>(k % 9); break;
    case Mode::Fixed: msg.DLC = s.fixed.DLC; break;
    }
    // A remote frame keeps its DLC but has no data, and returns before the data draw. The number
    // of draws per frame thus depends on the options and on earlier draws; adding, removing or
    // reordering a draw changes what a given seed produces.
    if (remote) return;
    // One 64-bit draw serves all eight bytes. It is made even when the data is counting or fixed,
    // so the data mode does not alter the identifiers and lengths a seed gives.
    const uint64_t r = random();
    for (int i = 0; i < msg.DLC; ++i) {
        switch (s.data) {
        case Mode::Random: msg.Data[i] = static_cast<uint8_t>(r >> (8 * i)); break;
        // Least significant byte first: frame 258 (hex 102) starts with 02 01, then zeros. A
        // length too short for the counter cuts its high bytes.
        case Mode::Counting: msg.Data[i] = static_cast<uint8_t>(k >> (8 * i)); break;
        case Mode::Fixed: msg.Data[i] = s.fixed.Data[i]; break;
        }
    }
}

// A frame sent, as cangen -v prints it: "  vcan0  123#DE.AD.BE.EF" once, candump's
// layout ("  vcan0  123   [4]  DE AD BE EF") twice, with the data as text three times.
std::string verboseLine(int verbose, const std::string& name, const CAN_MSG& msg) {
    if (verbose >= 2) {
        Layout layout;
        layout.nameWidth = static_cast<int>(name.size());
        layout.ascii = verbose >= 3;
        return formatHumanLine(layout, name, msg, 0, 0, 0);
    }
    char text[kFrameTextMax + 1] = {};
    const size_t length = formatFrame(msg, text);
    std::string line = "  " + name + "  ";
    const size_t hash = std::string_view(text, length).find('#');
    line.append(text, hash + 1);
    for (size_t i = hash + 1; i < length; ++i) {
        if (!msg.RTR && i > hash + 1 && (i - hash - 1) % 2 == 0) line += '.';
        line += text[i];
    }
    return line + '\n';
}

// Sends a frame as the settings say a full transmit queue is met: waited out (until the
// command ends), waited out for at most -p MS, or not waited for (-i). The lines of the
// frames already sent do not wait with it: they go to their reader first (a reader that
// has gone ends the command here).
int32_t sendFrame(CAN_PORT* port, const CAN_MSG& msg, const Settings& s, Stopper& stopper, CheckedOutput& out,
                  const std::function<void()>& waited) {
    if (s.dropWhenFull) return CAN_Port_Send(port, &msg);
    return sendUntilTaken(port, msg, stopper, {.giveUpMs = s.pollMs, .flushOutput = &out, .waited = waited});
}

} // namespace

int runGen(int argc, char** argv) {
    Settings s;
    std::string error;
    if (!takeSeed(argc, argv, s, error) || !takeBitRateOption(argc, argv, s.bitRateCode, error))
        return usageError("gen", error);
    Arguments args;
    if (!splitArguments(argc, argv, "gncpILD", args, error, "eRmvifbEXx")) return usageError("gen", error);
    if (args.help) return printHelp(kGenHelp);
    // Options first: "gen -b 500000 BINDING" is told what -b is, not that it has two bindings.
    if (const int status = parseGen(args, s); status != kExitOk) return status;
    if (args.words.size() != 1) return usageError("gen", "gen needs one binding");
    std::string bindingText;
    if (!splitBitRate(args.words[0], bindingText, s.bitRateCode, error)) return usageError("gen", error);
    const Binding binding = splitBinding(bindingText);
    if (!s.seeded) s.seed = std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32);
    std::mt19937_64 random(s.seed);

    const timespec start = monotonicNow();
    // Taken: frames a mailbox took (sent at once or pending); left: those of them still
    // waiting when the port closed, which it dropped.
    uint64_t taken = 0, left = 0, dropped = 0;
    int status = kExitOk;
    CheckedOutput out;
    StateWatch states("gen");
    {
        // A reader of -v's lines that has gone ends the command (a tick every 100 ms sees
        // it on a slow generator, a failed write on a fast one), with the summary.
        std::signal(SIGPIPE, SIG_IGN);
        Stopper stopper([verbose = s.verbose, &out] {
            if (verbose && out.readerGone()) raise(SIGTERM); // taken by the stopper's wait
        });
        CAN_PORT* port = openCommandPort(binding.text, "gen", s.bitRateCode);
        if (!port) return kExitFailed;
        states.watch(port, binding.text);
        timespec next = start;
        // A frame that waits in a mailbox goes out when it can: alone on its bus (nobody
        // acknowledges) gen says so once, whether it waits for a mailbox or sends on.
        bool alone = false;
        const std::function<void()> lookAlone = [&] {
            if (alone || !unacknowledged(port)) return;
            alone = true;
            reportAlone(port, "gen", binding.text, "its frames wait until one does");
        };
        CAN_MSG msg;
        for (uint64_t k = 0; (s.limit == 0 || k < s.limit) && !stopper.stopped(); ++k) {
            fillFrame(s, k, random, msg);
            const int32_t result = sendFrame(port, msg, s, stopper, out, lookAlone);
            if (result == CAN_OK || result == CAN_SEND_PENDING) {
                ++taken;
                if (result == CAN_SEND_PENDING) lookAlone();
                if (s.verbose) {
                    const std::string line = verboseLine(s.verbose, binding.name, msg);
                    // Line by line when paced; in blocks at full speed.
                    if (!out.write(line, s.gapMs > 0)) stopper.stop();
                }
            } else if (result == CAN_SEND_FULL && s.dropWhenFull) {
                ++dropped;
            } else if (!stopper.stopped()) {
                char text[kFrameTextMax + 1] = {};
                formatFrame(msg, text);
                std::fprintf(stderr, "%s: %s not sent on %s: result %s\n", kProgram, text, binding.text.c_str(),
                             describeSendResult(result).c_str());
                status = kExitFailed;
                break;
            }
            if (s.gapMs > 0 && (k + 1) % s.burst == 0) {
                // Paced from the start, without a burst to catch up after a stall.
                addNanoseconds(next, static_cast<uint64_t>(s.gapMs * 1e6));
                const timespec now = monotonicNow();
                if (next.tv_sec < now.tv_sec || (next.tv_sec == now.tv_sec && next.tv_nsec < now.tv_nsec)) next = now;
                stopper.sleepUntil(next); // cut short by Ctrl+C
            }
        }
        const int32_t waiting = finishSending(port);
        if (waiting > 0) left = static_cast<uint64_t>(waiting);
        states.finish();
        CAN_Port_Close(port);
    }
    if (out.finish() != kExitOk) status = kExitFailed;
    const uint64_t sent = taken - left;
    const double elapsed = secondsSince(start);
    std::fprintf(stderr, "%s: %llu frames sent on %s in %.3f s (%.0f frames/s)", kProgram,
                 static_cast<unsigned long long>(sent), binding.text.c_str(), elapsed,
                 elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0);
    if (left > 0)
        std::fprintf(stderr, ", %llu more left pending (waiting for an acknowledgement) and dropped at the end",
                     static_cast<unsigned long long>(left));
    if (dropped > 0)
        std::fprintf(stderr, ", %llu dropped at a full transmit queue", static_cast<unsigned long long>(dropped));
    std::fputc('\n', stderr);
    states.report();
    return status;
}

} // namespace qbe::tool
