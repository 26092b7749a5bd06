// A GoogleTest assertion on received frames.
#pragma once

#include "frames.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qbe::test {

// The frame received is the one sent, as it travels (see onTheWire), with Reserved 0.
inline ::testing::AssertionResult sameFrame(const CAN_MSG& expected, const CAN_MSG& got) {
    const CAN_MSG e = onTheWire(expected);
    if (got.IDE == e.IDE && got.Reserved == 0 && got.ID == e.ID && got.DLC == e.DLC && got.RTR == e.RTR &&
        std::memcmp(got.Data, e.Data, 8) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected " << peerLine(e) << " got " << peerLine(got) << " (Reserved " << got.Reserved << ")";
}

} // namespace qbe::test
