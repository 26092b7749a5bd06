// SPDX-License-Identifier: MIT
#include "line_reader.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace qbe::tool {

void LineReader::handOut(Line& line, bool ended) {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (pending_.size() > kMaxInputLine) overlong_ = true;
    line.text = overlong_ ? std::string() : std::move(pending_);
    line.number = ++number_;
    line.overlong = overlong_;
    line.ended = ended;
    pending_.clear();
    overlong_ = false;
}

bool LineReader::takeLine(Line& line) {
    while (at_ < buffer_.size()) {
        const size_t newline = buffer_.find('\n', at_);
        const size_t end = newline == std::string::npos ? buffer_.size() : newline;
        // One more than the longest line: room for the carriage return before a newline.
        const size_t room = kMaxInputLine + 1 - pending_.size();
        if (end - at_ > room) overlong_ = true;
        if (!overlong_) pending_.append(buffer_, at_, end - at_);
        at_ = end;
        if (newline == std::string::npos) break;
        ++at_;
        handOut(line, true);
        return true;
    }
    buffer_.clear();
    at_ = 0;
    return false;
}

LineReader::Result LineReader::next(Line& line, const Stopper& stopper) {
    char chunk[4096];
    for (;;) {
        if (takeLine(line)) return Result::Line;
        if (ended_) {
            if (pending_.empty() && !overlong_) return Result::End;
            handOut(line, false); // the last line, without its newline
            return Result::Line;
        }
        if (stopper.stopped()) return Result::Stopped;
        pollfd in{fd_, POLLIN, 0};
        const int ready = ::poll(&in, 1, 100);
        if (ready < 0 && errno != EINTR) return Result::Failed;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Result::Failed;
        }
        if (n == 0) ended_ = true;
        else buffer_.assign(chunk, static_cast<size_t>(n));
    }
}

} // namespace qbe::tool
