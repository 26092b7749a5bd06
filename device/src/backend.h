// The internal contract between the library's core (argument checks, the one open
// connection, the C entry points) and the backends that reach a bus.
//
// The core validates every argument before it calls a backend: a backend only ever
// sees bit-rate codes 0..15, filter slots 0..13 with well-formed fields, and frames
// that a CAN bus can carry. The core may call any method from any thread, with
// receive() typically waiting on one thread while the others are called on another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qbe::can {

struct Frame {
    uint32_t id = 0; // 11 or 29 bits, without flags
    bool extended = false;
    bool remote = false;
    uint8_t dlc = 0;      // 0..8
    uint8_t data[8] = {}; // bytes beyond dlc are zero
};

struct FilterSlot {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool remote = false;
    bool extended = false;
    bool enabled = false;
};

constexpr int kFilterSlots = 14;
constexpr int kBitRateCodes = 16;
constexpr int kDefaultBitRateCode = 12; // 250 kbit/s

// The word a frame or a slot is compared by: ID, plus 0x80000000 when extended and
// 0x40000000 when remote (the flag bits of SocketCAN's can_id).
constexpr uint32_t kWordExtended = 0x80000000u;
constexpr uint32_t kWordRemote = 0x40000000u;
inline uint32_t frameWord(const Frame& f) {
    return f.id | (f.extended ? kWordExtended : 0u) | (f.remote ? kWordRemote : 0u);
}
inline uint32_t slotWord(const FilterSlot& s) {
    return s.id | (s.extended ? kWordExtended : 0u) | (s.remote ? kWordRemote : 0u);
}
inline bool slotPasses(const FilterSlot& s, const Frame& f) {
    return s.enabled && (frameWord(f) & s.mask) == (slotWord(s) & s.mask);
}

// Bit rate of a code, in bit/s (code 0 is 12,500 bit/s, code 15 is 1,000,000 bit/s).
uint32_t bitRateOfCode(int code);

enum class SendResult : int32_t { Failed = 0, Sent = 1, Pending = 2, BufferFull = 3 };

class Backend {
public:
    virtual ~Backend() = default;

    // What the port is bound to, for the one line written at connect ("virtual bus 'default'").
    virtual std::string describe() const = 0;

    virtual bool readFirmwareVersion(uint8_t& version) = 0;
    virtual bool setBitRate(int code) = 0;
    virtual bool setFilter(int slot, const FilterSlot& filter) = 0;
    virtual SendResult send(const Frame& frame) = 0;

    // Waits until a frame is received (true) or shutdown() is called (false). Must not
    // spin while waiting.
    virtual bool receive(Frame& frame) = 0;

    virtual bool errorCode(uint8_t& code) = 0;
    virtual bool clearReceiveQueue() = 0;
    virtual bool stopTransmit() = 0;

    // Leaves the bus: wakes every receive() (now and later) with false. Called once,
    // before the last reference goes away; other calls may still arrive afterwards and
    // must fail without touching the bus.
    virtual void shutdown() = 0;
};

// Factories. On failure they return nullptr and set `error` to one line for the user.
std::unique_ptr<Backend> openVirtualBus(const std::string& busName, std::string& error);
std::unique_ptr<Backend> openSocketCan(const std::string& interfaceName, std::string& error);
bool socketCanInterfaceExists(const std::string& interfaceName);

} // namespace qbe::can
