// SPDX-License-Identifier: MIT
// qbe2650-can bridge: two ports of the device library joined both ways, a thread
// relaying each way, until interrupted.
#include "can_syntax.h"
#include "candump_text.h"
#include "command_line.h"
#include "commands.h"

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace qbe::tool {
namespace {

constexpr const char* kBridgeHelp =
    "Usage: qbe2650-can bridge [-e] [--bitrate BITRATE] BINDING[@BITRATE] BINDING[@BITRATE]\n"
    "Relays every frame received on one binding to the other, both ways, until\n"
    "interrupted; for example  qbe2650-can bridge virtual:lab socketcan:vcan0\n"
    "lets candump and other SocketCAN programs on vcan0 see and feed the virtual bus lab.\n"
    "A frame is never sent back to the side it came from. Both sides are ports of this\n"
    "one process, a thread relaying each way. Two bindings that name one bus (4 and\n"
    "virtual with QBE2650_CAN_PORT4 unset, for example) are refused: its frames would\n"
    "circle for ever. A frame the far side cannot take at once is retried until it can.\n"
    "At the end, for each direction, standard error gives the frames read and how they\n"
    "went, which add up to them: relayed (acknowledged on the far side; the frames still\n"
    "waiting in its mailboxes at the end go out first, as long as they do), pending (left\n"
    "waiting there for an acknowledgement) and refused (not taken, or still waiting for\n"
    "a free mailbox when the bridge ended).\n"
    "  -e          carry error frames too, as candump -e asks for them: each side's error\n"
    "              frames (a wire virtual bus's, a controller's) go to the other side as\n"
    "              SocketCAN lays them out, where it carries them as error frames (vcan,\n"
    "              vxcan); a side that cannot (a virtual bus, a controller, a socketcand\n"
    "              bus) never gets them as data frames: they are dropped and counted.\n"
    "              Their summary is a line of its own; the frames' line counts no error frame.\n"
    QBE_TOOL_BITRATE_HELP
    QBE_TOOL_OLD_BITRATE_HELP
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 interrupted, 1 a side could not be opened or failed, 2 a bad command line.\n";

// One direction of the bridge: frames received on `from` are sent on `to` until the
// stopper ends or `from` fails. The library never hands a port the frames it sent
// itself, so what this direction sends on `to` never comes back to the other one.
struct Direction {
    Direction(CAN_PORT* f, CAN_PORT* t) : from(f), to(t) {}
    CAN_PORT* from;
    CAN_PORT* to;
    Relayed sent; // the frames taken from `from`, and how they went on `to`
    // The error frames taken from `from` (bridge -e): those `to` carried, as `sent`
    // counts frames, and those dropped because `to` cannot carry an error frame.
    Relayed errors;
    uint64_t errorsDropped = 0; // read once the direction's thread ended
    bool failed = false;
    std::string failure; // why, as the end of a message

    void run(Stopper& stopper) {
        CAN_MSG msg;
        while (!stopper.stopped()) {
            // A bounded wait, so that the end of the command is seen without closing a
            // port under the other direction's send.
            const int32_t got = CAN_Port_Receive(from, &msg, 100, nullptr);
            if (got == CAN_TIMEOUT) continue;
            if (got != CAN_OK) {
                failed = !stopper.stopped();
                if (failed) failure = portFailure(from);
                break;
            }
            if (msg.Reserved == CAN_MSG_ERROR_FRAME)
                carryError(msg, stopper);
            else
                sent.relay(to, msg, stopper);
        }
        stopper.stop();
    }

    // A record CAN_Port_Receive wrote is always laid out as an error frame: the library
    // refuses it (CAN_SEND_INVALID) only where the far side cannot carry one.
    void carryError(const CAN_MSG& msg, Stopper& stopper) {
        const int32_t result = sendUntilTaken(to, msg, stopper);
        if (result == CAN_SEND_INVALID)
            ++errorsDropped;
        else if (result == CAN_OK)
            ++errors.relayed;
        else if (result == CAN_SEND_PENDING)
            ++errors.pending;
        else
            ++errors.refused;
    }
};

} // namespace

int runBridge(int argc, char** argv) {
    Arguments args;
    std::string error;
    int32_t bitRateCode = -1;
    if (!takeBitRateOption(argc, argv, bitRateCode, error) || !splitArguments(argc, argv, "b", args, error, "e"))
        return usageError("bridge", error);
    if (args.help) return printHelp(kBridgeHelp);
    if (!parseBitRateOptions(args, bitRateCode, error)) return usageError("bridge", error);
    bool errorFrames = false;
    for (const auto& option : args.options) errorFrames = errorFrames || option.first == 'e';
    if (args.words.size() != 2) return usageError("bridge", "bridge needs two bindings");
    // Each side may have a bit rate of its own: a bridge between two rates.
    std::string textA, textB;
    int32_t codeA = bitRateCode, codeB = bitRateCode;
    if (!splitBitRate(args.words[0], textA, codeA, error) || !splitBitRate(args.words[1], textB, codeB, error))
        return usageError("bridge", error);
    const Binding a = splitBinding(textA), b = splitBinding(textB);
    // What the library resolves each side to, not the texts: "4" and "virtual" may be one bus.
    if (sameBus(a, b))
        return usageError("bridge", "'" + a.text + "' and '" + b.text + "' both name " +
                                        (a.socketCan ? "SocketCAN interface '" : "virtual bus '") + a.name +
                                        "'; its frames would circle for ever");

    // Both sides in this process, a port each, a thread per direction.
    Stopper stopper;
    CAN_PORT* portA = openCommandPort(a.text, "bridge", codeA);
    CAN_PORT* portB = portA ? openCommandPort(b.text, "bridge", codeB) : nullptr;
    if (!portB) {
        if (portA) CAN_Port_Close(portA);
        return kExitFailed;
    }
    // Each side hands its error frames, of every class, to the direction away from it.
    if (errorFrames)
        for (const auto& [port, side] : {std::pair{portA, &a}, std::pair{portB, &b}})
            if (CAN_Port_SetErrorFrames(port, kErrorClasses) != CAN_OK) {
                std::fprintf(stderr, "%s: bridge: cannot ask %s for error frames%s\n", kProgram,
                             escaped(side->text).c_str(), portFailure(port).c_str());
                CAN_Port_Close(portB);
                CAN_Port_Close(portA);
                return kExitFailed;
            }
    StateWatch states("bridge");
    states.watch(portA, a.text);
    states.watch(portB, b.text);
    Direction aToB{portA, portB}, bToA{portB, portA};
    std::thread reverse([&] { bToA.run(stopper); });
    aToB.run(stopper);
    reverse.join();
    aToB.sent.finish(portB);
    bToA.sent.finish(portA);
    states.finish();
    CAN_Port_Close(portB);
    CAN_Port_Close(portA);
    for (const auto* d : {&bToA, &aToB}) {
        const Binding& from = d == &aToB ? a : b;
        const Binding& to = d == &aToB ? b : a;
        std::fprintf(stderr, "%s: bridge %s -> %s: %llu frames read: %llu relayed, %llu pending, %llu refused\n",
                     kProgram, from.text.c_str(), to.text.c_str(), static_cast<unsigned long long>(d->sent.total()),
                     static_cast<unsigned long long>(d->sent.relayed), static_cast<unsigned long long>(d->sent.pending),
                     static_cast<unsigned long long>(d->sent.refused));
        const std::string why = d->errorsDropped ? " (" + to.text + " cannot carry error frames)" : "";
        if (errorFrames)
            std::fprintf(stderr,
                         "%s: bridge %s -> %s: %llu error frames read: %llu relayed, %llu pending, %llu refused, "
                         "%llu dropped%s\n",
                         kProgram, from.text.c_str(), to.text.c_str(),
                         static_cast<unsigned long long>(d->errors.total() + d->errorsDropped),
                         static_cast<unsigned long long>(d->errors.relayed),
                         static_cast<unsigned long long>(d->errors.pending),
                         static_cast<unsigned long long>(d->errors.refused),
                         static_cast<unsigned long long>(d->errorsDropped),
                         why.c_str());
        if (d->failed)
            std::fprintf(stderr, "%s: bridge: %s failed%s\n", kProgram, escaped(from.text).c_str(),
                         d->failure.c_str());
    }
    states.report();
    return aToB.failed || bToA.failed ? kExitFailed : kExitOk;
}

} // namespace qbe::tool
