// SPDX-License-Identifier: MIT
// The socketcand backend: one TCP connection to a socketcand server in raw mode.
//
// A thread reads the connection and keeps the frames the port's filter slots pass in a
// bounded receive queue (an overrun drops and counts, as a controller's FIFO does). A
// send writes "< send ... >" to the connection: CAN_OK means the frame was handed to
// the connection to the server, which is all the protocol says (it has no acknowledgement
// of a frame); the server then acknowledges it on its bus as a gateway does, not a node
// on the far wire. A connection that ends or breaks, or a server that sends what is not
// the protocol, is a lost bus: the queue is still handed out, then every call fails, and
// lastFailure() says why (CAN_Port_GetLastError).
#include "socketcand_backend.h"

#include "socketcan_backend.h" // errorCodeOfErrorFrame

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qbe::can {
namespace {

// Counted in frames. With 4096 waiting, the next one is dropped and counted in `overruns_`; those
// already queued stay.
constexpr size_t kReceiveQueue = 4096;
// Bounds an element that never ends: without it a server that sends '<' and no '>' would make the
// pending text grow without limit.
constexpr size_t kMaxElement = 256;
// For each address the host name resolves to, not for the connection as a whole; the name lookup
// is not counted in it.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kHandshakeTimeoutMs = 3000;

// The parts of HOST[:PORT]/BUS after splitAddress(): `host` without the brackets of an IPv6
// address, `port` as decimal text, the default filled in when none was given.
struct Address {
    std::string host, port, bus;
};

bool splitAddress(const std::string& text, Address& out, std::string& error) {
    const auto fail = [&](const std::string& why) {
        error = "socketcand://" + text.substr(0, 80) + ": " + why;
        return false;
    };
    // Tested first, but `fail` quotes at most 80 characters, so an overlong text does not end up
    // whole in the message.
    if (text.size() > 71) return fail("longer than 71 characters");
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return fail("must be socketcand://HOST[:PORT]/BUS");
    std::string hostPort = text.substr(0, slash);
    out.bus = text.substr(slash + 1);
    if (out.bus.empty() || out.bus.size() > 16) return fail("a bus name has 1 to 16 characters");
    // The bus name is pasted into "< open BUS >": a space would split it into two words and '<' or
    // '>' would break the element. Bytes above 0x7F are refused whether char is signed (they are
    // negative) or not.
    for (const char c : out.bus)
        if (c <= ' ' || c >= 0x7F || c == '<' || c == '>' || c == '/') return fail("the bus name has a character it cannot have");
    out.port = std::to_string(kSocketcandDefaultPort);
    // The brackets are what tells the colons of an IPv6 address from the one before the port, so
    // they are taken off before a port is looked for.
    if (!hostPort.empty() && hostPort[0] == '[') {
        const size_t close = hostPort.find(']');
        if (close == std::string::npos) return fail("an IPv6 address ends with ']'");
        out.host = hostPort.substr(1, close - 1);
        const std::string rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return fail("must be socketcand://HOST[:PORT]/BUS");
            out.port = rest.substr(1);
        }
    } else {
        // Without brackets the last colon starts the port. With no colon, substr(0, npos) is the
        // whole text and the default port stays.
        const size_t colon = hostPort.rfind(':');
        out.host = hostPort.substr(0, colon);
        if (colon != std::string::npos) out.port = hostPort.substr(colon + 1);
    }
    if (out.host.empty()) return fail("no host");
    for (const char c : out.host)
        if (c <= ' ' || c >= 0x7F) return fail("the host has a character it cannot have");
    // The order matters: std::stoi throws on text without digits and on overflow, so it runs only
    // on one to five digits. "70000" gets that far and is refused as above 65535.
    if (out.port.empty() || out.port.size() > 5 || out.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(out.port) < 1 || std::stoi(out.port) > 65535)
        return fail("a port is 1 to 65535");
    return true;
}

// The value of one hex digit in either case, -1 for any other character; callers test for the -1
// before they shift the value.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At most eight digits, so the shifts cannot push a digit out of the 32 bits. `value` starts again
// from 0 on each call but is left half built when a later character is not hex: use it only after
// true.
bool parseHexWord(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (const char c : text) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

// "SECS.USECS" as nanoseconds; 0 when it is not one.
uint64_t parseTime(const std::string& text) {
    // The limits are 1 to 12 digits before the dot and up to 9 after it, as nanoseconds have no
    // more places. A time of zero reads the same as a malformed one; callers treat both as no
    // time.
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 12 || text.size() - dot - 1 > 9) return 0;
    uint64_t secs = 0, frac = 0;
    for (size_t i = 0; i < dot; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        secs = secs * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    // Counts the places given, so that the fraction can be scaled to nanoseconds: "1.5" has one, 5
    // is multiplied by ten eight more times, and the result is 1500000000.
    size_t digits = 0;
    for (size_t i = dot + 1; i < text.size(); ++i, ++digits) {
        if (text[i] < '0' || text[i] > '9') return 0;
        frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    for (; digits < 9; ++digits)
        frac *= 10;
    return secs * 1'000'000'000u + frac;
}

// Data bytes as the servers write them: run together ("11223344") or one a word
// ("11 22 33 44"). False on anything else or more than eight.
bool parseData(const std::vector<std::string>& words, size_t from, Frame& f) {
    // Both spellings are brought to one string of digit pairs. A lone digit gets its zero, so "1
    // 22" becomes "0122", two bytes; "123" stays odd and is refused. No words from `from` on is a
    // valid frame of no data.
    std::string hex;
    for (size_t i = from; i < words.size(); ++i) {
        if (words[i].size() == 1) hex += '0';
        hex += words[i];
    }
    if (hex.size() % 2 != 0 || hex.size() > 16) return false;
    // `f` is written before the digits are checked, so after false the frame is to be thrown away,
    // as take() does.
    f.dlc = static_cast<uint8_t>(hex.size() / 2);
    for (size_t i = 0; i < f.dlc; ++i) {
        const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        f.data[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Splits at runs of blanks and tabs and yields no empty words, so the inside of "< hi >" compares
// equal to {"hi"} however it is padded.
std::vector<std::string> words(const std::string& inside) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < inside.size()) {
        while (i < inside.size() && (inside[i] == ' ' || inside[i] == '\t')) ++i;
        const size_t start = i;
        while (i < inside.size() && inside[i] != ' ' && inside[i] != '\t') ++i;
        if (i > start) out.push_back(inside.substr(start, i - start));
    }
    return out;
}

// Elements out of the bytes of a connection.
class ElementReader {
  public:
    // More: only part of an element is here, add() more bytes and ask again. Broken: the bytes are
    // no element; nothing is skipped, so the stream cannot be picked up again and the caller gives
    // up the connection.
    enum class Got { Element, More, Broken };

    void add(const char* data, size_t n) { pending_.append(data, n); }

    // The inside of the next whole element (between '<' and '>') into `inside`.
    Got next(std::string& inside) {
        // An element may arrive in pieces or several at once. From "< hi >< ok" the first call
        // yields " hi " and moves `at_` to 6; the second finds no '>' and returns More, keeping "<
        // ok" for the next add().
        size_t i = at_;
        while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\n' || pending_[i] == '\r' || pending_[i] == '\t'))
            ++i;
        at_ = i;
        if (i == pending_.size()) return compact(Got::More);
        if (pending_[i] != '<') return Got::Broken;
        const size_t end = pending_.find('>', i);
        if (end == std::string::npos) return pending_.size() - i > kMaxElement ? Got::Broken : compact(Got::More);
        if (end - i > kMaxElement) return Got::Broken;
        inside.assign(pending_, i + 1, end - i - 1);
        at_ = end + 1;
        return Got::Element;
    }

  private:
    // Drops the consumed bytes only when no whole element is left, so a batch of elements costs
    // one move of the text and not one for each.
    Got compact(Got g) {
        pending_.erase(0, at_);
        at_ = 0;
        return g;
    }
    std::string pending_;
    // Where the unread bytes of `pending_` start; what lies before has been handed out.
    size_t at_ = 0;
};

// Two locks: `sendMutex_` keeps frames whole on the connection, `mutex_` guards the state shared
// with the reader thread. Where both are needed `sendMutex_` is taken first (send() calls
// unusable() and lose() under it), so never take it while holding `mutex_`.
class SocketcandBackend final : public Backend {
  public:
    // Takes over the connected, blocking descriptor, and the handshake's reader with whatever
    // bytes it already holds.
    SocketcandBackend(int fd, Address address, ElementReader reader)
        : fd_(fd), address_(std::move(address)), reader_(std::move(reader)) {
        setDefaultFilters(slots_);
        // Started in the body and not in the initializer list: `thread_` is declared before the
        // mutexes, the queue and the filter slots, which run() uses and which must exist by then.
        thread_ = std::thread([this] { run(); });
    }
    ~SocketcandBackend() override { shutdown(); }

    std::string describe() const override {
        return "socketcand bus '" + address_.bus + "' at " + address_.host + ":" + address_.port;
    }
    // There is no firmware to ask here; a usable port reports version 0.
    bool readFirmwareVersion(uint8_t& version) override {
        if (unusable()) return false;
        version = 0;
        return true;
    }
    // Fails in every case; only the message differs, the reason of a loss taking precedence.
    bool setBitRate(int, std::string& error) override {
        std::lock_guard lock(mutex_);
        error = lostReason_.empty()
                    ? "a socketcand bus's bit rate is set on its server (before a client opens the bus), not from a port"
                    : lostReason_;
        return false;
    }
    uint32_t bitRate() const override { return 0; }
    // Filters are applied as a frame arrives, so a change does not touch frames already queued.
    // `slot` must be 0 to kFilterSlots - 1, since it indexes the array directly.
    bool setFilter(int slot, const FilterSlot& filter) override {
        std::lock_guard lock(mutex_);
        if (closed_ || lost_) return false;
        slots_[slot] = filter;
        return true;
    }
    // With the initial mask of 0 no error frame is queued; errorCode() follows them all the same.
    bool setErrorFrames(uint32_t mask) override {
        std::lock_guard lock(mutex_);
        if (closed_ || lost_) return false;
        errorMask_ = mask;
        return true;
    }

    // Formats the frame first, then writes it under `sendMutex_`. Standard id 0x123 with bytes 11
    // 22 becomes "< send 123 2 11 22 >"; the same id extended is written 00000123, the number of
    // digits telling the two apart. A remote frame carries its length but no data.
    SendResult send(const Frame& f) override {
        // Enough for the longest text, an extended frame of 8 bytes: 17 characters up to the
        // length, 24 of data and 2 at the end, 43 in all. This relies on `dlc` being at most 8.
        char text[64];
        int n = std::snprintf(text, sizeof text, f.extended ? "< %s %08X %u" : "< %s %03X %u",
                              f.remote ? "sendrtr" : "send", static_cast<unsigned>(f.id), static_cast<unsigned>(f.dlc));
        if (!f.remote)
            for (unsigned i = 0; i < f.dlc; ++i)
                n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " %02X", f.data[i]);
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " >");
        // Held until the whole element is written: a second sender's bytes in the middle of it
        // would make both frames unreadable to the server.
        std::lock_guard sending(sendMutex_);
        if (unusable()) return SendResult::Failed;
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            // MSG_DONTWAIT because the descriptor is blocking; MSG_NOSIGNAL so that a closed
            // connection gives EPIPE and not a SIGPIPE that could end the process.
            const ssize_t w = ::send(fd_, text + done, static_cast<size_t>(n) - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN) {
                const int failure = errno;
                lose(std::string("the connection to ") + where() + " failed: " + std::strerror(failure), failure);
                return SendResult::Failed;
            }
            // The connection's buffer is full: the server is not reading. Nothing of this
            // frame written yet: the caller may try again; half of it written: finish it.
            if (done == 0) return SendResult::BufferFull;
            // The wait is short so that a shutdown() or a loss noticed by the reader thread ends
            // this loop even when the server never reads again. The result of poll is not needed:
            // the next ::send finds out.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 50);
            if (unusable()) return SendResult::Failed;
        }
        return SendResult::Sent;
    }

    // A negative timeout waits until something happens, 0 only looks.
    Received receiveFor(Frame& frame, int timeoutMs) override {
        std::unique_lock lock(mutex_);
        const auto ready = [this] { return closed_ || lost_ || !queue_.empty(); };
        if (timeoutMs < 0)
            arrived_.wait(lock, ready);
        else
            arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        // The order of the tests decides: after shutdown() queued frames are no longer handed out,
        // while after a loss the queue is emptied first and only then Closed returned.
        if (closed_) return Received::Closed;
        if (queue_.empty()) return lost_ ? Received::Closed : Received::Timeout;
        frame = queue_.front();
        queue_.pop_front();
        return Received::Frame;
    }

    bool statistics(Statistics& counts) override {
        std::lock_guard lock(mutex_);
        if (closed_ || lost_) return false;
        counts.lost = overruns_;
        counts.cleared = cleared_;
        return true;
    }
    bool errorCode(uint8_t& code) override {
        std::lock_guard lock(mutex_);
        if (closed_ || lost_) return false;
        code = errorCode_;
        return true;
    }
    bool clearReceiveQueue() override {
        std::lock_guard lock(mutex_);
        if (closed_ || lost_) return false;
        // Counted apart from overruns, so frames dropped on request do not show up as lost.
        cleared_ += queue_.size();
        queue_.clear();
        return true;
    }
    bool stopTransmit() override { return !unusable(); } // nothing waits here: a send is written at once

    // Gives an empty reason and 0 while nothing was lost, and still answers after shutdown().
    std::string lastFailure(int& errnum) const override {
        std::lock_guard lock(mutex_);
        errnum = lostErrno_;
        return lostReason_;
    }

    // The order is what keeps the descriptor from being used after it is closed: mark the port
    // closed, wake the reader, wait for it, then take `sendMutex_` so that a send in progress has
    // finished. Later sends see `closed_` and do not touch `fd_`.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            // Set before the socket is shut down, so that the end of the connection the reader
            // then sees is not recorded as a loss by lose().
            closed_ = true;
        }
        arrived_.notify_all();
        ::shutdown(fd_, SHUT_RDWR); // wakes the reader
        if (thread_.joinable()) {
            // A thread cannot join itself.
            if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
            else thread_.join();
        }
        std::lock_guard sending(sendMutex_);
        ::close(fd_);
        fd_ = -1;
    }

  private:
    std::string where() const { return "the socketcand server at " + address_.host + ":" + address_.port; }

    // Locks `mutex_`, which is not recursive: methods that already hold it test `closed_` and
    // `lost_` themselves.
    bool unusable() {
        std::lock_guard lock(mutex_);
        return closed_ || lost_;
    }

    // The bus is lost, for `reason` (the system's error number `errnum`, 0 when none).
    void lose(const std::string& reason, int errnum = 0) {
        {
            std::lock_guard lock(mutex_);
            // The first reason stays: when a send and the reader both notice a broken connection,
            // the later one changes nothing. The descriptor stays open until shutdown().
            if (closed_ || lost_) return;
            lost_ = true;
            lostReason_ = reason;
            lostErrno_ = errnum;
        }
        arrived_.notify_all();
    }

    // The reader thread. It returns on the first loss; the thread object is joined later by
    // shutdown().
    void run() {
        char buffer[16384];
        std::string inside;
        for (;;) {
            for (;;) {
                // Elements are taken out before the first recv, because the handshake may have
                // read frames beyond its last reply; otherwise they would wait until the server
                // sent something more.
                const auto got = reader_.next(inside);
                if (got == ElementReader::Got::More) break;
                if (got == ElementReader::Got::Broken) return lose(where() + " sent what is not the socketcand protocol");
                take(inside);
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return lose(where() + " closed the connection");
            if (n < 0) {
                const int failure = errno;
                return lose(std::string("the connection to ") + where() + " failed: " + std::strerror(failure), failure);
            }
#ifdef TCP_QUICKACK
            // Linux does not keep this option set for good, so it is asked for again after each
            // read, to have the data acknowledged without delay.
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
            reader_.add(buffer, static_cast<size_t>(n));
        }
    }

    // One element from the server: a frame, a remote frame or an error frame; the rest
    // (an echo, the server's error replies) has nothing for the port.
    void take(const std::string& inside) {
        // An element with fields out of range is dropped alone; only broken framing, found by
        // ElementReader, ends the connection.
        const std::vector<std::string> w = words(inside);
        if (w.size() < 2) return;
        Frame f;
        uint32_t id = 0;
        if ((w[0] == "frame" || w[0] == "rtr") && w.size() >= 3 && parseHexWord(w[1], id)) {
            // The number of digits carries the format: "123" is a standard id, "00000123" an
            // extended one with the same value. "800" is then dropped, being three digits but
            // above 0x7FF.
            f.extended = w[1].size() > 3;
            if (id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) return;
            f.id = id;
            f.timeNs = parseTime(w[2]);
            if (w[0] == "rtr") {
                f.remote = true;
                // The length is optional and one digit; without it the remote frame has length 0.
                // A character below '0' gives a negative number and '9' gives 9, both refused
                // below.
                const int dlc = w.size() == 4 && w[3].size() == 1 ? w[3][0] - '0' : 0;
                if (w.size() > 4 || dlc < 0 || dlc > 8) return;
                f.dlc = static_cast<uint8_t>(dlc);
            } else if (!parseData(w, 3, f)) {
                return;
            }
            // Without a usable server time the frame gets the time it was read here.
            if (!f.timeNs) f.timeNs = realtimeNs();
            std::lock_guard lock(mutex_);
            // One passing slot is enough, and a frame that several slots pass is queued once.
            bool passes = false;
            for (const FilterSlot& s : slots_)
                passes = passes || slotPasses(s, f);
            if (passes) queue(f);
            return;
        }
        // "< error CLASS SECS.USECS DATA >": an error frame, its class bits and details.
        if (w[0] == "error" && parseHexWord(w[1], id) && id <= 0x1FFFFFFFu && w.size() <= 3 + 8 &&
            (w.size() < 3 || parseTime(w[2]) != 0)) {
            // Error frames go past the filter slots; `errorMask_` alone decides whether they are
            // queued.
            f.error = true;
            f.extended = true;
            f.id = id;
            f.timeNs = w.size() >= 3 ? parseTime(w[2]) : realtimeNs();
            if (!parseData(w, 3, f)) return;
            // Set after parseData(), which put the number of bytes received there: an error frame
            // is handed out with length 8 however few came.
            f.dlc = 8;
            const int code = errorCodeOfErrorFrame(id, f.data);
            std::lock_guard lock(mutex_);
            // Taken before the mask is looked at, so errorCode() is current even for classes the
            // port does not receive. A negative code leaves the last one standing.
            if (code >= 0) errorCode_ = static_cast<uint8_t>(code);
            if (id & errorMask_) queue(f);
        }
    }

    // The caller must hold `mutex_`. When full, the new frame is the one dropped, so the order of
    // those waiting is kept.
    void queue(const Frame& f) { // mutex_ held
        if (queue_.size() >= kReceiveQueue) {
            ++overruns_;
            return;
        }
        queue_.push_back(f);
        arrived_.notify_one();
    }

    // Changed only by shutdown(), under `sendMutex_`; -1 afterwards.
    int fd_;
    const Address address_;
    ElementReader reader_; // the reader thread's
    std::thread thread_;

    std::mutex sendMutex_; // one frame's text at a time on the connection
    mutable std::mutex mutex_; // guards what follows
    std::condition_variable arrived_;
    std::deque<Frame> queue_;
    FilterSlot slots_[kFilterSlots];
    uint32_t errorMask_ = 0;
    uint8_t errorCode_ = CAN_ERROR_NONE;
    uint64_t overruns_ = 0, cleared_ = 0;
    bool closed_ = false, lost_ = false;
    std::string lostReason_;
    int lostErrno_ = 0;
};

// Reads the next element before the handshake's deadline; false with `error` set.
bool handshakeElement(int fd, ElementReader& reader, std::string& inside, const std::string& where,
                      std::chrono::steady_clock::time_point deadline, std::string& error) {
    char buffer[1024];
    for (;;) {
        const auto got = reader.next(inside);
        if (got == ElementReader::Got::Element) return true;
        if (got == ElementReader::Got::Broken) {
            error = where + " does not speak the socketcand protocol";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        // Worked out anew on each pass, so the deadline covers all the replies together and a
        // server sending byte by byte does not extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready == 0) {
            error = where + " did not answer within " + std::to_string(kHandshakeTimeoutMs / 1000) + " s";
            return false;
        }
        // What comes after the last reply stays in `reader`, for the reader thread.
        const ssize_t n = ready < 0 ? -1 : ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            error = where + (n == 0 ? " closed the connection" : std::string(" failed: ") + std::strerror(errno));
            return false;
        }
        reader.add(buffer, static_cast<size_t>(n));
    }
}

// The socket is blocking here, so the short handshake lines normally go out whole; a partial write
// counts as failure.
bool sendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Tries the resolved addresses in order until one connects, and returns its descriptor or -1. When
// all fail, `error` names the failure of the last one that was tried with connect.
int connectTo(const Address& a, std::string& error) {
    const std::string where = a.host + ":" + a.port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is known to be digits, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot find the socketcand server " + where + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    error = "cannot reach the socketcand server at " + where;
    for (addrinfo* i = found; i && fd < 0; i = i->ai_next) {
        // Non-blocking only so that connect returns at once with EINPROGRESS and the poll below
        // can bound the wait.
        fd = ::socket(i->ai_family, i->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, i->ai_protocol);
        if (fd < 0) continue;
        int failure = 0;
        if (::connect(fd, i->ai_addr, i->ai_addrlen) != 0) {
            failure = errno;
            if (failure == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                socklen_t len = sizeof failure;
                // A refused connection also makes the socket writable, so SO_ERROR tells success
                // (0) from failure. No answer in time, or a failing poll, is reported as
                // ETIMEDOUT.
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
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef TCP_QUICKACK
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
    if (fd < 3) { // every descriptor of the library is 3 or above
        // Duplicates to the lowest free number from 3 up, and the low one is then closed. If this
        // fails, -1 is returned like any other failure.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    return fd;
}

} // namespace

// Checks the form alone: no name is looked up and nothing is connected.
bool checkSocketcandAddress(const std::string& address, std::string& error) {
    Address ignored;
    return splitAddress(address, ignored, error);
}

// Connects, then goes through the handshake in its fixed order: the server's "hi", "open" and its
// "ok", "rawmode" and its "ok". The descriptor belongs to this function until the backend takes
// it, so each failure after connecting closes it.
std::unique_ptr<Backend> openSocketcand(const std::string& text, std::string& error) {
    Address a;
    if (!splitAddress(text, a, error)) return nullptr;
    const int fd = connectTo(a, error);
    if (fd < 0) return nullptr;
    const std::string where = "the socketcand server at " + a.host + ":" + a.port;
    ElementReader reader;
    std::string inside;
    // The whole handshake within this time, however the server trickles its replies.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    // Waits for the reply to `sent`; exactly "ok" is accepted, and the first other element fails
    // the handshake.
    const auto expectOk = [&](const std::string& sent) {
        if (!handshakeElement(fd, reader, inside, where, deadline, error)) return false;
        if (words(inside) == std::vector<std::string>{"ok"}) return true;
        std::string said;
        // The server's answer goes into a message, so it is cut to 120 characters and unprintable
        // bytes become '?'.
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
    // Each step runs only when those before it succeeded, which also keeps the first failure's
    // message from being overwritten.
    ok = ok && sendText(fd, open) && expectOk(open);
    ok = ok && sendText(fd, "< rawmode >") && expectOk("< rawmode >");
    if (!ok) {
        if (error.empty()) error = "the connection to " + where + " failed";
        ::close(fd);
        return nullptr;
    }
    // `reader` goes along because it may already hold the first frames of raw mode.
    return std::make_unique<SocketcandBackend>(fd, std::move(a), std::move(reader));
}

} // namespace qbe::can
