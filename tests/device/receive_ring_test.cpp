// SPDX-License-Identifier: MIT
// The receive ring's rules on their own: sequences of events on one node (a sender's
// frames, the owner's takes and clears, its receivers going to sleep, records and
// indices written over by another process) against the results and the counts that
// must follow. A node in this process's memory: no bus file, no lock, no thread.
#include "receive_ring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace qbe::can;
using namespace qbe::can::vbus;

namespace {

enum class Event {
    Push,       // a sender pushes frame `id`
    Fill,       // a sender pushes `arg` frames, IDs 0, 1, ...
    Pop,        // the owner takes the oldest frame
    Clear,      // Clear Receive FIFO
    Scribble,   // another process breaks the record `arg` places after the tail (DLC 9)
    Head,       // another process writes `arg` frames past the tail into the head
    Indices,    // head and tail are both `arg` (a ring that has run a long time)
    Sleep,      // a receiver announces that it sleeps and takes its last look
    EndSleep,   // it wakes
    Wake,       // a sender that pushed to this node asks whether to wake it
    Reset,      // a new owner joins the slot
};

struct Step {
    Event event;
    uint32_t arg;
    std::string outcome;
    uint32_t waiting;            // head - tail afterwards
    uint64_t dropped, broken, cleared;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

std::string hex(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "frame %03X", id);
    return text;
}

// Does to the node what a sender, its owner and a scribbling process do.
class Driver {
  public:
    Driver() : bus_(new BusFile{}), node_(bus_->nodes[0]) { reader_.reset(node_); }

    std::string apply(const Step& s) {
        switch (s.event) {
        case Event::Push: return push(s.arg) ? "pushed" : "overrun";
        case Event::Fill: {
            uint32_t pushed = 0, overrun = 0;
            for (uint32_t i = 0; i < s.arg; ++i)
                (push(i & 0x7FF) ? pushed : overrun)++;
            return "pushed " + std::to_string(pushed) + ", overrun " + std::to_string(overrun);
        }
        case Event::Pop: {
            Frame f;
            if (!reader_.pop(node_, f)) return "empty";
            return hex(f.id);
        }
        case Event::Clear: return "cleared " + std::to_string(reader_.clear(node_));
        case Event::Scribble:
            node_.ring[(node_.tail.load() + s.arg) & (kRingFrames - 1)].dlc = 9;
            return "-";
        case Event::Head: node_.head.store(node_.tail.load() + s.arg); return "-";
        case Event::Indices:
            node_.head.store(s.arg);
            node_.tail.store(s.arg);
            node_.tailSeen = s.arg;
            reader_.reset(node_);
            return "-";
        case Event::Sleep: {
            uint32_t word = 0;
            const bool sleeps = reader_.announceSleep(*bus_, node_, word);
            if (word != bus_->wakeWord.load()) return "wrong word";
            return sleeps ? "sleeps" : "frames waiting";
        }
        case Event::EndSleep: reader_.endSleep(node_); return "-";
        case Event::Wake: return claimWakeUp(node_) ? "wake" : "no wake";
        case Event::Reset: reader_.reset(node_); return "-";
        }
        return "?";
    }

    uint32_t waiting() const { return node_.head.load() - node_.tail.load(); }
    uint64_t dropped() const { return node_.dropped.load(); }
    RingReader::Counts counts() const { return reader_.counts(); }

  private:
    bool push(uint32_t id) {
        Frame f;
        f.id = id;
        f.dlc = 1;
        f.data[0] = static_cast<uint8_t>(id);
        return pushRecord(node_, toWire(f, 1));
    }

    std::unique_ptr<BusFile> bus_;
    Node& node_;
    RingReader reader_;
};

constexpr uint32_t kFull = kRingFrames;
using enum Event;

const Scenario kScenarios[] = {
    {"frames come out in the order they went in; an empty ring says so",
     {
         {Pop, 0, "empty", 0, 0, 0, 0},
         {Push, 0x101, "pushed", 1, 0, 0, 0},
         {Push, 0x102, "pushed", 2, 0, 0, 0},
         {Pop, 0, "frame 101", 1, 0, 0, 0},
         {Push, 0x103, "pushed", 2, 0, 0, 0},
         {Pop, 0, "frame 102", 1, 0, 0, 0},
         {Pop, 0, "frame 103", 0, 0, 0, 0},
         {Pop, 0, "empty", 0, 0, 0, 0},
     }},
    {"a full ring overruns and counts each frame it drops; a take makes room for one",
     {
         {Fill, kFull, "pushed 4096, overrun 0", kFull, 0, 0, 0},
         {Push, 0x7FF, "overrun", kFull, 1, 0, 0},
         {Push, 0x7FF, "overrun", kFull, 2, 0, 0},
         {Pop, 0, "frame 000", kFull - 1, 2, 0, 0},
         {Push, 0x7FE, "pushed", kFull, 2, 0, 0},
         {Push, 0x7FF, "overrun", kFull, 3, 0, 0},
         {Pop, 0, "frame 001", kFull - 1, 3, 0, 0},
     }},
    {"indices that wrap past 2^32 keep the order and the room",
     {
         {Indices, 0xFFFFFFFEu, "-", 0, 0, 0, 0},
         {Push, 0x1, "pushed", 1, 0, 0, 0},
         {Push, 0x2, "pushed", 2, 0, 0, 0},
         {Push, 0x3, "pushed", 3, 0, 0, 0},
         {Pop, 0, "frame 001", 2, 0, 0, 0},
         {Pop, 0, "frame 002", 1, 0, 0, 0},
         {Pop, 0, "frame 003", 0, 0, 0, 0},
         {Fill, kFull + 1, "pushed 4096, overrun 1", kFull, 1, 0, 0},
     }},
    {"a record written over is dropped and counted as broken; the next one comes",
     {
         {Push, 0x101, "pushed", 1, 0, 0, 0},
         {Push, 0x102, "pushed", 2, 0, 0, 0},
         {Push, 0x103, "pushed", 3, 0, 0, 0},
         {Scribble, 1, "-", 3, 0, 0, 0},
         {Pop, 0, "frame 101", 2, 0, 0, 0},
         {Pop, 0, "frame 103", 0, 0, 1, 0},
         {Push, 0x104, "pushed", 1, 0, 1, 0},
         {Scribble, 0, "-", 1, 0, 1, 0},
         {Pop, 0, "empty", 0, 0, 2, 0},
     }},
    {"Clear drops what waits and counts it, broken records too; later frames come",
     {
         {Clear, 0, "cleared 0", 0, 0, 0, 0},
         {Push, 0x101, "pushed", 1, 0, 0, 0},
         {Push, 0x102, "pushed", 2, 0, 0, 0},
         {Scribble, 1, "-", 2, 0, 0, 0},
         {Push, 0x103, "pushed", 3, 0, 0, 0},
         {Clear, 0, "cleared 3", 0, 0, 0, 3},
         {Pop, 0, "empty", 0, 0, 0, 3},
         {Push, 0x104, "pushed", 1, 0, 0, 3},
         {Pop, 0, "frame 104", 0, 0, 0, 3},
         {Fill, kFull + 2, "pushed 4096, overrun 2", kFull, 2, 0, 3},
         {Clear, 0, "cleared 4096", 0, 2, 0, kFull + 3},
         {Push, 0x105, "pushed", 1, 2, 0, kFull + 3},
     }},
    {"a head that cannot be empties the ring and counts nothing of it",
     {
         {Push, 0x101, "pushed", 1, 0, 0, 0},
         {Head, kFull + 5, "-", kFull + 5, 0, 0, 0},
         {Pop, 0, "empty", 0, 0, 0, 0},
         {Push, 0x102, "pushed", 1, 0, 0, 0},
         {Pop, 0, "frame 102", 0, 0, 0, 0},
         {Head, 0x80000000u, "-", 0x80000000u, 0, 0, 0},
         {Clear, 0, "cleared 0", 0, 0, 0, 0},
         {Push, 0x103, "pushed", 1, 0, 0, 0},
         {Pop, 0, "frame 103", 0, 0, 0, 0},
     }},
    {"a sleeping receiver is woken once per sleep, an awake one never",
     {
         {Wake, 0, "no wake", 0, 0, 0, 0},
         {Sleep, 0, "sleeps", 0, 0, 0, 0},
         {Push, 0x101, "pushed", 1, 0, 0, 0},
         {Wake, 0, "wake", 1, 0, 0, 0},
         {Push, 0x102, "pushed", 2, 0, 0, 0},
         {Wake, 0, "no wake", 2, 0, 0, 0}, // a wake-up is on the way
         {EndSleep, 0, "-", 2, 0, 0, 0},
         {Wake, 0, "no wake", 2, 0, 0, 0},
         {Pop, 0, "frame 101", 1, 0, 0, 0},
         {Pop, 0, "frame 102", 0, 0, 0, 0},
         {Sleep, 0, "sleeps", 0, 0, 0, 0},
         {Wake, 0, "wake", 0, 0, 0, 0},
         {EndSleep, 0, "-", 0, 0, 0, 0},
     }},
    {"a receiver that finds frames at its last look does not sleep",
     {
         {Push, 0x101, "pushed", 1, 0, 0, 0},
         {Sleep, 0, "frames waiting", 1, 0, 0, 0},
         {EndSleep, 0, "-", 1, 0, 0, 0},
         {Pop, 0, "frame 101", 0, 0, 0, 0},
     }},
    {"two receivers of one node asleep: the node is woken once until both wake",
     {
         {Sleep, 0, "sleeps", 0, 0, 0, 0},
         {Sleep, 0, "sleeps", 0, 0, 0, 0},
         {Wake, 0, "wake", 0, 0, 0, 0},
         {EndSleep, 0, "-", 0, 0, 0, 0},
         {Wake, 0, "no wake", 0, 0, 0, 0},
         {EndSleep, 0, "-", 0, 0, 0, 0},
     }},
    {"a new owner starts with an empty ring, no sleeper and counts of zero",
     {
         {Fill, kFull + 1, "pushed 4096, overrun 1", kFull, 1, 0, 0},
         {Scribble, 0, "-", kFull, 1, 0, 0},
         {Pop, 0, "frame 001", kFull - 2, 1, 1, 0},
         {Clear, 0, "cleared 4094", 0, 1, 1, kFull - 2},
         {Push, 0x101, "pushed", 1, 1, 1, kFull - 2},
         {Sleep, 0, "frames waiting", 1, 1, 1, kFull - 2},
         {Reset, 0, "-", 0, 0, 0, 0},
         {Wake, 0, "no wake", 0, 0, 0, 0},
         {Pop, 0, "empty", 0, 0, 0, 0},
     }},
};

TEST(ReceiveRing, FollowsEachSequenceOfEvents) {
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        Driver driver;
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            EXPECT_EQ(driver.apply(step), step.outcome);
            EXPECT_EQ(driver.waiting(), step.waiting);
            EXPECT_EQ(driver.dropped(), step.dropped);
            EXPECT_EQ(driver.counts().broken, step.broken);
            EXPECT_EQ(driver.counts().cleared, step.cleared);
        }
    }
}

} // namespace
