// SPDX-License-Identifier: MIT
// The order of a dump of several bindings: one stream in the order of the frames' bus
// times. A frame is held until every other port has shown that it has nothing earlier to
// come (a frame of its own at that time or later, or an empty queue looked at since). A
// port whose thread has not been heard of for kHoldNs (starved, or stuck) holds up no
// one; a thread that waits for its turn (the output's lock, whose holder may wait for
// the output's reader) is not such a port, however long it waits. Bus times are the
// frames'; how long a port went unheard of is told by the caller's clock of turns
// (`nowNs` of heard() and next()), which need not be a clock of the bus.
#pragma once

#include "QBE2650_CAN.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

namespace qbe::tool {

class BusTimeMerge {
  public:
    // How long a port's thread may go unheard of before the frames of the others stop
    // waiting for it.
    static constexpr uint64_t kHoldNs = 1'000'000'000;
    // A frame taken from a port may have been on its bus up to this long before the port
    // last looked empty (its sender stamps it, then delivers it).
    static constexpr uint64_t kLateNs = 20'000'000;

    struct Held {
        uint64_t timeNs;
        uint64_t order; // frames of one time keep the order they were taken in
        size_t port;
        CAN_MSG msg;
        bool operator>(const Held& o) const { return timeNs != o.timeNs ? timeNs > o.timeNs : order > o.order; }
    };

    // `nowNs`: the clock of turns, now; every port counts as heard of then.
    BusTimeMerge(size_t ports, uint64_t nowNs);

    // From the port's own thread, without the caller's lock: it is about to wait for it.
    void waitingForTurn(size_t port);

    // The rest under the caller's lock, which orders the output too.
    // The port's thread has its turn at `nowNs`.
    void heard(size_t port, uint64_t nowNs);
    // A frame taken from the port, on its bus at `timeNs`: held until its turn.
    void hold(size_t port, const CAN_MSG& msg, uint64_t timeNs);
    // A frame taken from the port at `timeNs` that is not shown: the port has come that far.
    void reached(size_t port, uint64_t timeNs);
    // The port's queue was empty when looked at, at `lookedAtNs`.
    void empty(size_t port, uint64_t lookedAtNs);
    // The earliest frame held, when its turn has come at `nowNs`; false when none has.
    bool next(uint64_t nowNs, Held& out);
    // At the end: the earliest frame held, whatever the other ports; false when none is.
    bool drain(Held& out);

  private:
    // Whether each port that may still have a frame before `timeNs` has gone unheard of
    // for kHoldNs at `nowNs` without waiting for its turn.
    bool nobodyToWaitFor(uint64_t timeNs, uint64_t nowNs) const;

    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
    uint64_t order_ = 0;
    std::vector<uint64_t> seenUpTo_; // per port: no frame earlier than this is still to come
    // Per port, written outside the caller's lock: when its thread last had its turn, and
    // whether it waits for one now.
    struct Heard {
        std::atomic<uint64_t> atNs{0};
        std::atomic<bool> waiting{false};
    };
    std::unique_ptr<Heard[]> heard_;
};

} // namespace qbe::tool
