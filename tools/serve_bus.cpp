// SPDX-License-Identifier: MIT
#include "serve_bus.h"

#include "can_facts.h"
#include "command_line.h"

#include <algorithm>
#include <unistd.h>

namespace qbe::tool::serve {
namespace {

// Moves CAN frames between each bus's port and the main thread. Received frames, and client frames
// once sent, go into `arrived`; client frames wait in `toSend`. Both are used under the bus's
// mutex, which the sender releases while the port sends. A write to the event descriptor tells the
// main thread to look. Stopping joins both threads before it touches the counters and closes the
// port.
void wake(int eventFd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
}

} // namespace

void Bus::receive() {
    CAN_MSG msg;
    for (;;) {
        uint64_t timeNs = 0;
        const int32_t got = CAN_Port_Receive(port, &msg, 100, &timeNs);
        std::lock_guard lock(mutex);
        if (stopping) return;
        if (got == CAN_TIMEOUT) continue;
        if (got != CAN_OK) {
            lost = true;
            wake(eventFd);
            return;
        }
        ++received;
        if (arrived.size() >= kReceiveBatch) {
            ++overflowed;
            continue;
        }
        // Only the first frame into an empty batch wakes, so whoever takes from `arrived` must
        // take it all: what stays gets no wake of its own.
        if (arrived.empty()) wake(eventFd);
        arrived.push_back({msg, timeNs, 0});
    }
}

void Bus::send(Stopper& stopper) {
    std::unique_lock lock(mutex);
    for (;;) {
        sendWaits.wait(lock, [this] { return stopping || !toSend.empty(); });
        if (stopping) return;
        Passing p = toSend.front();
        toSend.pop_front();
        // Counts the frame just popped: 1023 left means 1024 before, so clients held back by the
        // full queue can go on.
        const bool wasFull = toSend.size() + 1 >= kSendQueue;
        lock.unlock();
        const int32_t result = sendUntilTaken(port, p.msg, stopper);
        lock.lock();
        if (result == CAN_OK || result == CAN_SEND_PENDING) {
            ++sent;
            p.timeNs = facts::realtimeNs();
            if (arrived.empty() || wasFull) wake(eventFd);
            if (arrived.size() < kReceiveBatch) arrived.push_back(p);
        } else if (!stopping) {
            ++notSent;
            if (wasFull) wake(eventFd);
        }
    }
}

void startBuses(Buses& buses, Stopper& stopper) {
    for (auto& b : buses) {
        Bus* bus = b.get();
        bus->receiver = std::thread([bus] { bus->receive(); });
        bus->sender = std::thread([bus, &stopper] { bus->send(stopper); });
    }
}

void stopBuses(Buses& buses) {
    for (auto& b : buses) {
        {
            std::lock_guard lock(b->mutex);
            // Set under the mutex, so the sender cannot miss it between its test and its sleep.
            b->stopping = true;
        }
        b->sendWaits.notify_all();
        if (b->receiver.joinable()) b->receiver.join();
        if (b->sender.joinable()) b->sender.join();
        // The frames still waiting in the port's mailboxes go out first, as long as they
        // do; those left are dropped by the close, and not sent.
        if (const int32_t left = finishSending(b->port); left > 0) {
            // Keeps `sent` from wrapping below zero: with 2 sent and 3 left, 2 move over.
            const uint64_t waiting = std::min<uint64_t>(b->sent, static_cast<uint64_t>(left));
            b->sent -= waiting;
            b->notSent += waiting;
        }
        CAN_Port_Close(b->port);
    }
}

} // namespace qbe::tool::serve
