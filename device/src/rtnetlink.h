// SPDX-License-Identifier: MIT
// What the SocketCAN backend asks of rtnetlink about a CAN interface: its kind, state
// and bit rate, and a new bit rate. Nothing here writes to standard error.
#pragma once

#include <cstdint>
#include <string>

namespace qbe::can {

// What rtnetlink reports about a CAN link: its kind ("can" for controllers with bit
// timing, "vcan", "vxcan", ...; empty when it cannot be read) and, for controllers, its
// state (CAN_STATE_*, -1 when not reported) and bit rate (0 when not reported).
struct LinkInfo {
    std::string kind;
    int state = -1;
    uint32_t bitRate = 0;
};

LinkInfo readLinkInfo(const std::string& name);

// Sets a controller's bit rate through rtnetlink (the interface must be down). Returns
// 0, or the errno value of the refusal: EPERM without CAP_NET_ADMIN, what the driver
// says of a rate it cannot make (EINVAL, ...), EBUSY while the interface is up.
int writeBitRate(const std::string& name, uint32_t bitRate);

// A controller state (CAN_STATE_*) as `ip -details link` names it.
const char* stateName(int state);

} // namespace qbe::can
