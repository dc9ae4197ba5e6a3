// The report scheduling's and the upload worker's tests share this set-up:
// the client's sandbox with its bundle (which names the log hosts), a device
// of its own, the device clock standing still, an empty analytics directory,
// empty settings and the SDK's singletons as a fresh start leaves them, with a
// serial sendLogQueue of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallySession.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Clock.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/OperationQueue.h"
#include "tests/support/TestSupport.h"

namespace analytics::testing {

// The device clock's reading during a test: whole seconds.
inline constexpr double kTestNow = 1700000000.0;

class TallyJobFixture : public ::testing::Test {
protected:
    // The analytics directory is worked out once per process, so the client's
    // home is one folder for the process, emptied for every test.
    static const std::filesystem::path& processHome() {
        static testsupport::TempDir tmp;
        return tmp.path();
    }

    // The client's bundle; a test adds keys (the log hosts) before SetUp.
    virtual platform::AppBundleInfo bundleInfo() {
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "Seller";
        return info;
    }

    void SetUp() override {
        platform::UserDefaults::resetStandardUserDefaults();
        std::filesystem::remove_all(processHome() / "client");
        sandbox = platform::Sandbox::create((processHome() / "client").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), bundleInfo()));
        platform::Sandbox::setCurrent(sandbox);
        device = platform::Device::createTemporary();
        ASSERT_TRUE(device);
        platform::Device::setCurrent(device);
        platform::Clock::setCurrent(clock);

        directory = TallyUtility::tallyDirectory();
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);

        auto job = TallyJob::sharedInstance();
        job->latency = 0;
        job->latency_sdk = 0;
        job->jobRunning = false;
        TallyJob::setRandomSource(nullptr);
        auto session = TallySession::sharedInstance();
        session->sessionStatus = 1;
        session->appInBackGround = false;
        session->appBeKilling = false;
        auto app = TallyApp::sharedInstance();
        app->logSendInterval = 90.0;
        app->backgroundTaskEnabled = false;
        app->appid = std::optional<std::string>();
        app->appVersion = std::optional<std::string>();
        setPolicy(1);
        auto internal = TallyInternal::sharedInstance();
        internal->removeCacheData();
        internal->tmpContainer.clear();
        queue = std::make_shared<platform::OperationQueue>("sendLogQueue");
        queue->setMaxConcurrentOperationCount(1);
        internal->sendLogQueue = queue;
    }

    void TearDown() override {
        queue->setSuspended(false);
        queue->waitUntilAllOperationsAreFinished();
        TallyJob::setRandomSource(nullptr);
        TallyJob::sharedInstance()->jobRunning = false;
        TallyJob::sharedInstance()->latency = 0;
        TallySession::sharedInstance()->appInBackGround = false;
        TallyApp::sharedInstance()->backgroundTaskEnabled = true;
        TallyInternal::sharedInstance()->removeCacheData();
        std::filesystem::remove_all(directory);
        platform::Clock::setCurrent(nullptr);
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Device::setCurrent(nullptr);
        platform::Sandbox::setCurrent(nullptr);
    }

public:
    // The report policy as the online configuration stores it (unchecked).
    static void setPolicy(int policy) { TallyConfig::setConfigure(platform::Value(policy), kTallyReportPolicyKey); }
    // The last post attempt, that many seconds before now.
    void setLastPost(double secondsAgo) {
        TallyConfig::setConfigure(platform::Value(kTestNow - secondsAgo), kTallyLastPostIntervalKey);
    }
    static void setDefcon(int level) { TallyConfig::setConfigure(platform::Value(level), kTallyDefconKey); }
    static int storedInt(const char* key) {
        auto value = TallyConfig::configureWithKey(key);
        return value ? value->intValue() : 0;
    }

    // An envelope file of the bytes made `age` seconds before the device
    // clock's now. Birth times cannot be set: the modification date is moved
    // to that moment, and the creation date the SDK reads follows it (the
    // device clock stands before the real one).
    std::string writeEnvelope(const std::string& name, const std::string& bytes, double age = 60) {
        const std::string path = directory + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_TRUE(platform::FileManager::defaultManager().setModificationDate(
            path, platform::Date::fromUnixTime(clock->now().timeIntervalSince1970() - age)));
        return path;
    }
    static bool exists(const std::string& path) { return std::filesystem::exists(path); }

protected:
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(kTestNow));
    std::shared_ptr<platform::Sandbox> sandbox;
    std::shared_ptr<platform::Device> device;
    std::shared_ptr<platform::OperationQueue> queue;
    std::string directory;
};

}  // namespace analytics::testing
