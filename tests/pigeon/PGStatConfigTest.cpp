// The statistics client's settings: the defaults, every setting taken as
// given, and readers on other threads while one thread replaces settings.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pigeon/stat/PGStatConfig.h"

using namespace pigeon;

namespace {

TEST(PGStatConfigTest, FreshObjectHoldsTheDefaults) {
    PGStatConfig config;
    EXPECT_FALSE(config.debugEnable);
    EXPECT_TRUE(config.statEnable);
    EXPECT_EQ(config.sessionTimeoutSecs, 30u);
    EXPECT_EQ(config.maxLoadEventCount, 30u);
    EXPECT_EQ(config.maxSendRetryCount, 10u);
    EXPECT_EQ(config.minBatchReportCount, 30u);
    EXPECT_EQ(config.maxStoreEventCount, 1024u);
    EXPECT_EQ(config.sendPeriodMinutes, 1440u);
    EXPECT_EQ(config.reportStrategy, 3);
    EXPECT_EQ(config.maxParallelTimingEvents, 1024u);
    EXPECT_TRUE(config.smartReporting);
    EXPECT_TRUE(config.autoExceptionCaught);
    // Channel is the one text setting with a default; the texts in the loop below start with no
    // value at all, which is not the same as an empty text.
    EXPECT_EQ(config.channel.get(), "appstore");
    EXPECT_EQ(config.maxSessionStatReportCount, -1);
    EXPECT_EQ(config.maxReportEventLength, 4096u);
    EXPECT_EQ(config.accountType, 0);
    for (auto* text : {&config.appkey, &config.otter, &config.account, &config.accountExt, &config.customerUserID,
                       &config.customerAppVersion, &config.ifa, &config.pushDeviceToken, &config.statReportURL,
                       &config.op, &config.cn, &config.sp})
        EXPECT_FALSE(text->get().has_value());
}

TEST(PGStatConfigTest, SharedObjectIsMadeOnceForAllThreads) {
    // The vector has its full size before any thread starts, so each thread writes to a slot of
    // its own and no lock is needed.
    std::vector<PGStatConfig*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = PGStatConfig::getInstance().get(); });
    // Joining first makes the slots safe to read; only then are they compared with the pointer
    // that a later call gives.
    for (auto& thread : threads) thread.join();
    for (auto* config : seen) EXPECT_EQ(config, PGStatConfig::getInstance().get());
}

TEST(PGStatConfigTest, EverySettingIsTakenAsGiven) {
    // A local object keeps these odd values out of the shared instance, which lives on for the
    // rest of the process.
    PGStatConfig config;
    // No setter refuses or bounds a value, extremes included.
    config.debugEnable = true;
    config.statEnable = false;
    config.sessionTimeoutSecs = 0;
    config.maxLoadEventCount = UINT32_MAX;
    config.maxSendRetryCount = 0;
    config.minBatchReportCount = 1;
    config.maxStoreEventCount = 0;
    config.sendPeriodMinutes = 7;
    config.reportStrategy = 99;
    config.maxParallelTimingEvents = 2;
    config.smartReporting = false;
    config.autoExceptionCaught = false;
    config.maxSessionStatReportCount = INT32_MIN;
    config.maxReportEventLength = 1;
    config.accountType = -128;
    // Reading starts after the last write, so a setter that also touched a neighbouring field
    // would be found out.
    EXPECT_TRUE(config.debugEnable);
    EXPECT_FALSE(config.statEnable);
    EXPECT_EQ(config.sessionTimeoutSecs, 0u);
    EXPECT_EQ(config.maxLoadEventCount, UINT32_MAX);
    EXPECT_EQ(config.maxSendRetryCount, 0u);
    EXPECT_EQ(config.minBatchReportCount, 1u);
    EXPECT_EQ(config.maxStoreEventCount, 0u);
    EXPECT_EQ(config.sendPeriodMinutes, 7u);
    EXPECT_EQ(config.reportStrategy, 99);
    EXPECT_EQ(config.maxParallelTimingEvents, 2u);
    EXPECT_FALSE(config.smartReporting);
    EXPECT_FALSE(config.autoExceptionCaught);
    EXPECT_EQ(config.maxSessionStatReportCount, INT32_MIN);
    EXPECT_EQ(config.maxReportEventLength, 1u);
    EXPECT_EQ(config.accountType, -128);

    // Each text setting is its own: set it, read it back, then clear it.
    struct Text {
        const char* name;
        // A reference, so writing through the table changes config itself and not a copy.
        PGStatConfigText& setting;
    } texts[] = {{"channel", config.channel},
                 {"appkey", config.appkey},
                 {"otter", config.otter},
                 {"account", config.account},
                 {"accountExt", config.accountExt},
                 {"customerUserID", config.customerUserID},
                 {"customerAppVersion", config.customerAppVersion},
                 {"ifa", config.ifa},
                 {"pushDeviceToken", config.pushDeviceToken},
                 {"statReportURL", config.statReportURL},
                 {"op", config.op},
                 {"cn", config.cn},
                 {"sp", config.sp}};
    // All texts are written before the first is read, each with its own name in it, as in "appkey
    // 值". If two settings shared their storage, the later write would show up under the earlier
    // name.
    for (auto& text : texts) text.setting = std::string(text.name) + " 值";
    for (auto& text : texts) {
        SCOPED_TRACE(text.name);
        EXPECT_TRUE(text.setting);
        EXPECT_EQ(*text.setting, std::string(text.name) + " 值");
        std::optional<std::string> copy = text.setting;
        EXPECT_EQ(copy, std::string(text.name) + " 值");
    }
    config.channel = "";
    EXPECT_TRUE(config.channel);  // an empty text is a value, not none
    // Both nullptr and nullopt clear a setting.
    config.channel = nullptr;
    config.appkey = std::nullopt;
    for (auto* text : {&config.channel, &config.appkey}) {
        EXPECT_FALSE(*text);
        // The first star follows the pointer and the second reads the setting. A cleared setting
        // reads as empty text here, whereas a plain std::optional would be undefined behaviour.
        EXPECT_EQ(**text, "");
        EXPECT_EQ(text->value_or("none"), "none");
    }
}

TEST(PGStatConfigTest, CustomPropertyFallsBackToTheDefault) {
    PGStatConfig config;
    // No property has been stored on this fresh object, so the caller's default comes back, even a
    // null one for an empty key.
    EXPECT_EQ(config.getCustomProperty("color", platform::Value("blue")), platform::Value("blue"));
    EXPECT_EQ(config.getCustomProperty("", platform::Value()), platform::Value());
}

// The statistics queues read texts and numbers while one thread replaces them.
// Texts longer than any inline buffer are freed on each replacement, so a
// reader that raced with a writer would read freed memory (caught by the
// address sanitizer) or a torn mixture of two texts.
TEST(PGStatConfigTest, ReadersOnOtherThreadsSeeWholeValuesWhileOneThreadWrites) {
    PGStatConfig config;
    // The two texts differ in both length and letter, so a mixture of old and new parts equals
    // neither of them.
    const std::string first(200, 'a'), second(300, 'b');
    std::atomic<bool> writing{true};
    std::atomic<int> readersStarted{0};
    // Failures are counted in an atomic and checked once at the end, since four threads report
    // them at the same time.
    std::atomic<long> reads{0}, wrong{0};
    auto reader = [&] {
        readersStarted++;
        while (writing) {
            // Each setting is read and judged by itself. Nothing promises that two settings read
            // one after the other come from the same round of writing.
            auto appkey = config.appkey.get();
            std::string channel = *config.channel;
            auto token = config.pushDeviceToken.value_or("none");
            uint32_t timeout = config.sessionTimeoutSecs;
            int32_t strategy = config.reportStrategy;
            // No value is allowed too, because a reader may get here before the first write. For
            // the same reason the defaults "appstore", 30 and 3 are accepted below.
            if (appkey && *appkey != first && *appkey != second) wrong++;
            if (channel != first && channel != second && channel != "appstore") wrong++;
            if (token != "none" && token != first && token != second) wrong++;
            if (timeout != 30 && timeout != 1 && timeout != 2) wrong++;
            if (strategy != 3 && strategy != 1 && strategy != 2) wrong++;
            reads++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
    while (readersStarted < 4) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) {
        // Round 0 sets appkey to second, channel to first and no token. Round 1 sets appkey to
        // first, channel to second and the token to first. The token is cleared in every third
        // round, so readers also meet the change between a value and none.
        const bool odd = i % 2;
        config.appkey = odd ? first : second;
        config.channel = odd ? second : first;
        config.pushDeviceToken = (i % 3 == 0) ? std::nullopt : std::optional<std::string>(odd ? first : second);
        config.sessionTimeoutSecs = odd ? 1 : 2;
        config.reportStrategy = odd ? 1 : 2;
    }
    // This has to come before the joins: the readers loop until it is false, and join would wait
    // for ever.
    writing = false;
    for (auto& thread : readers) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(reads, 0);
}

}  // namespace
