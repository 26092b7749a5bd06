// SPDX-License-Identifier: MIT
// A dialog window built from a DialogTemplate, with controls looked up by number,
// button commands, window timers and message boxes.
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
//   SetTimer        a window timer: OnTimer(id) on the UI thread at each tick.
//   UpdateWindow    paint the changed parts of the window now.
#pragma once

#include "controls.h"
#include "dialog_template.h"
#include "dialog_units.h"

#include <QDialog>
#include <map>
#include <memory>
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
    const DialogBaseUnits& BaseUnits() const { return units_; }

    // Builds the window and its controls and runs OnInitDialog; does not show it.
    // Returns false when OnInitDialog asked to end the dialog. Runs once.
    bool Create();
    // Create(), show the dialog and run it modally; returns IDOK or IDCANCEL (the
    // value passed to EndDialog). The window is destroyed (OnDestroy) before it returns.
    int DoModal();
    // Ends a modal dialog with a result; the window is destroyed afterwards.
    void EndDialog(int result);
    // Runs OnDestroy once, stops the window timers and hides the window.
    void DestroyWindow();
    bool IsDestroyed() const { return destroyed_; }
    // Paints now what changed since the last paint, instead of when the event loop next
    // gets to it; does nothing while the window is hidden.
    void UpdateWindow();

    // The control with this number, nullptr when there is none.
    QWidget* GetDlgItem(int id) const;

    // Message box owned by this window: OK button only, no icon, the executable's file
    // name without extension as caption. Returns IDOK when it is closed.
    int MessageBox(const std::string& text);
    // The caption of every message box.
    static QString MessageBoxCaption();

    // Window timers, delivered to OnTimer on the UI thread. Precise timers that keep
    // their schedule (start + n * interval, woken by the kernel at each deadline): the
    // ticks missed while the UI thread was busy are made up at twice the rate, never back
    // to back, so the number of ticks follows the elapsed time; of a longer stall only the last
    // quarter of a second (at least two ticks) is made up, the schedule going on from there.
    // Intervals below 1 ms (0 and negative ones included) are 1 ms. Setting an id again
    // restarts it with the new interval. Returns the id, or 0 when the system has no
    // timer left to give (the id is then not running).
    int SetTimer(int id, int milliseconds);
    bool KillTimer(int id);
    bool HasTimer(int id) const;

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
    virtual void OnTimer(int /*id*/) {}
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
    struct WindowTimer;
    void OnTimerDue(int id, WindowTimer& timer);
    std::map<int, std::unique_ptr<WindowTimer>> timers_;
    bool created_ = false;
    bool destroyed_ = false;
    int endResult_ = IDCANCEL;
};

} // namespace fw
