// SPDX-License-Identifier: MIT
// The library's core: the C entry points, the checks of every argument, the ports
// (CAN_PORT) and the one classic connection, which is a port like the others. Backends
// only ever see calls that passed these checks.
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
#include "QBE2650_CAN.h"
#include "backend.h"
#include "socketcand_backend.h"
#include "qbe_version.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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

namespace {

constexpr int32_t kVersionMajor = QBE_LIBRARY_VERSION_MAJOR;
constexpr int32_t kVersionMinor = QBE_LIBRARY_VERSION_MINOR;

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

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

const char* variableOf(int32_t port) {
    return port == CAN_PORT_1 ? "QBE2650_CAN_PORT4" : "QBE2650_CAN_PORT6";
}

// "QBE2650_CAN_PORT4=virtual:x" or "QBE2650_CAN_PORT4 unset", for the line written at connect.
std::string binding(int32_t port) {
    const char* variable = variableOf(port);
    const char* raw = std::getenv(variable);
    return raw ? std::string(variable) + "=" + shown(raw) : std::string(variable) + " unset";
}

// What a binding resolves to: a kind of bus and its name.
struct Resolved {
    int32_t kind = CAN_KIND_VIRTUAL;
    std::string name;
    VirtualKind virtualKind = VirtualKind::Default; // a virtual bus's "?ideal" or "?wire"
};

// Resolves a value of QBE2650_CAN_PORT4/6 or a binding without the port numbers. On
// failure sets `error` to the reason: for a text of none of the known forms, "`what`
// must be `forms`".
bool resolveValue(const std::string& value, const std::string& what, const char* forms, Resolved& out,
                  std::string& error) {
    if (value == "virtual" || value == "virtual?ideal" || value == "virtual?wire") {
        out = {CAN_KIND_VIRTUAL, "default" + value.substr(7)};
        splitVirtualKind(out.name, out.virtualKind);
        return true;
    }
    if (startsWith(value, "virtual:")) {
        out = {CAN_KIND_VIRTUAL, value.substr(8)};
        splitVirtualKind(out.name, out.virtualKind);
        return checkVirtualBusName(out.name, error);
    }
    if (startsWith(value, kSocketcandPrefix)) {
        out = {CAN_KIND_SOCKETCAND, value.substr(std::strlen(kSocketcandPrefix))};
        return checkSocketcandAddress(out.name, error);
    }
    if (startsWith(value, "socketcan:") && value.size() > 10) {
        out = {CAN_KIND_SOCKETCAN, value.substr(10)};
        return checkInterfaceName(out.name, error);
    }
    // A bare interface name, as the SocketCAN tools take it.
    if (!value.empty() && value.find(':') == std::string::npos) {
        out = {CAN_KIND_SOCKETCAN, value};
        return checkInterfaceName(out.name, error);
    }
    error = what + " must be " + forms;
    return false;
}

// Resolves what serves `port` according to its environment variable.
bool resolvePort(int32_t port, Resolved& out, std::string& error) {
    const char* variable = variableOf(port);
    const char* raw = std::getenv(variable);
    if (!raw) {
        // Unset: the adapter's own interface when the machine has it, the virtual bus otherwise.
        const std::string ifname = port == CAN_PORT_1 ? "can0" : "can1";
        if (socketCanInterfaceExists(ifname))
            out = {CAN_KIND_SOCKETCAN, ifname};
        else
            out = {CAN_KIND_VIRTUAL, "default"};
        return true;
    }
    return resolveValue(raw, variable, "virtual, virtual:NAME, socketcan:IFNAME, socketcand://HOST[:PORT]/BUS or an interface name", out, error);
}

// Resolves a binding or a port number ("4", "6").
bool resolveNamed(const std::string& name, Resolved& out, std::string& error) {
    if (name == "4" || name == "6") return resolvePort(name == "4" ? CAN_PORT_1 : CAN_PORT_2, out, error);
    return resolveValue(name, "the binding", "virtual, virtual:NAME, socketcan:IFNAME, socketcand://HOST[:PORT]/BUS, an interface name, 4 or 6", out,
                        error);
}

// Fills a CAN_PORT_INFO from what a binding resolved to; false when a text does not fit.
bool fillInfo(const Resolved& r, uint32_t bitRate, CAN_PORT_INFO& info, std::string& error) {
    std::memset(&info, 0, sizeof info);
    info.Kind = r.kind;
    info.BitRate = bitRate;
    const std::string binding = (r.kind == CAN_KIND_VIRTUAL     ? "virtual:"
                                 : r.kind == CAN_KIND_SOCKETCAND ? kSocketcandPrefix
                                                                 : "socketcan:") +
                                r.name + virtualKindSuffix(r.virtualKind);
    std::string folder;
    if (r.kind == CAN_KIND_VIRTUAL && !virtualBusFolder(folder, error)) return false;
    if (binding.size() >= sizeof info.Binding || r.name.size() >= sizeof info.Name ||
        folder.size() >= sizeof info.Folder) {
        error = "the folder of the virtual buses has a path too long to report";
        return false;
    }
    std::memcpy(info.Binding, binding.c_str(), binding.size() + 1);
    std::memcpy(info.Name, r.name.c_str(), r.name.size() + 1);
    std::memcpy(info.Folder, folder.c_str(), folder.size() + 1);
    return true;
}

// The bit rate a port opened now on a resolved bus starts at.
uint32_t startingBitRate(const Resolved& r) {
    if (r.kind == CAN_KIND_SOCKETCAND) return 0; // the server's to say, and it does not
    return r.kind == CAN_KIND_VIRTUAL ? kBitRates[kDefaultBitRateCode] : socketCanBitRate(r.name);
}

// Opens a port from a binding or a port number ("4", "6"), as a new port.
std::unique_ptr<CAN_PORT> openNamed(const std::string& name, std::string& error) {
    std::unique_ptr<Backend> backend;
    Resolved resolved;
    try {
        if (resolveNamed(name, resolved, error))
            backend = resolved.kind == CAN_KIND_VIRTUAL ? openVirtualBus(resolved.name, error, resolved.virtualKind)
                      : resolved.kind == CAN_KIND_SOCKETCAND ? openSocketcand(resolved.name, error)
                                                             : openSocketCan(resolved.name, error);
    } catch (const std::exception& e) {
        error = e.what();
        backend = nullptr;
    }
    if (!backend) return nullptr;
    auto port = std::make_unique<CAN_PORT>();
    port->backend = std::move(backend);
    port->kind = resolved.kind;
    port->name = resolved.name;
    port->virtualKind = resolved.virtualKind;
    return port;
}

bool validFrame(const CAN_MSG& m) {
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
    stats.Sent = p.sent.load(std::memory_order_relaxed);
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
    const auto result = static_cast<int32_t>(p.backend->send(toFrame(*msg)));
    if (result == CAN_OK) p.sent.fetch_add(1, std::memory_order_relaxed);
    return result;
}

// send(), and while every transmit mailbox is busy, tries again after a pause that
// starts at 20 us and doubles up to 2 ms (a mailbox that frees at once is caught at
// once, a long wait wakes 500 times a second at most), for up to `timeoutMs` (-1: no
// limit). A close begun on another thread ends the wait with CAN_FAILED before the
// next try, so within one pause of it.
int32_t sendWaiting(CAN_PORT& p, const CAN_MSG* msg, int32_t timeoutMs) {
    if (timeoutMs < -1) return CAN_FAILED;
    int32_t result = send(p, msg);
    if (result != CAN_SEND_FULL || timeoutMs == 0) return result;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto pause = std::chrono::microseconds(20); result == CAN_SEND_FULL;
         pause = std::min(pause * 2, std::chrono::microseconds(2000))) {
        const Clock::time_point now = Clock::now();
        if (timeoutMs > 0 && now >= deadline) break;
        std::this_thread::sleep_for(timeoutMs > 0 ? std::min<Clock::duration>(pause, deadline - now)
                                                  : Clock::duration(pause));
        if (p.calls.load(std::memory_order_acquire) & CAN_PORT::kClosing) return CAN_FAILED;
        result = send(p, msg);
    }
    return result;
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
void copyReason(const std::string& reason, char* error, int32_t size) {
    if (!error || size <= 0) return;
    const size_t n = std::min(reason.size(), static_cast<size_t>(size) - 1);
    std::memcpy(error, reason.data(), n);
    error[n] = 0;
}

} // namespace
} // namespace qbe::can

using namespace qbe::can;

extern "C" {

int32_t CAN_Get_DLL_Version(int32_t* major, int32_t* minor) {
    if (major) *major = kVersionMajor;
    if (minor) *minor = kVersionMinor;
    return major && minor ? CAN_OK : CAN_FAILED;
}

int32_t CAN_Connect(int32_t port) {
    std::lock_guard lifecycle(g_lifecycle);
    shutDown(takeConnection());
    if (port != CAN_PORT_1 && port != CAN_PORT_2) {
        report("cannot connect port " + std::to_string(port) + ": the ports are 4 and 6");
        return CAN_FAILED;
    }
    std::string error;
    std::unique_ptr<CAN_PORT> opened = openNamed(port == CAN_PORT_1 ? "4" : "6", error);
    if (!opened) {
        report("port " + std::to_string(port) + " not connected (" + binding(port) + "): " + error);
        return CAN_FAILED;
    }
    report("port " + std::to_string(port) + " connected to " + opened->backend->describe() + " (" +
           binding(port) + ")");
    std::lock_guard lock(g_connectionMutex);
    g_connection = std::move(opened);
    return CAN_OK;
}

int32_t CAN_Disconnect(void) {
    std::lock_guard lifecycle(g_lifecycle);
    shutDown(takeConnection());
    return CAN_OK;
}

int32_t CAN_ReadFWVersion(uint8_t* version) {
    return onConnection([&](CAN_PORT& p) { return readFirmware(p, version); });
}

int32_t CAN_SetCANSpeed(int32_t code) {
    std::string ignored; // the classic interface writes nothing but the connect line
    return onConnection([&](CAN_PORT& p) { return setSpeed(p, code, ignored); });
}

int32_t CAN_SetCANFilter(const CAN_FILTER* filter) {
    return onConnection([&](CAN_PORT& p) { return setFilter(p, filter); });
}

int32_t CAN_SetCANSendMessage(const CAN_MSG* msg) {
    return onConnection([&](CAN_PORT& p) { return send(p, msg); });
}

int32_t CAN_Receive_Block(CAN_MSG* msg) {
    return onConnection([&](CAN_PORT& p) { return receive(p, msg, -1, nullptr); });
}

int32_t CAN_GetCANErrorCode(uint8_t* code) {
    return onConnection([&](CAN_PORT& p) { return errorCode(p, code); });
}

int32_t CAN_SetCANClearReceiveFIFO(void) {
    return onConnection(clearReceiveQueue);
}

int32_t CAN_SetCANStopTransmit(void) {
    return onConnection(stopTransmit);
}

int32_t CAN_Port_Open(const char* binding, CAN_PORT** port, char* error, int32_t error_size) {
    std::string reason;
    if (!binding || !port) {
        reason = !binding ? "no binding given" : "no place given for the port";
    } else if (auto opened = openNamed(binding, reason)) {
        *port = opened.release();
        std::lock_guard lock(g_portsMutex);
        g_ports.insert(*port);
        copyReason("", error, error_size);
        return CAN_OK;
    }
    copyReason(reason, error, error_size);
    return CAN_FAILED;
}

int32_t CAN_Port_Close(CAN_PORT* port) {
    if (!port) return CAN_FAILED;
    {
        std::lock_guard lock(g_portsMutex);
        g_ports.erase(port);
    }
    port->calls.fetch_or(CAN_PORT::kClosing, std::memory_order_acq_rel);
    port->backend->shutdown(); // wakes a waiting receive
    {
        std::unique_lock lock(g_closeMutex);
        g_callOut.wait(lock, [port] { return port->calls.load(std::memory_order_acquire) == CAN_PORT::kClosing; });
    }
    delete port;
    return CAN_OK;
}

int32_t CAN_Port_Send(CAN_PORT* port, const CAN_MSG* msg) {
    return onPort(port, [&](CAN_PORT& p) { return send(p, msg); });
}

int32_t CAN_Port_SendTimeout(CAN_PORT* port, const CAN_MSG* msg, int32_t timeout_ms) {
    return onPort(port, [&](CAN_PORT& p) { return sendWaiting(p, msg, timeout_ms); });
}

int32_t CAN_Port_Receive(CAN_PORT* port, CAN_MSG* msg, int32_t timeout_ms, uint64_t* time_ns) {
    return onPort(port, [&](CAN_PORT& p) { return receive(p, msg, timeout_ms, time_ns); });
}

int32_t CAN_Port_SetCANSpeed(CAN_PORT* port, int32_t code) {
    std::string ignored;
    return onPort(port, [&](CAN_PORT& p) { return setSpeed(p, code, ignored); });
}

int32_t CAN_Port_SetCANSpeedEx(CAN_PORT* port, int32_t code, char* error, int32_t error_size) {
    std::string reason = "no port given";
    const int32_t result = onPort(port, [&](CAN_PORT& p) { return setSpeed(p, code, reason); });
    copyReason(result == CAN_OK ? std::string() : reason, error, error_size);
    return result;
}

int32_t CAN_Port_SetCANFilter(CAN_PORT* port, const CAN_FILTER* filter) {
    return onPort(port, [&](CAN_PORT& p) { return setFilter(p, filter); });
}

int32_t CAN_Port_GetCANErrorCode(CAN_PORT* port, uint8_t* code) {
    return onPort(port, [&](CAN_PORT& p) { return errorCode(p, code); });
}

int32_t CAN_Port_SetCANStopTransmit(CAN_PORT* port) {
    return onPort(port, stopTransmit);
}

int32_t CAN_Port_SetCANClearReceiveFIFO(CAN_PORT* port) {
    return onPort(port, clearReceiveQueue);
}

int32_t CAN_Port_GetStats(CAN_PORT* port, CAN_PORT_STATS* stats) {
    return onPort(port, [&](CAN_PORT& p) {
        CAN_PORT_STATS_EX all{};
        if (!stats || !readStats(p, all)) return CAN_FAILED;
        *stats = {all.Sent, all.Received, all.Lost};
        return CAN_OK;
    });
}

int32_t CAN_Port_GetStatsEx(CAN_PORT* port, CAN_PORT_STATS_EX* stats) {
    return onPort(port, [&](CAN_PORT& p) {
        CAN_PORT_STATS_EX all{};
        if (!stats || !readStats(p, all)) return CAN_FAILED;
        *stats = all;
        return CAN_OK;
    });
}

int32_t CAN_Port_Describe(const char* binding, CAN_PORT_INFO* info, char* error, int32_t error_size) {
    std::string reason;
    Resolved resolved;
    if (!binding || !info) {
        reason = !binding ? "no binding given" : "no place given for the description";
    } else {
        try {
            CAN_PORT_INFO filled;
            if (resolveNamed(binding, resolved, reason) &&
                fillInfo(resolved, startingBitRate(resolved), filled, reason)) {
                *info = filled;
                // A virtual bus's note: why XDG_RUNTIME_DIR's folder was refused, if it was.
                std::string folder, note;
                if (resolved.kind == CAN_KIND_VIRTUAL) virtualBusFolder(folder, reason, &note);
                copyReason(note, error, error_size);
                return CAN_OK;
            }
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }
    copyReason(reason, error, error_size);
    return CAN_FAILED;
}

int32_t CAN_Port_GetInfo(CAN_PORT* port, CAN_PORT_INFO* info) {
    return onPort(port, [&](CAN_PORT& p) {
        if (!info) return CAN_FAILED;
        std::string ignored;
        try {
            std::string name = p.name;
            uint32_t rate = 0;
            if (!p.backend->current(name, rate)) return CAN_FAILED;
            CAN_PORT_INFO filled;
            if (!fillInfo({p.kind, name, p.virtualKind}, rate, filled, ignored)) return CAN_FAILED;
            *info = filled;
        } catch (const std::exception&) {
            return CAN_FAILED;
        }
        return CAN_OK;
    });
}

int32_t CAN_Port_GetLastError(CAN_PORT* port, int32_t* errnum, char* error, int32_t error_size) {
    return onPort(port, [&](CAN_PORT& p) {
        int number = 0;
        std::string reason;
        try {
            reason = p.backend->lastFailure(number);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (errnum) *errnum = number;
        copyReason(reason, error, error_size);
        return CAN_OK;
    });
}

int32_t CAN_Port_SetErrorFrames(CAN_PORT* port, uint32_t mask) {
    return onPort(port, [&](CAN_PORT& p) { return p.backend->setErrorFrames(mask) ? CAN_OK : CAN_FAILED; });
}

int32_t CAN_Port_GetState(CAN_PORT* port, CAN_PORT_STATE* state) {
    if (!state) return CAN_FAILED;
    return onPort(port, [&](CAN_PORT& p) {
        Backend::ControllerState s;
        if (!p.backend->controllerState(s)) return CAN_FAILED;
        *state = CAN_PORT_STATE{s.state, s.txErrors, s.rxErrors};
        return CAN_OK;
    });
}

int32_t CAN_Port_SetListenOnly(CAN_PORT* port, int32_t on) {
    if (on != 0 && on != 1) return CAN_FAILED;
    return onPort(port, [&](CAN_PORT& p) { return p.backend->setListenOnly(on == 1) ? CAN_OK : CAN_FAILED; });
}

int32_t CAN_Port_SetRestart(CAN_PORT* port, int32_t restart_ms) {
    if (restart_ms < -1) return CAN_FAILED;
    return onPort(port, [&](CAN_PORT& p) { return p.backend->setRestart(restart_ms) ? CAN_OK : CAN_FAILED; });
}

int32_t CAN_Port_Restart(CAN_PORT* port) {
    return onPort(port, [&](CAN_PORT& p) { return p.backend->restart() ? CAN_OK : CAN_FAILED; });
}

int32_t CAN_Port_SetFault(CAN_PORT* port, const CAN_FAULT* fault) {
    if (!fault || fault->Kind < CAN_FAULT_OFF || fault->Kind > CAN_FAULT_BUS_OFF || fault->Share > 1000) return CAN_FAILED;
    if ((fault->Kind == CAN_FAULT_DESTROY || fault->Kind == CAN_FAULT_NO_ACK || fault->Kind == CAN_FAULT_BUS_OFF) &&
        fault->Count == 0)
        return CAN_FAILED;
    if (fault->Count < -1) return CAN_FAILED;
    if (fault->Kind == CAN_FAULT_DESTROY) {
        switch (fault->Error) {
        case CAN_ERROR_STUFF: case CAN_ERROR_FORM: case CAN_ERROR_CRC: case CAN_ERROR_BIT_RECESSIVE:
        case CAN_ERROR_BIT_DOMINANT: break;
        default: return CAN_FAILED;
        }
    }
    return onPort(port, [&](CAN_PORT& p) { return p.backend->setFault(*fault) ? CAN_OK : CAN_FAILED; });
}

int32_t CAN_Port_BitRate(int32_t code, uint32_t* bitrate) {
    if (!bitrate || code < 0 || code >= kBitRateCodes) return CAN_FAILED;
    *bitrate = kBitRates[code];
    return CAN_OK;
}

int32_t CAN_Port_BitRateCode(uint32_t bitrate, int32_t* code) {
    if (!code) return CAN_FAILED;
    const auto* at = std::find(std::begin(kBitRates), std::end(kBitRates), bitrate);
    if (at == std::end(kBitRates)) return CAN_FAILED;
    *code = static_cast<int32_t>(at - std::begin(kBitRates));
    return CAN_OK;
}

int32_t CAN_Port_Reachable(CAN_PORT_INFO* infos, int32_t capacity, int32_t* count) {
    if (!count || capacity < 0 || (capacity > 0 && !infos)) return CAN_FAILED;
    try {
        std::vector<Resolved> found;
        std::string folder, ignored;
        if (virtualBusFolder(folder, ignored))
            for (const std::string& name : liveVirtualBuses(folder))
                found.push_back({CAN_KIND_VIRTUAL, name});
        for (const std::string& name : socketCanInterfaces())
            found.push_back({CAN_KIND_SOCKETCAN, name});
        int32_t n = 0;
        CAN_PORT_INFO filled;
        for (const Resolved& r : found) {
            if (!fillInfo(r, startingBitRate(r), filled, ignored)) continue; // a folder too long to name
            if (n < capacity) infos[n] = filled;
            ++n;
        }
        *count = n;
    } catch (const std::exception&) {
        return CAN_FAILED;
    }
    return CAN_OK;
}

} // extern "C"
