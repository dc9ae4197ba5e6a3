// The sandbox of the analytics tests that touch the SDK's files. The
// analytics directory is worked out once per process (TallyUtility), so the
// tests of one program share one sandbox: the client's, made on first use and
// removed as the process exits.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Clock.h"
#include "platform/files/Bundle.h"
#include "platform/files/UserDefaults.h"
#include "platform/files/Sandbox.h"
#include "tests/support/TestSupport.h"

namespace tallytest {

inline std::shared_ptr<platform::Sandbox> processSandbox() {
    static testsupport::TempDir tmp;
    static std::shared_ptr<platform::Sandbox> sandbox = [] {
        auto made = platform::Sandbox::create((tmp.path() / "client").string());
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "Seller";
        if (made && !platform::Bundle::writeAppBundle(made->bundlePath(), info)) made = nullptr;
        return made;
    }();
    return sandbox;
}

// The envelope tests' fixture: the shared sandbox with an empty analytics
// directory, none of the envelope's settings, an app key, the encrypt switch
// off and a manual clock.
class EnvelopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = processSandbox();
        ASSERT_TRUE(sandbox);
        platform::Sandbox::setCurrent(sandbox);
        platform::UserDefaults::resetStandardUserDefaults();
        for (const char* key : {analytics::kTallySignatureKey, analytics::kTallySerialNumKey,
                                analytics::kTallyImprintKey}) {
            analytics::TallyConfig::removeConfigureWithKey(key);
        }
        directory = analytics::TallyUtility::tallyDirectory();
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        platform::Clock::setCurrent(clock);
        analytics::TallyApp::sharedInstance()->appid.set(std::string("5a1b2c3d4e5f601122334455"));
        analytics::TallyApp::sharedInstance()->encryptEnabled = false;
    }
    void TearDown() override {
        analytics::TallyApp::sharedInstance()->encryptEnabled = false;
        analytics::TallyApp::sharedInstance()->appid.set(std::nullopt);
        platform::Clock::setCurrent(nullptr);
        std::filesystem::remove_all(directory);
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Sandbox::setCurrent(nullptr);
    }

    std::shared_ptr<platform::Sandbox> sandbox;
    std::string directory;
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000.25));
};

}  // namespace tallytest
