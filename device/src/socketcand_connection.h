// SPDX-License-Identifier: MIT
// The connection of the socketcand backend: the binding's address, the protocol's
// elements out of a byte stream, and the TCP connection that has opened its bus and
// entered raw mode.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qbe::can::socketcand {

constexpr size_t kMaxElement = 256;

struct Address {
    std::string host, port, bus;
};

// HOST[:PORT]/BUS (what follows socketcand://) into its parts; false with `error` set.
bool splitAddress(const std::string& text, Address& out, std::string& error);

// The words of an element's inside, split at blanks and tabs.
std::vector<std::string> words(const std::string& inside);

// Elements out of the bytes of a connection.
class ElementReader {
  public:
    enum class Got { Element, More, Broken };

    void add(const char* data, size_t n) { pending_.append(data, n); }

    // The inside of the next whole element (between '<' and '>') into `inside`.
    Got next(std::string& inside) {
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
    Got compact(Got g) {
        pending_.erase(0, at_);
        at_ = 0;
        return g;
    }
    std::string pending_;
    size_t at_ = 0;
};

// Connects to the server at `a`, waits for its greeting, opens the bus and enters raw
// mode. The descriptor (blocking, 3 or above), or -1 with `error` set to one line (the
// server's own reason when it refused the bus). What the server sent after its last
// reply stays in `reader`.
int openConnection(const Address& a, ElementReader& reader, std::string& error);

} // namespace qbe::can::socketcand
