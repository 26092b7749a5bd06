// SPDX-License-Identifier: MIT
// qbe2650-can send: cansend's frames, several in one call, on a port of the device
// library. Every frame is checked before the first is sent.
#include "can_syntax.h"
#include "command_line.h"
#include "commands.h"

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
    "Every frame is checked before the first is sent. A result other than 1 (sent) is\n"
    "reported on standard error; on a virtual bus, 2 (pending) means no other node\n"
    "acknowledged the frame (none at this bit rate: said once), and it is dropped when the\n"
    "program ends.\n"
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
    for (size_t i = 0; i < frames.size(); ++i) {
        const int32_t result = CAN_Port_Send(port, &frames[i]);
        if (result == CAN_OK) continue;
        std::fprintf(stderr, "%s: %s not sent on %s: result %s\n", kProgram, args.words[i + 1].c_str(),
                     binding.text.c_str(), describeSendResult(result).c_str());
        if (result == CAN_SEND_PENDING && !alone) {
            alone = true;
            reportAlone(port, "send", binding.text, "a frame left pending is dropped when send ends");
        }
        status = kExitFailed;
    }
    states.finish();
    CAN_Port_Close(port);
    states.report();
    return status;
}

} // namespace qbe::tool
