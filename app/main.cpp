// SPDX-License-Identifier: MIT
// The program: a window system for the console, which runs until it closes.
#include "application.h"

#include <QApplication>
#include <fontconfig/fontconfig.h>
#include <pthread.h>
#include <sched.h>

namespace {

void* LoadFontConfiguration(void*) {
    FcInit();
    return nullptr;
}

// Starts the font configuration loading on a thread kept off the processor the program
// runs on now. A new thread is queued beside the one that made it, and the scheduler
// moves it away only after a while: till then the two would take turns on one processor
// while the others stand idle, and the connection to the display would wait for fonts
// it does not need. Returns false when no thread could be made.
bool StartLoadingFonts(pthread_t& thread) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    cpu_set_t others;
    CPU_ZERO(&others);
    const int here = sched_getcpu();
    bool elsewhere = false;
    if (here >= 0 && sched_getaffinity(0, sizeof others, &others) == 0 && CPU_ISSET(here, &others) &&
        CPU_COUNT(&others) > 1) {
        CPU_CLR(here, &others);
        elsewhere = pthread_attr_setaffinity_np(&attr, sizeof others, &others) == 0;
    }
    bool started = pthread_create(&thread, &attr, LoadFontConfiguration, nullptr) == 0;
    pthread_attr_destroy(&attr);
    // A processor set the system refuses (one taken offline meanwhile) is no reason to
    // go without the thread.
    if (!started && elsewhere) started = pthread_create(&thread, nullptr, LoadFontConfiguration, nullptr) == 0;
    return started;
}

} // namespace

int main(int argc, char* argv[]) {
    // Loading the font configuration takes milliseconds, and nothing needs it before the
    // console's first text: it loads on a thread of its own while the application
    // connects to the display, and the window system finds it loaded. Without the thread
    // it loads when first needed, as it would anyway.
    pthread_t fonts;
    const bool loading = StartLoadingFonts(fonts);
    QApplication app(argc, argv);
    if (loading) pthread_join(fonts, nullptr);
    CQBE2650_CAN_UtilityApp application;
    application.InitInstance(); // always false: the program ends with the console
    return 0;
}
