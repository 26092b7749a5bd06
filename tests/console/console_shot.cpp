// SPDX-License-Identifier: MIT
// Renders the console, as it looks after start-up, to a PNG file.
// Usage: console_shot [out.png]   (or the path in QBE_CONSOLE_PNG)
// Without a display (and without QT_QPA_PLATFORM) it renders on the offscreen platform.
#include "can_double.h"
#include "console_dialog.h"

#include <QApplication>
#include <QPixmap>
#include <QStyleFactory>
#include <QtTest>
#include <cstdio>

int main(int argc, char* argv[]) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY") &&
        !qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : qEnvironmentVariable("QBE_CONSOLE_PNG");
    if (path.isEmpty()) {
        std::fprintf(stderr, "usage: console_shot OUT.png (or set QBE_CONSOLE_PNG)\n");
        return 2;
    }
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows"))) QApplication::setStyle(style);

    CQBE2650_CAN_UtilityDlg dlg;
    if (!dlg.Create()) return 1;
    dlg.show();
    if (!QTest::qWaitForWindowExposed(&dlg)) {
        std::fprintf(stderr, "console_shot: the console was not shown\n");
        return 1;
    }
    QCoreApplication::processEvents();
    if (!dlg.grab().save(path, "PNG")) {
        std::fprintf(stderr, "console_shot: cannot write %s\n", qPrintable(path));
        return 1;
    }
    std::printf("%s\n", qPrintable(path));
    return 0;
}
