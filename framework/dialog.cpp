// SPDX-License-Identifier: MIT
#include "dialog.h"

#include "accessible_combo_box.h"

#include <QCloseEvent>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <algorithm>

namespace fw {

Dialog::Dialog(const DialogTemplate& tmpl, QWidget* parent) : QDialog(parent), tmpl_(tmpl) {
    setFont(DialogFont(tmpl_.fontFace, tmpl_.fontPointSize));
    units_ = DialogBaseUnits::FromFont(font());
    setWindowTitle(QString::fromLatin1(tmpl_.caption));

    // A fixed-size window: title bar, close box, optionally a minimize box, never a
    // maximize box or a sizing border. An application window is a top-level window of
    // its own, so the window manager lists it in the task bar.
    Qt::WindowFlags flags = (tmpl_.style & kAppWindow) ? Qt::Window : Qt::Dialog;
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (tmpl_.style & kSysMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (tmpl_.style & kMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
    setWindowFlags(flags);
    setSizeGripEnabled(false);
    setFixedSize(units_.ToPixelsX(tmpl_.cx), units_.ToPixelsY(tmpl_.cy));
}

Dialog::~Dialog() = default;

namespace {

// One widget per control kind, with the template's text and style bits applied.

QWidget* CreateLabel(const ControlTemplate&, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QWidget* CreateIcon(const ControlTemplate&, const QString&, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QWidget* CreateGroupBox(const ControlTemplate&, const QString& text, QWidget* parent) {
    auto* group = new QGroupBox(text, parent);
    // Like the classic group box, it only frames the controls beneath it: it is drawn
    // under them (BuildControls lowers it) and lets their mouse input through.
    group->setAttribute(Qt::WA_TransparentForMouseEvents);
    group->setFocusPolicy(Qt::NoFocus);
    return group;
}

QWidget* CreatePushButton(const ControlTemplate& c, const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // Enter is handled by the dialog (keyPressEvent): Qt's automatic default button
    // would otherwise turn the first push button into the default one.
    button->setAutoDefault(false);
    button->setDefault(c.kind == ControlKind::DefPushButton);
    return button;
}

QWidget* CreateEdit(const ControlTemplate& c, const QString& text, QWidget* parent) {
    auto* edit = new QLineEdit(text, parent);
    edit->setFrame(c.style & kBorder);
    edit->setReadOnly(c.style & kReadOnly);
    return edit;
}

// A combo box whose drop-down list fills the height the template leaves below the edit
// field: as many rows as fit there, measured on the list's own rows when it opens (the
// font's height is not the rows' height, which the style decides).
//
// An editable one is built lighter than setEditable(true) builds it, so that a window
// of nine of them opens sooner: the drop-down list is built when first asked for (as
// for a box that is not editable), and the completer when the box first takes the focus
// or a key, the first moment anyone can type into it. Until then a stand-in without
// items, shared by all boxes, keeps QComboBox from building its own.
class ComboBoxWidget : public QComboBox {
  public:
    using QComboBox::QComboBox;
    void SetListHeight(int pixels) {
        listHeight_ = pixels;
        setMaxVisibleItems(std::max(1, pixels / std::max(1, fontMetrics().height() + 2)));
    }
    void showPopup() override {
        if (listHeight_ > 0 && count() > 0)
            setMaxVisibleItems(std::max(1, listHeight_ / std::max(1, view()->sizeHintForRow(0))));
        QComboBox::showPopup();
    }

    void MakeEditable() {
        auto* edit = new QLineEdit(this);
        static QPointer<QCompleter> standIn;
        if (!standIn) {
            standIn = new QCompleter(QCoreApplication::instance());
            standIn->setCaseSensitivity(Qt::CaseSensitive); // as the real one matches
        }
        edit->setCompleter(standIn);
        edit->installEventFilter(this); // keys sent to the edit itself
        setLineEdit(edit);
    }

  protected:
    bool event(QEvent* e) override {
        if (IsFirstUse(e->type())) InstallCompleter();
        return QComboBox::event(e);
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == lineEdit() && IsFirstUse(e->type())) InstallCompleter();
        return QComboBox::eventFilter(watched, e);
    }

  private:
    static bool IsFirstUse(QEvent::Type type) {
        return type == QEvent::FocusIn || type == QEvent::KeyPress || type == QEvent::ShortcutOverride ||
               type == QEvent::InputMethod;
    }
    void InstallCompleter() {
        if (completerInstalled_ || !lineEdit()) return;
        completerInstalled_ = true;
        lineEdit()->removeEventFilter(this);
        setCompleter(NewItemCompleter(this));
    }

    int listHeight_ = 0;
    bool completerInstalled_ = false;
};

QWidget* CreateComboBox(const ControlTemplate& c, const QString&, QWidget* parent) {
    AnnounceComboBoxesByName();
    auto* combo = new ComboBoxWidget(parent);
    if (c.style & kDropDown) combo->MakeEditable();
    // Typed text never becomes an item; items go in only where the code puts them.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->setDuplicatesEnabled(true);
    if (combo->lineEdit()) combo->lineEdit()->setFrame(true);
    SelectItemOfShownText(combo);
    return combo;
}

// A list box row as the classic list box draws it: one line of text from the left
// edge, cut off at the right edge (no "..."), on the selection colour when selected.
// The item view's own rows lay every line out again at each paint (for wrapping and
// elision), which made a repaint of a full log cost about a millisecond, the order of
// the shortest auto-send interval; this one is a third of that.
class ListRowDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette::ColorGroup group = (option.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
        const QRect& row = option.rect;
        painter->save();
        painter->setClipRect(row);
        if (selected) painter->fillRect(row, option.palette.brush(group, QPalette::Highlight));
        painter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(option.font);
        const QFontMetrics& metrics = option.fontMetrics;
        const int baseline = row.top() + (row.height() - metrics.height()) / 2 + metrics.ascent();
        painter->drawText(QPoint(row.left() + kTextMargin, baseline), index.data(Qt::DisplayRole).toString());
        if ((option.state & QStyle::State_HasFocus) && option.widget) {
            QStyleOptionFocusRect focus;
            focus.QStyleOption::operator=(option);
            focus.backgroundColor = option.palette.color(group, selected ? QPalette::Highlight : QPalette::Base);
            option.widget->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, option.widget);
        }
        painter->restore();
    }

  private:
    static constexpr int kTextMargin = 2; // pixels
};

QWidget* CreateListBox(const ControlTemplate& c, const QString&, QWidget* parent) {
    auto* list = new QListWidget(parent);
    list->setItemDelegate(new ListRowDelegate(list));
    // Log lines are plain Latin-1 text: drawn glyph by glyph, without kerning or
    // ligatures, as the classic list box draws them, and at half the cost.
    QFont font = list->font();
    font.setStyleStrategy(QFont::PreferNoShaping);
    list->setFont(font);
    list->setUniformItemSizes(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setVerticalScrollBarPolicy((c.style & kVScroll) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFrameShape((c.style & kBorder) ? QFrame::StyledPanel : QFrame::NoFrame);
    return list;
}

QWidget* CreateControl(const ControlTemplate& c, QWidget* parent) {
    const QString text = QString::fromLatin1(c.text ? c.text : "");
    switch (c.kind) {
    case ControlKind::Label:
        return CreateLabel(c, text, parent);
    case ControlKind::Icon:
        return CreateIcon(c, text, parent);
    case ControlKind::GroupBox:
        return CreateGroupBox(c, text, parent);
    case ControlKind::PushButton:
    case ControlKind::DefPushButton:
        return CreatePushButton(c, text, parent);
    case ControlKind::Edit:
        return CreateEdit(c, text, parent);
    case ControlKind::ComboBox:
        return CreateComboBox(c, text, parent);
    case ControlKind::ListBox:
        return CreateListBox(c, text, parent);
    }
    return CreateLabel(c, text, parent);
}

// Positions a control at its template rectangle. A combo box's template height includes
// its drop-down list: the closed box keeps its natural height and the list shows as
// many rows as fit in the rest.
void PlaceControl(QWidget* widget, const ControlTemplate& c, const DialogBaseUnits& units) {
    const QRect rect = units.ToPixels(c.x, c.y, c.cx, c.cy);
    auto* combo = qobject_cast<QComboBox*>(widget);
    if (!combo) {
        widget->setGeometry(rect);
        return;
    }
    const int boxHeight = combo->sizeHint().height();
    if (auto* sized = dynamic_cast<ComboBoxWidget*>(combo)) sized->SetListHeight(rect.height() - boxHeight);
    combo->setGeometry(rect.x(), rect.y(), rect.width(), boxHeight);
}

// Tab stops take the focus from the keyboard in template order; the other controls
// that can hold the focus take it from a click only.
void SetFocusOrder(QWidget* widget, const ControlTemplate& c, QWidget*& previousTabStop) {
    if (c.style & kTabStop) {
        widget->setFocusPolicy(Qt::StrongFocus);
        if (previousTabStop) QWidget::setTabOrder(previousTabStop, widget);
        previousTabStop = widget;
    } else if (c.kind != ControlKind::Label && c.kind != ControlKind::GroupBox && c.kind != ControlKind::Icon) {
        widget->setFocusPolicy(Qt::ClickFocus);
    }
}

} // namespace

void Dialog::BuildControls() {
    QWidget* previousTabStop = nullptr;
    for (const ControlTemplate& c : tmpl_.controls) {
        QWidget* widget = CreateControl(c, this);
        PlaceControl(widget, c, units_);
        if (c.accessibleName) {
            widget->setAccessibleName(QString::fromLatin1(c.accessibleName));
            // The edit field of a combo box is the box to a screen reader: same name.
            if (auto* combo = qobject_cast<QComboBox*>(widget); combo && combo->lineEdit())
                combo->lineEdit()->setAccessibleName(widget->accessibleName());
        }
        if (c.accessibleDescription)
            widget->setAccessibleDescription(QString::fromLatin1(c.accessibleDescription));
        SetFocusOrder(widget, c, previousTabStop);
        BindCommand(widget, c.id);
    }
    // Group boxes are drawn beneath the controls they frame.
    for (QGroupBox* group : findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly))
        group->lower();
}

// Makes a numbered control findable by GetDlgItem and ties a push button's click to
// OnCommand with its number.
void Dialog::BindCommand(QWidget* widget, int id) {
    if (id == kStaticId) return;
    widget->setObjectName(QStringLiteral("control%1").arg(id));
    controls_[id] = widget;
    if (auto* button = qobject_cast<QPushButton*>(widget))
        connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
}

bool Dialog::Create() {
    if (created_) return !destroyed_;
    created_ = true;
    BuildControls();
    DoDataExchange();
    const bool setFocusToFirst = OnInitDialog();
    if (destroyed_) return false;
    if (setFocusToFirst) {
        for (const ControlTemplate& c : tmpl_.controls) {
            if (!(c.style & kTabStop) || c.id == kStaticId) continue;
            QWidget* widget = controls_[c.id];
            if (widget->isEnabled()) {
                widget->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    return true;
}

int Dialog::DoModal() {
    if (!Create()) return endResult_;
    exec();
    DestroyWindow();
    return endResult_;
}

void Dialog::EndDialog(int result) {
    endResult_ = result;
    done(result);
}

void Dialog::done(int result) {
    endResult_ = result;
    QDialog::done(result);
    DestroyWindow();
}

void Dialog::DestroyWindow() {
    if (destroyed_) return;
    destroyed_ = true;
    OnDestroy();
    if (isVisible()) hide();
}

QWidget* Dialog::GetDlgItem(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

void Dialog::BindControl(int id, Wnd& control) {
    control.Attach(GetDlgItem(id));
}

bool Dialog::OnInitDialog() {
    return true;
}

void Dialog::OnCommand(int id) {
    if (id == IDOK)
        OnOK();
    else if (id == IDCANCEL)
        OnCancel();
}

QString Dialog::MessageBoxCaption() {
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return name.isEmpty() ? QCoreApplication::applicationName() : name;
}

int Dialog::MessageBox(const std::string& text) {
    QMessageBox box(this);
    box.setWindowTitle(MessageBoxCaption());
    box.setIcon(QMessageBox::NoIcon);
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    return IDOK;
}

void Dialog::keyPressEvent(QKeyEvent* event) {
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (plain && event->key() == Qt::Key_Escape) {
        OnCommand(IDCANCEL);
        return;
    }
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // A focused push button takes Enter itself; anywhere else Enter is the default
        // button or, without one, the OK command.
        if (auto* focused = qobject_cast<QPushButton*>(focusWidget()); focused && focused->isEnabled()) {
            focused->click();
            return;
        }
        for (QPushButton* button : findChildren<QPushButton*>()) {
            if (button->isDefault() && button->isVisible()) {
                if (button->isEnabled()) button->click();
                return;
            }
        }
        OnCommand(IDOK);
        return;
    }
    QDialog::keyPressEvent(event);
}

void Dialog::closeEvent(QCloseEvent* event) {
    if (isVisible() && !destroyed_) OnCommand(IDCANCEL);
    if (destroyed_ || !isVisible())
        event->accept();
    else
        event->ignore();
}

} // namespace fw
