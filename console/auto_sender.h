// SPDX-License-Identifier: MIT
// Auto Send's timing thread. It sends the frame that the Message group describes on
// absolute deadlines, start + n * interval, with the catch-up rules of the window timers
// (fw::TickSchedule), so that a busy UI thread (a repaint, the display server, a long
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
