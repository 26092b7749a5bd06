// SPDX-License-Identifier: MIT
// Window chrome: the window icon and the About command.
//
// Qt offers no system menu to extend, so the About command (string 101) is the entry of
// the console's context menu, opened by a right click on the dialog's background, and
// F1 runs it too. Both go through OnSysCommand with the About entry's command number.
#include "about_dialog.h"
#include "console_dialog.h"
#include "resources.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QShortcut>

void CQBE2650_CAN_UtilityDlg::InitWindowChrome() {
    const std::string about = res::LoadString(IDS_ABOUTBOX);
    if (!about.empty()) {
        auto* action = new QAction(QString::fromLatin1(about.c_str()), this);
        action->setObjectName(QStringLiteral("aboutAction"));
        connect(action, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX, 0); });
        addAction(action);
        auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
        f1->setContext(Qt::WindowShortcut);
        connect(f1, &QShortcut::activated, this, [this] { OnSysCommand(IDM_ABOUTBOX, 0); });
    }
    // One icon with every size in it serves as the big and the small icon alike.
    setWindowIcon(m_hIcon);
}

void CQBE2650_CAN_UtilityDlg::contextMenuEvent(QContextMenuEvent* event) {
    // Edits and combo boxes keep their own editing menus; this one is the background's.
    if (actions().isEmpty()) {
        event->ignore();
        return;
    }
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("consoleContextMenu"));
    menu.addActions(actions());
    menu.exec(event->globalPos());
}

void CQBE2650_CAN_UtilityDlg::OnSysCommand(unsigned id, long /*param*/) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.DoModal();
    }
    // Every other command has no default handling to go to: Qt's window manager
    // integration handles the window menu itself and never passes its commands here.
}

// No paint handler: Qt fills the dialog's background and draws its controls itself,
// and the window manager draws a minimised window from the window icon, so there is
// no icon for the console to paint by hand.

// The window manager shows the window icon while a minimised window is dragged; this is
// the same icon, for callers that ask.
QIcon CQBE2650_CAN_UtilityDlg::OnQueryDragIcon() const {
    return m_hIcon;
}
