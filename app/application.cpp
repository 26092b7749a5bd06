#include "application.h"

#include "console_dialog.h"

#include <QApplication>
#include <QStyleFactory>

bool CQBE2650_CAN_UtilityApp::InitInstance() {
    // The classic, unthemed look of the controls.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) QApplication::setStyle(style);

    // The settings key name; nothing is ever stored under it.
    QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));

    CQBE2650_CAN_UtilityDlg dlg;
    dlg.DoModal(); // how the console ended does not matter
    return false;
}
