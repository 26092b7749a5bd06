// SPDX-License-Identifier: MIT
// Fault confinement's rules on their own: sequences of what one node sees on the bus
// against the counters and the state that must follow. No bus, no clock.
#include "fault_confinement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qbe::can;

namespace {

enum class Event {
    Sent,          // `count` frames sent without error
    Received,      // `count` frames received without error
    AckError,      // `count` tries that nobody acknowledged
    AckErrorSeen,  // the same, with a dominant bit seen during the passive error flag
    BitError,      // `count` frames of ours destroyed (bit, stuff or form error)
    RxError,       // `count` errors seen receiving
    RxErrorAfter,  // the same, with a dominant bit after the error flag
    Dominant,      // the bus held dominant for `count` bits after our flag, as transmitter
    RxDominant,    // the same, as receiver
    ForceBusOff,   // a fault drives the node to bus-off
    Restart,       // it may recover
    Recessive,     // `count` sequences of 11 recessive bits
    Scribble,      // another process wrote `count` into every field
};

struct Step {
    Event event;
    uint64_t count;
    uint32_t tec, rec;
    ErrorState state;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

void apply(FaultConfinement& f, const Step& s) {
    for (uint64_t i = 0; i < (s.event == Event::Dominant || s.event == Event::RxDominant ||
                                      s.event == Event::Recessive || s.event == Event::Scribble
                                  ? 1
                                  : s.count);
         ++i) {
        switch (s.event) {
        case Event::Sent: f.transmitted(); break;
        case Event::Received: f.received(); break;
        case Event::AckError: f.transmitError(true, false); break;
        case Event::AckErrorSeen: f.transmitError(true, true); break;
        case Event::BitError: f.transmitError(); break;
        case Event::RxError: f.receiveError(); break;
        case Event::RxErrorAfter: f.receiveError(true); break;
        case Event::Dominant: f.dominantAfterFlag(s.count, true); break;
        case Event::RxDominant: f.dominantAfterFlag(s.count, false); break;
        case Event::ForceBusOff: f.forceBusOff(); break;
        case Event::Restart: f.allowRestart(); break;
        case Event::Recessive: f.recessiveSequences(s.count); break;
        case Event::Scribble:
            f.tec = f.rec = f.busOff = f.restart = f.recessive = static_cast<uint32_t>(s.count);
            break;
        }
    }
}

constexpr auto A = ErrorState::Active, W = ErrorState::Warning, P = ErrorState::Passive, B = ErrorState::BusOff;

const std::vector<Case> kCases = {
    {"a lone node: error-passive after 16 tries, and stays there without bus-off",
     {{Event::AckError, 11, 88, 0, A},
      {Event::AckError, 1, 96, 0, W},
      {Event::AckError, 3, 120, 0, W},
      {Event::AckError, 1, 128, 0, P},
      {Event::AckError, 1000, 128, 0, P},
      // A dominant bit in its passive flag: the exception does not hold.
      {Event::AckErrorSeen, 1, 136, 0, P},
      // Back to error-active once frames go out.
      {Event::Sent, 8, 128, 0, P},
      {Event::Sent, 1, 127, 0, W},
      {Event::Sent, 31, 96, 0, W},
      {Event::Sent, 1, 95, 0, A},
      {Event::Sent, 200, 0, 0, A}}},
    {"32 destroyed frames to bus-off; no counting there; recovery only once allowed",
     {{Event::BitError, 31, 248, 0, P},
      {Event::BitError, 1, 256, 0, B},
      {Event::BitError, 5, 256, 0, B},
      {Event::Sent, 3, 256, 0, B},
      {Event::Received, 3, 256, 0, B},
      {Event::Recessive, 500, 256, 0, B}, // restart not allowed yet
      {Event::Restart, 1, 256, 0, B},
      {Event::Recessive, 127, 256, 0, B},
      {Event::Recessive, 1, 0, 0, A},
      // The permission was used: the next bus-off waits for another.
      {Event::ForceBusOff, 1, 256, 0, B},
      {Event::Recessive, 200, 256, 0, B}}},
    {"recovery counts sequences across calls",
     {{Event::ForceBusOff, 1, 256, 0, B},
      {Event::Restart, 1, 256, 0, B},
      {Event::Recessive, 100, 256, 0, B},
      {Event::Recessive, 27, 256, 0, B},
      {Event::Recessive, 1, 0, 0, A}}},
    {"receive errors: 1 each, 8 after a dominant bit; a good frame takes 1, and above 127 back to 127",
     {{Event::RxError, 95, 0, 95, A},
      {Event::RxError, 1, 0, 96, W},
      {Event::RxErrorAfter, 4, 0, 128, P},
      {Event::RxErrorAfter, 20, 0, 255, P}, // REC stops at 255: no bus-off from receiving
      {Event::Received, 1, 0, 127, W},
      {Event::Received, 1, 0, 126, W},
      {Event::Received, 200, 0, 0, A}}},
    {"counters never go below 0",
     {{Event::Sent, 5, 0, 0, A}, {Event::Received, 5, 0, 0, A}, {Event::BitError, 1, 8, 0, A},
      {Event::Sent, 9, 0, 0, A}}},
    {"a bus held dominant: tolerated up to 13 bits after an active flag, then 8 per 8 bits",
     {{Event::Dominant, 13, 0, 0, A},
      {Event::Dominant, 14, 8, 0, A},
      {Event::Dominant, 21, 16, 0, A},
      {Event::Dominant, 22, 32, 0, A},
      {Event::RxDominant, 30, 32, 24, A},
      // Error-passive: tolerated only up to 7 bits after its passive flag.
      {Event::BitError, 12, 128, 24, P},
      {Event::Dominant, 7, 128, 24, P},
      {Event::Dominant, 8, 136, 24, P},
      // Long enough, to bus-off.
      {Event::Dominant, 8 + 8 * 20, 256, 24, B}}},
    {"values another process wrote are brought back within their bounds",
     {{Event::Scribble, 1000, 1000, 1000, A}, // as written, before a rule looks at it
      {Event::Received, 1, 256, 255, B},     // bus-off: TEC 256, REC at most 255
      {Event::Scribble, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, A},
      {Event::Recessive, 128, 0, 0, A}}}, // restart was set and bus-off: recovers
};

TEST(FaultConfinement, EventSequences) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FaultConfinement f;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            apply(f, s);
            if (s.event == Event::Scribble) continue; // not yet bounded: nothing to compare
            EXPECT_EQ(f.tec, s.tec);
            EXPECT_EQ(f.rec, s.rec);
            EXPECT_EQ(f.state(), s.state);
        }
    }
}

} // namespace
