// SPDX-License-Identifier: MIT
// Membership of a virtual bus: opening its file and joining it as a node, leaving it,
// the nodes of dead processes reclaimed, and a forked child letting go of the parent's
// connections.
#include "virtual_bus.h"

#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qbe::can {
namespace vbus {
namespace {

// Every open bus of this process, so that a forked child can let go of them. Never
// destroyed: a connection still open when the program ends goes away during exit, in
// an order among static objects that nobody chooses.
std::mutex& g_registryMutex = *new std::mutex;
std::set<VirtualBus*>& g_registry = *new std::set<VirtualBus*>;

} // namespace

VirtualBus::VirtualBus(std::string name, std::string path, std::string folderNote, int fd, BusFile* bus,
                       MappedBus* mapped, VirtualKind kind)
    : name_(std::move(name)), path_(std::move(path)), folderNote_(std::move(folderNote)), fd_(fd), bus_(bus),
      mapped_(mapped), kind_(kind) {
    std::lock_guard lock(g_registryMutex);
    g_registry.insert(this);
}

VirtualBus::~VirtualBus() {
    shutdown();
    {
        std::lock_guard lock(g_registryMutex);
        g_registry.erase(this);
    }
    unwatchMapping(mapped_);
    if (bus_) ::munmap(bus_, sizeof(BusFile));
    if (fd_ >= 0) ::close(fd_);
}

bool VirtualBus::join(std::string& error, bool listenOnly) {
    // A slot whose byte nobody holds is free, whatever the slot says: its node left
    // or died. Holding the byte makes it ours; the bus lock then guards its fields.
    for (int i = 0; i < kNodes && self_ < 0; ++i)
        if (lockSlot(i)) self_ = i;
    if (self_ < 0) {
        error = "virtual bus '" + name_ + "' has no free place (" + std::to_string(kNodes) +
                " nodes at most)";
        return false;
    }
    ownNode().ownerPid = ::getpid(); // before the lock, for those who wait for us
    bool refused = false;
    {
        WakeAfter wake(*this);
        BusLock lock = busLock(kJoinWait);
        if (!lock) {
            unlockSlot(self_);
            self_ = -1;
            error = heldReason(lock.result(), kJoinWait);
            return false;
        }
        reapDeadNodes();
        if (!takeKind(error)) {
            refused = true;
        } else {
            Node& n = ownNode();
            n.bitRate = kDefaultBitRateCode;
            n.mailboxCount = 0;
            FilterSlot filters[kFilterSlots];
            setDefaultFilters(filters);
            for (int k = 0; k < kFilterSlots; ++k)
                n.filters[k] = toWire(filters[k]);
            n.lastError.store(CAN_ERROR_NONE);
            n.broken.store(0);
            reader_.reset(n);
            lostReadAt_ = Clock::now();
            n.inUse = 1;
            lastReap_ = Clock::now();
            schedule().resetNode(self_);
            bus_->wire.nodes[self_].onRateSince = busClockNs();
            // Listen-only before the bus runs with this node on it, so it acknowledges
            // nothing, not even a frame that waited for a node to come.
            bus_->wire.nodes[self_].listenOnly = listenOnly ? 1 : 0;
            if (wire_) {
                driveLocked(n.bitRate);
            } else if (!listenOnly) {
                sendPendingOfOthers(n.bitRate);
            }
        }
    }
    if (refused) {
        unlockSlot(self_);
        self_ = -1;
        return false;
    }
    return true;
}

bool VirtualBus::takeKind(std::string& error) {
    WireState& w = bus_->wire;
    bool others = false;
    for (int i = 0; i < kNodes; ++i)
        others = others || (i != self_ && bus_->nodes[i].inUse);
    const uint32_t asked = kind_ == VirtualKind::Wire    ? kModeWire
                           : kind_ == VirtualKind::Ideal ? kModeIdeal
                                                         : (kWireByDefault ? kModeWire : kModeIdeal);
    if (!others || (w.mode != kModeIdeal && w.mode != kModeWire)) {
        // The first node: the bus starts again, of its kind, on a clock of its own.
        w.mode = asked;
        w.clockOffset = realtimeOffsetNs();
        for (RateWire& r : w.rates) {
            r.busyUntil.store(0);
            r.drivenEnd.store(0);
            r.transmitter = 0;
            r.lastTransmitter = 0;
        }
    } else if (kind_ != VirtualKind::Default && w.mode != asked) {
        error = "virtual bus '" + name_ + "' is " +
                (w.mode == kModeWire ? "a wire bus (frames take their bit time); open it as virtual:" + name_ +
                                           " or virtual:" + name_ + "?wire"
                                     : "an ideal bus (frames take no time); open it as virtual:" + name_ +
                                           " or virtual:" + name_ + "?ideal");
        return false;
    }
    wire_ = w.mode == kModeWire;
    return true;
}

void VirtualBus::shutdown() {
    stopDriver();
    if (!gate_.stop() || self_ < 0) return;
    wakeNodes(*bus_, nodeBit(self_)); // every receive() of ours returns
    // The calls of this process inside the bus end within their own deadlines. One
    // that does not (it cannot be; but were it so) keeps the slot: the descriptor,
    // and with it the slot's byte, goes with the last reference to this connection.
    const auto start = Clock::now();
    if (!gate_.waitForCalls(start + kLeaveWait)) return;
    // Within kLockWait in all: when another process keeps the bus lock, the slot stays
    // as it is, and the others reclaim it as a crashed node's once its byte is free.
    {
        WakeAfter wake(*this);
        BusLock lock = busLock(std::max<Clock::duration>(start + kLockWait - Clock::now(), Clock::duration::zero()));
        if (lock) {
            ownNode().inUse = 0;
            ownNode().mailboxCount = 0;
        }
    }
    unlockSlot(self_);
    removeBusFileIfLast(fd_, path_);
}

void VirtualBus::abandonAfterFork() {
    gate_.stop();
    driverRunning_ = false; // the parent's thread: none of the child's
    driverStop_.store(true);
    unwatchMapping(mapped_);
    mapped_ = nullptr;
    if (bus_) ::munmap(bus_, sizeof(BusFile));
    bus_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    self_ = -1;
}

void VirtualBus::reapDeadNodes() {
    const int32_t rate = ownNode().bitRate;
    for (int i = 0; i < kNodes; ++i) {
        Node& n = bus_->nodes[i];
        if (i == self_ || !n.inUse) continue;
        if (slotHeld(i) && (n.bitRate != rate || !processLeaving(n.ownerPid))) continue;
        n.inUse = 0;
        n.mailboxCount = 0;
    }
}

namespace {

void lockRegistryForFork() {
    g_registryMutex.lock();
}
void unlockRegistryInParent() {
    g_registryMutex.unlock();
}
void abandonInChild() {
    for (VirtualBus* bus : g_registry)
        bus->abandonAfterFork();
    g_registryMutex.unlock();
}
[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork(lockRegistryForFork, unlockRegistryInParent, abandonInChild);

} // namespace
} // namespace vbus

using namespace vbus;

std::unique_ptr<Backend> openVirtualBus(const std::string& busName, std::string& error, VirtualKind kind,
                                        bool listenOnly) {
    if (!checkVirtualBusName(busName, error)) return nullptr;
    std::string dir, refused;
    if (!busDirectory(dir, error, true, &refused)) return nullptr;
    int fd = -1;
    const std::string path = dir + "/" + busName + ".bus";
    // Marked from before the file is opened until it is joined: see bus_file.h.
    const int mark = markJoining(path, error);
    if (mark < 0) return nullptr;
    MappedBus* mapped = nullptr;
    BusFile* bus = mapBusFile(path, mark, fd, mapped, error);
    if (!bus) {
        ::close(mark);
        return nullptr;
    }
    auto backend = std::make_unique<VirtualBus>(busName, path, refused, fd, bus, mapped, kind);
    const bool joined = backend->join(error, listenOnly);
    // A refused open leaves no file of its own, unless another process is joining it.
    if (!joined) removeBusFileIfLast(fd, path, mark);
    ::flock(fd, LOCK_UN);
    ::close(mark);
    // Looking at the folder's buses removes the files that only dead processes held.
    liveVirtualBuses(dir);
    if (!joined) return nullptr;
    return backend;
}

} // namespace qbe::can
