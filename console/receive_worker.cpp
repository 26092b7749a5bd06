// SPDX-License-Identifier: MIT
#include "receive_worker.h"

#include "QBE2650_CAN.h"
#include "frame_text.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace console {

namespace {

// How often a worker waiting for the receive turn looks at its running flag.
constexpr auto kTurnPoll = std::chrono::milliseconds(5);

// Held by the worker that may call CAN_Receive_Block. A worker left inside the library
// after its Close keeps it until the library returns, so a worker started by a later
// Open never receives beside it. Never destroyed: such a worker may still hold it when
// the program ends.
std::mutex& ReceiveTurn() {
    static auto* turn = new std::mutex;
    return *turn;
}

} // namespace

bool ReceiveOneFrame(ReceiveContext& context) {
    // Cleared on purpose before the library fills it. Left as it is, a field that a
    // library does not write would be read uninitialised (undefined behaviour, in
    // practice the bytes of an earlier frame or of other memory); cleared, it shows 0.
    // A library that writes every field, as ours does, shows the same either way.
    CAN_MSG msg{};
    if (CAN_Receive_Block(&msg) != CAN_OK) return false;
    const LocalTime time = CurrentLocalTime();
    return context.traffic->CountWhile(context.reporting, Counter::Received, [&](std::uint64_t count) {
        return FormatFrameLine(FrameDirection::Received, count, time, msg);
    }) != 0;
}

void ReceiveThreadProc(const std::shared_ptr<ReceiveContext>& context) {
    std::unique_lock<std::mutex> turn(ReceiveTurn(), std::try_to_lock);
    while (!turn.owns_lock()) {
        if (!context->running.load()) return;
        std::this_thread::sleep_for(kTurnPoll);
        turn.try_lock();
    }
    while (context->running.load())
        ReceiveOneFrame(*context);
}

void StopReceiving(ReceiveContext& context) {
    context.running.store(false);
}

void EndReporting(ReceiveContext& context) {
    context.traffic->Lower(context.reporting);
}

} // namespace console
