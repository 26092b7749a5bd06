// SPDX-License-Identifier: MIT
// The machine's SocketCAN interfaces as the library's core asks of them without a port:
// which names an interface can have, which interfaces exist, one's bit rate; and the
// driver's firmware text as a number.
#include "rtnetlink.h"
#include "socketcan_backend.h"

#include <net/if.h>

namespace qbe::can {
namespace {

// The facts of a link by name over a channel of their own; false when it cannot be read.
bool factsOf(const std::string& name, LinkFacts& facts) {
    int error = 0;
    const auto channel = LinkChannel::open(error);
    return channel && channel->facts(name, facts) == 0;
}

} // namespace

bool validInterfaceName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

bool checkInterfaceName(const std::string& interfaceName, std::string& error) {
    if (validInterfaceName(interfaceName)) return true;
    error = "invalid SocketCAN interface name (1 to " + std::to_string(IFNAMSIZ - 1) +
            " characters, no '/', ':' or spaces)";
    return false;
}

bool parseFirmwareNumber(const char* text, uint8_t& version) {
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > 255) return false;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != '\0') return false;
    version = static_cast<uint8_t>(value);
    return true;
}

std::vector<std::string> socketCanInterfaces() {
    std::vector<std::string> names;
    int error = 0;
    const auto channel = LinkChannel::open(error);
    if (!channel) return names;
    struct if_nameindex* all = ::if_nameindex();
    if (!all) return names;
    for (const struct if_nameindex* i = all; i->if_index != 0 && i->if_name; ++i) {
        LinkFacts facts;
        if (validInterfaceName(i->if_name) && channel->facts(static_cast<int>(i->if_index), facts) == 0 &&
            facts.canLink)
            names.push_back(i->if_name);
    }
    ::if_freenameindex(all);
    return names;
}

uint32_t socketCanBitRate(const std::string& interfaceName) {
    LinkFacts facts;
    return validInterfaceName(interfaceName) && factsOf(interfaceName, facts) ? facts.bitRate : 0;
}

bool socketCanInterfaceExists(const std::string& interfaceName) {
    LinkFacts facts;
    return validInterfaceName(interfaceName) && factsOf(interfaceName, facts) && facts.canLink;
}

} // namespace qbe::can
