// SPDX-License-Identifier: MIT
// The yardstick of the console's start-up (startup_map): a Qt dialog with one label and
// nothing else, started the same way the console is.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("A bare dialog")));
    return dialog.exec();
}
