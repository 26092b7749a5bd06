// SPDX-License-Identifier: MIT
// Frames, filter records and the can_peer line protocol, for the tests and benchmarks.
#pragma once

#include "QBE2650_CAN.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qbe::test {

inline bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}

// QBE_TEST_LOSSY_CONTROLLER=1: the bus under test has controllers whose receive FIFO
// overruns under a flood (QEMU's emulated bus has no bit timing and brings frames faster
// than the emulated controller is read), so checks that every flooded frame arrives skip.
inline bool lossyController() { return envFlag("QBE_TEST_LOSSY_CONTROLLER"); }

// The frames the bus under test can carry. With QBE_TEST_NO_REMOTE_LENGTH=1 remote frames
// with a length are left out: QEMU's emulated SJA1000 misreads its receive FIFO after one.
inline std::vector<CAN_MSG> carriedByTheBus(std::vector<CAN_MSG> frames) {
    if (!envFlag("QBE_TEST_NO_REMOTE_LENGTH")) return frames;
    std::erase_if(frames, [](const CAN_MSG& m) { return m.RTR != 0 && m.DLC != 0; });
    return frames;
}

inline CAN_MSG frame(uint16_t ide, uint32_t id, uint16_t rtr, uint16_t dlc, std::vector<uint8_t> data = {}) {
    CAN_MSG m{};
    m.IDE = ide;
    m.ID = id;
    m.RTR = rtr;
    m.DLC = dlc;
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        m.Data[i] = data[i];
    return m;
}

// The frame as it travels: a remote frame carries no data, a data frame its first DLC bytes.
inline CAN_MSG onTheWire(CAN_MSG m) {
    for (int i = 0; i < 8; ++i)
        if (m.RTR || i >= m.DLC) m.Data[i] = 0;
    return m;
}

// can_peer's line for a received frame.
inline std::string peerLine(const CAN_MSG& sent) {
    const CAN_MSG m = onTheWire(sent);
    char b[128];
    std::snprintf(b, sizeof b, "frame %u %X %u %u %X %X %X %X %X %X %X %X", m.IDE, m.ID, m.RTR, m.DLC,
                  m.Data[0], m.Data[1], m.Data[2], m.Data[3], m.Data[4], m.Data[5], m.Data[6], m.Data[7]);
    return b;
}

inline std::string sendCommand(const CAN_MSG& m) {
    std::string s = "send " + std::to_string(m.IDE) + " " + std::to_string(m.ID) + " " +
                    std::to_string(m.RTR) + " " + std::to_string(m.DLC);
    for (uint8_t b : m.Data)
        s += " " + std::to_string(b);
    return s;
}

// A filter record, its arguments in the order of the record's fields (and of can_peer's
// "filter" command).
inline CAN_FILTER filterRecord(uint16_t number, uint32_t id, uint32_t mask, uint16_t rtr, uint16_t ide,
                               uint16_t activation) {
    CAN_FILTER f{};
    f.Number = number;
    f.ID = id;
    f.Mask = mask;
    f.RTR = rtr;
    f.IDE = ide;
    f.Activation = activation;
    return f;
}

// The end-of-batch frame: a peer sends it after a batch, so that a test knows every
// frame before it has been received or dropped.
inline const CAN_MSG kMarker = frame(1, 0x1ABCDEF, 0, 2, {0xAA, 0x55});

inline bool isMarker(const CAN_MSG& m) {
    return m.IDE == 1 && m.ID == kMarker.ID && m.RTR == 0;
}

} // namespace qbe::test
