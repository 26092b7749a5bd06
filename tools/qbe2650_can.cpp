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
    "  gen BINDING [-g MS] [-n COUNT] [-I ID] [-L DLC] [-D DATA]\n"
    "                                            generate frames\n"
    "  bridge BINDING BINDING                    relay frames both ways until interrupted\n"
    "  link BINDING                              carry frames between a port and standard\n"
    "                                            input and output, as candump log lines\n"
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

// Binds port 4 of this process to `binding` and opens it. The library writes its own
// line about the connection to standard error.
bool openPort(const Binding& binding) {
    ::setenv("QBE2650_CAN_PORT4", binding.text.c_str(), 1);
    if (CAN_Connect(CAN_PORT_1) == CAN_OK) return true;
    std::fprintf(stderr, "%s: cannot open %s\n", kProgram, binding.text.c_str());
    return false;
}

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
constexpr Command kCommands[] = {{"send", runSend}, {"dump", runDump}, {"gen", runGen}, {"bridge", runBridge},
                              {"link", runLink}};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usageError(nullptr, "no command given");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") return printHelp(kMainHelp);
    for (const Command& c : kCommands)
        if (command == c.name) return c.run(argc - 2, argv + 2);
    return usageError(nullptr, "unknown command '" + command + "'");
}
