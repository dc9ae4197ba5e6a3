// Online configuration, the advertising URL and the update check against the
// loopback analytics service (named by the client's bundle): the requests as
// the service reads them, the replies stored, the fallback port, requests
// made before the application key, the update alert and its store button,
// and the delegate with its selector.
#include "analytics/TallyCheckUpdate.h"
#include "analytics/TallyOnlineConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/Tally.h"
#include "analytics/TallyHosts.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyFormPost.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallySession.h"
#include "platform/core/Clock.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/Alert.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/AnalyticsService.h"

using namespace analytics;
using devserver::AnalyticsEndpoint;
using devserver::kAnalyticsAdPath;
using devserver::kAnalyticsConfigPath;
using devserver::kAnalyticsUpdatePath;
using platform::Value;

namespace {

constexpr const char* kAppKey = "5a1b2c3d4e5f601122334455";
constexpr const char* kStoreScheme = "shopstore";

Value json(const char* text) {
    auto value = platform::JSON::read(std::string_view(text));
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

platform::Data textBytes(std::string_view text) { return platform::Data(text.begin(), text.end()); }

// Every setting the online configuration reads or writes.
const char* const kConfigKeys[] = {kTallyReportPolicyKey, kTallyReportIntervalKey, kTallyAdRequestKey,
                                   kTallyLastConfigTimeKey, kTallyOnlineParamsKey};

std::optional<Value> stored(const char* key) { return TallyConfig::configureWithKey(key); }

// A delegate that keeps what its selectors were called with.
class RecordingUpdateDelegate : public TallyUpdateDelegate {
public:
    void performSelector(const std::string& selector, const TLANJsonDictionary& info) override {
        calls.push_back({selector, info});
    }
    struct Call {
        std::string selector;
        TLANJsonDictionary info;
    };
    std::vector<Call> calls;
};

class TallyOnlineConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start()) << service.error();
        device = platform::Device::create((tmp.path() / "device").string());
        ASSERT_TRUE(device);
        platform::Device::setCurrent(device);
        platform::Application::resetSharedApplication();
        platform::Application::clearOpenedURLs();
        ASSERT_TRUE(device->installApp(testsupport::appBundleInfo("com.platform.store", {kStoreScheme})));
        enterSandbox("client", service.hostPort(AnalyticsEndpoint::Primary));
        platform::Clock::setCurrent(clock);
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(linesMutex);
            lines.emplace_back(line);
        });
        TallyApp::setLogEnabled(true);
        TallyApp::sharedInstance()->appid.set(std::nullopt);
        platform::NotificationCenter::defaultCenter()->addObserver(
            kTallyOnlineConfigDidFinishedNotification, nullptr,
            [this](const platform::Notification& notification) {
                EXPECT_TRUE(platform::RunLoop::isMainThread());
                EXPECT_EQ(notification.object, TallyOnlineConfig::sharedInstance().get());
                finished.push_back(notification.userInfo);
            },
            this);
    }
    void TearDown() override {
        // Nothing of this test may still be under way when the next case starts.
        settle();
        platform::AlertView::dismissAllVisible();
        platform::NotificationCenter::defaultCenter()->removeObserver(this);
        TallyApp::setLogEnabled(false);
        platform::setLogSink(nullptr);
        platform::Clock::setCurrent(nullptr);
        service.stop();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Sandbox::setCurrent(nullptr);
        platform::Application::resetSharedApplication();
        platform::Device::setCurrent(nullptr);
    }

    // A fresh client sandbox whose bundle names the service's ports as the
    // online services' hosts (the primary ones as `primaryHost`), with the
    // strings table given.
    void enterSandbox(const std::string& name, const std::string& primaryHost,
                      const std::optional<std::string>& strings = std::nullopt) {
        auto sandbox = platform::Sandbox::create((tmp.path() / name).string());
        ASSERT_TRUE(sandbox);
        platform::AppBundleInfo info = testsupport::appBundleInfo("com.tovaran.seller", {});
        info.version = "1.4.2";
        const std::string fallback = service.hostPort(AnalyticsEndpoint::Fallback);
        info.extraKeys[kTallyConfigHostInfoKey] = Value(primaryHost);
        info.extraKeys[kTallyConfigFallbackHostInfoKey] = Value(fallback);
        info.extraKeys[kTallyUpdateHostInfoKey] = Value(primaryHost);
        info.extraKeys[kTallyUpdateFallbackHostInfoKey] = Value(fallback);
        info.extraKeys[kTallyAdHostInfoKey] = Value(service.hostPort(AnalyticsEndpoint::Primary));
        if (strings) info.resources["en.lproj/Localizable.strings"] = textBytes(*strings);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
        platform::UserDefaults::resetStandardUserDefaults();
        sandboxes.push_back(sandbox);
    }

    // The key arrives, as the SDK's start hands it over.
    static void giveAppKey() {
        TallyApp::sharedInstance()->appid.set(std::string(kAppKey));
        platform::NotificationCenter::defaultCenter()->post(kTallyGotAppkeyNotification);
    }

    // Forgets every setting of the online configuration and puts the
    // settings' policy and interval back.
    static void forgetSettings() {
        for (const char* key : kConfigKeys) TallyConfig::removeConfigureWithKey(key);
        TallyApp::sharedInstance()->setReportPolicy(1);
        TallyApp::sharedInstance()->logSendInterval = 90.0;
    }

    // Runs the main thread until the configuration queue is idle and what it
    // handed to the main queue has run.
    static void settle() {
        auto queue = TallyInternal::sharedInstance()->otherQueue;
        ASSERT_TRUE(testsupport::runUntil([&] { return queue->operationCount() == 0; }));
        bool reached = false;
        platform::DispatchQueue::main()->async([&reached] { reached = true; });
        ASSERT_TRUE(testsupport::runUntil([&reached] { return reached; }));
    }

    // One configuration fetch through the facade, up to its notification.
    void fetchConfig() {
        const size_t before = finished.size();
        Tally::updateOnlineConfig();
        ASSERT_TRUE(testsupport::runUntil([&] { return finished.size() > before; }));
        settle();
    }

    bool logged(const std::string& line) {
        std::lock_guard lock(linesMutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    static std::string requestTime() { return TLANUtil::timeString(); }

    testsupport::TempDir tmp;
    devserver::AnalyticsService service;
    std::shared_ptr<platform::Device> device;
    std::vector<std::shared_ptr<platform::Sandbox>> sandboxes;
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000.0));
    std::mutex linesMutex;
    std::vector<std::string> lines;
    // The details of each "OnlineConfigDidFinishedNotification", in order.
    std::vector<Value> finished;
};

// --- The requests --------------------------------------------------------------

// Each service's request dictionary as the loopback service decodes it from
// the form body, with the stored values the configuration request carries
// only when they are stored.
TEST_F(TallyOnlineConfigTest, RequestsCarryTheirDictionariesAsFormContent) {
    giveAppKey();
    const std::string package = TLANUtil::appPackageNameString();
    const std::string slot = TLANUtil::slotUDIDString();
    const std::string osVersion = TLANUtil::osVersionString();

    // Nothing stored: "ad_request" 1, neither policy nor time.
    fetchConfig();
    // Stored values go back as they were stored.
    TallyConfig::setConfigure(Value(uint64_t(6)), kTallyReportPolicyKey);
    TallyConfig::setConfigure(Value("2026-12-01 10:00:00"), kTallyLastConfigTimeKey);
    TallyConfig::setConfigure(Value(int64_t(3)), kTallyAdRequestKey);
    service.setFormReply(kAnalyticsConfigPath,
                         {.body = R"({"ad_request":3,"config_update":"No","report_policy":6})"});
    fetchConfig();
    Tally::checkUpdate();
    settle();
    EXPECT_EQ(Tally::getAdURL(), "");

    const Value config = Value(Value::Dictionary{
        {"package", Value(package)},
        {"sdk_version", Value("3.4.8")},
        {"appkey", Value(kAppKey)},
        {"sdk_type", Value("iOS")},
        {"type", Value("online_config")},
        {"channel", Value("App Store")},
        {"time", Value(requestTime())},
    });
    Value::Dictionary first = *config.asDictionary();
    first["ad_request"] = Value(int64_t(1));
    Value::Dictionary second = *config.asDictionary();
    second["ad_request"] = Value(int64_t(3));
    second["report_policy"] = Value(int64_t(6));
    second["last_config_time"] = Value("2026-12-01 10:00:00");
    Value::Dictionary ad{
        {"appkey", Value(kAppKey)},
        {"device_id", Value(slot)},
        {"mc", Value("02:00:00:00:00:00")},
        {"os_version", Value(osVersion)},
        {"sdk_type", Value("iOS")},
        {"sdk_version", Value("3.4.8")},
        {"channel", Value("App Store")},
        {"ad_request", Value(int64_t(3))},
        {"protocol_version", Value("1")},
    };
    // The advertising identifier goes only when there is one.
    if (const std::string aid = TLANUtil::idfa(); !aid.empty()) ad["aid"] = Value(aid);

    struct Case {
        const char* name;
        const char* path;
        size_t index;
        Value expected;
    };
    const Case cases[] = {
        {"configuration, nothing stored", kAnalyticsConfigPath, 0, Value(first)},
        {"configuration, values stored", kAnalyticsConfigPath, 1, Value(second)},
        {"configuration before the advertising URL", kAnalyticsConfigPath, 2, Value(second)},
        {"update check",
         kAnalyticsUpdatePath,
         0,
         Value(Value::Dictionary{
             {"package", Value(package)},
             {"current_version", Value("1.4.2")},
             {"appkey", Value(kAppKey)},
             {"sdk_type", Value("iOS")},
             {"sdk_version", Value("3.4.8")},
             {"type", Value("update")},
             {"time", Value(requestTime())},
             {"channel", Value("App Store")},
         })},
        {"advertising URL", kAnalyticsAdPath, 0, Value(ad)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto requests = service.formRequests(c.path);
        ASSERT_GT(requests.size(), c.index);
        const auto& request = requests[c.index];
        EXPECT_EQ(request.endpoint, AnalyticsEndpoint::Primary);
        EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
        ASSERT_EQ(request.body.rfind("content=", 0), 0u) << request.body;
        EXPECT_EQ(request.json, c.expected) << request.body;
    }
    EXPECT_EQ(service.formRequests(kAnalyticsConfigPath).size(), 3u);
    EXPECT_EQ(service.formRequests(kAnalyticsUpdatePath).size(), 1u);
    EXPECT_EQ(service.formRequests(kAnalyticsAdPath).size(), 1u);
}

// --- Storing a configuration reply -----------------------------------------------

// What a reply leaves in the settings store and the settings, from the same
// stored state each time: "Yes" takes the parameters and their time, "No"
// keeps them; policy and interval go through the settings' checks; values of
// an unexpected JSON type are ignored, and a reply that is no JSON object
// reads as one without keys. The notification carries the stored parameters.
TEST_F(TallyOnlineConfigTest, RepliesAreStoredAsTheirKeysAsk) {
    giveAppKey();
    struct Case {
        const char* name;
        const char* reply;
        // Expected afterwards; the stored state before is policy 6,
        // interval 300, "ad_request" 0, parameters {"old":"1"} of time "t0".
        int32_t policy;
        std::optional<Value> storedPolicy;
        double interval;
        std::optional<Value> adRequest;
        const char* params;
        std::optional<Value> time;
    };
    const Case cases[] = {
        {"config_update Yes",
         R"({"report_policy":1,"report_interval":600,"ad_request":2,"config_update":"Yes",)"
         R"("last_config_time":"t1","online_params":{"banner":"on","n":3}})",
         1, Value(int64_t(1)), 600, Value(int64_t(2)), R"({"banner":"on","n":3})", Value("t1")},
        {"config_update No keeps the parameters",
         R"({"report_policy":1,"report_interval":120,"ad_request":0,"config_update":"No",)"
         R"("last_config_time":"t1","online_params":{"new":"2"}})",
         1, Value(int64_t(1)), 120, Value(int64_t(0)), R"({"old":"1"})", Value("t0")},
        {"config_update other than exactly Yes", R"({"config_update":"yes","online_params":{"new":"2"}})", 6,
         Value(int64_t(6)), 300, std::nullopt, R"({"old":"1"})", Value("t0")},
        {"policy checked, interval clamped", R"({"report_policy":7,"report_interval":5})", 1, Value(int64_t(1)), 90,
         std::nullopt, R"({"old":"1"})", Value("t0")},
        {"policy and interval with fractions", R"({"report_policy":6.7,"report_interval":150.9})", 6,
         Value(int64_t(6)), 150, std::nullopt, R"({"old":"1"})", Value("t0")},
        {"a huge policy", R"({"report_policy":1e30})", 1, Value(int64_t(1)), 300, std::nullopt, R"({"old":"1"})",
         Value("t0")},
        {"values of unexpected types",
         R"({"report_policy":"1","report_interval":[600],"ad_request":{"a":1},"config_update":"Yes",)"
         R"("last_config_time":"t1","online_params":["new"]})",
         6, Value(int64_t(6)), 300, std::nullopt, R"({"old":"1"})", Value("t0")},
        {"a policy of true and an interval of null", R"({"report_policy":true,"report_interval":null})", 6,
         Value(int64_t(6)), 300, std::nullopt, R"({"old":"1"})", Value("t0")},
        {"Yes without a time keeps the stored one", R"({"config_update":"Yes","online_params":{"new":"2"}})", 6,
         Value(int64_t(6)), 300, std::nullopt, R"({"new":"2"})", Value("t0")},
        {"Yes with a null time keeps the stored one",
         R"({"config_update":"Yes","last_config_time":null,"online_params":{"new":"2"}})", 6, Value(int64_t(6)), 300,
         std::nullopt, R"({"new":"2"})", Value("t0")},
        {"an ad_request as text", R"({"ad_request":"0"})", 6, Value(int64_t(6)), 300, Value("0"), R"({"old":"1"})",
         Value("t0")},
        {"a list", R"([1,{"report_policy":1}])", 6, Value(int64_t(6)), 300, std::nullopt, R"({"old":"1"})",
         Value("t0")},
        {"not JSON", "<html>sign in</html>", 6, Value(int64_t(6)), 300, std::nullopt, R"({"old":"1"})", Value("t0")},
        {"empty", "", 6, Value(int64_t(6)), 300, std::nullopt, R"({"old":"1"})", Value("t0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forgetSettings();
        TallyApp::sharedInstance()->setReportPolicy(6);
        TallyConfig::setConfigure(Value(uint64_t(6)), kTallyReportPolicyKey);
        TallyApp::setLogSendInterval(300);
        TallyConfig::setConfigure(Value(int64_t(0)), kTallyAdRequestKey);
        TallyConfig::setConfigure(json(R"({"old":"1"})"), kTallyOnlineParamsKey);
        TallyConfig::setConfigure(Value("t0"), kTallyLastConfigTimeKey);
        service.setFormReply(kAnalyticsConfigPath, {.body = c.reply});

        fetchConfig();
        EXPECT_EQ(TallyApp::sharedInstance()->reportPolicy(), c.policy);
        EXPECT_EQ(stored(kTallyReportPolicyKey), c.storedPolicy);
        EXPECT_EQ(TallyApp::sharedInstance()->logSendInterval, c.interval);
        EXPECT_EQ(stored(kTallyAdRequestKey), c.adRequest);
        EXPECT_EQ(stored(kTallyOnlineParamsKey), json(c.params));
        EXPECT_EQ(stored(kTallyLastConfigTimeKey), c.time);
        ASSERT_FALSE(finished.empty());
        EXPECT_EQ(finished.back(), json(c.params));
        EXPECT_EQ(Tally::getConfigParams(), *json(c.params).asDictionary());
    }
}

// The facade's parameter reads: the dictionary, and each value's text.
TEST_F(TallyOnlineConfigTest, ParametersAreReadByKey) {
    EXPECT_EQ(Tally::getConfigParams(), std::nullopt);
    EXPECT_EQ(Tally::getConfigParams(std::string("banner")), std::nullopt);
    TallyConfig::setConfigure(json(R"({"banner":"on","n":3})"), kTallyOnlineParamsKey);
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {{"banner", "on"}, {"n", "3"}, {"missing", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(Tally::getConfigParams(c.key), c.expected) << c.key.value_or("(none)");
}

// --- Fallback ----------------------------------------------------------------------

// The primary answering with an error status, or not listening at all, sends
// the request to the fallback port, whose reply is stored; the update check
// likewise shows the fallback's alert.
TEST_F(TallyOnlineConfigTest, PrimaryDownThenFallback) {
    // A port that was just listened on and is closed now.
    devserver::AnalyticsService closed;
    ASSERT_TRUE(closed.start()) << closed.error();
    const std::string closedHost = closed.hostPort();
    closed.stop();
    struct Case {
        const char* name;
        bool refused;  // the primary does not listen; else it answers 500
    };
    const Case cases[] = {{"500 on the primary", false}, {"nothing listening on the primary", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enterSandbox(c.refused ? "refused" : "error", c.refused ? closedHost : service.hostPort());
        service.clear();
        giveAppKey();
        platform::AlertView::dismissAllVisible();
        service.setFormReply(AnalyticsEndpoint::Primary, kAnalyticsConfigPath, {.status = 500, .body = "{}"});
        service.setFormReply(AnalyticsEndpoint::Fallback, kAnalyticsConfigPath,
                             {.body = R"({"config_update":"Yes","online_params":{"from":"fallback"}})"});
        service.setFormReply(AnalyticsEndpoint::Primary, kAnalyticsUpdatePath, {.status = 500, .body = "{}"});
        service.setFormReply(AnalyticsEndpoint::Fallback, kAnalyticsUpdatePath,
                             {.body = R"({"update":"YES","version":"2.0"})"});

        fetchConfig();
        EXPECT_EQ(stored(kTallyOnlineParamsKey), json(R"({"from":"fallback"})"));
        EXPECT_EQ(finished.back(), json(R"({"from":"fallback"})"));
        Tally::checkUpdate();
        ASSERT_TRUE(testsupport::runUntil([] { return !platform::AlertView::visibleAlertViews().empty(); }));
        EXPECT_EQ(platform::AlertView::visibleAlertViews().front()->title, "有可用的新版本2.0");

        for (const char* path : {kAnalyticsConfigPath, kAnalyticsUpdatePath}) {
            const auto requests = service.formRequests(path);
            ASSERT_EQ(requests.size(), c.refused ? 1u : 2u) << path;
            EXPECT_EQ(requests.back().endpoint, AnalyticsEndpoint::Fallback);
            if (!c.refused) EXPECT_EQ(requests.front().endpoint, AnalyticsEndpoint::Primary);
        }
        settle();
    }
}

// Both ports failing store nothing and show nothing; the notification still
// carries the parameters stored before.
TEST_F(TallyOnlineConfigTest, BothDownKeepsTheStoredParameters) {
    giveAppKey();
    TallyConfig::setConfigure(json(R"({"kept":"1"})"), kTallyOnlineParamsKey);
    TallyConfig::setConfigure(Value(int64_t(0)), kTallyAdRequestKey);
    for (const char* path : {kAnalyticsConfigPath, kAnalyticsUpdatePath}) {
        service.setFormReply(path, {.status = 503, .body = R"({"update":"YES","config_update":"Yes"})"});
    }
    auto delegate = std::make_shared<RecordingUpdateDelegate>();
    fetchConfig();
    EXPECT_EQ(finished.back(), json(R"({"kept":"1"})"));
    EXPECT_EQ(stored(kTallyAdRequestKey), Value(int64_t(0)));
    Tally::checkUpdate();
    settle();
    EXPECT_TRUE(platform::AlertView::visibleAlertViews().empty());
    for (const char* path : {kAnalyticsConfigPath, kAnalyticsUpdatePath}) {
        const auto requests = service.formRequests(path);
        ASSERT_EQ(requests.size(), 2u) << path;
        EXPECT_EQ(requests[0].endpoint, AnalyticsEndpoint::Primary);
        EXPECT_EQ(requests[1].endpoint, AnalyticsEndpoint::Fallback);
    }
}

// --- Before the key ----------------------------------------------------------------

// A request made before the key runs once the key arrives; a second one
// before that cancels it; one made after the key runs at once. For the
// configuration and the update check alike.
TEST_F(TallyOnlineConfigTest, RequestsBeforeTheKeyWaitForItAndToggle) {
    struct Case {
        const char* name;
        const char* path;
        void (*request)();
        int before;  // requests before the key
        size_t expected;
    };
    const Case cases[] = {
        {"configuration once", kAnalyticsConfigPath, [] { Tally::updateOnlineConfig(); }, 1, 1},
        {"configuration twice", kAnalyticsConfigPath, [] { Tally::updateOnlineConfig(); }, 2, 0},
        {"configuration three times", kAnalyticsConfigPath, [] { Tally::updateOnlineConfig(); }, 3, 1},
        {"update once", kAnalyticsUpdatePath, [] { Tally::checkUpdate(); }, 1, 1},
        {"update twice", kAnalyticsUpdatePath, [] { Tally::checkUpdate(); }, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TallyApp::sharedInstance()->appid.set(std::nullopt);
        service.clear();
        for (int i = 0; i < c.before; ++i) c.request();
        settle();
        EXPECT_TRUE(service.formRequests(c.path).empty());
        giveAppKey();
        settle();
        EXPECT_EQ(service.formRequests(c.path).size(), c.expected);
        // The flag is spent: a second key runs nothing more.
        giveAppKey();
        settle();
        EXPECT_EQ(service.formRequests(c.path).size(), c.expected);
        EXPECT_FALSE(TallyOnlineConfig::sharedInstance()->updateOnlineConfigJobFlag());
        EXPECT_FALSE(TallyCheckUpdate::sharedInstance()->checkUpdateJobFlag());
    }
}

// getAdURL before the SDK is started logs the hint (whatever the log switch
// says), answers "" and sends nothing.
TEST_F(TallyOnlineConfigTest, AdURLBeforeStartLogsTheHint) {
    TallyApp::setLogEnabled(false);
    EXPECT_EQ(Tally::getAdURL(), "");
    EXPECT_TRUE(logged("TLLOG: 请在 [Tally startWithAppkey:] 之后调用 [Tally getAdURL]"));
    settle();
    EXPECT_TRUE(service.formRequests(kAnalyticsConfigPath).empty());
    EXPECT_TRUE(service.formRequests(kAnalyticsAdPath).empty());
    EXPECT_TRUE(finished.empty());
}

// --- The advertising URL -----------------------------------------------------------

// getAdURL fetches the configuration on the calling thread and then, unless
// "ad_request" is below 1, the advertising URL: the first of "ad_urls" when
// "status" is 0 and "count" above 0; "" otherwise, also for values of an
// unexpected type. updateOnlineConfig alone never asks for it.
TEST_F(TallyOnlineConfigTest, AdvertisingURLFromStatusCountAndList) {
    giveAppKey();
    struct Case {
        const char* name;
        const char* config;  // the configuration reply
        int adStatus;        // the advertising route's HTTP status
        const char* ad;      // its reply
        bool asked;          // the advertising route was asked
        const char* expected;
    };
    const char* const good = R"({"status":0,"count":2,"ad_urls":["http://ads.example/1","http://ads.example/2"]})";
    const Case cases[] = {
        {"status 0 and a count", "{}", 200, good, true, "http://ads.example/1"},
        {"ad_request 1 in the reply", R"({"ad_request":1})", 200, good, true, "http://ads.example/1"},
        {"ad_request 0 in the reply", R"({"ad_request":0})", 200, good, false, ""},
        {"ad_request -1 as text", R"({"ad_request":"-1"})", 200, good, false, ""},
        {"count 0", "{}", 200, R"({"status":0,"count":0,"ad_urls":["http://ads.example/1"]})", true, ""},
        {"status 1", "{}", 200, R"({"status":1,"count":1,"ad_urls":["http://ads.example/1"]})", true, ""},
        {"status as text", "{}", 200, R"({"status":"0","count":1,"ad_urls":["http://ads.example/1"]})", true, ""},
        {"count as text", "{}", 200, R"({"status":0,"count":"1","ad_urls":["http://ads.example/1"]})", true, ""},
        {"ad_urls a text", "{}", 200, R"({"status":0,"count":1,"ad_urls":"http://ads.example/1"})", true, ""},
        {"ad_urls not all texts", "{}", 200, R"({"status":0,"count":1,"ad_urls":["http://ads.example/1",2]})", true,
         ""},
        {"ad_urls starting with a number", "{}", 200, R"({"status":0,"count":1,"ad_urls":[1]})", true, ""},
        {"ad_urls empty", "{}", 200, R"({"status":0,"count":1,"ad_urls":[]})", true, ""},
        {"ad_urls missing", "{}", 200, R"({"status":0,"count":1})", true, ""},
        {"a list", "{}", 200, R"([{"status":0}])", true, ""},
        {"not JSON", "{}", 200, "<html></html>", true, ""},
        {"an error status", "{}", 500, good, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear();
        TallyConfig::removeConfigureWithKey(kTallyAdRequestKey);
        service.setFormReply(kAnalyticsConfigPath, {.body = c.config});
        service.setFormReply(kAnalyticsAdPath, {.status = c.adStatus, .body = c.ad});
        // A URL from before that a failed request must not leave behind.
        TallyOnlineConfig::sharedInstance()->setAdURL("http://ads.example/old");
        const size_t before = finished.size();
        EXPECT_EQ(Tally::getAdURL(), c.expected);
        EXPECT_EQ(service.formRequests(kAnalyticsConfigPath).size(), 1u);
        EXPECT_EQ(service.formRequests(kAnalyticsAdPath).size(), c.asked ? 1u : 0u);
        // The finish notification comes on the main thread all the same.
        ASSERT_TRUE(testsupport::runUntil([&] { return finished.size() > before; }));
    }

    // A configuration fetch on its own clears the URL without asking.
    service.clear();
    service.setFormReply(kAnalyticsConfigPath, {.body = "{}"});
    service.setFormReply(kAnalyticsAdPath, {.body = good});
    EXPECT_EQ(Tally::getAdURL(), "http://ads.example/1");
    fetchConfig();
    EXPECT_EQ(TallyOnlineConfig::sharedInstance()->adURL(), "");
    EXPECT_EQ(service.formRequests(kAnalyticsAdPath).size(), 1u);
}

// --- The update check --------------------------------------------------------------

// "update" "YES" shows the alert: the title text followed by "version", the
// message "update_log", the cancel and the store button; the store button
// opens "path" in the app that owns its scheme, the cancel button nothing.
// Any other answer shows nothing; texts of another JSON type are left out.
TEST_F(TallyOnlineConfigTest, UpdateAlertAndItsStoreButton) {
    giveAppKey();
    const std::string store = std::string(kStoreScheme) + "://app/seller?id=42";
    struct Case {
        const char* name;
        std::string reply;
        bool custom;  // through checkUpdate(title, cancel, other)
        int64_t tap;
        // Expected: no title for no alert.
        std::optional<std::string> title;
        std::string message;
        std::vector<std::string> buttons;
        std::optional<std::string> opened;
    };
    const std::vector<std::string> defaults = {"忽略此版本", "访问 Store"};
    const Case cases[] = {
        {"YES, the store button", R"({"update":"YES","version":"2.0","update_log":"fixes","path":")" + store + R"("})",
         false, 1, "有可用的新版本2.0", "fixes", defaults, store},
        {"YES, the cancel button", R"({"update":"YES","version":"2.0","update_log":"fixes","path":")" + store + R"("})",
         false, 0, "有可用的新版本2.0", "fixes", defaults, std::nullopt},
        {"YES with the caller's texts", R"({"update":"YES","version":"3","path":")" + store + R"("})", true, 1,
         "New 3", "", {"Later", "Get it"}, store},
        {"NO", R"({"update":"NO","version":"2.0","path":")" + store + R"("})", false, 1, std::nullopt, "", {},
         std::nullopt},
        {"yes in lower case", R"({"update":"yes","version":"2.0"})", false, 1, std::nullopt, "", {}, std::nullopt},
        {"update true", R"({"update":true})", false, 1, std::nullopt, "", {}, std::nullopt},
        {"texts of other types", R"({"update":"YES","version":2,"update_log":["a"],"path":{"url":"x"}})", false, 1,
         "有可用的新版本", "", defaults, std::nullopt},
        {"a list", R"(["YES"])", false, 1, std::nullopt, "", {}, std::nullopt},
        {"not JSON", "YES", false, 1, std::nullopt, "", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear();
        platform::Application::clearOpenedURLs();
        service.setFormReply(kAnalyticsUpdatePath, {.body = c.reply});
        if (c.custom) {
            Tally::checkUpdate(std::string("New "), std::string("Later"), std::string("Get it"));
        } else {
            Tally::checkUpdate(std::string("有可用的新版本"), std::string("忽略此版本"), std::string("访问 Store"));
        }
        settle();
        ASSERT_EQ(service.formRequests(kAnalyticsUpdatePath).size(), 1u);
        const auto alerts = platform::AlertView::visibleAlertViews();
        if (!c.title) {
            EXPECT_TRUE(alerts.empty());
            continue;
        }
        ASSERT_EQ(alerts.size(), 1u);
        const auto& alert = alerts.front();
        EXPECT_EQ(alert->title, *c.title);
        EXPECT_EQ(alert->message, c.message);
        EXPECT_EQ(alert->buttonTitles(), c.buttons);
        EXPECT_EQ(alert->cancelButtonIndex, 0);
        ASSERT_TRUE(alert->tapButtonAtIndex(c.tap));
        const auto opened = platform::Application::openedURLs();
        if (!c.opened) {
            EXPECT_TRUE(opened.empty());
            continue;
        }
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened.front().url->absoluteString(), *c.opened);
        EXPECT_EQ(opened.front().application, "com.platform.store");
    }
}

// The alert's texts come from the main bundle's default strings table, each
// with its Chinese default when the table lacks it.
TEST_F(TallyOnlineConfigTest, AlertTextsFromTheStringsTable) {
    struct Case {
        const char* name;
        std::optional<std::string> strings;
        std::vector<std::string> expected;  // title, cancel, other
    };
    const Case cases[] = {
        {"no table", std::nullopt, {"有可用的新版本", "忽略此版本", "访问 Store"}},
        {"every key",
         R"("tlUpdateTitle" = "Update to ";
"tlUpdateCancel" = "Skip";
"tlUpdateOK" = "Open the store";)",
         {"Update to ", "Skip", "Open the store"}},
        {"the title only", R"("tlUpdateTitle" = "Update to ";)", {"Update to ", "忽略此版本", "访问 Store"}},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enterSandbox("strings" + std::to_string(serial++), service.hostPort(), c.strings);
        auto check = std::make_shared<TallyCheckUpdate>();
        EXPECT_EQ((std::vector<std::string>{check->updateTitle(), check->updateCancelButtonTitle(),
                                            check->updateOtherButtonTitles()}),
                  c.expected);
        platform::AlertView::dismissAllVisible();
        const TLANJsonValue info = TLANJsonValue::dictionary({{"version", "5.1"}, {"update_log", "new"}});
        check->appUpdateWithAlert(*info.asDictionary());
        const auto alerts = platform::AlertView::visibleAlertViews();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts.front()->title, c.expected[0] + "5.1");
        EXPECT_EQ(alerts.front()->message, "new");
        EXPECT_EQ(alerts.front()->buttonTitles(), (std::vector<std::string>{c.expected[1], c.expected[2]}));
    }
}

// --- The delegate and its selector ---------------------------------------------------

// A selector of exactly one parameter is kept with its delegate, which then
// gets the answer (with "current_version") in place of the alert, whatever
// "update" says; any other selector is refused with the log line and sends
// nothing.
TEST_F(TallyOnlineConfigTest, DelegateAndSelectorRule) {
    giveAppKey();
    struct Case {
        const char* name;
        std::optional<std::string> selector;
        const char* reply;
        bool accepted;
    };
    const Case cases[] = {
        {"no selector", std::nullopt, R"({"update":"YES"})", false},
        {"no parameter", "appUpdate", R"({"update":"YES"})", false},
        {"two parameters", "appUpdate:info:", R"({"update":"YES"})", false},
        {"one parameter, YES", "appUpdate:", R"({"update":"YES","version":"2.0","path":"shopstore://a"})", true},
        {"one parameter, NO", "appUpdate:", R"({"update":"NO"})", true},
        {"one parameter, not JSON", "appUpdate:", "<html></html>", true},
    };
    const std::string refusal = "TLLOG: [Tally checkUpdate:selector] selector must have one parameter of "
                                "NSDictionary * !";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear();
        {
            std::lock_guard lock(linesMutex);
            lines.clear();
        }
        service.setFormReply(kAnalyticsUpdatePath, {.body = c.reply});
        auto delegate = std::make_shared<RecordingUpdateDelegate>();
        Tally::checkUpdateWithDelegate(delegate, c.selector);
        settle();
        EXPECT_EQ(logged(refusal), !c.accepted);
        EXPECT_EQ(service.formRequests(kAnalyticsUpdatePath).size(), c.accepted ? 1u : 0u);
        EXPECT_TRUE(platform::AlertView::visibleAlertViews().empty());
        if (!c.accepted) {
            EXPECT_TRUE(delegate->calls.empty());
            continue;
        }
        ASSERT_EQ(delegate->calls.size(), 1u);
        EXPECT_EQ(delegate->calls[0].selector, *c.selector);
        const auto& info = delegate->calls[0].info;
        const TLANJsonValue* version = info.objectForKey(std::string_view("current_version"));
        ASSERT_TRUE(version && version->asString());
        EXPECT_EQ(*version->asString(), "1.4.2");
        const TLANJsonValue* update = info.objectForKey(std::string_view("update"));
        const auto expected = TLANUtil::JSONValue(std::string_view(c.reply));
        if (expected && expected->isDictionary()) {
            ASSERT_TRUE(update);
            EXPECT_EQ(*update, *expected->objectForKey(std::string_view("update")));
        } else {
            EXPECT_EQ(info.count(), 1u);
        }
        ASSERT_TRUE(TallyCheckUpdate::sharedInstance()->updateInfo());
        EXPECT_EQ(*TallyCheckUpdate::sharedInstance()->updateInfo(), info);
    }
}

// The delegate is not kept alive by the SDK: one that is gone before the
// answer arrives is skipped, and a newer version then shows the alert.
TEST_F(TallyOnlineConfigTest, DelegateGoneBeforeTheAnswerIsSkipped) {
    giveAppKey();
    service.setFormReply(kAnalyticsUpdatePath, {.body = R"({"update":"YES","version":"2.0"})"});
    auto delegate = std::make_shared<RecordingUpdateDelegate>();
    std::weak_ptr<RecordingUpdateDelegate> watch = delegate;
    // The answer is handed over on the main thread, which this test holds
    // until the delegate is gone.
    Tally::checkUpdateWithDelegate(delegate, std::string("appUpdate:"));
    delegate.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(TallyCheckUpdate::sharedInstance()->updateDelegate());
    settle();
    ASSERT_EQ(service.formRequests(kAnalyticsUpdatePath).size(), 1u);
    const auto alerts = platform::AlertView::visibleAlertViews();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts.front()->title, "有可用的新版本2.0");
}

// --- Threads -----------------------------------------------------------------------

// Two configuration fetches and two update checks on the configuration
// queue's two workers, while the main thread fetches the advertising URL and
// reads the shared state: every value they share is guarded (this case is
// for the thread checker's build).
TEST_F(TallyOnlineConfigTest, WorkersAndMainThreadShareGuardedState) {
    giveAppKey();
    service.setFormReply(kAnalyticsConfigPath, {.body = R"({"ad_request":1})"});
    service.setFormReply(kAnalyticsAdPath, {.body = R"({"status":0,"count":1,"ad_urls":["http://ads.example/1"]})"});
    service.setFormReply(kAnalyticsUpdatePath, {.body = R"({"update":"NO","path":"shopstore://a"})"});
    auto config = TallyOnlineConfig::sharedInstance();
    auto update = TallyCheckUpdate::sharedInstance();
    for (int round = 0; round < 3; ++round) {
        Tally::updateOnlineConfig();
        Tally::updateOnlineConfig();
        Tally::checkUpdate();
        Tally::checkUpdate();
        const std::string url = Tally::getAdURL();
        EXPECT_TRUE(url.empty() || url == "http://ads.example/1") << url;
        (void)config->adURL();
        (void)config->shouldGetAdURL();
        (void)update->updateInfo();
        (void)update->appHomeUrl();
        (void)update->description();
        settle();
    }
    EXPECT_EQ(service.formRequests(kAnalyticsUpdatePath).size(), 6u);
    EXPECT_EQ(service.formRequests(kAnalyticsConfigPath).size(), 9u);
}

// The online services' requests (configuration, advertising URL, update
// check) take a reply of at most their bound, refusing a longer one by its
// declared length or as it passes the bound, and end at their total
// time-out by the device clock however steadily a reply trickles in.
TEST(TallyServiceRequest, RepliesAreBoundedAndRequestsEndAtTheirDeadline) {
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000));
    platform::Clock::setCurrent(clock);
    testsupport::TestServer server;
    server.start();
    const size_t bound = size_t(kTallyServiceMaxReplySize);
    const struct {
        const char* name;
        testsupport::TestServer::Response reply;
        int64_t error;  // 0: the reply comes whole
    } cases[] = {
        {"declared, at the bound", {.body = std::string(bound, 'r')}, 0},
        {"declared, one byte past", {.body = std::string(bound + 1, 'r')}, platform::URLError::DataLengthExceedsMaximum},
        {"chunked, at the bound", {.body = std::string(bound, 'r'), .framing = testsupport::TestServer::Framing::chunked}, 0},
        {"chunked, one byte past",
         {.body = std::string(bound + 1, 'r'), .framing = testsupport::TestServer::Framing::chunked},
         platform::URLError::DataLengthExceedsMaximum},
        // One byte every 20 ms: never idle, done in some 80 seconds.
        {"trickled",
         {.body = std::string(4000, 'r'),
          .framing = testsupport::TestServer::Framing::chunked,
          .chunkSize = 1,
          .chunkDelay = 0.02},
         platform::URLError::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        server.route("POST", "/check_config_update", c.reply);
        std::atomic<bool> done{false};
        std::optional<platform::Data> reply;
        platform::Error error;
        std::thread post([&] {
            reply = tallyPostContent(server.url("/check_config_update"), "{}", &error);
            done = true;
        });
        ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
        if (c.error == platform::URLError::TimedOut) clock->advance(kTallyServiceTotalTimeout + 1);
        const bool ended = testsupport::runUntil([&] { return done.load(); });
        post.join();
        ASSERT_TRUE(ended);
        if (c.error) {
            EXPECT_FALSE(reply);
            EXPECT_EQ(error.code, c.error);
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->size(), bound);
        }
    }
    server.stop();
    platform::Clock::setCurrent(nullptr);
}

}  // namespace
