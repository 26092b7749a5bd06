// SPDX-License-Identifier: MIT
#include "auto_sender.h"

#include "frame_text.h"
#include "tick_schedule.h"

#include <chrono>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

namespace console {

std::int32_t ParseInterval(const std::string& text) {
    // strtoll saturates at its own limits, so a digit string of any length still reaches the
    // clamps: "3000000000" becomes 2147483647.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

int AutoSendPeriod(std::int32_t intervalMs) {
    return intervalMs > 0 ? intervalMs : kMinTimerPeriodMs;
}

// Frame and version change under one lock, so Get can't pair a new frame with an old version.
void AutoSendFrame::Set(const CAN_MSG& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    msg_ = msg;
    ++version_;
}

CAN_MSG AutoSendFrame::Get(std::uint64_t& version) const {
    std::lock_guard<std::mutex> lock(mutex_);
    version = version_;
    return msg_;
}

// Takes the version that Get returned with the frame. If the user edits during the send, sent_
// stays behind version_ until a later tick.
void AutoSendFrame::MarkSent(std::uint64_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_ = version;
}

std::uint64_t AutoSendFrame::SentVersion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::uint64_t AutoSendFrame::Version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

namespace {

// The log line of a send that the library did not report as sent.
std::string SendFailureLine(std::int32_t result, std::uint64_t failedCount, const LocalTime& t) {
    const char* what = nullptr;
    switch (result) {
    case CAN_FAILED:
        what = "Transmit Fail!!!";
        break;
    case CAN_SEND_PENDING:
        what = "Transmit Pending!!!";
        break;
    case CAN_SEND_FULL:
        what = "Transmit Buffer full!!!";
        break;
    default:
        what = "Can't send message!!!";
        break;
    }
    // Fits the longest case: 20 digits, a 12-character time, the separators and a 23-character
    // text come to 61 characters.
    char line[96];
    std::snprintf(line, sizeof line, "%" PRIu64 " %02d:%02d:%02d:%03d ==> %s", failedCount, t.hour, t.minute,
                  t.second, t.millisecond, what);
    return line;
}

} // namespace

void SendAndCount(const CAN_MSG& msg, TrafficLog& traffic) {
    // Taken before the call, so the log line shows when the send began, even if the library holds
    // it for a while.
    const LocalTime time = CurrentLocalTime();
    const std::int32_t result = CAN_SetCANSendMessage(&msg);
    const Counter counter = result == CAN_OK ? Counter::Sent : Counter::FailedSend;
    traffic.Count(counter, [&](std::uint64_t count) {
        return result == CAN_OK ? FormatFrameLine(FrameDirection::Sent, count, time, msg)
                                : SendFailureLine(result, count, time);
    });
}

// What the UI thread and the timing thread share: the stop request. The thread holds
// its own references to the frame and the log, so that a thread still inside the
// library after Stop gave up waiting touches nothing of the console.
struct AutoSender::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
};

namespace {

void RunTicks(const std::shared_ptr<AutoSender::State>& state, std::int64_t periodNs,
              const std::shared_ptr<AutoSendFrame>& frame, const std::shared_ptr<TrafficLog>& traffic) {
    using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, as the schedule
    fw::TickSchedule schedule;
    std::int64_t next = schedule.Start(fw::MonotonicNs(), periodNs);
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        const Clock::time_point deadline{std::chrono::nanoseconds(next)};
        // True means stop was requested, even if the deadline has passed too; false means the
        // deadline was reached. The predicate absorbs spurious wake-ups.
        if (state->wake.wait_until(lock, deadline, [&] { return state->stop; })) return;
        // Released during the send so that Stop can set its flag while the library is busy.
        lock.unlock();
        // Due decides whether this wake-up sends. Nothing else in the loop changes next, so moving
        // the deadline on is left to it.
        if (schedule.Due(fw::MonotonicNs(), next)) {
            std::uint64_t version = 0;
            const CAN_MSG msg = frame->Get(version);
            SendAndCount(msg, *traffic);
            frame->MarkSent(version);
        }
        lock.lock();
    }
}

} // namespace

bool AutoSender::Start(int periodMs, std::shared_ptr<AutoSendFrame> frame, std::shared_ptr<TrafficLog> traffic) {
    Stop();
    // A new State for each run: a thread left over from an earlier run keeps its own, with stop
    // still set, and can't be revived.
    auto state = std::make_shared<State>();
    // Multiplied in 64 bits, since a 32-bit product would overflow from 2148 ms up.
    const std::int64_t periodNs = std::int64_t{periodMs < 1 ? 1 : periodMs} * 1'000'000;
    thread_ = fw::WorkerThread::Start([state, periodNs, frame = std::move(frame), traffic = std::move(traffic)] {
        RunTicks(state, periodNs, frame, traffic);
    });
    // state_ is set only once a thread exists, so IsRunning stays false after a failed start.
    if (!thread_) return false;
    state_ = std::move(state);
    return true;
}

void AutoSender::Stop() {
    if (!state_) return;
    {
        // Setting the flag under the mutex keeps it from falling between the thread's check and
        // its wait, where the notification would be lost and the thread would sleep until its next
        // deadline.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    thread_->WaitFor(std::chrono::milliseconds(1000));
    state_.reset();
    thread_.reset();
}

} // namespace console
