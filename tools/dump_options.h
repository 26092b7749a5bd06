// SPDX-License-Identifier: MIT
// qbe2650-can dump's command line: candump's options, read into the settings of a run.
#pragma once

#include "candump_text.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qbe::tool {

struct DumpSettings {
    std::vector<BusArgument> buses;
    Layout layout;
    bool logFormat = false;
    bool logFile = false;
    int silent = 0;
    uint64_t limit = 0;
    long idleMs = -1;
    bool drops = false;
    int32_t bitRateCode = -1;
    // -b/-B BINDING[@BITRATE]: every frame taken that passes its binding's filters is also
    // sent on this binding (candump's bridge mode); empty without.
    Binding bridge;
    int32_t bridgeBitRateCode = -1;
};

// Reads dump's command line (after the command's name) into `s`. Empty when the dump is
// to run; otherwise the exit status of a command that is done: its help printed, or a
// bad command line (or an `any` that found no interface) reported.
std::optional<int> parseDumpCommandLine(int argc, char** argv, DumpSettings& s);

} // namespace qbe::tool
