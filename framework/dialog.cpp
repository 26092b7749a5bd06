#include "dialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>

namespace fw {

struct Dialog::WindowTimer {
    QTimer qtimer;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration period{};
    uint64_t delivered = 0; // ticks delivered since start
};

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

QWidget* CreateComboBox(const ControlTemplate& c, const QString&, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setEditable(c.style & kDropDown);
    // Typed text never becomes an item; items go in only where the code puts them.
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->setDuplicatesEnabled(true);
    if (combo->lineEdit()) combo->lineEdit()->setFrame(true);
    SelectItemOfShownText(combo);
    return combo;
}

QWidget* CreateListBox(const ControlTemplate& c, const QString&, QWidget* parent) {
    auto* list = new QListWidget(parent);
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
// many items as fit in the rest.
void PlaceControl(QWidget* widget, const ControlTemplate& c, const DialogBaseUnits& units) {
    const QRect rect = units.ToPixels(c.x, c.y, c.cx, c.cy);
    auto* combo = qobject_cast<QComboBox*>(widget);
    if (!combo) {
        widget->setGeometry(rect);
        return;
    }
    const int boxHeight = combo->sizeHint().height();
    const int itemHeight = std::max(1, combo->fontMetrics().height() + 2);
    combo->setMaxVisibleItems(std::max(1, (rect.height() - boxHeight) / itemHeight));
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
        if (c.accessibleName) widget->setAccessibleName(QString::fromLatin1(c.accessibleName));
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
    for (auto& entry : timers_)
        entry.second->qtimer.stop();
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

int Dialog::SetTimer(int id, int milliseconds) {
    std::unique_ptr<WindowTimer>& timer = timers_[id];
    if (!timer) {
        timer = std::make_unique<WindowTimer>();
        timer->qtimer.setTimerType(Qt::PreciseTimer);
        WindowTimer* t = timer.get();
        connect(&timer->qtimer, &QTimer::timeout, this, [this, id, t] { OnTimerDue(id, *t); });
    }
    const int period = std::max(0, milliseconds);
    timer->start = std::chrono::steady_clock::now();
    timer->period = std::chrono::milliseconds(period);
    timer->delivered = 0;
    timer->qtimer.start(period);
    return id;
}

// Qt's timer drops the ticks it was too late for; count them back from the elapsed
// time. Each Qt tick delivers at least one tick, and at most the ticks of ~20 ms
// (or two), so a stall never turns into a long burst.
void Dialog::OnTimerDue(int id, WindowTimer& timer) {
    uint64_t due = 1;
    if (timer.period.count() > 0) {
        const auto elapsed = std::chrono::steady_clock::now() - timer.start;
        const uint64_t expected = (elapsed + timer.period / 2) / timer.period; // nearest tick
        due = expected > timer.delivered ? expected - timer.delivered : 1;
        const uint64_t limit = std::max<uint64_t>(2, std::chrono::milliseconds(20) / timer.period);
        if (due > limit) {
            timer.delivered = expected - limit; // start the schedule afresh after a stall
            due = limit;
        }
    }
    // OnTimer may kill or restart this timer (or end the dialog): stop catching up then.
    const auto start = timer.start;
    for (uint64_t i = 0; i < due; ++i) {
        if (!timer.qtimer.isActive() || timer.start != start || destroyed_) break;
        ++timer.delivered;
        OnTimer(id);
    }
}

bool Dialog::KillTimer(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end() || !it->second->qtimer.isActive()) return false;
    // Stopped, not deleted: KillTimer may be called from inside the timer's own tick.
    it->second->qtimer.stop();
    return true;
}

bool Dialog::HasTimer(int id) const {
    auto it = timers_.find(id);
    return it != timers_.end() && it->second->qtimer.isActive();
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
