// SPDX-License-Identifier: MIT
// The line reader of play and link on its own: lines as they come from a file or a pipe,
// with a carriage return before the newline, a last line without its newline, lines
// longer than it keeps (across its reads), and a quiet pipe left when the command ends.
#include "line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qbe::tool::kMaxInputLine;
using qbe::tool::LineReader;

// Every line the reader hands out for `input` (from a file), as "N:text", "N:overlong",
// with "/no end" for a last line without its newline.
std::vector<std::string> linesOf(const std::string& input) {
    FILE* file = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), file);
    std::fflush(file);
    std::rewind(file);
    qbe::tool::Stopper stopper;
    LineReader reader(fileno(file));
    LineReader::Line line;
    std::vector<std::string> lines;
    LineReader::Result result;
    while ((result = reader.next(line, stopper)) == LineReader::Result::Line)
        lines.push_back(std::to_string(line.number) + ":" + (line.overlong ? "overlong" : line.text) +
                        (line.ended ? "" : "/no end"));
    EXPECT_EQ(result, LineReader::Result::End);
    std::fclose(file);
    return lines;
}

TEST(LineReader, HandsOutEachLineAsItWasWritten) {
    const std::string longest(kMaxInputLine, 'k');
    const struct {
        std::string input;
        std::vector<std::string> lines;
    } rows[] = {
        {"", {}},
        {"a\nb\n", {"1:a", "2:b"}},
        {"a\r\n\r\n\n", {"1:a", "2:", "3:"}},
        {"a\nlast", {"1:a", "2:last/no end"}},
        {longest + "\n" + longest + "\r\n", {"1:" + longest, "2:" + longest}},
        {longest + "x\nok\n", {"1:overlong", "2:ok"}},
        {std::string(10000, 'x') + "\nok\n" + std::string(5000, 'y'), {"1:overlong", "2:ok", "3:overlong/no end"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input.substr(0, 40));
        EXPECT_EQ(linesOf(row.input), row.lines);
    }
}

// A pipe nobody writes: the wait ends once the command is ended, without a line.
TEST(LineReader, AQuietPipeEndsWithTheCommand) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::write(pipeFds[1], "half", 4), 4);
    qbe::tool::Stopper stopper;
    LineReader reader(pipeFds[0]);
    LineReader::Line line;
    std::thread ender([&] {
        ::usleep(200'000);
        stopper.stop();
    });
    EXPECT_EQ(reader.next(line, stopper), LineReader::Result::Stopped);
    ender.join();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

} // namespace
