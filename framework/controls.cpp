// SPDX-License-Identifier: MIT
#include "controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCompleter>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QString>

namespace fw {

namespace {

// The length is passed along, so a zero byte inside the text does not cut it short. Latin-1 gives
// each byte one character, so no input can fail to convert.
QString ToQt(const std::string& text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Only characters up to U+00FF have a Latin-1 byte. Text typed beyond that range does not survive
// the conversion, so a round trip is exact for Latin-1 text only.
std::string FromQt(const QString& text) {
    QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

} // namespace

// A null widget unbinds the control and returns false; the other methods then do nothing or return
// an empty result.
bool Wnd::Attach(QWidget* widget) {
    widget_ = widget;
    return widget_ != nullptr;
}

void Wnd::EnableWindow(bool enable) {
    if (widget_) widget_->setEnabled(enable);
}

// The widget's class decides which property is the text. qobject_cast gives null for null, so an
// unbound control falls through every branch. A combo box that is not editable ignores the call.
void Wnd::SetWindowText(const std::string& text) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget_)) {
        button->setText(ToQt(text));
    } else if (auto* label = qobject_cast<QLabel*>(widget_)) {
        label->setText(ToQt(text));
    } else if (auto* group = qobject_cast<QGroupBox*>(widget_)) {
        group->setTitle(ToQt(text));
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget_)) {
        edit->setText(ToQt(text));
    } else if (auto* combo = qobject_cast<QComboBox*>(widget_)) {
        if (combo->isEditable()) combo->setEditText(ToQt(text));
    } else if (widget_) {
        widget_->setWindowTitle(ToQt(text));
    }
}

// Combo box

QCompleter* NewItemCompleter(QComboBox* combo) {
    auto* completer = new QCompleter(combo->model(), combo);
    completer->setCompletionMode(QCompleter::InlineCompletion);
    completer->setCompletionColumn(combo->modelColumn());
    // QComboBox matches the text against the items with its completer's case rule when
    // the edit loses the focus, and selects a match, replacing the text: completion and
    // that match are case-sensitive, so the match is the item the text already selects
    // and the typed text stays as it is.
    completer->setCaseSensitivity(Qt::CaseSensitive);
    return completer;
}

void SelectItemOfShownText(QComboBox* combo) {
    if (!combo->isEditable() || !combo->lineEdit()) return;
    QLineEdit* edit = combo->lineEdit();
    QObject::connect(edit, &QLineEdit::textChanged, combo, [combo, edit](const QString& text) {
        const int current = combo->currentIndex();
        if (current >= 0 && combo->itemText(current) == text) return;
        const int match = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (match >= 0) {
            combo->setCurrentIndex(match); // shows the same text: the edit is left as it is
            return;
        }
        if (current < 0) return;
        // No item has this text. QComboBox empties its edit when nothing is selected, so
        // the text, cursor and completion highlight are put back as they were, unseen by
        // anyone listening to the edit.
        const int cursor = edit->cursorPosition();
        const int selStart = edit->selectionStart();
        const int selLength = edit->selectedText().size();
        const QSignalBlocker blocker(edit);
        combo->setCurrentIndex(-1);
        edit->setText(text);
        if (selStart >= 0 && selLength > 0 && cursor == selStart)
            edit->setSelection(selStart + selLength, -selLength); // cursor at the start
        else if (selStart >= 0 && selLength > 0)
            edit->setSelection(selStart, selLength);
        else
            edit->setCursorPosition(cursor);
    });
}

// The type is tested before anything is stored: a null or wrong widget returns false and leaves
// the earlier binding. The static_cast in combo() relies on this.
bool ComboBox::Attach(QWidget* widget) {
    return qobject_cast<QComboBox*>(widget) && Wnd::Attach(widget);
}

QComboBox* ComboBox::combo() const {
    return static_cast<QComboBox*>(widget_);
}

void ComboBox::ResetContent() {
    if (!combo()) return;
    combo()->clear();
    // Typed text need not belong to an item, so it is cleared separately from the list.
    if (combo()->isEditable()) combo()->clearEditText();
}

int ComboBox::InsertString(int index, const std::string& text) {
    if (!combo()) return -1;
    int count = combo()->count();
    // With 3 items, -1 becomes 3 and appends, 3 appends too, and 4 is refused.
    if (index < 0) index = count;
    if (index > count) return -1;
    // Inserting into an empty combo box must not select the new item by itself.
    int current = combo()->currentIndex();
    // Saved before the insertion, because an automatic selection replaces the typed text with the
    // new item's.
    QString edited = combo()->isEditable() ? combo()->currentText() : QString();
    combo()->insertItem(index, ToQt(text));
    if (current < 0 && combo()->currentIndex() >= 0) {
        combo()->setCurrentIndex(-1);
        // In a box set up by SelectItemOfShownText, putting back a text equal to the new item's
        // selects that item after all.
        if (combo()->isEditable()) combo()->setEditText(edited);
    }
    return index;
}

int ComboBox::SetCurSel(int index) {
    if (!combo()) return -1;
    // With 3 items, index 3 is already out of range: it clears selection and text like -1 does,
    // instead of leaving the old choice.
    if (index < 0 || index >= combo()->count()) {
        combo()->setCurrentIndex(-1);
        if (combo()->isEditable()) combo()->clearEditText();
        return -1;
    }
    combo()->setCurrentIndex(index);
    return index;
}

int ComboBox::GetCurSel() const {
    return combo() ? combo()->currentIndex() : -1;
}

int ComboBox::GetCount() const {
    return combo() ? combo()->count() : 0;
}

// Edit

bool Edit::Attach(QWidget* widget) {
    return qobject_cast<QLineEdit*>(widget) && Wnd::Attach(widget);
}

QLineEdit* Edit::edit() const {
    return static_cast<QLineEdit*>(widget_);
}

void Edit::SetWindowText(const std::string& text) {
    if (edit()) edit()->setText(ToQt(text));
}

std::string Edit::GetWindowText() const {
    return edit() ? FromQt(edit()->text()) : std::string();
}

// The cut is made before the conversion, and Latin-1 text gives one byte per character, so
// maxChars also bounds the size of the result.
std::string Edit::GetWindowText(int maxChars) const {
    if (!edit() || maxChars <= 0) return {};
    return FromQt(edit()->text().left(maxChars));
}

// List box

bool ListBox::Attach(QWidget* widget) {
    return qobject_cast<QListWidget*>(widget) && Wnd::Attach(widget);
}

QListWidget* ListBox::list() const {
    return static_cast<QListWidget*>(widget_);
}

int ListBox::GetCount() const {
    return list() ? list()->count() : 0;
}

int ListBox::DeleteString(int index) {
    if (!list() || index < 0 || index >= list()->count()) return -1;
    // takeItem hands the item over to the caller, so it must be deleted here. Removing the last
    // line returns 0, which stays distinct from the -1 of a bad index.
    delete list()->takeItem(index);
    return list()->count();
}

int ListBox::InsertString(int index, const std::string& text) {
    if (!list()) return -1;
    int count = list()->count();
    if (index < 0) index = count;
    if (index > count) return -1;
    list()->insertItem(index, ToQt(text));
    return index;
}

// The item itself stays, so its position and selection are kept, which deleting and inserting
// again would not do.
bool ListBox::SetText(int index, const std::string& text) {
    if (!list() || index < 0 || index >= list()->count()) return false;
    list()->item(index)->setText(ToQt(text));
    return true;
}

} // namespace fw
