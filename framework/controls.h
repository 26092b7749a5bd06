// SPDX-License-Identifier: MIT
// Typed access to the controls of a dialog, in the manner of the classic window API.
// A control object is bound to its widget once (Dialog::BindControl) and then reads
// and writes it. Texts are 8-bit strings (Latin-1 on the widget side).
#pragma once

#include <string>

class QWidget;
class QComboBox;
class QCompleter;
class QLineEdit;
class QListWidget;

namespace fw {

// Any control: enabling and the window text.
class Wnd {
  public:
    Wnd() = default;
    explicit Wnd(QWidget* widget) : widget_(widget) {}
    virtual ~Wnd() = default;

    QWidget* widget() const { return widget_; }
    bool IsBound() const { return widget_ != nullptr; }

    void EnableWindow(bool enable);
    // Caption of a button or label, text of an edit or of an editable combo box.
    virtual void SetWindowText(const std::string& text);

  protected:
    friend class Dialog;
    virtual bool Attach(QWidget* widget);
    QWidget* widget_ = nullptr;
};

class ComboBox : public Wnd {
  public:
    void ResetContent();
    // Inserts at a position (-1: at the end); returns the position or -1.
    int InsertString(int index, const std::string& text);
    // Selects an item (-1: none) and shows its text; returns the index, -1 when out of range.
    int SetCurSel(int index);
    // The current item, -1 when there is none.
    int GetCurSel() const;
    int GetCount() const;

  protected:
    bool Attach(QWidget* widget) override;
    QComboBox* combo() const;
};

class Edit : public Wnd {
  public:
    void SetWindowText(const std::string& text) override;
    std::string GetWindowText() const;
    // At most maxChars characters from the start of the text (0 or less: empty).
    std::string GetWindowText(int maxChars) const;

  protected:
    bool Attach(QWidget* widget) override;
    QLineEdit* edit() const;
};

class ListBox : public Wnd {
  public:
    int GetCount() const;
    // Removes the line at index; returns the remaining count or -1 for a bad index.
    int DeleteString(int index);
    // Inserts at a position (-1: at the end); returns the position or -1.
    int InsertString(int index, const std::string& text);
    // Replaces the text of the line at index in place; false for a bad index.
    bool SetText(int index, const std::string& text);

  protected:
    bool Attach(QWidget* widget) override;
    QListWidget* list() const;
};

using Button = Wnd;

// Makes an editable combo box's current item follow the text its edit field shows,
// however that text came there (typed, completed, set by an assistive technology or by
// the code): the item with exactly that text, or none (-1) when no item has it.
// Leaving the box keeps the text as it is. Inline completion offers only items that
// start with the typed text in the same case. Choosing an item from the list or
// SetCurSel work as before.
void SelectItemOfShownText(QComboBox* combo);

// The completer of an editable combo box (give it with QComboBox::setCompleter): inline
// completion from the box's items, in the same case as typed, which also makes the
// box's own match of the text on leaving it case-sensitive (SelectItemOfShownText).
QCompleter* NewItemCompleter(QComboBox* combo);

} // namespace fw
