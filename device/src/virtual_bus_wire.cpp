// SPDX-License-Identifier: MIT
// What a wire bus (wire_bus.h) adds to a connection of the virtual bus backend: a send
// that answers from the bus's schedule at once, the transmit driver that ends its
// frames when nobody else does, a receiver's part in ending frames, and the
// controller's state, listen-only mode, restart and faults.
#include "virtual_bus.h"

#include <algorithm>
#include <csignal>

namespace qbe::can::vbus {

bool VirtualBus::controllerState(ControllerState& state) {
    return underBusLock([&] {
        FaultConfinement f = bus_->wire.nodes[self_].confinement;
        f.bound();
        if (!wire_) f = FaultConfinement{};
        static constexpr int32_t kStates[] = {CAN_STATE_ERROR_ACTIVE, CAN_STATE_ERROR_WARNING,
                                              CAN_STATE_ERROR_PASSIVE, CAN_STATE_BUS_OFF};
        state.state = kStates[static_cast<int>(f.state())];
        state.txErrors = f.tec;
        state.rxErrors = f.rec;
        return true;
    });
}

bool VirtualBus::setListenOnly(bool on) {
    return underBusLock([&] {
        bus_->wire.nodes[self_].listenOnly = on ? 1 : 0;
        if (wire_)
            driveLocked(ownNode().bitRate); // our frames may go now, or no longer
        else if (!on)
            sendPendingOfOthers(ownNode().bitRate); // we acknowledge from now on
        return true;
    });
}

bool VirtualBus::setRestart(int32_t ms) {
    return underBusLock([&] {
        NodeWire& w = bus_->wire.nodes[self_];
        w.restartMs = ms;
        if (ms >= 0 && w.confinement.busOff && w.restartAt == 0)
            w.restartAt = w.busOffAt + static_cast<uint64_t>(ms) * 1'000'000ull;
        if (wire_) driveLocked(ownNode().bitRate);
        return true;
    });
}

bool VirtualBus::restart() {
    return underBusLock([&] {
        if (!wire_) return false;
        NodeWire& w = bus_->wire.nodes[self_];
        w.confinement.bound();
        if (!w.confinement.busOff) return false;
        const uint64_t now = busClockNs();
        if (w.restartAt == 0 || w.restartAt > now) w.restartAt = now;
        driveLocked(ownNode().bitRate);
        return true;
    });
}

bool VirtualBus::controllerMode(ControllerMode& mode) {
    return underBusLock([&] {
        const NodeWire& w = bus_->wire.nodes[self_];
        mode.listenOnly = w.listenOnly != 0;
        mode.restartMs = static_cast<int32_t>(w.restartMs);
        return true;
    });
}

bool VirtualBus::setFault(const CAN_FAULT& fault) {
    auto call = enter();
    if (!call) return false;
    WakeAfter wake(*this);
    BusLock lock = busLock();
    if (!lock || lost() || !wire_) return false;
    const int rate = ownNode().bitRate;
    driveLocked(rate);
    WireSchedule s = schedule();
    const uint64_t now = busClockNs();
    const uint32_t share = fault.Share == 0 ? 1000 : fault.Share;
    switch (fault.Kind) {
    case CAN_FAULT_DOMINANT: {
        uint32_t given = 0;
        s.holdDominant(rate, now, uint64_t{fault.DurationUs} * 1000, given);
        wakeGiven(given);
        break;
    }
    case CAN_FAULT_OFF: s.setFault(rate, kFaultNone, 0, 0, 0, 0, 0, now); break;
    default:
        s.setFault(rate,
                   fault.Kind == CAN_FAULT_DESTROY ? kFaultDestroy
                   : fault.Kind == CAN_FAULT_NO_ACK ? kFaultNoAck
                                                    : kFaultBusOff,
                   static_cast<uint32_t>(fault.Error), fault.ID, fault.Mask, fault.Count, share, now);
    }
    driveLocked(rate);
    return !lost();
}

void VirtualBus::driveLocked(int rate) {
    if (rate < 0 || rate >= kBitRateCodes) return;
    uint32_t given = 0;
    WireSchedule s = schedule();
    s.advance(rate, busClockNs(), given);
    wakeGiven(given);
    pendingWake_.fetch_or(s.acknowledged(), std::memory_order_relaxed); // their senders
    wakeDrivers(rate);
}

SendResult VirtualBus::sendOnWire(const Frame& frame) {
    const int rate = ownRate();
    bool taken = false;
    SendResult result = SendResult::Failed;
    {
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return SendResult::Failed;
        const auto clock = Clock::now();
        if (clock - lastReap_ >= kReapInterval) {
            reapDeadNodes();
            lastReap_ = clock;
        }
        const uint64_t now = busClockNs();
        WireSchedule s = schedule();
        uint32_t given = 0;
        s.advance(rate, now, given);
        const bool listenOnly = s.node(self_).listenOnly != 0;
        uint64_t serial = 0;
        taken = !listenOnly && s.enqueue(self_, toWire(frame), now, serial);
        if (taken) s.advance(rate, now, given);
        wakeGiven(given);
        pendingWake_.fetch_or(s.acknowledged(), std::memory_order_relaxed);
        if (taken) wakeDrivers(rate, true);
        // The schedule answers now: the frame went on the bus at once and is acknowledged,
        // or it waits in its mailbox (the bus busy, frames of ours before it, nobody to
        // acknowledge, a fault, bus-off) and goes out when it can.
        if (lost() || listenOnly) return SendResult::Failed;
        result = !taken ? SendResult::BufferFull : s.goesThrough(self_, serial) ? SendResult::Sent : SendResult::Pending;
    }
    if (taken) startDriver();
    return result;
}

int VirtualBus::transmitWaiting() {
    int waiting = -1;
    const bool known = underBusLock([&] {
        waiting = static_cast<int>(mailboxes(ownNode()));
        return true;
    });
    return known ? waiting : -1;
}

bool VirtualBus::awaitTransmit(Clock::duration upTo) {
    if (!wire_) return false;
    auto call = enter();
    if (!call) return true;
    uint32_t word = 0;
    uint64_t until = busClockNs() + static_cast<uint64_t>(std::chrono::nanoseconds(upTo).count());
    {
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock || lost()) return true;
        driveLocked(ownNode().bitRate);
        if (mailboxes(ownNode()) < kMailboxes) return true;
        // Our frames end (whoever ends them wakes us: WireSchedule::acknowledged()), or
        // the next moment of the schedule comes.
        const uint64_t due = schedule().deliveryDue(ownRate());
        if (due != 0) until = std::min(until, due);
        word = bus_->wakeWord.load();
    }
    if (!unusable()) waitOnBusClock(&bus_->wakeWord, word, until, nodeBit(self_));
    return true;
}

void VirtualBus::wakeDrivers(int rate, bool always) {
    if (rate < 0 || rate >= kBitRateCodes) return;
    const bool due = schedule().deliveryDue(rate) != 0;
    uint32_t toWake = 0;
    for (int i = 0; i < kNodes; ++i) {
        NodeWire& w = bus_->wire.nodes[i];
        const Node& n = bus_->nodes[i];
        if (!w.driverWaits || !n.inUse || n.bitRate != rate) continue;
        if ((i == self_ && always) || (due && mailboxes(n) > 0)) {
            w.driverWaits = 0;
            toWake |= nodeBit(i);
        }
    }
    driverWakes_.fetch_or(toWake, std::memory_order_relaxed);
}

namespace {

// A driver that nobody needs sleeps this long between looks at whether it should end
// (its shutdown wakes it at once).
constexpr uint64_t kDriverIdleNs = 1'000'000'000;
// A driver brings the bus up to a moment that a receiver of some node took on itself
// this much later, should that receiver not come (well within kMaxLagNs).
constexpr uint64_t kDriverGraceNs = 1'000'000;

} // namespace

void* VirtualBus::runDriver(void* bus) {
    static_cast<VirtualBus*>(bus)->driverLoop();
    return nullptr;
}

void VirtualBus::startDriver() {
    // Every send that a mailbox took comes here: once the thread runs, it costs a load.
    if (driverRunning_.load(std::memory_order_acquire) || driverStop_.load()) return;
    std::lock_guard lock(driverMutex_);
    if (driverRunning_.load() || driverStop_.load()) return;
    // Only the library's own signals reach it: a program that takes its signals with
    // sigwait (Ctrl+C, say) gets them there, never on this thread.
    sigset_t all, before;
    sigfillset(&all);
    for (int s : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGTRAP})
        sigdelset(&all, s);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    driverRunning_ = ::pthread_create(&driver_, nullptr, runDriver, this) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void VirtualBus::stopDriver() {
    std::lock_guard lock(driverMutex_);
    driverStop_.store(true);
    if (!driverRunning_) return;
    if (bus_ && self_ >= 0) wakeWord32(&bus_->wire.nodes[self_].driverWake);
    ::pthread_join(driver_, nullptr);
    driverRunning_ = false;
}

void VirtualBus::driverLoop() {
    while (!driverStop_.load()) {
        uint32_t word = 0;
        uint64_t until = 0; // 0: until woken
        uint32_t* wakeAt = nullptr;
        {
            auto call = enter();
            if (!call) return;
            WakeAfter wake(*this);
            BusLock lock = busLock();
            if (lost()) return;
            NodeWire& w = bus_->wire.nodes[self_];
            wakeAt = &w.driverWake;
            word = std::atomic_ref<uint32_t>(w.driverWake).load();
            if (!lock) {
                until = busClockNs() + kDriverGraceNs; // the holder is slow: look again soon
            } else {
                const int rate = ownNode().bitRate;
                driveLocked(rate);
                const uint64_t due = rate >= 0 && rate < kBitRateCodes ? schedule().deliveryDue(rate) : 0;
                if (mailboxes(ownNode()) == 0 || due == 0) {
                    w.driverWaits = 1; // a send of ours, or a moment due, wakes us
                } else {
                    w.driverWaits = 0;
                    const bool claimed = bus_->wire.rates[rate].drivenEnd.load(std::memory_order_relaxed) == due;
                    until = due + (claimed ? kDriverGraceNs : 0);
                }
            }
        }
        if (driverStop_.load()) return;
        waitWord32(wakeAt, word, until != 0 ? until : busClockNs() + kDriverIdleNs);
    }
}

uint64_t VirtualBus::claimDelivery() {
    const int rate = ownRate();
    RateWire& r = bus_->wire.rates[rate];
    const uint64_t due = schedule().deliveryDue(rate);
    if (due == 0) return 0;
    uint64_t claimed = r.drivenEnd.load(std::memory_order_relaxed);
    if (claimed == due) return claimedDue_.load() == due ? due : 0;
    if (!r.drivenEnd.compare_exchange_strong(claimed, due)) return 0;
    claimedDue_.store(due);
    return due;
}

void VirtualBus::driveIfDue(uint64_t claimed) {
    const uint64_t now = busClockNs();
    const uint64_t end = schedule().deliveryDue(ownRate());
    const bool mine = claimed != 0 && now >= claimed;
    const bool overdue = end != 0 && now >= end + static_cast<uint64_t>(kWaitSliceNs);
    if (!mine && !overdue) return;
    WakeAfter wake(*this);
    BusLock lock = busLock();
    if (lock && !lost()) driveLocked(ownNode().bitRate);
}

} // namespace qbe::can::vbus
