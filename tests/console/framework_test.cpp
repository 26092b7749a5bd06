// SPDX-License-Identifier: MIT
// The window-framework layer: dialog units, typed control access, the tick schedule,
// message boxes and the worker thread.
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

  protected:
    void DoDataExchange() override {
        BindControl(10, combo);
        BindControl(11, edit);
        BindControl(12, list);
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
    void listBoxRowsPaintTextAndSelection();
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
    auto* widget = qobject_cast<QComboBox*>(dlg.GetDlgItem(10));
    QCOMPARE(widget->itemText(1), QString("b"));

    QCOMPARE(dlg.combo.SetCurSel(2), 2);
    QCOMPARE(dlg.combo.GetCurSel(), 2);
    QCOMPARE(widget->currentText(), QString("c"));
    QCOMPARE(dlg.combo.SetCurSel(3), -1);
    QCOMPARE(dlg.combo.GetCurSel(), -1);

    // Typed text is not an item and leaves the selection empty.
    dlg.combo.SetCurSel(1);
    widget->lineEdit()->selectAll();
    QTest::keyClicks(widget->lineEdit(), "zz");
    QCOMPARE(widget->currentText(), QString("zz"));
    QCOMPARE(dlg.combo.GetCurSel(), -1);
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
    auto* list = qobject_cast<QListWidget*>(dlg.GetDlgItem(12));
    QCOMPARE(list->item(2)->text(), QString("two"));
    QCOMPARE(dlg.list.DeleteString(5), -1);
    QCOMPARE(dlg.list.DeleteString(0), 2);
    QCOMPARE(list->item(0)->text(), QString("one"));
    QVERIFY(dlg.list.SetText(1, "TWO"));
    QVERIFY(!dlg.list.SetText(2, "none"));
    QCOMPARE(list->item(1)->text(), QString("TWO"));
    QCOMPARE(dlg.list.GetCount(), 2);

    QVERIFY(dlg.GetDlgItem(99) == nullptr);
    fw::Button missing(dlg.GetDlgItem(99));
    missing.EnableWindow(false); // a missing control is ignored
    missing.SetWindowText("x");
}

namespace {

// Pixels of this colour in the image's rectangle.
int CountColour(const QImage& image, const QRect& area, QColor colour) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += image.pixelColor(x, y).rgb() == colour.rgb();
    return n;
}

} // namespace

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

    const int listHeight = fw::DialogBaseUnits::FromFont(dlg.font()).ToPixelsY(80) - combo->height();
    const int rowHeight = view->visualRect(view->model()->index(0, 0)).height();
    QVERIFY(rowHeight > 0);
    int wholeRows = 0;
    for (int i = 0; i < combo->count(); ++i)
        wholeRows += view->viewport()->rect().contains(view->visualRect(view->model()->index(i, 0)));
    QCOMPARE(wholeRows, listHeight / rowHeight);
    QTest::keyClick(view, Qt::Key_Escape);
    QTRY_VERIFY(!view->isVisible());
}

// The rows as the list box draws them: text on the base colour, and the row the user
// clicked on the highlight, cut off at the right edge.
void FrameworkTest::listBoxRowsPaintTextAndSelection() {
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

    dlg.list.InsertString(-1, "third row");
    QTRY_VERIFY(list->visualRect(list->model()->index(2, 0)).height() > 0);
    const QRect third = list->visualRect(list->model()->index(2, 0));

    const QImage image = list->viewport()->grab().toImage();
    const QPalette palette = list->palette();
    const int right = std::min(first.right(), image.width() - 1);
    const QRect firstRight(right - 3, first.top() + 1, 3, first.height() - 2);
    QVERIFY(CountColour(image, firstRight, palette.color(QPalette::Highlight)) > 0);
    QCOMPARE(CountColour(image, firstRight, palette.color(QPalette::Base)), 0);
    QVERIFY(CountColour(image, third & image.rect(), palette.color(QPalette::Text)) > 0);
}

// The schedule of Auto Send's ticks: the first tick of a 5 ms period holds the ticking
// thread for stallMs, on a simulated clock where nothing else takes the processor. The
// ticks come back exactly onto the schedule start + n * 5 ms (later by lostMs, the part
// too long to make up), never before their time, and the missed ones come half a period
// apart, never back to back.
void FrameworkTest::scheduleMakesUpAStallOnASimulatedClock_data() {
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<int>("ticks");  // ticks to wait for: past the stall and the catch-up
    QTest::addColumn<int>("lostMs"); // the part of the stall that is not made up
    QTest::newRow("short stall: all of it made up") << 50 << 40 << 0;
    QTest::newRow("long stall: its last 250 ms made up") << 400 << 140 << 150;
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
