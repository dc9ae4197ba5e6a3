// Progress objects: counts shared between threads, cancellation and pausing handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads/Progress.h"

using platform::Progress;

TEST(ProgressTest, CountsStartAtZeroAndAreSharedBetweenThreads) {
    Progress progress;
    EXPECT_EQ(progress.totalUnitCount(), 0);
    EXPECT_EQ(progress.completedUnitCount(), 0);
    EXPECT_FALSE(progress.isCancelled());
    EXPECT_FALSE(progress.isPaused());
    EXPECT_EQ(Progress(-1).totalUnitCount(), -1);

    std::thread writer([&] {
        progress.setTotalUnitCount(1000);
        for (int64_t i = 1; i <= 1000; ++i) progress.setCompletedUnitCount(i);
    });
    int64_t last = 0;
    while (last < 1000) {
        const int64_t now = progress.completedUnitCount();
        EXPECT_GE(now, last);  // never goes back
        last = now;
    }
    writer.join();
    EXPECT_EQ(progress.totalUnitCount(), 1000);
}

TEST(ProgressTest, CancelAndPauseRunTheirHandlerOncePerCall) {
    Progress progress;
    // Without handlers they only mark the progress.
    progress.pause();
    EXPECT_TRUE(progress.isPaused());

    std::vector<std::string> calls;
    progress.setCancellationHandler([&] {
        // A handler may use the progress (it runs outside the lock).
        calls.push_back("cancel " + std::to_string(progress.completedUnitCount()));
        progress.setPausingHandler(nullptr);
    });
    progress.setPausingHandler([&] { calls.push_back("pause"); });
    progress.pause();
    progress.setCompletedUnitCount(7);
    progress.cancel();
    progress.pause();  // its handler was removed by the cancellation handler
    EXPECT_TRUE(progress.isCancelled());
    EXPECT_EQ(calls, (std::vector<std::string>{"pause", "cancel 7"}));
}
