// SPDX-License-Identifier: MIT
// Fault confinement's rules (fault_confinement.h).
#include "fault_confinement.h"

#include <algorithm>

namespace qbe::can {

void FaultConfinement::bound() {
    busOff = busOff ? 1 : 0;
    restart = restart ? 1 : 0;
    rec = std::min<uint32_t>(rec, 255);
    // A TEC of 300 with busOff at 0 becomes 255, so an out-of-range counter does not itself make
    // the node bus-off. With busOff set, TEC is pinned at 256.
    tec = busOff ? kBusOffLimit : std::min<uint32_t>(tec, kBusOffLimit - 1);
    recessive = std::min(recessive, kRecoverySequences);
}

ErrorState FaultConfinement::state() const {
    // Tested from the worst state down: a TEC of 130 is past both 96 and 128 and must come out as
    // Passive.
    if (busOff) return ErrorState::BusOff;
    if (tec >= kPassiveLimit || rec >= kPassiveLimit) return ErrorState::Passive;
    if (tec >= kWarningLimit || rec >= kWarningLimit) return ErrorState::Warning;
    return ErrorState::Active;
}

void FaultConfinement::transmitted() {
    bound();
    if (!busOff && tec > 0) --tec;
}

void FaultConfinement::received() {
    bound();
    if (busOff) return;
    // A REC of 200 drops straight to 127 on one good frame; from 127 the next one gives 126.
    if (rec > 127)
        rec = 127;
    else if (rec > 0)
        --rec;
}

namespace {

void addToTec(FaultConfinement& f, uint32_t amount) {
    f.tec += amount;
    if (f.tec >= kBusOffLimit) {
        // 250 + 8 gives 258, stored as 256 to keep TEC's bound. The recovery count starts again
        // from 0 with each new bus-off.
        f.tec = kBusOffLimit;
        f.busOff = 1;
        f.recessive = 0;
    }
}

} // namespace

void FaultConfinement::transmitError(bool ackOnly, bool dominantInFlag) {
    bound();
    if (busOff) return;
    // A node alone on the bus climbs by 8 per unacknowledged frame from 0 to 128, then stays there
    // instead of going bus-off.
    if (ackOnly && !dominantInFlag && state() == ErrorState::Passive) return;
    addToTec(*this, 8);
}

void FaultConfinement::receiveError(bool dominantAfterFlag) {
    bound();
    if (busOff) return;
    rec = std::min<uint32_t>(rec + (dominantAfterFlag ? 8 : 1), 255);
}

void FaultConfinement::dominantAfterFlag(uint64_t bits, bool transmitting) {
    bound();
    if (busOff) return;
    const uint64_t tolerated = state() == ErrorState::Passive ? 8 : 14;
    if (bits < tolerated) return;
    // With 14 tolerated, 14 to 21 bits make one step and 22 make two. The tolerance is fixed
    // before the loop, even if a step turns the node passive.
    const uint64_t steps = 1 + (bits - tolerated) / 8;
    for (uint64_t i = 0; i < steps && !busOff; ++i) {
        if (transmitting)
            addToTec(*this, 8);
        else
            rec = std::min<uint32_t>(rec + 8, 255);
        // REC is full, so the remaining steps of a long dominant stretch would change nothing.
        if (!transmitting && rec == 255) break;
    }
}

void FaultConfinement::forceBusOff() {
    bound();
    if (!busOff) addToTec(*this, kBusOffLimit);
}

bool FaultConfinement::recessiveSequences(uint64_t count) {
    bound();
    // Sequences seen before a restart is allowed are not counted towards recovery.
    if (!busOff || !restart) return false;
    recessive = static_cast<uint32_t>(std::min<uint64_t>(recessive + count, kRecoverySequences));
    if (recessive < kRecoverySequences) return false;
    *this = FaultConfinement{};
    // The reset cleared restart too, so another bus-off needs a new allowRestart().
    return true;
}

const char* errorStateName(ErrorState state) {
    switch (state) {
    case ErrorState::Active: return "ERROR-ACTIVE";
    case ErrorState::Warning: return "ERROR-WARNING";
    case ErrorState::Passive: return "ERROR-PASSIVE";
    case ErrorState::BusOff: return "BUS-OFF";
    }
    return "";
}

} // namespace qbe::can
