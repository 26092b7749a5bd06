// SPDX-License-Identifier: MIT
// The auto-send interval: the typed text to milliseconds, and milliseconds to the
// period the auto-send timer runs at.
#pragma once

#include <cstdint>
#include <string>

namespace console {

// The shortest period of the auto-send timer, used for an interval of 0 or below.
inline constexpr int kMinTimerPeriodMs = 10;

// The interval field as a decimal integer: leading white space and a sign are allowed,
// the conversion stops at the first non-digit, no digits give 0, and values beyond the
// signed 32-bit range become INT32_MAX or INT32_MIN.
std::int32_t ParseInterval(const std::string& text);

// The timer period for an interval: as typed from 1 ms up; 0 or below gives
// kMinTimerPeriodMs, since a 0 ms period would send without pause and flood the bus.
int AutoSendPeriod(std::int32_t intervalMs);

} // namespace console
