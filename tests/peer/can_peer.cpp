// SPDX-License-Identifier: MIT
// can_peer: a second node on a CAN bus for tests and benchmarks. It drives
// libQBE2650_CAN.so through its C API, one command per line on standard input, and
// answers each command with exactly one line on standard output. The bus a port is
// bound to comes from QBE2650_CAN_PORT4 / QBE2650_CAN_PORT6, as for any program that
// uses the library. Numbers are decimal or 0x-prefixed hexadecimal.
//
//   connect PORT                        -> result of CAN_Connect (starts a receive thread)
//   disconnect                          -> result of CAN_Disconnect
//   speed CODE                          -> result of CAN_SetCANSpeed
//   filter N ID MASK RTR IDE ACT        -> result of CAN_SetCANFilter
//   send IDE ID RTR DLC [B0 .. B7]      -> the frame's fate (sending.h): sent, then the
//                                          mailboxes waited for; 1 when it went out (and
//                                          so was delivered), 2 when it still waits
//   sendnow IDE ID RTR DLC [B0 .. B7]   -> result of CAN_SetCANSendMessage as it answered
//   sendmany COUNT IDE ID RTR DLC       -> sends COUNT frames, data bytes 0..3 holding the
//                                          frame's index (little-endian), as fast as the
//                                          mailboxes take them (a full one is waited for
//                                          while its frames go out), then waits for the
//                                          mailboxes to empty; prints "ok N pending N full
//                                          N other N": ok, the frames that went out (sent
//                                          at once or from a mailbox); pending, those
//                                          still waiting at the end; full, those no
//                                          mailbox took; other, any other result
//   recv TIMEOUT_MS                     -> "frame IDE ID RTR DLC B0 .. B7" (hexadecimal ID
//                                          and bytes) or "none"
//   count N TIMEOUT_MS                  -> receives up to N frames within the time and
//                                          prints how many arrived
//   inorder N TIMEOUT_MS                -> receives N frames whose data bytes 0..3 hold
//                                          0, 1, .. N-1 (as sendmany sends them): "ok N",
//                                          "index I at frame K" for the first one out of
//                                          order, or "only K" when fewer arrived in time
//   error                               -> "RESULT CODE" of CAN_GetCANErrorCode (code in hex)
//   fw                                  -> "RESULT VERSION" of CAN_ReadFWVersion
//   version                             -> "RESULT MAJOR MINOR" of CAN_Get_DLL_Version
//   clearfifo                           -> result of CAN_SetCANClearReceiveFIFO (also drops
//                                          frames the receive thread holds)
//   stoptx                              -> result of CAN_SetCANStopTransmit
//   sleep MS                            -> "ok" after sleeping
//   quit                                -> ends the program (no answer)
//
// A line it does not understand is answered with "error: ..." .
//
// Received frames are taken by a receive thread (CAN_Receive_Block) into a local queue
// that recv and count read from.
#include "QBE2650_CAN.h"
#include "sending.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_mutex;
std::condition_variable g_arrived;
std::deque<CAN_MSG> g_queue;
std::thread g_receiver;

void receiveLoop() {
    CAN_MSG m{};
    while (CAN_Receive_Block(&m) == CAN_OK) {
        std::lock_guard lock(g_mutex);
        g_queue.push_back(m);
        g_arrived.notify_all();
    }
}

void stopReceiver() {
    if (g_receiver.joinable()) g_receiver.join();
}

bool take(CAN_MSG& m, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(g_mutex);
    if (!g_arrived.wait_until(lock, deadline, [] { return !g_queue.empty(); })) return false;
    m = g_queue.front();
    g_queue.pop_front();
    return true;
}

bool readNumbers(std::istringstream& in, std::vector<unsigned long long>& out, size_t min, size_t max) {
    std::string word;
    while (in >> word) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
        if (errno || *end || word[0] == '-') return false;
        out.push_back(v);
    }
    return out.size() >= min && out.size() <= max;
}

std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

using Args = std::vector<unsigned long long>;

std::string result(int32_t r) {
    return std::to_string(r);
}

// The record for IDE ID RTR DLC at a[first..first+3]; data bytes, if any, follow them.
CAN_MSG frameFrom(const Args& a, size_t first) {
    CAN_MSG m{};
    m.IDE = static_cast<uint16_t>(a[first]);
    m.ID = static_cast<uint32_t>(a[first + 1]);
    m.RTR = static_cast<uint16_t>(a[first + 2]);
    m.DLC = static_cast<uint16_t>(a[first + 3]);
    for (size_t i = first + 4; i < a.size() && i < first + 12; ++i)
        m.Data[i - first - 4] = static_cast<uint8_t>(a[i]);
    return m;
}

std::string connectPort(const Args& a) {
    // CAN_Connect closes the open connection first, which ends its receive thread.
    const int32_t r = CAN_Connect(static_cast<int32_t>(a[0]));
    stopReceiver();
    {
        std::lock_guard lock(g_mutex);
        g_queue.clear();
    }
    if (r == CAN_OK) g_receiver = std::thread(receiveLoop);
    return result(r);
}

std::string disconnectPort(const Args&) {
    const int32_t r = CAN_Disconnect();
    stopReceiver();
    return result(r);
}

std::string setSpeed(const Args& a) {
    return result(CAN_SetCANSpeed(static_cast<int32_t>(a[0])));
}

std::string setFilter(const Args& a) {
    CAN_FILTER f{};
    f.Number = static_cast<uint16_t>(a[0]);
    f.ID = static_cast<uint32_t>(a[1]);
    f.Mask = static_cast<uint32_t>(a[2]);
    f.RTR = static_cast<uint16_t>(a[3]);
    f.IDE = static_cast<uint16_t>(a[4]);
    f.Activation = static_cast<uint16_t>(a[5]);
    return result(CAN_SetCANFilter(&f));
}

// How many frames still wait in the connection's mailboxes once they stopped going out;
// -1 when the bus cannot tell.
int32_t waitForMailboxes() {
    return qbe::test::waitForMailboxes([](int32_t ms, int32_t* left) { return CAN_WaitSent(ms, left); });
}

std::string sendNow(const Args& a) {
    const CAN_MSG m = frameFrom(a, 0);
    return result(CAN_SetCANSendMessage(&m));
}

std::string sendOne(const Args& a) {
    return result(qbe::test::sendAndWait(frameFrom(a, 0)));
}

std::string sendMany(const Args& a) {
    CAN_MSG m = frameFrom(a, 1);
    unsigned long long counts[4] = {}; // ok, pending, full, any other result
    bool patient = true;               // a full queue is waited for until one stays full
    for (unsigned long long i = 0; i < a[0]; ++i) {
        for (int b = 0; b < 4; ++b)
            m.Data[b] = static_cast<uint8_t>(i >> (8 * b));
        const int32_t r = patient ? qbe::test::sendWhenTaken(m) : CAN_SetCANSendMessage(&m);
        if (r == CAN_SEND_FULL) patient = false;
        ++counts[r >= 1 && r <= 3 ? r - 1 : 3];
    }
    // The frames that answered 2 went out, but for those still waiting at the end (the
    // last ones: a node's frames leave in order).
    if (const int32_t left = waitForMailboxes(); left >= 0) {
        const unsigned long long waiting = std::min<unsigned long long>(counts[1], static_cast<unsigned long long>(left));
        counts[0] += counts[1] - waiting;
        counts[1] = waiting;
    }
    return "ok " + std::to_string(counts[0]) + " pending " + std::to_string(counts[1]) + " full " +
           std::to_string(counts[2]) + " other " + std::to_string(counts[3]);
}

std::string receiveOne(const Args& a) {
    CAN_MSG m{};
    if (!take(m, std::chrono::steady_clock::now() + std::chrono::milliseconds(a[0]))) return "none";
    std::string s = "frame " + std::to_string(m.IDE) + " " + hex(m.ID) + " " + std::to_string(m.RTR) + " " +
                    std::to_string(m.DLC);
    for (uint8_t b : m.Data)
        s += " " + hex(b);
    return s;
}

std::string countReceived(const Args& a) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a[1]);
    unsigned long long n = 0;
    CAN_MSG m{};
    while (n < a[0] && take(m, deadline))
        ++n;
    return std::to_string(n);
}

std::string receiveInOrder(const Args& a) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a[1]);
    CAN_MSG m{};
    for (unsigned long long k = 0; k < a[0]; ++k) {
        if (!take(m, deadline)) return "only " + std::to_string(k);
        const uint32_t index = uint32_t(m.Data[0]) | uint32_t(m.Data[1]) << 8 | uint32_t(m.Data[2]) << 16 |
                               uint32_t(m.Data[3]) << 24;
        if (index != k) return "index " + std::to_string(index) + " at frame " + std::to_string(k);
    }
    return "ok " + std::to_string(a[0]);
}

std::string errorCode(const Args&) {
    uint8_t code = 0;
    const int32_t r = CAN_GetCANErrorCode(&code);
    return result(r) + " " + hex(code);
}

std::string firmware(const Args&) {
    uint8_t v = 0;
    const int32_t r = CAN_ReadFWVersion(&v);
    return result(r) + " " + std::to_string(v);
}

std::string version(const Args&) {
    int32_t major = 0, minor = 0;
    const int32_t r = CAN_Get_DLL_Version(&major, &minor);
    return result(r) + " " + std::to_string(major) + " " + std::to_string(minor);
}

std::string clearFifo(const Args&) {
    const int32_t r = CAN_SetCANClearReceiveFIFO();
    std::lock_guard lock(g_mutex);
    g_queue.clear();
    return result(r);
}

std::string stopTransmit(const Args&) {
    return result(CAN_SetCANStopTransmit());
}

std::string sleepMs(const Args& a) {
    std::this_thread::sleep_for(std::chrono::milliseconds(a[0]));
    return "ok";
}

// The commands listed at the top of this file, with how many numbers each takes.
struct Command {
    const char* name;
    size_t minArgs, maxArgs;
    std::string (*handler)(const Args&);
};

const Command kCommands[] = {
    {"connect", 1, 1, connectPort}, {"disconnect", 0, 0, disconnectPort},
    {"speed", 1, 1, setSpeed},      {"filter", 6, 6, setFilter},
    {"send", 4, 12, sendOne},       {"sendnow", 4, 12, sendNow},    {"sendmany", 5, 5, sendMany},
    {"recv", 1, 1, receiveOne},     {"count", 2, 2, countReceived},
    {"inorder", 2, 2, receiveInOrder},
    {"error", 0, 0, errorCode},     {"fw", 0, 0, firmware},
    {"version", 0, 0, version},     {"clearfifo", 0, 0, clearFifo},
    {"stoptx", 0, 0, stopTransmit}, {"sleep", 1, 1, sleepMs},
};

// Runs one command line and returns its answer.
std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    for (const Command& command : kCommands) {
        if (name != command.name) continue;
        Args a;
        if (!readNumbers(in, a, command.minArgs, command.maxArgs)) break;
        return command.handler(a);
    }
    return "error: cannot understand '" + line + "'";
}

} // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.empty()) continue;
        std::cout << run(line) << std::endl;
    }
    CAN_Disconnect();
    stopReceiver();
    return 0;
}
