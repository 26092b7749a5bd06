// SPDX-License-Identifier: MIT
// qbe2650-can dump: candump's options and output for ports of the device library.
// Each binding is a port of this process, received on a thread of its own; what each
// thread takes goes to one output (dump_output.h), which orders several bindings' frames
// by their bus times. A port's counters are read when its receive times out (and at the
// end), not for every frame.
#include "command_line.h"
#include "commands.h"
#include "dump_options.h"
#include "dump_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>

namespace qbe::tool {
namespace {

// How long a port's receive waits at most: with several bindings, short, so that a quiet
// port soon says it is quiet.
constexpr int32_t kMergeWaitMs = 10;
constexpr int32_t kWaitMs = 100;
// While frames keep coming, without a receive that times out, a port's counters are
// still read this often.
constexpr double kStatsEverySeconds = 0.1;

// -b/-B: the port every frame taken is sent on too, from the thread that took it. A full
// transmit queue there is waited out, as the bridge command does: the dump keeps the
// pace of the bus it bridges to.
struct Bridge {
    CAN_PORT* port = nullptr;
    Relayed sent;
};

// The port's lost count, to the output.
void readCounters(CAN_PORT* port, size_t bus, DumpOutput& output) {
    CAN_PORT_STATS stats{};
    if (CAN_Port_GetStats(port, &stats) == CAN_OK) output.lost(bus, stats.Lost);
}

// Receives on port `bus` until the dump ends; true when the port failed, with why in
// `failure` (as the end of a message). With -D an interface that goes down is waited
// for, said once as it goes and once as it comes back.
bool receive(CAN_PORT* port, size_t bus, const DumpSettings& s, DumpOutput& output, Bridge& bridge,
             Stopper& stopper, std::string& failure) {
    const bool merging = s.buses.size() > 1;
    const char* name = s.buses[bus].binding.text.c_str();
    CAN_MSG msg;
    timespec countersRead = monotonicNow();
    bool down = false;
    while (!stopper.stopped()) {
        uint64_t timeNs = 0;
        const uint64_t lookedAt = realtimeNs();
        int32_t got = CAN_Port_Receive(port, &msg, merging ? kMergeWaitMs : kWaitMs, &timeNs);
        if (got == CAN_FAILED && !stopper.stopped()) {
            int32_t errnum = 0;
            failure = portFailure(port, &errnum);
            if (!s.keepGoingWhenDown || errnum != ENETDOWN) return true;
            if (!down) std::fprintf(stderr, "%s: dump: %s%s; -D: waiting for it to come back\n", kProgram, name,
                                    failure.c_str());
            down = true;
            if (!output.empty(bus, lookedAt)) return false;
            continue;
        }
        if (down && got != CAN_FAILED) {
            std::fprintf(stderr, "%s: dump: %s is up again\n", kProgram, name);
            down = false;
        }
        if (got == CAN_TIMEOUT) {
            readCounters(port, bus, output);
            countersRead = monotonicNow();
            if (!output.empty(bus, lookedAt)) return false;
            // The quiet time is judged where frames are taken, with one more look at the
            // queue: a dump that was stopped (SIGSTOP) takes what came meanwhile first.
            if (s.idleMs < 0 || output.quietMs() < static_cast<double>(s.idleMs)) continue;
            got = CAN_Port_Receive(port, &msg, 0, &timeNs);
            if (got == CAN_TIMEOUT) return false;
        }
        if (got != CAN_OK) {
            if (!stopper.stopped()) failure = portFailure(port);
            return !stopper.stopped();
        }
        if (secondsSince(countersRead) >= kStatsEverySeconds) {
            readCounters(port, bus, output);
            countersRead = monotonicNow();
        }
        if (timeNs == 0) timeNs = realtimeNs();
        if (msg.Reserved != CAN_MSG_ERROR_FRAME && !s.buses[bus].passes(msg)) {
            // Still says how far this port has come.
            if (!output.passed(bus, timeNs)) return false;
            continue;
        }
        if (bridge.port && msg.Reserved != CAN_MSG_ERROR_FRAME) bridge.sent.relay(bridge.port, msg, stopper);
        if (!output.frame(bus, msg, timeNs)) return false;
    }
    return false;
}

// Error frames: the classes of each binding's #MASK, every class with -e. False when a
// port cannot hand them over.
bool askErrorFrames(const DumpSettings& s, const std::vector<CAN_PORT*>& ports) {
    // A wire bus gives them as a SocketCAN controller does; an ideal bus has none.
    for (size_t i = 0; i < s.buses.size(); ++i) {
        const BusArgument& bus = s.buses[i];
        const uint32_t mask = bus.errorMaskGiven ? bus.errorMask : s.layout.errorFrames ? kErrorClasses : 0;
        if (mask == 0) continue;
        if (CAN_Port_SetErrorFrames(ports[i], mask) != CAN_OK) {
            std::fprintf(stderr, "%s: dump: %s cannot hand over its error frames\n", kProgram, bus.binding.text.c_str());
            return false;
        }
    }
    return true;
}

// Names that tools reading logs may refuse: said once.
void warnOfLogNames(const DumpSettings& s) {
    for (const BusArgument& bus : s.buses)
        if (!portableName(bus.binding.name)) {
            std::fprintf(stderr,
                         "%s: warning: the name '%s' in the log has more than 15 characters or others than "
                         "letters and digits; canplayer and log converters may refuse it\n",
                         kProgram, bus.binding.name.c_str());
            return;
        }
}

} // namespace

int runDump(int argc, char** argv) {
    DumpSettings s;
    if (const std::optional<int> status = parseDumpCommandLine(argc, argv, s)) return *status;

    std::unique_ptr<CheckedOutput> log;
    std::string logName;
    if (s.logFile) {
        const int fd = openLogFile(logName);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot create %s: %s\n", kProgram, logName.c_str(), std::strerror(errno));
            return kExitFailed;
        }
        std::fprintf(stderr, "%s: logging to %s\n", kProgram, logName.c_str());
        log = std::make_unique<CheckedOutput>(fd);
    }
    // Lines go out at once to a terminal; to a file or a pipe in blocks, at least every
    // 100 ms.
    CheckedOutput out;
    const bool terminal = ::isatty(STDOUT_FILENO);
    std::signal(SIGPIPE, SIG_IGN);

    DumpOutput output(s, out, log.get());
    std::vector<CAN_PORT*> ports(s.buses.size(), nullptr);
    std::vector<char> portFailed(s.buses.size(), 0);
    std::vector<std::string> failures(s.buses.size()); // why, as the end of a message
    Bridge bridge;
    bool opened = true;
    StateWatch states("dump");
    {
        // A tick every 100 ms flushes the output and sees a reader that has gone (`dump |
        // head -1`).
        Stopper stopper([&] {
            const bool failed = (!terminal && !out.flush()) || (log && !log->flush()) || out.readerGone();
            if (failed) raise(SIGTERM); // taken by the stopper's wait
        });
        for (size_t i = 0; i < s.buses.size() && opened; ++i)
            opened = (ports[i] = openCommandPort(s.buses[i].binding.text, "dump", s.buses[i].bitRateCode)) != nullptr;
        if (opened && !s.bridge.text.empty())
            opened = (bridge.port = openCommandPort(s.bridge.text, "dump bridge", s.bridgeBitRateCode)) != nullptr;
        opened = opened && askErrorFrames(s, ports);
        for (size_t i = 0; i < ports.size() && opened; ++i)
            states.watch(ports[i], s.buses[i].binding.text);
        if (opened) states.watch(bridge.port, s.bridge.text);
        if (opened && (s.logFormat || s.logFile)) warnOfLogNames(s);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < s.buses.size() && opened; ++i)
            threads.emplace_back([&, i] {
                portFailed[i] = receive(ports[i], i, s, output, bridge, stopper, failures[i]);
                stopper.stop();
            });
        for (std::thread& t : threads)
            t.join();
        output.flushHeld();
        for (size_t i = 0; i < ports.size(); ++i)
            if (ports[i]) readCounters(ports[i], i, output);
    }
    if (bridge.port) bridge.sent.finish(bridge.port);
    states.finish();
    for (CAN_PORT* port : ports)
        if (port) CAN_Port_Close(port);
    if (bridge.port) CAN_Port_Close(bridge.port);
    if (!opened) return kExitFailed;

    bool anyFailed = false;
    for (size_t i = 0; i < s.buses.size(); ++i) {
        std::fprintf(stderr, "%s: %s: %llu frames received, %llu lost\n", kProgram, s.buses[i].binding.text.c_str(),
                     static_cast<unsigned long long>(output.received(i)),
                     static_cast<unsigned long long>(output.lostCount(i)));
        if (portFailed[i])
            std::fprintf(stderr, "%s: receiving on %s failed%s\n", kProgram, s.buses[i].binding.text.c_str(),
                         failures[i].c_str());
        anyFailed = anyFailed || portFailed[i];
    }
    if (bridge.port) {
        const Relayed& r = bridge.sent;
        std::fprintf(stderr, "%s: dump bridge to %s: %llu frames: %llu relayed, %llu pending, %llu refused\n", kProgram,
                     s.bridge.text.c_str(), static_cast<unsigned long long>(r.total()),
                     static_cast<unsigned long long>(r.relayed), static_cast<unsigned long long>(r.pending),
                     static_cast<unsigned long long>(r.refused));
    }
    states.report();
    // A reader that went away (EPIPE) ends the dump like an interrupt does.
    const bool outputFailed = out.finish() != kExitOk;
    const bool logFailed = log && log->finish(logName) != kExitOk;
    return anyFailed || outputFailed || logFailed ? kExitFailed : kExitOk;
}

} // namespace qbe::tool
