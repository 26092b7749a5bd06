// SPDX-License-Identifier: MIT
// qbe2650-can fault: faults on demand on a wire bus, as a disturber on the wire gives them
// (CAN_Port_SetFault). The command joins the bus listen-only (it acknowledges nothing),
// sets the fault for the bus at its bit rate and leaves; the fault stays until its count
// is used up, another fault replaces it or "off" ends it.
#include "can_syntax.h"
#include "command_line.h"
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace qbe::tool {
namespace {

constexpr const char* kFaultHelp =
    "Usage: qbe2650-can fault [-b BITRATE] [-i ID:MASK] [-n COUNT | -p PERCENT] BINDING WHAT\n"
    "Sets a fault on a wire bus (a virtual bus; see the library's manual), for every node\n"
    "on it at the bit rate, whoever sends. WHAT is one of:\n"
    "  destroy ERROR  destroy the frames that match with ERROR, then they go again:\n"
    "                 bit1 or bit0 (the transmitter cannot send a recessive or a dominant\n"
    "                 bit, as SocketCAN names them: its error code 0x40 or 0x50, the\n"
    "                 receivers' 0x10),\n"
    "                 stuff, form or crc (the receivers see it: 0x10, 0x20 or 0x60; the\n"
    "                 transmitter sees their error flag: 0x40, or 0x30 after crc)\n"
    "  no-ack         withhold the acknowledgement of the frames that match\n"
    "  dominant MS    hold the bus dominant for MS milliseconds (1 to 10000)\n"
    "  bus-off        the transmitter of the next frame that matches goes bus-off\n"
    "  off            no fault from now on\n"
    "  -i ID:MASK  the frames that match: identifier word & MASK == ID & MASK, in hex as\n"
    "              candump's filters (80000000 marks an extended frame, 40000000 a remote\n"
    "              one); default all\n"
    "  -n COUNT    the fault takes COUNT frames, then ends (default: until 'off'; 1 for\n"
    "              bus-off)\n"
    "  -p PERCENT  it takes that share of the frames that match (0.1 to 100)\n"
    QBE_TOOL_BITRATE_HELP
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 set, 1 the port failed or its bus has no faults (an ideal bus,\n"
    "SocketCAN), 2 a bad command line.\n";

struct ErrorName {
    const char* name;
    int32_t code;
};
constexpr ErrorName kErrors[] = {{"bit1", CAN_ERROR_BIT_RECESSIVE}, {"bit0", CAN_ERROR_BIT_DOMINANT},
                                 {"stuff", CAN_ERROR_STUFF},        {"form", CAN_ERROR_FORM},
                                 {"crc", CAN_ERROR_CRC}};

// The words after the binding as a fault; false with `error` set.
bool parseWhat(const std::vector<std::string>& words, CAN_FAULT& f, std::string& error) {
    const std::string& what = words[1];
    const size_t extra = what == "destroy" || what == "dominant" ? 1 : 0;
    if (words.size() != 2 + extra) {
        error = extra ? "'" + what + "' needs one more word" : "fault takes a binding and one fault";
        return false;
    }
    if (what == "destroy") {
        f.Kind = CAN_FAULT_DESTROY;
        for (const ErrorName& e : kErrors)
            if (words[2] == e.name) f.Error = e.code;
        if (f.Error == 0) error = "'" + words[2] + "' is not an error: bit1, bit0, stuff, form or crc";
        return f.Error != 0;
    }
    if (what == "dominant") {
        uint64_t ms = 0;
        if (!parseCount(words[2], ms) || ms > 10000) {
            error = "'" + words[2] + "': the time the bus is held dominant must be 1 to 10000 ms";
            return false;
        }
        f.Kind = CAN_FAULT_DOMINANT;
        f.DurationUs = static_cast<uint32_t>(ms * 1000);
        return true;
    }
    if (what == "no-ack") f.Kind = CAN_FAULT_NO_ACK;
    else if (what == "bus-off") f.Kind = CAN_FAULT_BUS_OFF;
    else if (what == "off") f.Kind = CAN_FAULT_OFF;
    else {
        error = "'" + what + "' is not a fault: destroy, no-ack, dominant, bus-off or off";
        return false;
    }
    return true;
}

bool parseOptions(const Arguments& args, CAN_FAULT& f, int32_t& bitRateCode, std::string& error) {
    bool counted = false;
    for (const auto& [letter, value] : args.options) {
        if (letter == 'b' && !parseBitRate(value, bitRateCode, error)) return false;
        if (letter == 'i') {
            const size_t colon = value.find(':');
            if (colon == std::string::npos || !parseHex(value.substr(0, colon), f.ID) ||
                !parseHex(value.substr(colon + 1), f.Mask)) {
                error = "'" + value + "': -i takes ID:MASK in hex (123:7FF)";
                return false;
            }
        }
        if (letter == 'n') {
            uint64_t count = 0;
            if (!parseCount(value, count) || count > 0x7FFFFFFF) {
                error = "'" + value + "': -n takes a count of frames, 1 or more";
                return false;
            }
            f.Count = static_cast<int32_t>(count);
            counted = true;
        }
        if (letter == 'p') {
            double percent = 0;
            if (!parseDecimal(value, 100, percent) || percent < 0.1) {
                error = "'" + value + "': -p takes a share of 0.1 to 100 percent";
                return false;
            }
            f.Share = static_cast<uint32_t>(percent * 10 + 0.5);
        }
    }
    if (!counted) f.Count = f.Kind == CAN_FAULT_BUS_OFF ? 1 : -1;
    return true;
}

} // namespace

int runFault(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "binp", args, error)) return usageError("fault", error);
    if (args.help) return printHelp(kFaultHelp);
    if (args.words.size() < 2) return usageError("fault", "fault needs a binding and a fault");
    CAN_FAULT f{};
    int32_t bitRateCode = -1;
    if (!parseWhat(args.words, f, error) || !parseOptions(args, f, bitRateCode, error))
        return usageError("fault", error);
    const Binding binding = splitBinding(args.words[0]);
    const auto noFaults = [&] {
        std::fprintf(stderr, "%s: %s has no faults on demand (only a wire bus has them)\n", kProgram,
                     escaped(binding.text).c_str());
        return kExitFailed;
    };
    // Only a virtual bus has them. A SocketCAN controller is left as it is: its bit rate
    // and its listen-only mode are the interface's, for every program on it.
    CAN_PORT_INFO info{};
    char ignored[256];
    if (CAN_Port_Describe(binding.text.c_str(), &info, ignored, sizeof ignored) == CAN_OK &&
        info.Kind != CAN_KIND_VIRTUAL)
        return noFaults();
    // Listen-only from the start: a port that joined and then turned listen-only could
    // acknowledge, in between, a frame that waited for a node to come.
    CAN_PORT* port = openCommandPort(binding.text, "fault", bitRateCode, true);
    if (!port) return kExitFailed;
    int status = kExitOk;
    if (CAN_Port_SetFault(port, &f) != CAN_OK) status = noFaults();
    CAN_Port_Close(port);
    return status;
}

} // namespace qbe::tool
