// SPDX-License-Identifier: MIT
// Sending as the tests mean it: a frame that answered 2 (it waits in a transmit mailbox)
// goes out when it can, so a test that must know a frame went out and was delivered
// waits for the mailboxes to empty, and only then takes the answer for the frame's fate.
// On a wire bus a send answers from the bus's schedule at once (1: on the bus now and
// acknowledged; 2: it waits), and its receivers get the frame one frame time later.
#pragma once

#include "QBE2650_CAN.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace qbe::test {

// Frames that wait in a mailbox go out when they can: this long without one of them
// going out, a test takes it that none will.
constexpr int32_t kSendProgressMs = 250;

// How many frames still wait once they stopped going out (none went out for
// kSendProgressMs), through `wait` (CAN_WaitSent, or CAN_Port_WaitSent on a port); -1
// when the bus cannot tell (SocketCAN).
template <class Wait>
int32_t waitForMailboxes(Wait wait) {
    int32_t left = 0;
    int32_t r = wait(0, &left);
    while (r == CAN_SEND_PENDING) {
        const int32_t before = left;
        r = wait(kSendProgressMs, &left);
        if (r == CAN_SEND_PENDING && left >= before) break;
    }
    return r == CAN_FAILED ? -1 : r == CAN_OK ? 0 : left;
}

// On a port.
inline int32_t waitForMailboxes(CAN_PORT* port) {
    return waitForMailboxes([port](int32_t ms, int32_t* left) { return CAN_Port_WaitSent(port, ms, left); });
}

// The frame's fate once the mailboxes are empty (or stopped emptying): 1 when it went out
// (at once, or from a mailbox) and so was delivered, 2 when it still waits; any other
// answer as it was.
template <class Send, class Wait>
int32_t sendAndWait(Send send, Wait wait) {
    const int32_t r = send();
    if (r != CAN_OK && r != CAN_SEND_PENDING) return r;
    const int32_t left = waitForMailboxes(wait);
    return r == CAN_SEND_PENDING && left == 0 ? CAN_OK : r;
}

// On the connection (CAN_SetCANSendMessage).
inline int32_t sendAndWait(const CAN_MSG& m) {
    return sendAndWait([&] { return CAN_SetCANSendMessage(&m); },
                       [](int32_t ms, int32_t* left) { return CAN_WaitSent(ms, left); });
}

// On a port.
inline int32_t sendAndWait(CAN_PORT* port, const CAN_MSG& m) {
    return sendAndWait([&] { return CAN_Port_Send(port, &m); },
                       [port](int32_t ms, int32_t* left) { return CAN_Port_WaitSent(port, ms, left); });
}

// A send on a port that waits for a free mailbox (CAN_Port_SendTimeout): whether a
// mailbox took the frame (1 or 2), so that it goes out.
inline bool sendTaken(CAN_PORT* port, const CAN_MSG& m, int32_t timeoutMs = 5000) {
    const int32_t r = CAN_Port_SendTimeout(port, &m, timeoutMs);
    return r == CAN_OK || r == CAN_SEND_PENDING;
}

// A send on the connection that waits for a free mailbox while its frames go out (the
// classic interface has no CAN_Port_SendTimeout): CAN_SEND_FULL only when none freed for
// kSendProgressMs.
inline int32_t sendWhenTaken(const CAN_MSG& m) {
    int32_t r = CAN_SetCANSendMessage(&m);
    for (const auto since = std::chrono::steady_clock::now();
         r == CAN_SEND_FULL && std::chrono::steady_clock::now() - since < std::chrono::milliseconds(kSendProgressMs);) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        r = CAN_SetCANSendMessage(&m);
    }
    return r;
}

} // namespace qbe::test
