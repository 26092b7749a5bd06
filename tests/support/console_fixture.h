// Helpers for tests that drive the console through its widgets.
#pragma once

#include "console_dialog.h"
#include "resource.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>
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

} // namespace console_fixture
