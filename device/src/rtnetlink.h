// SPDX-License-Identifier: MIT
// The link facts of a network interface as rtnetlink reports them, and the changes the
// SocketCAN backend makes to a link (up, down, a new bit rate, control modes, restart
// after bus-off), over one rtnetlink socket. Nothing here writes to standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct nlmsghdr;

namespace qbe::can {

// The control mode LISTEN-ONLY: CAN_CTRLMODE_LISTENONLY of linux/can/netlink.h, which
// cannot be included beside the library's header (both name the CAN_STATE_ values).
constexpr uint32_t kListenOnlyMode = 0x02;

// What rtnetlink reports about a link.
struct LinkFacts {
    int index = 0;
    std::string name;
    bool up = false;       // IFF_UP
    bool canLink = false;  // link type ARPHRD_CAN
    // The kind ("can" for controllers with bit timing, "vcan", "vxcan", ...; empty when
    // not reported) and, for controllers, the state (CAN_STATE_*, -1 when not reported),
    // the bit rate (0 when not reported) and the restart delay after bus-off (-1 when not
    // reported, 0 for none).
    std::string kind;
    int state = -1;
    uint32_t bitRate = 0;
    int64_t restartMs = -1;
    // A controller's error counters (berr-counter), -1 when not reported.
    int32_t txErrors = -1, rxErrors = -1;
    // A controller's control modes (CAN_CTRLMODE_* flags: LISTEN-ONLY, ...), -1 when not
    // reported, and the modes its driver can set (-1 when the kernel does not say).
    int64_t ctrlMode = -1;
    int64_t ctrlModeSupported = -1;
};

// One rtnetlink socket, kept open: requests go out one at a time (any thread may call),
// each answered before the next is sent; a reply that comes too late for its request
// is skipped by the next one.
class LinkChannel {
  public:
    // An open channel, or nullptr with `error` (an errno value) set.
    static std::unique_ptr<LinkChannel> open(int& error);
    ~LinkChannel();
    LinkChannel(const LinkChannel&) = delete;
    LinkChannel& operator=(const LinkChannel&) = delete;

    // The facts of the link with this index, or this name. 0, or the errno value of the
    // failure (ENODEV: no such link).
    int facts(int index, LinkFacts& out);
    int facts(const std::string& name, LinkFacts& out);

    // Takes the link up or down. 0, or the errno value of the refusal (EPERM without
    // CAP_NET_ADMIN).
    int setUp(int index, bool up);

    // Sets a controller's bit rate (the link must be down). 0, or the errno value of the
    // refusal: EPERM without CAP_NET_ADMIN, what the driver says of a rate it cannot make
    // (EINVAL, ...), EBUSY while the link is up.
    int setBitRate(int index, uint32_t bitRate);

    // Sets the control modes of `mask` (CAN_CTRLMODE_*) to those of `flags`, the others
    // as they are (the link must be down). 0, or the errno value of the refusal: EPERM
    // without CAP_NET_ADMIN, EOPNOTSUPP for a mode the driver cannot set, EBUSY while
    // the link is up.
    int setCtrlMode(int index, uint32_t mask, uint32_t flags);

    // Sets the delay of the automatic restart after bus-off in milliseconds, 0 for none
    // (the link must be down): 0, or the errno value of the refusal as above.
    int setRestartMs(int index, uint32_t ms);

    // Restarts a bus-off controller now (the link up): 0, or the errno value of the
    // refusal: EBUSY when it is not bus-off, EINVAL when it restarts by itself
    // (restart-ms) or the link is down, EPERM without CAP_NET_ADMIN.
    int restart(int index);

    // In a forked child: the parent's socket is left to the parent (closed here, never
    // written to). Only async-signal-safe calls.
    void abandonAfterFork();

  private:
    explicit LinkChannel(int fd) : fd_(fd) {}
    // Sends `request` and waits for its answer: `replyType`, or with NLM_F_ACK an
    // NLMSG_ERROR whose error is 0. The answer is left at the start of `reply_`.
    int exchange(::nlmsghdr* request, uint16_t replyType, int& replyLength);
    int factsOf(::nlmsghdr* request, LinkFacts& out);
    // Sends one attribute in the CAN data of a "can" link and waits for its answer.
    int changeCan(int index, uint16_t type, const void* data, size_t length);

    int fd_;
    uint32_t sequence_ = 0;
    std::mutex mutex_;
    alignas(8) char reply_[16384];
};

// A controller state (CAN_STATE_*) as `ip -details link` names it.
const char* stateName(int state);

} // namespace qbe::can
