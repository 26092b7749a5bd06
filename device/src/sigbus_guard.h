// SPDX-License-Identifier: MIT
// A file cut short under its mapping (another process of the user truncated it) turns
// every access past its new end into SIGBUS. The handler below takes the faults inside
// a bus mapping: it puts private zero pages in the mapping's place, so the access and
// every later one touch memory of this process alone, and marks the bus lost, so that
// every call on it fails from then on. Other SIGBUS signals go to the handler that was
// there before.
#pragma once

#include <atomic>
#include <cstdint>

namespace qbe::can::vbus {

struct MappedBus {
    std::atomic<uintptr_t> base{0};
    std::atomic<bool> lost{false};
};

// Watches the mapping of a bus at `bus` (installing the handler the first time); null
// when more buses are open than watched: that one is not.
MappedBus* watchMapping(void* bus);
void unwatchMapping(MappedBus* m);

} // namespace qbe::can::vbus
