// SPDX-License-Identifier: MIT
#include "traffic_view.h"

#include <QItemSelectionModel>
#include <QListWidget>
#include <QThread>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace console {

namespace {

// One screen frame: the most often changes from another thread are shown.
constexpr int kDisplayBatchMs = 16;

// The selected row of a single-selection list, -1 for none.
int SelectedRow(const QListWidget& list) {
    const QModelIndexList selected = list.selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

// Selects the row `selected` and makes `current` the current row (-1: none), without
// the current row selecting anything by itself.
void FollowLines(QListWidget& list, int selected, int current) {
    QItemSelectionModel* model = list.selectionModel();
    if (current >= 0)
        model->setCurrentIndex(list.model()->index(current, 0), QItemSelectionModel::NoUpdate);
    else
        model->clearCurrentIndex();
    if (selected >= 0)
        model->select(list.model()->index(selected, 0), QItemSelectionModel::ClearAndSelect);
    else
        model->clearSelection();
}

std::string CounterText(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

} // namespace

TrafficView::TrafficView(QObject* parent, Fields fields)
    : QObject(parent), fields_(fields), traffic_(std::make_shared<TrafficLog>()) {
    throttle_.setSingleShot(true);
    connect(&throttle_, &QTimer::timeout, this, [this] {
        if (!refreshPending_) return;
        refreshPending_ = false;
        Show(false);
        throttle_.start(kDisplayBatchMs);
    });
    // Changes made by another thread are posted to the UI thread; changes made on the
    // UI thread are shown by the call that made them.
    traffic_->SetChangeListener([this] {
        if (!OnUiThread())
            // By name: the queued call is built and freed inside Qt, so no object of
            // ours crosses threads outside the log's lock.
            QMetaObject::invokeMethod(this, "ChangedElsewhere", Qt::QueuedConnection);
    });
}

TrafficView::~TrafficView() {
    traffic_->SetChangeListener(nullptr);
}

bool TrafficView::OnUiThread() const {
    return QThread::currentThread() == thread();
}

void TrafficView::Changed() {
    if (OnUiThread()) Show(false);
}

void TrafficView::ChangedElsewhere() {
    if (throttle_.isActive()) {
        refreshPending_ = true;
        return;
    }
    Show(false);
    throttle_.start(kDisplayBatchMs);
}

void TrafficView::Show(bool forceCounters) {
    if (!fields_.log.IsBound()) return;
    const TrafficSnapshot snapshot = traffic_->TakeSnapshot();

    fw::Edit* const counters[3] = {&fields_.sent, &fields_.failedSend, &fields_.received};
    for (std::size_t i = 0; i < 3; ++i) {
        if (forceCounters || snapshot.counters[i] != shownCounters_[i]) {
            counters[i]->SetWindowText(CounterText(snapshot.counters[i]));
            shownCounters_[i] = snapshot.counters[i];
        }
    }
    ShowRows(snapshot);
    emit Shown();
}

void TrafficView::ShowRows(const TrafficSnapshot& snapshot) {
    fw::ListBox& log = fields_.log;
    auto* list = qobject_cast<QListWidget*>(log.widget());
    // The lines the user selected and put the current row on, by sequence number, read
    // before the rows change: they stay with their text, not with their row.
    const int selectedRow = list ? SelectedRow(*list) : -1;
    const int currentRow = list ? list->currentRow() : -1;

    // Row i shows the line numbered firstSequence + i. The rows are rewritten in place,
    // never removed and inserted, so that a batch of new lines costs no new layout of
    // the list; a row that already shows its line is left alone.
    const int rows = static_cast<int>(snapshot.lines.size());
    const bool sameStart = snapshot.firstSequence == shownFirst_;
    for (int i = 0; i < rows; ++i) {
        if (i >= log.GetCount())
            log.InsertString(-1, snapshot.lines[i]);
        else if (!sameStart || snapshot.firstSequence + i >= shownNext_)
            log.SetText(i, snapshot.lines[i]);
    }
    while (log.GetCount() > rows)
        log.DeleteString(log.GetCount() - 1);

    // The oldest lines went: the selection and the current row move up as many rows, and
    // go when their line went.
    if (list && !sameStart && (selectedRow >= 0 || currentRow >= 0)) {
        const std::uint64_t gone = snapshot.firstSequence - shownFirst_;
        auto moved = [&](int row) {
            return row < 0 || static_cast<std::uint64_t>(row) < gone ? -1 : static_cast<int>(row - gone);
        };
        FollowLines(*list, moved(selectedRow), moved(currentRow));
    }
    shownFirst_ = snapshot.firstSequence;
    shownNext_ = snapshot.nextSequence;
}

} // namespace console
