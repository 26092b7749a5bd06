// SPDX-License-Identifier: MIT
// The receive ring of a virtual bus node, as rules on the node's fields in the bus file
// (bus_file.h): senders push frames under the bus lock, the node's owner takes them and
// clears them without it, and the sleepers and wake-due flags decide whom a sender wakes.
// Nothing here takes a lock or reads a clock; the only system calls are the futex wait
// and wake at the end of this file.
//
// One producer at a time (the holder of the bus lock) writes a record, then publishes it
// by moving `head`; one consumer (the owner's RingReader, its calls serialised by the
// owner) reads the record at `tail`, then moves `tail`. Any process of the user can write
// over the file, so whatever the consumer reads is checked: a record that breaks the
// rules of a frame is dropped and counted as broken, and indices that cannot be (more
// frames waiting than the ring holds) empty the ring.
//
// Wake-ups cost a sender one system call at most per frame, however many receivers
// sleep, and none while they are awake: receivers sleep on one futex word of the bus
// (`wakeWord`), each node's threads with the node's own bit of the futex bitset, and
// each node saying that it sleeps with no wake-up on the way (`wakeDue`). A sender that
// has just handed frames to such nodes clears their flags (claimWakeUp), bumps the word
// and wakes exactly those nodes' bits in one call (wakeNodes); later frames wake none of
// them until they sleep again, and nodes that got nothing sleep on.
#pragma once

#include "bus_file.h"

#include <atomic>
#include <cstdint>

namespace qbe::can::vbus {

// The futex bit of node slot `slot`.
inline uint32_t nodeBit(int slot) { return 1u << slot; }

// Sender side, under the bus lock: puts the record in the node's ring and publishes it;
// false when the ring is full (an overrun, counted in the node's `dropped`).
bool pushRecord(Node& n, const WireFrame& record);

// Sender side, after the heads of the rings it pushed to were published and a full
// fence: whether node n has a receiver asleep with no wake-up on the way. True once per
// sleep: the flag is cleared, and the caller wakes the node (wakeNodes).
bool claimWakeUp(Node& n);

// Wakes the receivers of the nodes in `bits`. The word changes first, so that a
// receiver between its last look at its ring and its sleep does not sleep.
void wakeNodes(BusFile& bus, uint32_t bits);

// The owner's side of one node's ring. reset(), pop() and clear() are serialised by the
// owner; announceSleep(), endSleep() and counts() touch only atomics and may be called
// from any of the owner's threads at once.
class RingReader {
  public:
    // Joining: the ring starts empty (what it held belongs to the slot's last owner),
    // with no receiver asleep; its counts (the node's `dropped`, this reader's) start
    // at zero.
    void reset(Node& n);

    // Takes the oldest frame; false when the ring is empty. A record that breaks the
    // rules of a frame is dropped and counted as broken. Indices that cannot be (more
    // frames waiting than the ring holds) were written by another process: the ring is
    // emptied and nothing is counted, since what it held cannot be known.
    bool pop(Node& n, Frame& frame);

    // Drops every frame waiting (Clear Receive FIFO) and counts them as cleared; returns
    // how many. Frames pushed after the look at the head stay.
    uint32_t clear(Node& n);

    // Before a receiver sleeps: says that it sleeps with a wake-up due, then takes its
    // last look at the ring. Returns true when the ring is empty, with `word` set to the
    // value of the bus's wake word to sleep on (waitForFrames); false when frames came.
    // Either way the receiver calls endSleep() afterwards.
    bool announceSleep(const BusFile& bus, Node& n, uint32_t& word);
    void endSleep(Node& n);

    // Frames this reader dropped since reset(): broken records, and frames cleared.
    struct Counts {
        uint64_t broken = 0;
        uint64_t cleared = 0;
    };
    Counts counts() const { return {broken_.load(std::memory_order_relaxed), cleared_.load(std::memory_order_relaxed)}; }

  private:
    uint32_t headSeen_ = 0; // the last look at the ring's head
    std::atomic<uint64_t> broken_{0};
    std::atomic<uint64_t> cleared_{0};
};

// Sleeps, as a receiver of node `slot`, while the bus's wake word holds `word`, for at
// most timeoutNs.
void waitForFrames(BusFile& bus, int slot, uint32_t word, long timeoutNs);

} // namespace qbe::can::vbus
