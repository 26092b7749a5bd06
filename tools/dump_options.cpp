// SPDX-License-Identifier: MIT
#include "dump_options.h"

#include "command_line.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace qbe::tool {
namespace {

// The help text and parseDump's message spell this 16 out, so a change here has to be made there
// too.
constexpr size_t kMaxBindings = 16;

// The QBE_TOOL_ names are joined to their neighbours as adjacent literals, so they must stay
// macros that expand to string literals.
constexpr const char* kDumpHelp =
    "Usage: qbe2650-can dump [options] BINDING[,FILTER]*...\n"
    "Prints the frames received on up to 16 bindings, with candump's options and output.\n"
    QBE_TOOL_BINDING_HELP
    "  any                every CAN interface of the machine now (as candump's any)\n"
    "Filters, hexadecimal, as candump takes them:\n"
    "  ID:MASK   passes a frame when its ID & MASK == ID & MASK\n"
    "  ID~MASK   passes a frame when its ID & MASK != ID & MASK\n"
    "  J         joins the filters: a frame must pass all of them, not one\n"
    "  #MASK     shows the error frames of these error classes (a SocketCAN\n"
    "            controller's; a virtual bus has none), whatever the ID filters\n"
    "  An ID of 8 digits is an extended one; bit 31 of the ID word marks an extended\n"
    "  frame, bit 30 a remote one.\n"
    "Options:\n"
    "  -t TYPE     timestamp: a absolute, d delta, z since the first frame, A absolute\n"
    "              with the date\n"
    "  -a          the data as text too\n"
    "  -x          extra columns (RX, and '- -' where CAN FD flags would be)\n"
    "  -c          colour per interface: -c the name, -cc the line from the name on,\n"
    "              -ccc the whole line (not in -L's format)\n"
    "  -L          candump's log format: (SECONDS.MICROSECONDS) NAME ID#DATA\n"
    "  -l          log to candump-YYYY-MM-DD_HHMMSS.log in the current folder (sets -s 2)\n"
    "  -s LEVEL    0 print frames (default), 1 or 2 print none\n"
    "  -n COUNT    end after COUNT frames\n"
    "  -T MSECS    end after MSECS without a frame\n"
    "  -d          report frames a full receive queue lost, as DROPCOUNT lines\n"
    "  -e          show every error frame (as #1FFFFFFF on each binding without a\n"
    "              #MASK), marked ERRORFRAME in the readable layout\n"
    "  -b BINDING  bridge mode: send every frame taken (past its filters) on BINDING too,\n"
    "              which may carry its own @BITRATE; from the dump's own port there, so\n"
    "              that other programs of this machine on BINDING see it as any node's\n"
    "  -B BINDING  the same, without the local loopback: on a virtual bus, where every\n"
    "              node is on the bus, the same as -b; refused on SocketCAN, whose local\n"
    "              loopback a port cannot turn off. For both ways at once, without a\n"
    "              frame circling, use the bridge command.\n"
    QBE_TOOL_BITRATE_HELP
    "The time of a frame is when it was on the bus. At the end, the frames received and\n"
    "lost on each binding go to standard error. -H, -i, -r, -S and -D are refused:\n"
    "these buses have no hardware times, and no socket to tune.\n"
    "Exit status: 0 done or interrupted (or its reader went), 1 a port failed or the output\n"
    "could not be written, 2 a bad command line.\n";

// "any[,FILTER]*": one argument per CAN interface the library says the machine has now,
// each with the same filters. False with `error` set when it has none.
bool expandAny(const std::string& word, std::vector<std::string>& out, std::string& error) {
    // Keeps the comma: "any,123:7FF" leaves ",123:7FF", which is appended to each interface's
    // binding to make an argument that reads like a typed one. A bare "any" leaves nothing to
    // append.
    const std::string filters = word.substr(3);
    for (const CAN_PORT_INFO& info : reachableBuses())
        if (info.Kind == CAN_KIND_SOCKETCAN) out.push_back(std::string(info.Binding) + filters);
    if (out.empty()) error = "any: this machine has no CAN interface now";
    return !out.empty();
}

// -b/-B BINDING[@BITRATE], once the dump's own bindings are known.
int parseBridge(const std::string& word, bool withoutLoopback, DumpSettings& s) {
    std::string error, binding;
    // Preset with the rate of the whole dump, which parseDumpCommandLine has already read, before
    // splitBitRate is given the variable for a rate written on the binding itself.
    s.bridgeBitRateCode = s.bitRateCode;
    if (!splitBitRate(word, binding, s.bridgeBitRateCode, error)) return usageError("dump", error);
    s.bridge = splitBinding(binding);
    const char* option = withoutLoopback ? "-B" : "-b";
    // A bridge onto a bus that is also dumped would receive its own relayed frames and send them
    // again. sameBus compares the buses, and all of the dump's bindings are checked, not just the
    // first.
    for (const BusArgument& bus : s.buses)
        if (sameBus(s.bridge, bus.binding))
            return usageError("dump", std::string(option) + " '" + s.bridge.text + "' and '" + bus.binding.text +
                                          "' both name " + (bus.binding.socketCan ? "SocketCAN interface '" : "virtual bus '") +
                                          bus.binding.name + "'; its frames would circle for ever");
    if (withoutLoopback && s.bridge.socketCan)
        return usageError("dump", "-B '" + s.bridge.text +
                                      "': a port cannot turn off a SocketCAN interface's local loopback; -b bridges with it");
    return kExitOk;
}

// Goes through all options first and the bindings after them, so that rules joining several
// options do not depend on their order. It stops at the first error, leaving `s` partly filled, so
// `s` is fit for use only when kExitOk comes back.
int parseDump(const Arguments& args, DumpSettings& s) {
    std::string error;
    // Tells an explicit -s 0 from the default 0, which `s.silent` alone cannot show.
    bool silentGiven = false;
    std::string bridge;
    bool withoutLoopback = false;
    for (const auto& [letter, value] : args.options) {
        switch (letter) {
        case 't':
            if (value == "a") s.layout.time = TimeStyle::Absolute;
            else if (value == "d") s.layout.time = TimeStyle::Delta;
            else if (value == "z") s.layout.time = TimeStyle::Zero;
            else if (value == "A") s.layout.time = TimeStyle::Date;
            else return usageError("dump", "-t takes a, d, z or A (-T MSECS ends the dump after a quiet time): '" + value + "'");
            break;
        case 'n':
            // Without -n the limit stays 0, which DumpOutput::writeFrame takes as no limit.
            if (!parseCount(value, s.limit))
                return usageError("dump", "-n needs a count of frames, 1 or more: '" + value + "'");
            break;
        case 'T': {
            double ms = 0;
            // A fraction is refused by looking for the dot, since the value is read as a double
            // and the cast below would silently drop what follows it.
            if (!parseDecimal(value, 1e12, ms) || value.find('.') != std::string::npos)
                return usageError("dump", "-T needs a number of milliseconds: '" + value + "'");
            // An idleMs of 0 differs from the default -1, which means no limit: with 0, receive()
            // ends at its first timed-out wait if a second look at the queue finds nothing either.
            s.idleMs = static_cast<long>(ms);
            break;
        }
        case 's':
            // The length is tested first, so an empty value and "10" are both refused and value[0]
            // is the whole value.
            if (value.size() != 1 || value[0] < '0' || value[0] > '2')
                return usageError("dump", "-s takes 0, 1 or 2: '" + value + "'");
            s.silent = value[0] - '0';
            silentGiven = true;
            break;
        case 'L': s.logFormat = true; break;
        case 'l': s.logFile = true; break;
        case 'a': s.layout.ascii = true; break;
        case 'x': s.layout.extra = true; break;
        case 'd': s.drops = true; break;
        // Counted, not set, because the help gives one, two and three c's different meanings.
        case 'c': ++s.layout.colour; break;
        case 'b':
        case 'B':
            // An empty `bridge` stands for "none given yet", so -b and -B share one place and a
            // second of either is refused.
            if (!bridge.empty()) return usageError("dump", "-b and -B: one bridge binding at most");
            // An empty value must not be stored: it would look like no bridge at all, letting a
            // second -b in and skipping parseBridge at the end.
            if (value.empty()) return usageError("dump", std::string("-") + letter + " needs a binding");
            bridge = value;
            withoutLoopback = letter == 'B';
            break;
        case 'e': s.layout.errorFrames = true; break;
        // H, i, S and r are accepted by splitArguments only so that they can be refused here with
        // a reason of their own.
        case 'H': return usageError("dump", "-H: these buses have no hardware timestamps");
        case 'i': return usageError("dump", "-i: binary output is not offered by this dump");
        case 'S': return usageError("dump", "-S: swapped byte order is not offered by this dump");
        case 'r': return usageError("dump", "-r: a port has no socket buffer to size");
        case 'D': return usageError("dump", "-D: a port whose bus goes away ends the dump");
        }
    }
    // -l alone prints no frames, while -l with -s 0, in either order, both logs and prints.
    if (s.logFile && !silentGiven) s.silent = 2;
    if (args.words.empty()) return usageError("dump", "dump needs at least one binding");
    std::vector<std::string> words;
    for (const std::string& word : args.words) {
        // Matches "any" or "any," at the very start, so a binding whose name merely begins with
        // those letters, such as "anybus", is kept as a plain word.
        if (word == "any" || word.rfind("any,", 0) == 0) {
            if (!expandAny(word, words, error)) {
                std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
                // Not a usage error: the command line is well formed and it is the machine that
                // has no interface, hence the failure status.
                return kExitFailed;
            }
        } else {
            words.push_back(word);
        }
    }
    // Counted after `any` is expanded, because each resulting binding gets a port and a receiving
    // thread: one `any` on a machine with 17 interfaces is refused.
    if (words.size() > kMaxBindings) return usageError("dump", "dump takes at most 16 bindings");
    for (const std::string& word : words) {
        // BINDING@BITRATE[,FILTER]*: the rate belongs to the binding, before the filters.
        const size_t comma = word.find(',');
        std::string binding;
        // A fresh copy for each word, so that a rate written on one binding does not carry over to
        // the next.
        int32_t code = s.bitRateCode;
        if (!splitBitRate(word.substr(0, comma), binding, code, error)) return usageError("dump", error);
        BusArgument bus;
        // The rate is cut out and the filters are put back: "can0@RATE,123:7FF" is parsed as
        // "can0,123:7FF". Without a comma, the substr above has already taken the whole word.
        if (!parseBusArgument(binding + (comma == std::string::npos ? "" : word.substr(comma)), bus, error))
            return usageError("dump", error);
        bus.bitRateCode = code;
        // Ends as the widest name of all bindings, so names of 4 and 6 characters share a width of
        // 6. DumpOutput copies the layout when it is built, so this has to be settled before then.
        s.layout.nameWidth = std::max<int>(s.layout.nameWidth, static_cast<int>(bus.binding.name.size()));
        s.buses.push_back(std::move(bus));
    }
    // Comes last because parseBridge compares the bridge with `s.buses`, which is complete only
    // now.
    if (!bridge.empty()) return parseBridge(bridge, withoutLoopback, s);
    return kExitOk;
}

} // namespace

std::optional<int> parseDumpCommandLine(int argc, char** argv, DumpSettings& s) {
    Arguments args;
    std::string error;
    // Must come before parseDump, which copies this rate to each binding and to the bridge. The
    // letters given to splitArguments below do not include a bit rate option.
    if (!takeBitRateOption(argc, argv, s.bitRateCode, error)) return usageError("dump", error);
    // The first string holds the letters that take a value, the last those that take none. A new
    // option needs its letter in one of them and a case in parseDump.
    if (!splitArguments(argc, argv, "tnTsbB", args, error, "LlaxdceHiSrD")) return usageError("dump", error);
    // Answered before parseDump, which would refuse a command line without a binding. The status
    // is returned even when it means success, since the command is then done.
    if (args.help) return printHelp(kDumpHelp);
    // Here kExitOk means that the dump may run, so it becomes an empty result instead of a status.
    if (const int status = parseDump(args, s); status != kExitOk) return status;
    return std::nullopt;
}

} // namespace qbe::tool
