// SPDX-License-Identifier: MIT
// qbe2650-can link: one port joined to standard input and output, frames crossing as
// candump log lines. Two links joined by a pipe (socat, ssh) make two buses one: what a
// port receives goes out on standard output; what comes in on standard input is sent on
// the port. The library never hands a port the frames it sent itself, so nothing that
// came in goes back out.
#include "candump_text.h"
#include "command_line.h"
#include "commands.h"
#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace qbe::tool {
namespace {

constexpr const char* kLinkHelp =
    "Usage: qbe2650-can link [--bitrate BITRATE] BINDING[@BITRATE]\n"
    "Joins a port to standard input and output: each frame received on BINDING is\n"
    "written as a candump log line, and each log line read is sent on BINDING, in order.\n"
    "The name in a line read is not looked at. Two links joined both ways make one bus\n"
    "of two, for example across machines:\n"
    "  socat EXEC:\"'qbe2650-can link virtual:lab'\" EXEC:\"'ssh benchpc qbe2650-can link virtual:lab'\"\n"
    "A frame is never sent back the way it came. A sender sees its frame acknowledged by\n"
    "the link's port on its own bus at once, whether or not the far bus takes it; a line\n"
    "that is not a log line of a CAN frame is reported on standard error and skipped.\n"
    "The link ends when standard input ends, standard output's reader goes, or on an\n"
    "interrupt; the counts go to standard error.\n"
    QBE_TOOL_BITRATE_HELP
    QBE_TOOL_OLD_BITRATE_HELP
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 ended, 1 the port failed or the output could not be written, 2 a bad\n"
    "command line.\n";

struct Counts {
    uint64_t out = 0, in = 0, skipped = 0, notSent = 0, lost = 0;
    bool portFailed = false;
    std::string failure; // why, as the end of a message
};

// Port to standard output, until the stopper ends; flushes whenever the port is idle.
// A frame counts as out once its line has reached the output (CheckedOutput::delivered).
void relayOut(CAN_PORT* port, const std::string& name, Stopper& stopper, Counts& counts, CheckedOutput& out) {
    CAN_MSG msg;
    char line[kLogLineMax];
    while (!stopper.stopped()) {
        uint64_t timeNs = 0;
        int32_t got = CAN_Port_Receive(port, &msg, 0, &timeNs);
        if (got == CAN_TIMEOUT) {
            if (!out.flush()) break;
            got = CAN_Port_Receive(port, &msg, 100, &timeNs);
            if (got == CAN_TIMEOUT) continue;
        }
        if (got != CAN_OK) {
            counts.portFailed = !stopper.stopped();
            if (counts.portFailed) counts.failure = portFailure(port);
            break;
        }
        const size_t len = formatLogLine(timeNs, name, msg, line);
        if (!out.write(line, len)) break;
    }
    stopper.stop();
}

// One line from standard input, sent on the port; a bad one is reported and skipped.
void sendLine(CAN_PORT* port, const std::string& text, uint64_t number, Stopper& stopper, Counts& counts) {
    LogLine line;
    std::string error;
    if (!parseLogLine(text, line, error)) {
        ++counts.skipped;
        std::fprintf(stderr, "%s: link: input line %llu skipped: %s\n", kProgram, static_cast<unsigned long long>(number),
                     escaped(error).c_str());
        return;
    }
    const int32_t result = sendUntilTaken(port, line.msg, stopper);
    if (result == CAN_OK || result == CAN_SEND_PENDING)
        ++counts.in;
    else if (!stopper.stopped())
        ++counts.notSent;
}

// Standard input to the port, until it ends or the stopper does.
void relayIn(CAN_PORT* port, Stopper& stopper, Counts& counts) {
    LineReader lines(STDIN_FILENO);
    LineReader::Line input;
    while (lines.next(input, stopper) == LineReader::Result::Line) {
        if (!input.ended) {
            ++counts.skipped;
            std::fprintf(stderr, "%s: link: the last input line has no end; skipped\n", kProgram);
        } else if (input.overlong) {
            ++counts.skipped;
            std::fprintf(stderr, "%s: link: input line %llu skipped: longer than %zu characters\n", kProgram,
                         static_cast<unsigned long long>(input.number), kMaxInputLine);
        } else if (!input.text.empty()) {
            sendLine(port, input.text, input.number, stopper, counts);
        }
    }
    stopper.stop();
}

} // namespace

int runLink(int argc, char** argv) {
    Arguments args;
    std::string error;
    int32_t bitRateCode = -1;
    if (!takeBitRateOption(argc, argv, bitRateCode, error) || !splitArguments(argc, argv, "b", args, error))
        return usageError("link", error);
    if (args.help) return printHelp(kLinkHelp);
    if (!parseBitRateOptions(args, bitRateCode, error)) return usageError("link", error);
    if (args.words.size() != 1) return usageError("link", "link needs one binding");
    std::string bindingText;
    if (!splitBitRate(args.words[0], bindingText, bitRateCode, error)) return usageError("link", error);
    const Binding binding = splitBinding(bindingText);

    std::signal(SIGPIPE, SIG_IGN);
    Counts counts;
    CheckedOutput out;
    StateWatch states("link");
    {
        // A tick every 100 ms sees a reader that has gone on a quiet bus; the port closes
        // once the link has ended, and acknowledges nothing from then on.
        Stopper stopper([&out] {
            if (out.readerGone()) raise(SIGTERM); // taken by the stopper's wait
        });
        CAN_PORT* port = openCommandPort(binding.text, "link", bitRateCode);
        if (!port) return kExitFailed;
        states.watch(port, binding.text);
        std::thread relay([&] { relayOut(port, binding.name, stopper, counts, out); });
        relayIn(port, stopper, counts);
        relay.join();
        // Frames in: those that went out; the ones still waiting when the port closes are
        // not sent (they answered 2 and nobody took them meanwhile).
        if (const int32_t left = finishSending(port); left > 0) {
            const uint64_t waiting = std::min<uint64_t>(counts.in, static_cast<uint64_t>(left));
            counts.in -= waiting;
            counts.notSent += waiting;
        }
        CAN_PORT_STATS stats{};
        if (CAN_Port_GetStats(port, &stats) == CAN_OK) counts.lost = stats.Lost;
        states.finish();
        CAN_Port_Close(port);
    }
    const bool outputFailed = out.finish() != kExitOk;
    counts.out = out.delivered();
    std::fprintf(stderr, "%s: link %s: %llu frames out, %llu frames in, %llu lines skipped, %llu not sent, %llu lost\n",
                 kProgram,
                 binding.text.c_str(), static_cast<unsigned long long>(counts.out),
                 static_cast<unsigned long long>(counts.in), static_cast<unsigned long long>(counts.skipped),
                 static_cast<unsigned long long>(counts.notSent), static_cast<unsigned long long>(counts.lost));
    if (counts.portFailed)
        std::fprintf(stderr, "%s: link: %s failed%s\n", kProgram, binding.text.c_str(), counts.failure.c_str());
    states.report();
    return counts.portFailed || outputFailed ? kExitFailed : kExitOk;
}

} // namespace qbe::tool
