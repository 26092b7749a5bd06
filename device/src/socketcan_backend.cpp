// SPDX-License-Identifier: MIT
// The SocketCAN backend: a port served by a raw CAN socket on a Linux network
// interface. Frames, acceptance filters, error frames and dropped-frame counts all go
// through the kernel; state and bit rate through rtnetlink (rtnetlink.cpp). The transmit
// mailboxes' rules live in mailboxes.cpp; this file does their I/O. Nothing here writes
// to standard error: failures are results.

#include "socketcan_backend.h"
#include "descriptors.h"
#include "rtnetlink.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qbe::can {
namespace {

// Receive buffer asked for (the kernel doubles it for its bookkeeping): a few
// thousand frames, a good fraction of a second of a saturated 1 Mbit/s bus. Without
// CAP_NET_ADMIN the kernel caps it at net.core.rmem_max. When it is full the kernel
// drops the newest frames and counts them (SO_RXQ_OVFL).
constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;

// A frame word's bit 29 is never set (identifiers have at most 29 bits), but the
// kernel reads it as "inverted filter" in an identifier and "error frames" in a mask.
constexpr uint32_t kWordUnused = CAN_ERR_FLAG;

// Copies a checked interface name into a fixed kernel buffer of IFNAMSIZ bytes.
void copyName(char (&dst)[IFNAMSIZ], const std::string& name) {
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, name.data(), std::min(name.size(), sizeof dst - 1));
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The link type (ARPHRD_*) of an interface, or -1 when it does not exist.
int linkType(int sock, const std::string& name) {
    ifreq ifr{};
    copyName(ifr.ifr_name, name);
    if (::ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) return -1;
    return ifr.ifr_hwaddr.sa_family;
}

bool interfaceUp(int sock, const std::string& name, bool& up) {
    ifreq ifr{};
    copyName(ifr.ifr_name, name);
    if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
    up = (ifr.ifr_flags & IFF_UP) != 0;
    return true;
}

// "SocketCAN interface 'can0'": what the port is bound to, in messages.
std::string interfaceText(const std::string& name) {
    return "SocketCAN interface '" + name + "'";
}

bool setInterfaceUp(int sock, const std::string& name, bool up) {
    ifreq ifr{};
    copyName(ifr.ifr_name, name);
    if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    return ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

// The kernel filter entry that passes exactly the frames with this can_id.
can_filter exactFilter(canid_t id) {
    const canid_t bits = (id & CAN_EFF_FLAG) ? CAN_EFF_MASK : CAN_SFF_MASK;
    return {id, CAN_EFF_FLAG | CAN_RTR_FLAG | bits};
}

// Hands the enabled slots to the socket's kernel filter, and `alsoPass` when given (the
// echo of our own frame must reach us whatever the slots say).
bool setKernelFilters(int sock, const FilterSlot (&slots)[kFilterSlots], const canid_t* alsoPass = nullptr) {
    std::vector<can_filter> list;
    for (const FilterSlot& s : slots) {
        if (!s.enabled) continue;
        const uint32_t word = slotWord(s);
        // Frame words have bit 29 clear: a slot that needs it set can never pass.
        if (word & s.mask & kWordUnused) continue;
        list.push_back({word & ~kWordUnused, s.mask & ~kWordUnused});
    }
    if (alsoPass) list.push_back(exactFilter(*alsoPass));
    // No filter at all: the socket receives no frames (error frames still arrive).
    return ::setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, list.empty() ? nullptr : list.data(),
                        static_cast<socklen_t>(list.size() * sizeof(can_filter))) == 0;
}

// The frame a can_frame carries, checked (whole classic frames only).
Frame frameOf(const can_frame& cf) {
    Frame frame;
    frame.extended = (cf.can_id & CAN_EFF_FLAG) != 0;
    frame.remote = (cf.can_id & CAN_RTR_FLAG) != 0;
    frame.id = cf.can_id & (frame.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    frame.dlc = cf.len <= CAN_MAX_DLEN ? cf.len : CAN_MAX_DLEN;
    if (!frame.remote) std::memcpy(frame.data, cf.data, frame.dlc);
    return frame;
}

can_frame canFrameOf(const Frame& frame) {
    can_frame cf{};
    cf.can_id = frame.extended ? (frame.id | CAN_EFF_FLAG) : frame.id;
    if (frame.remote) cf.can_id |= CAN_RTR_FLAG;
    cf.len = frame.dlc;
    if (!frame.remote) std::memcpy(cf.data, frame.data, cf.len);
    return cf;
}

bool anySlotPasses(const FilterSlot (&slots)[kFilterSlots], const Frame& f) {
    return std::any_of(std::begin(slots), std::end(slots), [&](const FilterSlot& s) { return slotPasses(s, f); });
}

// The socket itself: frames go out with send(), datagrams come in batches with
// recvmmsg, our own frames marked by the kernel with MSG_CONFIRM.
class KernelLink final : public CanLink {
  public:
    explicit KernelLink(int sock) : sock_(sock) {}
    int fd() const override { return sock_; }

    int send(const can_frame& frame) override {
        // The socket never blocks: a full queue comes back at once as ENOBUFS or EAGAIN.
        // An interface taken down and up (as a bit-rate change does) leaves ENETDOWN
        // pending on the socket, and the next send returns it, before and instead of
        // sending; the frame is then tried once more, which fails again only while the
        // interface is still down.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (::send(sock_, &frame, CAN_MTU, MSG_DONTWAIT) == static_cast<ssize_t>(CAN_MTU)) return 0;
            if (errno != ENETDOWN) break;
        }
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }

    int receive(Datagram* out, int max) override {
        static constexpr size_t kControl = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec));
        max = std::min(max, kMaxBatch);
        alignas(cmsghdr) char control[kMaxBatch][kControl];
        iovec iov[kMaxBatch];
        mmsghdr msgs[kMaxBatch] = {};
        for (int i = 0; i < max; ++i) {
            iov[i] = {&out[i].frame, sizeof out[i].frame};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = kControl;
        }
        const int n = ::recvmmsg(sock_, msgs, static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        for (int i = 0; i < n; ++i) {
            msghdr& msg = msgs[i].msg_hdr;
            out[i].timeNs = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    uint32_t drops = 0;
                    std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                    drops_.store(drops, std::memory_order_relaxed);
                } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec at{};
                    std::memcpy(&at, CMSG_DATA(c), sizeof at);
                    out[i].timeNs = static_cast<uint64_t>(at.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(at.tv_nsec);
                }
            }
            out[i].length = msgs[i].msg_len;
            out[i].truncated = (msg.msg_flags & MSG_TRUNC) != 0;
            out[i].confirmation = (msg.msg_flags & MSG_CONFIRM) != 0;
        }
        return n;
    }

    // The socket's own count when the kernel gives it (SO_MEMINFO): the count that comes
    // with a received frame says nothing of the drops after the last frame queued.
    uint32_t kernelDrops() const override {
        uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof info;
        if (::getsockopt(sock_, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
            length > SK_MEMINFO_DROPS * sizeof(uint32_t))
            return info[SK_MEMINFO_DROPS];
        return drops_.load(std::memory_order_relaxed);
    }

  private:
    static constexpr int kMaxBatch = 64;
    const int sock_;
    std::atomic<uint32_t> drops_{0};
};

// The steps of openSocketCan. Each returns false (or -1) and sets `error` when it fails.

int createCanSocket(std::string& error) {
    const int sock = aboveStandardStreams(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW));
    if (sock < 0)
        error = "cannot open a CAN socket (" + std::string(std::strerror(errno)) +
                "); is SocketCAN (can, can-raw) available in this kernel?";
    return sock;
}

// The interface exists, is a CAN interface and is up. A missing or down interface's
// message names the ip command that fixes it.
bool checkInterface(int sock, const std::string& name, std::string& error) {
    const int type = linkType(sock, name);
    bool up = false;
    if (type < 0)
        error = interfaceText(name) + " does not exist (is the adapter plugged in and its driver loaded? A virtual one: " +
                "sudo ip link add dev " + name + " type vcan && sudo ip link set " + name + " up)";
    else if (type != ARPHRD_CAN)
        error = interfaceText(name) + " is not a CAN interface";
    else if (!interfaceUp(sock, name, up) || !up)
        error = interfaceText(name) + " is down (bring it up: sudo ip link set " + name + " up" +
                (readLinkInfo(name).kind == "can" ? " type can bitrate 250000" : "") + ")";
    else
        return true;
    return false;
}

// Every error class (so that the controller's last error can be kept), our own frames
// back once they went out (the transmit confirmation), drop counts, the kernel's receive
// time of every frame, the default filters
// and a large receive buffer.
bool configureSocket(int sock, const std::string& name, std::string& error) {
    const can_err_mask_t errors = CAN_ERR_MASK;
    const int on = 1;
    FilterSlot defaults[kFilterSlots];
    setDefaultFilters(defaults);
    if (::setsockopt(sock, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) != 0 ||
        ::setsockopt(sock, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on) != 0 ||
        ::setsockopt(sock, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0 ||
        ::setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        !setKernelFilters(sock, defaults)) {
        error = interfaceText(name) + ": cannot configure the CAN socket (" + std::strerror(errno) + ")";
        return false;
    }
    // Beyond net.core.rmem_max only with CAP_NET_ADMIN; the plain request is capped.
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes) != 0)
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    return true;
}

bool bindSocket(int sock, const std::string& name, std::string& error) {
    ifreq ifr{};
    copyName(ifr.ifr_name, name);
    if (::ioctl(sock, SIOCGIFINDEX, &ifr) != 0) {
        error = interfaceText(name) + " does not exist";
        return false;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = interfaceText(name) + ": cannot bind (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

// An event descriptor: the one shutdown() writes to, to wake a waiting receive(), and
// the one a receive writes to when it took the confirmation a send waits for.
int createWakeEvent(std::string& error) {
    const int wake = aboveStandardStreams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake < 0) error = std::string("cannot create an event descriptor (") + std::strerror(errno) + ")";
    return wake;
}

} // namespace

bool validInterfaceName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

int errorCodeOfErrorFrame(uint32_t canId, const uint8_t data[8]) {
    const uint8_t type = data[2];
    const uint8_t location = data[3];
    if (canId & CAN_ERR_ACK) return CAN_ERROR_ACK;
    if (canId & CAN_ERR_PROT) {
        if (location == CAN_ERR_PROT_LOC_ACK || location == CAN_ERR_PROT_LOC_ACK_DEL) return CAN_ERROR_ACK;
        if (type & CAN_ERR_PROT_STUFF) return CAN_ERROR_STUFF;
        if (type & CAN_ERR_PROT_FORM) return CAN_ERROR_FORM;
        // BIT1: a recessive bit was sent and a dominant one read back; BIT0 the reverse.
        if (type & CAN_ERR_PROT_BIT1) return CAN_ERROR_BIT_RECESSIVE;
        if (type & CAN_ERR_PROT_BIT0) return CAN_ERROR_BIT_DOMINANT;
        if (location == CAN_ERR_PROT_LOC_CRC_SEQ || location == CAN_ERR_PROT_LOC_CRC_DEL)
            return CAN_ERROR_CRC;
        // A bit error the driver could not tell apart: the recessive one is the more
        // common reading of a generic bit error.
        if (type & CAN_ERR_PROT_BIT) return CAN_ERROR_BIT_RECESSIVE;
    }
    return -1;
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

std::chrono::microseconds confirmationWait(uint32_t bitRate) {
    constexpr uint64_t kBitsWaited = 4 * 160;
    if (bitRate == 0) return kMinConfirmationWait;
    const std::chrono::microseconds frames{(kBitsWaited * 1000000 + bitRate - 1) / bitRate};
    return std::max(frames, kMinConfirmationWait);
}

SocketCanBackend::SocketCanBackend(std::string interfaceName, int canSocket, int wakeEvent, int sendWakeEvent,
                                   std::unique_ptr<CanLink> link)
    : name_(std::move(interfaceName)), socket_(canSocket), wake_(wakeEvent), sendWake_(sendWakeEvent),
      link_(link ? std::move(link) : std::make_unique<KernelLink>(canSocket)), queue_(new Frame[kQueueFrames]) {
    setDefaultFilters(filters_);
    bitRate_ = readLinkInfo(name_).bitRate;
}

SocketCanBackend::~SocketCanBackend() {
    ::close(socket_);
    ::close(wake_);
    ::close(sendWake_);
}

std::string SocketCanBackend::describe() const {
    // A controller's state and bit rate, when the kernel reports them (vcan has neither).
    const LinkInfo link = readLinkInfo(name_);
    std::string details;
    if (link.state >= 0) details = std::string("state ") + stateName(link.state);
    if (link.bitRate > 0) details += (details.empty() ? "" : ", ") + std::to_string(link.bitRate) + " bit/s";
    return interfaceText(name_) + (details.empty() ? "" : " (" + details + ")");
}

bool SocketCanBackend::readFirmwareVersion(uint8_t& version) {
    if (stopped_) return false;
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq ifr{};
    copyName(ifr.ifr_name, name_);
    ifr.ifr_data = reinterpret_cast<char*>(&info);
    if (::ioctl(socket_, SIOCETHTOOL, &ifr) != 0) return false;
    char text[sizeof info.fw_version + 1] = {};
    std::memcpy(text, info.fw_version, sizeof info.fw_version);
    return parseFirmwareNumber(text, version);
}

namespace {

// Why rtnetlink or an interface ioctl refused a step of a bit-rate change.
std::string refusal(const std::string& name, const char* step, int err) {
    if (err == EPERM || err == EACCES)
        return "setting the bit rate of " + interfaceText(name) +
               " needs the right to reconfigure it (root or CAP_NET_ADMIN); it stays at its rate";
    return interfaceText(name) + ": " + step + " (" + std::strerror(err) + ")";
}

} // namespace

bool SocketCanBackend::setBitRate(int code, std::string& error) {
    if (stopped_) {
        error = "the port is closed";
        return false;
    }
    std::lock_guard lock(bitRateMutex_);
    // Interfaces without bit timing (vcan, vxcan) have nothing to set; leave them alone
    // rather than take them down for nothing.
    const LinkInfo link = readLinkInfo(name_);
    if (link.kind.empty()) {
        error = interfaceText(name_) + ": cannot read its link settings through rtnetlink";
        return false;
    }
    if (link.kind != "can" || link.bitRate == 0) {
        error = interfaceText(name_) + " has no bit rate to set (" +
                (link.kind != "can" ? "a " + link.kind + " interface" : std::string("its driver reports no bit timing")) +
                ")";
        return false;
    }
    bool wasUp = false;
    if (!interfaceUp(socket_, name_, wasUp)) {
        error = refusal(name_, "cannot read its flags", errno);
        return false;
    }
    if (wasUp && !setInterfaceUp(socket_, name_, false)) {
        error = refusal(name_, "cannot take it down to change its bit rate", errno);
        return false;
    }
    const uint32_t wanted = kBitRates[code];
    const int refused = writeBitRate(name_, wanted);
    const bool restarted = !wasUp || setInterfaceUp(socket_, name_, true);
    const int restartError = restarted ? 0 : errno;
    bitRate_ = readLinkInfo(name_).bitRate;
    if (refused != 0) {
        error = refused == EPERM || refused == EACCES
                    ? refusal(name_, "", refused)
                    : "the driver of " + interfaceText(name_) + " refused " + std::to_string(wanted) + " bit/s (" +
                          std::strerror(refused) + "); it stays at " + std::to_string(bitRate_.load()) + " bit/s";
        return false;
    }
    if (!restarted) {
        error = refusal(name_, ("did not come up again at " + std::to_string(wanted) + " bit/s").c_str(), restartError);
        return false;
    }
    return true;
}

bool SocketCanBackend::applyKernelFilters(const can_frame* alsoPass) {
    const canid_t id = alsoPass ? alsoPass->can_id : 0;
    if (!setKernelFilters(socket_, filters_, alsoPass ? &id : nullptr)) return false;
    ownPassSet_ = alsoPass != nullptr;
    ownPassId_ = id;
    return true;
}

bool SocketCanBackend::setFilter(int slot, const FilterSlot& filter) {
    if (stopped_) return false;
    std::lock_guard lock(ioMutex_);
    const FilterSlot before = filters_[slot];
    filters_[slot] = filter;
    // The frame of ours in the kernel keeps its way back in, if the slots now shut it out.
    const TransmitMailboxes::Outgoing* onWire = mailboxes_.onWire();
    const bool keep = onWire && !anySlotPasses(filters_, frameOf(onWire->frame));
    if (applyKernelFilters(keep ? &onWire->frame : nullptr)) return true;
    filters_[slot] = before;
    return false;
}

// A send hands its frame to the kernel when none of ours is there unconfirmed, holds it
// otherwise, and waits for its confirmation up to confirmationWait() from the moment the
// frame reached the kernel. Confirmations that come later are taken by whichever call
// reads the socket next (a waiting CAN_Receive_Block among them), and the next held
// frame goes to the kernel at once.
SendResult SocketCanBackend::send(const Frame& frame) {
    using Mailboxes = TransmitMailboxes;
    if (stopped_) return SendResult::Failed;
    std::lock_guard sending(sendMutex_);
    std::unique_lock lock(ioMutex_);
    if (mailboxes_.waiting() > 0) pump(true); // confirmations that came since
    const Mailboxes::Offer offer = mailboxes_.offer(canFrameOf(frame));
    if (offer.decision == Mailboxes::Decision::Full) return SendResult::BufferFull;
    if (offer.decision == Mailboxes::Decision::HandOver) {
        const int err = handOver(offer.outgoing.frame);
        if (err == ENOBUFS || err == EAGAIN) return SendResult::BufferFull; // the kernel's queue is full
        if (err != 0) return SendResult::Failed;
        mailboxes_.handedOver(offer.outgoing);
    }
    const uint64_t mine = offer.outgoing.number;
    // Where the confirmation comes within the send (vcan), no clock is read.
    if (pump(true) && mailboxes_.state(mine) == Mailboxes::State::Confirmed) return SendResult::Sent;
    using Clock = std::chrono::steady_clock;
    const auto wait = confirmationWait(bitRate_);
    auto deadline = Clock::now() + wait;
    for (;;) {
        if (!pump(true) || stopped_) break;
        const Mailboxes::State state = mailboxes_.state(mine);
        if (state == Mailboxes::State::Confirmed) return SendResult::Sent;
        if (state == Mailboxes::State::Gone) break; // dropped by a Stop Transmit meanwhile
        deadline = mailboxes_.waitEnds(mine, deadline, wait);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // While this thread waits, a receive on another may take the confirmation; it
        // then writes sendWake_.
        sendWaiting_ = true;
        lock.unlock();
        pollfd fds[3] = {{link_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}, {sendWake_, POLLIN, 0}};
        ::poll(fds, 3, static_cast<int>(left.count()));
        lock.lock();
        sendWaiting_ = false;
        if (fds[2].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(sendWake_, &count, sizeof count);
        }
    }
    // Nobody acknowledged it in time: it waits in its mailbox (or was dropped).
    mailboxes_.sendGaveUp();
    return stopped_ ? SendResult::Failed : SendResult::Pending;
}

int SocketCanBackend::handOver(const can_frame& frame) {
    // The echo must pass the kernel filter even when the slots would not let it in.
    if (!anySlotPasses(filters_, frameOf(frame)) && !(ownPassSet_ && ownPassId_ == frame.can_id))
        applyKernelFilters(&frame);
    return link_->send(frame);
}

void SocketCanBackend::handOverHeld() {
    while (const TransmitMailboxes::Outgoing* next = mailboxes_.nextHeld()) {
        if (handOver(next->frame) != 0) return; // the kernel's queue is full: the next pump tries again
        mailboxes_.heldHandedOver(std::chrono::steady_clock::now());
    }
}

void SocketCanBackend::confirm(const can_frame& echo) {
    if (!mailboxes_.confirm(echo)) return; // not one we wait for
    handOverHeld();
    if (sendWaiting_) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(sendWake_, &one, sizeof one);
    }
}

void SocketCanBackend::take(const CanLink::Datagram& d) {
    const can_frame& cf = d.frame;
    // Only whole classic frames; anything shorter or truncated is not a frame.
    if (d.length != static_cast<ssize_t>(CAN_MTU) || d.truncated) return;
    if (d.confirmation) { // our own frames are never received
        confirm(cf);
        return;
    }
    Frame frame;
    if (cf.can_id & CAN_ERR_FLAG) {
        const int code = errorCodeOfErrorFrame(cf.can_id, cf.data);
        if (code >= 0) mailboxes_.errorFrame(static_cast<uint8_t>(code));
        if ((cf.can_id & errorFrames_.load(std::memory_order_relaxed)) == 0) return;
        frame.error = frame.extended = true;
        frame.id = cf.can_id & CAN_ERR_MASK;
        frame.dlc = CAN_ERR_DLC;
        std::memcpy(frame.data, cf.data, CAN_ERR_DLC);
    } else {
        frame = frameOf(cf);
    }
    // Passed by the kernel only for the sake of our own echo: the slots decide.
    if (!frame.error && ownPassSet_ && cf.can_id == ownPassId_ && !anySlotPasses(filters_, frame)) return;
    if (!frame.error) mailboxes_.frameFromOtherNode(); // may clear the last error
    if (queueHead_ - queueTail_ == kQueueFrames) {
        overruns_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Frame& queued = queue_[queueHead_++ & (kQueueFrames - 1)];
    queued = frame;
    queued.timeNs = d.timeNs != 0 ? d.timeNs : realtimeNs();
}

bool SocketCanBackend::pump(bool untilEmpty) {
    handOverHeld();
    CanLink::Datagram batch[kBatch];
    for (;;) {
        if (!untilEmpty && queueHead_ - queueTail_ > kQueueFrames - kBatch) return true;
        const uint64_t confirmedBefore = mailboxes_.confirmed();
        const int n = link_->receive(batch, kBatch);
        if (n < 0) return false;
        for (int i = 0; i < n; ++i)
            take(batch[i]);
        if (n == kBatch) {
            if (untilEmpty) continue;
            return true;
        }
        // A confirmation sent the next held frame: its own may be back already.
        if (untilEmpty && mailboxes_.confirmed() != confirmedBefore && mailboxes_.onWire()) continue;
        return true;
    }
}

Backend::Received SocketCanBackend::receiveFor(Frame& frame, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stopped_) {
        {
            // Whatever is already waiting is taken without a poll.
            std::lock_guard lock(ioMutex_);
            if (queueHead_ == queueTail_ && !pump(false)) {
                // The interface went down or away. Reading the pending error clears it, so
                // the next poll waits again instead of spinning.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len);
            }
            if (queueHead_ != queueTail_) {
                frame = queue_[queueTail_++ & (kQueueFrames - 1)];
                return Received::Frame;
            }
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Received::Timeout;
            wait = static_cast<int>(left);
        }
        pollfd fds[2] = {{link_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) return Received::Closed;
        if (stopped_ || fds[1].revents) return Received::Closed;
    }
    return Received::Closed;
}

bool SocketCanBackend::statistics(Statistics& counts) {
    if (stopped_) return false;
    counts.lost = uint64_t{link_->kernelDrops()} + overruns_.load(std::memory_order_relaxed);
    counts.cleared = cleared_.load(std::memory_order_relaxed);
    return true;
}

bool SocketCanBackend::errorCode(uint8_t& code) {
    if (stopped_) return false;
    std::lock_guard lock(ioMutex_);
    pump(true); // a confirmation that came meanwhile clears the code
    code = mailboxes_.errorCode();
    return true;
}

bool SocketCanBackend::clearReceiveQueue() {
    if (stopped_) return false;
    std::lock_guard lock(ioMutex_);
    // Everything the kernel holds too. Bounded, so that a flooded bus cannot keep the
    // caller here for ever. What the queue held is counted as cleared (confirmations
    // and frames the slots refuse never reach it).
    const auto dropQueue = [this] {
        cleared_.fetch_add(queueHead_ - queueTail_, std::memory_order_relaxed);
        queueTail_ = queueHead_;
    };
    for (int i = 0; i < 1 << 14; ++i) {
        dropQueue();
        CanLink::Datagram probe[kBatch];
        const int n = link_->receive(probe, kBatch);
        for (int k = 0; k < n; ++k)
            take(probe[k]);
        // A pending socket error (interface down) is consumed by the read; go on.
        if (n == 0) break;
    }
    dropQueue();
    return true;
}

// Held frames are dropped. A frame the kernel already has cannot be taken back by an
// unprivileged process (only taking the interface down drops it), so it stays, and the
// result says so.
bool SocketCanBackend::stopTransmit() {
    if (stopped_) return false;
    std::lock_guard lock(ioMutex_);
    mailboxes_.stop();
    pump(true);
    return !mailboxes_.onWire();
}

void SocketCanBackend::shutdown() {
    stopped_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

bool checkInterfaceName(const std::string& interfaceName, std::string& error) {
    if (validInterfaceName(interfaceName)) return true;
    error = "invalid SocketCAN interface name (1 to " + std::to_string(IFNAMSIZ - 1) +
            " characters, no '/', ':' or spaces)";
    return false;
}

std::vector<std::string> socketCanInterfaces() {
    std::vector<std::string> names;
    Fd sock(aboveStandardStreams(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW)));
    if (sock.fd < 0) return names; // no CAN support in this kernel
    struct if_nameindex* all = ::if_nameindex();
    if (!all) return names;
    for (const struct if_nameindex* i = all; i->if_index != 0 && i->if_name; ++i)
        if (validInterfaceName(i->if_name) && linkType(sock.fd, i->if_name) == ARPHRD_CAN) names.push_back(i->if_name);
    ::if_freenameindex(all);
    return names;
}

uint32_t socketCanBitRate(const std::string& interfaceName) {
    return validInterfaceName(interfaceName) ? readLinkInfo(interfaceName).bitRate : 0;
}

bool socketCanInterfaceExists(const std::string& interfaceName) {
    if (!validInterfaceName(interfaceName)) return false;
    Fd sock(aboveStandardStreams(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW)));
    if (sock.fd < 0) return false; // no CAN support in this kernel
    return linkType(sock.fd, interfaceName) == ARPHRD_CAN;
}

std::unique_ptr<Backend> openSocketCan(const std::string& interfaceName, std::string& error) {
    if (!checkInterfaceName(interfaceName, error)) return nullptr;
    Fd sock(createCanSocket(error));
    if (sock.fd < 0 || !checkInterface(sock.fd, interfaceName, error) ||
        !configureSocket(sock.fd, interfaceName, error) || !bindSocket(sock.fd, interfaceName, error))
        return nullptr;
    Fd wake(createWakeEvent(error));
    if (wake.fd < 0) return nullptr;
    Fd sendWake(createWakeEvent(error));
    if (sendWake.fd < 0) return nullptr;
    return std::make_unique<SocketCanBackend>(interfaceName, sock.release(), wake.release(), sendWake.release());
}

} // namespace qbe::can
