// SPDX-License-Identifier: MIT
// qbe2650-can serve: the buses it is given, served to socketcand clients over TCP.
//
// One port per bus, opened at start: it is the bus's node for every client, so it
// acknowledges a client's frame on the bus as a gateway does, and every frame it receives
// (error frames included) goes to the clients on that bus. A frame one client sends goes
// to the others on its bus too, as frames between two sockets on one interface do.
//
// Threads: each bus has a receiver and a sender (serve_bus.h); everything else, every
// socket and every client's state, is the main thread's, which wakes on its sockets, on
// the bus threads' event descriptor and on its timers, and writes each client's frames
// once per wake-up. What a client's bytes mean is its session's (serve_session.h); this
// file holds the listener, its limits and the loop.
#include "can_syntax.h"
#include "command_line.h"
#include "commands.h"
#include "serve_bus.h"
#include "serve_session.h"
#include "serve_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

using serve::Bus;
using serve::Buses;
using serve::Client;
using serve::Mode;
using serve::Passing;

constexpr int kDefaultPort = 29536;
constexpr int kBeaconPort = 42000;
constexpr size_t kMaxClients = 32;
constexpr int kSocketBuffer = 128 << 10;   // the kernel's send buffer of each client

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
    return facts::nanoseconds(t);
}

struct Listener {
    int fd = -1;
    std::string address; // as shown: 127.0.0.1:29536, [::1]:29536
    sockaddr_storage bound{};
};

class Server {
  public:
    Server(Buses& buses, Listener& listener, bool beacon, Stopper& stopper)
        : buses_(buses), listener_(listener), beacon_(beacon), stopper_(stopper), protocol_(buses) {}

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
                if ((revents & (POLLIN | POLLHUP | POLLERR)) && c.readAhead.empty()) protocol_.readFrom(c, now);
            }
            for (auto& c : clients_)
                if (!c->readAhead.empty() && c->cutReason.empty()) protocol_.take(*c, now);
            for (auto& c : clients_)
                protocol_.runJobs(*c, now);
            deliver(now);
            for (auto& c : clients_)
                protocol_.releaseHeld(*c, now);
            for (auto& c : clients_)
                protocol_.checkStalls(*c, now);
            for (auto& c : clients_)
                if (c->cutReason.empty()) protocol_.flush(*c, now);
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
        for (const auto& c : clients_)
            due = protocol_.nextDue(*c, now, due);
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
            // Bounded, so that a client that does not read holds at most this and serve::kMaxOutput.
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
            protocol_.flush(*clients_.back(), now);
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
                        protocol_.queueOut(*c, line);
                    } else if (p.msg.Reserved != CAN_MSG_ERROR_FRAME) {
                        protocol_.offer(*c, p, now);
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
                    if (c->mode != Mode::NoBus && c->bus == b) protocol_.cut(*c, "the bus " + bus.name + " failed");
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
    Buses& buses_;
    Listener& listener_;
    bool beacon_;
    Stopper& stopper_;
    serve::Protocol protocol_;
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
    Buses buses;
    const int eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const auto closeBuses = [&] { serve::stopBuses(buses); };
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
    StateWatch states("serve");
    for (const auto& b : buses)
        states.watch(b->port, b->binding);
    serve::startBuses(buses, stopper);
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
    states.finish();
    closeBuses();
    for (const auto& b : buses)
        std::fprintf(stderr,
                     "%s: serve %s: %llu frames received, %llu sent for clients, %llu not sent, %llu dropped, "
                     "%llu lost\n",
                     kProgram, b->binding.c_str(), static_cast<unsigned long long>(b->received),
                     static_cast<unsigned long long>(b->sent), static_cast<unsigned long long>(b->notSent),
                     static_cast<unsigned long long>(b->overflowed), static_cast<unsigned long long>(b->portLost));
    states.report();
    if (server.refused() > 0)
        std::fprintf(stderr, "%s: serve: %llu connections refused (at most %zu clients)\n", kProgram,
                     static_cast<unsigned long long>(server.refused()), kMaxClients);
    ::close(eventFd);
    return lost ? kExitFailed : kExitOk;
}

} // namespace qbe::tool