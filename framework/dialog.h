// SPDX-License-Identifier: MIT
// A dialog window built from a DialogTemplate, with controls looked up by number,
// button commands and message boxes.
//
// The names follow the classic dialog-based window API that the console was designed
// on, so that its handlers read like their design. For a Qt reader:
//   template        a DialogTemplate: the window and its controls as data (kind, number,
//                   text, rectangle, style bits), turned into widgets by Create().
//   dialog units    the template's coordinates: x in quarters and y in eighths of the
//                   dialog font's average character width and height (dialog_units.h).
//   IDD_..., IDD    the number of a dialog template (resources/resource.h).
//   IDC_...         the number of a control in a template; GetDlgItem(number) finds
//                   its widget, BindControl ties a control object (controls.h) to it.
//   IDOK, IDCANCEL  the command numbers of Enter and Esc.
//   OnBnClicked...  the handler of a push button ("BN_CLICKED"), called through
//                   OnCommand with the button's number.
//   GetCurSel       the index of a combo box's current item, -1 for none; SetCurSel
//                   selects one.
//   DoModal         Create(), show and run the dialog's own event loop until EndDialog.
//   OnInitDialog    runs once after the widgets exist, before the window is shown.
#pragma once

#include "controls.h"
#include "dialog_template.h"
#include "dialog_units.h"

#include <QDialog>
#include <map>
#include <string>


namespace fw {

// Standard command numbers of the OK and Cancel actions (Enter and Esc).
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

class Dialog : public QDialog {
    Q_OBJECT

  public:
    explicit Dialog(const DialogTemplate& tmpl, QWidget* parent = nullptr);
    ~Dialog() override;

    const DialogTemplate& Template() const { return tmpl_; }

    // Builds the window and its controls and runs OnInitDialog; does not show it.
    // Returns false when OnInitDialog asked to end the dialog. Runs once.
    bool Create();
    // Create(), show the dialog and run it modally; returns IDOK or IDCANCEL (the
    // value passed to EndDialog). The window is destroyed (OnDestroy) before it returns.
    int DoModal();
    // Ends a modal dialog with a result; the window is destroyed afterwards.
    void EndDialog(int result);
    // Runs OnDestroy once and hides the window.
    void DestroyWindow();

    // The control with this number, nullptr when there is none.
    QWidget* GetDlgItem(int id) const;

    // Message box owned by this window: OK button only, no icon, the executable's file
    // name without extension as caption. Returns IDOK when it is closed.
    int MessageBox(const std::string& text);
    // The caption of every message box.
    static QString MessageBoxCaption();

  protected:
    // Binds a control object to the control with this number (in DoDataExchange).
    void BindControl(int id, Wnd& control);

    // Hooks, in the order they run.
    virtual void DoDataExchange() {}
    // Returns true to let the framework put the focus on the first tab stop.
    virtual bool OnInitDialog();
    // A push button was clicked (or Enter/Esc chose IDOK/IDCANCEL).
    virtual void OnCommand(int id);
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    virtual void OnDestroy() {}

    void done(int result) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void BuildControls();
    void BindCommand(QWidget* widget, int id);

    const DialogTemplate& tmpl_;
    DialogBaseUnits units_;
    std::map<int, QWidget*> controls_;
    bool created_ = false;
    bool destroyed_ = false;
    int endResult_ = IDCANCEL;
};

} // namespace fw
