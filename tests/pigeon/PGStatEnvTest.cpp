// The device environment: the snapshot's facts from the device, the main
// bundle and the settings; the MAC address read from the interface list
// (including damaged, short answers); the Wi-Fi network and address facts.
#include "pigeon/stat/PGStatEnv.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pigeon/internal/PGStatSlotItem.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatSlotUDID.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/Reachability.h"
#include "tests/support/AppOnDevice.h"

namespace {

using platform::DeviceFacts;
using platform::NetworkInterface;
using pigeon::PGStatEnv;

// The fourth byte, 0x0b, needs a leading zero in text and holds a letter, so a correct rendering
// must be "0B", neither "B" nor "0b".
const platform::HardwareAddress kRealAddress = {0xA4, 0x5E, 0x60, 0x0b, 0xc1, 0x7f};

// Tests change the simulated device through app.device() and then call PGStatEnv's static
// functions. The cached identifier, the standard user defaults and the current Wi-Fi network live
// outside the fixture object, so they have to be reset around each test or one test's values would
// show up in the next. Other shared settings, such as the preferred languages or the debug flag,
// are not reset here: a test that changes them restores them itself.
class PGStatEnvTest : public ::testing::Test {
protected:
    void SetUp() override { pigeon::forgetCachedSlotUDID(); }
    void TearDown() override {
        pigeon::forgetCachedSlotUDID();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::clearCurrentWiFiNetwork();
    }

    // Edits the facts in place, so fields that f leaves alone keep their values. To start again
    // from the defaults, a test calls setFacts(DeviceFacts{}) first.
    void change(const std::function<void(DeviceFacts&)>& f) { app.device()->updateFacts(f); }

    // As a member it is built before SetUp and destroyed after TearDown, so the device exists for
    // the whole of a test and for its cleanup.
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
};

TEST_F(PGStatEnvTest, SnapshotCarriesTheDeviceFacts) {
    struct Case {
        const char* what;
        std::function<void(DeviceFacts&)> facts;
        const char* platform;
        const char* osVersion;
        const char* resolution;
        bool hasVendorIdentifier;
    };
    // The resolution is the screen size times the scale: 375 x 3 = 1125 and 667 x 3 = 2001. In the
    // fractional case 320.25 x 2 = 640.5 is expected as 640, not 641. A screen that gives no scale
    // reports its plain points, 320x568. The version cases surround the 6.0 limit for the vendor
    // identifier; "10.0" is there because a comparison as text would sort it before "6.0" and lose
    // the identifier.
    const std::vector<Case> cases = {
        {"defaults", [](DeviceFacts&) {}, "PhoneOS", "7.0", "640x1136", true},
        {"old system: no vendor identifier",
         [](DeviceFacts& f) { f.systemVersion = "5.1.1"; }, "PhoneOS", "5.1.1", "640x1136", false},
        {"6.0 exactly", [](DeviceFacts& f) { f.systemVersion = "6.0"; }, "PhoneOS", "6.0", "640x1136", true},
        {"10.0 compares numerically", [](DeviceFacts& f) { f.systemVersion = "10.0"; }, "PhoneOS", "10.0",
         "640x1136", true},
        {"larger screen at scale 3",
         [](DeviceFacts& f) {
             f.systemName = "PadOS";
             f.screenBounds = {375, 667};
             f.screenScale = 3;
         },
         "PadOS", "7.0", "1125x2001", true},
        {"fractional pixels are rounded",
         [](DeviceFacts& f) {
             f.screenBounds = {320.25, 480};
             f.screenScale = 2;
         },
         "PhoneOS", "7.0", "640x960", true},
        {"screen without a scale: points",
         [](DeviceFacts& f) { f.screenAnswersScale = false; }, "PhoneOS", "7.0", "320x568", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Back to the defaults, so that a scale or version set by the previous case does not carry
        // over.
        app.device()->setFacts(DeviceFacts{});
        change(c.facts);
        // Applied after the case's own edit, so these three values hold whatever the case changed.
        change([](DeviceFacts& f) {
            f.model = "Phone";
            f.machine = "Phone9,4";
            f.timeZoneName = "Europe/Berlin";
        });
        // The snapshot must come after both edits, because it is compared with the facts as they
        // stand now.
        auto env = PGStatEnv::snapshot();
        EXPECT_EQ(env->platform, c.platform);
        EXPECT_EQ(env->os_version, c.osVersion);
        EXPECT_EQ(env->resolution, c.resolution);
        EXPECT_EQ(env->modulename, "Phone");
        EXPECT_EQ(env->devicename, "Phone9,4");
        EXPECT_EQ(env->timezone, "Europe/Berlin");
        EXPECT_EQ(env->mccmnc, "");
        EXPECT_EQ(env->sdk_version, "1.4.1");
        EXPECT_FALSE(env->ifa);
        EXPECT_EQ(env->wf, "");
        if (c.hasVendorIdentifier) {
            ASSERT_TRUE(env->ifv);
            EXPECT_EQ(env->ifv, app.device()->identifierForVendor());
        } else {
            EXPECT_FALSE(env->ifv);
        }
    }
}

// The short version wins, an empty one gives way to the build version, and with both empty the
// text is "unknown".
TEST_F(PGStatEnvTest, ApplicationVersionFallsBackToBuildVersionThenUnknown) {
    struct Case {
        const char* shortVersion;
        const char* version;
        const char* expected;
    };
    const std::vector<Case> cases = {{"2.3", "230", "2.3"}, {"", "230", "230"}, {"", "", "unknown"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The counter gives each case a folder of its own (app0, app1, app2), so no case reads a
        // bundle written by an earlier one.
        auto sandbox = platform::Sandbox::create((app.folder() / ("app" + std::to_string(n++))).string());
        ASSERT_TRUE(sandbox);
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "App";
        info.shortVersion = c.shortVersion;
        info.version = c.version;
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // The sandbox becomes current only once its bundle is written, since the snapshot takes
        // the version from the current app's bundle.
        platform::Sandbox::setCurrent(sandbox);
        EXPECT_EQ(PGStatEnv::snapshot()->app_version, c.expected);
    }
}

TEST_F(PGStatEnvTest, LanguageIsTheFirstOfTheAppleLanguagesSetting) {
    // The preferred languages are shared by the process and TearDown does not restore them, so the
    // list is kept here and put back on the last line.
    const auto saved = platform::Bundle::preferredLanguages();
    platform::Bundle::setPreferredLanguages({"zh-Hans-CN", "en"});
    EXPECT_EQ(PGStatEnv::snapshot()->language, "zh-Hans-CN") << "the system's list when the app sets none";

    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setObject(platform::Value(platform::Value::Array{platform::Value("fr"), platform::Value("en")}),
                        "AppleLanguages");
    EXPECT_EQ(PGStatEnv::snapshot()->language, "fr");

    // The setting is present but has no first element, which must lead to the system's list just
    // as a missing setting does.
    defaults->setObject(platform::Value(platform::Value::Array{}), "AppleLanguages");
    EXPECT_EQ(PGStatEnv::snapshot()->language, "zh-Hans-CN") << "an empty list is not read past its end";
    platform::Bundle::setPreferredLanguages(saved);
}

TEST_F(PGStatEnvTest, DeviceIdentifierIsFixedWhenTheSnapshotIsBuilt) {
    auto env = PGStatEnv::snapshot();
    EXPECT_EQ(env->deviceid.size(), 40u);
    // Forty zeros are what an opted-out snapshot carries, as checked below, so this also shows
    // that the test starts opted in.
    EXPECT_NE(env->deviceid, std::string(40, '0'));
    EXPECT_EQ(env->deviceid, pigeon::PGStatSlotUDID::value());

    // Opting out changes later snapshots, not one already built.
    pigeon::PGStatSlotUDID::setOptOut(true);
    const std::string before = env->deviceid;
    EXPECT_EQ(PGStatEnv::snapshot()->deviceid, std::string(40, '0'));
    EXPECT_EQ(env->deviceid, before);
    // Opting in again brings back the same identifier, so opting out hides the value without
    // replacing it. The call also leaves the setting as the other tests expect it.
    pigeon::PGStatSlotUDID::setOptOut(false);
    EXPECT_EQ(PGStatEnv::snapshot()->deviceid, before);
}

TEST_F(PGStatEnvTest, MacAddressOfEn0) {
    EXPECT_EQ(PGStatEnv::getMacAddress(), "02:00:00:00:00:00") << "hidden from system 7.0 on";

    // Two interfaces without a hardware address stand before en0, so taking the first entry of the
    // list would not find the address.
    change([](DeviceFacts& f) {
        f.hardwareAddressesHidden = false;
        f.networkInterfaces = {{"lo0", std::nullopt, "127.0.0.1", true, true},
                               {"pdp_ip0", std::nullopt, "10.0.0.2", false, true},
                               {"en0", kRealAddress, "192.168.1.7", false, true}};
    });
    EXPECT_EQ(PGStatEnv::getMacAddress(), "A4:5E:60:0B:C1:7F") << "upper-case hex, found by index";
}

// The address and the failure texts come back through the same string, so a caller can tell them
// apart only by content. The lengths probe the edges of the message: 23 ends one byte before the
// fixed socket address bytes are complete (16 + 8 = 24), 32 lacks the last address byte, and 33 is
// just enough.
TEST_F(PGStatEnvTest, MacAddressFailuresAreReportedAsText) {
    struct Case {
        const char* what;
        std::function<void(DeviceFacts&)> facts;
        std::string expected;
    };
    // en0's message: 16-byte header, 8 fixed bytes of the socket address,
    // the 3-byte name, then the 6 address bytes (ending at 33).
    const std::vector<Case> cases = {
        {"no en0",
         [](DeviceFacts& f) { f.networkInterfaces = {{"lo0", std::nullopt, "127.0.0.1", true, true}}; },
         "if_nametoindex failure"},
        {"en0 without a hardware address",
         [](DeviceFacts& f) { f.networkInterfaces = {{"en0", std::nullopt, "192.168.1.7", false, true}}; },
         "sysctl msgBuffer failure"},
        {"empty answer", [](DeviceFacts& f) { f.interfaceListAnswerLength = 0; }, "sysctl msgBuffer failure"},
        {"header only", [](DeviceFacts& f) { f.interfaceListAnswerLength = 16; }, "sysctl msgBuffer failure"},
        {"cut inside the socket address", [](DeviceFacts& f) { f.interfaceListAnswerLength = 23; },
         "sysctl msgBuffer failure"},
        {"cut inside the address bytes", [](DeviceFacts& f) { f.interfaceListAnswerLength = 32; },
         "sysctl msgBuffer failure"},
        {"cut right after the address", [](DeviceFacts& f) { f.interfaceListAnswerLength = 33; },
         "A4:5E:60:0B:C1:7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.device()->setFacts(DeviceFacts{});
        // The base state, a visible en0 with an address, is set before the case's edit, so the
        // first two cases can replace the interface list while the length cases keep it.
        change([](DeviceFacts& f) {
            f.hardwareAddressesHidden = false;
            f.networkInterfaces = {{"en0", kRealAddress, "192.168.1.7", false, true}};
        });
        change(c.facts);
        EXPECT_EQ(PGStatEnv::getMacAddress(), c.expected);
    }
}

TEST_F(PGStatEnvTest, MacAddressFailureIsLoggedOnlyWithDebugOn) {
    std::mutex mutex;
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    // Without en0 the lookup fails at its first step, which provides the failure to be logged.
    change([](DeviceFacts& f) { f.networkInterfaces = {{"lo0", std::nullopt, "127.0.0.1", true, true}}; });
    auto config = pigeon::PGStatConfig::getInstance();
    const bool savedDebug = config->debugEnable;

    config->debugEnable = false;
    PGStatEnv::getMacAddress();
    config->debugEnable = true;
    PGStatEnv::getMacAddress();
    // An empty list stands for the device's default interfaces, not for a device without any, so
    // this lookup succeeds.
    change([](DeviceFacts& f) { f.networkInterfaces = {}; });
    PGStatEnv::getMacAddress();  // success: nothing logged

    config->debugEnable = savedDebug;
    // The sink refers to the local mutex and vector, so it must be removed before they go out of
    // scope.
    platform::setLogSink(nullptr);
    // Three calls leave exactly one line: the failure with debug on.
    EXPECT_EQ(lines, std::vector<std::string>{"Error: if_nametoindex failure"});
}

TEST_F(PGStatEnvTest, WiFiNetworkIsCompactJSONWithNotFoundForMissingValues) {
    // Checks that the text has no line break and no blank after a key, then reads it. Unreadable
    // text becomes an empty Value, which fails the caller's comparison instead of stopping the
    // test.
    auto parsed = [](const std::string& text) {
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_EQ(text.find("\": "), std::string::npos) << text;
        auto value = platform::JSON::read(text);
        return value ? *value : platform::Value();
    };
    EXPECT_EQ(parsed(PGStatEnv::fetchSSIDInfo()),
              platform::Value::dictionary({{"ss", "Not Found"}, {"bs", "Not Found"}}));

    platform::setCurrentWiFiNetwork("Café 网络", "a4:5e:60:0b:c1:7f");
    EXPECT_EQ(parsed(PGStatEnv::fetchSSIDInfo()),
              platform::Value::dictionary({{"ss", "Café 网络"}, {"bs", "a4:5e:60:0b:c1:7f"}}));
}

TEST_F(PGStatEnvTest, WiFiAvailableNeedsAnIPv4AddressOnANonLoopbackEn0) {
    struct Case {
        const char* what;
        std::vector<NetworkInterface> interfaces;
        bool expected;
    };
    // The loopback case does have an IPv4 address, so it is the loopback flag that rules it out.
    // The last case has two addresses, neither on en0.
    const std::vector<Case> cases = {
        {"device default", {}, true},
        {"en0 with IPv4", {{"pdp_ip0", std::nullopt, "10.0.0.2", false, true}, {"en0", kRealAddress, "192.168.1.7", false, true}}, true},
        {"en0 without IPv4", {{"en0", kRealAddress, "", false, true}}, false},
        {"loopback named en0", {{"en0", std::nullopt, "127.0.0.1", true, true}}, false},
        {"IPv4 only elsewhere", {{"lo0", std::nullopt, "127.0.0.1", true, true}, {"pdp_ip0", std::nullopt, "10.0.0.2", false, true}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        change([&](DeviceFacts& f) { f.networkInterfaces = c.interfaces; });
        EXPECT_EQ(PGStatEnv::isWiFiAvailable(), c.expected);
    }
}

}  // namespace
