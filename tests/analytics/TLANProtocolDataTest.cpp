/*
 * Checks the texts the analytics client reports about device, app, locale, clock and session, by
 * planting known facts and comparing what TLANProtocolData and TLANUtil then answer. The fixture
 * installs a current sandbox and a current device, both process-wide, and the readers under test
 * take no arguments apart from the hashing one, so a test steers them only by changing that shared
 * state first. Large groups of facts are driven from tables, where a row holds the change and the
 * expected text. Clock tests put a manual or stepping clock in place of the current one. Tests
 * that touch the shared app object save and restore the field themselves, since the fixture does
 * not.
 */
#include "analytics/internal/TLANProtocolData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "analytics/TLANSlotUDID.h"
#include "analytics/internal/TLANBaseEvent.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/support/TestSupport.h"

using namespace analytics;

using platform::DeviceFacts;
using platform::DeviceOrientation;
using platform::NetworkInterface;
using platform::UserInterfaceIdiom;

namespace {

// The client on a temporary device, with a bundle that has every key the
// facts read.
class DeviceFactsTest : public ::testing::Test {
protected:
    // The bundle is written before the sandbox is made current, so readers find a complete bundle
    // from the first call. A failed ASSERT here makes GoogleTest skip the test body, which may
    // therefore use sandbox and device without checking them.
    void SetUp() override {
        sandbox = platform::Sandbox::create((tmp.path() / "client").string());
        ASSERT_TRUE(sandbox);
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "Seller";
        info.displayName = "Tovaran Seller";
        info.shortVersion = "2.3";
        info.version = "230";
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // From here on the bundle readers answer from this sandbox until another one is made
        // current, as BundleTexts does halfway through.
        platform::Sandbox::setCurrent(sandbox);
        device = platform::Device::createTemporary();
        ASSERT_TRUE(device);
        platform::Device::setCurrent(device);
        // Kept because the preferred languages are global and a test may overwrite them; TearDown
        // puts this list back.
        languages = platform::Bundle::preferredLanguages();
    }
    // Runs after failed tests too, so no global set here or in a test reaches the next one. The
    // clock is reset although SetUp leaves it alone, because several tests install their own.
    void TearDown() override {
        platform::Bundle::setPreferredLanguages(languages);
        platform::Clock::setCurrent(nullptr);
        platform::Device::setCurrent(nullptr);
        platform::Sandbox::setCurrent(nullptr);
    }

    // Declared first and therefore destroyed last: the sandbox and the device let go of their
    // pointers before the directory object goes away.
    testsupport::TempDir tmp;
    std::shared_ptr<platform::Sandbox> sandbox;
    std::shared_ptr<platform::Device> device;
    std::vector<std::string> languages;
};

// An empty ipv4 describes an interface that exists but has no address, which the access rows use
// for a disconnected en0.
NetworkInterface interface(std::string name, std::string ipv4, bool loopback = false) {
    NetworkInterface i;
    i.name = std::move(name);
    i.ipv4Address = std::move(ipv4);
    i.loopback = loopback;
    return i;
}

// One row of the fact table: change edits default facts, read then asks the code under test, and
// the result must equal expected.
struct FactCase {
    const char* name;
    std::function<void(DeviceFacts&)> change;
    // Returns text for every kind of fact, so numbers and booleans are converted by the reader and
    // one table can hold them together.
    std::function<std::string()> read;
    std::string expected;
};

// Each fact as the device sets it; the facts are read afresh, so one device
// serves every case.
TEST_F(DeviceFactsTest, TextFactsFollowTheDevice) {
    // The offset is given in whole hours, cut towards zero: 5 * 3600 + 1800 = 19800 seconds gives
    // 5, and -12600 gives -3 where rounding down would give -4. Half an hour west gives "0",
    // without a minus sign.
    const auto timezone = [] { return TLANProtocolData::timezoneString(); };
    const auto timezoneNumber = [] { return std::to_string(TLANUtil::timezone()); };
    // Both upright positions give "0". Anything else tested gives "1", so face up and unknown
    // count with landscape.
    const auto orientation = [] { return TLANProtocolData::orientationString(); };
    const auto resolution = [] { return TLANProtocolData::resolutionString(); };
    const auto width = [] { return std::to_string(TLANUtil::resolutionWidth()); };
    const auto height = [] { return std::to_string(TLANUtil::resolutionHeight()); };
    const auto access = [] { return TLANProtocolData::accessString(); };
    // A missing SIM card and a missing telephony framework look the same to the caller: both give
    // empty text.
    const auto carrier = [] { return TLANProtocolData::carrierString(); };
    // Only the region part of the locale identifier is wanted. In "zh_Hans_CN" the script is
    // passed over and CN is found, in "en_US_POSIX" the variant is dropped, and "@" keywords are
    // cut off. A region may be digits, as 419, while "zh_Hant" has a script but no region and
    // gives empty text.
    const auto country = [] { return TLANProtocolData::countryString(); };
    const auto jailbreak = [] { return TLANProtocolData::deviceJailBreakString(); };
    const auto pad = [] { return std::string(TLANProtocolData::isPad() ? "YES" : "NO"); };
    // The rows capture these three by reference, which holds because the table is used up within
    // this test body.
    const auto lo0 = interface("lo0", "127.0.0.1", true);
    const auto en0 = interface("en0", "192.168.1.20");
    const auto cell = interface("pdp_ip0", "10.20.30.40");

    const std::vector<FactCase> cases = {
        {"GMT+8", [](DeviceFacts& f) { f.timeZoneSecondsFromGMT = 8 * 3600; }, timezone, "8"},
        {"GMT+5:30 text", [](DeviceFacts& f) { f.timeZoneSecondsFromGMT = 5 * 3600 + 1800; }, timezone, "5"},
        {"GMT+5:30 number", [](DeviceFacts& f) { f.timeZoneSecondsFromGMT = 5 * 3600 + 1800; }, timezoneNumber, "5"},
        {"GMT-3:30 text", [](DeviceFacts& f) { f.timeZoneSecondsFromGMT = -3 * 3600 - 1800; }, timezone, "-3"},
        {"GMT-3:30 number", [](DeviceFacts& f) { f.timeZoneSecondsFromGMT = -3 * 3600 - 1800; }, timezoneNumber, "-3"},
        {"GMT", [](DeviceFacts& f) { f.timeZoneSecondsFromGMT = 0; }, timezone, "0"},
        {"GMT-0:30", [](DeviceFacts& f) { f.timeZoneSecondsFromGMT = -1800; }, timezone, "0"},

        {"portrait", [](DeviceFacts& f) { f.orientation = DeviceOrientation::Portrait; }, orientation, "0"},
        {"upside down", [](DeviceFacts& f) { f.orientation = DeviceOrientation::PortraitUpsideDown; }, orientation,
         "0"},
        {"landscape", [](DeviceFacts& f) { f.orientation = DeviceOrientation::LandscapeLeft; }, orientation, "1"},
        {"face up", [](DeviceFacts& f) { f.orientation = DeviceOrientation::FaceUp; }, orientation, "1"},
        {"unknown", [](DeviceFacts& f) { f.orientation = DeviceOrientation::Unknown; }, orientation, "1"},

        {"scale 2",
         [](DeviceFacts& f) {
             // The text is in pixels with the height in front: 568 * 2 = 1136, then 320 * 2 = 640.
             f.screenBounds = {320, 568};
             f.screenScale = 2;
         },
         resolution, "1136 x 640"},
        {"no scale",
         [](DeviceFacts& f) {
             f.screenBounds = {320, 480};
             // With this off, the scale of 2 set below must be ignored; otherwise the text would
             // be "960 x 640".
             f.screenAnswersScale = false;
             f.screenScale = 2;
         },
         resolution, "480 x 320"},
        {"fractions truncated",
         [](DeviceFacts& f) {
             // The fractions are dropped, not rounded: rounding would give "569 x 321".
             f.screenBounds = {320.7, 568.9};
             f.screenScale = 1;
         },
         resolution, "568 x 320"},
        {"width",
         [](DeviceFacts& f) {
             // The number readers apply the scale as well: 414 * 3 = 1242.
             f.screenBounds = {414, 736};
             f.screenScale = 3;
         },
         width, "1242"},
        {"height",
         [](DeviceFacts& f) {
             f.screenBounds = {414, 736};
             f.screenScale = 3;
         },
         height, "2208"},
        {"width without scale",
         [](DeviceFacts& f) {
             f.screenBounds = {414, 736};
             // A screen that does not answer its scale counts as scale 1, so the width stays 414.
             f.screenAnswersScale = false;
         },
         width, "414"},

        {"device's own interfaces", [](DeviceFacts&) {}, access, "WiFi"},
        {"en0 and cellular",
         [&](DeviceFacts& f) {
             // With addresses on both, en0 wins over the cellular interface.
             f.networkInterfaces = {lo0, en0, cell};
         },
         access, "WiFi"},
        {"cellular only",
         [&](DeviceFacts& f) {
             // An en0 without an address does not count as a connection, which leaves the cellular
             // interface to decide.
             f.networkInterfaces = {lo0, interface("en0", ""), cell};
         },
         access, "CellNetwork"},
        {"loop-back only",
         [&](DeviceFacts& f) {
             // The loop-back address alone is no access, and the result is empty text. The row
             // after this one shows that the loopback flag rules out even an interface named en0.
             f.networkInterfaces = {lo0, interface("en0", "")};
         },
         access, ""},
        {"loop-back named en0", [&](DeviceFacts& f) { f.networkInterfaces = {interface("en0", "127.0.0.1", true)}; },
         access, ""},
        {"simulator model",
         [&](DeviceFacts& f) {
             // The model name is enough to report WiFi here, although the loop-back is the only
             // interface.
             f.model = "iPhone Simulator";
             f.networkInterfaces = {lo0};
         },
         access, "WiFi"},
        {"simulator x86_64",
         [&](DeviceFacts& f) {
             // The simulator's machine name outranks the interfaces: the cellular address would
             // otherwise give "CellNetwork".
             f.machine = "x86_64";
             f.networkInterfaces = {lo0, cell};
         },
         access, "WiFi"},
        {"simulator i386",
         [&](DeviceFacts& f) {
             f.machine = "i386";
             f.networkInterfaces = {lo0};
         },
         access, "WiFi"},

        {"carrier", [](DeviceFacts& f) { f.carrierName = "Star Mobile"; }, carrier, "Star Mobile"},
        {"no SIM card", [](DeviceFacts& f) { f.carrierName = ""; }, carrier, ""},
        {"no telephony", [](DeviceFacts& f) { f.telephonyFrameworkAvailable = false; }, carrier, ""},

        {"zh_CN", [](DeviceFacts& f) { f.localeIdentifier = "zh_CN"; }, country, "CN"},
        {"script", [](DeviceFacts& f) { f.localeIdentifier = "zh_Hans_CN"; }, country, "CN"},
        {"variant", [](DeviceFacts& f) { f.localeIdentifier = "en_US_POSIX"; }, country, "US"},
        {"numeric region", [](DeviceFacts& f) { f.localeIdentifier = "es_419"; }, country, "419"},
        {"keywords", [](DeviceFacts& f) { f.localeIdentifier = "de_DE@collation=phonebook"; }, country, "DE"},
        {"language only", [](DeviceFacts& f) { f.localeIdentifier = "fr"; }, country, ""},
        {"script only", [](DeviceFacts& f) { f.localeIdentifier = "zh_Hant"; }, country, ""},
        {"empty locale", [](DeviceFacts& f) { f.localeIdentifier = ""; }, country, ""},

        {"not jailbroken", [](DeviceFacts&) {}, jailbreak, "NO"},
        {"jailbroken", [](DeviceFacts& f) { f.jailbroken = true; }, jailbreak, "YES"},

        {"phone", [](DeviceFacts&) {}, pad, "NO"},
        {"tablet", [](DeviceFacts& f) { f.userInterfaceIdiom = UserInterfaceIdiom::Pad; }, pad, "YES"},
        {"no idiom",
         [](DeviceFacts& f) {
             f.userInterfaceIdiom = UserInterfaceIdiom::Pad;
             // The idiom is trusted only when the device answers the question, so a Pad idiom
             // still reads as "NO".
             f.answersUserInterfaceIdiom = false;
         },
         pad, "NO"},

        {"machine", [](DeviceFacts& f) { f.machine = "Phone7,1"; },
         [] { return TLANProtocolData::deviceModelString(); }, "Phone7,1"},
        {"system version", [](DeviceFacts& f) { f.systemVersion = "8.1"; },
         [] { return TLANProtocolData::osVersionString(); }, "8.1"},
        {"no vendor identifier below 6.0", [](DeviceFacts& f) { f.systemVersion = "5.1"; },
         [] { return TLANProtocolData::deviceIDVendorString(); }, ""},
        {"no advertising framework", [](DeviceFacts& f) { f.advertisingFrameworkAvailable = false; },
         [] { return TLANUtil::idfa(); }, ""},
        {"advertising identifier, tracking limited",
         [](DeviceFacts& f) {
             f.advertisingIdentifier = platform::UUID::fromString("A3C1F0D2-5B7E-4E19-8D2A-9C41B07E36F5");
             // Limited tracking does not blank the identifier; in the rows shown only the missing
             // framework does.
             f.advertisingTrackingEnabled = false;
         },
         [] { return TLANUtil::idfa(); }, "A3C1F0D2-5B7E-4E19-8D2A-9C41B07E36F5"},
        {"hardware addresses shown", [](DeviceFacts& f) { f.hardwareAddressesHidden = false; },
         [] { return TLANUtil::deviceMacAddressString(); }, "02:00:00:00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the defaults before the row's own change, so that a flag such as
        // telephonyFrameworkAvailable, switched off by one row, does not leak into later ones.
        device->setFacts(DeviceFacts{});
        device->updateFacts(c.change);
        EXPECT_EQ(c.read(), c.expected);
    }
}

TEST_F(DeviceFactsTest, IdentifiersComeFromTheDevice) {
    const auto vendor = device->identifierForVendor();
    // Must stop the test here, because the lines below dereference the vendor identifier.
    ASSERT_TRUE(vendor);
    EXPECT_EQ(TLANProtocolData::deviceIDVendorString(), vendor->UUIDString());
    EXPECT_EQ(TLANUtil::idfv(), vendor->UUIDString());
    EXPECT_EQ(TLANUtil::idfa(), device->advertisingIdentifier()->UUIDString());

    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    const std::regex md5("[0-9A-F]{32}");
    const auto first = TLANProtocolData::UUIDString();
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    // A second call must give a new identifier, so a caller that needs a stable one has to keep
    // the first answer.
    EXPECT_NE(first, TLANProtocolData::UUIDString());
    const auto hashed = TLANProtocolData::UUIDMD5String();
    EXPECT_TRUE(std::regex_match(hashed, md5)) << hashed;
}

// The device identifier is the shared one.
TEST_F(DeviceFactsTest, SlotUDID) {
    const auto identifier = TLANProtocolData::slotUDIDString();
    // regex_match covers the whole text, so this demands exactly 40 lowercase hex digits, unlike
    // the uppercase digits of the UUID and MD5 texts.
    EXPECT_TRUE(std::regex_match(identifier, std::regex("[0-9a-f]{40}"))) << identifier;
    EXPECT_EQ(identifier, TLANSlotUDID::value());
    EXPECT_EQ(TLANUtil::slotUDIDString(), identifier);
}

// These answers are expected with no fact set by the test. The version is written out, so raising
// the SDK's version means changing it here too.
TEST_F(DeviceFactsTest, FixedFacts) {
    EXPECT_EQ(TLANUtil::sdkVersionString(), "3.4.8");
    EXPECT_EQ(TLANUtil::sdkTypeString(), "iOS");
    EXPECT_EQ(TLANProtocolData::osString(), "iOS");
    EXPECT_EQ(TLANUtil::osString(), "iOS");
    EXPECT_EQ(TLANProtocolData::latString(), "");
    EXPECT_EQ(TLANProtocolData::lngString(), "");
    EXPECT_EQ(TLANProtocolData::cpuString(), "");
    EXPECT_FALSE(TLANUtil::isDebugging());
}

TEST_F(DeviceFactsTest, BundleTexts) {
    EXPECT_EQ(TLANProtocolData::appPackageNameString(), "com.tovaran.seller");
    EXPECT_EQ(TLANProtocolData::appDisplayNameString(), "Tovaran Seller");
    EXPECT_EQ(TLANProtocolData::appBundleVersionString(), "230");
    EXPECT_EQ(TLANProtocolData::appShortVersionString(), "2.3");
    EXPECT_EQ(TLANUtil::appPackageNameString(), "com.tovaran.seller");
    EXPECT_EQ(TLANUtil::appDisplayNameString(), "Tovaran Seller");
    EXPECT_EQ(TLANUtil::appShortVersionString(), "2.3");

    // A bundle without the keys (or with a key that holds no text): empty.
    auto bare = platform::Sandbox::create((tmp.path() / "bare").string());
    ASSERT_TRUE(bare);
    platform::AppBundleInfo info;
    // The version is stored as a number, not a text. The reader must answer with empty text rather
    // than convert it to "7".
    info.extraKeys["CFBundleVersion"] = platform::Value(int64_t(7));
    ASSERT_TRUE(platform::Bundle::writeAppBundle(bare->bundlePath(), info));
    // Redirects the same readers to the bare bundle. TearDown clears the current sandbox whichever
    // one it is, so nothing is switched back.
    platform::Sandbox::setCurrent(bare);
    EXPECT_EQ(TLANProtocolData::appPackageNameString(), "");
    EXPECT_EQ(TLANProtocolData::appDisplayNameString(), "");
    EXPECT_EQ(TLANProtocolData::appBundleVersionString(), "");
    EXPECT_EQ(TLANProtocolData::appShortVersionString(), "");
}

TEST_F(DeviceFactsTest, AppVersionIsTheSetOneElseTheBundles) {
    auto app = TallyApp::sharedInstance();
    // The app object is shared by the whole process, so its version is saved here and put back at
    // the end. The checks between are EXPECTs, which do not leave the function, so the restoring
    // line is reached after a failed one.
    const auto saved = app->appVersion.get();
    const struct {
        const char* name;
        // Both "nothing set" and "set to an empty text" must fall back to the bundle's short-lived
        // rival, the build number 230, and not to the short version 2.3.
        std::optional<std::string> set;
        std::string expected;
    } cases[] = {
        {"none set", std::nullopt, "230"},
        {"empty set", std::string(), "230"},
        {"set", std::string("3.0.1"), "3.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->appVersion = c.set;
        EXPECT_EQ(TLANUtil::appVersionString(), c.expected);
    }
    app->appVersion = saved;
}

// The first entry of the preference list is reported unchanged, region included; an empty list
// gives empty text.
TEST_F(DeviceFactsTest, Language) {
    platform::Bundle::setPreferredLanguages({"fr-FR", "en"});
    EXPECT_EQ(TLANProtocolData::languageString(), "fr-FR");
    EXPECT_EQ(TLANUtil::languageString(), "fr-FR");
    platform::Bundle::setPreferredLanguages({});
    EXPECT_EQ(TLANProtocolData::languageString(), "");
}

// Dates and times are now by the replaceable clock, in the device's zone; a
// record made at that instant carries the same texts.
TEST_F(DeviceFactsTest, DateAndTimeTexts) {
    constexpr int64_t kHour = 3600;
    const struct {
        const char* name;
        // Seconds since 1970 in UTC, with milliseconds as the fraction. Negative values must round
        // down to the earlier second: -1.5 is 23:59:58.500 on the last day of 1969, not 23:59:59
        // with a negative rest.
        double instant;
        // Seconds added to the instant before it is split into date and time. For 1700000000.123
        // at 22:13:20 UTC, adding 28800 gives 06:13:20 on the following day.
        int64_t zone;
        std::string date, time, timeMS;
    } cases[] = {
        {"UTC", 1700000000.123, 0, "2023-11-14", "22:13:20", "22:13:20.123"},
        {"GMT+8 crosses midnight", 1700000000.123, 8 * kHour, "2023-11-15", "06:13:20", "06:13:20.123"},
        {"GMT-3:30", 1700000000.123, -3 * kHour - 1800, "2023-11-14", "18:43:20", "18:43:20.123"},
        {"midnight, new year", 1704067200, 0, "2024-01-01", "00:00:00", "00:00:00.000"},
        {"last millisecond of the year", 1704067199.999, 0, "2023-12-31", "23:59:59", "23:59:59.999"},
        {"the same instant in GMT+8", 1704067199.999, 8 * kHour, "2024-01-01", "07:59:59", "07:59:59.999"},
        {"GMT+8 new year's midnight", 1704038400, 8 * kHour, "2024-01-01", "00:00:00", "00:00:00.000"},
        {"GMT+8 second before it", 1704038399, 8 * kHour, "2023-12-31", "23:59:59", "23:59:59.000"},
        {"leap day", 1709208000, 0, "2024-02-29", "12:00:00", "12:00:00.000"},
        {"before 1970", -1.5, 0, "1969-12-31", "23:59:58", "23:59:58.500"},
        {"last second of year 9999", 253402300799, 0, "9999-12-31", "23:59:59", "23:59:59.000"},
        {"year 10000", 253402300800, 0, "10000-01-01", "00:00:00", "00:00:00.000"},
    };
    auto clock = std::make_shared<platform::ManualClock>();
    platform::Clock::setCurrent(clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clock and zone are both set before anything is read, since the texts depend on the two
        // together.
        clock->set(platform::Date::fromUnixTime(c.instant));
        device->updateFacts([&](DeviceFacts& f) { f.timeZoneSecondsFromGMT = c.zone; });
        EXPECT_EQ(TLANProtocolData::dateString(), c.date);
        EXPECT_EQ(TLANProtocolData::timeString(), c.time);
        EXPECT_EQ(TLANProtocolData::timeMSString(), c.timeMS);
        EXPECT_EQ(TLANUtil::dateString(), c.date);
        EXPECT_EQ(TLANUtil::timeString(), c.time);
        // Takes its instant from the clock while being constructed, so it must be made inside the
        // loop, after the clock is set.
        const TLANEvent record;
        // Allows a few units in the last place, as fractions such as .123 have no exact binary
        // form.
        EXPECT_DOUBLE_EQ(record.ts, c.instant);
        EXPECT_EQ(record.date, c.date);
        EXPECT_EQ(record.time, c.time);
        const auto attributes = record.attributes();
        // at() throws on a missing key, so an attribute left out fails the test as well as a wrong
        // one.
        EXPECT_EQ(attributes.at("date"), platform::Value(c.date));
        EXPECT_EQ(attributes.at("time"), platform::Value(c.time));
    }
}

// A clock that moves on by a fixed step every time it is read.
class SteppingClock final : public platform::Clock {
public:
    SteppingClock(double start, double step) : next_(start), step_(step) {}
    // fetch_add returns the value before the step, so the first reading is exactly the start
    // value.
    platform::Date now() const override { return platform::Date::fromUnixTime(next_.fetch_add(step_)); }
    // Reads the same counter without moving it, so only calls to now() use up steps.
    double monotonic() const override { return next_.load(); }
    bool isReal() const override { return false; }

private:
    // Mutable because now() is const yet has to advance the clock.
    mutable std::atomic<double> next_;
    double step_;
};

// A record's time, date and ts are one instant, also when the clock passes
// midnight while the record is made.
TEST_F(DeviceFactsTest, RecordTextsAreOfOneInstant) {
    device->updateFacts([](DeviceFacts& f) { f.timeZoneSecondsFromGMT = 0; });
    // Half a second before the new year, moving on 0.4 seconds a reading.
    platform::Clock::setCurrent(std::make_shared<SteppingClock>(1704067199.5, 0.4));
    // Separate readings would give 1704067199.5, then .9, then 1704067200.3, which is already in
    // the new year. A date or time taken from the third reading would show 2024-01-01 or 00:00:00.
    const TLANEvent record;
    // Exact comparison works because .5 has an exact binary form. It also proves that ts comes
    // from the first reading.
    EXPECT_EQ(record.ts, 1704067199.5);
    EXPECT_EQ(record.date, "2023-12-31");
    EXPECT_EQ(record.time, "23:59:59");
}

// The digest is written in uppercase hex and taken over the text's bytes. The explicit length of 7
// keeps the zero byte inside the string, so that row really tests that hashing stops after "abc".
TEST_F(DeviceFactsTest, Md5Value) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {std::string("abc\0def", 7), "900150983CD24FB0D6963F7D28E17F72"},  // up to the first zero byte
        {"\xe4\xb8\xad", platform::Digest::hexString(platform::Digest::md5(std::string("\xe4\xb8\xad")), true)},
    };
    for (const auto& c : cases) EXPECT_EQ(TLANProtocolData::md5Value(c.text), c.expected) << c.text;
}

// Two session identifiers made at the same moment with the same key differ:
// two random numbers enter each.
TEST_F(DeviceFactsTest, SessionIdsDifferWithinOneMoment) {
    // The manual clock stands still, so time cannot be what makes the two identifiers differ.
    platform::Clock::setCurrent(std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000.0)));
    auto app = TallyApp::sharedInstance();
    // The key belongs to the shared app object; it is saved here and restored after the checks.
    const auto saved = app->appid.get();
    app->appid = "0123456789abcdef01234567";
    const std::regex md5("[0-9A-F]{32}");
    const auto first = TLANUtil::sessionId();
    const auto second = TLANUtil::sessionId();
    EXPECT_TRUE(std::regex_match(first, md5)) << first;
    EXPECT_TRUE(std::regex_match(second, md5)) << second;
    EXPECT_NE(first, second);
    app->appid = saved;
}

// TLANUtil's forwards give what TLANProtocolData gives, on a device far
// from the defaults.
TEST_F(DeviceFactsTest, UtilForwardsToProtocolData) {
    // Changes several facts in one go. The scale is left at its default, which the expected
    // resolution shows to be 2: 1024 * 2 = 2048 and 768 * 2 = 1536.
    device->updateFacts([](DeviceFacts& f) {
        f.machine = "Pad4,1";
        f.systemVersion = "8.1.2";
        f.localeIdentifier = "en_GB";
        f.timeZoneSecondsFromGMT = -5 * 3600;
        f.screenBounds = {768, 1024};
        // With no en0 in the list, the cellular interface decides the access text.
        f.networkInterfaces = {interface("pdp_ip0", "10.1.2.3")};
        f.carrierName = "Star Mobile";
        f.jailbroken = true;
        f.userInterfaceIdiom = UserInterfaceIdiom::Pad;
    });
    // The expected values are written out instead of being fetched from TLANProtocolData, so an
    // error common to both classes would still show.
    EXPECT_EQ(TLANUtil::countryString(), "GB");
    EXPECT_EQ(TLANUtil::deviceModelString(), "Pad4,1");
    EXPECT_EQ(TLANUtil::osVersionString(), "8.1.2");
    EXPECT_EQ(TLANUtil::timezoneString(), "-5");
    EXPECT_EQ(TLANUtil::resolutionString(), "2048 x 1536");
    EXPECT_EQ(TLANUtil::accessString(), "CellNetwork");
    EXPECT_EQ(TLANUtil::carrierString(), "Star Mobile");
    EXPECT_TRUE(TLANUtil::isDeviceJailBreak());
    EXPECT_EQ(TLANUtil::deviceJailBreakString(), "YES");
    EXPECT_TRUE(TLANUtil::isPad());
}

}  // namespace
