// SPDX-License-Identifier: MIT
// What a wire bus (wire_bus.h) adds to a connection of the virtual bus backend: a send
// that waits in a mailbox for its frame's end on the bus's clock, a receiver's part in
// ending frames, and the controller's state, listen-only mode, restart and faults.
#include "virtual_bus.h"

#include <algorithm>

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
}

SendResult VirtualBus::sendOnWire(const Frame& frame) {
    const int rate = ownRate();
    uint64_t serial = 0, deadline = 0;
    // Read under the bus lock: whoever ends our frame later changes it, so that the
    // wait below does not sleep through it.
    uint32_t word = 0;
    uint64_t wakeAt = 0;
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
        const bool taken = !listenOnly && s.enqueue(self_, toWire(frame), now, serial);
        if (taken) s.advance(rate, now, given);
        wakeGiven(given);
        pendingWake_.fetch_or(s.acknowledged(), std::memory_order_relaxed);
        if (lost() || listenOnly) return SendResult::Failed;
        if (!taken) return SendResult::BufferFull;
        deadline = now + kSendWaitBits * bitNs(rate);
        wakeAt = wireWakeAt(serial, now, deadline);
        word = bus_->wakeWord.load();
    }
    for (;;) {
        uint64_t now = busClockNs();
        if (now < deadline && !unusable()) waitOnBusClock(&bus_->wakeWord, word, wakeAt, nodeBit(self_));
        if (lost()) return SendResult::Failed;
        WakeAfter wake(*this);
        BusLock lock = busLock();
        if (!lock) return SendResult::Pending;
        if (lost()) return SendResult::Failed;
        now = busClockNs();
        driveLocked(rate);
        WireSchedule s = schedule();
        if (s.acked(self_, serial)) return SendResult::Sent;
        // Closing: the frame is taken back unless it is on the bus now (shutdown
        // waits for this call, so the node is still there).
        if (gate_.stopped()) return s.withdraw(self_, serial) ? SendResult::Failed : SendResult::Pending;
        if (!s.waiting(self_, serial) || now >= deadline) return SendResult::Pending;
        wakeAt = wireWakeAt(serial, now, deadline);
        word = bus_->wakeWord.load();
    }
}

uint64_t VirtualBus::wireWakeAt(uint64_t serial, uint64_t now, uint64_t deadline) {
    const WireSchedule s = schedule();
    const uint64_t due = s.deliveryDue(ownRate());
    return s.onBus(self_, serial) && due > now && due < deadline ? due : deadline;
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
