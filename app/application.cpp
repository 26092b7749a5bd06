// SPDX-License-Identifier: MIT
#include "application.h"

#include "console_dialog.h"
#include "qbe_version.h"

#include <QApplication>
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
    dlg.DoModal(); // how the console ended does not matter
    return false;
}
