// SPDX-License-Identifier: MIT
// qbe2650-can: the device library's ports from the command line, in the syntax of the
// SocketCAN command-line tools, so that scripts, candump and log converters can reach a
// virtual bus. Built on the library's C interface alone: every command opens ports of the
// port interface (CAN_Port_Open), and a binding the library cannot open is reported with
// the library's own reason.
//
// Exit status: 0 done (or interrupted), 1 a port could not be opened (a malformed or
// unreachable binding, as with the SocketCAN tools) or a frame was not sent, 2 a bad
// command line (frame text, option).
#include "can_syntax.h"
#include "command_line.h"
#include "commands.h"
#include "qbe_version.h"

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

constexpr const char* kMainHelp =
    "Usage: qbe2650-can COMMAND BINDING ...\n"
    "Frames on a QBE2650 CAN port, in the text forms of the SocketCAN tools.\n"
    "\n"
    "Commands:\n"
    "  send [-b BITRATE] BINDING FRAME...        send frames (123#DEADBEEF, 1ABCDEF0#11.22, 123#R3)\n"
    "  dump [OPTIONS] BINDING[,FILTER]*...       print received frames as candump does\n"
    "  gen [OPTIONS] BINDING                     generate frames as cangen does\n"
    "  play [OPTIONS] [BINDING=LOGNAME]...       replay a candump log as canplayer does\n"
    "  bridge [-b BITRATE] BINDING BINDING       relay frames both ways until interrupted\n"
    "  link BINDING                              carry frames between a port and standard\n"
    "                                            input and output, as candump log lines\n"
    "  busload [OPTIONS] BINDING[@BITRATE]...    show the bus load each second as\n"
    "                                            canbusload does\n"
    "\n"
    "'qbe2650-can COMMAND --help' (or 'qbe2650-can help COMMAND') describes a command;\n"
    "'qbe2650-can --version' gives the versions of the tool and its library.\n"
    "\n"
    QBE_TOOL_BINDING_HELP
    "Every command takes the same bindings, and -b BITRATE (bit/s, one of the port's 16\n"
    "rates) for the ports it opens (busload, as canbusload: BINDING@BITRATE). One line on\n"
    "standard error says which port was opened, or the library's reason why it could not be.\n"
    "Exit status: 0 done or interrupted, 1 a port or a frame failed, 2 a bad command line.\n";

constexpr const char* kSendHelp =
    "Usage: qbe2650-can send [-b BITRATE] BINDING FRAME...\n"
    "Sends each FRAME in turn on BINDING. A frame is ID#DATA or ID#R[LENGTH]:\n"
    "  123#DEADBEEF      standard identifier (3 hex digits), up to 8 data bytes\n"
    "  1ABCDEF0#11.22    extended identifier (8 hex digits); '.' may separate bytes\n"
    "  123#              no data bytes\n"
    "  123#R  123#R3     remote frame, length 0 or the digit given\n"
    "Every frame is checked before the first is sent. A result other than 1 (sent) is\n"
    "reported on standard error; on a virtual bus, 2 (pending) means no other node\n"
    "acknowledged the frame (none at this bit rate), and it is dropped when the program ends.\n"
    QBE_TOOL_BITRATE_HELP
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 all sent, 1 the binding could not be opened or a frame was not sent,\n"
    "2 a bad frame text.\n";

constexpr const char* kBridgeHelp =
    "Usage: qbe2650-can bridge [-b BITRATE] BINDING BINDING\n"
    "Relays every frame received on one binding to the other, both ways, until\n"
    "interrupted; for example  qbe2650-can bridge virtual:lab socketcan:vcan0\n"
    "lets candump and other SocketCAN programs on vcan0 see and feed the virtual bus lab.\n"
    "A frame is never sent back to the side it came from. Both sides are ports of this\n"
    "one process, a thread relaying each way. Two bindings that name one bus (4 and\n"
    "virtual with QBE2650_CAN_PORT4 unset, for example) are refused: its frames would\n"
    "circle for ever. A frame the far side cannot take at once is retried until it can.\n"
    "At the end, for each direction, standard error gives the frames read and how they\n"
    "went, which add up to them: relayed (acknowledged on the far side), pending (left\n"
    "waiting there for an acknowledgement) and refused (not taken, or still waiting for\n"
    "a free mailbox when the bridge ended).\n"
    QBE_TOOL_BITRATE_HELP
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 interrupted, 1 a side could not be opened or failed, 2 a bad command line.\n";

// ---- send -------------------------------------------------------------------------

int runSend(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "b", args, error)) return usageError("send", error);
    if (args.help) return printHelp(kSendHelp);
    int32_t bitRateCode = -1;
    for (const auto& [letter, value] : args.options)
        if (letter == 'b' && !parseBitRate(value, bitRateCode, error)) return usageError("send", error);
    if (args.words.size() < 2) return usageError("send", "send needs a binding and at least one frame");
    const Binding binding = splitBinding(args.words[0]);
    std::vector<CAN_MSG> frames(args.words.size() - 1);
    for (size_t i = 0; i < frames.size(); ++i)
        if (!parseFrame(args.words[i + 1], frames[i], error)) return usageError("send", error);

    CAN_PORT* port = openCommandPort(binding.text, "send", bitRateCode);
    if (!port) return kExitFailed;
    int status = kExitOk;
    for (size_t i = 0; i < frames.size(); ++i) {
        const int32_t result = CAN_Port_Send(port, &frames[i]);
        if (result == CAN_OK) continue;
        std::fprintf(stderr, "%s: %s not sent on %s: result %s\n", kProgram, args.words[i + 1].c_str(),
                     binding.text.c_str(), describeSendResult(result).c_str());
        status = kExitFailed;
    }
    CAN_Port_Close(port);
    return status;
}

// ---- bridge -----------------------------------------------------------------------

// One direction of the bridge: frames received on `from` are sent on `to` until the
// stopper ends or `from` fails. The library never hands a port the frames it sent
// itself, so what this direction sends on `to` never comes back to the other one.
struct Direction {
    CAN_PORT* from;
    CAN_PORT* to;
    uint64_t read = 0;    // frames taken from `from`: relayed + pending + refused
    uint64_t relayed = 0; // acknowledged on `to`
    uint64_t pending = 0; // left in a mailbox of `to`, not acknowledged
    uint64_t refused = 0; // not taken by `to`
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
            ++read;
            int32_t result = CAN_Port_Send(to, &msg);
            for (long pauseUs = 20; result == CAN_SEND_FULL && !stopper.stopped();
                 pauseUs = std::min(pauseUs * 2, 2000L)) {
                ::usleep(static_cast<useconds_t>(pauseUs));
                result = CAN_Port_Send(to, &msg);
            }
            if (result == CAN_OK)
                ++relayed;
            else if (result == CAN_SEND_PENDING)
                ++pending;
            else
                ++refused;
        }
        stopper.stop();
    }
};

int runBridge(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "b", args, error)) return usageError("bridge", error);
    if (args.help) return printHelp(kBridgeHelp);
    int32_t bitRateCode = -1;
    for (const auto& [letter, value] : args.options)
        if (letter == 'b' && !parseBitRate(value, bitRateCode, error)) return usageError("bridge", error);
    if (args.words.size() != 2) return usageError("bridge", "bridge needs two bindings");
    const Binding a = splitBinding(args.words[0]), b = splitBinding(args.words[1]);
    // What the library resolves each side to, not the texts: "4" and "virtual" may be one bus.
    if (sameBus(a, b))
        return usageError("bridge", "'" + a.text + "' and '" + b.text + "' both name " +
                                        (a.socketCan ? "SocketCAN interface '" : "virtual bus '") + a.name +
                                        "'; its frames would circle for ever");

    // Both sides in this process, a port each, a thread per direction.
    Stopper stopper(-1);
    CAN_PORT* portA = openCommandPort(a.text, "bridge", bitRateCode);
    CAN_PORT* portB = portA ? openCommandPort(b.text, "bridge", bitRateCode) : nullptr;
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
        std::fprintf(stderr, "%s: bridge %s -> %s: %llu frames read: %llu relayed, %llu pending, %llu refused\n",
                     kProgram, from.text.c_str(), to.text.c_str(), static_cast<unsigned long long>(d->read),
                     static_cast<unsigned long long>(d->relayed), static_cast<unsigned long long>(d->pending),
                     static_cast<unsigned long long>(d->refused));
        if (d->failed) std::fprintf(stderr, "%s: bridge: %s failed\n", kProgram, from.text.c_str());
    }
    return aToB.failed || bToA.failed ? kExitFailed : kExitOk;
}

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
};
constexpr Command kCommands[] = {{"send", runSend}, {"dump", runDump}, {"gen", runGen}, {"play", runPlay},
                              {"bridge", runBridge}, {"link", runLink}, {"busload", runBusload}};

} // namespace

int main(int argc, char** argv) {
    occupyStandardStreams();
    if (argc < 2) return usageError(nullptr, "no command given");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") return printHelp(kMainHelp);
    if (command == "--version") {
        int32_t major = 0, minor = 0;
        CAN_Get_DLL_Version(&major, &minor);
        std::printf("%s %s (device library: version %d.%d)\n", kProgram, QBE_PRODUCT_VERSION, static_cast<int>(major),
                    static_cast<int>(minor));
        return kExitOk;
    }
    if (command == "help") {
        // "help COMMAND" is "COMMAND --help".
        if (argc < 3) return printHelp(kMainHelp);
        char help[] = "--help";
        char* helpArgv[] = {help, nullptr};
        for (const Command& c : kCommands)
            if (argv[2] == std::string(c.name)) return c.run(1, helpArgv);
        return usageError(nullptr, "unknown command '" + std::string(argv[2]) + "'");
    }
    for (const Command& c : kCommands)
        if (command == c.name) return c.run(argc - 2, argv + 2);
    return usageError(nullptr, "unknown command '" + command + "'");
}
