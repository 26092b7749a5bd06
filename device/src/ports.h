// SPDX-License-Identifier: MIT
// The library's ports (CAN_PORT) inside the core, as the files of the C entry points see
// them: the one classic connection and the open ports (core.cpp), the resolution of a
// binding (bindings.cpp), and the calls the classic functions and the port functions
// share on a port (core.cpp). Internal: never installed.
#pragma once

#include "QBE2650_CAN.h"
#include "backend.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

struct CAN_PORT {
    std::shared_ptr<qbe::can::Backend> backend; // set at open, never changed
    int32_t kind = 0;                           // what the binding resolved to, set at open
    std::string name;
    qbe::can::VirtualKind virtualKind = qbe::can::VirtualKind::Default;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};
    // Calls of the port interface inside this port, plus kClosing once CAN_Port_Close
    // began.
    std::atomic<uint32_t> calls{0};
    static constexpr uint32_t kClosing = 0x80000000u;
};

namespace qbe::can {

// The library's state (core.cpp). Never destroyed: a program may end (return from main,
// call exit) with a connection open and a receive still waiting on another thread, which
// then returns through these objects while static objects are being destroyed.
extern std::mutex& g_lifecycle;
extern std::mutex& g_connectionMutex;
extern std::shared_ptr<CAN_PORT>& g_connection;
extern std::mutex& g_closeMutex;
extern std::condition_variable& g_callOut;
extern std::mutex& g_portsMutex;
extern std::set<CAN_PORT*>& g_ports;

// The open connection, or null: a reference of the caller's own.
std::shared_ptr<CAN_PORT> connection();

std::shared_ptr<CAN_PORT> takeConnection();

// Shuts down a connection taken out of g_connection; it goes away with its last reference.
void shutDown(std::shared_ptr<CAN_PORT> taken);

// A value from the environment as the line shows it: escaped, and cut when long.
std::string shown(std::string_view value);
// The library's only output: one line on standard error, written in one piece.
void report(const std::string& text);

// The resolution of a binding (bindings.cpp).

// What a binding resolves to: a kind of bus and its name.
struct Resolved {
    int32_t kind = CAN_KIND_VIRTUAL;
    std::string name;
    VirtualKind virtualKind = VirtualKind::Default; // a virtual bus's "?ideal" or "?wire"
};

// "QBE2650_CAN_PORT4=virtual:x" or "QBE2650_CAN_PORT4 unset", for the line written at connect.
std::string binding(int32_t port);

// Resolves a binding or a port number ("4", "6").
bool resolveNamed(const std::string& name, Resolved& out, std::string& error);

// Fills a CAN_PORT_INFO from what a binding resolved to; false when a text does not fit.
bool fillInfo(const Resolved& r, uint32_t bitRate, CAN_PORT_INFO& info, std::string& error);

// The bit rate a port opened now on a resolved bus starts at.
uint32_t startingBitRate(const Resolved& r);

// Opens a port from a binding or a port number ("4", "6"), as a new port.
// A listen-only port joins a virtual bus so (other buses refuse it: see
// CAN_Port_OpenListenOnly).
std::unique_ptr<CAN_PORT> openNamed(const std::string& name, std::string& error, bool listenOnly = false);

// The calls that the classic functions and the port functions share, on a port.

int32_t readFirmware(CAN_PORT& p, uint8_t* version);

int32_t setSpeed(CAN_PORT& p, int32_t code, std::string& reason);

// The port's counters (CAN_Port_GetStats); false when its bus was lost.
bool readStats(CAN_PORT& p, CAN_PORT_STATS_EX& stats);

int32_t setFilter(CAN_PORT& p, const CAN_FILTER* filter);

int32_t send(CAN_PORT& p, const CAN_MSG* msg);

// send(), and while every transmit mailbox is busy, tries again once one may have freed
// (core.cpp), for up to `timeoutMs` (-1: no limit), ended by a close on another thread.
int32_t sendWaiting(CAN_PORT& p, const CAN_MSG* msg, int32_t timeoutMs);
// Waits for the port's transmit mailboxes to empty (CAN_Port_WaitSent).
int32_t waitSent(CAN_PORT& p, int32_t timeoutMs, int32_t* waiting);

int32_t receive(CAN_PORT& p, CAN_MSG* msg, int32_t timeoutMs, uint64_t* timeNs);

int32_t errorCode(CAN_PORT& p, uint8_t* code);

int32_t clearReceiveQueue(CAN_PORT& p);

int32_t stopTransmit(CAN_PORT& p);

// Runs `call` on the classic connection; CAN_FAILED without one.
template <typename Call>
int32_t onConnection(Call call) {
    auto c = connection();
    return c ? call(*c) : CAN_FAILED;
}

// Counts a call of the port interface inside a port, so that CAN_Port_Close frees it
// only once the call is out.
class Inside {
  public:
    explicit Inside(CAN_PORT* port) : port_(port) {
        if (port_) port_->calls.fetch_add(1, std::memory_order_acquire);
    }
    ~Inside() {
        if (!port_) return;
        // The count alone says whether a close waits for this call: no read of the port after it.
        if (port_->calls.fetch_sub(1, std::memory_order_acq_rel) == (CAN_PORT::kClosing | 1)) {
            std::lock_guard lock(g_closeMutex);
            g_callOut.notify_all();
        }
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

  private:
    CAN_PORT* port_;
};

template <typename Call>
int32_t onPort(CAN_PORT* port, Call call) {
    if (!port) return CAN_FAILED;
    Inside inside(port);
    return call(*port);
}

// Copies the reason of a failed open into the caller's buffer, cut and NUL-terminated.
void copyReason(const std::string& reason, char* error, int32_t size);

} // namespace qbe::can
