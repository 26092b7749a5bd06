// SPDX-License-Identifier: MIT
// The library's core: the C entry points, the checks of every argument, and the one
// connection the library holds. Backends only ever see calls that passed these checks.
//
// The open connection is a shared_ptr to a Backend. Each call takes its own reference
// under a short lock and works on it without the lock, so CAN_Receive_Block can wait
// on one thread while the other calls (CAN_Disconnect included) run on another: closing
// a connection takes it out of the shared slot, then shuts it down, which wakes the
// waiting receive; the backend goes away with the last reference.
#include "QBE2650_CAN.h"
#include "backend.h"
#include "qbe_version.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string_view>
#include <unistd.h>
#include <utility>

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
std::shared_ptr<Backend>& g_connection = *new std::shared_ptr<Backend>;

// The open connection, or null: a reference of the caller's own.
std::shared_ptr<Backend> connection() {
    std::lock_guard lock(g_connectionMutex);
    return g_connection;
}

std::shared_ptr<Backend> takeConnection() {
    std::lock_guard lock(g_connectionMutex);
    return std::exchange(g_connection, nullptr);
}

// Shuts down a connection taken out of g_connection; it goes away with its last reference.
void shutDown(std::shared_ptr<Backend> taken) {
    if (taken) taken->shutdown();
}

// A program that ends without CAN_Disconnect leaves the bus as CAN_Disconnect would:
// the connection is shut down (a waiting receive returns CAN_FAILED) when the library's
// static objects go, at exit or when the library is unloaded.
struct DisconnectAtExit {
    ~DisconnectAtExit() { shutDown(takeConnection()); }
} g_disconnectAtExit;

constexpr size_t kShownValueLength = 80; // an echoed setting is cut to this many bytes
constexpr size_t kLineLength = 1024;      // and the whole line to this many

// Control characters as escapes (\n, \xHH), so that the line stays one line.
std::string escaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A value from the environment as the line shows it: escaped, and cut when long.
std::string shown(std::string_view value) {
    if (value.size() <= kShownValueLength) return escaped(value);
    return escaped(value.substr(0, kShownValueLength)) + "... (" + std::to_string(value.size()) + " bytes)";
}

// The library's only output: one line on standard error, written in one piece.
void report(const std::string& text) {
    std::string line = "QBE2650_CAN: " + escaped(text);
    if (line.size() > kLineLength) line.replace(kLineLength - 3, std::string::npos, "...");
    line += "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// A forked child must not wait on a lock that a thread of the parent held at the fork.
// g_connectionMutex is only ever held for a moment, so the fork waits for it;
// g_lifecycle can be held across a whole connect (which takes the backends' own
// locks), so the child gets a fresh one instead of the fork waiting for it.
void lockForFork() {
    g_connectionMutex.lock();
}
void unlockInParent() {
    g_connectionMutex.unlock();
}
void resetInChild() {
    g_connectionMutex.unlock();
    new (&g_lifecycle) std::mutex;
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

// Opens the backend that serves `port` according to its environment variable. On
// failure returns nullptr and sets `error` to the reason.
std::unique_ptr<Backend> openPort(int32_t port, std::string& error) {
    const char* variable = variableOf(port);
    const char* raw = std::getenv(variable);
    if (!raw) {
        // Unset: the adapter's own interface when the machine has it, the virtual bus otherwise.
        const std::string ifname = port == CAN_PORT_1 ? "can0" : "can1";
        if (socketCanInterfaceExists(ifname)) return openSocketCan(ifname, error);
        return openVirtualBus("default", error);
    }
    const std::string value = raw;
    if (value == "virtual") return openVirtualBus("default", error);
    if (startsWith(value, "virtual:")) return openVirtualBus(value.substr(8), error);
    if (startsWith(value, "socketcan:") && value.size() > 10) return openSocketCan(value.substr(10), error);
    error = std::string(variable) + " must be virtual, virtual:NAME or socketcan:IFNAME";
    return nullptr;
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
    m.Reserved = 0;
    m.ID = f.id;
    m.DLC = f.dlc;
    std::memset(m.Data, 0, sizeof m.Data);
    std::memcpy(m.Data, f.data, f.dlc <= 8 ? f.dlc : 8);
    m.RTR = f.remote ? 1 : 0;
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
    std::unique_ptr<Backend> backend;
    try {
        backend = openPort(port, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!backend) {
        report("port " + std::to_string(port) + " not connected (" + binding(port) + "): " + error);
        return CAN_FAILED;
    }
    report("port " + std::to_string(port) + " connected to " + backend->describe() + " (" + binding(port) +
           ")");
    std::lock_guard lock(g_connectionMutex);
    g_connection = std::move(backend);
    return CAN_OK;
}

int32_t CAN_Disconnect(void) {
    std::lock_guard lifecycle(g_lifecycle);
    shutDown(takeConnection());
    return CAN_OK;
}

int32_t CAN_ReadFWVersion(uint8_t* version) {
    auto c = connection();
    if (!c || !version) return CAN_FAILED;
    uint8_t v = 0;
    if (!c->readFirmwareVersion(v)) return CAN_FAILED;
    *version = v;
    return CAN_OK;
}

int32_t CAN_SetCANSpeed(int32_t code) {
    auto c = connection();
    if (!c || code < 0 || code >= kBitRateCodes) return CAN_FAILED;
    return c->setBitRate(code) ? CAN_OK : CAN_FAILED;
}

int32_t CAN_SetCANFilter(const CAN_FILTER* filter) {
    auto c = connection();
    if (!c || !filter) return CAN_FAILED;
    if (filter->Number >= kFilterSlots || filter->RTR > 1 || filter->IDE > 1 || filter->Activation > 1)
        return CAN_FAILED;
    FilterSlot slot;
    slot.id = filter->ID;
    slot.mask = filter->Mask;
    slot.remote = filter->RTR == 1;
    slot.extended = filter->IDE == 1;
    slot.enabled = filter->Activation == 1;
    return c->setFilter(filter->Number, slot) ? CAN_OK : CAN_FAILED;
}

int32_t CAN_SetCANSendMessage(const CAN_MSG* msg) {
    auto c = connection();
    if (!c || !msg) return CAN_FAILED;
    if (!validFrame(*msg)) return CAN_SEND_INVALID;
    return static_cast<int32_t>(c->send(toFrame(*msg)));
}

int32_t CAN_Receive_Block(CAN_MSG* msg) {
    auto c = connection();
    if (!c || !msg) return CAN_FAILED;
    Frame f;
    if (!c->receive(f)) return CAN_FAILED;
    toRecord(f, *msg);
    return CAN_OK;
}

int32_t CAN_GetCANErrorCode(uint8_t* code) {
    auto c = connection();
    if (!c || !code) return CAN_FAILED;
    uint8_t v = 0;
    if (!c->errorCode(v)) return CAN_FAILED;
    *code = v;
    return CAN_OK;
}

int32_t CAN_SetCANClearReceiveFIFO(void) {
    auto c = connection();
    if (!c) return CAN_FAILED;
    return c->clearReceiveQueue() ? CAN_OK : CAN_FAILED;
}

int32_t CAN_SetCANStopTransmit(void) {
    auto c = connection();
    if (!c) return CAN_FAILED;
    return c->stopTransmit() ? CAN_OK : CAN_FAILED;
}

} // extern "C"
