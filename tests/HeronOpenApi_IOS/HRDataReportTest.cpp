/*
 * Checks the reports HRDataReport sends by letting a loopback server receive them and comparing
 * paths and queries with expected text. The fixture starts the server, writes an app bundle that
 * names it as the host of the reports and sets the signed-in identity in a shared store. Each test
 * then passes its calls to sentBy(), which runs them, waits for the requests and hands them back
 * from the server's log. Device facts, bundle and identity feed the expected text, so a test must
 * set them before the call.
 */
#include "HeronOpenApi_IOS/Common/HRDataReport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/ConfigManager.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"

using namespace otter;

using platform::Value;

namespace {

class HRDataReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("*", "/*", testsupport::TestServer::Response{.body = "{}"});
        server.start();
        app.device()->updateFacts([](platform::DeviceFacts& facts) {
            facts.systemVersion = "7.0.4";
            facts.model = "Phone";
        });
        // The server must be running by now, because the bundle contains the port it listens on.
        useBundle("Tovaran", "1.2");
        // The identity sits in a store reached through instance(), not in the fixture, so it is
        // cleared before and after each test.
        setIdentity(std::nullopt, std::nullopt);
    }
    void TearDown() override { setIdentity(std::nullopt, std::nullopt); }

    // The client's bundle, naming the loopback server for every report host.
    void useBundle(const std::string& name, const std::string& version) {
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265"});
        info.name = name;
        info.version = version;
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        for (auto key : {kOtterNumericReportHostInfoKey, kOtterStatisticsReportHostInfoKey,
                         kOtterCheckReportHostInfoKey, kOtterConfigHostInfoKey})
            info.extraKeys[key] = Value(host);
        // The counter gives each bundle a folder of its own within one test: bundle-1 from SetUp,
        // bundle-2 for the first row of StatisticsReports, and so on.
        auto sandbox = platform::Sandbox::create((app.folder() / ("bundle-" + std::to_string(++bundles))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }

    static void setIdentity(const std::optional<std::string>& appId, const std::optional<std::string>& openId) {
        auto store = OtterApiDatastore::instance();
        store->appId = appId;
        store->openId = openId;
    }

    // The requests one call sent: none, when a check report sent after it as
    // a marker arrives alone.
    std::vector<testsupport::TestServer::Request> sentBy(const std::function<void()>& call, size_t expected) {
        server.clearLog();
        call();
        // Silence cannot be waited for, so a check report marked MARK is sent after the call and
        // the wait is for that one. A lone MARK in the log means the call sent nothing.
        if (expected == 0) {
            HRDataReport::reportCheck("MARK", 0, 0, std::nullopt);
            expected = 1;
        }
        EXPECT_TRUE(testsupport::runUntil([&] { return server.requestCount() >= expected; }));
        auto requests = server.requests();
        // With any other request in the log the whole log is returned, and a caller that expected
        // nothing fails on its size.
        if (server.requestCount() == 1 && requests[0].queryValue("data").find("cmd=MARK") != std::string::npos)
            return {};
        return requests;
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    testsupport::TestServer server;
    int bundles = 0;
};

TEST_F(HRDataReportTest, NumericReports) {
    // In the rows below a nonzero first argument suppresses the report but still answers true,
    // while an action that is not a string answers false. Times lose their fraction and stop at
    // the largest signed 32-bit value: 2.9 gives elt=2, -0.5 and NaN give 0, 1e12 gives
    // 2147483647.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct Case {
        const char* name;
        std::function<bool()> call;
        bool answer;
        std::optional<std::string> query;  // none: nothing is sent
    } cases[] = {
        {"plain", [] { return HRDataReport::reportData(0, "10653", "1187430265", std::nullopt); }, true,
         "nValue=10653&qver=ios.SDK.1.8&strValue=1187430265&tag=0"},
        {"own version, escaped app id",
         [] { return HRDataReport::reportBonuliData("10660", "11 87&x", "ios.SDK.2.0"); }, true,
         "nValue=10660&qver=ios.SDK.2.0&strValue=11%2087%26x&tag=0"},
        {"no app id", [] { return HRDataReport::reportData(0, "10784", std::nullopt, std::nullopt); }, true,
         "nValue=10784&qver=ios.SDK.1.8&tag=0"},
        {"suppressed", [] { return HRDataReport::reportData(1, "10653", "1", std::nullopt); }, true, std::nullopt},
        {"suppressed timed", [] { return HRDataReport::reportDataWithTime(-1, "10653", "1", 3, std::nullopt); }, true,
         std::nullopt},
        {"number as action", [] { return HRDataReport::reportData(0, Value(10653), "1", std::nullopt); }, false,
         std::nullopt},
        {"no action", [] { return HRDataReport::reportDataWithTime(0, Value(), "1", 1, std::nullopt); }, false,
         std::nullopt},
        {"2.9 s", [] { return HRDataReport::reportDataWithTime(0, "10786", "1", 2.9, std::nullopt); }, true,
         "elt=2&nValue=10786&qver=ios.SDK.1.8&strValue=1&tag=0"},
        {"-0.5 s", [] { return HRDataReport::reportBonuliDataWithTime("10786", "1", -0.5, std::nullopt); }, true,
         "elt=0&nValue=10786&qver=ios.SDK.1.8&strValue=1&tag=0"},
        {"not a number", [nan] { return HRDataReport::reportBonuliDataWithTime("10786", "1", nan, std::nullopt); },
         true, "elt=0&nValue=10786&qver=ios.SDK.1.8&strValue=1&tag=0"},
        {"beyond 32 bits", [] { return HRDataReport::reportBonuliDataWithTime("10786", "1", 1e12, std::nullopt); },
         true, "elt=2147483647&nValue=10786&qver=ios.SDK.1.8&strValue=1&tag=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected answer, so a call that never assigns it fails the
        // check.
        bool answer = !c.answer;
        auto requests = sentBy([&] { answer = c.call(); }, c.query ? 1 : 0);
        EXPECT_EQ(answer, c.answer);
        ASSERT_EQ(requests.size(), c.query ? 1u : 0u);
        if (!c.query) continue;
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, kHRNumericReportPath);
        EXPECT_EQ(requests[0].query, *c.query);
    }
}

// The login, share and statistic reports as the server saw them.
TEST_F(HRDataReportTest, StatisticsReports) {
    // The tail shared by the rows with unescaped values: the system version comes from SetUp, name
    // and version from the bundle. The 2.9 here is separate from the ios.SDK.1.8 that numeric
    // reports carry.
    const std::string plainCommon = "os_ver=7.0.4&sdk_ver=2.9&boundid=com.tovaran.seller&app_ver=1.2&packagename=Tovaran";
    // Signed out, these reports carry the literal words appId and openid as values. The share row
    // shows where arguments land: 0, 5, 1, 2 become result, type, to_type and act_type, 4 becomes
    // report_type and 9 call_source, while 123456 does not appear in the query.
    const struct Case {
        const char* name;
        std::optional<std::string> appId, openId;
        const char* bundleName;
        const char* version;
        std::function<void()> call;
        std::string query;
    } cases[] = {
        {"statistic, signed out", std::nullopt, std::nullopt, "Tovaran", "1.2",
         [] { HRDataReport::cgiStatisticReport(0, 3); },
         "platform=2&act_type=18&via=2&uin=1000&to_uin=0&app_id=appId&result=0&openid=openid&report_type=3&" +
             plainCommon},
        {"statistic, plain values", "1187430265", "8F2A0C1D", "Tovaran", "1.2",
         [] { HRDataReport::cgiStatisticReport(-1, 7); },
         "platform=2&act_type=18&via=2&uin=1000&to_uin=0&app_id=1187430265&result=-1&openid=8F2A0C1D&report_type=7&" +
             plainCommon},
        {"share", "1187430265", "8F2A0C1D", "Tovaran", "1.2",
         [] { HRDataReport::cgiShareReport(0, 5, 1, 2, 123456, 4, 9); },
         "platform=2&type=5&to_type=1&act_type=2&via=2&uin=1000&to_uin=0&call_source=9&app_id=1187430265&result=0"
         "&openid=8F2A0C1D&report_type=4&" +
             plainCommon},
        {"login", "1187430265", "8F2A0C1D", "Tovaran", "1.2", [] { HRDataReport::cgiLoginReport(2, 9); },
         "platform=2&act_type=5&login_status=0&need_user_auth=0&via=2&uin=1000&app_id=1187430265&result=2"
         "&openid=8F2A0C1D&report_type=1&" +
             plainCommon},
        {"escaped values", "11 87", "a&b=c", "Tovaran Seller 卖家", "1.2 (beta)",
         [] { HRDataReport::cgiStatisticReport(0, 1); },
         "platform=2&act_type=18&via=2&uin=1000&to_uin=0&app_id=11%2087&result=0&openid=a%26b%3Dc&report_type=1"
         "&os_ver=7.0.4&sdk_ver=2.9&boundid=com.tovaran.seller&app_ver=1.2%20%28beta%29"
         "&packagename=Tovaran%20Seller%20%E5%8D%96%E5%AE%B6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bundle and identity come before the call, as the expected query contains this row's
        // name, version and ids.
        useBundle(c.bundleName, c.version);
        setIdentity(c.appId, c.openId);
        auto requests = sentBy(c.call, 1);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, kHRStatisticsReportPath);
        EXPECT_EQ(requests[0].query, c.query);
        // Although it is a POST, the report travels entirely in the query.
        EXPECT_EQ(requests[0].body, "");
        // Decoding has to give back the original: a&b=c travels as a%26b%3Dc, which keeps it from
        // splitting into two pairs.
        if (c.openId) EXPECT_EQ(requests[0].queryValue("openid"), *c.openId);
        EXPECT_EQ(requests[0].queryValue("packagename"), c.bundleName);
    }
}

TEST_F(HRDataReportTest, CheckReports) {
    // Here the signed-out ids are empty, not placeholder words. The detail text goes in unescaped
    // between appid and platform, so type=5&scene=1 becomes two pairs of the record, and an empty
    // detail adds no stray separator.
    const struct Case {
        const char* name;
        std::optional<std::string> appId, openId;
        const char* model;
        std::optional<std::string> cmd, detail;
        std::string record;  // the "data" value as the server decodes it once
    } cases[] = {
        {"signed out, no detail", std::nullopt, std::nullopt, "Phone", "SHARE_CHECK_SDK", std::nullopt,
         "result=0&code=0&openid=&appid=&platform=2&sdk_ver=2.9&cmd=SHARE_CHECK_SDK&os_ver=7.0.4&model_Name=Phone"},
        {"empty detail", "1187430265", "8F2A0C1D", "Phone", "SHARE_CHECK_SDK", "",
         "result=5&code=-3&openid=8F2A0C1D&appid=1187430265&platform=2&sdk_ver=2.9&cmd=SHARE_CHECK_SDK&os_ver=7.0.4"
         "&model_Name=Phone"},
        {"detail spliced in", "1187430265", "8F2A0C1D", "Phone", "SHARE_CHECK_SDK", "type=5&scene=1",
         "result=5&code=-3&openid=8F2A0C1D&appid=1187430265&type=5&scene=1&platform=2&sdk_ver=2.9"
         "&cmd=SHARE_CHECK_SDK&os_ver=7.0.4&model_Name=Phone"},
        {"escaped values", "11 87", "a&b", "Phone 6 Plus", "CHECK&1", std::nullopt,
         "result=5&code=-3&openid=a%26b&appid=11%2087&platform=2&sdk_ver=2.9&cmd=CHECK%261&os_ver=7.0.4"
         "&model_Name=Phone%206%20Plus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setIdentity(c.appId, c.openId);
        app.device()->updateFacts([&](platform::DeviceFacts& facts) { facts.model = c.model; });
        // Values other than zero keep the record's result and code apart from the code=0 of the
        // outer query, which stays fixed.
        const int32_t ret = c.appId ? 5 : 0, code = c.appId ? -3 : 0;
        auto requests = sentBy([&] { HRDataReport::reportCheck(c.cmd, ret, code, c.detail); }, 1);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, kHRCheckReportPath);
        const std::string prefix = "domain=open.otter.example&cgi=opensdk&type=0&code=0&time=100&data=";
        EXPECT_EQ(requests[0].query.substr(0, prefix.size()), prefix);
        // The request adds its separator, with no pair after it.
        EXPECT_EQ(requests[0].query.back(), '&');
        // The ids are escaped inside the record, and the record is escaped again as the value of
        // data. One decoding by the server therefore leaves a&b as a%26b.
        EXPECT_EQ(requests[0].queryValue("data"), c.record);
    }
}

// The report switch gates only the statistics bridge, which has no library
// to talk to; the HTTP reports go out whatever it says.
TEST_F(HRDataReportTest, ReportSwitchLeavesTheHTTPReports) {
    auto config = ConfigManager::GetInstance();
    config->config[kConfigDataReportEnable] = Value(false);
    EXPECT_FALSE(HRDataReport::checkHasHSA());
    EXPECT_FALSE(HRDataReport::checkHasHSA());
    HRDataReport::hsaStart("1187430265");
    HRDataReport::hsaSetEnable(true);
    HRDataReport::hsaSetAccount("10001");
    // hsaSetEnable(true) above must not have turned the configured switch back on.
    EXPECT_FALSE(config->isDataReportEnable());

    auto requests = sentBy([] { HRDataReport::cgiStatisticReport(0, 1); }, 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, kHRStatisticsReportPath);

    // Reporting an API call still lets the configuration refresh itself
    // (never saved yet, so it is stale).
    requests = sentBy([] { HRDataReport::hsaReportApi("get_simple_userinfo"); }, 2);
    // The refresh makes two requests, one for each path counted below. Waiting until the list is
    // empty keeps them from outliving the server.
    EXPECT_TRUE(testsupport::runUntil([&] { return config->apiRequests.empty(); }));
    EXPECT_EQ(server.requestCount(kConfigPolicyPath), 1u);
    EXPECT_EQ(server.requestCount(kConfigShareLimitPath), 1u);
    // The configuration object comes from GetInstance() and TearDown resets only the identity, so
    // the switch has to be put back here.
    config->config[kConfigDataReportEnable] = Value(true);
}

}  // namespace
