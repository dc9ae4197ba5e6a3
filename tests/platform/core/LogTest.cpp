/*
 * Pins down the log line layout under a fixed clock, and checks that a replaceable sink gets whole
 * lines from concurrent threads until it is removed; both tests reset the global they install
 * before asserting.
 */
#include "platform/core/Log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"

using namespace platform;

TEST(Log, DefaultLineCarriesTimeProcessAndThread) {
    setenv("TZ", "UTC", 1);
    tzset();
    auto clock = std::make_shared<ManualClock>(Date::fromUnixTime(1797069600.123));  // 2026-12-12 10:00:00.123 UTC
    Clock::setCurrent(clock);
    std::string line = formatLogLine("hello");
    Clock::setCurrent(nullptr);
    std::string expected = "2026-12-12 10:00:00.123 " + std::string(program_invocation_short_name) + "[" +
                           std::to_string(getpid()) + ":" + std::to_string(gettid()) + "] hello";
    EXPECT_EQ(line, expected);
}

TEST(Log, SinkCapturesWholeLinesFromAllThreadsUntilRemoved) {
    std::vector<std::string> lines;
    // The vector needs no lock of its own only because sink calls never overlap.
    setLogSink([&](std::string_view line) { lines.emplace_back(line); });  // calls are serialised
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) logFormat("thread %d line %d", t, i);
        });
    // Joining first puts the next two lines at indexes 200 and 201.
    for (auto& th : threads) th.join();
    std::string longText(3000, 'x');
    logFormat("[WARN] %s|%d", longText.c_str(), 7);
    log("TLLOG: plain");
    setLogSink(nullptr);
    log("to stderr, not captured");

    // 4 threads * 50 lines + 2 = 202; a line captured after removal would make it 203. ASSERT
    // stops the test before the fixed indexes below can overrun.
    ASSERT_EQ(lines.size(), 202u);
    for (int t = 0; t < 4; ++t) {
        // Threads may interleave, but each one's own lines must arrive in order, counting 0 to 49.
        int next = 0;
        for (const auto& l : lines) {
            std::string prefix = "thread " + std::to_string(t) + " line ";
            if (l.rfind(prefix, 0) == 0) {
                EXPECT_EQ(l, prefix + std::to_string(next++));
            }
        }
        EXPECT_EQ(next, 50);
    }
    EXPECT_EQ(lines[200], "[WARN] " + longText + "|7");
    EXPECT_EQ(lines[201], "TLLOG: plain");
}
