// Answers the modal windows and popup menus a test brings up, and records what they
// showed: the tests run on a single thread, so a modal loop is ended from a timer.
#pragma once

#include "dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <vector>

struct CaughtBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;
    QPointer<QWidget> parent;
};

struct CaughtDialog {
    QString caption;
    QStringList labels; // the labels that show text, in creation order
    bool iconShown = false;
    bool closedWithOk = false;
};

// While it lives, every few milliseconds it looks at what is open:
// - a message box is recorded and closed with its OK button (or its first button);
// - a popup menu gets its first entry chosen with Enter (its entries are recorded);
// - with Dialogs::CloseWithOk, any other modal dialog window is recorded and closed
//   with its "OK" button (the IDOK control).
class ModalDriver : public QObject {
  public:
    enum class Dialogs { Leave, CloseWithOk };

    explicit ModalDriver(Dialogs dialogs = Dialogs::Leave) : dialogs_(dialogs) {
        connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start(5);
    }

    const std::vector<CaughtBox>& boxes() const { return boxes_; }
    const std::vector<CaughtDialog>& dialogs() const { return caughtDialogs_; }
    const QStringList& menuEntries() const { return menuEntries_; }

  private:
    void Poll() {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            AnswerMenu(menu);
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal == last_) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            last_ = box;
            AnswerBox(box);
        } else if (auto* dialog = qobject_cast<fw::Dialog*>(modal);
                   dialog && dialogs_ == Dialogs::CloseWithOk) {
            last_ = dialog;
            AnswerDialog(dialog);
        }
    }

    void AnswerMenu(QMenu* menu) {
        if (menu == lastMenu_) return;
        lastMenu_ = menu;
        for (QAction* a : menu->actions())
            menuEntries_ << a->text();
        if (!menu->actions().isEmpty()) menu->setActiveAction(menu->actions().first());
        // Not from inside this poll: the chosen entry may run a modal window, and a timer
        // is not fired again while its own tick is running.
        QPointer<QMenu> target(menu);
        QTimer::singleShot(0, this, [target] {
            if (target) QTest::keyClick(target, Qt::Key_Return);
        });
    }

    void AnswerBox(QMessageBox* box) {
        CaughtBox caught;
        caught.caption = box->windowTitle();
        caught.text = box->text();
        caught.icon = box->icon();
        for (QAbstractButton* button : box->buttons())
            caught.buttons.append(box->standardButton(button));
        caught.parent = box->parentWidget();
        boxes_.push_back(caught);
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        if (!ok && !box->buttons().isEmpty()) ok = box->buttons().first();
        if (ok) ok->click();
    }

    void AnswerDialog(fw::Dialog* dialog) {
        CaughtDialog caught;
        caught.caption = dialog->windowTitle();
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) caught.labels << label->text();
            if (!label->pixmap().isNull()) caught.iconShown = true;
        }
        auto* ok = qobject_cast<QPushButton*>(dialog->GetDlgItem(fw::IDOK));
        if (ok && ok->text() == "OK") {
            ok->click();
            caught.closedWithOk = !dialog->isVisible();
        }
        caughtDialogs_.push_back(caught);
    }

    Dialogs dialogs_;
    QTimer timer_;
    QPointer<QWidget> last_;
    QPointer<QMenu> lastMenu_;
    QStringList menuEntries_;
    std::vector<CaughtBox> boxes_;
    std::vector<CaughtDialog> caughtDialogs_;
};
