// SPDX-License-Identifier: MIT
#include "accessible_combo_box.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLineEdit>

namespace fw {

namespace {

// A combo box as a screen reader sees it: role combo box, named by its name, valued by
// its text; its children are the drop-down list and, when editable, the edit field;
// its actions open and close the list.
class ComboBoxAccessible : public QAccessibleWidget {
  public:
    explicit ComboBoxAccessible(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return ShownText();
        const QString text = QAccessibleWidget::text(t);
        return t == QAccessible::Name && text.isEmpty() ? ShownText() : text;
    }

    void setText(QAccessible::Text t, const QString& text) override {
        if (t != QAccessible::Value) {
            QAccessibleWidget::setText(t, text);
        } else if (Edit()) {
            Edit()->setText(text);
        } else {
            Combo()->setCurrentText(text);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = ListShown();
        s.editable = Edit() != nullptr;
        return s;
    }

    int childCount() const override { return Edit() ? 2 : 1; }

    QAccessibleInterface* child(int index) const override {
        if (index == 0) return QAccessible::queryAccessibleInterface(Combo()->view());
        if (index == 1 && Edit()) return QAccessible::queryAccessibleInterface(Edit());
        return nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) return -1;
        if (child->object() == Combo()->view()) return 0;
        if (Edit() && child->object() == Edit()) return 1;
        return -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        if (Edit() && Edit()->rect().contains(Edit()->mapFromGlobal(QPoint(x, y)))) return child(1);
        return nullptr;
    }

    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() << showMenuAction() << pressAction();
    }

    void doAction(const QString& name) override {
        if (name != showMenuAction() && name != pressAction()) {
            QAccessibleWidget::doAction(name);
        } else if (ListShown()) {
            Combo()->hidePopup();
        } else {
            Combo()->showPopup();
        }
    }

  private:
    QComboBox* Combo() const { return static_cast<QComboBox*>(object()); }
    QLineEdit* Edit() const { return Combo()->isEditable() ? Combo()->lineEdit() : nullptr; }
    QString ShownText() const { return Edit() ? Edit()->text() : Combo()->currentText(); }
    bool ListShown() const { return Combo()->view() && Combo()->view()->isVisible(); }
};

// Asked before Qt's own factory (the last one installed is asked first), for every class
// of an object from the most derived one up.
QAccessibleInterface* ComboBoxFactory(const QString& className, QObject* object) {
    if (className != QLatin1String("QComboBox") || !object || !object->isWidgetType()) return nullptr;
    return new ComboBoxAccessible(static_cast<QComboBox*>(object));
}

} // namespace

void AnnounceComboBoxesByName() {
    static const bool installed = [] {
        QAccessible::installFactory(ComboBoxFactory);
        return true;
    }();
    (void)installed;
}

} // namespace fw
