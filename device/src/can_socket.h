// SPDX-License-Identifier: MIT
// The raw CAN socket of a SocketCAN port: frames out, datagrams in (frames, our own
// frames' confirmations, error frames), the kernel's drop count as it comes with each
// datagram, and the kernel's acceptance filter. What the backend reads and writes is a
// CanLink: the socket itself, or in tests a stand-in that plays the interface.
#pragma once

#include "backend.h"

#include <atomic>
#include <cstdint>
#include <linux/can.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qbe::can {

// "SocketCAN interface 'can0'": what a port is bound to, in messages.
std::string interfaceText(const std::string& name);

// Maps the protocol part of a SocketCAN error frame (can_id and data bytes) to the
// controller's error code (CAN_ERROR_STUFF ... CAN_ERROR_CRC). Returns -1 when the
// error frame reports nothing that has a code (controller state changes, bus-off, ...).
int errorCodeOfErrorFrame(uint32_t canId, const uint8_t data[8]);

// A classic can_frame and the frame it carries, both ways (whole classic frames only).
// An error frame (Frame::error) goes out with CAN_ERR_FLAG and its class bits, as the
// kernel's own error frames are laid out; frameOf() reads data frames only.
Frame frameOf(const can_frame& cf);
can_frame canFrameOf(const Frame& frame);

// The kernel filter entries that pass what the enabled slots pass, and `alsoPass`
// exactly when given (the echo of our own frame must reach us whatever the slots say;
// an error frame's echo needs no entry, the socket's error mask lets it in).
std::vector<can_filter> kernelFilters(const FilterSlot (&slots)[kFilterSlots], const canid_t* alsoPass);

class CanLink {
  public:
    struct Datagram {
        can_frame frame;
        ssize_t length;    // CAN_MTU for a whole classic frame
        bool confirmation; // our own frame, echoed once it went out on the wire
        bool truncated;
        uint64_t timeNs = 0; // when the kernel received it (CLOCK_REALTIME); 0 when unknown
    };
    virtual ~CanLink() = default;
    // Readable (for poll) while datagrams wait.
    virtual int fd() const = 0;
    // Hands one frame to the interface without waiting: 0, or the errno value (ENOBUFS
    // or EAGAIN when the interface's queue is full; an error the kernel left on the
    // socket, ENETDOWN after the interface went down, comes back once instead of
    // sending).
    virtual int send(const can_frame& frame) = 0;
    // Takes up to `max` waiting datagrams without waiting: their number, 0 when none
    // wait, -1 with errno set on a socket error (the kernel reports once that the
    // interface went down, ENETDOWN, or away, ENODEV).
    virtual int receive(Datagram* out, int max) = 0;
    // Frames the kernel dropped because the receive buffer was full, as the last
    // datagram received reported it (no system call).
    virtual uint32_t reportedDrops() const { return 0; }
    // The same count as the kernel has it now (a system call): the count a datagram
    // brings says nothing of the drops after the last frame queued.
    virtual uint32_t currentDrops() { return reportedDrops(); }
    // Hands the acceptance filter to the kernel (an empty list passes no frame).
    virtual bool setFilters(const std::vector<can_filter>& list) {
        (void)list;
        return true;
    }
    // Takes the error the kernel left on the socket, if any (0 when none).
    virtual int takeError() { return 0; }
};

// The socket itself: frames go out with send(), datagrams come in batches with
// recvmmsg, our own frames marked by the kernel with MSG_CONFIRM. It does not own the
// descriptor.
class CanSocket final : public CanLink {
  public:
    // A raw CAN socket configured for a port (every error class, our own frames back,
    // drop counts, receive times, the default filters, a large receive buffer) and
    // bound to the interface with this index; -1 with `error` set.
    static int open(int index, const std::string& name, std::string& error);

    explicit CanSocket(int sock) : sock_(sock) {}
    int fd() const override { return sock_; }
    int send(const can_frame& frame) override;
    int receive(Datagram* out, int max) override;
    uint32_t reportedDrops() const override { return drops_.load(std::memory_order_relaxed); }
    uint32_t currentDrops() override;
    bool setFilters(const std::vector<can_filter>& list) override;
    int takeError() override;

  private:
    void noteDrops(uint32_t drops);
    static constexpr int kMaxBatch = 64;
    const int sock_;
    std::atomic<uint32_t> drops_{0};
};

} // namespace qbe::can
