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
    "  send BINDING FRAME...                     send frames (123#DEADBEEF, 1ABCDEF0#11.22, 123#R3)\n"
    "  dump [OPTIONS] BINDING[,FILTER]*...       print received frames as candump does\n"
    "  gen [OPTIONS] BINDING                     generate frames as cangen does\n"
    "  play [OPTIONS] [BINDING=LOGNAME]...       replay a candump log as canplayer does\n"
    "  bridge BINDING BINDING                    relay frames both ways until interrupted\n"
    "  link BINDING                              carry frames between a port and standard\n"
    "                                            input and output, as candump log lines\n"
    "\n"
    "'qbe2650-can COMMAND --help' describes a command.\n"
    "\n"
    "BINDING is virtual, virtual:NAME or socketcan:IFNAME, as in the library's\n"
    "QBE2650_CAN_PORT4 and QBE2650_CAN_PORT6 variables, or 4 or 6 for what those\n"
    "variables name. One line on standard error says which port was opened, or the\n"
    "library's reason why it could not be.\n"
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
    "Exit status: 0 all sent, 1 the binding could not be opened or a frame was not sent,\n"
    "2 a bad frame text.\n";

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

// ---- send -------------------------------------------------------------------------

int runSend(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "", args, error)) return usageError("send", error);
    if (args.help) return printHelp(kSendHelp);
    if (args.words.size() < 2) return usageError("send", "send needs a binding and at least one frame");
    const Binding binding = splitBinding(args.words[0]);
    std::vector<CAN_MSG> frames(args.words.size() - 1);
    for (size_t i = 0; i < frames.size(); ++i)
        if (!parseFrame(args.words[i + 1], frames[i], error)) return usageError("send", error);

    CAN_PORT* port = openCommandPort(binding.text, "send");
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
    const Binding a = splitBinding(args.words[0]), b = splitBinding(args.words[1]);
    if (a.socketCan == b.socketCan && a.name == b.name)
        return usageError("bridge", "both bindings name the same bus; its frames would circle for ever");

    // Both sides in this process, a port each, a thread per direction.
    Stopper stopper(-1);
    CAN_PORT* portA = openCommandPort(a.text, "bridge");
    CAN_PORT* portB = portA ? openCommandPort(b.text, "bridge") : nullptr;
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
constexpr Command kCommands[] = {{"send", runSend}, {"dump", runDump}, {"gen", runGen}, {"play", runPlay},
                              {"bridge", runBridge}, {"link", runLink}};

} // namespace

int main(int argc, char** argv) {
    occupyStandardStreams();
    if (argc < 2) return usageError(nullptr, "no command given");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") return printHelp(kMainHelp);
    for (const Command& c : kCommands)
        if (command == c.name) return c.run(argc - 2, argv + 2);
    return usageError(nullptr, "unknown command '" + command + "'");
}
