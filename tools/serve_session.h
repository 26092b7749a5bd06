// SPDX-License-Identifier: MIT
// The protocol session of one client of qbe2650-can serve: its bytes taken as elements,
// its commands, its cyclic jobs and subscriptions, and what waits for it to read.
//
// A client is untrusted: its elements are bounded, its commands checked, and each thing
// it may hold is bounded (input read ahead, output waiting, cyclic jobs, subscriptions).
// A client that sends what is not the protocol, sends too many bad commands, stops in the
// middle of an element, or does not read what the bus gives it is cut off, alone.
#pragma once

#include "serve_bus.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qbe::tool::serve {

constexpr size_t kMaxReadAhead = 16384;    // bytes read from a client, not yet taken
constexpr size_t kMaxOutput = 512u << 10;  // bytes waiting for a client to read them
constexpr uint64_t kOpenWithinNs = 10'000'000'000u; // a client opens a bus within this
constexpr int kMaxBadCommands = 16;        // refused commands before a client is cut off
constexpr uint64_t kStallNs = 5'000'000'000u; // an element begun must end within this
constexpr size_t kMaxJobs = 64;            // cyclic jobs per client, and subscriptions
constexpr uint64_t kMinIntervalNs = 1'000'000u;
// After the reply to rawmode, frames wait this long, so that the reply reaches the
// client on its own (clients read it with one receive and compare).
constexpr uint64_t kRawModeHoldNs = 20'000'000u;

enum class Mode { NoBus, Bcm, Raw };

// A cyclic send job of the broadcast-manager mode.
struct Job {
    CAN_MSG msg{};
    uint64_t intervalNs = 0;
    uint64_t dueNs = 0;
};

// A subscription (every frame of an identifier) or a content filter (a frame of the
// identifier whose masked data or length changed), at most one frame per throttle time.
struct Subscription {
    uint32_t id = 0;
    uint16_t extended = 0;
    bool content = false;
    uint8_t mask[8] = {};
    uint64_t throttleNs = 0;
    bool seen = false;     // a frame was sent: `last` holds it
    CAN_MSG last{};
    uint64_t lastSentNs = 0;
    bool held = false;     // a frame waits out the throttle time
    Passing heldFrame;
};

struct Client {
    int fd = -1;
    uint64_t id = 0;
    std::string peer;
    Mode mode = Mode::NoBus;
    size_t bus = 0;
    uint64_t connectedNs = 0;

    std::string readAhead;  // bytes read, not yet taken
    std::string element;    // the element begun, '<' on
    bool inElement = false;
    uint64_t elementSinceNs = 0;
    int badCommands = 0;

    std::string out;        // bytes for the client
    size_t outSent = 0;
    uint64_t holdUntilNs = 0;

    std::vector<Job> jobs;
    std::vector<Subscription> subscriptions;
    std::string cutReason;  // set: the client is cut off at the end of this wake-up
};

// What a client's bytes mean and what it is sent, over the buses served. Every call is
// the main thread's.
class Protocol {
  public:
    explicit Protocol(Buses& buses) : buses_(buses) {}

    // Reads what the client sent, and takes it.
    void readFrom(Client& c, uint64_t now);
    // Takes the client's elements until its bytes run out or its bus's send queue is full.
    void take(Client& c, uint64_t now);

    // Tells the client why it is cut off; it goes at the end of this wake-up.
    void cut(Client& c, const std::string& reason);
    // Text for the client; one that would leave more than kMaxOutput unread is cut off.
    void queueOut(Client& c, const std::string& text);
    // A frame for a client of the broadcast-manager mode: through its subscriptions.
    void offer(Client& c, const Passing& p, uint64_t now);
    // The client's cyclic jobs that are due, to its bus's send queue.
    void runJobs(Client& c, uint64_t now);
    // The frames its subscriptions held that have waited out their throttle time.
    void releaseHeld(Client& c, uint64_t now);
    // Cuts off a client that stalled in an element or opened no bus in time.
    void checkStalls(Client& c, uint64_t now);
    // The earliest of `due` and the next time something of the client is due.
    uint64_t nextDue(const Client& c, uint64_t now, uint64_t due) const;
    // Writes what waits for the client, as far as its socket takes it.
    void flush(Client& c, uint64_t now);

  private:
    bool sendQueueFull(size_t bus);
    void reply(Client& c, const std::string& text);
    void refuse(Client& c, const std::string& reason);
    // Finds a bus by the name it is served under.
    bool findBus(const std::string& name, size_t& at) const;
    void command(Client& c, const std::string& inside, uint64_t now);
    void noBusCommand(Client& c, const std::vector<std::string>& w);
    void bcmCommand(Client& c, const std::vector<std::string>& w, uint64_t now);
    void queueSend(Client& c, const CAN_MSG& msg);
    void flushNow(Client& c);
    std::string busNames() const;

    Buses& buses_;
};

} // namespace qbe::tool::serve
