// SPDX-License-Identifier: MIT
// The shared traffic log and counters, without any widget.
#include "traffic_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using console::Counter;
using console::TrafficLog;

namespace {

std::string Line(const char* prefix, std::uint64_t n) {
    return prefix + std::to_string(n);
}

} // namespace

TEST(TrafficLog, KeepsTheLastTwelveLinesWithTheirSequenceNumbers) {
    TrafficLog log;
    for (int i = 0; i < 30; ++i)
        log.AppendLine(Line("l", i));
    const auto snapshot = log.Snapshot();
    ASSERT_EQ(snapshot.lines.size(), TrafficLog::kMaxLines);
    EXPECT_EQ(snapshot.firstSequence, 18u);
    EXPECT_EQ(snapshot.nextSequence, 30u);
    for (std::size_t i = 0; i < snapshot.lines.size(); ++i)
        EXPECT_EQ(snapshot.lines[i], Line("l", 18 + i));
}

TEST(TrafficLog, ClearEmptiesLinesAndCountersButKeepsNumberingLines) {
    TrafficLog log;
    log.Count(Counter::Sent, [](std::uint64_t n) { return Line("s", n); });
    log.Count(Counter::Received, [](std::uint64_t n) { return Line("r", n); });
    log.Clear();
    auto snapshot = log.Snapshot();
    EXPECT_TRUE(snapshot.lines.empty());
    EXPECT_EQ(snapshot.counters, (std::array<std::uint64_t, 3>{0, 0, 0}));
    // Sequence numbers go on, so a display can tell the old lines from the new ones.
    EXPECT_EQ(snapshot.firstSequence, 2u);
    EXPECT_EQ(snapshot.nextSequence, 2u);
    EXPECT_EQ(log.Count(Counter::Received, [](std::uint64_t n) { return Line("r", n); }), 1u);
    snapshot = log.Snapshot();
    EXPECT_EQ(snapshot.lines, std::vector<std::string>{"r1"});
    EXPECT_EQ(snapshot.firstSequence, 2u);
}

TEST(TrafficLog, ResetCountersKeepsLines) {
    TrafficLog log;
    log.Count(Counter::FailedSend, [](std::uint64_t n) { return Line("f", n); });
    log.ResetCounters();
    const auto snapshot = log.Snapshot();
    EXPECT_EQ(snapshot.counter(Counter::FailedSend), 0u);
    EXPECT_EQ(snapshot.lines, std::vector<std::string>{"f1"});
}

TEST(TrafficLog, ListenerFiresOnlyWhenTheStateTurnsDirty) {
    TrafficLog log;
    int calls = 0;
    log.SetChangeListener([&] { ++calls; });
    log.AppendLine("a");
    log.AppendLine("b");
    log.Count(Counter::Sent, [](std::uint64_t n) { return Line("s", n); });
    EXPECT_EQ(calls, 1);
    log.Snapshot(); // a plain snapshot does not mark anything as shown
    log.AppendLine("c");
    EXPECT_EQ(calls, 1);
    log.TakeSnapshot();
    log.Clear();
    EXPECT_EQ(calls, 2);
    log.TakeSnapshot();
    log.SetChangeListener(nullptr);
    log.AppendLine("d");
    EXPECT_EQ(calls, 2);
}

// Several threads counting at once: every count is applied once, and each line carries
// exactly the value its counter reached, in the order the counts were made.
TEST(TrafficLog, ConcurrentCountsStayWholeAndOrdered) {
    TrafficLog log;
    std::atomic<int> notifications{0};
    log.SetChangeListener([&] { ++notifications; });
    constexpr int kThreads = 4;
    constexpr std::uint64_t kEach = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const Counter counter = t == 0 ? Counter::Sent : Counter::Received;
        threads.emplace_back([&log, counter] {
            for (std::uint64_t i = 0; i < kEach; ++i)
                log.Count(counter, [counter](std::uint64_t n) {
                    return Line(counter == Counter::Sent ? "s" : "r", n);
                });
        });
    }
    std::vector<console::TrafficSnapshot> seen;
    for (int i = 0; i < 200; ++i)
        seen.push_back(log.TakeSnapshot());
    for (auto& thread : threads)
        thread.join();
    seen.push_back(log.TakeSnapshot());

    EXPECT_EQ(seen.back().counter(Counter::Sent), kEach);
    EXPECT_EQ(seen.back().counter(Counter::Received), kEach * (kThreads - 1));
    EXPECT_EQ(seen.back().nextSequence, kEach * kThreads);
    for (const auto& snapshot : seen) {
        ASSERT_LE(snapshot.lines.size(), TrafficLog::kMaxLines);
        // Within a snapshot, the lines of one counter rise by one and the newest equals
        // the counter's value.
        std::uint64_t lastSent = 0, lastReceived = 0;
        for (const std::string& line : snapshot.lines) {
            const std::uint64_t n = std::stoull(line.substr(1));
            std::uint64_t& last = line[0] == 's' ? lastSent : lastReceived;
            if (last != 0) {
                ASSERT_EQ(n, last + 1) << line;
            }
            last = n;
        }
        if (lastSent) {
            EXPECT_EQ(lastSent, snapshot.counter(Counter::Sent));
        }
        if (lastReceived) {
            EXPECT_EQ(lastReceived, snapshot.counter(Counter::Received));
        }
    }
    // One notification per turn from clean to dirty, not one per change.
    EXPECT_LE(notifications.load(), static_cast<int>(seen.size()) + 1);
}
