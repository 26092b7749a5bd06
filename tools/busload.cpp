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
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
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
    "bus, the bits of their data and the share of the bit rate they used. Each block is one\n"
    "second of bus time (-t: its end), told by the frames' times, even after a stall.\n"
    "BITRATE is the bus's bit rate in bit/s: on a virtual bus the port is set to it\n"
    "(nodes at other rates are not heard), on SocketCAN it is only counted with. Without\n"
    "it the port's own rate is used (250000 on a virtual bus; a vcan has none and needs\n"
    "one).\n"
    "  --bitrate BITRATE  the rate of every binding without one of its own\n"
    "  -t  the current time on the first line\n"
    "  -c  colour the lines\n"
    "  -b  a bar graph in 5% steps\n"
    "  -r  redraw the terminal, as top does\n"
    "  -i  leave out stuff bits\n"
    "  -e  count the stuff bits of each frame exactly (default: the worst case)\n"
    "The load may show above 100% with the worst case of stuff bits. Here -b is the bar\n"
    "graph, as in canbusload; the bit rate goes after the binding.\n"
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 interrupted (or its reader went), 1 a port failed or the output could\n"
    "not be written, 2 a bad command line.\n";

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

// The blocks of a run, one a second of bus time: block k holds the frames that were on
// their bus from origin + k s to origin + (k + 1) s. A block is shown once every port has
// come past its end (taken a frame of that time or later, or found its queue empty since),
// so that after a stall (SIGSTOP, a starved process) the frames that waited in the queues
// still count in the seconds they were on the bus, and each block covers the second it
// says. Any thread may call it.
class Blocks {
  public:
    static constexpr uint64_t kSecondNs = 1'000'000'000;
    // A frame taken from a port may have been on its bus up to this long before the port
    // last looked empty (its sender stamps it, then delivers it).
    static constexpr uint64_t kLateNs = 20'000'000;

    Blocks(size_t ports, uint64_t originNs) : ports_(ports), origin_(originNs), seen_(ports, originNs) {}

    // A frame of port `port`, on its bus at `timeNs`. One that comes after its block was
    // shown counts in the first block not shown yet; a time still to come (another
    // node's clock) counts as now.
    void add(size_t port, uint64_t timeNs, const Counts& frame) {
        timeNs = std::min(timeNs, realtimeNs());
        std::lock_guard lock(mutex_);
        const uint64_t block = std::max<uint64_t>(timeNs < origin_ ? 0 : (timeNs - origin_) / kSecondNs, shown_);
        if (pending_.size() <= block - shown_) pending_.resize(block - shown_ + 1, std::vector<Counts>(ports_));
        Counts& c = pending_[block - shown_][port];
        c.frames += frame.frames;
        c.bits += frame.bits;
        c.dataBits += frame.dataBits;
        reachedLocked(port, timeNs);
    }

    // Port `port` looked at its queue at `nowNs` and found it empty.
    void empty(size_t port, uint64_t nowNs) {
        std::lock_guard lock(mutex_);
        // A clock set back by more than a second: the blocks go on from now.
        const uint64_t start = origin_ + shown_ * kSecondNs;
        if (nowNs + kSecondNs < start) {
            origin_ -= start - nowNs;
            for (uint64_t& t : seen_)
                t = std::min(t, nowNs);
        }
        reachedLocked(port, nowNs > kLateNs ? nowNs - kLateNs : 0);
    }

    // Waits for the next block (its counts per port and the bus time of its end), until
    // the stopper ends the run; false then.
    bool next(std::vector<Counts>& counts, uint64_t& endNs, Stopper& stopper) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopper.stopped()) return false;
            endNs = origin_ + (shown_ + 1) * kSecondNs;
            if (*std::min_element(seen_.begin(), seen_.end()) >= endNs) break;
            ready_.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (pending_.empty()) {
            counts.assign(ports_, Counts{});
        } else {
            counts = std::move(pending_.front());
            pending_.pop_front();
        }
        ++shown_;
        return true;
    }

  private:
    void reachedLocked(size_t port, uint64_t timeNs) {
        seen_[port] = std::max(seen_[port], timeNs);
        if (*std::min_element(seen_.begin(), seen_.end()) >= origin_ + (shown_ + 1) * kSecondNs) ready_.notify_one();
    }

    const size_t ports_;
    std::mutex mutex_;
    std::condition_variable ready_;
    uint64_t origin_;
    uint64_t shown_ = 0;                       // blocks shown so far
    std::deque<std::vector<Counts>> pending_;  // from block shown_ on
    std::vector<uint64_t> seen_;               // per port: no frame earlier than this is still to come
};

int parseBusload(const Arguments& args, const std::vector<std::string>& bitRates, Settings& s) {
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
    for (std::string word : args.words) {
        // --bitrate: the rate of every binding without one of its own.
        if (!bitRates.empty() && word.find('@') == std::string::npos) word += "@" + bitRates.back();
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
    std::vector<std::string> bitRates;
    if (!takeLongOption(argc, argv, "bitrate", bitRates, error) || !splitArguments(argc, argv, "", args, error, "tcbrie"))
        return usageError("busload", error);
    if (args.help) return printHelp(kBusloadHelp);
    Settings s;
    if (const int status = parseBusload(args, bitRates, s); status != kExitOk) return status;

    std::signal(SIGPIPE, SIG_IGN); // a reader that goes ends the command at the next block
    std::vector<CAN_PORT*> ports(s.buses.size(), nullptr);
    std::vector<char> failed(s.buses.size(), 0);
    std::vector<std::string> failures(s.buses.size()); // why, as the end of a message
    int status = kExitOk;
    CheckedOutput out;
    StateWatch states("busload");
    {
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
        for (size_t i = 0; i < ports.size() && opened; ++i)
            states.watch(ports[i], s.buses[i].binding.text);
        Blocks blocks(s.buses.size(), realtimeNs());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < s.buses.size() && opened; ++i)
            threads.emplace_back([&, i] {
                CAN_MSG msg;
                while (!stopper.stopped()) {
                    uint64_t timeNs = 0;
                    // What a receive that times out says: nothing was waiting when it
                    // started (a stall may end its wait with frames come meanwhile).
                    const uint64_t lookedAt = realtimeNs();
                    const int32_t got = CAN_Port_Receive(ports[i], &msg, 100, &timeNs);
                    if (got == CAN_TIMEOUT) {
                        blocks.empty(i, lookedAt);
                        continue;
                    }
                    if (got != CAN_OK) {
                        failed[i] = !stopper.stopped();
                        if (failed[i]) failures[i] = portFailure(ports[i]);
                        break;
                    }
                    blocks.add(i, timeNs ? timeNs : realtimeNs(),
                               {1, frameBits(msg, s.stuffing), msg.RTR ? 0u : 8u * (msg.DLC > 8 ? 8 : msg.DLC)});
                }
                stopper.stop();
            });
        size_t nameWidth = 0, rateWidth = 0;
        for (const Settings::Bus& bus : s.buses) {
            nameWidth = std::max(nameWidth, bus.binding.name.size());
            rateWidth = std::max(rateWidth, std::to_string(bus.bitRate).size());
        }
        // Each second of bus time: a block of one line per binding.
        bool cleared = false;
        std::vector<Counts> shown;
        uint64_t endNs = 0;
        while (opened && blocks.next(shown, endNs, stopper)) {
            std::string block;
            // -r: the screen is cleared once, then each block starts at the cursor's home.
            if (s.redraw) block += cleared ? "\033[H" : "\033[2J\033[H";
            cleared = true;
            if (s.time) { // the end of the second the block covers
                const time_t end = static_cast<time_t>(endNs / Blocks::kSecondNs);
                tm local{};
                localtime_r(&end, &local);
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
            if (!out.write(block, true)) stopper.stop();
        }
        for (std::thread& t : threads)
            t.join();
    }
    if (out.finish() != kExitOk) status = kExitFailed;
    states.finish();
    for (size_t i = 0; i < ports.size(); ++i) {
        if (ports[i]) CAN_Port_Close(ports[i]);
        if (failed[i]) {
            std::fprintf(stderr, "%s: receiving on %s failed%s\n", kProgram, s.buses[i].binding.text.c_str(),
                         failures[i].c_str());
            status = kExitFailed;
        }
    }
    states.report();
    return status;
}

} // namespace qbe::tool
