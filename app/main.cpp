// The program: a window system for the console, which runs until it closes.
#include "application.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    CQBE2650_CAN_UtilityApp application;
    application.InitInstance(); // always false: the program ends with the console
    return 0;
}
