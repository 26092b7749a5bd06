#include "application.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (!theApp.InitInstance()) return 0;
    return QApplication::exec();
}
