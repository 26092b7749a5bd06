// SPDX-License-Identifier: MIT
// rtnetlink requests about network links (see rtnetlink.h).
#include "rtnetlink.h"
#include "descriptors.h"

#include <linux/can/netlink.h>
#include <net/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

namespace qbe::can {
// Builds rtnetlink requests in a fixed buffer, sends them over one non-blocking socket and turns
// the answers into LinkFacts or an errno value. A query runs from facts() through factsOf() and
// exchange() to readLink(), while a change is built by setUp() or changeCan() and ends with the
// kernel's acknowledgement. The sequence number and the reply buffer are shared by all requests,
// so exchange() must be called with `mutex_` held.
static_assert(kListenOnlyMode == CAN_CTRLMODE_LISTENONLY);

namespace {

// A request: its header, the link message, and room for attributes.
struct LinkRequest {
    // The three members go out as one message, so the header stays first and the attributes
    // directly follow the link message: offsets are counted from the start of this struct.
    nlmsghdr header;
    ifinfomsg info;
    char attributes[256];

    LinkRequest(uint16_t type, uint16_t flags, int index) : header{}, info{}, attributes{} {
        header.nlmsg_len = NLMSG_LENGTH(sizeof info);
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        info.ifi_family = AF_UNSPEC;
        info.ifi_index = index;
    }
    // Appends one attribute; returns it, to nest others in.
    rtattr* add(uint16_t type, const void* data, size_t length) {
        // The next free place is the aligned end of the message so far. All attributes of a
        // request must fit in `attributes`; a bit rate change, the largest here, takes 52 of its
        // 256 bytes.
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(this) + NLMSG_ALIGN(header.nlmsg_len));
        a->rta_type = type;
        // The attribute's own length leaves out the padding, while the message length includes it:
        // "can" gives 4 + 3 = 7 here and moves the end of the message by 8.
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        if (length) std::memcpy(RTA_DATA(a), data, length);
        header.nlmsg_len = NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(a->rta_len);
        return a;
    }
    // Sets the nest's length to reach the current end of the message, so it must follow the last
    // attribute added inside. For a 4-byte value in changeCan(), the CAN data nest becomes 12
    // bytes and the link info nest around it 24.
    void endNest(rtattr* nest) {
        nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char*>(this) + header.nlmsg_len -
                                                    reinterpret_cast<char*>(nest));
    }
};

// The modes a driver can set, nested in IFLA_CAN_CTRLMODE_EXT (kernels since 5.16).
void readSupportedModes(const rtattr* ext, LinkFacts& out) {
    // Signed, because RTA_NEXT subtracts the padded length and can take the count below zero after
    // a last attribute without padding; RTA_OK then ends the loop.
    int left = static_cast<int>(RTA_PAYLOAD(ext));
    for (auto* e = static_cast<const rtattr*>(RTA_DATA(ext)); RTA_OK(e, left); e = RTA_NEXT(e, left))
        if (e->rta_type == IFLA_CAN_CTRLMODE_SUPPORTED && RTA_PAYLOAD(e) >= sizeof(uint32_t))
            out.ctrlModeSupported = *static_cast<const uint32_t*>(RTA_DATA(e));
}

// Attributes that are absent, unknown or too short leave their fields at the "not reported"
// defaults. A payload longer than the struct is accepted, and only its known start is read.
void readCanData(const rtattr* data, int left, LinkFacts& out) {
    for (auto* d = static_cast<const rtattr*>(RTA_DATA(data)); RTA_OK(d, left); d = RTA_NEXT(d, left)) {
        if (d->rta_type == IFLA_CAN_STATE && RTA_PAYLOAD(d) >= sizeof(uint32_t))
            out.state = static_cast<int>(*static_cast<const uint32_t*>(RTA_DATA(d)));
        else if (d->rta_type == IFLA_CAN_BITTIMING && RTA_PAYLOAD(d) >= sizeof(can_bittiming))
            out.bitRate = static_cast<const can_bittiming*>(RTA_DATA(d))->bitrate;
        else if (d->rta_type == IFLA_CAN_RESTART_MS && RTA_PAYLOAD(d) >= sizeof(uint32_t))
            out.restartMs = *static_cast<const uint32_t*>(RTA_DATA(d));
        else if (d->rta_type == IFLA_CAN_CTRLMODE && RTA_PAYLOAD(d) >= sizeof(can_ctrlmode))
            out.ctrlMode = static_cast<const can_ctrlmode*>(RTA_DATA(d))->flags;
        else if (d->rta_type == IFLA_CAN_CTRLMODE_EXT)
            readSupportedModes(d, out);
        else if (d->rta_type == IFLA_CAN_BERR_COUNTER && RTA_PAYLOAD(d) >= sizeof(can_berr_counter)) {
            const auto* counters = static_cast<const can_berr_counter*>(RTA_DATA(d));
            out.txErrors = counters->txerr;
            out.rxErrors = counters->rxerr;
        }
    }
}

// The facts of one RTM_NEWLINK message.
void readLink(nlmsghdr* h, LinkFacts& out) {
    // Clears what an earlier query left, so a fact missing from this answer reads as not reported.
    out = LinkFacts{};
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    out.index = info->ifi_index;
    out.up = (info->ifi_flags & IFF_UP) != 0;
    out.canLink = info->ifi_type == ARPHRD_CAN;
    int left = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == IFLA_IFNAME) {
            const char* text = static_cast<const char*>(RTA_DATA(a));
            // The payload normally includes the terminating NUL, which strnlen leaves out ("can0"
            // arrives as 5 bytes, giving 4); the payload size bounds the read if there is none.
            out.name = std::string(text, strnlen(text, RTA_PAYLOAD(a)));
        }
        if (a->rta_type != IFLA_LINKINFO) continue;
        int nestedLeft = static_cast<int>(RTA_PAYLOAD(a));
        for (auto* k = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(k, nestedLeft); k = RTA_NEXT(k, nestedLeft)) {
            if (k->rta_type == IFLA_INFO_KIND) {
                const char* text = static_cast<const char*>(RTA_DATA(k));
                out.kind = std::string(text, strnlen(text, RTA_PAYLOAD(k)));
            } else if (k->rta_type == IFLA_INFO_DATA) {
                readCanData(k, static_cast<int>(RTA_PAYLOAD(k)), out);
            }
        }
    }
}

} // namespace

std::unique_ptr<LinkChannel> LinkChannel::open(int& error) {
    const int fd = aboveStandardStreams(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    // Only answers to what this socket asks: no multicast group is joined.
    return std::unique_ptr<LinkChannel>(new LinkChannel(fd));
}

LinkChannel::~LinkChannel() {
    if (fd_ >= 0) ::close(fd_);
}

// Takes no lock, since another thread of the parent may have held the mutex at the fork. With the
// descriptor at -1, exchange() answers EBADF and the destructor does not close the number a second
// time.
void LinkChannel::abandonAfterFork() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int LinkChannel::exchange(nlmsghdr* request, uint16_t replyType, int& replyLength) {
    if (fd_ < 0) return EBADF;
    request->nlmsg_seq = ++sequence_;
    if (::send(fd_, request, request->nlmsg_len, 0) != static_cast<ssize_t>(request->nlmsg_len)) return errno;
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole exchange, so skipping late answers does not restart the
    // second.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        const ssize_t n = ::recv(fd_, reply_, sizeof reply_, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno;
        if (n < 0) {
            // Rounded up, so that a remaining 0.4 ms is polled as 1 ms; rounded down it would be 0
            // and time out early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return ETIMEDOUT;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return errno;
            continue;
        }
        auto* h = reinterpret_cast<nlmsghdr*>(reply_);
        if (n == 0 || !NLMSG_OK(h, static_cast<int>(n))) return EIO;
        if (h->nlmsg_seq != request->nlmsg_seq) continue; // the answer to an earlier request that gave up
        replyLength = static_cast<int>(n);
        // NLMSG_ERROR carries both outcomes: 0 is an acknowledgement, a negative errno a refusal
        // (-EPERM becomes EPERM). An acknowledgement where data was expected is EIO.
        if (h->nlmsg_type == NLMSG_ERROR) {
            const int error = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
            if (error != 0) return error;
            return replyType == NLMSG_ERROR ? 0 : EIO;
        }
        return h->nlmsg_type == replyType ? 0 : EIO;
    }
}

int LinkChannel::factsOf(nlmsghdr* request, LinkFacts& out) {
    // Held until readLink() is done, because the next exchange overwrites `reply_`.
    std::lock_guard lock(mutex_);
    int length = 0;
    if (const int error = exchange(request, RTM_NEWLINK, length); error != 0) return error;
    readLink(reinterpret_cast<nlmsghdr*>(reply_), out);
    return 0;
}

int LinkChannel::facts(int index, LinkFacts& out) {
    if (index <= 0) return ENODEV;
    LinkRequest request(RTM_GETLINK, NLM_F_REQUEST, index);
    return factsOf(&request.header, out);
}

int LinkChannel::facts(const std::string& name, LinkFacts& out) {
    // IFNAMSIZ counts the terminating NUL, so a name has at most 15 characters.
    if (name.empty() || name.size() >= IFNAMSIZ) return ENODEV;
    LinkRequest request(RTM_GETLINK, NLM_F_REQUEST, 0);
    request.add(IFLA_IFNAME, name.c_str(), name.size() + 1);
    return factsOf(&request.header, out);
}

int LinkChannel::setUp(int index, bool up) {
    LinkRequest request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
    // `ifi_change` selects the flags to alter: only IFF_UP, so taking the link down is this bit
    // selected with its value 0.
    request.info.ifi_change = IFF_UP;
    request.info.ifi_flags = up ? IFF_UP : 0;
    std::lock_guard lock(mutex_);
    int length = 0;
    return exchange(&request.header, NLMSG_ERROR, length);
}

// Nests the attribute as link info > CAN data > `type`, with the kind beside the data. Both nests
// are closed only after the innermost attribute is in, as their lengths run to the end of the
// message.
int LinkChannel::changeCan(int index, uint16_t type, const void* data, size_t length) {
    LinkRequest request(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index);
    rtattr* linkInfo = request.add(IFLA_LINKINFO, nullptr, 0);
    request.add(IFLA_INFO_KIND, "can", 3);
    rtattr* canData = request.add(IFLA_INFO_DATA, nullptr, 0);
    request.add(type, data, length);
    request.endNest(canData);
    request.endNest(linkInfo);
    std::lock_guard lock(mutex_);
    int replyLength = 0;
    return exchange(&request.header, NLMSG_ERROR, replyLength);
}

int LinkChannel::setBitRate(int index, uint32_t bitRate) {
    // Only the rate is given; the zeroed fields leave the rest of the bit timing to the kernel.
    can_bittiming timing{};
    timing.bitrate = bitRate;
    return changeCan(index, IFLA_CAN_BITTIMING, &timing, sizeof timing);
}

int LinkChannel::setCtrlMode(int index, uint32_t mask, uint32_t flags) {
    // Bits outside the mask are removed: mask 0x02 with flags 0x01 sends 0, which turns
    // listen-only off and leaves the other modes alone.
    const can_ctrlmode modes{mask, flags & mask};
    return changeCan(index, IFLA_CAN_CTRLMODE, &modes, sizeof modes);
}

int LinkChannel::setRestartMs(int index, uint32_t ms) {
    return changeCan(index, IFLA_CAN_RESTART_MS, &ms, sizeof ms);
}

int LinkChannel::restart(int index) {
    const uint32_t now = 1;
    return changeCan(index, IFLA_CAN_RESTART, &now, sizeof now);
}

const char* stateName(int state) {
    // Indexed by the CAN_STATE_ value, so the order must follow the kernel's, from 0 to 5; -1 (not
    // reported) gives "unknown".
    static constexpr const char* kNames[] = {"ERROR-ACTIVE", "ERROR-WARNING", "ERROR-PASSIVE",
                                             "BUS-OFF",      "STOPPED",       "SLEEPING"};
    return state >= 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : "unknown";
}

} // namespace qbe::can
