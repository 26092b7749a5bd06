// Closes the modal message boxes a test brings up and records what they showed.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <vector>

struct CaughtBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;
    QPointer<QWidget> parent;
};

// While it lives, every few milliseconds it looks for an open modal message box,
// records it and clicks its OK button (or its first button).
class MessageBoxCatcher : public QObject {
  public:
    MessageBoxCatcher() {
        connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start(5);
    }

    const std::vector<CaughtBox>& boxes() const { return boxes_; }

  private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box == last_) return;
        last_ = box;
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

    QTimer timer_;
    QPointer<QMessageBox> last_;
    std::vector<CaughtBox> boxes_;
};
