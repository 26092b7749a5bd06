// SPDX-License-Identifier: MIT
// qbe2650-can serve: the buses it is given, served to socketcand clients over TCP.
//
// One port per bus, opened at start: it is the bus's node for every client, so it
// acknowledges a client's frame on the bus as a gateway does, and every frame it receives
// (error frames included) goes to the clients on that bus. A frame one client sends goes
// to the others on its bus too, as frames between two sockets on one interface do.
//
// Threads: each bus has a receiver (the port's receive, handing frames over in batches)
// and a sender (frames from clients, in order, waiting while the transmit mailboxes are
// busy); everything else, every socket and every client's state, is the main thread's,
// which wakes on its sockets, on the bus threads' event descriptor and on its timers, and
// writes each client's frames once per wake-up.
//
// A client is untrusted: its elements are bounded, its commands checked, and each thing
// it may hold is bounded (input read ahead, output waiting, cyclic jobs, subscriptions).
// A client that sends what is not the protocol, sends too many bad commands, stops in the
// middle of an element, or does not read what the bus gives it is cut off, alone.
#include "can_syntax.h"
#include "command_line.h"
#include "commands.h"
#include "serve_text.h"

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qbe::tool {
namespace {

using serve::kMaxElement;

constexpr int kDefaultPort = 29536;
constexpr int kBeaconPort = 42000;
constexpr size_t kMaxClients = 32;
constexpr size_t kMaxReadAhead = 16384;    // bytes read from a client, not yet taken
constexpr size_t kMaxOutput = 512u << 10;  // bytes waiting for a client to read them
constexpr int kSocketBuffer = 128 << 10;   // the kernel's send buffer of each client
constexpr uint64_t kOpenWithinNs = 10'000'000'000u; // a client opens a bus within this
constexpr int kMaxBadCommands = 16;        // refused commands before a client is cut off
constexpr uint64_t kStallNs = 5'000'000'000u; // an element begun must end within this
constexpr size_t kMaxJobs = 64;            // cyclic jobs per client, and subscriptions
constexpr uint64_t kMinIntervalNs = 1'000'000u;
constexpr size_t kSendQueue = 1024;        // frames from clients waiting for a bus
constexpr size_t kReceiveBatch = 1u << 16; // frames from a bus waiting for the main thread
// After the reply to rawmode, frames wait this long, so that the reply reaches the
// client on its own (clients read it with one receive and compare).
constexpr uint64_t kRawModeHoldNs = 20'000'000u;

constexpr const char* kServeHelp =
    "Usage: qbe2650-can serve [-p PORT] [-l ADDRESS] [-b BITRATE] [-B] BINDING...\n"
    "Serves each BINDING's bus to socketcand clients over TCP, under its name ('lab' for\n"
    "virtual:lab, 'vcan0' for vcan0): python-can's socketcand interface, other\n"
    "socketcand tools, and this library's socketcand://HOST:PORT/BUS binding.\n"
    "  -p PORT     the TCP port (default 29536; 0 picks a free one)\n"
    "  -l ADDRESS  the address to listen on (default 127.0.0.1, this machine only)\n"
    "  -B          send the discovery beacon (UDP port 42000) every 2 seconds\n"
    QBE_TOOL_BITRATE_HELP
    "Only the buses named here are served. A client opens one ('< open lab >'), then has\n"
    "the broadcast-manager mode (add, update, delete, send, sendrtr, filter, subscribe,\n"
    "unsubscribe) or raw mode (rawmode: every frame, and the bus's error frames). A bit\n"
    "rate may be set before the open ('< lab B 500000 0 0 0 0 0 0 0 >') where the bus\n"
    "allows it; listen-only, loopback and triple sampling are refused. The server's port\n"
    "acknowledges a client's frame on the bus, as a gateway does.\n"
    "The protocol has no authentication: whoever reaches the port uses the buses. Keep the\n"
    "default address and reach it from another machine through ssh:\n"
    "  ssh -L 29536:127.0.0.1:29536 benchpc   (then connect to 127.0.0.1:29536)\n"
    "At most 32 clients at once. A client is cut off when it sends what is not the\n"
    "protocol, 16 refused commands, half an element and then nothing for 5 seconds, an\n"
    "element longer than 256 characters, no open within 10 seconds, or when it leaves\n"
    "512 KiB unread.\n"
    "The line 'qbe2650-can: serve: listening on ADDRESS:PORT' on standard error says it is\n"
    "ready; it ends on an interrupt, with each bus's counts (frames received from the bus,\n"
    "sent for clients, not sent, dropped for want of room in the server, lost by the port's\n"
    "full receive queue).\n"
    QBE_TOOL_BINDING_HELP
    "Exit status: 0 ended, 1 a port or the socket failed, 2 a bad command line.\n";

uint64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// A frame on its way between the main thread and a bus.
struct Passing {
    CAN_MSG msg{};
    uint64_t timeNs = 0;
    uint64_t origin = 0; // the client that sent it; 0: the bus
};

void wake(int eventFd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
}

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

    void receive() {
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
            if (arrived.empty()) wake(eventFd);
            arrived.push_back({msg, timeNs, 0});
        }
    }

    void send(Stopper& stopper) {
        std::unique_lock lock(mutex);
        for (;;) {
            sendWaits.wait(lock, [this] { return stopping || !toSend.empty(); });
            if (stopping) return;
            Passing p = toSend.front();
            toSend.pop_front();
            const bool wasFull = toSend.size() + 1 >= kSendQueue;
            lock.unlock();
            const int32_t result = sendUntilTaken(port, p.msg, stopper);
            lock.lock();
            if (result == CAN_OK || result == CAN_SEND_PENDING) {
                ++sent;
                p.timeNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
                if (arrived.empty() || wasFull) wake(eventFd);
                if (arrived.size() < kReceiveBatch) arrived.push_back(p);
            } else if (!stopping) {
                ++notSent;
                if (wasFull) wake(eventFd);
            }
        }
    }
};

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

uint32_t wordOf(const CAN_MSG& m) {
    return m.ID | (m.IDE ? 0x80000000u : 0u);
}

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

struct Listener {
    int fd = -1;
    std::string address; // as shown: 127.0.0.1:29536, [::1]:29536
    sockaddr_storage bound{};
};

class Server {
  public:
    Server(std::vector<std::unique_ptr<Bus>>& buses, Listener& listener, bool beacon, Stopper& stopper)
        : buses_(buses), listener_(listener), beacon_(beacon), stopper_(stopper) {}

    // Serves until the stopper ends it.
    void run(int eventFd) {
        uint64_t nextBeacon = 0;
        std::vector<pollfd> fds;
        while (!stopper_.stopped()) {
            uint64_t now = nowNs();
            if (beacon_ && now >= nextBeacon) {
                sendBeacon();
                nextBeacon = now + 2'000'000'000u;
            }
            const uint64_t due = nextDue(now, beacon_ ? nextBeacon : now + 100'000'000u);
            fds.clear();
            fds.push_back({acceptPausedUntilNs_ > now ? -1 : listener_.fd, POLLIN, 0});
            fds.push_back({eventFd, POLLIN, 0});
            for (const auto& c : clients_) {
                short events = 0;
                if (c->readAhead.empty()) events |= POLLIN;
                if (c->outSent < c->out.size() && c->holdUntilNs <= now) events |= POLLOUT;
                // A client waiting for its bus's send queue is not looked at (a hang-up
                // would wake the loop at once, again and again) until the queue drains.
                fds.push_back({events ? c->fd : -1, events, 0});
            }
            const int timeoutMs = static_cast<int>(std::min<uint64_t>((due - std::min(due, now) + 999'999) / 1'000'000, 100));
            const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
            if (ready < 0 && errno != EINTR) break;
            now = nowNs();
            if (fds[1].revents & POLLIN) {
                uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(eventFd, &count, sizeof count);
            }
            // Clients first (reads), in the order polled; the list does not change meanwhile.
            for (size_t i = 0; i < clients_.size(); ++i) {
                Client& c = *clients_[i];
                const short revents = fds[i + 2].revents;
                if ((revents & (POLLIN | POLLHUP | POLLERR)) && c.readAhead.empty()) readFrom(c, now);
            }
            for (auto& c : clients_)
                if (!c->readAhead.empty() && c->cutReason.empty()) take(*c, now);
            runJobs(now);
            deliver(now);
            releaseHeld(now);
            checkStalls(now);
            for (auto& c : clients_)
                if (c->cutReason.empty()) flush(*c, now);
            removeCut();
            if (fds[0].revents & POLLIN) acceptAll(now);
        }
    }

    void closeAll() {
        for (auto& c : clients_)
            ::close(c->fd);
        clients_.clear();
    }

  private:
    uint64_t nextDue(uint64_t now, uint64_t limit) const {
        uint64_t due = limit;
        for (const auto& c : clients_) {
            for (const Job& j : c->jobs)
                due = std::min(due, j.dueNs);
            for (const Subscription& s : c->subscriptions)
                if (s.held) due = std::min(due, s.lastSentNs + s.throttleNs);
            if (c->holdUntilNs > now && c->outSent < c->out.size()) due = std::min(due, c->holdUntilNs);
            if (c->inElement) due = std::min(due, c->elementSinceNs + kStallNs);
            if (c->mode == Mode::NoBus) due = std::min(due, c->connectedNs + kOpenWithinNs);
        }
        return due;
    }

    void acceptAll(uint64_t now) {
        for (;;) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const int fd = ::accept4(listener_.fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors: the waiting connections stay queued, and the listener
                // is not looked at for a while (it would wake the loop at once, again and again).
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    acceptPausedUntilNs_ = now + 100'000'000u;
                return; // EAGAIN, or a connection that went before it was taken
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Bounded, so that a client that does not read holds at most this and kMaxOutput.
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
#ifdef TCP_QUICKACK
            ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
            if (clients_.size() >= kMaxClients) {
                static constexpr char kFull[] = "< error too many clients >";
                [[maybe_unused]] ssize_t n = ::send(fd, kFull, sizeof kFull - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
                ++refused_;
                continue;
            }
            auto c = std::make_unique<Client>();
            c->fd = fd;
            c->id = ++lastId_;
            c->peer = addressText(from);
            c->connectedNs = now;
            c->out = "< hi >";
            clients_.push_back(std::move(c));
            flush(*clients_.back(), now);
        }
    }

    void readFrom(Client& c, uint64_t now) {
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
    void take(Client& c, uint64_t now) {
        size_t i = 0;
        for (; i < c.readAhead.size() && c.cutReason.empty(); ++i) {
            const char ch = c.readAhead[i];
            if (!c.inElement) {
                if (ch == '<') {
                    if (c.mode != Mode::NoBus && sendQueueFull(c.bus)) break; // taken when it drains
                    c.inElement = true;
                    c.elementSinceNs = now;
                    c.element = "<";
                } else if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') {
                    cut(c, "sent what is not the protocol (text outside '< >')");
                }
                continue;
            }
            c.element.push_back(ch);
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

    bool sendQueueFull(size_t bus) {
        std::lock_guard lock(buses_[bus]->mutex);
        return buses_[bus]->toSend.size() >= kSendQueue;
    }

    void reply(Client& c, const std::string& text) { c.out += text; }

    void refuse(Client& c, const std::string& reason) {
        c.out += "< error " + reason + " >";
        if (++c.badCommands >= kMaxBadCommands) cut(c, "sent " + std::to_string(kMaxBadCommands) + " refused commands");
    }

    void cut(Client& c, const std::string& reason) {
        if (!c.cutReason.empty()) return;
        c.cutReason = reason;
        c.out += "< error " + reason + " >";
        flush(c, 0);
    }

    // Finds a bus by the name it is served under.
    bool findBus(const std::string& name, size_t& at) const {
        for (size_t i = 0; i < buses_.size(); ++i)
            if (buses_[i]->name == name) {
                at = i;
                return true;
            }
        return false;
    }

    void command(Client& c, const std::string& inside, uint64_t now) {
        std::vector<std::string> w;
        if (!serve::splitWords(inside, w)) return cut(c, "sent what is not the protocol (a control character)");
        if (w.empty()) return refuse(c, "empty command");
        const std::string& verb = w[0];
        if (verb == "echo" && w.size() == 1) return reply(c, "< echo >");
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

    void noBusCommand(Client& c, const std::vector<std::string>& w) {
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
            if (w.size() < 3 || !serve::parseUnsigned(w[2], 0xFFFFFFFFu, rate) ||
                CAN_Port_BitRateCode(static_cast<uint32_t>(rate), &code) != CAN_OK)
                return refuse(c, "the bit rate must be one of the port's 16 rates, 12500 to 1000000");
            char why[256];
            if (CAN_Port_SetCANSpeedEx(buses_[at]->port, code, why, sizeof why) != CAN_OK) return refuse(c, why);
            return reply(c, "< ok >");
        }
        refuse(c, "open a bus first (" + busNames() + ")");
    }

    void bcmCommand(Client& c, const std::vector<std::string>& w, uint64_t now) {
        const std::string& verb = w[0];
        std::string error;
        CAN_MSG msg{};
        uint64_t secs = 0, usecs = 0;
        const auto interval = [&](size_t at) {
            return w.size() > at + 1 && serve::parseUnsigned(w[at], 86400, secs) &&
                   serve::parseUnsigned(w[at + 1], 999999, usecs);
        };
        const auto findJob = [&](const CAN_MSG& m) {
            return std::find_if(c.jobs.begin(), c.jobs.end(), [&](const Job& j) { return wordOf(j.msg) == wordOf(m); });
        };
        if (verb == "add") {
            if (!interval(1)) return refuse(c, "add takes seconds, microseconds, an identifier, a length and data");
            if (w.size() < 5 || !serve::parseId(w[3], msg, error) || !serve::parseLengthAndData(w, 4, msg, error))
                return refuse(c, error.empty() ? "add needs an identifier and a length" : error);
            const uint64_t ns = (secs * 1'000'000u + usecs) * 1000u;
            if (ns == 0) return queueSend(c, msg); // no interval: sent once
            if (ns < kMinIntervalNs) return refuse(c, "the shortest interval is 1 ms");
            auto job = findJob(msg);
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
            std::memcpy(s.mask, msg.Data, sizeof s.mask);
            s.throttleNs = (secs * 1'000'000u + usecs) * 1000u;
            // One reception job per identifier: a new one replaces the old.
            auto same = std::find_if(c.subscriptions.begin(), c.subscriptions.end(),
                                     [&](const Subscription& o) { return o.id == s.id && o.extended == s.extended; });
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

    void queueSend(Client& c, const CAN_MSG& msg) {
        Bus& bus = *buses_[c.bus];
        {
            std::lock_guard lock(bus.mutex);
            bus.toSend.push_back({msg, 0, c.id});
        }
        bus.sendWaits.notify_one();
    }

    void runJobs(uint64_t now) {
        for (auto& c : clients_)
            for (Job& j : c->jobs) {
                if (j.dueNs > now) continue;
                if (!sendQueueFull(c->bus)) queueSend(*c, j.msg); // a full queue skips this turn
                j.dueNs += j.intervalNs;
                if (j.dueNs <= now) j.dueNs = now + j.intervalNs; // behind: no burst to catch up
            }
    }

    // What the buses received, and what clients sent, to the clients on each bus.
    void deliver(uint64_t now) {
        for (size_t b = 0; b < buses_.size(); ++b) {
            Bus& bus = *buses_[b];
            bool lost;
            {
                std::lock_guard lock(bus.mutex);
                batch_.swap(bus.arrived);
                lost = bus.lost;
            }
            for (const Passing& p : batch_) {
                std::string line; // formatted once, for every raw client
                for (auto& c : clients_) {
                    if (c->mode == Mode::NoBus || c->bus != b || c->id == p.origin || !c->cutReason.empty()) continue;
                    if (c->mode == Mode::Raw) {
                        if (line.empty()) line = serve::formatFrame(p.msg, p.timeNs);
                        queueOut(*c, line);
                    } else if (p.msg.Reserved != CAN_MSG_ERROR_FRAME) {
                        offer(*c, p, now);
                    }
                }
            }
            batch_.clear();
            if (lost && !bus.lostSaid) {
                bus.lostSaid = true;
                std::fprintf(stderr, "%s: serve: %s failed; its clients are cut off\n", kProgram, bus.binding.c_str());
            }
            if (lost)
                for (auto& c : clients_)
                    if (c->mode != Mode::NoBus && c->bus == b) cut(*c, "the bus " + bus.name + " failed");
        }
    }

    void queueOut(Client& c, const std::string& text) {
        if (c.out.size() - c.outSent + text.size() > kMaxOutput) {
            cut(c, "did not read what its bus sent");
            return;
        }
        c.out += text;
    }

    // A frame for a client of the broadcast-manager mode: through its subscriptions.
    void offer(Client& c, const Passing& p, uint64_t now) {
        for (Subscription& s : c.subscriptions) {
            if (s.id != p.msg.ID || s.extended != p.msg.IDE) continue;
            if (s.content && s.seen) {
                bool changed = s.last.DLC != p.msg.DLC || s.last.RTR != p.msg.RTR;
                for (int i = 0; i < 8 && !changed; ++i)
                    changed = ((s.last.Data[i] ^ p.msg.Data[i]) & s.mask[i]) != 0;
                if (!changed) return;
            }
            s.seen = true;
            s.last = p.msg;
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

    void releaseHeld(uint64_t now) {
        for (auto& c : clients_)
            for (Subscription& s : c->subscriptions)
                if (s.held && now >= s.lastSentNs + s.throttleNs) {
                    s.held = false;
                    s.lastSentNs = now;
                    queueOut(*c, serve::formatFrame(s.heldFrame.msg, s.heldFrame.timeNs));
                }
    }

    void checkStalls(uint64_t now) {
        for (auto& c : clients_) {
            if (c->inElement && now >= c->elementSinceNs + kStallNs)
                cut(*c, "sent half an element and then nothing for " + std::to_string(kStallNs / 1'000'000'000u) + " s");
            if (c->mode == Mode::NoBus && now >= c->connectedNs + kOpenWithinNs)
                cut(*c, "opened no bus within " + std::to_string(kOpenWithinNs / 1'000'000'000u) + " s");
        }
    }

    // Writes what waits for the client, as far as its socket takes it.
    void flush(Client& c, uint64_t now) {
        if (c.holdUntilNs > now && c.cutReason.empty()) return;
        flushNow(c);
    }

    void flushNow(Client& c) {
        while (c.outSent < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                if (c.cutReason.empty()) c.cutReason = std::string("connection failed: ") + std::strerror(errno);
                c.outSent = c.out.size();
            }
            if (n <= 0) break;
            c.outSent += static_cast<size_t>(n);
        }
        if (c.outSent == c.out.size()) {
            c.out.clear();
            c.outSent = 0;
        } else if (c.outSent > 65536) {
            c.out.erase(0, c.outSent);
            c.outSent = 0;
        }
    }

    void removeCut() {
        std::erase_if(clients_, [this](const std::unique_ptr<Client>& c) {
            if (c->cutReason.empty()) return false;
            if (c->cutReason != "left")
                std::fprintf(stderr, "%s: serve: client %s cut off: %s\n", kProgram, c->peer.c_str(),
                             escaped(c->cutReason).c_str());
            ::close(c->fd);
            return true;
        });
    }

    std::string busNames() const {
        std::string names;
        for (const auto& b : buses_)
            names += (names.empty() ? "" : ", ") + b->name;
        return "buses: " + names;
    }

    void sendBeacon() {
        if (beaconFd_ < 0) {
            beaconFd_ = ::socket(listener_.bound.ss_family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            if (beaconFd_ >= 0) ::setsockopt(beaconFd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        }
        if (beaconFd_ < 0) return;
        char host[256] = "qbe2650";
        ::gethostname(host, sizeof host - 1);
        std::string xml = "<CANBeacon name=\"" + std::string(host) +
                          "\" type=\"SocketCAN\" description=\"qbe2650-can serve\"><URL>can://" + listener_.address +
                          "</URL>";
        for (const auto& b : buses_)
            xml += "<Bus name=\"" + b->name + "\"/>";
        xml += "</CANBeacon>";
        sockaddr_storage to = beaconAddress();
        ::sendto(beaconFd_, xml.data(), xml.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                 to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }

    // The broadcast address of the subnet the server listens on: this machine itself on
    // loopback, every neighbour on an address of all interfaces.
    sockaddr_storage beaconAddress() const {
        sockaddr_storage to = listener_.bound;
        if (to.ss_family == AF_INET6) {
            auto& six = reinterpret_cast<sockaddr_in6&>(to);
            six.sin6_port = htons(kBeaconPort);
            if (!IN6_IS_ADDR_LOOPBACK(&six.sin6_addr)) inet_pton(AF_INET6, "ff02::1", &six.sin6_addr);
            return to;
        }
        auto& four = reinterpret_cast<sockaddr_in&>(to);
        four.sin_port = htons(kBeaconPort);
        const uint32_t bound = ntohl(four.sin_addr.s_addr);
        if (bound >> 24 == 127) return to;
        four.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        ifaddrs* list = nullptr;
        if (bound != INADDR_ANY && ::getifaddrs(&list) == 0) {
            for (ifaddrs* i = list; i; i = i->ifa_next)
                if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr &&
                    reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == htonl(bound))
                    four.sin_addr = reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
            ::freeifaddrs(list);
        }
        return to;
    }

  public:
    static std::string addressText(const sockaddr_storage& a) {
        char text[INET6_ADDRSTRLEN] = "?";
        if (a.ss_family == AF_INET6) {
            const auto& six = reinterpret_cast<const sockaddr_in6&>(a);
            inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
            return "[" + std::string(text) + "]:" + std::to_string(ntohs(six.sin6_port));
        }
        const auto& four = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &four.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(four.sin_port));
    }

    uint64_t refused() const { return refused_; }

  private:
    std::vector<std::unique_ptr<Bus>>& buses_;
    Listener& listener_;
    bool beacon_;
    Stopper& stopper_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<Passing> batch_;
    uint64_t lastId_ = 0;
    uint64_t refused_ = 0;
    int beaconFd_ = -1;
    uint64_t acceptPausedUntilNs_ = 0;
};

bool isLoopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(a);
        return IN6_IS_ADDR_LOOPBACK(&six.sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr) && six.sin6_addr.s6_addr[12] == 127);
    }
    return ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24 == 127;
}

bool listenOn(const std::string& address, const std::string& port, Listener& out, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot listen on " + address + ": " + gai_strerror(rc);
        return false;
    }
    error = "cannot listen on " + address + ":" + port;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 256) == 0) {
            out.fd = fd;
            socklen_t len = sizeof out.bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.bound), &len);
            out.address = Server::addressText(out.bound);
            break;
        }
        error += std::string(": ") + std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return out.fd >= 0;
}

} // namespace

int runServe(int argc, char** argv) {
    Arguments args;
    std::string error;
    if (!splitArguments(argc, argv, "plb", args, error, "B")) return usageError("serve", error);
    if (args.help) return printHelp(kServeHelp);
    int32_t bitRateCode = -1;
    std::string port = std::to_string(kDefaultPort), address = "127.0.0.1";
    bool beacon = false;
    for (const auto& [letter, value] : args.options) {
        uint64_t n = 0;
        if (letter == 'p' && (!serve::parseUnsigned(value, 65535, n))) return usageError("serve", "-p takes a port, 0 to 65535");
        if (letter == 'p') port = std::to_string(n);
        if (letter == 'l') address = value;
        if (letter == 'B') beacon = true;
        if (letter == 'b' && !parseBitRate(value, bitRateCode, error)) return usageError("serve", error);
    }
    if (args.words.empty()) return usageError("serve", "serve needs at least one binding");

    std::signal(SIGPIPE, SIG_IGN);
    Stopper stopper;
    std::vector<std::unique_ptr<Bus>> buses;
    const int eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const auto closeBuses = [&] {
        for (auto& b : buses) {
            {
                std::lock_guard lock(b->mutex);
                b->stopping = true;
            }
            b->sendWaits.notify_all();
            if (b->receiver.joinable()) b->receiver.join();
            if (b->sender.joinable()) b->sender.join();
            CAN_Port_Close(b->port);
        }
    };
    for (const std::string& text : args.words) {
        const Binding binding = splitBinding(text);
        for (const auto& b : buses)
            if (b->name == binding.name) {
                closeBuses();
                return usageError("serve", "two buses named '" + binding.name + "' (" + b->binding + ", " + text + ")");
            }
        auto bus = std::make_unique<Bus>();
        bus->name = binding.name;
        bus->binding = text;
        bus->eventFd = eventFd;
        bus->port = openCommandPort(text, "serve", bitRateCode);
        if (!bus->port) {
            closeBuses();
            return kExitFailed;
        }
        CAN_Port_SetErrorFrames(bus->port, 0x1FFFFFFFu); // the bus's error frames reach raw clients
        buses.push_back(std::move(bus));
    }
    Listener listener;
    if (!listenOn(address, port, listener, error)) {
        std::fprintf(stderr, "%s: serve: %s\n", kProgram, error.c_str());
        closeBuses();
        return kExitFailed;
    }
    if (!isLoopback(listener.bound))
        std::fprintf(stderr,
                     "%s: serve: the socketcand protocol has no authentication: anyone who reaches %s can read and "
                     "send on these buses. To reach them from another machine without that, serve on the default "
                     "127.0.0.1 and run there: ssh -L %s:127.0.0.1:%s THIS-MACHINE\n",
                     kProgram, listener.address.c_str(), port.c_str(), port.c_str());
    for (auto& b : buses) {
        Bus* bus = b.get();
        bus->receiver = std::thread([bus] { bus->receive(); });
        bus->sender = std::thread([bus, &stopper] { bus->send(stopper); });
    }
    std::string names;
    for (const auto& b : buses)
        names += " " + b->name + " (" + b->binding + ")";
    std::fprintf(stderr, "%s: serve: listening on %s:%s\n", kProgram, listener.address.c_str(), names.c_str());

    Server server(buses, listener, beacon, stopper);
    server.run(eventFd);
    server.closeAll();
    ::close(listener.fd);
    bool lost = false;
    for (auto& b : buses) {
        std::lock_guard lock(b->mutex);
        lost = lost || b->lost;
    }
    for (auto& b : buses) {
        CAN_PORT_STATS stats{};
        if (CAN_Port_GetStats(b->port, &stats) == CAN_OK) b->portLost = stats.Lost;
    }
    closeBuses();
    for (const auto& b : buses)
        std::fprintf(stderr,
                     "%s: serve %s: %llu frames received, %llu sent for clients, %llu not sent, %llu dropped, "
                     "%llu lost\n",
                     kProgram, b->binding.c_str(), static_cast<unsigned long long>(b->received),
                     static_cast<unsigned long long>(b->sent), static_cast<unsigned long long>(b->notSent),
                     static_cast<unsigned long long>(b->overflowed), static_cast<unsigned long long>(b->portLost));
    if (server.refused() > 0)
        std::fprintf(stderr, "%s: serve: %llu connections refused (at most %zu clients)\n", kProgram,
                     static_cast<unsigned long long>(server.refused()), kMaxClients);
    ::close(eventFd);
    return lost ? kExitFailed : kExitOk;
}

} // namespace qbe::tool
