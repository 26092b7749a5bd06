// SPDX-License-Identifier: MIT
// What the console shows of the traffic log: the log rows and the three counter fields,
// kept in line with a TrafficLog that the UI thread and the receive worker change.
//
// A change is shown in one of three ways, by who made it:
//   - on the UI thread by a command: at once (Changed);
//   - on the UI thread by an auto-send tick (ChangedByTick): at once when a screen frame
//     has passed since the last display, else with a later tick or the throttle, so that
//     ticks faster than a screen can show are not held back by their repaints;
//   - on another thread: posted to the UI thread and shown at most once a screen frame.
#pragma once

#include "controls.h"
#include "traffic_log.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace fw {
class Dialog;
}

namespace console {

class TrafficView : public QObject {
    Q_OBJECT

  public:
    // The fields are the dialog's control objects; they are bound later, when the
    // window is built, and nothing is shown before.
    struct Fields {
        fw::ListBox& log;
        fw::Edit& sent;
        fw::Edit& failedSend;
        fw::Edit& received;
    };
    TrafficView(fw::Dialog& window, Fields fields);
    ~TrafficView() override;

    // The shared log and counters; a worker may keep it alive past the view.
    const std::shared_ptr<TrafficLog>& Log() const { return traffic_; }

    // Increments a counter and appends the line makeLine(newValue) as one change, shown
    // as Changed() does. Any thread. Returns the new counter value.
    template <typename MakeLine> std::uint64_t Count(Counter counter, MakeLine&& makeLine) {
        const std::uint64_t value = traffic_->Count(counter, std::forward<MakeLine>(makeLine));
        Changed();
        return value;
    }
    // Count for auto-send ticks, shown as ChangedByTick() does. UI thread.
    template <typename MakeLine> std::uint64_t CountByTick(Counter counter, MakeLine&& makeLine) {
        const std::uint64_t value = traffic_->Count(counter, std::forward<MakeLine>(makeLine));
        ChangedByTick();
        return value;
    }

    // The log changed on this thread: shown at once on the UI thread; from another thread
    // the log's listener has already posted it.
    void Changed();
    // Shows the log and counters now; all three counter fields are rewritten when
    // forceCounters, else only those whose value changed.
    void Show(bool forceCounters);

  private:
    bool OnUiThread() const;
    void ChangedByTick();
    // A change made by another thread: shown at once unless a batch was shown less than
    // one screen frame ago, then with the next one.
    Q_INVOKABLE void ChangedElsewhere();
    // Rewrites the rows from a snapshot and carries the selection along with its line.
    void ShowRows(const TrafficSnapshot& snapshot);

    fw::Dialog& window_;
    Fields fields_;
    std::shared_ptr<TrafficLog> traffic_;
    // What the widgets show: the lines [shownFirst_, shownNext_) and the counter values.
    std::uint64_t shownFirst_ = 0;
    std::uint64_t shownNext_ = 0;
    std::array<std::uint64_t, 3> shownCounters_{};
    QTimer throttle_;
    bool refreshPending_ = false;
    std::chrono::steady_clock::time_point lastShown_;
};

} // namespace console
