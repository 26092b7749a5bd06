// The SocketCAN backend: one raw CAN socket bound to a network interface (can0,
// vcan0, ...). Declared here for what links the library's objects directly: the
// receive benchmark reads its drop counter, the unit test its text helpers. The
// library itself only uses the factories in backend.h.
#pragma once

#include "backend.h"

#include <atomic>
#include <cstdint>
#include <linux/can.h>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace qbe::can {

// Maps the protocol part of a SocketCAN error frame (can_id and data bytes) to the
// controller's error code (CAN_ERROR_STUFF ... CAN_ERROR_CRC). Returns -1 when the
// error frame reports nothing that has a code (controller state changes, bus-off, ...).
int errorCodeOfErrorFrame(uint32_t canId, const uint8_t data[8]);

// Parses a driver's firmware version text as a number 0..255 ("3", " 12 ").
bool parseFirmwareNumber(const char* text, uint8_t& version);

// True when `name` can be an interface name: 1 to IFNAMSIZ-1 bytes, none of them
// '/', ':' or white space, and not "." or "..".
bool validInterfaceName(const std::string& name);

class SocketCanBackend final : public Backend {
  public:
    // Use openSocketCan(); the descriptors are open and bound.
    SocketCanBackend(std::string interfaceName, int canSocket, int wakeEvent);
    ~SocketCanBackend() override;
    SocketCanBackend(const SocketCanBackend&) = delete;
    SocketCanBackend& operator=(const SocketCanBackend&) = delete;

    std::string describe() const override;
    bool readFirmwareVersion(uint8_t& version) override;
    bool setBitRate(int code) override;
    bool setFilter(int slot, const FilterSlot& filter) override;
    SendResult send(const Frame& frame) override;
    bool receive(Frame& frame) override;
    bool errorCode(uint8_t& code) override;
    bool clearReceiveQueue() override;
    bool stopTransmit() override;
    void shutdown() override;

    // Frames the kernel dropped because the socket's receive buffer was full, as
    // last reported with a received frame.
    uint32_t droppedFrames() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    static constexpr int kBatch = 64;
    struct Datagram {
        can_frame frame;
        ssize_t length;
        int flags;
    };
    enum class Read { Frame, Error, Nothing, Failed };
    // Takes the next datagram without waiting: from the batch already read, or from a
    // new batch of up to kBatch datagrams read with one system call. Error frames
    // update the error code.
    Read readOne(Frame& frame);
    Read refillBatch(); // with batchMutex_ held
    Read interpret(const Datagram& d, Frame& frame);

    const std::string name_;
    const int socket_;
    const int wake_;
    std::atomic<bool> stopped_{false}; // set by shutdown(): every call fails from then on
    std::atomic<uint8_t> lastError_{CAN_ERROR_NONE};
    std::atomic<uint32_t> dropped_{0};
    std::mutex mutex_; // guards filters_ and the bit-rate sequence
    FilterSlot filters_[kFilterSlots];
    std::mutex batchMutex_; // guards the datagrams read but not yet taken
    Datagram batch_[kBatch];
    int batchCount_ = 0;
    int batchNext_ = 0;
};

} // namespace qbe::can
