// SPDX-License-Identifier: MIT
// qbe2650-can send: cansend's frames, several in one call, on a port of the device
// library. Every frame is checked before the first is sent.
#include "can_syntax.h"
#include "command_line.h"
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qbe::tool {
namespace {

constexpr const char* kSendHelp =
    "Usage: qbe2650-can send [--bitrate BITRATE] BINDING[@BITRATE] FRAME...\n"
    "Sends each FRAME in turn on BINDING. A frame is ID#DATA or ID#R[LENGTH]:\n"
    "  123#DEADBEEF      standard identifier (3 hex digits), up to 8 data bytes\n"
    "  1ABCDEF0#11.22    extended identifier (8 hex digits); '.' may separate bytes\n"
    "  123#              no data bytes\n"
    "  123#R  123#R3     remote frame, length 0 or the digit given\n"
    "Every frame is checked before the first is sent. A frame that finds the transmit\n"
    "mailboxes full waits for one; a result other than 1 (sent) is reported on standard\n"
    "error. On a virtual bus a frame that answered 2 (pending) goes out when it can, and\n"
    "send waits for it before it ends; one still waiting then is reported as 2 (pending):\n"
    "no other node acknowledged it (none at this bit rate: said once), and it is dropped.\n"
    QBE_TOOL_BITRATE_HELP
    QBE_TOOL_OLD_BITRATE_HELP
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 all sent, 1 the binding could not be opened or a frame was not sent,\n"
    "2 a bad frame text.\n";

} // namespace

int runSend(int argc, char** argv) {
    Arguments args;
    std::string error;
    int32_t bitRateCode = -1;
    if (!takeBitRateOption(argc, argv, bitRateCode, error) || !splitArguments(argc, argv, "b", args, error))
        return usageError("send", error);
    if (args.help) return printHelp(kSendHelp);
    if (!parseBitRateOptions(args, bitRateCode, error)) return usageError("send", error);
    if (args.words.size() < 2) return usageError("send", "send needs a binding and at least one frame");
    std::string bindingText;
    if (!splitBitRate(args.words[0], bindingText, bitRateCode, error)) return usageError("send", error);
    const Binding binding = splitBinding(bindingText);
    std::vector<CAN_MSG> frames(args.words.size() - 1);
    for (size_t i = 0; i < frames.size(); ++i)
        if (!parseFrame(args.words[i + 1], frames[i], error)) return usageError("send", error);

    CAN_PORT* port = openCommandPort(binding.text, "send", bitRateCode);
    if (!port) return kExitFailed;
    StateWatch states("send");
    states.watch(port, binding.text);
    int status = kExitOk;
    bool alone = false;
    const auto notSent = [&](size_t i, int32_t result) {
        std::fprintf(stderr, "%s: %s not sent on %s: result %s\n", kProgram, args.words[i + 1].c_str(),
                     binding.text.c_str(), describeSendResult(result).c_str());
        if (result == CAN_SEND_PENDING && !alone) {
            alone = true;
            reportAlone(port, "send", binding.text, "a frame left pending is dropped when send ends");
        }
        status = kExitFailed;
    };
    // The frames that answered 2, in order: the last of them may still wait at the end.
    std::vector<size_t> pending;
    Stopper stopper;
    // A full queue is waited out while its frames go out; once one was not (nobody
    // acknowledges), the frames after it are refused at once, as the port answers.
    long patience = kSendProgressMs;
    for (size_t i = 0; i < frames.size() && !stopper.stopped(); ++i) {
        const int32_t result = sendUntilTaken(port, frames[i], stopper, {.giveUpMs = patience});
        if (result == CAN_SEND_FULL) patience = 0;
        if (result == CAN_OK) continue;
        if (result == CAN_SEND_PENDING)
            pending.push_back(i);
        else if (!stopper.stopped())
            notSent(i, result);
    }
    // A frame of the mailboxes goes out when it can: those still waiting now are the last
    // ones that answered 2 (a port's frames leave in order). Where the port cannot tell,
    // each of them is reported as it was answered.
    const int32_t waiting = finishSending(port);
    const size_t left = waiting < 0 ? pending.size() : std::min(pending.size(), static_cast<size_t>(waiting));
    for (size_t k = pending.size() - left; k < pending.size(); ++k)
        notSent(pending[k], CAN_SEND_PENDING);
    states.finish();
    CAN_Port_Close(port);
    states.report();
    return status;
}

} // namespace qbe::tool
