// SPDX-License-Identifier: MIT
#include "dump_output.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qbe::tool {

int openLogFile(std::string& name) {
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "candump-%Y-%m-%d_%H%M%S", &local);
    for (int n = 1; n <= 1000; ++n) {
        name = std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "") + ".log";
        // O_EXCL makes the existence test and the creation one step, so two dumps trying the same
        // name cannot both get it.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a taken name is worth another number; other errors, such as a folder that cannot be
        // written, are returned at once with their errno.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Members are initialised in the order they are declared, so lastFrame_ must stay declared before
// turnRead_, which copies it. The merge starts at 0 because turnNs_ does.
DumpOutput::DumpOutput(const DumpSettings& s, CheckedOutput& out, CheckedOutput* log)
    : s_(s), layout_(s.layout), out_(out), log_(log), terminal_(::isatty(STDOUT_FILENO)), received_(s.buses.size()), lost_(s.buses.size()),
      lastFrame_(monotonicNow()), turnRead_(lastFrame_), merging_(s.buses.size() > 1), merge_(s.buses.size(), 0) {}

uint64_t DumpOutput::turnClockNs() {
    const timespec now = monotonicNow();
    const double gap = static_cast<double>(now.tv_sec - turnRead_.tv_sec) * 1e9 +
                       static_cast<double>(now.tv_nsec - turnRead_.tv_nsec);
    turnRead_ = now;
    // A stall of 5 s adds only 0.2 s, well short of kHoldNs. A gap of zero or less adds nothing,
    // as a negative double must not be cast to unsigned.
    turnNs_ += gap <= 0 ? 0 : std::min(static_cast<uint64_t>(gap), kMaxGapNs);
    return turnNs_;
}

template <typename Step> bool DumpOutput::merged(size_t bus, Step step) {
    // Set before the lock is asked for, so that the thread holding it already sees this port as
    // waiting, not as stuck.
    merge_.waitingForTurn(bus);
    std::lock_guard lock(mutex_);
    merge_.heard(bus, turnClockNs());
    step();
    BusTimeMerge::Held h;
    // `ended_` is tested first, so no frame is taken out of the merge once it can no longer be
    // written. The clock is read again each round because a write may take long.
    while (!ended_ && merge_.next(turnClockNs(), h))
        writeFrame(h.port, h.msg, h.timeNs);
    return !ended_;
}

bool DumpOutput::frame(size_t bus, const CAN_MSG& msg, uint64_t timeNs) {
    if (merging_) return merged(bus, [&] { merge_.hold(bus, msg, timeNs); });
    std::lock_guard lock(mutex_);
    return writeFrame(bus, msg, timeNs);
}

bool DumpOutput::passed(size_t bus, uint64_t timeNs) {
    return !merging_ || merged(bus, [&] { merge_.reached(bus, timeNs); });
}

bool DumpOutput::empty(size_t bus, uint64_t lookedAtNs) {
    return !merging_ || merged(bus, [&] { merge_.empty(bus, lookedAtNs); });
}

// Called after the receiving threads are joined, when nothing earlier can still come. Once -n's
// count is reached, the frames left are dropped.
void DumpOutput::flushHeld() {
    std::lock_guard lock(mutex_);
    BusTimeMerge::Held h;
    while (!ended_ && merge_.drain(h))
        writeFrame(h.port, h.msg, h.timeNs);
}

bool DumpOutput::writeFrame(size_t bus, const CAN_MSG& received, uint64_t timeNs) {
    if (ended_) return false;
    // An error frame shows its identifier with the error flag, as candump does.
    CAN_MSG msg = received;
    if (msg.Reserved == CAN_MSG_ERROR_FRAME) msg.ID |= kErrorFrameFlag;
    const std::string& name = s_.buses[bus].binding.name;
    if (firstNs_ == 0) firstNs_ = timeNs;
    if (s_.silent == 0) {
        if (s_.logFormat) {
            char line[kLogLineMax];
            const size_t len = formatLogLine(timeNs, name, msg, line);
            write(out_, line, len);
        } else {
            const std::string line = formatHumanLine(layout_, name, msg, timeNs, previousNs_, firstNs_, colourSlot(bus));
            write(out_, line.data(), line.size());
        }
    }
    if (log_) {
        char line[kLogLineMax];
        const size_t len = formatLogLine(timeNs, name, msg, line);
        write(*log_, line, len);
    }
    // Set only after the line is formatted, which needs the time of the frame before this one.
    previousNs_ = timeNs;
    lastFrame_ = monotonicNow();
    ++received_[bus];
    // Counts over all bindings: with -n 3 the third frame is still written, and then the dump
    // ends.
    if (s_.limit != 0 && ++total_ >= s_.limit) ended_ = true;
    return !ended_;
}

void DumpOutput::lost(size_t bus, uint64_t count) {
    std::lock_guard lock(mutex_);
    // `count` is a running total, so reading it again unchanged adds nothing. Going from 3 to 5
    // reports 2 dropped, 5 in total.
    if (count <= lost_[bus]) return;
    const uint64_t more = count - lost_[bus];
    lost_[bus] = count;
    if (!s_.drops) return;
    char line[160];
    const int n = std::snprintf(line, sizeof line, "DROPCOUNT: dropped %llu CAN frame%s on '%s' socket (total drops %llu)\n",
                                static_cast<unsigned long long>(more), more > 1 ? "s" : "",
                                s_.buses[bus].binding.name.c_str(), static_cast<unsigned long long>(count));
    write(out_, line, static_cast<size_t>(n));
}

double DumpOutput::quietMs() {
    std::lock_guard lock(mutex_);
    return secondsSince(lastFrame_) * 1e3;
}

size_t DumpOutput::colourSlot(size_t bus) {
    if (slots_.empty()) slots_.assign(s_.buses.size(), kNoSlot);
    if (slots_[bus] != kNoSlot) return slots_[bus];
    size_t slot = nextSlot_;
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i] != kNoSlot && s_.buses[i].binding.text == s_.buses[bus].binding.text) slot = slots_[i];
    // Slots already given are below nextSlot_, so equality means no match was found. Bindings
    // can0, can1 and can0 again, showing frames in that order, get 0, 1 and 0.
    if (slot == nextSlot_) ++nextSlot_;
    return slots_[bus] = slot;
}

void DumpOutput::write(CheckedOutput& to, const char* text, size_t len) {
    // Only standard output on a terminal asks for its line at once. A failed write to either
    // output ends the dump for every port.
    if (!to.write(text, len, &to == &out_ && terminal_)) ended_ = true;
}

} // namespace qbe::tool
