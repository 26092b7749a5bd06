// The console driven through its widgets: typed access to its controls, clicks, the
// traffic log, and a fixture that owns one console for a test.
#pragma once

#include "console_dialog.h"
#include "resource.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <cstdint>
#include <memory>

namespace console_fixture {

inline QComboBox* Combo(const fw::Dialog& dlg, int id) {
    return qobject_cast<QComboBox*>(dlg.GetDlgItem(id));
}
inline QLineEdit* Edit(const fw::Dialog& dlg, int id) {
    return qobject_cast<QLineEdit*>(dlg.GetDlgItem(id));
}
inline QPushButton* Button(const fw::Dialog& dlg, int id) {
    return qobject_cast<QPushButton*>(dlg.GetDlgItem(id));
}
inline QListWidget* List(const fw::Dialog& dlg) {
    return qobject_cast<QListWidget*>(dlg.GetDlgItem(IDC_LIST_LOG));
}
inline QString Text(const fw::Dialog& dlg, int id) {
    return Edit(dlg, id)->text();
}
inline QString Status(const fw::Dialog& dlg) {
    return Text(dlg, IDC_EDIT_STATUS);
}

// A left mouse click on the button, as a user gives it.
inline void Click(const fw::Dialog& dlg, int id) {
    QTest::mouseClick(Button(dlg, id), Qt::LeftButton);
}

inline QStringList LogLines(const fw::Dialog& dlg) {
    QListWidget* list = List(dlg);
    QStringList lines;
    for (int i = 0; i < list->count(); ++i)
        lines << list->item(i)->text();
    return lines;
}
inline QString LastLogLine(const fw::Dialog& dlg) {
    const QStringList lines = LogLines(dlg);
    return lines.isEmpty() ? QString() : lines.last();
}

// Whether the whole log line is "n hh:mm:ss:mmm rest", any time of day; rest starts with
// the arrow ("==> ..." or "<== ...").
inline bool LineIs(const QString& line, std::uint64_t n, const QString& rest) {
    const QRegularExpression shape("^" + QString::number(n) + R"( \d\d:\d\d:\d\d:\d\d\d )" +
                                   QRegularExpression::escape(rest) + "$");
    return shape.match(line).hasMatch();
}

// The time fields of a log line ("n hh:mm:ss:mmm ...") as milliseconds of the day, -1
// when the line does not start that way.
inline int LineTimeOfDayMs(const QString& line) {
    const QStringList words = line.split(' ');
    if (words.size() < 2) return -1;
    const QStringList t = words[1].split(':');
    if (t.size() != 4 || t[0].size() != 2 || t[1].size() != 2 || t[2].size() != 2 || t[3].size() != 3)
        return -1;
    return ((t[0].toInt() * 60 + t[1].toInt()) * 60 + t[2].toInt()) * 1000 + t[3].toInt();
}

// A console that is created and shown without a modal loop of its own.
inline std::unique_ptr<CQBE2650_CAN_UtilityDlg> OpenConsole() {
    auto dlg = std::make_unique<CQBE2650_CAN_UtilityDlg>();
    if (!dlg->Create()) return nullptr;
    dlg->show();
    return dlg;
}

// Clicks Open; true when the console reached its Open state.
inline bool ClickOpen(CQBE2650_CAN_UtilityDlg& dlg) {
    Button(dlg, IDC_BUTTON_OPEN)->click();
    return Button(dlg, IDC_BUTTON_SEND)->isEnabled() && !Button(dlg, IDC_BUTTON_OPEN)->isEnabled();
}

// Fills the frame fields: identifier, the IDE, RTR and DLC items, and the data bytes
// (a field past the end of `data` is left empty).
inline void SetFrameFields(const fw::Dialog& dlg, const QString& id, int ide, int rtr, int dlc,
                           const QStringList& data) {
    Edit(dlg, IDC_EDIT_FRAME_ID)->setText(id);
    Combo(dlg, IDC_COMBO_FRAME_IDE)->setCurrentIndex(ide);
    Combo(dlg, IDC_COMBO_FRAME_RTR)->setCurrentIndex(rtr);
    Combo(dlg, IDC_COMBO_FRAME_DLC)->setCurrentIndex(dlc);
    for (int i = 0; i < 8; ++i)
        Edit(dlg, IDC_EDIT_DATA0 + i)->setText(data.value(i));
}

// Base of a test class that works on one console at a time, kept in dlg_. The test's
// cleanup() calls endConsole().
class ConsoleFixture : public QObject {
  protected:
    // Creates and shows the console; false when it could not be created.
    bool startConsole() {
        dlg_ = OpenConsole();
        return dlg_ != nullptr;
    }
    // The same, then clicks Open; false unless the console reached its Open state.
    bool startOpenConsole() { return startConsole() && ClickOpen(*dlg_); }
    void endConsole() { dlg_.reset(); }

    std::unique_ptr<CQBE2650_CAN_UtilityDlg> dlg_;
};

} // namespace console_fixture
