// SPDX-License-Identifier: MIT
// rtnetlink requests about CAN interfaces (see rtnetlink.h).
#include "rtnetlink.h"
#include "descriptors.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace qbe::can {
namespace {

// One rtnetlink request, answered by one message of type `replyType` (or, with
// NLM_F_ACK, by an NLMSG_ERROR whose error is 0). The reply is left in `reply`. Returns
// 0, or the errno value of the failure (the kernel's refusal, or EIO for a reply that
// is not one).
int netlinkRequest(nlmsghdr* request, uint16_t replyType, char (&reply)[16384], int& replyLength) {
    const int nl = aboveStandardStreams(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (nl < 0) return errno;
    ssize_t n = -1;
    int failure = EIO; // a reply of no bytes
    pollfd p{nl, POLLIN, 0};
    int ready = 0;
    if (::send(nl, request, request->nlmsg_len, 0) != static_cast<ssize_t>(request->nlmsg_len))
        failure = errno;
    else if ((ready = ::poll(&p, 1, 1000)) <= 0)
        failure = ready == 0 ? ETIMEDOUT : errno;
    else if ((n = ::recv(nl, reply, sizeof reply, MSG_DONTWAIT)) < 0)
        failure = errno;
    ::close(nl);
    if (n <= 0) return failure;
    replyLength = static_cast<int>(n);
    auto* h = reinterpret_cast<nlmsghdr*>(reply);
    if (!NLMSG_OK(h, replyLength)) return EIO;
    if (h->nlmsg_type == NLMSG_ERROR) {
        const int error = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        if (error != 0) return error;
        return replyType == NLMSG_ERROR ? 0 : EIO;
    }
    return h->nlmsg_type == replyType ? 0 : EIO;
}

} // namespace

LinkInfo readLinkInfo(const std::string& name) {
    LinkInfo link;
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return link;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(index);
    alignas(nlmsghdr) char reply[16384];
    int left = 0;
    if (netlinkRequest(&request.header, RTM_NEWLINK, reply, left) != 0) return link;
    auto* h = reinterpret_cast<nlmsghdr*>(reply);
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    int attrLeft = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
        if (a->rta_type != IFLA_LINKINFO) continue;
        int nestedLeft = static_cast<int>(RTA_PAYLOAD(a));
        for (auto* k = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(k, nestedLeft); k = RTA_NEXT(k, nestedLeft)) {
            if (k->rta_type == IFLA_INFO_KIND) {
                const char* text = static_cast<const char*>(RTA_DATA(k));
                link.kind = std::string(text, strnlen(text, RTA_PAYLOAD(k)));
            } else if (k->rta_type == IFLA_INFO_DATA) {
                int dataLeft = static_cast<int>(RTA_PAYLOAD(k));
                for (auto* d = static_cast<rtattr*>(RTA_DATA(k)); RTA_OK(d, dataLeft); d = RTA_NEXT(d, dataLeft)) {
                    if (d->rta_type == IFLA_CAN_STATE && RTA_PAYLOAD(d) >= sizeof(uint32_t))
                        link.state = static_cast<int>(*static_cast<const uint32_t*>(RTA_DATA(d)));
                    if (d->rta_type == IFLA_CAN_BITTIMING && RTA_PAYLOAD(d) >= sizeof(can_bittiming))
                        link.bitRate = static_cast<const can_bittiming*>(RTA_DATA(d))->bitrate;
                }
            }
        }
    }
    return link;
}

int writeBitRate(const std::string& name, uint32_t bitRate) {
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0) return ENODEV;
    struct {
        nlmsghdr header;
        ifinfomsg info;
        char attributes[256];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.info);
    request.header.nlmsg_type = RTM_NEWLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(index);
    // Appends one attribute at the end of the request; returns it, to nest others in.
    auto add = [&request](uint16_t type, const void* data, size_t length) {
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
        if (length) std::memcpy(RTA_DATA(a), data, length);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(a->rta_len);
        return a;
    };
    auto endNest = [&request](rtattr* nest) {
        nest->rta_len = static_cast<unsigned short>(reinterpret_cast<char*>(&request) + request.header.nlmsg_len -
                                                    reinterpret_cast<char*>(nest));
    };
    rtattr* linkInfo = add(IFLA_LINKINFO, nullptr, 0);
    add(IFLA_INFO_KIND, "can", 3);
    rtattr* data = add(IFLA_INFO_DATA, nullptr, 0);
    can_bittiming timing{};
    timing.bitrate = bitRate;
    add(IFLA_CAN_BITTIMING, &timing, sizeof timing);
    endNest(data);
    endNest(linkInfo);
    alignas(nlmsghdr) char reply[16384];
    int length = 0;
    return netlinkRequest(&request.header, NLMSG_ERROR, reply, length);
}

const char* stateName(int state) {
    static constexpr const char* kNames[] = {"ERROR-ACTIVE", "ERROR-WARNING", "ERROR-PASSIVE",
                                             "BUS-OFF",      "STOPPED",       "SLEEPING"};
    return state >= 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : "unknown";
}

} // namespace qbe::can
