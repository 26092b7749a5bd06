// SPDX-License-Identifier: MIT
// The bus side of qbe2650-can serve: one port per bus, and its two threads.
//
// Each bus has a receiver (the port's receive, handing frames over in batches) and a
// sender (frames from clients, in order, waiting while the transmit mailboxes are busy);
// both hand over to the main thread under the bus's mutex and wake it through the event
// descriptor they share.
#pragma once

#include "QBE2650_CAN.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbe::tool {
class Stopper;
}

namespace qbe::tool::serve {

constexpr size_t kSendQueue = 1024;        // frames from clients waiting for a bus
constexpr size_t kReceiveBatch = 1u << 16; // frames from a bus waiting for the main thread

// A frame on its way between the main thread and a bus.
struct Passing {
    CAN_MSG msg{};
    uint64_t timeNs = 0;
    uint64_t origin = 0; // the client that sent it; 0: the bus
};

struct Bus {
    std::string name, binding;
    CAN_PORT* port = nullptr;
    int eventFd = -1;

    std::mutex mutex;                   // guards what follows, up to the threads
    std::vector<Passing> arrived;       // received, or sent for a client (origin set)
    std::deque<Passing> toSend;         // from clients, in order
    std::condition_variable sendWaits;
    bool stopping = false;
    bool lost = false;                  // the port failed; the clients are cut off
    bool lostSaid = false;              // the main thread's: said so on standard error
    uint64_t overflowed = 0;            // frames `arrived` had no room for

    std::thread receiver, sender;
    uint64_t received = 0, sent = 0, notSent = 0; // the threads' own
    uint64_t portLost = 0;                        // the port's own count, read at the end

    void receive();
    void send(Stopper& stopper);
};

using Buses = std::vector<std::unique_ptr<Bus>>;

// Starts each bus's receiver and sender.
void startBuses(Buses& buses, Stopper& stopper);
// Stops and joins the threads of every bus, then closes its port.
void stopBuses(Buses& buses);

} // namespace qbe::tool::serve
