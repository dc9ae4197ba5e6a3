// The analytics road end to end, in the client, against the loopback
// analytics service: start-up starts the SDK and the first session's job
// seals and posts the activation envelope; page views are timed; resigning
// active files the session and writes the cache file; after more than the
// send interval the next activation seals the cached records and posts them.
// The service decodes every envelope on its own and checks it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analytics/Tally.h"
#include "analytics/TallyOnlineConfig.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/AnalyticsService.h"

using namespace platform;
using namespace tovaran;
using namespace shelltest;
using devserver::AnalyticsEndpoint;
using devserver::AnalyticsService;

namespace {

// Each case in a process of its own: the client's SDKs are one per process.
TOVARAN_EACH_CASE_APART(AnalyticsRoadTest);

class AnalyticsRoadTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(service.start("127.0.0.1", 0, 0)) << service.error();
        // The client again, now with the analytics service's two hosts.
        ASSERT_TRUE(installClient(*device, server.hostPort(), std::nullopt, std::nullopt,
                                  AnalyticsServiceHosts{service.hostPort(AnalyticsEndpoint::Primary),
                                                        service.hostPort(AnalyticsEndpoint::Fallback)}));
        ASSERT_TRUE(enterClient(device));
    }
    void TearDown() override {
        ShellTest::TearDown();
        service.stop();
    }

    // The envelope files waiting in the SDK's folder.
    size_t envelopeFiles() const {
        const auto folder = std::filesystem::path(Sandbox::current()->cachesDirectory()) / ".tally";
        size_t count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            count += entry.path().filename().string().ends_with("_envelope.log") ? 1 : 0;
        return count;
    }
    // Waits until the service took `count` envelopes and the SDK deleted
    // every file it posted.
    void waitForEnvelopes(size_t count) {
        EXPECT_TRUE(runUntil([&] { return service.envelopeCount() >= count && envelopeFiles() == 0; }))
            << service.envelopeCount() << " envelopes, " << envelopeFiles() << " files";
    }

    AnalyticsService service{AnalyticsService::Options{kTallyAppKey}};
};

TEST_F(AnalyticsRoadTest, ActivationThenTheCachedSessionAfterTheSendInterval) {
    launch();
    waitForEnvelopes(1);
    auto envelopes = service.envelopes();
    ASSERT_EQ(envelopes.size(), 1u);
    {
        const auto& first = envelopes[0];
        EXPECT_TRUE(first.accepted()) << (first.failures.empty() ? "" : first.failures.front());
        EXPECT_EQ(first.serial(), 1);
        ASSERT_TRUE(first.logEntry);
        EXPECT_TRUE(first.logEntry->__isset.activate_msg) << "the first envelope carries the activation";
        EXPECT_FALSE(first.logEntry->id_tracking.journals.empty()) << "and the identifiers' first journals";
        EXPECT_TRUE(first.logEntry->sessions.empty());
    }

    // A page of the road, five seconds on the device's clock.
    analytics::Tally::beginLogPageView("Orders");
    runUntil([] { return false; }, 0.05);
    clock->advance(5);
    analytics::Tally::endLogPageView("Orders");
    ASSERT_TRUE(Application::sharedApplication()->resignActive());
    const auto cacheFile = std::filesystem::path(Sandbox::current()->cachesDirectory()) /
                           (".com.tovaran.seller_tallyCache.plist");
    EXPECT_TRUE(runUntil([&] { return std::filesystem::exists(cacheFile); })) << "the session's cache file";

    // Past the 90-second send interval, the client comes back.
    clock->advance(91);
    ASSERT_TRUE(Application::sharedApplication()->becomeActive());
    waitForEnvelopes(2);
    envelopes = service.envelopes();
    ASSERT_EQ(envelopes.size(), 2u);
    const auto& second = envelopes[1];
    EXPECT_TRUE(second.accepted()) << (second.failures.empty() ? "" : second.failures.front());
    EXPECT_EQ(second.serial(), 2);
    ASSERT_TRUE(second.logEntry);
    EXPECT_FALSE(second.logEntry->__isset.activate_msg) << "the activation goes out once";
    EXPECT_TRUE(second.logEntry->id_tracking.journals.empty()) << "journals stop once one envelope was delivered";
    ASSERT_EQ(second.logEntry->sessions.size(), 1u);
    const auto& session = second.logEntry->sessions[0];
    ASSERT_FALSE(session.pages.empty());
    bool sawOrders = false;
    for (const auto& page : session.pages)
        if (page.page_name == "Orders") {
            sawOrders = true;
            EXPECT_EQ(page.duration, 5000);
        }
    EXPECT_TRUE(sawOrders);
    EXPECT_FALSE(std::filesystem::exists(cacheFile)) << "the cache file is read back at the session start";
    EXPECT_EQ(service.duplicateCount(), 0u);
}

// The client's bundle names the analytics service for the online services
// too: a configuration fetch and an update check reach its primary port and,
// when the primary fails, its fallback port.
TEST_F(AnalyticsRoadTest, OnlineServicesReachTheServiceOfTheClientsBundle) {
    launch();
    waitForEnvelopes(1);
    for (const char* path : {devserver::kAnalyticsConfigPath, devserver::kAnalyticsUpdatePath})
        service.setFormReply(AnalyticsEndpoint::Primary, path, {.status = 500, .body = "{}"});
    service.setFormReply(AnalyticsEndpoint::Fallback, devserver::kAnalyticsConfigPath,
                         {.body = R"({"config_update":"Yes","online_params":{"banner":"on"}})"});
    bool finished = false;
    auto center = NotificationCenter::defaultCenter();
    center->addObserver(
        analytics::kTallyOnlineConfigDidFinishedNotification, nullptr,
        [&finished](const Notification&) { finished = true; }, this);
    analytics::Tally::updateOnlineConfig();
    analytics::Tally::checkUpdate();
    EXPECT_TRUE(runUntil([&] {
        return finished && service.formRequests(devserver::kAnalyticsUpdatePath).size() == 2;
    }));
    center->removeObserver(this);
    EXPECT_EQ(analytics::Tally::getConfigParams(std::string("banner")), "on");
    for (const char* path : {devserver::kAnalyticsConfigPath, devserver::kAnalyticsUpdatePath}) {
        SCOPED_TRACE(path);
        const auto requests = service.formRequests(path);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].endpoint, AnalyticsEndpoint::Primary);
        EXPECT_EQ(requests[1].endpoint, AnalyticsEndpoint::Fallback);
        const auto* json = requests[1].json.asDictionary();
        ASSERT_TRUE(json);
        EXPECT_EQ(json->at("appkey"), Value(kTallyAppKey));
    }
}

}  // namespace
