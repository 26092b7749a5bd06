// SPDX-License-Identifier: MIT
// The SocketCAN backend: a port served by a raw CAN socket on a Linux network
// interface (can_socket.cpp), its link's state and bit rate through the one rtnetlink
// channel the port keeps (rtnetlink.cpp). The transmit mailboxes' rules live in
// mailboxes.cpp; this file joins them to the socket. Nothing here writes to standard
// error: failures are results.

#include "socketcan_backend.h"
#include "descriptors.h"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace qbe::can {
namespace {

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

bool anySlotPasses(const FilterSlot (&slots)[kFilterSlots], const Frame& f) {
    return std::any_of(std::begin(slots), std::end(slots), [&](const FilterSlot& s) { return slotPasses(s, f); });
}

// The interface exists, is a CAN interface and is up. A missing or down interface's
// message names the ip command that fixes it.
bool checkInterface(LinkChannel& channel, const std::string& name, LinkFacts& facts, std::string& error) {
    const int failure = channel.facts(name, facts);
    if (failure == ENODEV)
        error = interfaceText(name) + " does not exist (is the adapter plugged in and its driver loaded? A virtual one: " +
                "sudo ip link add dev " + name + " type vcan && sudo ip link set " + name + " up)";
    else if (failure != 0)
        error = interfaceText(name) + ": cannot read its link through rtnetlink (" + std::strerror(failure) + ")";
    else if (!facts.canLink)
        error = interfaceText(name) + " is not a CAN interface";
    else if (!facts.up)
        error = interfaceText(name) + " is down (bring it up: sudo ip link set " + name + " up" +
                (facts.kind == "can" ? " type can bitrate 250000" : "") + ")";
    else
        return true;
    return false;
}

// An event descriptor: the one shutdown() writes to, to wake a waiting receive(), and
// the one a receive writes to when it took the confirmation a send waits for.
int createWakeEvent(std::string& error) {
    const int wake = aboveStandardStreams(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake < 0) error = std::string("cannot create an event descriptor (") + std::strerror(errno) + ")";
    return wake;
}

// Every SocketCAN port of this process, so that a forked child can let go of them. Never
// destroyed: a port still open when the program ends goes away during exit.
std::mutex& g_portsMutex = *new std::mutex;
std::set<SocketCanBackend*>& g_ports = *new std::set<SocketCanBackend*>;

void lockPortsForFork() {
    g_portsMutex.lock();
}
void unlockPortsInParent() {
    g_portsMutex.unlock();
}
void abandonPortsInChild() {
    for (SocketCanBackend* port : g_ports)
        port->abandonAfterFork();
    g_portsMutex.unlock();
}
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(lockPortsForFork, unlockPortsInParent, abandonPortsInChild);

// While the interface is down, a waiting receive looks at the link this often.
constexpr int kDownLookMs = 100;

bool listenOnlyOf(const LinkFacts& link) {
    return link.ctrlMode > 0 && (link.ctrlMode & kListenOnlyMode) != 0;
}

} // namespace

std::chrono::microseconds confirmationWait(uint32_t bitRate) {
    constexpr uint64_t kBitsWaited = 4 * 160;
    if (bitRate == 0) return kMinConfirmationWait;
    const std::chrono::microseconds frames{(kBitsWaited * 1000000 + bitRate - 1) / bitRate};
    return std::max(frames, kMinConfirmationWait);
}

SocketCanBackend::SocketCanBackend(std::string interfaceName, int canSocket, int wakeEvent, int sendWakeEvent,
                                   std::unique_ptr<CanLink> link, std::unique_ptr<LinkChannel> channel, int index)
    : name_(std::move(interfaceName)), channel_(std::move(channel)), index_(index), socket_(canSocket),
      wake_(wakeEvent), sendWake_(sendWakeEvent),
      link_(link ? std::move(link) : std::make_unique<CanSocket>(canSocket)), queue_(new Frame[kQueueFrames]) {
    setDefaultFilters(filters_);
    int ignored = 0;
    if (!channel_) channel_ = LinkChannel::open(ignored);
    LinkFacts facts;
    if (index_ == 0 && channel_ && channel_->facts(name_, facts) == 0) index_ = facts.index;
    if (linkFacts(facts) == 0) {
        bitRate_ = facts.bitRate;
        listenOnly_ = listenOnlyOf(facts);
    }
    std::lock_guard lock(g_portsMutex);
    g_ports.insert(this);
}

bool SocketCanBackend::controllerState(ControllerState& state) {
    LinkFacts link;
    if (unusable() || linkFacts(link) != 0 || link.state < CAN_STATE_ERROR_ACTIVE || link.state > CAN_STATE_BUS_OFF)
        return false;
    state.state = link.state; // the kernel's CAN_STATE_ numbers are the library's
    state.txErrors = static_cast<uint32_t>(std::max(link.txErrors, 0));
    state.rxErrors = static_cast<uint32_t>(std::max(link.rxErrors, 0));
    return true;
}

bool SocketCanBackend::carriesErrorFrames() {
    // vcan and vxcan hand a frame to the other sockets as it is; a controller's driver
    // would put the record on the wire as an extended data frame.
    LinkFacts link;
    return !unusable() && linkFacts(link) == 0 && (link.kind == "vcan" || link.kind == "vxcan");
}

int SocketCanBackend::linkFacts(LinkFacts& facts) const {
    if (!channel_ || index_ <= 0) return EBADF;
    return channel_->facts(index_, facts);
}

void SocketCanBackend::refreshLink() {
    LinkFacts link;
    if (linkFacts(link) != 0) return;
    bitRate_ = link.bitRate;
    listenOnly_ = listenOnlyOf(link);
}

bool SocketCanBackend::linkUp() {
    LinkFacts facts;
    const int err = linkFacts(facts);
    if (err == ENODEV) noteSocketError(ENODEV);
    return err != 0 ? err != ENODEV : facts.up;
}

SocketCanBackend::~SocketCanBackend() {
    {
        std::lock_guard lock(g_portsMutex);
        g_ports.erase(this);
    }
    if (forked_) return; // closed in the child already
    ::close(socket_);
    ::close(wake_);
    ::close(sendWake_);
}

void SocketCanBackend::abandonAfterFork() {
    forked_ = true;
    stopped_ = true;
    ::close(socket_);
    ::close(wake_);
    ::close(sendWake_);
    if (channel_) channel_->abandonAfterFork();
}

void SocketCanBackend::setFailure(int errnum, std::string reason) {
    std::lock_guard lock(failureMutex_);
    if (lost_ && errnum != ENODEV) return; // the reason that holds for good stays
    failure_ = std::move(reason);
    failureErrno_ = errnum;
}

std::string SocketCanBackend::lastFailure(int& errnum) const {
    errnum = 0;
    if (forked_) return "the port belongs to the process that opened it (this one inherited it through fork())";
    std::lock_guard lock(failureMutex_);
    if (stopped_) return "the port is closed";
    errnum = failureErrno_;
    return failure_;
}

void SocketCanBackend::noteSocketError(int err) {
    if (err == ENETDOWN) {
        // A bit-rate change takes the interface down: the rate is read again before the
        // next wait for a confirmation. Our own change is no news to the caller.
        rateStale_ = true;
        if (!restarting_) downPending_ = true;
        // Taking the link down drops what the driver holds; a confirmation that came
        // before may still wait on the socket (ioMutex_ is held here).
        if (const TransmitMailboxes::Outgoing* onWire = mailboxes_.onWire()) droppedOnDown_ = onWire->number;
    } else if (err == ENODEV || err == ENXIO) {
        // The kernel unbound the socket (it reports this once): the port is lost for good.
        setFailure(ENODEV, interfaceText(name_) + " went away (" + std::strerror(ENODEV) + ")");
        if (lost_.exchange(true)) return;
        const uint64_t one = 1; // wakes a receive or a send that waits
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    } else if (err != 0) {
        setFailure(err, interfaceText(name_) + ": " + std::strerror(err));
    }
}

bool SocketCanBackend::current(std::string& name, uint32_t& rate) {
    if (unusable()) return false;
    LinkFacts facts;
    const int err = linkFacts(facts);
    if (err == ENODEV) {
        noteSocketError(ENODEV);
        return false;
    }
    if (err == 0) {
        name = facts.name;
        bitRate_ = facts.bitRate;
    }
    rate = bitRate_;
    return true;
}

std::string SocketCanBackend::describe() const {
    // A controller's state and bit rate, when the kernel reports them (vcan has neither).
    LinkFacts link;
    if (linkFacts(link) != 0) link = LinkFacts{};
    std::string details;
    if (link.state >= 0) details = std::string("state ") + stateName(link.state);
    if (link.bitRate > 0) details += (details.empty() ? "" : ", ") + std::to_string(link.bitRate) + " bit/s";
    return interfaceText(name_) + (details.empty() ? "" : " (" + details + ")");
}

bool SocketCanBackend::readFirmwareVersion(uint8_t& version) {
    if (unusable()) return false;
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

// Why rtnetlink or an interface ioctl refused a step of a change of `what` ("the bit
// rate", ...).
std::string refusal(const std::string& name, const char* step, int err, const char* what = "the bit rate",
                    const char* stays = "it stays at its rate") {
    if (err == EPERM || err == EACCES)
        return std::string("setting ") + what + " of " + interfaceText(name) +
               " needs the right to reconfigure it (root or CAP_NET_ADMIN); " + stays;
    return interfaceText(name) + ": " + step + " (" + std::strerror(err) + ")";
}

} // namespace

template <typename Change>
SocketCanBackend::LinkChange SocketCanBackend::changeWhileDown(bool wasUp, Change&& change) {
    LinkChange result;
    // The interface going down leaves ENETDOWN on the socket: taken here, not reported.
    restarting_ = true;
    if (wasUp) result.down = channel_->setUp(index_, false);
    if (result.down == 0) {
        result.change = change();
        if (wasUp) result.up = channel_->setUp(index_, true);
    }
    std::lock_guard io(ioMutex_);
    noteSocketError(link_->takeError());
    restarting_ = false;
    // A frame of ours the kernel dropped on the way goes again, if the port may send.
    pump(true);
    return result;
}

bool SocketCanBackend::setBitRate(int code, std::string& error) {
    if (unusable()) {
        int ignored = 0;
        error = lastFailure(ignored);
        return false;
    }
    std::lock_guard lock(bitRateMutex_);
    // Interfaces without bit timing (vcan, vxcan) have nothing to set; leave them alone
    // rather than take them down for nothing.
    LinkFacts link;
    if (linkFacts(link) != 0) {
        error = interfaceText(name_) + ": cannot read its link settings through rtnetlink";
        return false;
    }
    if (link.kind != "can" || link.bitRate == 0) {
        error = interfaceText(name_) + " has no bit rate to set (" +
                (link.kind != "can" ? "a " + link.kind + " interface" : std::string("its driver reports no bit timing")) +
                ")";
        return false;
    }
    const uint32_t wanted = kBitRates[code];
    const LinkChange done = changeWhileDown(link.up, [&] { return channel_->setBitRate(index_, wanted); });
    if (done.down != 0) {
        error = refusal(name_, "cannot take it down to change its bit rate", done.down);
        return false;
    }
    refreshLink();
    rateStale_ = false;
    const int refused = done.change, restartError = done.up;
    if (refused != 0) {
        error = refused == EPERM || refused == EACCES
                    ? refusal(name_, "", refused)
                    : "the driver of " + interfaceText(name_) + " refused " + std::to_string(wanted) + " bit/s (" +
                          std::strerror(refused) + "); it stays at " + std::to_string(bitRate_.load()) + " bit/s";
        return false;
    }
    if (restartError != 0) {
        error = refusal(name_, ("did not come up again at " + std::to_string(wanted) + " bit/s").c_str(), restartError);
        return false;
    }
    return true;
}

std::string SocketCanBackend::withoutController(const LinkFacts& link, const char* what, uint32_t mode) const {
    if (link.kind != "can")
        return interfaceText(name_) + " cannot " + what + ": it has no controller (" +
               (link.kind.empty() ? std::string("its driver reports no kind") : "a " + link.kind + " interface") + ")";
    if (mode != 0 && link.ctrlModeSupported >= 0 && (link.ctrlModeSupported & mode) == 0)
        return interfaceText(name_) + " cannot " + what + ": its driver does not offer it";
    return {};
}

bool SocketCanBackend::refuse(int errnum, std::string reason) {
    setFailure(errnum, std::move(reason));
    return false;
}

bool SocketCanBackend::readLink(LinkFacts& link) {
    const int err = linkFacts(link);
    return err == 0 || refuse(err, interfaceText(name_) + ": cannot read its link settings through rtnetlink (" +
                                       std::strerror(err) + ")");
}

bool SocketCanBackend::settled(const LinkChange& done, const char* what, const std::string& asked) {
    constexpr const char* kStays = "it stays as it was";
    if (done.down != 0)
        return refuse(done.down, refusal(name_, ("cannot take it down to set " + asked).c_str(), done.down, what, kStays));
    if (done.change == EPERM || done.change == EACCES)
        return refuse(done.change, refusal(name_, "", done.change, what, kStays));
    if (done.change != 0)
        return refuse(done.change, "the driver of " + interfaceText(name_) + " refused " + asked + " (" +
                                       std::strerror(done.change) + "); " + kStays);
    if (done.up != 0)
        return refuse(done.up, refusal(name_, ("did not come up again with " + asked).c_str(), done.up, what, ""));
    return true;
}

SendResult SocketCanBackend::listenOnlyRefusal() {
    setFailure(0, interfaceText(name_) + " is listen-only: it sends nothing (ip link set " + name_ +
                      " type can listen-only off, or CAN_Port_SetListenOnly(port, 0))");
    return SendResult::Failed;
}

bool SocketCanBackend::setListenOnly(bool on) {
    if (unusable()) return false;
    std::lock_guard lock(bitRateMutex_);
    LinkFacts link;
    if (!readLink(link)) return false;
    if (std::string why = withoutController(link, "be listen-only", on ? kListenOnlyMode : 0); !why.empty())
        return refuse(EOPNOTSUPP, std::move(why));
    if (listenOnlyOf(link) == on) { // nothing to change: the link is left alone
        listenOnly_ = on;
        return true;
    }
    const LinkChange done = changeWhileDown(link.up, [&] {
        const int err = channel_->setCtrlMode(index_, kListenOnlyMode, on ? kListenOnlyMode : 0);
        if (err == 0) listenOnly_ = on; // before it is up again: nothing of ours goes out then
        return err;
    });
    return settled(done, "listen-only", on ? "listen-only on" : "listen-only off");
}

bool SocketCanBackend::setRestart(int32_t ms) {
    if (unusable()) return false;
    std::lock_guard lock(bitRateMutex_);
    LinkFacts link;
    if (!readLink(link)) return false;
    if (std::string why = withoutController(link, "restart after bus-off"); !why.empty())
        return refuse(EOPNOTSUPP, std::move(why));
    // The kernel's restart-ms 0 means no automatic restart: an immediate one is its 1 ms.
    const uint32_t wanted = ms < 0 ? 0u : ms == 0 ? 1u : static_cast<uint32_t>(ms);
    if (link.restartMs == static_cast<int64_t>(wanted)) return true; // the link is left alone
    const LinkChange done = changeWhileDown(link.up, [&] { return channel_->setRestartMs(index_, wanted); });
    return settled(done, "the restart delay after bus-off", "restart-ms " + std::to_string(wanted));
}

bool SocketCanBackend::restart() {
    if (unusable()) return false;
    LinkFacts link;
    if (!readLink(link)) return false;
    if (std::string why = withoutController(link, "restart"); !why.empty()) return refuse(EOPNOTSUPP, std::move(why));
    const int err = channel_->restart(index_);
    if (err == 0) return true;
    // The kernel's answers, with what the link says now.
    LinkFacts now;
    if (linkFacts(now) != 0) now = link;
    if (err == EPERM || err == EACCES)
        return refuse(err, "restarting " + interfaceText(name_) +
                               " needs the right to reconfigure it (root or CAP_NET_ADMIN)");
    if (err == EBUSY)
        return refuse(err, interfaceText(name_) + " is not bus-off (" + stateName(now.state) +
                               "): there is nothing to restart");
    if (err == EINVAL && !now.up)
        return refuse(err, interfaceText(name_) + " is down: only a controller that is up restarts");
    if (err == EINVAL && now.restartMs > 0)
        return refuse(err, interfaceText(name_) + " restarts by itself " + std::to_string(now.restartMs) +
                               " ms after bus-off (restart-ms): the kernel restarts it on a call only without "
                               "that (CAN_Port_SetRestart(port, -1))");
    return refuse(err, interfaceText(name_) + ": the restart was refused (" + std::strerror(err) + ")");
}

bool SocketCanBackend::controllerMode(ControllerMode& mode) {
    LinkFacts link;
    if (unusable() || linkFacts(link) != 0 || link.kind != "can" || link.ctrlMode < 0) return false;
    mode.listenOnly = listenOnlyOf(link);
    mode.restartMs = link.restartMs > 0 ? static_cast<int32_t>(std::min<int64_t>(link.restartMs, INT32_MAX)) : -1;
    return true;
}

bool SocketCanBackend::applyKernelFilters(const can_frame* alsoPass) {
    const canid_t id = alsoPass ? alsoPass->can_id : 0;
    if (!link_->setFilters(kernelFilters(filters_, alsoPass ? &id : nullptr))) return false;
    ownPassSet_ = alsoPass != nullptr;
    ownPassId_ = id;
    return true;
}

bool SocketCanBackend::setFilter(int slot, const FilterSlot& filter) {
    if (unusable()) return false;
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
    if (unusable()) return SendResult::Failed;
    std::lock_guard sending(sendMutex_);
    std::unique_lock lock(ioMutex_);
    if (mailboxes_.waiting() > 0) pump(true); // confirmations that came since
    if (rateStale_.exchange(false)) refreshLink();
    if (listenOnly_) return listenOnlyRefusal();
    const Mailboxes::Offer offer = mailboxes_.offer(canFrameOf(frame));
    if (offer.decision == Mailboxes::Decision::Full) return SendResult::BufferFull;
    if (offer.decision == Mailboxes::Decision::HandOver) {
        const int err = handOver(offer.outgoing.frame);
        if (err == ENOBUFS || err == EAGAIN) return SendResult::BufferFull; // the kernel's queue is full
        if (err == ENETDOWN && listenOnly_) return listenOnlyRefusal();
        if (err == ENETDOWN) setFailure(err, interfaceText(name_) + " is down (" + std::strerror(err) + ")");
        if (err != 0) return SendResult::Failed;
        mailboxes_.handedOver(offer.outgoing);
    }
    const uint64_t mine = offer.outgoing.number;
    // Where the confirmation comes within the send (vcan), no clock is read.
    if (pump(true) && mailboxes_.state(mine) == Mailboxes::State::Confirmed) return SendResult::Sent;
    using Clock = std::chrono::steady_clock;
    if (rateStale_.exchange(false)) refreshLink();
    const auto wait = confirmationWait(bitRate_);
    auto deadline = Clock::now() + wait;
    for (;;) {
        if (!pump(true) || unusable()) break;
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
    return unusable() ? SendResult::Failed : SendResult::Pending;
}

int SocketCanBackend::handOver(const can_frame& frame) {
    // The echo must pass the kernel filter even when the slots would not let it in (an
    // error frame's comes through the error mask).
    if (!(frame.can_id & CAN_ERR_FLAG) && !anySlotPasses(filters_, frameOf(frame)) &&
        !(ownPassSet_ && ownPassId_ == frame.can_id))
        applyKernelFilters(&frame);
    int err = link_->send(frame);
    // An interface taken down and up (as a bit-rate change does) leaves ENETDOWN pending
    // on the socket, and the next send returns it, before and instead of sending; the
    // frame is then tried once more, which fails again only while the interface is
    // still down.
    // Someone else may have made the controller listen-only meanwhile (which takes the
    // link down): such a frame would be dropped by the kernel unsent.
    if (err == ENETDOWN) {
        refreshLink();
        if (listenOnly_) return ENETDOWN;
        err = link_->send(frame);
    }
    if (err == ENODEV || err == ENXIO) noteSocketError(err);
    return err;
}

void SocketCanBackend::handOverHeld() {
    if (listenOnly_) return; // they wait until the port may send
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
        if (n < 0) {
            noteSocketError(errno);
            return false;
        }
        for (int i = 0; i < n; ++i)
            take(batch[i]);
        if (n == kBatch) {
            if (untilEmpty) continue;
            return true;
        }
        // The socket is read empty: a frame of ours the link had when it went down and
        // that was not confirmed before was dropped; it goes again.
        if (droppedOnDown_ != 0) {
            const TransmitMailboxes::Outgoing* onWire = mailboxes_.onWire();
            const bool dropped = onWire && onWire->number == droppedOnDown_;
            droppedOnDown_ = 0;
            if (dropped) {
                mailboxes_.dropped();
                handOverHeld();
                if (untilEmpty && mailboxes_.onWire()) continue;
                return true;
            }
        }
        // A confirmation sent the next held frame: its own may be back already.
        if (untilEmpty && mailboxes_.confirmed() != confirmedBefore && mailboxes_.onWire()) continue;
        return true;
    }
}

Backend::Received SocketCanBackend::receiveFor(Frame& frame, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!unusable()) {
        {
            // Whatever is already waiting is taken without a poll; an error the kernel
            // left on the socket is taken on the way (noteSocketError).
            std::lock_guard lock(ioMutex_);
            if (queueHead_ == queueTail_) pump(false);
            if (queueHead_ != queueTail_) {
                frame = queue_[queueTail_++ & (kQueueFrames - 1)];
                return Received::Frame;
            }
        }
        if (unusable()) break;
        if (downPending_.exchange(false)) {
            // An interface that is deleted goes down first: asked of the link (which
            // answers once the deletion is done), it is either down or gone.
            linkUp();
            if (unusable()) break;
            down_ = true;
            setFailure(ENETDOWN, interfaceText(name_) + " is down (" + std::strerror(ENETDOWN) + ")");
            if (timeoutMs >= 0) return Received::Closed;
        }
        if (down_ && linkUp()) down_ = false;
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return down_ ? Received::Closed : Received::Timeout;
            wait = static_cast<int>(left);
        }
        if (down_) wait = wait < 0 ? kDownLookMs : std::min(wait, kDownLookMs);
        pollfd fds[2] = {{link_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) return Received::Closed;
        if (unusable() || fds[1].revents) return Received::Closed;
    }
    return Received::Closed;
}

bool SocketCanBackend::statistics(Statistics& counts) {
    if (unusable()) return false;
    {
        // While frames wait in the queue, the drop count that came with the last of them
        // serves; once it is empty, what waits on the socket is taken (which also hears
        // of an interface that went away), and then the kernel's own count covers the
        // drops after the last frame.
        std::lock_guard lock(ioMutex_);
        if (queueHead_ == queueTail_) pump(false);
        if (unusable()) return false;
        const uint32_t drops = queueHead_ != queueTail_ ? link_->reportedDrops() : link_->currentDrops();
        counts.lost = uint64_t{drops} + overruns_.load(std::memory_order_relaxed);
    }
    counts.cleared = cleared_.load(std::memory_order_relaxed);
    return true;
}

bool SocketCanBackend::errorCode(uint8_t& code) {
    if (unusable()) return false;
    std::lock_guard lock(ioMutex_);
    pump(true); // a confirmation that came meanwhile clears the code
    code = mailboxes_.errorCode();
    return !unusable();
}

bool SocketCanBackend::clearReceiveQueue() {
    if (unusable()) return false;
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
        if (n < 0) noteSocketError(errno);
        if (n == 0 || unusable()) break;
    }
    dropQueue();
    return !unusable();
}

// Held frames are dropped. A frame the kernel already has cannot be taken back by an
// unprivileged process (only taking the interface down drops it), so it stays, and the
// result says so.
bool SocketCanBackend::stopTransmit() {
    if (unusable()) return false;
    std::lock_guard lock(ioMutex_);
    mailboxes_.stop();
    pump(true);
    return !mailboxes_.onWire() && !unusable();
}

void SocketCanBackend::shutdown() {
    stopped_ = true;
    if (forked_) return; // the event descriptor is the parent's
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

std::unique_ptr<Backend> openSocketCan(const std::string& interfaceName, std::string& error) {
    if (!checkInterfaceName(interfaceName, error)) return nullptr;
    int failure = 0;
    std::unique_ptr<LinkChannel> channel = LinkChannel::open(failure);
    if (!channel) {
        error = interfaceText(interfaceName) + ": cannot open an rtnetlink socket (" + std::strerror(failure) + ")";
        return nullptr;
    }
    LinkFacts facts;
    if (!checkInterface(*channel, interfaceName, facts, error)) return nullptr;
    Fd sock(CanSocket::open(facts.index, interfaceName, error));
    if (sock.fd < 0) return nullptr;
    Fd wake(createWakeEvent(error));
    if (wake.fd < 0) return nullptr;
    Fd sendWake(createWakeEvent(error));
    if (sendWake.fd < 0) return nullptr;
    return std::make_unique<SocketCanBackend>(interfaceName, sock.release(), wake.release(), sendWake.release(),
                                              nullptr, std::move(channel), facts.index);
}

} // namespace qbe::can
