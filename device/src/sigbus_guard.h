// SPDX-License-Identifier: MIT
// A file cut short under its mapping (another process of the user truncated it) turns
// every access past its new end into SIGBUS. The library's handler takes the faults
// inside a bus mapping: it moves private zero pages, made when the bus was mapped, into
// the mapping's place, so the access and every later one touch memory of this process
// alone, and marks the bus lost, so that every call on it fails from then on.
//
// Every other SIGBUS goes where it would have gone without the library: to the handler
// that was there before, called as the kernel calls it (SA_SIGINFO or not, its sa_mask
// and SA_NODEFER applied, SA_RESETHAND once), or to the default action when that was
// SIG_DFL or SIG_IGN (a fault cannot be ignored; a SIGBUS sent by kill() with SIG_IGN
// is). The handler makes one system call (the move) and touches nothing but the table
// of mappings. The library is linked with -z nodelete, so that the handler stays valid
// after dlclose().
#pragma once

#include <atomic>
#include <cstdint>

namespace qbe::can::vbus {

// An entry of the handler's table. It belongs to one bus from watchMapping() until
// unwatchMapping() has taken everything of that bus out of it (`taken`).
struct MappedBus {
    std::atomic<bool> taken{false};
    std::atomic<uintptr_t> base{0};
    std::atomic<uintptr_t> spare{0}; // the zero pages that take the mapping's place
    std::atomic<bool> lost{false};
};

// Watches the mapping of a bus at `bus` (installing the handler the first time); null
// when it cannot be watched (no memory for the spare pages or for the table): the bus
// must not be used then. The table grows as buses are mapped, never shrinks, and its
// entries are used again.
MappedBus* watchMapping(void* bus);
void unwatchMapping(MappedBus* m);
// What the handler does on a fault inside the mapping, for a bus whose file was found cut
// short otherwise (by its size): lost, its mapping this process's own pages from now on.
void markLost(MappedBus* m);

#ifdef QBE_CAN_TEST_HOOKS
// Test builds only (never the library that is shipped): unwatchMapping() calls `pause`
// between taking the entry's mapping out of the handler's sight and giving the entry
// up, so that a test can hold a closing thread there while another opens a port.
void setUnwatchPause(void (*pause)());
#endif

} // namespace qbe::can::vbus
