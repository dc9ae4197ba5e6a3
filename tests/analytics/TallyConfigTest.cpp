// The analytics SDK's settings: the keys other processes of the app find in
// the settings file, what a write leaves there at once, and the post-attempt
// statistics.
#include "analytics/internal/TallyConfig.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Device.h"
#include "platform/files/UserDefaults.h"
#include "tests/support/AppOnDevice.h"

using namespace analytics;

namespace {

using platform::Value;

// Each test gets its own manual clock and app on a device. Both are members, so they exist before
// SetUp runs and are destroyed only after TearDown.
class TallyConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Clock::setCurrent(clock);
    }
    void TearDown() override {
        // Takes the clock out of its process-wide place while the fixture still owns it, so no
        // later test runs on this test's time.
        platform::Clock::setCurrent(nullptr);
        platform::UserDefaults::resetStandardUserDefaults();
    }

    // The settings as the file on disk holds them now.
    Value::Dictionary onDisk() {
        // Goes to the file itself rather than through the defaults object, so a value that was set
        // but not yet written would be missing here and fail the test.
        auto file = platform::PropertyList::readFile(platform::UserDefaults::standardUserDefaults()->path());
        // A missing file or one whose root is not a dictionary counts as no settings, so callers
        // can compare or look up without a null check.
        return file && file->isDictionary() ? *file->asDictionary() : Value::Dictionary{};
    }

    // The quarter second is exact in binary, so a stored time can be compared for equality without
    // a tolerance.
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000.25));
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
};

// The keys are what earlier versions of the app left in the settings file.
TEST_F(TallyConfigTest, KeysAreTheStoredNames) {
    // The expected names are spelled out as literals, so a changed constant fails here instead of
    // silently losing the values already stored under the old name.
    const std::vector<std::pair<const char*, const char*>> keys = {
        {kTallyReportIntervalKey, "tally_report_interval"},
        {kTallyReportPolicyKey, "report_policy"},
        {kTallyAdRequestKey, "ad_request"},
        {kTallyLastConfigTimeKey, "last_config_time"},
        {kTallyOnlineParamsKey, "online_params"},
        {kTallyLastPostIntervalKey, "lastPostInterval"},
        {kTallyLastPostDateKey, "lastPostDate"},
        {kTallySignatureKey, "tlSignature"},
        {kTallySerialNumKey, "tlSerialNum"},
        {kTallyImprintKey, "tlImprint"},
        {kTallyIDTrackingKey, "tlIDTracking"},
        {kTallyActivateMsgKey, "tlActivateMsg"},
        {kTallyDefconKey, "tlDefcon"},
        {kTallySuccessfulRequestsKey, "tlSuccessfulRequests"},
        {kTallyFailedRequestsKey, "tlFailedRequests"},
        {kTallyLastRequestSpentMSKey, "tlLastRequestSpentMS"},
        {kTallyProfilePUIDKey, "TLProfilePUID"},
        {kTallyProfileProviderKey, "TLProfileProvider"},
        {kTallyAppVersionKey, "TLAppVersion"},
    };
    // Holds text, not pointers: two constants with the same name would collapse into one entry and
    // leave the set smaller than the table.
    std::set<std::string> distinct;
    for (const auto& [key, name] : keys) {
        EXPECT_STREQ(key, name);
        distinct.insert(key);
    }
    EXPECT_EQ(distinct.size(), keys.size());
    // The argument goes between "tl" and "VersionNum", and an empty one leaves just those two
    // parts.
    EXPECT_EQ(TallyConfig::versionNumKey("Device"), "tlDeviceVersionNum");
    EXPECT_EQ(TallyConfig::versionNumKey(""), "tlVersionNum");
}

// Each write reaches the file at once; absent values and blank keys change
// nothing.
TEST_F(TallyConfigTest, WritesGoToDiskAtOnceAndBlankKeysAreIgnored) {
    TallyConfig::setConfigure(Value(3), kTallyDefconKey);
    TallyConfig::setConfigure(Value(platform::Data(32, 0x5a)), kTallySignatureKey);
    // Compares the whole dictionary, so a stray extra key fails as well as a wrong value.
    EXPECT_EQ(onDisk(), (Value::Dictionary{{"tlDefcon", Value(3)}, {"tlSignature", Value(platform::Data(32, 0x5a))}}));
    const auto before = onDisk();

    struct Case {
        const char* name;
        std::optional<Value> value;
        std::string key;
    };
    const std::vector<Case> ignored = {
        {"no value", std::nullopt, "tlDefcon"},
        {"empty key", Value(1), ""},
        {"spaces", Value(1), "   "},
        {"line breaks and tabs", Value(1), "\n\t\r\n"},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.name);
        TallyConfig::setConfigure(c.value, c.key);
        // The row without a value names a real key, "tlDefcon". Removing that would delete the 3
        // stored above and break the comparison with the earlier state, so only the blank keys are
        // removed.
        if (c.value) TallyConfig::removeConfigureWithKey(c.key);  // the blank keys
        EXPECT_EQ(onDisk(), before);
        EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->dictionaryRepresentation(), before);
    }

    TallyConfig::removeConfigureWithKey(kTallyDefconKey);
    EXPECT_EQ(onDisk(), (Value::Dictionary{{"tlSignature", Value(platform::Data(32, 0x5a))}}));
    EXPECT_FALSE(TallyConfig::configureWithKey(kTallyDefconKey));
    EXPECT_EQ(TallyConfig::configureWithKey(kTallySignatureKey), Value(platform::Data(32, 0x5a)));
}

TEST_F(TallyConfigTest, PostAttemptsAreCounted) {
    // The expected numbers are running totals after the step, not changes made by it. Each row
    // must give lastSpent, because the check dereferences it.
    struct Step {
        bool succeeded;
        int32_t usedTime;
        int64_t failed, successful;
        std::optional<int64_t> lastSpent;
    };
    // Only a positive time replaces the last one: 35 survives the step with -4, then 1 replaces it
    // and survives the step with 0. The attempt is counted in either case.
    const std::vector<Step> steps = {
        {false, 120, 1, 0, 120},  {false, 0, 2, 0, 120},  {true, 35, 2, 1, 35},
        {false, -4, 3, 1, 35},    {true, 1, 3, 2, 1},     {true, 0, 3, 3, 1},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& s = steps[i];
        TallyConfig::incrementRequest(s.succeeded, s.usedTime);
        const auto disk = onDisk();
        // An absent key reads as 0, which lets the first two rows expect no successes while the
        // last check insists that the key itself is not there.
        const auto count = [&](const char* key) {
            auto it = disk.find(key);
            return it == disk.end() ? int64_t(0) : it->second.integerValue();
        };
        EXPECT_EQ(count("tlFailedRequests"), s.failed);
        EXPECT_EQ(count("tlSuccessfulRequests"), s.successful);
        EXPECT_EQ(disk.at("tlLastRequestSpentMS"), Value(*s.lastSpent));
        if (s.successful == 0) EXPECT_FALSE(disk.count("tlSuccessfulRequests")) << "nothing stored before the first";
    }

    // A count kept by another process of the app goes on from there.
    platform::UserDefaults::standardUserDefaults()->setObject(Value(41), "tlFailedRequests");
    // Drops the shared defaults object but not the file, so the next increment has to start from
    // the stored 41 and not from the 3 failures counted above.
    platform::UserDefaults::resetStandardUserDefaults();
    TallyConfig::incrementRequest(false, 0);
    EXPECT_EQ(onDisk().at("tlFailedRequests"), Value(42));

    // A count at the top of 64 bits (a damaged store) stays there.
    platform::UserDefaults::standardUserDefaults()->setObject(Value(std::numeric_limits<int64_t>::max()),
                                                              "tlSuccessfulRequests");
    // Adding one to the largest int64_t would overflow, which is undefined for signed integers, so
    // the count has to stop there.
    TallyConfig::incrementRequest(true, 0);
    EXPECT_EQ(onDisk().at("tlSuccessfulRequests"), Value(std::numeric_limits<int64_t>::max()));
}

// The last post attempt: its day in the device's time zone, its time in
// seconds since 1970.
TEST_F(TallyConfigTest, LastPostDateIsTheDayInTheDevicesTimeZone) {
    // The rows sit around midnight. 1700006399 is 23:59:59 UTC and one second later is the next
    // day; 1703980800 is midnight UTC on 31 December, so an hour west it is still the 30th;
    // 1704038400 is 16:00 UTC, which eight hours east is already the new year.
    struct Case {
        double unixTime;
        int64_t zone;
        const char* day;
    };
    // 1700000000 is 2023-11-14 22:13:20 UTC.
    const std::vector<Case> cases = {
        {1700000000.25, 8 * 3600, "2023-11-15"},
        {1700000000.25, 0, "2023-11-14"},
        {1700000000.25, -5 * 3600, "2023-11-14"},
        {1700006399.0, 0, "2023-11-14"},
        {1700006400.0, 0, "2023-11-15"},
        {1703980800.0, -3600, "2023-12-30"},
        {1703980800.0, 9 * 3600, "2023-12-31"},
        {1704038400.0, 8 * 3600, "2024-01-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.day);
        clock->set(platform::Date::fromUnixTime(c.unixTime));
        // The zone changes while the app is running, so a zone remembered from an earlier row
        // would give the wrong day.
        app.device()->updateFacts([&](platform::DeviceFacts& f) { f.timeZoneSecondsFromGMT = c.zone; });
        TallyConfig::setLastPostDate();
        const auto disk = onDisk();
        EXPECT_EQ(disk.at("lastPostDate"), Value(c.day));
        // The zone shifts only the day: the first three rows share one time and must store the
        // same number, fraction included.
        EXPECT_EQ(disk.at("lastPostInterval"), Value(c.unixTime));
    }
}

}  // namespace
