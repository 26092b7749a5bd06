// SPDX-License-Identifier: MIT
// What qbe2650-can dump writes: each frame's line on standard output (candump's layouts)
// and in its log file, the DROPCOUNT lines, and the counts of every port, under one lock
// so that a line is never cut by another port's. With several bindings the frames go out
// in the order of their bus times (dump_merge.h).
#pragma once

#include "command_line.h"
#include "dump_merge.h"
#include "dump_options.h"

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace qbe::tool {

// Creates "candump-2026-12-15_013211.log" (the local time now) in the current folder for
// writing, never over a file nor shared with another dump that started in the same
// second ("candump-2026-12-15_013211-2.log" then, and so on); `name` is the name tried
// last. Its descriptor, or -1 with errno set when none could be made.
int openLogFile(std::string& name);

class DumpOutput {
  public:
    // Frames go to `out` (unless -s asks for none) and to `log` when there is one.
    DumpOutput(const DumpSettings& s, CheckedOutput& out, CheckedOutput* log);

    // A frame taken from port `bus`, on its bus at `timeNs`: written, or held until its
    // turn with several bindings. False once the dump should end (the count reached, or
    // a write failed).
    bool frame(size_t bus, const CAN_MSG& msg, uint64_t timeNs);
    // With several bindings, what lets held frames go: a frame of port `bus` at `timeNs`
    // that is not shown, or its queue found empty when looked at, at `lookedAtNs`. False
    // once the dump should end.
    bool passed(size_t bus, uint64_t timeNs);
    bool empty(size_t bus, uint64_t lookedAtNs);
    // At the end: the frames still held, in order.
    void flushHeld();

    // The port's lost count now; a DROPCOUNT line when it grew and -d asks for it.
    void lost(size_t bus, uint64_t count);

    // Milliseconds since the last frame (or the start).
    double quietMs();

    uint64_t received(size_t bus) const { return received_[bus]; }
    uint64_t lostCount(size_t bus) const { return lost_[bus]; }

  private:
    // Under the lock: the merge's port `bus` has its turn; writes every held frame whose
    // turn has come.
    template <typename Step> bool merged(size_t bus, Step step);
    bool writeFrame(size_t bus, const CAN_MSG& received, uint64_t timeNs);
    // Under the lock: the merge's clock of turns, monotonic time in which a gap with no
    // port's turn (the whole process stopped or starved) counts as kMaxGapNs, so that after
    // a stall (SIGSTOP) every port has its turn again before the others stop waiting for it.
    uint64_t turnClockNs();
    static constexpr uint64_t kMaxGapNs = 200'000'000;
    // A binding's colour: the next one when its interface shows its first frame; the
    // same binding given twice (with other filters) keeps one colour.
    size_t colourSlot(size_t bus);
    void write(CheckedOutput& to, const char* text, size_t len);

    const DumpSettings& s_;
    Layout layout_;
    CheckedOutput& out_;
    CheckedOutput* log_;
    const bool terminal_; // standard output: a line goes out at once
    std::mutex mutex_;
    std::vector<uint64_t> received_, lost_;
    static constexpr size_t kNoSlot = SIZE_MAX;
    std::vector<size_t> slots_;
    size_t nextSlot_ = 0;
    uint64_t total_ = 0, previousNs_ = 0, firstNs_ = 0;
    timespec lastFrame_;
    bool ended_ = false;
    uint64_t turnNs_ = 0;     // turnClockNs() when last read
    timespec turnRead_;       // the monotonic time then
    const bool merging_;
    BusTimeMerge merge_;
};

} // namespace qbe::tool
