// SPDX-License-Identifier: MIT
// The SocketCAN backend: one raw CAN socket bound to a network interface (can0,
// vcan0, ...; can_socket.h) and the link's facts over one rtnetlink channel
// (rtnetlink.h), joined into a port. Declared here for what links the library's objects directly: the
// receive benchmark reads its statistics, the unit tests its text helpers and its
// transmit mailboxes over a stand-in for the socket. The library itself only uses the
// factories in backend.h.
#pragma once

#include "backend.h"
#include "can_socket.h"
#include "mailboxes.h"
#include "rtnetlink.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <linux/can.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace qbe::can {

// Parses a driver's firmware version text as a number 0..255 ("3", " 12 ").
bool parseFirmwareNumber(const char* text, uint8_t& version);

// True when `name` can be an interface name: 1 to IFNAMSIZ-1 bytes, none of them
// '/', ':' or white space, and not "." or "..".
bool validInterfaceName(const std::string& name);

// How long a send waits for the confirmation of its frame at a bit rate (0: unknown):
// four times the longest classic frame (160 bits with stuffing and the gap after it),
// and never less than kMinConfirmationWait, what a driver behind USB and a busy
// machine's scheduler may add before the sender reads the confirmation
// (bench/socketcan_send measures it, in the kernel guest's benchmarks).
constexpr std::chrono::microseconds kMinConfirmationWait{20000};
std::chrono::microseconds confirmationWait(uint32_t bitRate);

class SocketCanBackend final : public Backend {
  public:
    // Use openSocketCan(); the descriptors are open (the socket bound, the two event
    // descriptors valid). `link` stands in for the socket in tests; without one the
    // backend uses the socket itself. The backend closes all three descriptors. The
    // link's facts come through `channel` (one of its own when none is given), about
    // the link with index `index` (the one named so when 0).
    SocketCanBackend(std::string interfaceName, int canSocket, int wakeEvent, int sendWakeEvent,
                     std::unique_ptr<CanLink> link = nullptr, std::unique_ptr<LinkChannel> channel = nullptr,
                     int index = 0);
    ~SocketCanBackend() override;
    SocketCanBackend(const SocketCanBackend&) = delete;
    SocketCanBackend& operator=(const SocketCanBackend&) = delete;

    std::string describe() const override;
    bool readFirmwareVersion(uint8_t& version) override;
    bool setBitRate(int code, std::string& error) override;
    uint32_t bitRate() const override { return bitRate_.load(); }
    bool setErrorFrames(uint32_t mask) override {
        errorFrames_.store(mask & CAN_ERR_MASK);
        return !unusable();
    }
    // Error frames go out only on vcan and vxcan (asks the link's kind each time).
    bool carriesErrorFrames() override;
    bool setFilter(int slot, const FilterSlot& filter) override;
    SendResult send(const Frame& frame) override;
    // The controller's state and error counters as the link reports them (ip -details
    // link: state, berr-counter); false where it reports none (vcan).
    bool controllerState(ControllerState& state) override;
    // The controller's listen-only mode and restart-ms, set through rtnetlink: the kernel
    // changes them only while the link is down, so a link that is up is taken down and
    // up again, as for a new bit rate. Refusals say why (lastFailure()); nothing changes
    // then. restart() is the link's restart of a bus-off controller.
    bool setListenOnly(bool on) override;
    bool setRestart(int32_t ms) override;
    bool restart() override;
    bool controllerMode(ControllerMode& mode) override;
    // An interface that goes away (ENODEV) makes every call fail from then on, a waiting
    // receive at once. One that goes down (ENETDOWN) fails a receive with a timeout
    // once when the kernel reports it, and each while it stays down once its time is
    // up; a receive without a timeout waits on through it (see CAN_Port_GetLastError).
    Received receiveFor(Frame& frame, int timeoutMs) override;
    // Lost: frames the kernel dropped because the socket's receive buffer was full, and
    // frames dropped because the backend's own receive queue was full. Cleared: frames
    // clearReceiveQueue() took from the queue and the socket and dropped.
    bool statistics(Statistics& counts) override;
    bool errorCode(uint8_t& code) override;
    bool clearReceiveQueue() override;
    bool stopTransmit() override;
    void shutdown() override;
    // The interface's name and bit rate as the kernel has them now, by its index.
    bool current(std::string& name, uint32_t& rate) override;
    std::string lastFailure(int& errnum) const override;

    // In a forked child: the port is the parent's. Every call fails, nothing reaches the
    // socket, the event descriptors or the rtnetlink channel again, and the child's
    // copies of the descriptors are closed. Only async-signal-safe calls.
    void abandonAfterFork();

    // The transmit mailboxes: at most one frame handed to the kernel and not yet
    // confirmed, the others held here until it is (mailboxes.h).
    static constexpr int kMailboxes = TransmitMailboxes::kCount;

  private:
    static constexpr int kBatch = 64;
    static constexpr uint32_t kQueueFrames = 8192; // received frames not yet taken (a power of 2)

    // All with ioMutex_ held.
    // Reads what waits on the socket: frames into the receive queue, confirmations and
    // error frames taken on the way. With `untilEmpty` it reads everything, dropping
    // frames that find the queue full, so that a confirmation is never left behind them;
    // otherwise one batch. Returns false on a socket error (interface down).
    bool pump(bool untilEmpty);
    void take(const CanLink::Datagram& d);
    void confirm(const can_frame& echo);
    int handOver(const can_frame& frame); // 0 or an errno value
    void handOverHeld();
    bool applyKernelFilters(const can_frame* alsoPass);

    // The link's facts now, read through the channel: 0, or the errno value (ENODEV: the
    // interface is gone).
    int linkFacts(LinkFacts& facts) const;
    // The bit rate and listen-only mode read from the link again (it went down, so they
    // may have changed).
    void refreshLink();
    // A change of the controller that the kernel makes only while the link is down, the
    // bit-rate sequence held: a link that is up is taken down, changed and brought up
    // again; what the socket says of it is taken on the way. Each step's errno value
    // (0: done); when taking it down fails nothing else is tried.
    struct LinkChange {
        int down = 0, change = 0, up = 0;
    };
    template <typename Change>
    LinkChange changeWhileDown(bool wasUp, Change&& change);
    // Why a controller setting cannot be made on this link ("" when it can): no
    // controller (vcan), or a driver without `mode` (a CAN_CTRLMODE_ flag; 0: none asked).
    std::string withoutController(const LinkFacts& link, const char* what, uint32_t mode = 0) const;
    // Fails a setting with `reason` (lastFailure()), returning false.
    bool refuse(int errnum, std::string reason);
    // The link's facts for a setting; false, refused with the reason, when unreadable.
    bool readLink(LinkFacts& link);
    // Whether every step of a setting (changeWhileDown) was done: false, refused with
    // the reason of the first that was not. `what` names the setting ("listen-only"),
    // `asked` the value ("listen-only on").
    bool settled(const LinkChange& done, const char* what, const std::string& asked);
    // A send while the controller is listen-only, and why.
    SendResult listenOnlyRefusal();
    // Whether the interface is up, as the link says now (true when it cannot be read).
    bool linkUp();
    // What an error the kernel reported on the socket means for the port: ENODEV or ENXIO,
    // the interface went away; ENETDOWN, it went down (and its bit rate may have changed).
    void noteSocketError(int err);
    void setFailure(int errnum, std::string reason);
    bool unusable() const { return stopped_ || lost_; }

    const std::string name_;
    std::unique_ptr<LinkChannel> channel_; // null when no rtnetlink socket could be opened
    int index_ = 0;                        // the interface's index; 0 when unknown
    const int socket_;
    const int wake_;
    const int sendWake_; // written when another thread confirms the frame a send waits for
    const std::unique_ptr<CanLink> link_;
    std::atomic<bool> stopped_{false}; // set by shutdown(): every call fails from then on
    std::atomic<bool> lost_{false};    // the interface went away: every call fails from then on
    std::atomic<bool> forked_{false};  // this is a forked child's copy
    std::atomic<bool> downPending_{false}; // the kernel said the interface went down; no receive told yet
    std::atomic<bool> down_{false};        // a receive told it; not seen up since
    std::atomic<bool> restarting_{false};  // setBitRate takes the interface down and up
    std::atomic<bool> rateStale_{false};   // the interface went down since bitRate_ was read
    std::atomic<bool> listenOnly_{false};  // the controller is listen-only: nothing is sent
    mutable std::mutex failureMutex_;      // guards the two below
    std::string failure_;
    int failureErrno_ = 0;
    std::atomic<uint64_t> overruns_{0};
    std::atomic<uint64_t> cleared_{0};
    std::atomic<uint32_t> bitRate_{0}; // 0 when the interface has no bit timing
    std::atomic<uint32_t> errorFrames_{0}; // error classes handed to receive(), setErrorFrames()
    std::mutex bitRateMutex_;          // the sequences that take the link down and up
    std::mutex sendMutex_;             // one send at a time

    std::mutex ioMutex_; // guards everything below
    FilterSlot filters_[kFilterSlots];
    uint32_t ownPassId_ = 0; // a can_id passed by the kernel filter for our echo only
    bool ownPassSet_ = false;
    std::unique_ptr<Frame[]> queue_;
    uint32_t queueHead_ = 0, queueTail_ = 0;
    TransmitMailboxes mailboxes_; // and the error code
    // The number of our frame the link had when it went down: the kernel dropped it,
    // unless its confirmation still waits on the socket. 0 once the socket was read.
    uint64_t droppedOnDown_ = 0;
    bool sendWaiting_ = false;
};

} // namespace qbe::can
