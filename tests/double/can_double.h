// SPDX-License-Identifier: MIT
// Control of the device-library test double. The double exports the library's C
// functions; tests link it instead of the real library, script what each function
// returns and read back every call that was made. Thread-safe.
#pragma once

#include "QBE2650_CAN.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace can_double {

enum class Fn {
    Get_DLL_Version,
    Connect,
    Disconnect,
    ReadFWVersion,
    SetCANSpeed,
    SetCANFilter,
    SetCANSendMessage,
    Receive_Block,
    GetCANErrorCode,
    SetCANClearReceiveFIFO,
    SetCANStopTransmit,
};

const char* Name(Fn fn);

// One recorded call. `arg` is the integer argument (port, speed code) where the function
// takes one; `msg` and `filter` are copies of the record passed in.
struct Call {
    Fn fn;
    std::int32_t arg = 0;
    CAN_MSG msg{};
    CAN_FILTER filter{};
    std::int32_t result = 0;
    std::chrono::steady_clock::time_point at{}; // when the call was made (entered)
};

// What CAN_Receive_Block does when no scripted frame is waiting.
enum class ReceiveMode {
    FailAtOnce, // returns CAN_FAILED at once (the default)
    Block,      // waits for QueueFrame, ReleaseReceivers or CAN_Disconnect; the last two give
                // CAN_FAILED, and after CAN_Disconnect every receive fails at once, queued
                // frames or not, until the next successful CAN_Connect (a closed port)
    Hang,       // never returns by itself (ignores CAN_Disconnect) until ReleaseReceivers
};

// Back to the defaults: version 1.3, every function returning CAN_OK (CAN_Receive_Block:
// FailAtOnce with an empty queue), no calls recorded. Wakes any waiting receiver.
void Reset();

// The result a function returns from now on (CAN_Receive_Block: see QueueFrame).
void SetResult(Fn fn, std::int32_t result);
// Results for the next calls of a function, used in order before the default one.
void QueueResults(Fn fn, std::vector<std::int32_t> results);

// The next CAN_SetCANSendMessage takes this long before it returns (a slow adapter).
void StallNextSend(std::chrono::milliseconds stall);

// Output values.
void SetDllVersion(std::int32_t major, std::int32_t minor);
void SetFirmwareVersion(std::uint8_t version);
void SetErrorCode(std::uint8_t code);

// A frame for CAN_Receive_Block, handed out in queue order with the given result. With
// a result other than CAN_OK the record is left untouched, as the library does.
void QueueFrame(const CAN_MSG& msg, std::int32_t result = CAN_OK);
void SetReceiveMode(ReceiveMode mode);
// How many queued frames CAN_Receive_Block has not handed out yet.
std::size_t QueuedFrames();
// Makes every waiting CAN_Receive_Block (Block or Hang) return CAN_FAILED.
void ReleaseReceivers();
// How many threads are inside CAN_Receive_Block right now.
int WaitingReceivers();

// The calls made so far, in order.
std::vector<Call> Calls();
std::vector<Call> CallsOf(Fn fn);
int CountOf(Fn fn);
// Waits until at least `count` calls of fn have been made. True when they have.
bool WaitForCalls(Fn fn, int count, std::chrono::milliseconds timeout);
void ClearCalls();

} // namespace can_double
