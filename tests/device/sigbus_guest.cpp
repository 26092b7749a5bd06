// SPDX-License-Identifier: MIT
// A host program that meets SIGBUS on a mapping of its own (a file cut short under it),
// with or without the device library loaded and connected, for the fault suite, which
// compares the two runs: the library must not change what the host gets.
//
//   sigbus_guest LIBRARY CASE with|without
//
// Writes one letter per call of its own handler ('h', then 'm' when the handler's mask
// held what the kernel gives it, else '!'), "recovered" when its handler jumped out of
// the fault, "ignored" when a SIGBUS sent to it did nothing; or dies of the signal.
#include "QBE2650_CAN.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

sigjmp_buf g_recover;
bool g_jumpOut = true;
bool g_noDefer = false;

void say(const char* text) {
    ssize_t ignored = ::write(STDOUT_FILENO, text, std::strlen(text));
    (void)ignored;
}

// The handler's mask holds SIGUSR1 (its sa_mask) and SIGBUS unless SA_NODEFER.
void checkMask() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    const bool ok = sigismember(&now, SIGUSR1) == 1 && (sigismember(&now, SIGBUS) == 1) != g_noDefer;
    say(ok ? "m" : "!");
}

void plainHandler(int) {
    say("h");
    checkMask();
    if (g_jumpOut) siglongjmp(g_recover, 1);
}

void infoHandler(int, siginfo_t* info, void*) {
    say(info->si_code > 0 ? "h" : "s");
    checkMask();
    if (g_jumpOut) siglongjmp(g_recover, 1);
}

void install(bool withInfo, int extraFlags) {
    struct sigaction a {};
    if (withInfo)
        a.sa_sigaction = infoHandler;
    else
        a.sa_handler = plainHandler;
    a.sa_flags = (withInfo ? SA_SIGINFO : 0) | extraFlags;
    sigemptyset(&a.sa_mask);
    sigaddset(&a.sa_mask, SIGUSR1);
    g_noDefer = (extraFlags & SA_NODEFER) != 0;
    sigaction(SIGBUS, &a, nullptr);
}

void* g_library = nullptr;

void connectLibrary(const char* path) {
    g_library = dlopen(path, RTLD_NOW);
    if (!g_library) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        _exit(10);
    }
    auto connect = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(g_library, "CAN_Connect"));
    if (!connect || connect(CAN_PORT_1) != CAN_OK) _exit(11);
}

void unloadLibrary() {
    auto disconnect = reinterpret_cast<int32_t (*)()>(dlsym(g_library, "CAN_Disconnect"));
    disconnect();
    dlclose(g_library);
}

// Reads a page of a file that was cut short under its mapping.
void faultOnOwnMapping() {
    char name[] = "/tmp/qbe-sigbus-guest-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) _exit(12);
    auto* p = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) _exit(12);
    if (sigsetjmp(g_recover, 1) == 0) {
        (void)p[0];
        say("no fault");
    } else {
        say("recovered");
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string which = argv[2];
    const bool with = std::string(argv[3]) == "with";
    // The library comes after the host's own handling, but in one case, where the host
    // replaces the library's handler with its own.
    const bool libraryFirst = which == "handler-after";
    if (with && libraryFirst) connectLibrary(argv[1]);
    if (which == "ignore" || which == "ignore-sent") {
        std::signal(SIGBUS, SIG_IGN);
    } else if (which == "handler-before" || which == "handler-after") {
        install(true, 0);
    } else if (which == "plain-handler") {
        install(false, 0);
    } else if (which == "nodefer") {
        install(true, SA_NODEFER);
    } else if (which == "resethand") {
        g_jumpOut = false; // returns: the access repeats, now with the default action
        install(true, SA_RESETHAND);
    } else if (which == "blocked") {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
    } else if (which != "default" && which != "dlclose") {
        return 2;
    }
    if (with && !libraryFirst) connectLibrary(argv[1]);
    if (with && which == "dlclose") unloadLibrary();
    if (which == "ignore-sent") {
        ::raise(SIGBUS);
        say("ignored");
        return 0;
    }
    faultOnOwnMapping();
    return 0;
}
