// SPDX-License-Identifier: MIT
// qbe2650-can busload: canbusload's options and output for ports of the device library.
// Each second, for each binding, the frames seen, the bits they took on the bus and the
// bits of their data, and the share of the bit rate they used.
#include "candump_text.h"
#include "command_line.h"
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qbe::tool {
namespace {

constexpr size_t kMaxBindings = 16;

constexpr const char* kBusloadHelp =
    "Usage: qbe2650-can busload [options] BINDING[@BITRATE]...\n"
    "Shows the load of up to 16 buses each second, with canbusload's options and output:\n"
    "for each binding its name and bit rate, the frames seen, the bits they took on the\n"
    "bus, the bits of their data and the share of the bit rate they used.\n"
    "BITRATE is the bus's bit rate in bit/s: on a virtual bus the port is set to it\n"
    "(nodes at other rates are not heard), on SocketCAN it is only counted with. Without\n"
    "it the port's own rate is used (250000 on a virtual bus; a vcan has none and needs\n"
    "one).\n"
    "  -t  the current time on the first line\n"
    "  -c  colour the lines\n"
    "  -b  a bar graph in 5% steps\n"
    "  -r  redraw the terminal, as top does\n"
    "  -i  leave out stuff bits\n"
    "  -e  count the stuff bits of each frame exactly (default: the worst case)\n"
    "The load may show above 100% with the worst case of stuff bits. Here -b is the bar\n"
    "graph, as in canbusload; the bit rate goes after the binding.\n"
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 interrupted, 1 a port failed, 2 a bad command line.\n";

enum class Stuffing { WorstCase, None, Exact };

struct Settings {
    bool time = false, colour = false, bars = false, redraw = false;
    Stuffing stuffing = Stuffing::WorstCase;
    struct Bus {
        Binding binding;
        uint32_t bitRate = 0; // 0: the port's
    };
    std::vector<Bus> buses;
};

// The bits a frame takes on the bus, from its start of frame to the end of the
// intermission after it (the library counts them).
unsigned frameBits(const CAN_MSG& msg, Stuffing stuffing) {
    int32_t how = CAN_BITS_WORST_CASE;
    switch (stuffing) {
    case Stuffing::WorstCase: how = CAN_BITS_WORST_CASE; break;
    case Stuffing::None: how = CAN_BITS_UNSTUFFED; break;
    case Stuffing::Exact: how = CAN_BITS_EXACT; break;
    }
    uint32_t bits = 0;
    return CAN_Port_FrameBits(&msg, how, &bits) == CAN_OK ? bits : 0;
}

struct Counts {
    uint64_t frames = 0, bits = 0, dataBits = 0;
};

int parseBusload(const Arguments& args, Settings& s) {
    for (const auto& [letter, value] : args.options) {
        switch (letter) {
        case 't': s.time = true; break;
        case 'c': s.colour = true; break;
        case 'b': s.bars = true; break;
        case 'r': s.redraw = true; break;
        case 'i': s.stuffing = Stuffing::None; break;
        case 'e': s.stuffing = Stuffing::Exact; break;
        }
    }
    if (args.words.empty()) return usageError("busload", "busload needs at least one binding");
    if (args.words.size() > kMaxBindings) return usageError("busload", "busload takes at most 16 bindings");
    for (const std::string& word : args.words) {
        Settings::Bus bus;
        const size_t at = word.rfind('@');
        bus.binding = splitBinding(word.substr(0, at));
        if (at != std::string::npos) {
            uint64_t rate = 0;
            if (!parseCount(word.substr(at + 1), rate) || rate > facts::kHighestBitRate)
                return usageError("busload", "'" + word + "': the bit rate after @ must be 1 to " +
                                                 std::to_string(facts::kHighestBitRate) + " bit/s");
            bus.bitRate = static_cast<uint32_t>(rate);
        }
        s.buses.push_back(std::move(bus));
    }
    return kExitOk;
}

const char* stuffingText(Stuffing s) {
    switch (s) {
    case Stuffing::WorstCase: return "worst case bitstuffing";
    case Stuffing::None: return "ignore bitstuffing";
    case Stuffing::Exact: return "exact bitstuffing";
    }
    return "";
}

} // namespace

int runBusload(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "", args, error, "tcbrie")) return usageError("busload", error);
    if (args.help) return printHelp(kBusloadHelp);
    Settings s;
    if (const int status = parseBusload(args, s); status != kExitOk) return status;

    std::signal(SIGPIPE, SIG_IGN); // a reader that goes ends the command at the next block
    std::vector<CAN_PORT*> ports(s.buses.size(), nullptr);
    std::vector<Counts> counts(s.buses.size());
    std::vector<char> failed(s.buses.size(), 0);
    std::mutex mutex;
    int status = kExitOk;
    {
        timespec next = monotonicNow();
        Stopper stopper;
        bool opened = true;
        for (size_t i = 0; i < s.buses.size() && opened; ++i) {
            Settings::Bus& bus = s.buses[i];
            int32_t code = -1;
            CAN_PORT_INFO info = bus.binding.bus;
            // A virtual port hears only nodes at its own rate: it goes to the one given.
            if (bus.bitRate != 0 && bus.binding.resolved && info.Kind == CAN_KIND_VIRTUAL &&
                CAN_Port_BitRateCode(bus.bitRate, &code) != CAN_OK) {
                std::fprintf(stderr, "%s: %s: a virtual bus runs at one of the port's 16 rates, not %u bit/s\n",
                             kProgram, bus.binding.text.c_str(), bus.bitRate);
                opened = false;
                break;
            }
            opened = (ports[i] = openCommandPort(bus.binding.text, "busload", code)) != nullptr;
            if (opened && bus.bitRate == 0) {
                if (CAN_Port_GetInfo(ports[i], &info) == CAN_OK) bus.bitRate = info.BitRate;
                if (bus.bitRate == 0) {
                    std::fprintf(stderr, "%s: %s has no bit rate of its own; give it as %s@BITRATE\n", kProgram,
                                 bus.binding.text.c_str(), bus.binding.text.c_str());
                    opened = false;
                }
            }
        }
        if (!opened) status = kExitFailed;
        std::vector<std::thread> threads;
        for (size_t i = 0; i < s.buses.size() && opened; ++i)
            threads.emplace_back([&, i] {
                CAN_MSG msg;
                while (!stopper.stopped()) {
                    const int32_t got = CAN_Port_Receive(ports[i], &msg, 100, nullptr);
                    if (got == CAN_TIMEOUT) continue;
                    if (got != CAN_OK) {
                        failed[i] = !stopper.stopped();
                        break;
                    }
                    const unsigned bits = frameBits(msg, s.stuffing);
                    std::lock_guard lock(mutex);
                    ++counts[i].frames;
                    counts[i].bits += bits;
                    counts[i].dataBits += msg.RTR ? 0 : 8u * (msg.DLC > 8 ? 8 : msg.DLC);
                }
                stopper.stop();
            });
        size_t nameWidth = 0, rateWidth = 0;
        for (const Settings::Bus& bus : s.buses) {
            nameWidth = std::max(nameWidth, bus.binding.name.size());
            rateWidth = std::max(rateWidth, std::to_string(bus.bitRate).size());
        }
        // Each second: a block of one line per binding, and the counts start again.
        bool cleared = false;
        while (opened && !stopper.stopped()) {
            next.tv_sec += 1;
            if (!stopper.sleepUntil(next)) break;
            std::vector<Counts> shown;
            {
                std::lock_guard lock(mutex);
                shown.swap(counts);
                counts.assign(s.buses.size(), Counts{});
            }
            std::string block;
            // -r: the screen is cleared once, then each block starts at the cursor's home.
            if (s.redraw) block += cleared ? "\033[H" : "\033[2J\033[H";
            cleared = true;
            if (s.time) {
                const time_t now = ::time(nullptr);
                tm local{};
                localtime_r(&now, &local);
                char text[64];
                std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
                block += std::string("busload ") + text + " (" + stuffingText(s.stuffing) + ")\n";
            }
            for (size_t i = 0; i < s.buses.size(); ++i) {
                const Settings::Bus& bus = s.buses[i];
                const unsigned percent = static_cast<unsigned>(shown[i].bits * 100 / bus.bitRate);
                char line[256];
                // -c as canbusload colours: blue and red by turns, from the line's start.
                static constexpr const char* kLineColours[] = {"\033[34m", "\033[31m"};
                int n = std::snprintf(line, sizeof line, "%s %*s@%-*u %5llu %7llu %6llu %3u%%",
                                      s.colour ? kLineColours[i % 2] : "", static_cast<int>(nameWidth),
                                      bus.binding.name.c_str(), static_cast<int>(rateWidth), bus.bitRate,
                                      static_cast<unsigned long long>(shown[i].frames),
                                      static_cast<unsigned long long>(shown[i].bits),
                                      static_cast<unsigned long long>(shown[i].dataBits), percent);
                if (s.bars) {
                    // One X for each full 5% of the bit rate, 20 at most.
                    std::string bar(20, '.');
                    std::fill_n(bar.begin(), std::min<unsigned>(percent / 5, 20), 'X');
                    n += std::snprintf(line + n, sizeof line - n, " |%s|", bar.c_str());
                }
                if (s.colour) n += std::snprintf(line + n, sizeof line - n, "%s", colourOff());
                block.append(line, static_cast<size_t>(n));
                block += '\n';
            }
            if (!s.redraw) block += '\n';
            if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size() ||
                std::fflush(stdout) != 0)
                stopper.stop();
        }
        for (std::thread& t : threads)
            t.join();
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i]) CAN_Port_Close(ports[i]);
        if (failed[i]) {
            std::fprintf(stderr, "%s: receiving on %s failed\n", kProgram, s.buses[i].binding.text.c_str());
            status = kExitFailed;
        }
    }
    return status;
}

} // namespace qbe::tool
