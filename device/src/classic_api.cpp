// SPDX-License-Identifier: MIT
// The C entry points of the classic interface: one connection at a time (CAN_Connect,
// CAN_Disconnect) and the calls on it. Each call takes its own reference to the
// connection under a short lock and works on it without the lock.
#include "ports.h"
#include "qbe_version.h"

#include <string>

namespace qbe::can {
namespace {

constexpr int32_t kVersionMajor = QBE_LIBRARY_VERSION_MAJOR;
constexpr int32_t kVersionMinor = QBE_LIBRARY_VERSION_MINOR;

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

int32_t CAN_WaitSent(int32_t timeout_ms, int32_t* waiting) {
    return onConnection([&](CAN_PORT& p) { return waitSent(p, timeout_ms, waiting); });
}

int32_t CAN_SetCANStopTransmit(void) {
    return onConnection(stopTransmit);
}

} // extern "C"
