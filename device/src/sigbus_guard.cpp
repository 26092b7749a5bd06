// SPDX-License-Identifier: MIT
// The SIGBUS handler that guards the mappings of bus files (see sigbus_guard.h).
#include "sigbus_guard.h"

#include "bus_file.h"

#include <csignal>
#include <mutex>
#include <sys/mman.h>

namespace qbe::can::vbus {
namespace {

constexpr int kWatchedMappings = 16;
MappedBus g_mapped[kWatchedMappings];
struct sigaction g_previousSigbus {};
std::once_flag g_sigbusInstalled;

void onSigbus(int sig, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (MappedBus& m : g_mapped) {
        const uintptr_t base = m.base.load();
        if (base != 0 && address >= base && address - base < sizeof(BusFile)) {
            m.lost.store(true);
            ::mmap(reinterpret_cast<void*>(base), sizeof(BusFile), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            return;
        }
    }
    if (g_previousSigbus.sa_flags & SA_SIGINFO) {
        g_previousSigbus.sa_sigaction(sig, info, context);
    } else if (g_previousSigbus.sa_handler == SIG_DFL) {
        ::signal(sig, SIG_DFL); // the fault repeats on return, now with the default action
        ::raise(sig);
    } else if (g_previousSigbus.sa_handler != SIG_IGN) {
        g_previousSigbus.sa_handler(sig);
    }
}

} // namespace

MappedBus* watchMapping(void* bus) {
    std::call_once(g_sigbusInstalled, [] {
        struct sigaction action {};
        action.sa_sigaction = onSigbus;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previousSigbus);
    });
    for (MappedBus& m : g_mapped) {
        uintptr_t free = 0;
        if (m.base.compare_exchange_strong(free, reinterpret_cast<uintptr_t>(bus))) {
            m.lost.store(false);
            return &m;
        }
    }
    return nullptr; // more buses open than watched: this one is not
}

void unwatchMapping(MappedBus* m) {
    if (m) m->base.store(0);
}

} // namespace qbe::can::vbus
