// SPDX-License-Identifier: MIT
// The internal contract between the library's core (argument checks, the one open
// connection, the C entry points) and the backends that reach a bus.
//
// The core validates every argument before it calls a backend: a backend only ever
// sees bit-rate codes 0..kBitRateCodes-1, filter slots 0..kFilterSlots-1 with
// well-formed fields, and frames that a CAN bus can carry (IDs within 11 or 29 bits,
// DLC 0..8). Backends do not check these again. What they do check is what comes from
// outside the process: frames and error reports read from a kernel socket, and the
// shared state of a virtual bus that other processes write.
//
// The core may call any method from any thread, with receive() typically waiting on
// one thread while the others are called on another.
#pragma once

#include "QBE2650_CAN.h"
#include "can_facts.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qbe::can {

struct Frame {
    uint32_t id = 0; // 11 or 29 bits, without flags
    bool extended = false;
    bool remote = false;
    uint8_t dlc = 0;      // 0..8
    uint8_t data[8] = {}; // bytes beyond dlc are zero
    // A received frame: when it was on the bus, in nanoseconds since the Unix epoch
    // (CLOCK_REALTIME); 0 when unknown. Not read when sending.
    uint64_t timeNs = 0;
    // A controller's error frame handed to a port that asked for them (setErrorFrames):
    // `id` holds its error class bits, `data` its details, `extended` is set. Sent only to
    // a backend that carries error frames (carriesErrorFrames()).
    bool error = false;
};

// Now, as Frame::timeNs counts.
using facts::realtimeNs;

struct FilterSlot {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool remote = false;
    bool extended = false;
    bool enabled = false;
};

constexpr int kFilterSlots = CAN_FILTER_SLOTS;

// The filters every connection starts with: slot 0 enabled with ID 0 and mask 0
// (everything passes), the other slots disabled.
inline void setDefaultFilters(FilterSlot (&slots)[kFilterSlots]) {
    for (FilterSlot& s : slots)
        s = FilterSlot{};
    slots[0].enabled = true;
}

// The bit-rate table (can_facts.h).
using facts::kBitRateCodes;
using facts::kBitRates;
using facts::kDefaultBitRateCode;

// The word a frame or a slot is compared by (can_facts.h).
inline uint32_t frameWord(const Frame& f) {
    return facts::identifierWord(f.id, f.extended, f.remote);
}
inline uint32_t slotWord(const FilterSlot& s) {
    return facts::identifierWord(s.id, s.extended, s.remote);
}
inline bool slotPasses(const FilterSlot& s, const Frame& f) {
    return s.enabled && (frameWord(f) & s.mask) == (slotWord(s) & s.mask);
}

// The results of send() are the C interface's results of CAN_SetCANSendMessage.
enum class SendResult : int32_t {
    Failed = CAN_FAILED,
    Sent = CAN_OK,
    Pending = CAN_SEND_PENDING,
    BufferFull = CAN_SEND_FULL,
};

class Backend {
public:
    virtual ~Backend() = default;

    // What the port is bound to, for the one line written at connect ("virtual bus 'default'").
    virtual std::string describe() const = 0;

    virtual bool readFirmwareVersion(uint8_t& version) = 0;
    // False with `error` set to one line for the user, as the factories below set it,
    // when the bit rate was not changed.
    virtual bool setBitRate(int code, std::string& error) = 0;
    // The port's bit rate now, in bit/s; 0 when its bus has none (vcan).
    virtual uint32_t bitRate() const = 0;
    virtual bool setFilter(int slot, const FilterSlot& filter) = 0;
    virtual SendResult send(const Frame& frame) = 0;

    enum class Received { Frame, Timeout, Closed };

    // Waits until a frame is received, for at most timeoutMs (-1: for ever, 0: takes
    // only what is there), or until shutdown() is called. Must not spin while waiting.
    virtual Received receiveFor(Frame& frame, int timeoutMs) = 0;

    // Waits until a frame is received (true) or shutdown() is called (false).
    bool receive(Frame& frame) { return receiveFor(frame, -1) == Received::Frame; }

    // What became of the frames delivered to this connection since it opened, besides
    // those receive() handed over and those still waiting in its receive queue (see
    // CAN_Port_GetStats for the identity they keep with the core's Received).
    struct Statistics {
        uint64_t lost = 0;    // dropped by a full receive queue, or broken when taken
        uint64_t cleared = 0; // dropped by clearReceiveQueue()
        // The frames this connection sent that went out, where the bus counts them (a wire
        // bus: those that waited in a mailbox too); else the core counts CAN_OK results.
        bool sentKnown = false;
        uint64_t sent = 0;
    };
    // False when the connection is shut down or its bus lost.
    virtual bool statistics(Statistics& counts) = 0;

    // The controller's last error, one of the CAN_ERROR_ codes of QBE2650_CAN.h.
    virtual bool errorCode(uint8_t& code) = 0;
    virtual bool clearReceiveQueue() = 0;
    virtual bool stopTransmit() = 0;

    // How many frames of this connection wait in its transmit mailboxes now; -1 when the
    // bus cannot tell (or is lost).
    virtual int transmitWaiting() { return -1; }
    // Sleeps until a frame of ours may have left the mailboxes, for at most `upTo`; false
    // (at once) when the bus has no such wait: the caller sleeps on its own.
    virtual bool awaitTransmit(std::chrono::steady_clock::duration upTo) {
        (void)upTo;
        return false;
    }

    // Hands the error frames whose class bits meet `mask` to receive() from now on (0:
    // none, the default). A bus without error frames accepts any mask and has none.
    virtual bool setErrorFrames(uint32_t mask) { (void)mask; return true; }
    // Whether send() can put an error frame on this bus as the error frame it is: only a
    // bus that carries frames as they are (vcan), not one whose error frames are what its
    // controllers saw, nor a controller that would send the record as a data frame.
    virtual bool carriesErrorFrames() { return false; }

    // The controller's fault confinement: its state and error counters.
    struct ControllerState {
        int32_t state = CAN_STATE_ERROR_ACTIVE; // a CAN_STATE_ code
        uint32_t txErrors = 0, rxErrors = 0;
    };
    // False when the connection is shut down, or the bus cannot tell.
    virtual bool controllerState(ControllerState& state) { (void)state; return false; }
    // Listen-only: the port receives and never acknowledges or sends. False when the bus
    // cannot do it.
    virtual bool setListenOnly(bool on) { (void)on; return false; }
    // Restart after bus-off: automatic `ms` after it (-1: only on restart()); restart()
    // lets a bus-off controller recover now (false when it is not bus-off).
    virtual bool setRestart(int32_t ms) { (void)ms; return false; }
    virtual bool restart() { return false; }
    // What setListenOnly and setRestart set. False when the bus has neither.
    struct ControllerMode {
        bool listenOnly = false;
        int32_t restartMs = -1;
    };
    virtual bool controllerMode(ControllerMode& mode) { (void)mode; return false; }
    // A fault on demand on the port's bus at its bit rate (checked by the core). False when
    // the bus cannot have one.
    virtual bool setFault(const CAN_FAULT& fault) { (void)fault; return false; }
    // The bus's name and bit rate now, as CAN_Port_GetInfo reports them (`name` is left
    // as it is where a bus cannot be renamed). False when the bus is lost.
    virtual bool current(std::string& name, uint32_t& rate) {
        (void)name;
        Statistics ignored; // asked only whether the bus is still there
        if (!statistics(ignored)) return false;
        rate = bitRate();
        return true;
    }

    // Why calls fail: the reason of the last failure on the bus ("" when none) and the
    // system's error number behind it (0 when none); see CAN_Port_GetLastError.
    virtual std::string lastFailure(int& errnum) const {
        errnum = 0;
        return {};
    }

    // Leaves the bus: wakes every receive() (now and later) with false. Called once,
    // before the last reference goes away; other calls may still arrive afterwards and
    // must fail without touching the bus.
    virtual void shutdown() = 0;
};

// Which kind of virtual bus a binding asks for: the default, the ideal bus (frames take
// no time and nothing goes wrong: "virtual:NAME?ideal") or the wire (frames take their
// bit time, arbitration, error counters: "virtual:NAME?wire"). One bus is of one kind,
// set by its first node.
enum class VirtualKind { Default, Ideal, Wire };
constexpr bool kWireByDefault = true;

// Takes a "?ideal" or "?wire" off the end of a bus name.
inline void splitVirtualKind(std::string& name, VirtualKind& kind) {
    for (auto [suffix, k] : {std::pair{"?ideal", VirtualKind::Ideal}, std::pair{"?wire", VirtualKind::Wire}}) {
        const std::string text = suffix;
        if (name.size() > text.size() && name.compare(name.size() - text.size(), text.size(), text) == 0) {
            name.resize(name.size() - text.size());
            kind = k;
            return;
        }
    }
}
inline const char* virtualKindSuffix(VirtualKind kind) {
    return kind == VirtualKind::Ideal ? "?ideal" : kind == VirtualKind::Wire ? "?wire" : "";
}

// Factories. On failure they return nullptr and set `error` to one line for the user;
// they write nothing anywhere.
std::unique_ptr<Backend> openVirtualBus(const std::string& busName, std::string& error,
                                        VirtualKind kind = VirtualKind::Default, bool listenOnly = false);
std::unique_ptr<Backend> openSocketCan(const std::string& interfaceName, std::string& error);
bool socketCanInterfaceExists(const std::string& interfaceName);

// Whether a name can be a virtual bus's or an interface's; false with `error` set to the
// reason the factories above give for it.
bool checkVirtualBusName(const std::string& busName, std::string& error);
bool checkInterfaceName(const std::string& interfaceName, std::string& error);

// The machine's SocketCAN interfaces (link type CAN), in the kernel's order, and one's
// bit rate (0 when it has none or it cannot be read).
std::vector<std::string> socketCanInterfaces();
uint32_t socketCanBitRate(const std::string& interfaceName);

// The folder of this process's virtual buses, as openVirtualBus finds it, without
// creating it (with why XDG_RUNTIME_DIR's was refused in `refused`, empty when it was
// not); and the names of the buses there that have a live node.
bool virtualBusFolder(std::string& folder, std::string& error, std::string* refused = nullptr);
std::vector<std::string> liveVirtualBuses(const std::string& folder);

} // namespace qbe::can
