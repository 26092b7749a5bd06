// SPDX-License-Identifier: MIT
#include "socketcand_connection.h"

#include "socketcand_backend.h" // kSocketcandDefaultPort

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qbe::can::socketcand {
namespace {

// Applies to each address the host name resolves to, not to the whole attempt: a name with two
// addresses that stay silent takes about 6 s to fail, plus the time of the lookup.
constexpr int kConnectTimeoutMs = 3000;
// One budget shared by the greeting and both replies; it starts once the TCP connection stands.
constexpr int kHandshakeTimeoutMs = 3000;

// Reads the next element before the handshake's deadline; false with `error` set.
bool handshakeElement(int fd, ElementReader& reader, std::string& inside, const std::string& where,
                      std::chrono::steady_clock::time_point deadline, std::string& error) {
    char buffer[1024];
    for (;;) {
        // Elements already buffered are taken before the socket is touched, since one recv may
        // bring several replies and waiting for more bytes could then time out for nothing.
        const auto got = reader.next(inside);
        if (got == ElementReader::Got::Element) return true;
        if (got == ElementReader::Got::Broken) {
            error = where + " does not speak the socketcand protocol";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        // Recomputed on each round, so that a server sending a byte at a time cannot extend the
        // deadline. A remainder below 1 ms truncates to 0 and counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready == 0) {
            error = where + " did not answer within " + std::to_string(kHandshakeTimeoutMs / 1000) + " s";
            return false;
        }
        // What comes after the last reply stays in `reader`, for the reader thread.
        const ssize_t n = ready < 0 ? -1 : ::recv(fd, buffer, sizeof buffer, 0);
        // A failed poll is folded into -1 above, so errno here belongs to whichever of poll and
        // recv failed; 0 is the server's orderly close.
        if (n <= 0) {
            error = where + (n == 0 ? " closed the connection" : std::string(" failed: ") + std::strerror(errno));
            return false;
        }
        reader.add(buffer, static_cast<size_t>(n));
    }
}

// A partial send counts as failure, as nothing resumes the rest. MSG_NOSIGNAL turns a write to a
// closed connection into an error instead of a SIGPIPE that would end the process.
bool sendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

int connectTo(const Address& a, std::string& error) {
    const std::string where = a.host + ":" + a.port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is already checked to be digits, so no service name lookup is needed.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot find the socketcand server " + where + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    error = "cannot reach the socketcand server at " + where;
    // Tries the addresses in the resolver's order and stops at the first that connects; a failed
    // one resets fd to -1, which keeps the loop going.
    for (addrinfo* i = found; i && fd < 0; i = i->ai_next) {
        // Non-blocking, so that connect returns at once and the poll below bounds the wait, not
        // the system's own much longer timeout.
        fd = ::socket(i->ai_family, i->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, i->ai_protocol);
        if (fd < 0) continue;
        int failure = 0;
        if (::connect(fd, i->ai_addr, i->ai_addrlen) != 0) {
            failure = errno;
            if (failure == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                socklen_t len = sizeof failure;
                // Writability only says that the attempt ended; SO_ERROR tells how, with 0 for
                // connected. getsockopt writes it into failure, which the conditional then keeps.
                failure = ::poll(&p, 1, kConnectTimeoutMs) == 1 &&
                                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len) == 0
                              ? failure
                              : ETIMEDOUT;
            }
        }
        if (failure != 0) {
            error = "cannot reach the socketcand server at " + where + ": " + std::strerror(failure);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return -1;
    // Blocking from here on: the reader thread waits in recv, sends use MSG_DONTWAIT.
    ::fcntl(fd, F_SETFL, 0);
    // Without TCP_NODELAY, small writes could be held back until earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef TCP_QUICKACK
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
    if (fd < 3) { // every descriptor of the library is 3 or above
        // Takes the lowest free descriptor from 3 up and keeps close-on-exec; if there is none,
        // the -1 is returned as a failed connection.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    return fd;
}

} // namespace

bool splitAddress(const std::string& text, Address& out, std::string& error) {
    const auto fail = [&](const std::string& why) {
        error = "socketcand://" + text.substr(0, 80) + ": " + why;
        return false;
    };
    if (text.size() > 71) return fail("longer than 71 characters");
    // Splits at the first slash; a second one lands in the bus name and is refused there.
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return fail("must be socketcand://HOST[:PORT]/BUS");
    std::string hostPort = text.substr(0, slash);
    out.bus = text.substr(slash + 1);
    if (out.bus.empty() || out.bus.size() > 16) return fail("a bus name has 1 to 16 characters");
    // Bytes above 0x7F are refused whether char is signed (negative, so below the blank) or
    // unsigned. Blanks and angle brackets would break the framing of the open command.
    for (const char c : out.bus)
        if (c <= ' ' || c >= 0x7F || c == '<' || c == '>' || c == '/') return fail("the bus name has a character it cannot have");
    out.port = std::to_string(kSocketcandDefaultPort);
    if (!hostPort.empty() && hostPort[0] == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string::npos) return fail("an IPv6 address ends with ']'");
        // For [::1]:29536 the bracket closes at index 4, so the host is the 3 characters ::1 and
        // the rest is :29536. Empty brackets give an empty host, refused below.
        out.host = hostPort.substr(1, close - 1);
        const std::string rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return fail("must be socketcand://HOST[:PORT]/BUS");
            out.port = rest.substr(1);
        }
    } else {
        // Without a colon, substr up to npos takes the whole text and the default port stands. An
        // IPv6 address needs its brackets because its last colon would be taken for the port's:
        // fe80::1 would split into fe80: and 1.
        const size_t colon = hostPort.rfind(':');
        out.host = hostPort.substr(0, colon);
        if (colon != std::string::npos) out.port = hostPort.substr(colon + 1);
    }
    if (out.host.empty()) return fail("no host");
    for (const char c : out.host)
        if (c <= ' ' || c >= 0x7F) return fail("the host has a character it cannot have");
    // The checks for digits and length come first, so that stoi can neither throw nor overflow:
    // 99999 is the largest value it sees.
    if (out.port.empty() || out.port.size() > 5 || out.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(out.port) < 1 || std::stoi(out.port) > 65535)
        return fail("a port is 1 to 65535");
    return true;
}

std::vector<std::string> words(const std::string& inside) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < inside.size()) {
        while (i < inside.size() && (inside[i] == ' ' || inside[i] == '\t')) ++i;
        const size_t start = i;
        while (i < inside.size() && inside[i] != ' ' && inside[i] != '\t') ++i;
        // Trailing blanks leave an empty run at the end, which is not a word.
        if (i > start) out.push_back(inside.substr(start, i - start));
    }
    return out;
}

int openConnection(const Address& a, ElementReader& reader, std::string& error) {
    const int fd = connectTo(a, error);
    if (fd < 0) return -1;
    const std::string where = "the socketcand server at " + a.host + ":" + a.port;
    std::string inside;
    // The whole handshake within this time, however the server trickles its replies.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    // Only the single word ok passes, whatever blanks surround it. Other replies are quoted in the
    // error, cut to 120 characters and with unprintable ones as '?', so that it stays one line.
    const auto expectOk = [&](const std::string& sent) {
        if (!handshakeElement(fd, reader, inside, where, deadline, error)) return false;
        if (words(inside) == std::vector<std::string>{"ok"}) return true;
        std::string said;
        for (const char c : inside.substr(0, 120))
            said += c >= ' ' && c < 0x7F ? c : '?';
        error = where + " answered '<" + said + ">' to '" + sent + "'";
        return false;
    };
    bool ok = handshakeElement(fd, reader, inside, where, deadline, error);
    if (ok && words(inside) != std::vector<std::string>{"hi"}) {
        error = where + " did not greet with '< hi >'";
        ok = false;
    }
    const std::string open = "< open " + a.bus + " >";
    // Each step runs only if the one before succeeded: the bus is opened after the greeting, and
    // raw mode is requested once the open is confirmed.
    ok = ok && sendText(fd, open) && expectOk(open);
    ok = ok && sendText(fd, "< rawmode >") && expectOk("< rawmode >");
    if (!ok) {
        if (error.empty()) error = "the connection to " + where + " failed";
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace qbe::can::socketcand
