// SPDX-License-Identifier: MIT
// The receive worker: a thread that takes frames from the device library and reports
// each one in the traffic log and the received counter.
#pragma once

#include "traffic_log.h"

#include <atomic>
#include <memory>

namespace console {

// What one worker shares with the UI thread. The worker holds no pointer to the
// console: it reports through the traffic log, which the console shows in batches, so
// a worker that outlives the console (still waiting in the library) touches nothing of
// it.
struct ReceiveContext {
    explicit ReceiveContext(std::shared_ptr<TrafficLog> log) : traffic(std::move(log)) {}

    const std::shared_ptr<TrafficLog> traffic;
    // The worker takes turns while this is raised. Raised when the context is made,
    // before the thread exists, so a stop request that comes before the thread has run
    // is never lost. Lowered only through StopReceiving.
    std::atomic<bool> running{true};
    // Frames are counted while this is raised: every frame the library hands out,
    // including one of the turn that is under way when `running` is lowered. Lowered
    // only through EndReporting.
    std::atomic<bool> reporting{true};
};

// The worker's body: takes the receive turn (one worker at a time is inside
// CAN_Receive_Block), then runs ReceiveOneFrame until the context is stopped. A worker
// whose context is stopped while it waits for the turn ends without receiving.
void ReceiveThreadProc(const std::shared_ptr<ReceiveContext>& context);

// One turn: CAN_Receive_Block into a record of its own; on a frame, the local time, the
// received counter raised and its "<==" line appended, as one change of the log and
// only while the context is reporting. True when the frame was counted.
bool ReceiveOneFrame(ReceiveContext& context);

// Lowers the running flag: the worker finishes the turn it is in, counting its frame,
// and ends.
void StopReceiving(ReceiveContext& context);

// Lowers the reporting flag under the traffic log's lock: once this returns the worker
// counts nothing more, even if it is still inside the library.
void EndReporting(ReceiveContext& context);

} // namespace console
