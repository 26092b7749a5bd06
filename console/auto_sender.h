// SPDX-License-Identifier: MIT
// Auto Send: the interval as typed, and the timing thread. The thread sends the frame
// that the Message group describes on absolute deadlines, start + n * interval, with the
// catch-up rules of fw::TickSchedule, so that a busy UI thread (a repaint, the display server, a long
// event) holds back no frame. The UI thread keeps the frame current as the user edits
// the fields; each tick sends the frame as it stands then, and reports through the
// traffic log like any other thread.
#pragma once

#include "QBE2650_CAN.h"
#include "traffic_log.h"
#include "worker_thread.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace console {

// The shortest period of the auto-send timer, used for an interval of 0 or below.
inline constexpr int kMinTimerPeriodMs = 10;

// The interval field as a decimal integer: leading white space and a sign are allowed,
// the conversion stops at the first non-digit, no digits give 0, and values beyond the
// signed 32-bit range become INT32_MAX or INT32_MIN.
std::int32_t ParseInterval(const std::string& text);

// The timer period for an interval: as typed from 1 ms up; 0 or below gives
// kMinTimerPeriodMs, since a 0 ms period would send without pause and flood the bus.
int AutoSendPeriod(std::int32_t intervalMs);

// The frame auto-send sends, shared between the UI thread, which sets it whenever a
// field changes, and the timing thread, which sends it at each tick.
class AutoSendFrame {
  public:
    void Set(const CAN_MSG& msg);
    // The frame and its version (a new one with each Set).
    CAN_MSG Get(std::uint64_t& version) const;
    // The version a tick sent last; 0 before the first tick.
    void MarkSent(std::uint64_t version);
    std::uint64_t SentVersion() const;
    std::uint64_t Version() const;

  private:
    mutable std::mutex mutex_;
    CAN_MSG msg_{};
    std::uint64_t version_ = 0;
    std::uint64_t sent_ = 0;
};

// Sends one frame and counts it: the local time, CAN_SetCANSendMessage, then the sent or
// failed-send counter and its log line as one change of the log. Any thread.
void SendAndCount(const CAN_MSG& msg, TrafficLog& traffic);

class AutoSender {
  public:
    AutoSender() = default;
    AutoSender(const AutoSender&) = delete;
    AutoSender& operator=(const AutoSender&) = delete;
    ~AutoSender() { Stop(); }

    // Starts sending `frame` every periodMs (1 ms at least), counting into `traffic`.
    // A running sender is stopped first. False when no thread could be started.
    bool Start(int periodMs, std::shared_ptr<AutoSendFrame> frame, std::shared_ptr<TrafficLog> traffic);
    // No tick starts once this returns. A send already under way in the library is
    // waited for up to a second; if the library holds it longer, that one frame is
    // still counted when it returns.
    void Stop();
    bool IsRunning() const { return state_ != nullptr; }

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::shared_ptr<fw::WorkerThread> thread_;
};

} // namespace console
