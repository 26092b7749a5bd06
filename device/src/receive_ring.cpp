// SPDX-License-Identifier: MIT
// The receive ring's rules (receive_ring.h).
#include "receive_ring.h"
#include "bus_lock.h"

#include <cstring>

namespace qbe::can::vbus {

bool pushRecord(Node& n, const WireFrame& record) {
    // The owner's `tail` is read only when the ring looks full, which keeps its cache
    // line from moving to the sender at every frame.
    const uint32_t head = n.head.load(std::memory_order_relaxed);
    if (head - n.tailSeen >= kRingFrames) {
        n.tailSeen = n.tail.load(std::memory_order_acquire);
        if (head - n.tailSeen >= kRingFrames) {
            n.dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    n.ring[head & (kRingFrames - 1)] = record;
    n.head.store(head + 1, std::memory_order_release);
    return true;
}

bool claimWakeUp(Node& n) {
    return n.sleepers.load(std::memory_order_relaxed) != 0 && n.wakeDue.load(std::memory_order_relaxed) != 0 &&
           n.wakeDue.exchange(0) != 0;
}

void wakeNodes(BusFile& bus, uint32_t bits) {
    bus.wakeWord.fetch_add(1);
    futexWakeBits(&bus.wakeWord, bits);
}

void RingReader::reset(Node& n) {
    n.dropped.store(0);
    n.sleepers.store(0);
    n.wakeDue.store(0);
    n.tail.store(n.head.load());
    n.tailSeen = n.tail.load();
    headSeen_ = n.tailSeen;
    broken_.store(0);
    cleared_.store(0);
}

bool RingReader::pop(Node& n, Frame& frame) {
    for (;;) {
        const uint32_t tail = n.tail.load(std::memory_order_relaxed);
        if (headSeen_ == tail) {
            headSeen_ = n.head.load(std::memory_order_acquire);
            if (headSeen_ == tail) return false;
        }
        if (headSeen_ - tail > kRingFrames) {
            n.tail.store(headSeen_, std::memory_order_release);
            continue;
        }
        WireFrame record;
        std::memcpy(&record, &n.ring[tail & (kRingFrames - 1)], sizeof record);
        n.tail.store(tail + 1, std::memory_order_release);
        if (fromWire(record, frame)) return true;
        broken_.fetch_add(1, std::memory_order_relaxed);
    }
}

uint32_t RingReader::clear(Node& n) {
    const uint32_t tail = n.tail.load(std::memory_order_relaxed);
    headSeen_ = n.head.load(std::memory_order_acquire);
    n.tail.store(headSeen_, std::memory_order_release);
    const uint32_t dropped = headSeen_ - tail <= kRingFrames ? headSeen_ - tail : 0;
    cleared_.fetch_add(dropped, std::memory_order_relaxed);
    return dropped;
}

bool RingReader::announceSleep(const BusFile& bus, Node& n, uint32_t& word) {
    // Said before the last look at the ring: a sender that publishes a frame after that
    // look sees a sleeper and wakes it; one that bumps the word before the sleep makes
    // the wait return at once.
    word = bus.wakeWord.load();
    n.wakeDue.store(1);
    n.sleepers.fetch_add(1);
    return n.head.load(std::memory_order_seq_cst) == n.tail.load(std::memory_order_relaxed);
}

void RingReader::endSleep(Node& n) {
    n.sleepers.fetch_sub(1);
}

void waitForFrames(BusFile& bus, int slot, uint32_t word, long timeoutNs) {
    futexWaitBits(&bus.wakeWord, word, timeoutNs, nodeBit(slot));
}

} // namespace qbe::can::vbus
