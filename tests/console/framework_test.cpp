// SPDX-License-Identifier: MIT
// The window-framework layer: dialog units, typed control access, timers, message
// boxes and the worker thread.
#include "dialog.h"
#include "tick_schedule.h"
#include "modal_driver.h"
#include "thread_double.h"
#include "worker_thread.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QListWidget>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

const fw::DialogTemplate kSmall{
    500,
    "Small",
    100,
    60,
    "MS Shell Dlg",
    8,
    fw::kSysMenu,
    {
        {10, fw::ControlKind::ComboBox, "", 4, 4, 60, 80, fw::kTabStop | fw::kDropDown | fw::kVScroll,
         "combo"},
        {11, fw::ControlKind::Edit, "", 4, 20, 60, 14, fw::kTabStop | fw::kBorder, "edit"},
        {12, fw::ControlKind::ListBox, "", 4, 36, 60, 20, fw::kTabStop | fw::kVScroll, "list"},
    },
};

class SmallDialog : public fw::Dialog {
  public:
    SmallDialog() : fw::Dialog(kSmall) {}
    fw::ComboBox combo;
    fw::Edit edit;
    fw::ListBox list;
    std::vector<int> ticks;
    std::vector<std::chrono::steady_clock::time_point> stamps; // of timer 5
    int killAfter = -1;                                        // timer 7 kills itself on this tick
    int stallMs = 0; // timer 5's first tick keeps the event loop busy this long
    std::function<void()> afterTick;

    using fw::Dialog::KillTimer;
    using fw::Dialog::SetTimer;

  protected:
    void DoDataExchange() override {
        BindControl(10, combo);
        BindControl(11, edit);
        BindControl(12, list);
    }
    void OnTimer(int id) override {
        ticks.push_back(id);
        if (id == 5) {
            stamps.push_back(std::chrono::steady_clock::now());
            if (stamps.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        }
        if (id == 7 && static_cast<int>(std::count(ticks.begin(), ticks.end(), 7)) == killAfter) KillTimer(7);
        if (afterTick) afterTick();
    }
};

} // namespace

class FrameworkTest : public QObject {
    Q_OBJECT

  private slots:
    void dialogUnitsFollowTheFont();
    void comboBoxSelection();
    void comboBoxListFillsItsTemplateHeight();
    void editAndListBox();
    void listBoxRowsPaintNowOnUpdateWindow();
    void timersTickUntilKilled();
    void timersMakeUpAStallWithoutABurst_data();
    void timersMakeUpAStallWithoutABurst();
    void scheduleMakesUpAStallOnASimulatedClock_data();
    void scheduleMakesUpAStallOnASimulatedClock();
    void messageBoxIsOkOnlyWithoutIcon();
    void workerThreadWaitsWithTimeout();
    void workerThreadStartFailureIsReported();
};

void FrameworkTest::dialogUnitsFollowTheFont() {
    // "MS Shell Dlg" is mapped to a font that exists here, at the same size.
    const QFont font = fw::DialogFont("MS Shell Dlg", 8);
    QCOMPARE(font.pointSize(), 8);
    QVERIFY(QFontInfo(font).family() != "MS Shell Dlg");

    const fw::DialogBaseUnits units = fw::DialogBaseUnits::FromFont(font);
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    QVERIFY(std::abs(units.charWidth * 52 - letters) <= 26);
    QCOMPARE(units.charHeight, metrics.height());
    // Four horizontal units are one average character, eight vertical ones a line.
    QCOMPARE(units.ToPixelsX(4), units.charWidth);
    QCOMPARE(units.ToPixelsY(8), units.charHeight);
    QCOMPARE(units.ToPixelsX(400), units.charWidth * 100);

    // A bigger font gives a bigger dialog.
    const fw::DialogBaseUnits big = fw::DialogBaseUnits::FromFont(fw::DialogFont("MS Shell Dlg", 16));
    QVERIFY(big.charWidth > units.charWidth);
    QVERIFY(big.charHeight > units.charHeight);

    SmallDialog dlg;
    QVERIFY(dlg.Create());
    QCOMPARE(dlg.size(), QSize(units.ToPixelsX(100), units.ToPixelsY(60)));
}

void FrameworkTest::comboBoxSelection() {
    SmallDialog dlg;
    QVERIFY(dlg.Create());
    QCOMPARE(dlg.combo.GetCurSel(), -1);
    // Inserting into an empty box selects nothing.
    QCOMPARE(dlg.combo.InsertString(0, "b"), 0);
    QCOMPARE(dlg.combo.GetCurSel(), -1);
    QCOMPARE(dlg.combo.InsertString(0, "a"), 0);
    QCOMPARE(dlg.combo.InsertString(-1, "c"), 2);
    QCOMPARE(dlg.combo.InsertString(5, "x"), -1);
    QCOMPARE(dlg.combo.GetCount(), 3);
    QCOMPARE(dlg.combo.GetLBText(1), std::string("b"));

    QCOMPARE(dlg.combo.SetCurSel(2), 2);
    QCOMPARE(dlg.combo.GetCurSel(), 2);
    QCOMPARE(dlg.combo.GetWindowText(), std::string("c"));
    QCOMPARE(dlg.combo.SetCurSel(3), -1);
    QCOMPARE(dlg.combo.GetCurSel(), -1);

    // Typed text is not an item and leaves the selection empty.
    auto* widget = qobject_cast<QComboBox*>(dlg.GetDlgItem(10));
    dlg.combo.SetCurSel(1);
    widget->lineEdit()->selectAll();
    QTest::keyClicks(widget->lineEdit(), "zz");
    QCOMPARE(dlg.combo.GetWindowText(), std::string("zz"));
    QCOMPARE(dlg.combo.GetCount(), 3);

    dlg.combo.ResetContent();
    QCOMPARE(dlg.combo.GetCount(), 0);
    QCOMPARE(dlg.combo.GetCurSel(), -1);
}

void FrameworkTest::editAndListBox() {
    SmallDialog dlg;
    QVERIFY(dlg.Create());
    dlg.edit.SetWindowText("0123456789");
    QCOMPARE(dlg.edit.GetWindowText(), std::string("0123456789"));
    QCOMPARE(dlg.edit.GetWindowText(4), std::string("0123"));
    QCOMPARE(dlg.edit.GetWindowText(63), std::string("0123456789"));
    QCOMPARE(dlg.edit.GetWindowText(0), std::string());
    // 8-bit text goes through unchanged.
    dlg.edit.SetWindowText("\xB5s");
    QCOMPARE(dlg.edit.GetWindowText(), std::string("\xB5s"));

    QCOMPARE(dlg.list.InsertString(dlg.list.GetCount(), "one"), 0);
    QCOMPARE(dlg.list.InsertString(dlg.list.GetCount(), "two"), 1);
    QCOMPARE(dlg.list.InsertString(0, "zero"), 0);
    QCOMPARE(dlg.list.GetText(2), std::string("two"));
    QCOMPARE(dlg.list.DeleteString(5), -1);
    QCOMPARE(dlg.list.DeleteString(0), 2);
    QCOMPARE(dlg.list.GetText(0), std::string("one"));
    dlg.list.ResetContent();
    QCOMPARE(dlg.list.GetCount(), 0);

    QVERIFY(dlg.GetDlgItem(99) == nullptr);
    fw::Button missing(dlg.GetDlgItem(99));
    missing.EnableWindow(false); // a missing control is ignored
    QVERIFY(!missing.IsWindowEnabled());
}

namespace {

struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Pixels of this colour in the image's rectangle.
int CountColour(const QImage& image, const QRect& area, QColor colour) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += image.pixelColor(x, y).rgb() == colour.rgb();
    return n;
}

} // namespace

// The rows added by code are painted inside UpdateWindow, before the event loop runs
// again: text on the base colour, and the row the user clicked on the highlight.
// A combo box's template height includes its drop-down list: opened from the keyboard,
// the list shows as many whole rows as that height leaves below the edit field.
void FrameworkTest::comboBoxListFillsItsTemplateHeight() {
    SmallDialog dlg;
    QVERIFY(dlg.Create());
    dlg.show();
    for (int i = 0; i < 40; ++i)
        dlg.combo.InsertString(-1, "item " + std::to_string(i));
    auto* combo = qobject_cast<QComboBox*>(dlg.GetDlgItem(10));
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier);
    QAbstractItemView* view = combo->view();
    QTRY_VERIFY(view->isVisible());

    const int listHeight = dlg.BaseUnits().ToPixelsY(80) - combo->height();
    const int rowHeight = view->visualRect(view->model()->index(0, 0)).height();
    QVERIFY(rowHeight > 0);
    int wholeRows = 0;
    for (int i = 0; i < combo->count(); ++i)
        wholeRows += view->viewport()->rect().contains(view->visualRect(view->model()->index(i, 0)));
    QCOMPARE(wholeRows, listHeight / rowHeight);
    QTest::keyClick(view, Qt::Key_Escape);
    QTRY_VERIFY(!view->isVisible());
}

void FrameworkTest::listBoxRowsPaintNowOnUpdateWindow() {
    SmallDialog dlg;
    QVERIFY(dlg.Create());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    auto* list = qobject_cast<QListWidget*>(dlg.GetDlgItem(12));
    QVERIFY(list);
    dlg.list.InsertString(-1, "first row");
    dlg.list.InsertString(-1, "second row, longer than the list is wide by far");
    QTest::qWait(50);
    const QRect first = list->visualRect(list->model()->index(0, 0));
    QVERIFY(first.height() > 0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
    QCOMPARE(list->currentRow(), 0);
    QTest::qWait(50);

    PaintCounter counter;
    list->viewport()->installEventFilter(&counter);
    dlg.list.InsertString(-1, "third row");
    dlg.UpdateWindow();
    QVERIFY(counter.paints > 0);
    const QRect third = list->visualRect(list->model()->index(2, 0));
    QVERIFY(third.height() > 0); // laid out too

    const QImage image = list->viewport()->grab().toImage();
    const QPalette palette = list->palette();
    const int right = std::min(first.right(), image.width() - 1);
    const QRect firstRight(right - 3, first.top() + 1, 3, first.height() - 2);
    QVERIFY(CountColour(image, firstRight, palette.color(QPalette::Highlight)) > 0);
    QCOMPARE(CountColour(image, firstRight, palette.color(QPalette::Base)), 0);
    QVERIFY(CountColour(image, third & image.rect(), palette.color(QPalette::Text)) > 0);

    dlg.hide();
    counter.paints = 0;
    dlg.list.InsertString(-1, "fourth row");
    dlg.UpdateWindow(); // hidden: nothing to paint
    QCOMPARE(counter.paints, 0);
}

void FrameworkTest::timersTickUntilKilled() {
    SmallDialog dlg;
    QVERIFY(dlg.Create());
    dlg.killAfter = 3;
    dlg.SetTimer(7, 1);
    dlg.SetTimer(8, 5);
    QTRY_COMPARE(std::count(dlg.ticks.begin(), dlg.ticks.end(), 7), 3);
    QTRY_VERIFY(std::count(dlg.ticks.begin(), dlg.ticks.end(), 8) >= 2);
    QVERIFY(!dlg.HasTimer(7));
    QVERIFY(dlg.KillTimer(8));
    QVERIFY(!dlg.KillTimer(8));
    const auto ticks = dlg.ticks;
    QTest::qWait(30);
    QCOMPARE(dlg.ticks, ticks);

    // Timers end with the window.
    dlg.SetTimer(9, 1);
    dlg.DestroyWindow();
    QVERIFY(!dlg.HasTimer(9));
}

void FrameworkTest::timersMakeUpAStallWithoutABurst_data() {
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<int>("ticks");  // ticks to wait for: past the stall and the catch-up
    QTest::addColumn<int>("lostMs"); // the part of the stall that is not made up
    QTest::newRow("short stall: all of it made up") << 50 << 40 << 0;
    QTest::newRow("long stall: its last 250 ms made up") << 400 << 140 << 150;
}

void FrameworkTest::timersMakeUpAStallWithoutABurst() {
    // The first tick of a 5 ms timer holds the UI thread for stallMs. The ticks missed
    // meanwhile are made up, so the ticks come back onto the schedule start + n * 5 ms
    // (later by lostMs for a stall too long to make up), and never before their time;
    // yet no run of back-to-back ticks is longer than the ticks that were missed.
    QFETCH(int, stallMs);
    QFETCH(int, ticks);
    QFETCH(int, lostMs);
    using std::chrono::milliseconds;
    const milliseconds period(5);
    SmallDialog dlg;
    QVERIFY(dlg.Create());
    dlg.stallMs = stallMs;
    // A running event loop, as in the program: QTRY's polling sleeps between passes.
    QEventLoop loop;
    dlg.afterTick = [&] {
        if (dlg.stamps.size() >= static_cast<size_t>(ticks)) loop.quit();
    };
    QTimer::singleShot(10s, &loop, &QEventLoop::quit);
    const auto start = std::chrono::steady_clock::now();
    dlg.SetTimer(5, static_cast<int>(period.count()));
    loop.exec();
    QVERIFY(dlg.KillTimer(5));
    QVERIFY(dlg.stamps.size() >= static_cast<size_t>(ticks));

    auto lateness = [&](size_t i) { return dlg.stamps[i] - (start + period * static_cast<int>(i + 1)); };
    auto settled = std::chrono::steady_clock::duration::max(); // least lateness of the last ten
    for (size_t i = 0; i < dlg.stamps.size(); ++i) {
        QVERIFY2(lateness(i) >= 0ms, qPrintable(QString("tick %1 came before its time").arg(i + 1)));
        if (i + 10 >= dlg.stamps.size()) settled = std::min(settled, lateness(i));
    }
    // Never earlier than the dropped part allows; how soon the ticks are back on the
    // schedule depends on the machine's load here, and is checked on a simulated clock
    // (scheduleMakesUpAStallOnASimulatedClock).
    QVERIFY2(settled >= milliseconds(lostMs),
             qPrintable(QString("back on the schedule %1 ms late, before the %2 ms dropped")
                            .arg(std::chrono::duration<double, std::milli>(settled).count())
                            .arg(lostMs)));

    size_t run = 0, longestRun = 0; // ticks following the previous one within 1 ms
    for (size_t i = 1; i < dlg.stamps.size(); ++i) {
        run = dlg.stamps[i] - dlg.stamps[i - 1] < 1ms ? run + 1 : 0;
        longestRun = std::max(longestRun, run);
    }
    QVERIFY2(longestRun <= static_cast<size_t>(stallMs / period.count()),
             qPrintable(QString("%1 ticks back to back").arg(longestRun)));
}

// The same stalls on a simulated clock, where nothing else takes the processor: the
// ticks come back exactly onto the schedule (later by the part too long to make up),
// never before their time, and the missed ones come half a period apart.
void FrameworkTest::scheduleMakesUpAStallOnASimulatedClock_data() {
    timersMakeUpAStallWithoutABurst_data();
}

void FrameworkTest::scheduleMakesUpAStallOnASimulatedClock() {
    QFETCH(int, stallMs);
    QFETCH(int, ticks);
    QFETCH(int, lostMs);
    constexpr int64_t kMs = 1'000'000, kPeriod = 5 * kMs;
    fw::TickSchedule schedule;
    int64_t next = schedule.Start(0, kPeriod);
    int64_t now = 0;
    std::vector<int64_t> stamps;
    while (stamps.size() < static_cast<size_t>(ticks) + 20) {
        now = std::max(now, next);
        if (!schedule.Due(now, next)) continue;
        QVERIFY2(now >= static_cast<int64_t>(stamps.size() + 1) * kPeriod, "a tick came before its time");
        QVERIFY2(stamps.empty() || now - stamps.back() >= kPeriod / 2, "two ticks closer than half a period");
        stamps.push_back(now);
        if (stamps.size() == 1) now += stallMs * kMs; // the first tick holds the thread
    }
    for (size_t i = stamps.size() - 10; i < stamps.size(); ++i)
        QCOMPARE(stamps[i] - static_cast<int64_t>(i + 1) * kPeriod, lostMs * kMs);
}

void FrameworkTest::messageBoxIsOkOnlyWithoutIcon() {
    SmallDialog dlg;
    QVERIFY(dlg.Create());
    dlg.show();
    ModalDriver boxes;
    QCOMPARE(dlg.MessageBox("Something failed!!!"), fw::IDOK);
    QCOMPARE(boxes.boxes().size(), size_t(1));
    QCOMPARE(boxes.boxes()[0].text, QString("Something failed!!!"));
    QCOMPARE(boxes.boxes()[0].caption, QString("framework_test"));
    QCOMPARE(boxes.boxes()[0].icon, QMessageBox::NoIcon);
    QCOMPARE(boxes.boxes()[0].buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    QCOMPARE(boxes.boxes()[0].parent.data(), static_cast<QWidget*>(&dlg));
}

void FrameworkTest::workerThreadWaitsWithTimeout() {
    std::mutex mutex;
    std::condition_variable cv;
    bool go = false;
    auto worker = fw::WorkerThread::Start([&] {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return go; });
    });
    QVERIFY(worker);
    QVERIFY(!worker->WaitFor(20ms));
    QVERIFY(!worker->HasEnded());
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    cv.notify_all();
    QVERIFY(worker->WaitFor(5s));

    // The handle stays usable after the thread has ended and released itself; a second
    // holder can wait on it too.
    auto copy = worker;
    worker.reset();
    QVERIFY(copy->HasEnded());
    QVERIFY(copy->WaitFor(0ms));
}

void FrameworkTest::workerThreadStartFailureIsReported() {
    std::atomic<bool> ran{false};
    thread_double::RefuseNextThreads(1);
    QVERIFY(!fw::WorkerThread::Start([&] { ran = true; }));
    auto worker = fw::WorkerThread::Start([&] { ran = true; });
    QVERIFY(worker);
    QVERIFY(worker->WaitFor(5s));
    QVERIFY(ran);
    QVERIFY(!fw::WorkerThread::Start(nullptr));
}

QTEST_MAIN(FrameworkTest)
#include "framework_test.moc"
