// SPDX-License-Identifier: MIT
#include "application.h"

#include "console_dialog.h"
#include "qbe_version.h"
#include "session_end.h"

#include <QApplication>
#include <QDialog>
#include <QStyleFactory>

bool CQBE2650_CAN_UtilityApp::InitInstance() {
    // The classic, unthemed look of the controls.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) QApplication::setStyle(style);

    // The settings key name; nothing is ever stored under it.
    QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QBE_PRODUCT_VERSION));
    // Desktops (Wayland compositors above all) match the window to its desktop entry,
    // icon and name by this.
    QGuiApplication::setDesktopFileName(QStringLiteral(QBE_APP_ID));

    CQBE2650_CAN_UtilityDlg dlg;
    // A session that ends the program (SIGTERM, SIGHUP, SIGINT) closes the console as its
    // window's close box does, a message box or the About box over it first: its port is
    // closed and its worker stopped before the program ends.
    fw::SessionEnd sessionEnd([&dlg] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QDialog*>(window);
            if (box && box != &dlg && box->isVisible()) box->reject();
        }
        dlg.EndDialog(fw::IDCANCEL);
    });
    dlg.DoModal(); // how the console ended does not matter
    return false;
}
