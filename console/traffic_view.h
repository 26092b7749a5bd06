// SPDX-License-Identifier: MIT
// What the console shows of the traffic log: the log rows and the three counter fields,
// kept in line with a TrafficLog that the UI thread and the receive worker change.
//
// A change is shown in one of two ways, by who made it:
//   - on the UI thread by a command: at once (Changed);
//   - on another thread (the receive worker, Auto Send's timing thread): posted to the UI
//     thread and shown at most once a screen frame, the changes meanwhile together. The
//     widgets are only given their new texts; Qt paints them in its own time, so no
//     change forces a repaint or a round trip to the display server.
#pragma once

#include "controls.h"
#include "traffic_log.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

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
    TrafficView(QObject* parent, Fields fields);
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

    // The log changed on this thread: shown at once on the UI thread; from another thread
    // the log's listener has already posted it.
    void Changed();
    // Shows the log and counters now; all three counter fields are rewritten when
    // forceCounters, else only those whose value changed.
    void Show(bool forceCounters);

  signals:
    // The widgets have just been brought in line with the log.
    void Shown();

  private:
    bool OnUiThread() const;
    // A change made by another thread: shown at once unless a batch was shown less than
    // one screen frame ago, then with the next one.
    Q_INVOKABLE void ChangedElsewhere();
    // Rewrites the rows from a snapshot and carries the selection along with its line.
    void ShowRows(const TrafficSnapshot& snapshot);

    Fields fields_;
    std::shared_ptr<TrafficLog> traffic_;
    // What the widgets show: the lines [shownFirst_, shownNext_) and the counter values.
    std::uint64_t shownFirst_ = 0;
    std::uint64_t shownNext_ = 0;
    std::array<std::uint64_t, 3> shownCounters_{};
    QTimer throttle_;
    bool refreshPending_ = false;
};

} // namespace console
