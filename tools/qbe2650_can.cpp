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
//
// This file is the dispatcher: the main help, --version, and each command's name to its
// run function (commands.h), each command in a file of its own.
#include "command_line.h"
#include "commands.h"
#include "qbe_version.h"

#include <cstdio>
#include <string>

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
    "  busload [OPTIONS] BINDING[@BITRATE]...    show the bus load each second as\n"
    "                                            canbusload does\n"
    "  serve [OPTIONS] BINDING...                serve buses to socketcand clients over TCP\n"
    "  fault [OPTIONS] BINDING WHAT              a fault on demand on a wire bus: frames\n"
    "                                            destroyed, no acknowledgement, a dominant\n"
    "                                            bus, a node driven bus-off\n"
    "\n"
    "'qbe2650-can COMMAND --help' (or 'qbe2650-can help COMMAND') describes a command;\n"
    "'qbe2650-can --version' gives the versions of the tool, the device library and its\n"
    "classic interface.\n"
    "\n"
    QBE_TOOL_BINDING_HELP
    "Every command takes the same bindings, each with its bit rate as canbusload writes it\n"
    "(BINDING@BITRATE, bit/s, one of the port's 16 rates), and --bitrate BITRATE for every\n"
    "port it opens. send, play, bridge and link also keep the old -b BITRATE; in dump, gen\n"
    "and busload -b means what it means in candump, cangen and canbusload. One line on\n"
    "standard error says which port was opened, or the library's reason why it could not be.\n"
    "Exit status: 0 done or interrupted, 1 a port or a frame failed, 2 a bad command line.\n";

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
};
constexpr Command kCommands[] = {{"send", runSend}, {"dump", runDump}, {"gen", runGen}, {"play", runPlay},
                              {"bridge", runBridge}, {"link", runLink}, {"busload", runBusload}, {"serve", runServe},
                              {"fault", runFault}};

} // namespace

int main(int argc, char** argv) {
    occupyStandardStreams();
    if (argc < 2) return usageError(nullptr, "no command given");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") return printHelp(kMainHelp);
    if (command == "--version") {
        int32_t major = 0, minor = 0;
        CAN_Get_DLL_Version(&major, &minor);
        std::printf("%s %s\n", kProgram, QBE_PRODUCT_VERSION);
        std::printf("device library libQBE2650_CAN %s\n", QBE_DEVICE_LIBRARY_VERSION);
        std::printf("classic interface %d.%d (CAN_Get_DLL_Version)\n", static_cast<int>(major), static_cast<int>(minor));
        return kExitOk;
    }
    // For shell completion: the commands, and the buses the library says are within reach.
    if (command == "--list-commands") {
        for (const Command& c : kCommands)
            std::printf("%s\n", c.name);
        return kExitOk;
    }
    if (command == "--list-bindings") {
        for (const CAN_PORT_INFO& info : reachableBuses())
            std::printf("%s\n", info.Binding);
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
