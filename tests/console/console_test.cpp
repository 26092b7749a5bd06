// SPDX-License-Identifier: MIT
// The console dialog driven through its widgets, against the device-library double.
#include "application.h"
#include "can_double.h"
#include "console_dialog.h"
#include "console_fixture.h"
#include "modal_driver.h"
#include "qbe_version.h"
#include "resources.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

namespace {

using can_double::Fn;
using namespace console_fixture;

// Reads the texts in index order, so comparing the result with an expected list checks the number
// of items and their order too.
QStringList Items(QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// The order is sent, failed, received, and the expected lists in the tests follow it. The texts
// are read from the widgets, so this shows what the user sees and not the count held behind it.
QStringList Counters(const fw::Dialog& dlg) {
    return {Edit(dlg, IDC_EDIT_SENT_COUNT)->text(), Edit(dlg, IDC_EDIT_FAILED_COUNT)->text(),
            Edit(dlg, IDC_EDIT_RECEIVED_COUNT)->text()};
}

// What the log shows as selected, to the eye and to a screen reader: the selected row and
// its text, the current row, and the cells the accessibility interface reports selected.
QString SelectionSeen(QListWidget* list) {
    // The parts go in as selected, current, accessible, the same order and wording that SelectedAt
    // builds, so the two strings can be compared directly.
    QStringList seen;
    for (QListWidgetItem* item : list->selectedItems())
        seen << QString("selected %1 '%2'").arg(list->row(item)).arg(item->text());
    seen << QString("current %1").arg(list->currentRow());
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(list);
    QAccessibleTableInterface* table = iface ? iface->tableInterface() : nullptr;
    // Without a table interface the result is a text that SelectedAt cannot return, so the
    // comparison fails with a readable message and no null pointer is used.
    if (!table) return "no accessible table";
    for (QAccessibleInterface* cell : table->selectedCells())
        seen << QString("accessible %1 '%2'").arg(cell->tableCellInterface()->rowIndex()).arg(cell->text(QAccessible::Name));
    return seen.join("; ");
}

// SelectionSeen of a log whose row `row` holds the selected line `text`; -1: none.
QString SelectedAt(int row, const QString& text) {
    // With no selection both loops of SelectionSeen add nothing, and only the current row is left,
    // which Qt reports as -1.
    if (row < 0) return "current -1";
    // The first arg replaces every %1 and the second every %2, so row 3 with text "x" gives
    // "selected 3 'x'; current 3; accessible 3 'x'". The text goes in last, so a percent sign
    // inside it is not taken for a marker.
    return QString("selected %1 '%2'; current %1; accessible %1 '%2'").arg(row).arg(text);
}

// visualItemRect gives viewport coordinates, so the click goes to the viewport and not to the list
// itself. The row must exist and be scrolled into view, or the click lands on no item.
void ClickRow(QListWidget* list, int row) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
}

// The buttons that are enabled only while the port is open. Open is their opposite, and Clear is
// enabled in both states; with these eight they make up the ten push buttons of the template.
const int kPortButtons[] = {IDC_BUTTON_CLOSE,      IDC_BUTTON_SET_SPEED,      IDC_BUTTON_STOP_TRANSMIT,
                            IDC_BUTTON_CLEAR_FIFO, IDC_BUTTON_GET_ERROR_CODE, IDC_BUTTON_SET_FILTER,
                            IDC_BUTTON_SEND,       IDC_BUTTON_AUTO_SEND};

} // namespace

// Qt Test runs the private slots as tests, in the order declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once for each row.
class ConsoleTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test calls this before each test and again before each data row, so the recorded calls
    // and a library version set by one row do not carry over to the next.
    void init() { can_double::Reset(); }

    void startupFillsEveryControl_data();
    void startupFillsEveryControl();
    void startupStateOfTheRest();
    void templateControlsHaveKindsNamesAndTabOrder();
    void wrongLibraryVersionWarnsOnceThenWorks_data();
    void wrongLibraryVersionWarnsOnceThenWorks();
    void logKeepsTheLastTwelveLines();
    void selectedLineFollowsItsText();
    void clearResetsCountersLogAndStatus();
    void clearWhileOpenKeepsThePortState();
    void enableSetsAreExactOpposites();
    void endingTheConsoleDisconnects_data();
    void endingTheConsoleDisconnects();
    void enterOnAFocusedButtonClicksIt();
    void initInstanceRunsTheConsoleModally();
    void updatesFromAnotherThreadReachTheWidgets();
};

// One row for each of the nine combo boxes: its id, its texts in order, and the index selected at
// start-up. The padding spaces inside the texts are part of what is compared.
void ConsoleTest::startupFillsEveryControl_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("selected");

    QTest::newRow("port") << IDC_COMBO_PORT << QStringList{"QBE2650 CAN1 or QBE2650-S CAN1", "QBE2650 CAN2"}
                          << 0;
    // Sixteen rates counted from 0, so index 12 is "250   kbps". Adding or moving a rate changes
    // this index and also the count of 16 that endingTheConsoleDisconnects expects.
    QTest::newRow("bit rate") << IDC_COMBO_SPEED
                              << QStringList{"12.5  kbps", "16    kbps", "20    kbps", "25    kbps",
                                             "31.25 kbps", "40    kbps", "50    kbps", "62.5  kbps",
                                             "80    kbps", "100   kbps", "125   kbps", "200   kbps",
                                             "250   kbps", "400   kbps", "500   kbps", "1     Mbps"}
                              << 12;
    QTest::newRow("frame IDE") << IDC_COMBO_FRAME_IDE
                               << QStringList{"Standard (11bit ID)", "Extended (29bit ID)"} << 0;
    QTest::newRow("frame RTR") << IDC_COMBO_FRAME_RTR << QStringList{"Data", "Remote"} << 0;
    QTest::newRow("frame DLC") << IDC_COMBO_FRAME_DLC
                               << QStringList{"0", "1", "2", "3", "4", "5", "6", "7", "8"} << 8;
    QTest::newRow("filter number") << IDC_COMBO_FILTER_NUMBER
                                   << QStringList{"0", "1", "2", "3",  "4",  "5",  "6",
                                                  "7", "8", "9", "10", "11", "12", "13"}
                                   << 0;
    QTest::newRow("filter RTR") << IDC_COMBO_FILTER_RTR << QStringList{"Data", "Remote"} << 0;
    QTest::newRow("filter IDE") << IDC_COMBO_FILTER_IDE << QStringList{"Standard", "Extended"} << 1;
    QTest::newRow("filter activation")
        << IDC_COMBO_FILTER_ACTIVATION << QStringList{"Disable", "Enable"} << 1;
}

void ConsoleTest::startupFillsEveryControl() {
    QFETCH(int, id);
    QFETCH(QStringList, items);
    QFETCH(int, selected);

    auto dlg = OpenConsole();
    // A failed QVERIFY or QCOMPARE returns from the test function, so the lines below can use the
    // dialog without checking it again.
    QVERIFY(dlg);
    QComboBox* combo = Combo(*dlg, id);
    QVERIFY(combo);
    QCOMPARE(Items(combo), items);
    // The boxes are editable, so the shown text could differ from the item at the current index.
    // Both are compared for that reason.
    QCOMPARE(combo->currentIndex(), selected);
    QCOMPARE(combo->currentText(), items[selected]);
    QVERIFY(combo->isEditable());
    QVERIFY(combo->isEnabled());
}

void ConsoleTest::startupStateOfTheRest() {
    // Must be in place before OpenConsole, because the version warning is raised during start-up.
    // The check further down that no box was caught depends on this.
    ModalDriver boxes;
    auto dlg = OpenConsole();
    QVERIFY(dlg);

    // The data byte fields are addressed as IDC_EDIT_DATA0 plus 0 to 7, so their eight ids have to
    // stay consecutive.
    const QList<QPair<int, QString>> edits = {
        {IDC_EDIT_FRAME_ID, "7FF"},         {IDC_EDIT_DATA0 + 0, "19"},
        {IDC_EDIT_DATA0 + 1, "20"},         {IDC_EDIT_DATA0 + 2, "3A"},
        {IDC_EDIT_DATA0 + 3, "4B"},         {IDC_EDIT_DATA0 + 4, "5C"},
        {IDC_EDIT_DATA0 + 5, "6D"},         {IDC_EDIT_DATA0 + 6, "7E"},
        {IDC_EDIT_DATA0 + 7, "8F"},         {IDC_EDIT_FILTER_ID, "00000000"},
        {IDC_EDIT_FILTER_MASK, "00000000"}, {IDC_EDIT_INTERVAL, "1000"},
        {IDC_EDIT_SENT_COUNT, "0"},         {IDC_EDIT_FAILED_COUNT, "0"},
        {IDC_EDIT_RECEIVED_COUNT, "0"},     {IDC_EDIT_STATUS, ""},
        {IDC_EDIT_FW_VERSION, ""},
    };
    for (const auto& [id, text] : edits) {
        QLineEdit* edit = Edit(*dlg, id);
        QVERIFY2(edit, qPrintable(QString::number(id)));
        QCOMPARE(edit->text(), text);
        QVERIFY(edit->isEnabled());
        // Checks both ways: the firmware version field must be read-only and every other field in
        // the table must not be.
        QCOMPARE(edit->isReadOnly(), id == IDC_EDIT_FW_VERSION);
    }

    QCOMPARE(LogLines(*dlg), QStringList{"DLL ver 1.3"});
    QVERIFY(boxes.boxes().empty());

    // Closed state: only Open and Clear among the buttons.
    QVERIFY(Button(*dlg, IDC_BUTTON_OPEN)->isEnabled());
    QVERIFY(Button(*dlg, IDC_BUTTON_CLEAR)->isEnabled());
    for (int id : kPortButtons)
        QVERIFY2(!Button(*dlg, id)->isEnabled(), qPrintable(QString::number(id)));

    // The library was asked for its version and nothing else.
    const auto calls = can_double::Calls();
    // This comes before calls[0] is read: an empty list fails here and is never indexed.
    QCOMPARE(calls.size(), size_t(1));
    QCOMPARE(calls[0].fn, Fn::Get_DLL_Version);

    // The focus starts on the first tab stop.
    dlg->activateWindow();
    // The application has no focus widget until one of its windows is active, so the focus can be
    // compared only after this wait.
    QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
    QCOMPARE(QApplication::focusWidget(), dlg->GetDlgItem(IDC_COMBO_PORT));

    // A fixed-size window with a minimize box and no maximize box.
    QCOMPARE(dlg->windowTitle(), QString("QBE2650_CAN_Utility"));
    QCOMPARE(dlg->minimumSize(), dlg->maximumSize());
    QVERIFY(dlg->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(dlg->windowFlags() & Qt::WindowMaximizeButtonHint));
}

// Walks the dialog template and compares it with the real widgets, so a control added to the
// template is checked here without being listed again, apart from the count and the role names.
void ConsoleTest::templateControlsHaveKindsNamesAndTabOrder() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    const fw::DialogTemplate* tmpl = res::FindDialogTemplate(IDD_QBE2650_CAN_UTILITY_DIALOG);
    QVERIFY(tmpl);

    QList<QWidget*> tabStops;
    int numbered = 0;
    for (const fw::ControlTemplate& c : tmpl->controls) {
        // Controls with this id cannot be looked up by number, so they are left out of the count,
        // the tab stops and the checks below.
        if (c.id == fw::kStaticId) continue;
        ++numbered;
        QWidget* widget = dlg->GetDlgItem(c.id);
        QVERIFY2(widget, qPrintable(QString::number(c.id)));
        tabStops << widget;
        switch (c.kind) {
        case fw::ControlKind::PushButton:
            QVERIFY(qobject_cast<QPushButton*>(widget));
            // A button is known by its caption.
            QCOMPARE(QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name),
                     QString::fromLatin1(c.text));
            break;
        case fw::ControlKind::ComboBox:
            QVERIFY(qobject_cast<QComboBox*>(widget));
            break;
        case fw::ControlKind::Edit:
            QVERIFY(qobject_cast<QLineEdit*>(widget));
            break;
        case fw::ControlKind::ListBox:
            QVERIFY(qobject_cast<QListWidget*>(widget));
            // The log relies on rows staying in the order they were added, oldest on top. Sorting
            // would break both that order and the removal of the oldest line.
            QVERIFY(!qobject_cast<QListWidget*>(widget)->isSortingEnabled());
            break;
        default:
            // A control kind that is new to the template ends up here and needs its own case
            // above.
            QFAIL("unexpected numbered control");
        }
        QVERIFY2(!QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name).isEmpty(),
                 qPrintable(QString::number(c.id)));
        // The control's own geometry is the template's, converted from dialog units.
        const QRect rect = fw::DialogBaseUnits::FromFont(dlg->font()).ToPixels(c.x, c.y, c.cx, c.cy);
        QCOMPARE(widget->pos(), rect.topLeft());
        QCOMPARE(widget->width(), rect.width());
        // The height is not compared with the template, only that the control ends inside the
        // window. QRect::bottom is the last row covered, so a control that ends exactly at the
        // window edge still passes.
        QVERIFY(widget->geometry().bottom() < dlg->height());
    }
    // The 27 are 9 combo boxes, 17 edits and the log list. The 17 edits are those of the table in
    // startupStateOfTheRest.
    QCOMPARE(numbered, 10 + 27); // 10 push buttons and the 27 bound controls

    // The role names used by assistive tools.
    const QList<QPair<int, QString>> roles = {
        {IDC_COMBO_PORT, "port choice"},
        {IDC_COMBO_SPEED, "bit rate"},
        {IDC_COMBO_FILTER_NUMBER, "filter number"},
        {IDC_EDIT_DATA0 + 7, "data byte 7"},
        {IDC_LIST_LOG, "traffic log"},
        {IDC_EDIT_FAILED_COUNT, "failed-send counter"},
        {IDC_EDIT_FW_VERSION, "firmware version"},
        {IDC_EDIT_INTERVAL, "auto-send interval"},
    };
    for (const auto& [id, name] : roles)
        QCOMPARE(dlg->GetDlgItem(id)->accessibleName(), name);
    // Asks the accessibility interface, which is what a screen reader gets, and not the
    // accessibleName property used in the loop above.
    QCOMPARE(QAccessible::queryAccessibleInterface(dlg->GetDlgItem(IDC_EDIT_STATUS))->text(QAccessible::Name),
             QString("status line"));

    // Tab goes through the controls in template order and wraps around.
    for (int i = 0; i < tabStops.size(); ++i) {
        // The focus chain also holds widgets that are not template controls, so the walk goes on
        // until it meets a tab stop. If that is the wrong one, the comparison fails. The remainder
        // makes the last control lead back to the first: with 37 tab stops, i = 36 gives 37 % 37 =
        // 0.
        QWidget* next = tabStops[i]->nextInFocusChain();
        while (next && next->focusProxy())
            next = next->nextInFocusChain(); // skip a combo box's inner edit
        while (next && !tabStops.contains(next) && next != tabStops[(i + 1) % tabStops.size()])
            next = next->nextInFocusChain();
        QCOMPARE(next, tabStops[(i + 1) % tabStops.size()]);
    }
}

// Only an exact 1.3 passes without a warning: a newer minor version, a matching minor with another
// major, and a negative major all warn. The last row also shows that the sign reaches the log.
void ConsoleTest::wrongLibraryVersionWarnsOnceThenWorks_data() {
    QTest::addColumn<int>("major");
    QTest::addColumn<int>("minor");
    QTest::addColumn<QString>("line");
    QTest::newRow("1.0") << 1 << 0 << "DLL ver 1.0";
    QTest::newRow("1.4") << 1 << 4 << "DLL ver 1.4";
    QTest::newRow("2.3") << 2 << 3 << "DLL ver 2.3";
    QTest::newRow("-1.3") << -1 << 3 << "DLL ver -1.3";
}

void ConsoleTest::wrongLibraryVersionWarnsOnceThenWorks() {
    QFETCH(int, major);
    QFETCH(int, minor);
    QFETCH(QString, line);
    // Has to come before OpenConsole, since the console asks for the version while it starts.
    can_double::SetDllVersion(major, minor);

    ModalDriver boxes;
    auto dlg = OpenConsole();
    QVERIFY(dlg);

    QCOMPARE(boxes.boxes().size(), size_t(1));
    const CaughtBox& box = boxes.boxes()[0];
    QCOMPARE(box.text, QString("Version of QBE2650_CAN.dll must be 1.3!!!"));
    // The caption is the name of the running program without its extension, so it is computed here
    // and not written out.
    QCOMPARE(box.caption, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    QCOMPARE(box.parent.data(), static_cast<QWidget*>(dlg.get()));

    // Start-up went on: the log has the version line, the console is Closed and usable.
    QCOMPARE(LogLines(*dlg), QStringList{line});
    QVERIFY(Button(*dlg, IDC_BUTTON_OPEN)->isEnabled());
    QVERIFY(!Button(*dlg, IDC_BUTTON_CLOSE)->isEnabled());
    // Index 12 is the usual preset, which shows that the controls were still filled in despite the
    // warning.
    QCOMPARE(Combo(*dlg, IDC_COMBO_SPEED)->currentIndex(), 12);
    dlg->AppendLogLine("after");
    QTest::mouseClick(Button(*dlg, IDC_BUTTON_CLEAR), Qt::LeftButton);
    QCOMPARE(List(*dlg)->count(), 0);
    // Still one box after the console has been used, so the warning belongs to start-up alone.
    QCOMPARE(boxes.boxes().size(), size_t(1));
}

void ConsoleTest::logKeepsTheLastTwelveLines() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    QStringList expected{"DLL ver 1.3"};
    // The version line and these eleven make twelve, which fills the log exactly without pushing
    // anything out.
    for (int i = 1; i <= 11; ++i) {
        dlg->AppendLogLine("line " + std::to_string(i));
        expected << QString("line %1").arg(i);
    }
    QCOMPARE(LogLines(*dlg), expected);

    // The 13th line pushes out the first.
    dlg->AppendLogLine("line 12");
    expected.removeFirst();
    expected << "line 12";
    QCOMPARE(LogLines(*dlg), expected);

    // The limit is checked after every line, so the list may not exceed twelve even for a moment
    // between calls.
    for (int i = 13; i <= 100; ++i) {
        dlg->AppendLogLine("line " + std::to_string(i));
        QVERIFY(List(*dlg)->count() <= 12);
    }
    expected.clear();
    for (int i = 89; i <= 100; ++i)
        expected << QString("line %1").arg(i);
    QCOMPARE(LogLines(*dlg), expected);

    // Long lines are kept whole.
    const std::string longLine(500, 'x');
    dlg->AppendLogLine(longLine);
    // Row 11 is the last row of a full log, where the newest line goes.
    QCOMPARE(List(*dlg)->item(11)->text(), QString::fromStdString(longLine));
}

// The log adds lines at the bottom and deletes the oldest: a line the user selected moves
// up with its text, whoever added the lines, and is no longer selected once deleted.
void ConsoleTest::selectedLineFollowsItsText() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    // Send is disabled while the port is closed, so the port has to be opened first.
    QVERIFY(ClickOpen(*dlg));
    QListWidget* list = List(*dlg);
    for (int i = 0; i < 3; ++i)
        Click(*dlg, IDC_BUTTON_SEND);
    // The version line plus one line for each of the three sends; opening the port adds no line of
    // its own.
    QCOMPARE(list->count(), 4);
    ClickRow(list, 3);
    const QString chosen = list->item(3)->text();
    QCOMPARE(SelectionSeen(list), SelectedAt(3, chosen));

    // Lines added below while the log is not full leave it where it is.
    for (int i = 0; i < 8; ++i)
        Click(*dlg, IDC_BUTTON_SEND);
    QCOMPARE(list->count(), 12);
    QCOMPARE(SelectionSeen(list), SelectedAt(3, chosen));

    // Each line that pushes out the oldest moves it up a row.
    Click(*dlg, IDC_BUTTON_SEND);
    QCOMPARE(SelectionSeen(list), SelectedAt(2, chosen));

    // Lines from another thread, shown together in one batch, move it as many rows.
    std::thread worker([&] {
        dlg->AppendLogLine("from the worker 1");
        dlg->AppendLogLine("from the worker 2");
    });
    // No events are processed during the join, so AppendLogLine must not wait for the UI thread,
    // or this would hang. The join also comes before the next check, because a failing check
    // returns, and destroying a thread that was not joined ends the program.
    worker.join();
    // The lines may not be in the list yet when the worker ends. QTRY_COMPARE processes events
    // until they show up or the time runs out.
    QTRY_COMPARE(LogLines(*dlg).last(), QString("from the worker 2"));
    // The log was full, so two new lines push out two old ones and the row goes from 2 to 0, the
    // last place before it is deleted.
    QCOMPARE(SelectionSeen(list), SelectedAt(0, chosen));

    // Its line deleted, nothing is selected.
    Click(*dlg, IDC_BUTTON_SEND);
    QVERIFY(!LogLines(*dlg).contains(chosen));
    // The current row has to be gone as well. If it passed to a neighbouring line, the result
    // would hold a row number and not -1.
    QCOMPARE(SelectionSeen(list), SelectedAt(-1, {}));

    // Clear deletes every line, the selected one with them.
    ClickRow(list, 5);
    QCOMPARE(SelectionSeen(list), SelectedAt(5, list->item(5)->text()));
    Click(*dlg, IDC_BUTTON_CLEAR);
    QCOMPARE(list->count(), 0);
    QCOMPARE(SelectionSeen(list), SelectedAt(-1, {}));
}

void ConsoleTest::clearResetsCountersLogAndStatus() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    // CountFrame raises the counter and passes the new value to the function, whose result becomes
    // a log line. The first call therefore logs "sent 1" and the second "sent 2".
    dlg->CountFrame(console::Counter::Sent, [](std::uint64_t n) { return "sent " + std::to_string(n); });
    dlg->CountFrame(console::Counter::Sent, [](std::uint64_t n) { return "sent " + std::to_string(n); });
    dlg->CountFrame(console::Counter::FailedSend,
                    [](std::uint64_t n) { return "fail " + std::to_string(n); });
    dlg->CountFrame(console::Counter::Received, [](std::uint64_t n) { return "recv " + std::to_string(n); });
    QCOMPARE(Counters(*dlg), (QStringList{"2", "1", "1"}));
    QCOMPARE(LogLines(*dlg), (QStringList{"DLL ver 1.3", "sent 1", "sent 2", "fail 1", "recv 1"}));
    dlg->SetStatusText("Something.");
    QCOMPARE(Edit(*dlg, IDC_EDIT_STATUS)->text(), QString("Something."));
    // The counter fields are ordinary edits: Clear shows "0" even over typed text.
    Edit(*dlg, IDC_EDIT_RECEIVED_COUNT)->setText("typed");

    QTest::mouseClick(Button(*dlg, IDC_BUTTON_CLEAR), Qt::LeftButton);

    QCOMPARE(Counters(*dlg), (QStringList{"0", "0", "0"}));
    QCOMPARE(List(*dlg)->count(), 0);
    QCOMPARE(Edit(*dlg, IDC_EDIT_STATUS)->text(), QString());
    QCOMPARE(can_double::Calls().size(), size_t(1)); // the version query only: Clear calls nothing

    // Counting starts again from 1, and the log fills from empty.
    dlg->CountFrame(console::Counter::Sent, [](std::uint64_t n) { return "sent " + std::to_string(n); });
    QCOMPARE(Counters(*dlg), (QStringList{"1", "0", "0"}));
    QCOMPARE(LogLines(*dlg), QStringList{"sent 1"});
}

void ConsoleTest::clearWhileOpenKeepsThePortState() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    // Puts the buttons in their open state directly, without opening a port, so the library double
    // sees no connection here.
    dlg->EnableWhenOpen();
    dlg->CountFrame(console::Counter::Received, [](std::uint64_t n) { return std::to_string(n); });
    QTest::mouseClick(Button(*dlg, IDC_BUTTON_CLEAR), Qt::LeftButton);
    QVERIFY(Button(*dlg, IDC_BUTTON_CLOSE)->isEnabled());
    QVERIFY(!Button(*dlg, IDC_BUTTON_OPEN)->isEnabled());
    QCOMPARE(can_double::CountOf(Fn::Disconnect), 0);
    // The returned value is the count itself. A 1 shows that Clear reset the counter and not just
    // the text in the field.
    QCOMPARE(dlg->CountFrame(console::Counter::Received, [](std::uint64_t n) { return std::to_string(n); }),
             std::uint64_t(1));
    QCOMPARE(Edit(*dlg, IDC_EDIT_RECEIVED_COUNT)->text(), QString("1"));
}

void ConsoleTest::enableSetsAreExactOpposites() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    const fw::DialogTemplate* tmpl = res::FindDialogTemplate(IDD_QBE2650_CAN_UTILITY_DIALOG);
    // The console starts closed, so the three rounds cover closed to open, open to closed, and
    // opening again after a close.
    for (bool open : {true, false, true}) {
        if (open)
            dlg->EnableWhenOpen();
        else
            dlg->DisableWhenClosed();
        QCOMPARE(Button(*dlg, IDC_BUTTON_OPEN)->isEnabled(), !open);
        for (int id : kPortButtons)
            QCOMPARE(Button(*dlg, id)->isEnabled(), open);
        // Nothing else is ever disabled.
        for (const fw::ControlTemplate& c : tmpl->controls) {
            // Clear is not skipped here, so it is checked with the edits, combo boxes and the log
            // as a control that stays enabled in both states.
            if (c.id == fw::kStaticId || c.id == IDC_BUTTON_OPEN ||
                std::count(std::begin(kPortButtons), std::end(kPortButtons), c.id))
                continue;
            QVERIFY2(dlg->GetDlgItem(c.id)->isEnabled(), qPrintable(QString::number(c.id)));
        }
    }
}

void ConsoleTest::endingTheConsoleDisconnects_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Esc") << "esc";
    QTest::newRow("Enter in an edit") << "enter";
    QTest::newRow("Enter in a combo box") << "enter-combo";
    QTest::newRow("window closed") << "close";
}

void ConsoleTest::endingTheConsoleDisconnects() {
    QFETCH(QString, how);
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    // A spy counts only signals sent after it is made, so it has to exist before the key press or
    // close below.
    QSignalSpy finished(dlg.get(), &QDialog::finished);

    if (how == "esc") {
        // The key goes to a child control, as it would in use, so this also checks that the dialog
        // gets to act on it.
        QTest::keyClick(dlg->GetDlgItem(IDC_EDIT_FRAME_ID), Qt::Key_Escape);
    } else if (how == "enter") {
        QTest::keyClick(dlg->GetDlgItem(IDC_EDIT_FRAME_ID), Qt::Key_Return);
    } else if (how == "enter-combo") {
        // By default Qt lets Return in an editable combo box add its text as an item. The item
        // count further down checks that this did not happen.
        QTest::keyClick(Combo(*dlg, IDC_COMBO_SPEED), Qt::Key_Return);
    } else {
        dlg->close();
    }

    // Exactly one signal: each way out must finish the dialog once, not twice.
    QCOMPARE(finished.size(), 1);
    QVERIFY(!dlg->isVisible());
    // The window was destroyed: its Close procedure ran.
    QCOMPARE(can_double::CountOf(Fn::Disconnect), 1);
    // Nothing typed into the combo box became an item.
    QCOMPARE(Combo(*dlg, IDC_COMBO_SPEED)->count(), 16);
    // Destroying the dialog object after it has ended must not disconnect a second time, so the
    // count stays at 1.
    dlg.reset();
    QCOMPARE(can_double::CountOf(Fn::Disconnect), 1);
}

void ConsoleTest::enterOnAFocusedButtonClicksIt() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    dlg->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
    QPushButton* clear = Button(*dlg, IDC_BUTTON_CLEAR);
    // The focus decides what Enter does: in an edit or a combo box it ends the console, while on a
    // button it clicks that button.
    clear->setFocus();
    QTest::keyClick(clear, Qt::Key_Return);
    // The log held the version line, so an empty list proves that the click took place.
    QCOMPARE(List(*dlg)->count(), 0);
    QVERIFY(dlg->isVisible());
    QCOMPARE(can_double::CountOf(Fn::Disconnect), 0);
}

void ConsoleTest::initInstanceRunsTheConsoleModally() {
    ModalDriver boxes;
    bool sawConsole = false;
    QTimer closer;
    // InitInstance does not return while the console is open, so the checks and the closing have
    // to run from a timer inside its event loop. Ticks that come before the console is the active
    // modal window find no match and do nothing.
    connect(&closer, &QTimer::timeout, this, [&] {
        if (auto* dlg = qobject_cast<CQBE2650_CAN_UtilityDlg*>(QApplication::activeModalWidget())) {
            sawConsole = dlg->isVisible() && List(*dlg)->count() == 1;
            // Ends the modal loop. Without it InitInstance would never return and the test would
            // hang.
            QTest::keyClick(dlg, Qt::Key_Escape);
        }
    });
    closer.start(10);

    CQBE2650_CAN_UtilityApp app;
    // False is the expected result of a normal run here: the console was shown, closed and
    // disconnected before the call returned.
    QCOMPARE(app.InitInstance(), false);
    QVERIFY(sawConsole);
    QCOMPARE(can_double::CountOf(Fn::Disconnect), 1);
    QCOMPARE(QCoreApplication::organizationName(), QString("Local AppWizard-Generated Applications"));
    QCOMPARE(QCoreApplication::applicationVersion(), QString("1.0.0.1"));
    QCOMPARE(QGuiApplication::desktopFileName(), QString(QBE_APP_ID));
    QCOMPARE(QApplication::style()->name(), QString("windows"));
    QVERIFY(boxes.boxes().empty());
}

void ConsoleTest::updatesFromAnotherThreadReachTheWidgets() {
    auto dlg = OpenConsole();
    QVERIFY(dlg);
    constexpr std::uint64_t kFrames = 20000;
    // Set by the worker as its last step and read by the UI thread in the loop below, so it has to
    // be atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (std::uint64_t i = 0; i < kFrames; ++i)
            dlg->CountFrame(console::Counter::Received,
                            [](std::uint64_t n) { return "rx " + std::to_string(n); });
        // Added after all the frames, so finding it in the last row shows that lines from
        // CountFrame and AppendLogLine keep their order.
        dlg->AppendLogLine("worker done");
        done = true;
    });
    // The UI thread keeps its own work going meanwhile; the list never grows past 12.
    int maxShown = 0;
    while (!done) {
        // Processing events here lets updates reach the widgets while the worker is still adding
        // more, which is the overlap this test is about.
        QCoreApplication::processEvents();
        maxShown = std::max(maxShown, List(*dlg)->count());
    }
    // The worker uses the dialog and local variables by reference, so it must have ended before a
    // failing check can leave the function. Updates may still be waiting after the join, hence the
    // two QTRY_COMPARE lines.
    worker.join();
    QTRY_COMPARE(Edit(*dlg, IDC_EDIT_RECEIVED_COUNT)->text(), QString::number(kFrames));
    QTRY_COMPARE(List(*dlg)->item(List(*dlg)->count() - 1)->text(), QString("worker done"));
    QVERIFY(maxShown <= 12);

    QStringList expected;
    // From 19990 to 20000 inclusive is eleven lines, and "worker done" makes the twelve that the
    // log keeps.
    for (std::uint64_t n = kFrames - 10; n <= kFrames; ++n)
        expected << QString("rx %1").arg(n);
    expected << "worker done";
    QCOMPARE(LogLines(*dlg), expected);
}

// Creates the QApplication that widgets need and runs the tests. The moc file is included below
// because the class with Q_OBJECT is defined in a .cpp file and not in a header.
QTEST_MAIN(ConsoleTest)
#include "console_test.moc"
