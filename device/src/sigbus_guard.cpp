// SPDX-License-Identifier: MIT
// The SIGBUS handler that guards the mappings of bus files (see sigbus_guard.h).
#include "sigbus_guard.h"

#include "bus_file.h"

#include <csignal>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qbe::can::vbus {
namespace {

// The table: chunks of entries, linked as they are added and never freed, so that the
// handler walks them without a lock.
constexpr int kChunkEntries = 64;
struct Chunk {
    MappedBus entries[kChunkEntries];
    std::atomic<Chunk*> next{nullptr};
};
Chunk g_first;
struct sigaction g_previousSigbus {};
std::once_flag g_sigbusInstalled;

// Whether the signal came from a fault (the kernel's own codes are above 0; kill(),
// sigqueue() and tgkill() give 0 or less).
bool fromFault(const siginfo_t* info) {
    return info->si_code > 0;
}

// The default action: a fault repeats when the handler returns and is then fatal; a
// sent signal is raised again (it waits until the handler returns).
void defaultAction(int sig, const siginfo_t* info) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (!fromFault(info)) ::raise(sig);
}

void passOn(int sig, siginfo_t* info, void* context) {
    const struct sigaction previous = g_previousSigbus;
    if (previous.sa_handler == SIG_IGN && !(previous.sa_flags & SA_SIGINFO)) {
        if (fromFault(info)) defaultAction(sig, info);
        return;
    }
    if (previous.sa_handler == SIG_DFL && !(previous.sa_flags & SA_SIGINFO)) {
        defaultAction(sig, info);
        return;
    }
    if (previous.sa_flags & SA_RESETHAND) { // called once, as the kernel would
        g_previousSigbus.sa_flags = 0;
        g_previousSigbus.sa_handler = SIG_DFL;
    }
    // The mask the kernel gives the handler: the thread's, its sa_mask, and the signal
    // itself unless SA_NODEFER.
    sigset_t mask, before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    mask = before;
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&previous.sa_mask, s) == 1) sigaddset(&mask, s);
    if (previous.sa_flags & SA_NODEFER)
        sigdelset(&mask, sig);
    else
        sigaddset(&mask, sig);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (previous.sa_flags & SA_SIGINFO)
        previous.sa_sigaction(sig, info, context);
    else
        previous.sa_handler(sig);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Marks the bus lost and moves the spare pages into its mapping at `base`. Another
// thread may be moving them already: an access that faults meanwhile repeats until it has.
void takeOver(MappedBus& m, uintptr_t base) {
    m.lost.store(true);
    if (const uintptr_t spare = m.spare.exchange(0); spare != 0)
        ::syscall(SYS_mremap, spare, sizeof(BusFile), sizeof(BusFile), MREMAP_MAYMOVE | MREMAP_FIXED, base);
}

void onSigbus(int sig, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (fromFault(info))
        for (Chunk* chunk = &g_first; chunk; chunk = chunk->next.load())
        for (MappedBus& m : chunk->entries) {
            const uintptr_t base = m.base.load();
            if (base != 0 && address >= base && address - base < sizeof(BusFile)) {
                takeOver(m, base);
                return;
            }
        }
    passOn(sig, info, context);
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
    void* spare = ::mmap(nullptr, sizeof(BusFile), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (spare == MAP_FAILED) return nullptr;
    for (Chunk* chunk = &g_first;;) {
        for (MappedBus& m : chunk->entries)
            if (!m.taken.exchange(true)) {
                // Ours alone now; the handler matches it once its base is there.
                m.lost.store(false);
                m.spare.store(reinterpret_cast<uintptr_t>(spare));
                m.base.store(reinterpret_cast<uintptr_t>(bus));
                return &m;
            }
        Chunk* next = chunk->next.load();
        if (!next) { // every entry taken: a chunk more (another thread may add one first)
            void* memory = ::mmap(nullptr, sizeof(Chunk), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED) break;
            Chunk* added = new (memory) Chunk;
            if (chunk->next.compare_exchange_strong(next, added)) {
                next = added;
            } else {
                ::munmap(memory, sizeof(Chunk));
            }
        }
        chunk = next;
    }
    ::munmap(spare, sizeof(BusFile));
    return nullptr;
}

void markLost(MappedBus* m) {
    if (!m) return;
    if (const uintptr_t base = m->base.load(); base != 0)
        takeOver(*m, base);
    else
        m->lost.store(true);
}

#ifdef QBE_CAN_TEST_HOOKS
namespace {
std::atomic<void (*)()> g_unwatchPause{nullptr};
}
void setUnwatchPause(void (*pause)()) {
    g_unwatchPause.store(pause);
}
#endif

// Out of the handler's sight first, then the spare pages out of the entry, and only then
// the entry given up: a bus that takes it meanwhile takes another one, and never finds
// this bus's pages in it or loses its own to this close.
void unwatchMapping(MappedBus* m) {
    if (!m) return;
    m->base.store(0);
#ifdef QBE_CAN_TEST_HOOKS
    if (auto pause = g_unwatchPause.load()) pause();
#endif
    const uintptr_t spare = m->spare.exchange(0);
    m->taken.store(false);
    if (spare != 0) ::munmap(reinterpret_cast<void*>(spare), sizeof(BusFile));
}

} // namespace qbe::can::vbus
