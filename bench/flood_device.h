// SPDX-License-Identifier: MIT
// A device library for the console benchmarks: CAN_Receive_Block hands out a new frame
// at every call, as fast as the caller takes them, until a budget is spent; then it
// waits briefly and returns no frame. A closed port returns at once. Include it in one
// file of a program that links no other device library.
#pragma once

#include "QBE2650_CAN.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace flood {

// Frames CAN_Receive_Block may still hand out in total, and how many it has.
inline std::atomic<std::uint64_t> limit{0};
inline std::atomic<std::uint64_t> delivered{0};
inline std::atomic<bool> connected{false};

} // namespace flood

extern "C" {

int32_t CAN_Get_DLL_Version(int32_t* major, int32_t* minor) {
    *major = 1;
    *minor = 3;
    return CAN_OK;
}
int32_t CAN_Connect(int32_t port) {
    if (port != CAN_PORT_1 && port != CAN_PORT_2) return CAN_FAILED;
    flood::connected = true;
    return CAN_OK;
}
int32_t CAN_Disconnect(void) {
    flood::connected = false;
    return CAN_OK;
}
int32_t CAN_ReadFWVersion(uint8_t* version) {
    *version = 16;
    return flood::connected ? CAN_OK : CAN_FAILED;
}
int32_t CAN_SetCANSpeed(int32_t) {
    return CAN_OK;
}
int32_t CAN_SetCANFilter(const CAN_FILTER*) {
    return CAN_OK;
}
int32_t CAN_SetCANSendMessage(const CAN_MSG*) {
    return CAN_OK;
}
int32_t CAN_GetCANErrorCode(uint8_t* code) {
    *code = 0;
    return CAN_OK;
}
int32_t CAN_SetCANClearReceiveFIFO(void) {
    return CAN_OK;
}
int32_t CAN_SetCANStopTransmit(void) {
    return CAN_OK;
}

// One receiver at a time (the console's worker), so plain loads and stores suffice.
int32_t CAN_Receive_Block(CAN_MSG* msg) {
    if (!flood::connected.load(std::memory_order_relaxed)) return CAN_FAILED;
    const std::uint64_t n = flood::delivered.load(std::memory_order_relaxed);
    if (n >= flood::limit.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return CAN_FAILED;
    }
    msg->IDE = 0;
    msg->Reserved = 0;
    msg->ID = static_cast<uint32_t>(n & 0x7FF);
    msg->DLC = 8;
    for (int i = 0; i < 8; ++i)
        msg->Data[i] = static_cast<uint8_t>(n >> (8 * (i % 4)));
    msg->RTR = 0;
    flood::delivered.store(n + 1, std::memory_order_release);
    return CAN_OK;
}

} // extern "C"
