// SPDX-License-Identifier: MIT
// The raw CAN socket of a SocketCAN port (see can_socket.h).
#include "can_socket.h"
#include "descriptors.h"

#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// The kernel filter entry that passes exactly the frames with this can_id.
can_filter exactFilter(canid_t id) {
    const canid_t bits = (id & CAN_EFF_FLAG) ? CAN_EFF_MASK : CAN_SFF_MASK;
    return {id, CAN_EFF_FLAG | CAN_RTR_FLAG | bits};
}

} // namespace

std::string interfaceText(const std::string& name) {
    return "SocketCAN interface '" + name + "'";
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
    if (frame.error) { // as the kernel gives one: the flag and the class bits, 8 data bytes
        cf.can_id = CAN_ERR_FLAG | (frame.id & CAN_ERR_MASK);
        cf.len = CAN_ERR_DLC;
        std::memcpy(cf.data, frame.data, CAN_ERR_DLC);
        return cf;
    }
    cf.can_id = frame.extended ? (frame.id | CAN_EFF_FLAG) : frame.id;
    if (frame.remote) cf.can_id |= CAN_RTR_FLAG;
    cf.len = frame.dlc;
    if (!frame.remote) std::memcpy(cf.data, frame.data, cf.len);
    return cf;
}

std::vector<can_filter> kernelFilters(const FilterSlot (&slots)[kFilterSlots], const canid_t* alsoPass) {
    std::vector<can_filter> list;
    for (const FilterSlot& s : slots) {
        if (!s.enabled) continue;
        const uint32_t word = slotWord(s);
        // Frame words have bit 29 clear: a slot that needs it set can never pass.
        if (word & s.mask & kWordUnused) continue;
        list.push_back({word & ~kWordUnused, s.mask & ~kWordUnused});
    }
    // The echo of an error frame comes in through the socket's error mask, not its filter.
    if (alsoPass && !(*alsoPass & CAN_ERR_FLAG)) list.push_back(exactFilter(*alsoPass));
    return list;
}

int CanSocket::open(int index, const std::string& name, std::string& error) {
    const int sock = aboveStandardStreams(::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, CAN_RAW));
    if (sock < 0) {
        error = "cannot open a CAN socket (" + std::string(std::strerror(errno)) +
                "); is SocketCAN (can, can-raw) available in this kernel?";
        return -1;
    }
    // Every error class (so that the controller's last error can be kept), our own
    // frames back once they went out (the transmit confirmation), drop counts, the
    // kernel's receive time of every frame, the default filters and a large receive
    // buffer.
    const can_err_mask_t errors = CAN_ERR_MASK;
    const int on = 1;
    FilterSlot defaults[kFilterSlots];
    setDefaultFilters(defaults);
    CanSocket configured(sock);
    if (::setsockopt(sock, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) != 0 ||
        ::setsockopt(sock, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on) != 0 ||
        ::setsockopt(sock, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0 ||
        ::setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        !configured.setFilters(kernelFilters(defaults, nullptr))) {
        error = interfaceText(name) + ": cannot configure the CAN socket (" + std::strerror(errno) + ")";
        ::close(sock);
        return -1;
    }
    // Beyond net.core.rmem_max only with CAP_NET_ADMIN; the plain request is capped.
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes) != 0)
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = index;
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = interfaceText(name) + (errno == ENODEV ? std::string(" does not exist")
                                                       : ": cannot bind (" + std::string(std::strerror(errno)) + ")");
        ::close(sock);
        return -1;
    }
    return sock;
}

int CanSocket::send(const can_frame& frame) {
    // The socket never blocks: a full queue comes back at once as ENOBUFS or EAGAIN.
    if (::send(sock_, &frame, CAN_MTU, MSG_DONTWAIT) == static_cast<ssize_t>(CAN_MTU)) return 0;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
}

int CanSocket::receive(Datagram* out, int max) {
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
                noteDrops(drops);
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec at{};
                std::memcpy(&at, CMSG_DATA(c), sizeof at);
                out[i].timeNs = facts::nanoseconds(at);
            }
        }
        out[i].length = msgs[i].msg_len;
        out[i].truncated = (msg.msg_flags & MSG_TRUNC) != 0;
        out[i].confirmation = (msg.msg_flags & MSG_CONFIRM) != 0;
    }
    return n;
}

uint32_t CanSocket::currentDrops() {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(sock_, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
        length > SK_MEMINFO_DROPS * sizeof(uint32_t))
        noteDrops(info[SK_MEMINFO_DROPS]);
    return reportedDrops();
}

void CanSocket::noteDrops(uint32_t drops) {
    // The count only grows; a datagram queued before the last look brings an older one.
    uint32_t known = drops_.load(std::memory_order_relaxed);
    while (drops > known && !drops_.compare_exchange_weak(known, drops, std::memory_order_relaxed)) {
    }
}

bool CanSocket::setFilters(const std::vector<can_filter>& list) {
    // No filter at all: the socket receives no frames (error frames still arrive).
    return ::setsockopt(sock_, SOL_CAN_RAW, CAN_RAW_FILTER, list.empty() ? nullptr : list.data(),
                        static_cast<socklen_t>(list.size() * sizeof(can_filter))) == 0;
}

int CanSocket::takeError() {
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(sock_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : 0;
}

} // namespace qbe::can
