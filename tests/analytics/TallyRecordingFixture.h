// A sandboxed device with the analytics SDK's process-wide state reset: the
// central state's lists and tables, the session flags, the settings'
// switches, the location, the shared application; the platform log captured
// in `lines`, the clock a ManualClock. Tests set the session state they need
// and run the queued work items with drain().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallySession.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

namespace analytics::testing {

class TallyRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox = platform::Sandbox::create((tmp.path() / "client").string());
        ASSERT_TRUE(sandbox);
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "Seller";
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Application::resetSharedApplication();
        clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000.0));
        platform::Clock::setCurrent(clock);
        drain();
        resetState();
        platform::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override {
        drain();
        platform::NotificationCenter::defaultCenter()->removeObserver(this);
        resetState();
        TallyJob::sharedInstance()->jobRunning = false;
        platform::Application::resetSharedApplication();
        platform::Clock::setCurrent(nullptr);
        platform::setLogSink(nullptr);
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Sandbox::setCurrent(nullptr);
    }

    static void resetState() {
        auto internal = TallyInternal::sharedInstance();
        for (auto* list : {&internal->terminates, &internal->events, &internal->errors, &internal->ekv,
                           &internal->tmpContainer})
            list->clear();
        internal->pageItems.clear();
        internal->pageItemsHash.clear();
        internal->eventBeginTimes.clear();
        internal->ekvBeginTimes.clear();
        internal->sessionID = "session-0";
        auto session = TallySession::sharedInstance();
        session->appInBackGround = false;
        session->appBeKilling = false;
        session->appCrashed = false;
        session->sessionStatus = 0;
        session->lastLaunchTime = platform::Date::now().timeIntervalSince1970();
        // Not started: no observers, no key, the default channel and switches.
        platform::NotificationCenter::defaultCenter()->removeObserver(session.get());
        session->observerRegistered = false;
        TallyApp::setCrashReportEnabled(false);
        auto settings = TallyApp::sharedInstance();
        settings->crashReportEnabled = true;
        settings->appid = std::nullopt;
        settings->channel = std::string("App Store");
        settings->logEnabled = false;
        settings->backgroundTaskEnabled = true;
        settings->backgroundTaskIdentifier = 0;
        TallyLocation::sharedInstance()->take();
        // The scheduling stays out of the way: as while a worker runs, no
        // job is started (it would seal the lists these tests look at).
        TallyJob::sharedInstance()->jobRunning = true;
    }

    // A session in the foreground: records go to their own lists.
    static void activeSession() {
        TallySession::sharedInstance()->sessionStatus = 1;
        TallySession::sharedInstance()->appInBackGround = false;
    }

    // Runs the work items queued so far (they run in order on the main loop).
    void drain() {
        bool done = false;
        platform::RunLoop::main()->perform([&] { done = true; });
        ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return done; }, 10));
    }

    size_t countLines(std::string_view prefix) const {
        size_t n = 0;
        for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
        return n;
    }

    testsupport::TempDir tmp;
    std::shared_ptr<platform::Sandbox> sandbox;
    std::shared_ptr<platform::ManualClock> clock;
    std::vector<std::string> lines;
};

}  // namespace analytics::testing
