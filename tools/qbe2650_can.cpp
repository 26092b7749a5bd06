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
    "  send [-b BITRATE] BINDING FRAME...        send frames (123#DEADBEEF, 1ABCDEF0#11.22, 123#R3)\n"
    "  dump [OPTIONS] BINDING[,FILTER]*...       print received frames as candump does\n"
    "  gen [OPTIONS] BINDING                     generate frames as cangen does\n"
    "  play [OPTIONS] [BINDING=LOGNAME]...       replay a candump log as canplayer does\n"
    "  bridge [-b BITRATE] BINDING BINDING       relay frames both ways until interrupted\n"
    "  link BINDING                              carry frames between a port and standard\n"
    "                                            input and output, as candump log lines\n"
    "  busload [OPTIONS] BINDING[@BITRATE]...    show the bus load each second as\n"
    "                                            canbusload does\n"
    "  fault [OPTIONS] BINDING WHAT              a fault on demand on a wire bus: frames\n"
    "                                            destroyed, no acknowledgement, a dominant\n"
    "                                            bus, a node driven bus-off\n"
    "\n"
    "'qbe2650-can COMMAND --help' (or 'qbe2650-can help COMMAND') describes a command;\n"
    "'qbe2650-can --version' gives the versions of the tool and its library.\n"
    "\n"
    QBE_TOOL_BINDING_HELP
    "Every command takes the same bindings, and -b BITRATE (bit/s, one of the port's 16\n"
    "rates) for the ports it opens (busload, as canbusload: BINDING@BITRATE). One line on\n"
    "standard error says which port was opened, or the library's reason why it could not be.\n"
    "Exit status: 0 done or interrupted, 1 a port or a frame failed, 2 a bad command line.\n";

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
};
constexpr Command kCommands[] = {{"send", runSend}, {"dump", runDump}, {"gen", runGen}, {"play", runPlay},
                              {"bridge", runBridge}, {"link", runLink}, {"busload", runBusload}, {"fault", runFault}};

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
