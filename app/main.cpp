// SPDX-License-Identifier: MIT
// The program: a window system for the console, which runs until it closes.
#include "application.h"

#include <QApplication>
#include <fontconfig/fontconfig.h>
#include <system_error>
#include <thread>

int main(int argc, char* argv[]) {
    // Loading the font configuration takes milliseconds, and nothing needs it before the
    // console's first text: it loads on a thread of its own while the application
    // connects to the display, and the window system finds it loaded. Without the thread
    // it loads when first needed, as it would anyway.
    std::thread fonts;
    try {
        fonts = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
    }
    QApplication app(argc, argv);
    if (fonts.joinable()) fonts.join();
    CQBE2650_CAN_UtilityApp application;
    application.InitInstance(); // always false: the program ends with the console
    return 0;
}
