// SPDX-License-Identifier: MIT
// Lines of text from a descriptor (a log file, standard input, a pipe from another
// machine), read in slices so that a command waiting on a quiet input still ends on a
// signal: what play and link read.
#pragma once

#include "command_line.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qbe::tool {

// The longest input line a command keeps: a log line of a CAN frame, with a trailing
// field, is far shorter. A longer line is read to its end and dropped, never kept whole.
constexpr size_t kMaxInputLine = 256;

class LineReader {
  public:
    // Reads `fd` (not closed here). A descriptor may be blocking or not.
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Result {
        Line,    // `line` holds the next line (newline and a carriage return before it taken off)
        End,     // the input ended (a last line without its newline was handed out before)
        Stopped, // the stopper ended the command while the input was quiet
        Failed,  // a read failed: errno says why
    };

    struct Line {
        std::string text;
        uint64_t number = 0;   // 1 for the first line
        bool overlong = false; // longer than kMaxInputLine: `text` is empty
        bool ended = true;     // false for a last line that the input ended without a newline
    };

    // The next line. While no line is complete it waits for input at most 100 ms at a time
    // and looks at the stopper between the waits.
    Result next(Line& line, const Stopper& stopper);

  private:
    // Takes the next line out of the buffer, when it holds a complete one.
    bool takeLine(Line& line);
    // Hands out the line read so far as the next one.
    void handOut(Line& line, bool ended);

    int fd_;
    std::string pending_;  // the line read so far (at most kMaxInputLine + 1 characters)
    bool overlong_ = false;
    std::string buffer_;   // read and not yet taken
    size_t at_ = 0;        // where in buffer_ the next line starts
    uint64_t number_ = 0;
    bool ended_ = false;
};

} // namespace qbe::tool
