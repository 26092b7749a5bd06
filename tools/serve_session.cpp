// SPDX-License-Identifier: MIT
#include "serve_session.h"

#include "can_facts.h"
#include "serve_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qbe::tool::serve {
namespace {

// Turns the '< ... >' elements that clients send over sockets into CAN frames for a bus, and
// frames from the bus into text. Bytes pass from readFrom through take, which splits them into
// elements, to command, which dispatches by the client's mode. Text for the client gathers in
// `out` until a flush writes it. Time comes from the caller: nextDue tells when to come back, and
// runJobs, releaseHeld and checkStalls do what is due. A non-empty cutReason marks a client as
// finished.
uint32_t wordOf(const CAN_MSG& m) {
    return facts::identifierWord(m.ID, m.IDE != 0, false);
}

} // namespace

// Call it only when `readAhead` is empty: the assign below replaces what is there, and elements
// that take left waiting for queue room would be lost.
void Protocol::readFrom(Client& c, uint64_t now) {
    char buffer[kMaxReadAhead];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        c.cutReason = n == 0 ? "left" : std::string("connection failed: ") + std::strerror(errno);
        return;
    }
#ifdef TCP_QUICKACK
    // The kernel leaves quick acknowledgements after a while; each read asks again.
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
    c.readAhead.assign(buffer, static_cast<size_t>(n));
    take(c, now);
}

// Takes the client's elements until its bytes run out or its bus's send queue is full.
void Protocol::take(Client& c, uint64_t now) {
    size_t i = 0;
    for (; i < c.readAhead.size() && c.cutReason.empty(); ++i) {
        const char ch = c.readAhead[i];
        if (!c.inElement) {
            if (ch == '<') {
                // Breaks before the '<' is consumed, so the erase at the end keeps it for the next
                // take. Room is tested only here: an element already begun is carried out even if
                // other clients fill the queue meanwhile, so `toSend` can pass kSendQueue.
                if (c.mode != Mode::NoBus && sendQueueFull(c.bus)) break; // taken when it drains
                c.inElement = true;
                // Later bytes do not move this time, so checkStalls measures the age of the whole
                // element.
                c.elementSinceNs = now;
                c.element = "<";
            } else if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') {
                cut(c, "sent what is not the protocol (text outside '< >')");
            }
            continue;
        }
        c.element.push_back(ch);
        // Tested before the length, so an element may have kMaxElement characters, both brackets
        // included.
        if (ch == '>') {
            c.inElement = false;
            command(c, c.element.substr(1, c.element.size() - 2), now);
            c.element.clear();
        } else if (ch == '<') {
            cut(c, "sent what is not the protocol ('<' inside an element)");
        } else if (c.element.size() >= kMaxElement) {
            cut(c, "sent an element longer than " + std::to_string(kMaxElement) + " characters");
        }
    }
    c.readAhead.erase(0, i);
}

// Locks the bus's mutex, which is not recursive, so never call it with that lock held.
bool Protocol::sendQueueFull(size_t bus) {
    std::lock_guard lock(buses_[bus]->mutex);
    return buses_[bus]->toSend.size() >= kSendQueue;
}

void Protocol::reply(Client& c, const std::string& text) { c.out += text; }

// The client stays connected until its refusals reach kMaxBadCommands; a good command in between
// does not lower the count.
void Protocol::refuse(Client& c, const std::string& reason) {
    c.out += "< error " + reason + " >";
    if (++c.badCommands >= kMaxBadCommands) cut(c, "sent " + std::to_string(kMaxBadCommands) + " refused commands");
}

// The first reason stands; later calls do nothing. It must be set before the flush: with a time of
// 0, a hold after raw mode would otherwise keep the error text back. It also stops flushNow from
// replacing the reason if the write fails.
void Protocol::cut(Client& c, const std::string& reason) {
    if (!c.cutReason.empty()) return;
    c.cutReason = reason;
    c.out += "< error " + reason + " >";
    flush(c, 0);
}

// Finds a bus by the name it is served under.
bool Protocol::findBus(const std::string& name, size_t& at) const {
    for (size_t i = 0; i < buses_.size(); ++i)
        if (buses_[i]->name == name) {
            at = i;
            return true;
        }
    return false;
}

void Protocol::command(Client& c, const std::string& inside, uint64_t now) {
    std::vector<std::string> w;
    if (!serve::splitWords(inside, w)) return cut(c, "sent what is not the protocol (a control character)");
    if (w.empty()) return refuse(c, "empty command");
    const std::string& verb = w[0];
    if (verb == "echo" && w.size() == 1) return reply(c, "< echo >");
    // Below this line the client has a bus: only a successful open leaves NoBus, and it sets c.bus
    // first.
    if (c.mode == Mode::NoBus) return noBusCommand(c, w);
    std::string error;
    CAN_MSG msg{};
    if (verb == "send" || verb == "sendrtr") {
        if (w.size() < 3 || !serve::parseId(w[1], msg, error)) return refuse(c, error.empty() ? "send needs an identifier and a length" : error);
        if (verb == "sendrtr") {
            uint64_t dlc = 0;
            if (w.size() != 3 || !serve::parseUnsigned(w[2], 8, dlc)) return refuse(c, "sendrtr takes an identifier and a length 0 to 8");
            msg.DLC = static_cast<uint16_t>(dlc);
            msg.RTR = 1;
        } else if (!serve::parseLengthAndData(w, 2, msg, error)) {
            return refuse(c, error);
        }
        return queueSend(c, msg);
    }
    if (verb == "rawmode" && w.size() == 1) {
        c.mode = Mode::Raw;
        c.jobs.clear();
        c.subscriptions.clear();
        // Holds back what is queued after the reply. The reply itself goes out through flushNow,
        // which ignores the hold; with flush it would wait and leave together with the first
        // frames.
        c.holdUntilNs = now + kRawModeHoldNs;
        reply(c, "< ok >");
        flushNow(c);
        return;
    }
    if (verb == "bcmmode" && w.size() == 1) {
        c.mode = Mode::Bcm;
        return reply(c, "< ok >");
    }
    if (c.mode == Mode::Raw) return refuse(c, "raw mode takes send, sendrtr, echo and bcmmode");
    return bcmCommand(c, w, now);
}

// Expects at least one word, which command has checked. B and C leave the client in NoBus, so the
// time limit for opening a bus keeps running.
void Protocol::noBusCommand(Client& c, const std::vector<std::string>& w) {
    size_t at = 0;
    if (w[0] == "open") {
        if (w.size() != 2) return refuse(c, "open takes one bus name");
        if (!findBus(w[1], at)) {
            // As the protocol has it: refused, and the connection ends.
            return cut(c, "no bus '" + w[1] + "' here (" + busNames() + ")");
        }
        c.bus = at;
        c.mode = Mode::Bcm;
        return reply(c, "< ok >");
    }
    if (w.size() >= 2 && (w[1] == "B" || w[1] == "C")) {
        if (!findBus(w[0], at)) return refuse(c, "no bus '" + w[0] + "' here");
        if (w[1] == "C") {
            if (w.size() != 5) return refuse(c, "C takes listen_only loopback three_samples");
            if (w[2] == "0" && w[3] == "0" && w[4] == "0") return reply(c, "< ok >");
            return refuse(c, "listen-only, loopback and triple sampling are not available on " + w[0]);
        }
        uint64_t rate = 0;
        int32_t code = 0;
        // The limit of 0xFFFFFFFF makes the cast to 32 bits lossless, and the port is asked only
        // about a number that parsed.
        if (w.size() < 3 || !serve::parseUnsigned(w[2], 0xFFFFFFFFu, rate) ||
            CAN_Port_BitRateCode(static_cast<uint32_t>(rate), &code) != CAN_OK)
            return refuse(c, "the bit rate must be one of the port's 16 rates, 12500 to 1000000");
        char why[256];
        // The port belongs to the bus and not to this client, so the new rate holds for everyone
        // on that bus.
        if (CAN_Port_SetCANSpeedEx(buses_[at]->port, code, why, sizeof why) != CAN_OK) return refuse(c, why);
        return reply(c, "< ok >");
    }
    refuse(c, "open a bus first (" + busNames() + ")");
}

void Protocol::bcmCommand(Client& c, const std::vector<std::string>& w, uint64_t now) {
    const std::string& verb = w[0];
    std::string error;
    CAN_MSG msg{};
    uint64_t secs = 0, usecs = 0;
    const auto interval = [&](size_t at) {
        return w.size() > at + 1 && serve::parseUnsigned(w[at], 86400, secs) &&
               serve::parseUnsigned(w[at + 1], 999999, usecs);
    };
    // A job is known by its identifier and IDE flag alone; length and data do not count, so a
    // second add for the same identifier replaces the first.
    const auto findJob = [&](const CAN_MSG& m) {
        return std::find_if(c.jobs.begin(), c.jobs.end(), [&](const Job& j) { return wordOf(j.msg) == wordOf(m); });
    };
    if (verb == "add") {
        if (!interval(1)) return refuse(c, "add takes seconds, microseconds, an identifier, a length and data");
        if (w.size() < 5 || !serve::parseId(w[3], msg, error) || !serve::parseLengthAndData(w, 4, msg, error))
            return refuse(c, error.empty() ? "add needs an identifier and a length" : error);
        // '1 500000' gives 1,500,000 µs, so 1,500,000,000 ns. The largest input, 86400 s and
        // 999999 µs, is far from overflowing 64 bits.
        const uint64_t ns = (secs * 1'000'000u + usecs) * 1000u;
        if (ns == 0) return queueSend(c, msg); // no interval: sent once
        if (ns < kMinIntervalNs) return refuse(c, "the shortest interval is 1 ms");
        auto job = findJob(msg);
        // The limit applies to new entries only, so a job can still be replaced when the table is
        // full. The push may move the vector's storage, hence the fresh iterator.
        if (job == c.jobs.end()) {
            if (c.jobs.size() >= kMaxJobs) return refuse(c, "at most 64 send jobs");
            c.jobs.push_back({});
            job = c.jobs.end() - 1;
        }
        *job = Job{msg, ns, now};
        return;
    }
    if (verb == "update") {
        if (w.size() < 3 || !serve::parseId(w[1], msg, error) || !serve::parseLengthAndData(w, 2, msg, error))
            return refuse(c, error.empty() ? "update takes an identifier, a length and data" : error);
        const auto job = findJob(msg);
        if (job == c.jobs.end()) return refuse(c, "no send job for " + w[1]);
        // Interval and due time stay, so the new data goes out at the job's next regular turn.
        job->msg = msg;
        return;
    }
    if (verb == "delete") {
        if (w.size() != 2 || !serve::parseId(w[1], msg, error)) return refuse(c, error.empty() ? "delete takes an identifier" : error);
        const auto job = findJob(msg);
        if (job == c.jobs.end()) return refuse(c, "no send job for " + w[1]);
        c.jobs.erase(job);
        return;
    }
    if (verb == "subscribe" || verb == "filter") {
        const bool content = verb == "filter";
        if (!interval(1) || w.size() < 4 || !serve::parseId(w[3], msg, error) ||
            (content ? !serve::parseLengthAndData(w, 4, msg, error) : w.size() != 4))
            return refuse(c, !error.empty() ? error
                             : content ? "filter takes seconds, microseconds, an identifier, a length and a mask"
                                       : "subscribe takes seconds, microseconds and an identifier");
        Subscription s;
        s.id = msg.ID;
        s.extended = msg.IDE;
        s.content = content;
        // For a filter, the data words are the mask. For a subscribe they were not parsed, and
        // offer does not look at the mask.
        std::memcpy(s.mask, msg.Data, sizeof s.mask);
        s.throttleNs = (secs * 1'000'000u + usecs) * 1000u;
        // One reception job per identifier: a new one replaces the old.
        auto same = std::find_if(c.subscriptions.begin(), c.subscriptions.end(),
                                 [&](const Subscription& o) { return o.id == s.id && o.extended == s.extended; });
        // Overwrites the whole entry, its last frame and any held frame included.
        if (same != c.subscriptions.end()) *same = s;
        else if (c.subscriptions.size() >= kMaxJobs) return refuse(c, "at most 64 subscriptions and filters");
        else c.subscriptions.push_back(s);
        return;
    }
    if (verb == "unsubscribe") {
        if (w.size() != 2 || !serve::parseId(w[1], msg, error)) return refuse(c, error.empty() ? "unsubscribe takes an identifier" : error);
        const auto before = c.subscriptions.size();
        std::erase_if(c.subscriptions, [&](const Subscription& s) { return s.id == msg.ID && s.extended == msg.IDE; });
        if (c.subscriptions.size() == before) return refuse(c, "no subscription for " + w[1]);
        return;
    }
    refuse(c, "unknown command '" + verb + "'");
}

void Protocol::queueSend(Client& c, const CAN_MSG& msg) {
    Bus& bus = *buses_[c.bus];
    {
        std::lock_guard lock(bus.mutex);
        // The client's id travels with the frame, so the copy the sender puts into `arrived` can
        // be told from bus traffic. The time is filled in there too.
        bus.toSend.push_back({msg, 0, c.id});
    }
    bus.sendWaits.notify_one();
}

void Protocol::runJobs(Client& c, uint64_t now) {
    for (Job& j : c.jobs) {
        if (j.dueNs > now) continue;
        if (!sendQueueFull(c.bus)) queueSend(c, j.msg); // a full queue skips this turn
        // Counted from the due time, not from now, so lateness does not add up. With an interval
        // of 10, a job due at 100 and run at 105 is next due at 110; run at 135, 110 has passed
        // and it is due at 145.
        j.dueNs += j.intervalNs;
        if (j.dueNs <= now) j.dueNs = now + j.intervalNs; // behind: no burst to catch up
    }
}

void Protocol::queueOut(Client& c, const std::string& text) {
    // Counts only unsent bytes, as `out` may still begin with bytes already written.
    if (c.out.size() - c.outSent + text.size() > kMaxOutput) {
        cut(c, "did not read what its bus sent");
        return;
    }
    c.out += text;
}

// A frame for a client of the broadcast-manager mode: through its subscriptions.
void Protocol::offer(Client& c, const Passing& p, uint64_t now) {
    for (Subscription& s : c.subscriptions) {
        if (s.id != p.msg.ID || s.extended != p.msg.IDE) continue;
        // The first frame always passes. After that, a change of length or RTR counts whatever the
        // mask, and data only in masked bits: 0x12 to 0x13 is no change under mask 0xF0, but is
        // one under 0x0F.
        if (s.content && s.seen) {
            bool changed = s.last.DLC != p.msg.DLC || s.last.RTR != p.msg.RTR;
            for (int i = 0; i < 8 && !changed; ++i)
                changed = ((s.last.Data[i] ^ p.msg.Data[i]) & s.mask[i]) != 0;
            if (!changed) return;
        }
        s.seen = true;
        s.last = p.msg;
        // With a throttle of 100 ms and a frame sent at 1000 ms, frames at 1020 and 1060 are held
        // in turn, and the second, having replaced the first, is due at 1100. A lastSentNs of 0
        // means nothing was sent yet, so the first frame does not wait.
        if (s.throttleNs > 0 && s.lastSentNs != 0 && now < s.lastSentNs + s.throttleNs) {
            s.held = true; // the newest waits out the throttle time
            s.heldFrame = p;
            return;
        }
        s.lastSentNs = now;
        queueOut(c, serve::formatFrame(p.msg, p.timeNs));
        return;
    }
}

void Protocol::releaseHeld(Client& c, uint64_t now) {
    for (Subscription& s : c.subscriptions)
        if (s.held && now >= s.lastSentNs + s.throttleNs) {
            s.held = false;
            s.lastSentNs = now;
            // The text carries the frame's own time, not that of its release. The release starts a
            // new throttle period.
            queueOut(c, serve::formatFrame(s.heldFrame.msg, s.heldFrame.timeNs));
        }
}

void Protocol::checkStalls(Client& c, uint64_t now) {
    if (c.inElement && now >= c.elementSinceNs + kStallNs)
        cut(c, "sent half an element and then nothing for " + std::to_string(kStallNs / 1'000'000'000u) + " s");
    if (c.mode == Mode::NoBus && now >= c.connectedNs + kOpenWithinNs)
        cut(c, "opened no bus within " + std::to_string(kOpenWithinNs / 1'000'000'000u) + " s");
}

// Lowers the caller's `due` to the earliest deadline of this client; the result can lie in the
// past. Each condition mirrors the test in the method that acts on it, so change them in pairs: a
// deadline left out here would be noticed only at some other wake-up.
uint64_t Protocol::nextDue(const Client& c, uint64_t now, uint64_t due) const {
    for (const Job& j : c.jobs)
        due = std::min(due, j.dueNs);
    for (const Subscription& s : c.subscriptions)
        if (s.held) due = std::min(due, s.lastSentNs + s.throttleNs);
    if (c.holdUntilNs > now && c.outSent < c.out.size()) due = std::min(due, c.holdUntilNs);
    if (c.inElement) due = std::min(due, c.elementSinceNs + kStallNs);
    if (c.mode == Mode::NoBus) due = std::min(due, c.connectedNs + kOpenWithinNs);
    return due;
}

// Writes what waits for the client, as far as its socket takes it.
void Protocol::flush(Client& c, uint64_t now) {
    // A cut client's last text does not wait for the hold.
    if (c.holdUntilNs > now && c.cutReason.empty()) return;
    flushNow(c);
}

void Protocol::flushNow(Client& c) {
    while (c.outSent < c.out.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE, which would
        // by default end the process. MSG_DONTWAIT makes a full socket return EAGAIN, so one slow
        // client does not block the rest.
        const ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            if (c.cutReason.empty()) c.cutReason = std::string("connection failed: ") + std::strerror(errno);
            // Drops the unsent text, so the buffer is emptied below and nextDue sees nothing
            // waiting.
            c.outSent = c.out.size();
        }
        if (n <= 0) break;
        c.outSent += static_cast<size_t>(n);
    }
    if (c.outSent == c.out.size()) {
        c.out.clear();
        // `outSent` is an offset into `out`, so the two must change together. Erasing only past
        // 65536 bytes spares moving the remaining text after each partial write.
        c.outSent = 0;
    } else if (c.outSent > 65536) {
        c.out.erase(0, c.outSent);
        c.outSent = 0;
    }
}

// Buses can0 and can1 give 'buses: can0, can1'.
std::string Protocol::busNames() const {
    std::string names;
    for (const auto& b : buses_)
        names += (names.empty() ? "" : ", ") + b->name;
    return "buses: " + names;
}

} // namespace qbe::tool::serve
