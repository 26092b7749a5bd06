// SPDX-License-Identifier: MIT
// The schedule of a virtual bus that models the wire (wire_bus.h).
#include "wire_bus.h"
#include "frame_bits.h"
#include "receive_ring.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <linux/can.h>
#include <linux/can/error.h>

namespace qbe::can::vbus {

uint64_t busClockNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return facts::nanoseconds(t);
}

uint64_t arbitrationKey(const WireFrame& f) {
    const uint64_t remote = (f.flags & kWireRemote) ? 1 : 0;
    if (!(f.flags & kWireExtended)) return (uint64_t{f.id & 0x7FFu} << 21) | (remote << 20);
    // Base identifier, then SRR and IDE (both recessive), the 18 more bits and RTR.
    return (uint64_t{(f.id >> 18) & 0x7FFu} << 21) | (1ull << 20) | (1ull << 19) | (uint64_t{f.id & 0x3FFFFu} << 1) |
           remote;
}

namespace {

// The kernel's protocol-error type and place of an error code (<linux/can/error.h>).
uint8_t protocolType(uint32_t code) {
    switch (code) {
    case CAN_ERROR_BIT_RECESSIVE: return CAN_ERR_PROT_BIT1;
    case CAN_ERROR_BIT_DOMINANT: return CAN_ERR_PROT_BIT0;
    case CAN_ERROR_STUFF: return CAN_ERR_PROT_STUFF;
    case CAN_ERROR_FORM: return CAN_ERR_PROT_FORM;
    default: return CAN_ERR_PROT_UNSPEC;
    }
}
uint8_t protocolLocation(uint32_t code) {
    return code == CAN_ERROR_CRC ? CAN_ERR_PROT_LOC_CRC_SEQ : CAN_ERR_PROT_LOC_DATA;
}

// A try that nobody acknowledges: the frame up to its ACK slot, then an error flag (6),
// the error delimiter (8) and the intermission (3), where a good frame has 11 bits
// after its ACK slot.
constexpr uint64_t kAckErrorExtraBits = 6 + 8 + 3 - 11;
// An error-passive node waits this long after its own frame before it starts another.
constexpr uint64_t kSuspendBits = 8;

uint32_t mailboxCount(const Node& n) { return std::min(n.mailboxCount, kMailboxes); }

} // namespace

void WireSchedule::errorFrame(int slot, uint32_t classes, const uint8_t (&data)[8], uint64_t atNs, uint32_t& given) {
    Node& n = bus_.nodes[slot];
    NodeWire& w = wire_.nodes[slot];
    classes |= CAN_ERR_CNT;
    if ((classes & w.errorFrames & CAN_ERR_MASK) == 0) return;
    WireFrame record{};
    record.id = classes & CAN_ERR_MASK;
    record.flags = kWireExtended | kWireError;
    record.dlc = CAN_ERR_DLC;
    std::memcpy(record.data, data, sizeof record.data);
    record.data[6] = static_cast<uint8_t>(std::min<uint32_t>(w.confinement.tec, 255));
    record.data[7] = static_cast<uint8_t>(std::min<uint32_t>(w.confinement.rec, 255));
    record.timeNs = atNs + static_cast<uint64_t>(wire_.clockOffset);
    if (pushRecord(n, record)) given |= nodeBit(slot);
}

void WireSchedule::busError(int slot, uint8_t type, uint8_t location, bool transmitting, uint64_t atNs,
                            uint32_t& given) {
    uint8_t data[8] = {};
    data[2] = static_cast<uint8_t>(type | (transmitting ? CAN_ERR_PROT_TX : 0));
    data[3] = location;
    errorFrame(slot, CAN_ERR_PROT | CAN_ERR_BUSERROR, data, atNs, given);
    reportState(slot, atNs, given);
}

void WireSchedule::ackError(int slot, uint64_t atNs, uint32_t& given) {
    uint8_t data[8] = {};
    data[2] = CAN_ERR_PROT_TX;
    data[3] = CAN_ERR_PROT_LOC_ACK;
    errorFrame(slot, CAN_ERR_ACK | CAN_ERR_PROT | CAN_ERR_BUSERROR, data, atNs, given);
    reportState(slot, atNs, given);
}

void WireSchedule::reportState(int slot, uint64_t atNs, uint32_t& given) {
    NodeWire& w = wire_.nodes[slot];
    const auto now = static_cast<uint32_t>(w.confinement.state());
    const uint32_t before = w.reported;
    if (now == before) return;
    w.reported = now;
    uint8_t data[8] = {};
    const auto state = static_cast<ErrorState>(now);
    if (state == ErrorState::BusOff) {
        errorFrame(slot, CAN_ERR_BUSOFF, data, atNs, given);
        return;
    }
    if (before == static_cast<uint32_t>(ErrorState::BusOff)) {
        errorFrame(slot, CAN_ERR_RESTARTED, data, atNs, given);
        if (state == ErrorState::Active) return;
    }
    const bool tx = w.confinement.tec >= w.confinement.rec;
    switch (state) {
    case ErrorState::Active: data[1] = CAN_ERR_CRTL_ACTIVE; break;
    case ErrorState::Warning: data[1] = tx ? CAN_ERR_CRTL_TX_WARNING : CAN_ERR_CRTL_RX_WARNING; break;
    case ErrorState::Passive: data[1] = tx ? CAN_ERR_CRTL_TX_PASSIVE : CAN_ERR_CRTL_RX_PASSIVE; break;
    case ErrorState::BusOff: break;
    }
    errorFrame(slot, CAN_ERR_CRTL, data, atNs, given);
}

void WireSchedule::resetNode(int slot) {
    NodeWire& w = wire_.nodes[slot];
    // The numbers go on from the last owner's, so that a frame of its still on the bus
    // is never taken for one of the new owner's.
    const uint64_t numbered = w.accepted;
    w = NodeWire{};
    w.restartMs = -1;
    w.accepted = w.acked = numbered;
}

bool WireSchedule::acknowledges(int slot, int rate, int except, uint64_t at) const {
    if (slot == except) return false;
    const Node& n = bus_.nodes[slot];
    const NodeWire& w = wire_.nodes[slot];
    return n.inUse && n.bitRate == rate && !w.listenOnly && !w.confinement.busOff && w.onRateSince <= at;
}

bool WireSchedule::candidate(int slot, int rate, uint64_t& from) const {
    const Node& n = bus_.nodes[slot];
    NodeWire& w = wire_.nodes[slot];
    if (!n.inUse || n.bitRate != rate || w.listenOnly || mailboxCount(n) == 0) return false;
    w.confinement.bound();
    if (w.confinement.busOff) return false;
    // Its head acknowledged on the bus at the rate it came from ends there first.
    for (int other = 0; other < kWireRates; ++other)
        if (other != rate && wire_.rates[other].transmitter == static_cast<uint32_t>(slot) + 1 &&
            wire_.rates[other].serial == w.serials[0] && wire_.rates[other].outcome == kOutcomeDelivered)
            return false;
    const RateWire& r = wire_.rates[rate];
    uint64_t idle = r.busyUntil.load(std::memory_order_relaxed);
    if (r.lastTransmitter == static_cast<uint32_t>(slot) + 1 && w.confinement.state() == ErrorState::Passive)
        idle += kSuspendBits * bitNs(rate);
    idle = std::max(idle, r.dominantUntil);
    from = std::max(w.queuedAt[0], idle);
    return true;
}

void WireSchedule::popHead(int slot) {
    Node& n = bus_.nodes[slot];
    NodeWire& w = wire_.nodes[slot];
    const uint32_t count = mailboxCount(n);
    if (count == 0) return;
    for (uint32_t k = 1; k < count; ++k) {
        n.mailbox[k - 1] = n.mailbox[k];
        w.queuedAt[k - 1] = w.queuedAt[k];
        w.serials[k - 1] = w.serials[k];
    }
    n.mailboxCount = count - 1;
    w.abortHead = 0;
}

void WireSchedule::startNext(int rate, uint64_t now, uint32_t& given) {
    RateWire& r = wire_.rates[rate];
    for (;;) {
        if (r.transmitter != 0) return;
        uint64_t start = UINT64_MAX;
        uint64_t from[kNodes];
        bool has[kNodes];
        for (int i = 0; i < kNodes; ++i) {
            has[i] = candidate(i, rate, from[i]);
            if (has[i]) start = std::min(start, from[i]);
        }
        if (start == UINT64_MAX || start > now) return;
        // Arbitration between the nodes' next frames ready by the start of frame.
        int winner = -1;
        uint64_t best = UINT64_MAX;
        for (int i = 0; i < kNodes; ++i) {
            if (!has[i] || from[i] > start) continue;
            const uint64_t key = arbitrationKey(bus_.nodes[i].mailbox[0]);
            if (key < best) {
                best = key;
                winner = i;
            }
        }
        Node& n = bus_.nodes[winner];
        NodeWire& w = wire_.nodes[winner];
        Frame frame;
        if (!fromWire(n.mailbox[0], frame) || frame.error) { // written over by another process: dropped
            n.broken.fetch_add(1, std::memory_order_relaxed);
            popHead(winner);
            continue;
        }
        const uint64_t bits = frameBits(frame, Stuffing::Exact);
        static_assert(sizeof r.frame == sizeof(WireFrame));
        std::memcpy(r.frame, &n.mailbox[0], sizeof r.frame);
        bool heard = false;
        for (int i = 0; i < kNodes && !heard; ++i)
            heard = acknowledges(i, rate, winner, start);
        const uint32_t fault = faultHits(rate, frame);
        if (fault == kFaultBusOff) { // the frame does not start: its node is gone from the bus
            w.confinement.forceBusOff();
            w.busOffAt = start;
            w.restartAt = 0;
            reportState(winner, start, given);
            continue;
        }
        if (fault == kFaultNoAck) heard = false;
        if (fault == kFaultDestroy) {
            // Destroyed at the error's place (a CRC error after the ACK delimiter, the others
            // within the frame), then an error flag, its delimiter and the intermission.
            const uint64_t errorAt = r.faultCode == CAN_ERROR_CRC ? bits - 10 : bits / 2;
            r.start = start;
            r.serial = w.serials[0];
            ++w.tries;
            r.outcome = kOutcomeDestroyed;
            r.faultError = r.faultCode;
            r.busyUntil.store(start + (errorAt + 6 + 8 + 3) * bitNs(rate), std::memory_order_relaxed);
            r.transmitter = static_cast<uint32_t>(winner) + 1;
            return;
        }
        r.start = start;
        r.serial = w.serials[0];
        ++w.tries;
        if (heard) {
            r.outcome = kOutcomeDelivered;
            r.busyUntil.store(start + bits * bitNs(rate), std::memory_order_relaxed);
        } else {
            r.outcome = kOutcomeAckError;
            const uint64_t tryNs = (bits + kAckErrorExtraBits) * bitNs(rate);
            // An error-passive node alone does not count its tries (fault_confinement.h):
            // the ones that ended before now change nothing but the time.
            if (w.confinement.state() == ErrorState::Passive && !w.abortHead) {
                const uint64_t period = tryNs + kSuspendBits * bitNs(rate);
                if (now > start + period) {
                    const uint64_t skipped = (now - start) / period;
                    r.start = start += skipped * period;
                    w.tries += skipped;
                }
            }
            r.busyUntil.store(start + tryNs, std::memory_order_relaxed);
        }
        r.transmitter = static_cast<uint32_t>(winner) + 1;
        return;
    }
}

void WireSchedule::complete(int rate, uint32_t& given) {
    RateWire& r = wire_.rates[rate];
    const int slot = static_cast<int>(r.transmitter) - 1;
    r.transmitter = 0;
    if (slot < 0 || slot >= kNodes) return;
    r.lastTransmitter = static_cast<uint32_t>(slot) + 1;
    Node& n = bus_.nodes[slot];
    NodeWire& w = wire_.nodes[slot];
    // Whether the frame's node is still there with the frame at the head of its mailboxes
    // (its rate may have changed meanwhile).
    const bool owner = n.inUse && mailboxCount(n) > 0 && w.serials[0] == r.serial;
    const uint64_t end = r.busyUntil.load(std::memory_order_relaxed);
    if (r.outcome == kOutcomeDelivered) {
        // It was acknowledged as it started, and its send may have said so: its receivers
        // get it whatever its node did meanwhile.
        Frame frame;
        WireFrame record;
        std::memcpy(&record, r.frame, sizeof record);
        if (fromWire(record, frame) && !frame.error) {
            record.timeNs = end + static_cast<uint64_t>(wire_.clockOffset);
            for (int i = 0; i < kNodes; ++i) {
                Node& to = bus_.nodes[i];
                if (i == slot || !to.inUse || to.bitRate != rate || wire_.nodes[i].confinement.busOff ||
                    wire_.nodes[i].onRateSince > r.start)
                    continue;
                wire_.nodes[i].confinement.received();
                reportState(i, end, given);
                bool passes = false;
                for (const WireFilter& f : to.filters)
                    if (slotPasses(fromWire(f), frame)) {
                        passes = true;
                        break;
                    }
                if (passes && pushRecord(to, record)) given |= nodeBit(i);
            }
            if (!owner) return;
            std::atomic_ref<uint64_t>(w.transmitted).fetch_add(1, std::memory_order_relaxed);
            w.confinement.transmitted();
            reportState(slot, end, given);
            w.acked = r.serial;
            acknowledged_ |= nodeBit(slot);
            n.lastError.store(CAN_ERROR_NONE, std::memory_order_relaxed);
        } else if (owner) {
            n.broken.fetch_add(1, std::memory_order_relaxed);
        }
        if (owner) popHead(slot);
        return;
    }
    // Its node left, or changed its rate, while the try was on the bus: nothing of it stays.
    if (!owner || n.bitRate != rate) return;
    if (r.outcome == kOutcomeDestroyed) {
        // A bit error is the transmitter's to see; its error flag is a stuff error to the
        // receivers. Stuff, form and CRC errors are the receivers': their error flag is a
        // bit error to the transmitter, and a CRC error an ACK error (none acknowledged).
        const uint32_t code = r.faultError;
        const bool transmitterSaw = code == CAN_ERROR_BIT_RECESSIVE || code == CAN_ERROR_BIT_DOMINANT;
        bool activeFlag = false;
        for (int i = 0; i < kNodes; ++i) {
            Node& to = bus_.nodes[i];
            NodeWire& tw = wire_.nodes[i];
            if (i == slot || !to.inUse || to.bitRate != rate || tw.confinement.busOff) continue;
            activeFlag = activeFlag || (!tw.listenOnly && tw.confinement.state() != ErrorState::Passive);
            tw.confinement.receiveError();
            const uint32_t seen = transmitterSaw ? CAN_ERROR_STUFF : code;
            to.lastError.store(seen, std::memory_order_relaxed);
            busError(i, protocolType(seen), protocolLocation(seen), false, end, given);
        }
        w.confinement.transmitError(false, activeFlag);
        n.lastError.store(transmitterSaw           ? code
                          : code == CAN_ERROR_CRC ? CAN_ERROR_ACK
                                                  : CAN_ERROR_BIT_RECESSIVE,
                          std::memory_order_relaxed);
        if (code == CAN_ERROR_CRC)
            ackError(slot, end, given);
        else
            busError(slot, protocolType(transmitterSaw ? code : CAN_ERROR_BIT_RECESSIVE),
                     protocolLocation(code), true, end, given);
    } else {
        w.confinement.transmitError(true, false);
        n.lastError.store(CAN_ERROR_ACK, std::memory_order_relaxed);
        ackError(slot, end, given);
    }
    if (w.confinement.busOff) {
        w.busOffAt = end;
        w.restartAt = 0;
    }
    if (w.abortHead) popHead(slot);
}

void WireSchedule::recover(int rate, uint64_t now, uint32_t& given) {
    for (int i = 0; i < kNodes; ++i) {
        Node& n = bus_.nodes[i];
        NodeWire& w = wire_.nodes[i];
        if (!n.inUse || n.bitRate != rate) continue;
        w.confinement.bound();
        if (!w.confinement.busOff) continue;
        if (w.restartAt == 0 && w.restartMs >= 0)
            w.restartAt = w.busOffAt + static_cast<uint64_t>(w.restartMs) * 1'000'000ull;
        if (w.restartAt != 0 && now >= w.restartAt + kRecoveryBits * bitNs(rate)) {
            w.confinement.allowRestart();
            w.confinement.recessiveSequences(kRecoverySequences);
            w.restartAt = 0;
            reportState(i, now, given);
        }
    }
}

void WireSchedule::advance(int rate, uint64_t now, uint32_t& given) {
    if (rate < 0 || rate >= kWireRates) return;
    RateWire& r = wire_.rates[rate];
    // A frame cannot end later than the longest frame from now: a later end was written
    // by another process, and would hold the bus for ever.
    const uint64_t latest = now + 2 * kLongestFrameBits * bitNs(rate);
    if (r.busyUntil.load(std::memory_order_relaxed) > latest || r.transmitter > static_cast<uint32_t>(kNodes)) {
        r.busyUntil.store(now, std::memory_order_relaxed);
        r.transmitter = 0;
    }
    recover(rate, now, given);
    // Each turn ends a frame or starts one; a node's tries before error-passive are
    // counted one by one (16 at most), later ones at once.
    for (int turn = 0; turn < 4 * kNodes * static_cast<int>(kMailboxes) + 64; ++turn) {
        if (r.transmitter != 0) {
            const uint64_t end = r.busyUntil.load(std::memory_order_relaxed);
            if (end > now) break;
            // A frame others see ends no longer ago than kMaxLagNs: when nobody ran the
            // bus for longer (every node starved or stopped), it stood still meanwhile.
            if (r.outcome != kOutcomeAckError && now - end > kMaxLagNs)
                r.busyUntil.store(now - kMaxLagNs, std::memory_order_relaxed);
            complete(rate, given);
            recover(rate, now, given);
        }
        startNext(rate, now, given);
        if (r.transmitter == 0) break;
    }
    r.wakeAt.store(nextEvent(rate), std::memory_order_relaxed);
}

uint64_t WireSchedule::nextEvent(int rate) const {
    const RateWire& r = wire_.rates[rate];
    if (r.transmitter != 0) {
        // A try nobody acknowledges matters to nobody, unless a node that acknowledges
        // came meanwhile (the next try goes out) or its transmitter asked for its error
        // frames: a node alone needs no one to wake for it.
        const int slot = static_cast<int>(r.transmitter) - 1;
        bool matters = r.outcome != kOutcomeAckError;
        for (int i = 0; i < kNodes && !matters; ++i)
            matters = acknowledges(i, rate, slot);
        if (!matters && slot >= 0 && slot < kNodes) matters = wire_.nodes[slot].errorFrames != 0;
        return matters ? r.busyUntil.load(std::memory_order_relaxed) : 0;
    }
    uint64_t next = 0;
    const auto sooner = [&next](uint64_t t) { next = next == 0 ? t : std::min(next, t); };
    for (int i = 0; i < kNodes; ++i) {
        uint64_t from = 0;
        if (candidate(i, rate, from)) sooner(from);
        const Node& n = bus_.nodes[i];
        const NodeWire& w = wire_.nodes[i];
        if (n.inUse && n.bitRate == rate && w.confinement.busOff && mailboxCount(n) > 0) {
            const uint64_t allowed =
                w.restartAt != 0 ? w.restartAt
                : w.restartMs >= 0 ? w.busOffAt + static_cast<uint64_t>(w.restartMs) * 1'000'000ull
                                   : 0;
            if (allowed != 0) sooner(allowed + kRecoveryBits * bitNs(rate));
        }
    }
    return next;
}

bool WireSchedule::enqueue(int slot, const WireFrame& frame, uint64_t now, uint64_t& serial) {
    Node& n = bus_.nodes[slot];
    NodeWire& w = wire_.nodes[slot];
    const uint32_t count = mailboxCount(n);
    if (count >= kMailboxes) return false;
    n.mailbox[count] = frame;
    w.queuedAt[count] = now;
    w.serials[count] = serial = ++w.accepted;
    n.mailboxCount = count + 1;
    return true;
}

bool WireSchedule::acked(int slot, uint64_t serial) const {
    const NodeWire& w = wire_.nodes[slot];
    return serial <= w.acked && !(w.stoppedFrom <= serial && serial <= w.stoppedTo);
}

bool WireSchedule::waiting(int slot, uint64_t serial) const {
    const Node& n = bus_.nodes[slot];
    const NodeWire& w = wire_.nodes[slot];
    for (uint32_t k = 0; k < mailboxCount(n); ++k)
        if (w.serials[k] == serial) return true;
    return false;
}

bool WireSchedule::withdraw(int slot, uint64_t serial) {
    Node& n = bus_.nodes[slot];
    NodeWire& w = wire_.nodes[slot];
    const uint32_t count = mailboxCount(n);
    for (uint32_t k = 0; k < count; ++k) {
        if (w.serials[k] != serial) continue;
        const int rate = n.bitRate;
        if (k == 0 && rate >= 0 && rate < kWireRates && wire_.rates[rate].transmitter == static_cast<uint32_t>(slot) + 1 &&
            wire_.rates[rate].serial == serial)
            return false;
        for (uint32_t j = k + 1; j < count; ++j) {
            n.mailbox[j - 1] = n.mailbox[j];
            w.queuedAt[j - 1] = w.queuedAt[j];
            w.serials[j - 1] = w.serials[j];
        }
        n.mailboxCount = count - 1;
        return true;
    }
    return false;
}

void WireSchedule::stop(int slot) {
    Node& n = bus_.nodes[slot];
    NodeWire& w = wire_.nodes[slot];
    const uint32_t count = mailboxCount(n);
    if (count == 0) return;
    const int rate = n.bitRate;
    const bool onBus = rate >= 0 && rate < kWireRates &&
                       wire_.rates[rate].transmitter == static_cast<uint32_t>(slot) + 1 &&
                       wire_.rates[rate].serial == w.serials[0];
    const uint32_t kept = onBus ? 1 : 0;
    if (count > kept) {
        w.stoppedFrom = w.serials[kept];
        w.stoppedTo = w.serials[count - 1];
    }
    n.mailboxCount = kept;
    w.abortHead = onBus ? 1 : 0;
}

uint32_t WireSchedule::faultHits(int rate, const Frame& frame) {
    RateWire& r = wire_.rates[rate];
    if (r.faultKind == kFaultNone || r.faultLeft == 0) return kFaultNone;
    if ((frameWord(frame) & r.faultMask) != (r.faultId & r.faultMask)) return kFaultNone;
    r.faultShareSum += std::min<uint32_t>(r.faultShare, 1000);
    if (r.faultShareSum < 1000) return kFaultNone;
    r.faultShareSum -= 1000;
    const uint32_t kind = r.faultKind;
    if (r.faultLeft > 0 && --r.faultLeft == 0) r.faultKind = kFaultNone;
    return kind == kFaultDestroy && r.faultCode != CAN_ERROR_STUFF && r.faultCode != CAN_ERROR_FORM &&
                   r.faultCode != CAN_ERROR_CRC && r.faultCode != CAN_ERROR_BIT_RECESSIVE &&
                   r.faultCode != CAN_ERROR_BIT_DOMINANT
               ? kFaultNone
               : kind;
}

void WireSchedule::setFault(int rate, uint32_t kind, uint32_t code, uint32_t id, uint32_t mask, int64_t count,
                            uint32_t share, uint64_t now) {
    RateWire& r = wire_.rates[rate];
    r.faultKind = kind;
    r.faultCode = code;
    r.faultId = id;
    r.faultMask = mask;
    r.faultLeft = count;
    r.faultShare = std::min<uint32_t>(share, 1000);
    r.faultShareSum = 0;
    (void)now;
}

void WireSchedule::holdDominant(int rate, uint64_t now, uint64_t durationNs, uint32_t& given) {
    RateWire& r = wire_.rates[rate];
    // A frame on the bus is destroyed: its transmitter reads the dominant bus.
    if (r.transmitter != 0 && r.busyUntil.load(std::memory_order_relaxed) > now) {
        r.outcome = kOutcomeDestroyed;
        r.faultError = CAN_ERROR_BIT_RECESSIVE;
        r.busyUntil.store(now, std::memory_order_relaxed);
    }
    const uint32_t transmitter = r.transmitter;
    if (r.transmitter != 0) complete(rate, given); // nothing is delivered by a destroyed frame
    r.dominantUntil = std::max(r.dominantUntil, now) + durationNs;
    const uint64_t bits = durationNs / bitNs(rate);
    for (int i = 0; i < kNodes; ++i) {
        const Node& n = bus_.nodes[i];
        if (!n.inUse || n.bitRate != rate) continue;
        NodeWire& w = wire_.nodes[i];
        const bool wasBusOff = w.confinement.busOff != 0;
        w.confinement.dominantAfterFlag(bits, transmitter == static_cast<uint32_t>(i) + 1);
        if (!wasBusOff && w.confinement.busOff) {
            w.busOffAt = r.dominantUntil;
            w.restartAt = 0;
        }
        reportState(i, r.dominantUntil, given);
    }
}

void WireSchedule::leaveRate(int slot, int rate, uint32_t& given) {
    if (rate < 0 || rate >= kWireRates) return;
    RateWire& r = wire_.rates[rate];
    if (r.transmitter == static_cast<uint32_t>(slot) + 1 && r.outcome == kOutcomeDelivered) complete(rate, given);
}

bool WireSchedule::goesThrough(int slot, uint64_t serial) const {
    const int rate = bus_.nodes[slot].bitRate;
    return onBus(slot, serial) && wire_.rates[rate].outcome == kOutcomeDelivered;
}

bool WireSchedule::onBus(int slot, uint64_t serial) const {
    const int rate = bus_.nodes[slot].bitRate;
    if (rate < 0 || rate >= kWireRates) return false;
    const RateWire& r = wire_.rates[rate];
    return r.transmitter == static_cast<uint32_t>(slot) + 1 && r.serial == serial;
}

uint64_t WireSchedule::deliveryDue(int rate) const {
    return wire_.rates[rate].wakeAt.load(std::memory_order_relaxed);
}

} // namespace qbe::can::vbus

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qbe::can::vbus {

void waitOnBusClock(std::atomic<uint32_t>* word, uint32_t expected, uint64_t deadlineNs, uint32_t bits) {
    const timespec deadline{static_cast<time_t>(deadlineNs / 1'000'000'000ull),
                            static_cast<long>(deadlineNs % 1'000'000'000ull)};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET, expected, &deadline, nullptr, bits);
}

void waitWord32(uint32_t* word, uint32_t expected, uint64_t deadlineNs) {
    const timespec deadline{static_cast<time_t>(deadlineNs / 1'000'000'000ull),
                            static_cast<long>(deadlineNs % 1'000'000'000ull)};
    ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wakeWord32(uint32_t* word) {
    std::atomic_ref<uint32_t>(*word).fetch_add(1);
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

int64_t realtimeOffsetNs() {
    timespec real{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    return (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1'000'000'000ll + (real.tv_nsec - mono.tv_nsec);
}

} // namespace qbe::can::vbus
