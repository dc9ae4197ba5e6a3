// The clock's sleep: real on the system clock, instant on a manual clock.
#include "platform/core/Clock.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace platform;

namespace {

TEST(ClockTest, ManualClockSleepMovesItsTimeAtOnce) {
    ManualClock clock(Date{500});
    auto before = std::chrono::steady_clock::now();
    clock.sleep(3600);
    clock.sleep(0.25);
    clock.sleep(0);
    clock.sleep(-5);  // no time runs backwards
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_DOUBLE_EQ(clock.monotonic(), 3600.25);
    EXPECT_DOUBLE_EQ(clock.now().timeIntervalSinceReferenceDate, 500 + 3600.25);
}

TEST(ClockTest, SystemClockSleepBlocksForTheTime) {
    SystemClock clock;
    double start = clock.monotonic();
    clock.sleep(0.02);
    EXPECT_GE(clock.monotonic() - start, 0.02);
}

}  // namespace
