// SPDX-License-Identifier: MIT
// The library's core: the ports (CAN_PORT) and the one classic connection, which is a
// port like the others, how they end with the program and across fork(), and the calls
// the two interfaces share on a port, with the checks of every argument. Backends only
// ever see calls that passed these checks. The C entry points live in classic_api.cpp
// and port_api.cpp, the resolution of a binding in bindings.cpp.
//
// The classic connection is a shared_ptr to a port. Each classic call takes its own
// reference under a short lock and works on it without the lock, so CAN_Receive_Block
// can wait on one thread while the other calls (CAN_Disconnect included) run on
// another: closing the connection takes it out of the shared slot, then shuts it down,
// which wakes the waiting receive; the port goes away with the last reference.
//
// A port of the port interface belongs to its caller. Each call on it counts itself in
// `calls`; CAN_Port_Close shuts the backend down (which wakes a waiting receive) and
// frees the port once the count is back to zero.
#include "ports.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <linux/can.h>
#include <linux/can/error.h>
#include <new>
#include <optional>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qbe::can {

// The library's state is never destroyed: a program may end (return from main, call
// exit) with a connection open and a receive still waiting on another thread, which
// then returns through these objects while static objects are being destroyed.
// Serialises CAN_Connect and CAN_Disconnect against each other.
std::mutex& g_lifecycle = *new std::mutex;

// Guards g_connection only; never held while a backend is called.
std::mutex& g_connectionMutex = *new std::mutex;

std::shared_ptr<CAN_PORT>& g_connection = *new std::shared_ptr<CAN_PORT>;

// Where CAN_Port_Close waits for the calls inside its port. Global, not in the port:
// the last call out must not touch the port once its count is down, since the close
// may free it at once.
std::mutex& g_closeMutex = *new std::mutex;

std::condition_variable& g_callOut = *new std::condition_variable;

// The open connection, or null: a reference of the caller's own.
std::shared_ptr<CAN_PORT> connection() {
    std::lock_guard lock(g_connectionMutex);
    return g_connection;
}

std::shared_ptr<CAN_PORT> takeConnection() {
    std::lock_guard lock(g_connectionMutex);
    return std::exchange(g_connection, nullptr);
}

// Shuts down a connection taken out of g_connection; it goes away with its last reference.
void shutDown(std::shared_ptr<CAN_PORT> taken) {
    if (taken) taken->backend->shutdown();
}

// The ports of the port interface that are open (between CAN_Port_Open and
// CAN_Port_Close), so that the program's end shuts them down as it does the connection.
// Held only for a moment, never while a backend is called.
std::mutex& g_portsMutex = *new std::mutex;

std::set<CAN_PORT*>& g_ports = *new std::set<CAN_PORT*>;

namespace {

// A program that ends without CAN_Disconnect leaves the bus as CAN_Disconnect would:
// the connection is shut down (a waiting receive returns CAN_FAILED) when the library's
// static objects go, at exit or when the library is unloaded. So is every port still
// open then, whatever its threads are doing: its backend is shut down as CAN_Port_Close
// shuts it down (a waiting receive returns CAN_FAILED, every later call fails, the
// backend waits a bounded time for the calls inside it), but the port itself is not
// freed, since another thread may still be inside it or about to call it; a
// CAN_Port_Close afterwards (from a later destructor, say) frees it as usual. The
// backends are taken by reference under g_portsMutex, so a close on another thread
// meanwhile cannot free one under this shutdown, and no lock is held while they shut down.
struct DisconnectAtExit {
    ~DisconnectAtExit() {
        shutDown(takeConnection());
        std::vector<std::shared_ptr<Backend>> open;
        {
            std::lock_guard lock(g_portsMutex);
            for (CAN_PORT* port : g_ports)
                open.push_back(port->backend);
        }
        for (const auto& backend : open)
            backend->shutdown();
    }
} g_disconnectAtExit;

} // namespace

constexpr size_t kShownValueLength = 80; // an echoed setting is cut to this many bytes
constexpr size_t kLineLength = 1024;      // and the whole line to this many

// Control characters as escapes (\n, \xHH), so that the line stays one line and
// cannot steer the terminal.
using facts::escaped;

// A value from the environment as the line shows it: escaped, and cut when long.
std::string shown(std::string_view value) {
    if (value.size() <= kShownValueLength) return escaped(value);
    return escaped(value.substr(0, kShownValueLength)) + "... (" + std::to_string(value.size()) + " bytes)";
}

// The library's only output: one line on standard error, written in one piece.
void report(const std::string& text) {
    std::string line = "QBE2650_CAN: " + escaped(text);
    if (line.size() > kLineLength) {
        size_t cut = kLineLength - 3;
        while ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) // not inside a character
            --cut;
        line.replace(cut, std::string::npos, "...");
    }
    line += "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

namespace {

// A forked child must not wait on a lock that a thread of the parent held at the fork.
// g_connectionMutex is only ever held for a moment, so the fork waits for it;
// g_lifecycle can be held across a whole connect (which takes the backends' own
// locks), so the child gets a fresh one instead of the fork waiting for it, and so does
// g_closeMutex, which a close in another thread may hold at the fork.
void lockForFork() {
    g_connectionMutex.lock();
}

void unlockInParent() {
    g_connectionMutex.unlock();
}

void resetInChild() {
    g_connectionMutex.unlock();
    new (&g_lifecycle) std::mutex;
    new (&g_closeMutex) std::mutex; // (a close under way in the parent stays there)
    // The child's copies of the parent's ports are the child's to close, not to shut down
    // at its exit: that would wake the parent's receives on a SocketCAN port, whose wake
    // event both share. (A thread of the parent may hold the lock at the fork.)
    new (&g_portsMutex) std::mutex;
    new (&g_ports) std::set<CAN_PORT*>; // the old one may be half changed: left as it is
}

[[maybe_unused]] const int g_forkHandlers = pthread_atfork(lockForFork, unlockInParent, resetInChild);

// An error frame as CAN_Port_Receive gives it: IDE 1, no RTR, DLC 8 and error class bits
// (at least one: an error frame of no class reaches no receiver).
bool validErrorFrame(const CAN_MSG& m) {
    return m.IDE == 1 && m.RTR == 0 && m.DLC == CAN_ERR_DLC && m.ID != 0 && m.ID <= CAN_ERR_MASK;
}

bool validFrame(const CAN_MSG& m) {
    if (m.Reserved == CAN_MSG_ERROR_FRAME) return validErrorFrame(m);
    if (m.IDE > 1 || m.RTR > 1 || m.DLC > 8) return false;
    const uint32_t limit = m.IDE ? 0x1FFFFFFFu : 0x7FFu;
    return m.ID <= limit;
}

Frame toFrame(const CAN_MSG& m) {
    Frame f;
    f.id = m.ID;
    f.extended = m.IDE == 1;
    f.remote = m.RTR == 1;
    f.dlc = static_cast<uint8_t>(m.DLC);
    f.error = m.Reserved == CAN_MSG_ERROR_FRAME;
    // A remote frame carries no data bytes; a data frame carries the first DLC.
    if (!f.remote) std::memcpy(f.data, m.Data, f.dlc);
    return f;
}

void toRecord(const Frame& f, CAN_MSG& m) {
    m.IDE = f.extended ? 1 : 0;
    m.Reserved = f.error ? CAN_MSG_ERROR_FRAME : 0;
    m.ID = f.id;
    m.DLC = f.dlc;
    std::memset(m.Data, 0, sizeof m.Data);
    std::memcpy(m.Data, f.data, f.dlc <= 8 ? f.dlc : 8);
    m.RTR = f.remote ? 1 : 0;
}

} // namespace

// The calls that the classic functions and the port functions share, on a port.

int32_t readFirmware(CAN_PORT& p, uint8_t* version) {
    if (!version) return CAN_FAILED;
    uint8_t v = 0;
    if (!p.backend->readFirmwareVersion(v)) return CAN_FAILED;
    *version = v;
    return CAN_OK;
}

int32_t setSpeed(CAN_PORT& p, int32_t code, std::string& reason) {
    if (code < 0 || code >= kBitRateCodes) {
        reason = "bit-rate code " + std::to_string(code) + " is not one of 0 to " + std::to_string(kBitRateCodes - 1);
        return CAN_FAILED;
    }
    try {
        return p.backend->setBitRate(code, reason) ? CAN_OK : CAN_FAILED;
    } catch (const std::exception& e) {
        reason = e.what();
        return CAN_FAILED;
    }
}

// The port's counters (CAN_Port_GetStats); false when its bus was lost.
bool readStats(CAN_PORT& p, CAN_PORT_STATS_EX& stats) {
    Backend::Statistics counts;
    if (!p.backend->statistics(counts)) return false;
    stats.Sent = counts.sentKnown ? counts.sent : p.sent.load(std::memory_order_relaxed);
    stats.Received = p.received.load(std::memory_order_relaxed);
    stats.Lost = counts.lost;
    stats.Cleared = counts.cleared;
    return true;
}

int32_t setFilter(CAN_PORT& p, const CAN_FILTER* filter) {
    if (!filter) return CAN_FAILED;
    if (filter->Number >= kFilterSlots || filter->RTR > 1 || filter->IDE > 1 || filter->Activation > 1)
        return CAN_FAILED;
    FilterSlot slot;
    slot.id = filter->ID;
    slot.mask = filter->Mask;
    slot.remote = filter->RTR == 1;
    slot.extended = filter->IDE == 1;
    slot.enabled = filter->Activation == 1;
    return p.backend->setFilter(filter->Number, slot) ? CAN_OK : CAN_FAILED;
}

int32_t send(CAN_PORT& p, const CAN_MSG* msg) {
    if (!msg) return CAN_FAILED;
    if (!validFrame(*msg)) return CAN_SEND_INVALID;
    // An error frame goes only where the bus carries it as one; it never becomes a data frame.
    if (msg->Reserved == CAN_MSG_ERROR_FRAME && !p.backend->carriesErrorFrames()) return CAN_SEND_INVALID;
    const auto result = static_cast<int32_t>(p.backend->send(toFrame(*msg)));
    if (result == CAN_OK) p.sent.fetch_add(1, std::memory_order_relaxed);
    return result;
}

namespace {

// Sleeps until a frame of the port may have left its transmit mailboxes: on a bus that
// knows when (a wire bus: the end of the frame on it), until then or `longest`; else
// for `pause`. Both are cut to `deadline` when there is one.
void awaitMailbox(CAN_PORT& p, std::chrono::steady_clock::duration pause, std::chrono::steady_clock::duration longest,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    if (deadline) {
        const Clock::duration left = std::max(*deadline - Clock::now(), Clock::duration::zero());
        pause = std::min(pause, left);
        longest = std::min(longest, left);
    }
    if (!p.backend->awaitTransmit(longest)) std::this_thread::sleep_for(pause);
}

constexpr auto kLongestMailboxWait = std::chrono::milliseconds(2);

} // namespace

// send(), and while every transmit mailbox is busy, tries again once one may have freed:
// on a wire bus when the frame on the bus ends, elsewhere after a pause that starts at
// 20 us and doubles up to 2 ms (a mailbox that frees at once is caught at once, a long
// wait wakes 500 times a second at most), for up to `timeoutMs` (-1: no limit). A close
// begun on another thread ends the wait with CAN_FAILED before the next try, so within
// 2 ms of it.
int32_t sendWaiting(CAN_PORT& p, const CAN_MSG* msg, int32_t timeoutMs) {
    if (timeoutMs < -1) return CAN_FAILED;
    int32_t result = send(p, msg);
    if (result != CAN_SEND_FULL || timeoutMs == 0) return result;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (timeoutMs > 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto pause = std::chrono::microseconds(20); result == CAN_SEND_FULL;
         pause = std::min(pause * 2, std::chrono::microseconds(2000))) {
        if (deadline && Clock::now() >= *deadline) break;
        awaitMailbox(p, pause, kLongestMailboxWait, deadline);
        if (p.calls.load(std::memory_order_acquire) & CAN_PORT::kClosing) return CAN_FAILED;
        result = send(p, msg);
    }
    return result;
}

int32_t waitSent(CAN_PORT& p, int32_t timeoutMs, int32_t* waiting) {
    if (timeoutMs < -1) return CAN_FAILED;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (timeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto pause = std::chrono::microseconds(20);; pause = std::min(pause * 2, std::chrono::microseconds(2000))) {
        const int left = p.backend->transmitWaiting();
        if (left < 0) return CAN_FAILED;
        if (waiting) *waiting = left;
        if (left == 0) return CAN_OK;
        if (deadline && Clock::now() >= *deadline) return CAN_SEND_PENDING;
        awaitMailbox(p, pause, kLongestMailboxWait, deadline);
        if (p.calls.load(std::memory_order_acquire) & CAN_PORT::kClosing) return CAN_FAILED;
    }
}

int32_t receive(CAN_PORT& p, CAN_MSG* msg, int32_t timeoutMs, uint64_t* timeNs) {
    if (!msg || timeoutMs < -1) return CAN_FAILED;
    Frame f;
    switch (p.backend->receiveFor(f, timeoutMs)) {
    case Backend::Received::Frame:
        break;
    case Backend::Received::Timeout:
        return CAN_TIMEOUT;
    case Backend::Received::Closed:
        return CAN_FAILED;
    }
    toRecord(f, *msg);
    if (timeNs) *timeNs = f.timeNs;
    p.received.fetch_add(1, std::memory_order_relaxed);
    return CAN_OK;
}

int32_t errorCode(CAN_PORT& p, uint8_t* code) {
    if (!code) return CAN_FAILED;
    uint8_t v = 0;
    if (!p.backend->errorCode(v)) return CAN_FAILED;
    *code = v;
    return CAN_OK;
}

int32_t clearReceiveQueue(CAN_PORT& p) {
    return p.backend->clearReceiveQueue() ? CAN_OK : CAN_FAILED;
}

int32_t stopTransmit(CAN_PORT& p) {
    return p.backend->stopTransmit() ? CAN_OK : CAN_FAILED;
}

// Copies the reason of a failed open into the caller's buffer, cut and NUL-terminated.
void copyReason(const std::string& reason, char* error, int32_t size) {
    if (!error || size <= 0) return;
    const size_t n = std::min(reason.size(), static_cast<size_t>(size) - 1);
    std::memcpy(error, reason.data(), n);
    error[n] = 0;
}

} // namespace qbe::can
