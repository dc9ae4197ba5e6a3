/*
 * Checks ConfigManager's settings in memory and in the property list it saves, using a simulated
 * device, a clock moved by hand and a loopback server. A manager starts from defaults, takes over
 * what the file holds when it is constructed, and then changes through endpoint answers or direct
 * updates. Tests that use the network call useServer first, because it replaces the sandbox that
 * configPath() looks in; they then set routes, make a fresh manager, send, and wait until
 * apiRequests is empty. Python's plistlib acts as an independent reader and writer of the file.
 */
#include "HeronOpenApi_IOS/Common/ConfigManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "OtterApi/OtterHosts.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestServer.h"

using namespace otter;

using platform::Date;
using platform::Value;

namespace {

// 2024-03-01 00:00:00 UTC.
constexpr double kNow = 1709251200.0;

// Gives each test its own clock, device and server object. The clock is installed globally in
// SetUp and taken out in TearDown, so a test's frozen time doesn't reach the next one.
class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::setCurrent(clock); }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }

    // Asks for the current sandbox on each call, so the path follows the switch made by useServer.
    std::string configPath() const {
        return platform::Sandbox::current()->documentsDirectory() + "/HRSdkConfig.plist";
    }

    // The client's bundle naming the loopback server as the configuration
    // host, in a sandbox of its own; the server answers both endpoints.
    void useServer() {
        // The order matters: the port is known only once the server runs, and it must be in the
        // bundle information before the bundle is written. The sandbox becomes current last, when
        // its bundle is complete. A failed ASSERT here leaves only this function, not the calling
        // test.
        server.start();
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265"});
        info.extraKeys[kOtterConfigHostInfoKey] = Value("127.0.0.1:" + std::to_string(server.port()));
        auto sandbox = platform::Sandbox::create((app.folder() / "configured").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }

    // A manager made afresh (no file), with the app id set.
    std::shared_ptr<ConfigManager> freshManager() {
        // Removing a file that doesn't exist is no error. Without this step, a table row would
        // start from the settings saved by the row before it.
        std::filesystem::remove(configPath());
        auto manager = std::make_shared<ConfigManager>();
        manager->appid = "1187430265";
        return manager;
    }

    // Runs the loop until the manager holds no pending request; running out of time counts as a
    // failure. The answers are handled by then, so settings and file can be inspected.
    static void waitForAnswers(const ConfigManager& manager) {
        EXPECT_TRUE(testsupport::runUntil([&] { return manager.apiRequests.empty(); }));
    }

    // The settings file as Python's plistlib reads it, in canonical text.
    static std::string readWithPython(const std::string& path) {
        // print ends the text with a newline, which is why callers append "\n" to the canonical
        // form they expect.
        auto result = testsupport::runPython("print(canon(plistlib.load(open(sys.argv[1], 'rb'))))", {path});
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }
    // Writes `literal` (a Python expression) as an XML property list at `path`.
    static void writeWithPython(const std::string& path, const std::string& literal) {
        // The path arrives as argv[1] and the expression as argv[2], so neither needs quoting
        // inside the script.
        auto result = testsupport::runPython(
            "plistlib.dump(eval(sys.argv[2]), open(sys.argv[1], 'wb'), fmt=plistlib.FMT_XML)", {path, literal});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    // Takes the base by value, so the caller's defaults stay unchanged between rows; a change
    // replaces an existing key or adds a new one.
    static Value::Dictionary with(Value::Dictionary dictionary, const Value::Dictionary& changes) {
        for (const auto& [key, value] : changes) dictionary[key] = value;
        return dictionary;
    }

    // kNow counts from the Unix epoch but Date counts from its own reference date, so the
    // difference is subtracted. Converted back with timeIntervalSince1970, the clock reads kNow
    // again.
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(Date{kNow - Date::kReferenceDateUnixTime});
    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    // Not listening until useServer starts it; tests without network leave it idle.
    testsupport::TestServer server;
};

using Response = testsupport::TestServer::Response;

Response json(std::string body) { return Response{.headers = {{"Content-Type", "application/json"}}, .body = body}; }

TEST_F(ConfigManagerTest, FirstRunHasTheDefaults) {
    // Set before the manager is made, so that it picks up this version.
    app.device()->updateFacts([](platform::DeviceFacts& facts) { facts.systemVersion = "6.1.3"; });
    auto manager = std::make_shared<ConfigManager>();
    EXPECT_EQ(manager->path, configPath());
    EXPECT_EQ(manager->iosver, "6.1.3");
    EXPECT_EQ(manager->config, ConfigManager::defaultConfig());
    EXPECT_TRUE(manager->isDataReportEnable());
    // 0 means that the server has given no verdict yet; ShareLimitReplies shows how 1 and 2 arise.
    EXPECT_EQ(manager->getServerSDKWebOtterShare(), 0);
    EXPECT_EQ(manager->getThirdAppSDKWebOtterShare(), 2);
    EXPECT_FALSE(std::filesystem::exists(configPath())) << "nothing is written before a save";

    // The one instance.
    EXPECT_EQ(ConfigManager::GetInstance(), ConfigManager::GetInstance());
}

// A file of an earlier run counts for what it holds; the defaults stand for
// the rest, and for a file that cannot be read at all.
TEST_F(ConfigManagerTest, TheFileIsTakenOverTheDefaults) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    const auto defaults = ConfigManager::defaultConfig();
    // Each row fills either python or bytes and leaves the other null. Kinds are checked key by
    // key: in "wrong kinds", ConfigTimeFrequency is the text '1' and keeps its default, while
    // SDKWebViewOtterShare is the number 1 and is taken. Keys the manager doesn't know are kept
    // too, and written back by the next save.
    const struct Case {
        const char* name;
        const char* python;       // the file, as a Python value (nullptr: raw bytes below)
        const char* bytes;        // raw file contents
        Value::Dictionary config;  // the settings read
    } cases[] = {
        {"not a property list", nullptr, "\x01\x02garbage", defaults},
        {"empty file", nullptr, "", defaults},
        {"an array", "['DataReportEnable']", nullptr, defaults},
        {"missing keys", "{'SDKWebViewOtterShare': 2}", nullptr,
         with(defaults, {{"SDKWebViewOtterShare", Value(2)}})},
        {"wrong kinds keep the defaults", "{'DataReportEnable': 'NO', 'ConfigTimeFrequency': '1', "
                                          "'CommonSSOOtterZoneSchema': 5, 'SDKWebViewOtterShare': 1}",
         nullptr, with(defaults, {{"SDKWebViewOtterShare", Value(1)}})},
        {"a whole earlier file",
         "{'DataReportEnable': False, 'SafariEnable': True, 'WebViewEnable': True, 'ConfigTimeStamp': 1709200000.5, "
         "'ConfigTimeFrequency': 2.0, 'CommonSSo': 0, 'CommonSSoOtterZoneVersion': '4.0', "
         "'CommonSSOOtterZoneSchema': 'motterzone', 'SDKWebViewOtterShare': 2, 'Unknown': 'kept'}",
         nullptr,
         {{"DataReportEnable", Value(false)}, {"SafariEnable", Value(true)}, {"WebViewEnable", Value(true)},
          {"ConfigTimeStamp", Value(1709200000.5)}, {"ConfigTimeFrequency", Value(2.0)}, {"CommonSSo", Value(0)},
          {"CommonSSoOtterZoneVersion", Value("4.0")}, {"CommonSSOOtterZoneSchema", Value("motterzone")},
          {"SDKWebViewOtterShare", Value(2)}, {"Unknown", Value("kept")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.python) {
            writeWithPython(configPath(), c.python);
        } else {
            // strlen ends at the first zero byte, so the raw contents can't contain one; the empty
            // string gives an empty file.
            ASSERT_TRUE(platform::writeFileAtomically(configPath(), platform::Data(c.bytes, c.bytes + strlen(c.bytes))));
        }
        // The constructor reads the file, so it has to be in place by now. Each row overwrites
        // what the previous row saved.
        auto manager = std::make_shared<ConfigManager>();
        EXPECT_EQ(manager->config, c.config);
        EXPECT_EQ(manager->isDataReportEnable(), c.config.at("DataReportEnable").boolValue());
        EXPECT_EQ(manager->getServerSDKWebOtterShare(), c.config.at("SDKWebViewOtterShare").intValue());

        // The next save writes the whole dictionary, replacing what was there.
        clock->advance(1);
        manager->saveLocalConfig();
        // Saving changes the time stamp alone; the other settings must reach the file as they were
        // read.
        auto saved = with(c.config, {{"ConfigTimeStamp", Value(clock->now().timeIntervalSince1970())}});
        EXPECT_EQ(readWithPython(configPath()), testsupport::canonical(Value(saved)) + "\n");
    }
}

TEST_F(ConfigManagerTest, WebShareVerdictIsSavedOnlyWhenItChanges) {
    auto manager = std::make_shared<ConfigManager>();
    // 0 is also the default, so nothing changes and no file appears.
    manager->updateServerSDKWebOtterShare(0);
    EXPECT_FALSE(std::filesystem::exists(configPath())) << "the value already stored writes nothing";

    manager->updateServerSDKWebOtterShare(2);
    EXPECT_EQ(manager->getServerSDKWebOtterShare(), 2);
    auto stored = platform::PropertyList::readFile(configPath());
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["SDKWebViewOtterShare"], Value(2));
    // The clock hasn't moved, so the stamp is exactly kNow.
    EXPECT_EQ((*stored)["ConfigTimeStamp"], Value(kNow));

    // A save that cannot write (the folder is gone) changes nothing else.
    std::filesystem::remove_all(app.sandbox()->documentsDirectory());
    manager->updateServerSDKWebOtterShare(1);
    // The new verdict holds in memory even though it couldn't be stored.
    EXPECT_EQ(manager->getServerSDKWebOtterShare(), 1);
}

TEST_F(ConfigManagerTest, RequestsGoToTheConfigurationHost) {
    useServer();
    server.route("GET", kConfigPolicyPath, json(R"({"ret":0})"));
    server.route("GET", kConfigShareLimitPath, json(R"({"ret":0})"));
    auto manager = freshManager();
    EXPECT_TRUE(manager->requestConfig());
    EXPECT_TRUE(manager->requestSDKWebViewConfig());
    // Counted before the loop runs, so both requests are still pending.
    EXPECT_EQ(manager->apiRequests.size(), 2u);
    waitForAnswers(*manager);

    ASSERT_EQ(server.requestCount(kConfigPolicyPath), 1u);
    ASSERT_EQ(server.requestCount(kConfigShareLimitPath), 1u);
    for (const auto& request : server.requests()) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.queryValue("oauth_consumer_key"), "1187430265");
        EXPECT_EQ(request.queryValue("format"), "json");
        // Both endpoints get the app id as oauth_consumer_key, and a second time under a name of
        // their own: client_id for the policy, appid for the share limit.
        EXPECT_EQ(request.queryValue(request.path == kConfigPolicyPath ? "client_id" : "appid"), "1187430265");
    }
}

// The policy endpoint's answers and what they leave in the settings and the file.
TEST_F(ConfigManagerTest, PolicyReplies) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    useServer();
    const auto defaults = ConfigManager::defaultConfig();
    // A reply is used only if it is a dictionary whose "ret", when it is a number, is 0. Its keys
    // are then checked one by one and those of the wrong kind skipped: the text "0" for
    // Common_ta_enable changes nothing, while the number 0 is stored as a number and false as a
    // boolean. The file is written only if at least one key was taken.
    const struct Case {
        const char* name;
        Response reply;
        Value::Dictionary changes;  // over the defaults
        bool saved;
    } cases[] = {
        {"refresh period", json(R"({"ret":0,"Common_frequency":1})"), {{"ConfigTimeFrequency", Value(1)}}, true},
        {"every key",
         json(R"({"Common_ta_enable":0,"Common_frequency":2.5,"Common_SSO":0,)"
              R"("Common_SSO_OtterzoneVersion":"4.1","Common_SSO_OtterZoneSchema":"motterzone"})"),
         {{"DataReportEnable", Value(0)},
          {"ConfigTimeFrequency", Value(2.5)},
          {"CommonSSo", Value(0)},
          {"CommonSSoOtterZoneVersion", Value("4.1")},
          {"CommonSSOOtterZoneSchema", Value("motterzone")}},
         true},
        {"reports off as a boolean", json(R"({"Common_ta_enable":false})"), {{"DataReportEnable", Value(false)}}, true},
        {"none of the keys", json(R"({"other":1})"), {}, false},
        {"wrong kinds",
         json(R"({"Common_ta_enable":"0","Common_frequency":[1],"Common_SSO":null,)"
              R"("Common_SSO_OtterzoneVersion":5,"Common_SSO_OtterZoneSchema":{}})"),
         {},
         false},
        {"a \"ret\" that is not a number counts as success", json(R"({"ret":"5","Common_SSO":2})"),
         {{"CommonSSo", Value(2)}}, true},
        {"server error", json(R"({"ret":100030,"Common_ta_enable":0})"), {}, false},
        {"empty answer", json("{}"), {}, false},
        {"error body", json(R"({"error":"busy","Common_ta_enable":0})"), {}, false},
        {"not JSON", Response{.body = "<html>"}, {}, false},
        {"no answer", Response{.closeWithoutAnswer = true}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", kConfigPolicyPath, c.reply);
        // Starts from the defaults with no file, so the expected settings are the defaults plus
        // this row's changes.
        auto manager = freshManager();
        manager->requestConfig();
        waitForAnswers(*manager);

        auto expected = with(defaults, c.changes);
        // The stamp belongs to saving, so rows that save nothing keep the default one.
        if (c.saved) expected[kConfigTimeStamp] = Value(kNow);
        EXPECT_EQ(manager->config, expected);
        // Goes through boolValue because the setting may hold a number: 0 and false both read as
        // reports off.
        EXPECT_EQ(manager->isDataReportEnable(), expected.at(kConfigDataReportEnable).boolValue());
        // Stops here on a mismatch, so that Python isn't asked to read a missing file.
        ASSERT_EQ(std::filesystem::exists(configPath()), c.saved);
        if (c.saved) EXPECT_EQ(readWithPython(configPath()), testsupport::canonical(Value(expected)) + "\n");
    }
}

// A numeric subcode decides the verdict: 0 gives 1, another number such as 3 gives 2, and a
// missing or textual one leaves 0. A dictionary with a nonzero "ret" is final after one request
// even if its subcode is 0, whereas a body that isn't a dictionary is asked for again, up to three
// requests in all.
TEST_F(ConfigManagerTest, ShareLimitReplies) {
    useServer();
    const struct Case {
        const char* name;
        Response reply;
        int32_t verdict;
        size_t tries;  // requests the server saw
    } cases[] = {
        {"allowed", json(R"({"subcode":0})"), 1, 1},
        {"limited", json(R"({"ret":0,"subcode":3})"), 2, 1},
        {"no subcode", json(R"({"ret":0})"), 0, 1},
        {"subcode as text", json(R"({"subcode":"0"})"), 0, 1},
        {"server error", json(R"({"ret":1,"subcode":0})"), 0, 1},
        {"not a dictionary, three tries", json("[]"), 0, 3},
        {"error body, three tries", json("false"), 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", kConfigShareLimitPath, c.reply);
        // Empties the server's log so that the count covers this row alone, repeated tries
        // included.
        server.clearLog();
        auto manager = freshManager();
        manager->requestSDKWebViewConfig();
        waitForAnswers(*manager);
        EXPECT_EQ(server.requestCount(kConfigShareLimitPath), c.tries);
        EXPECT_EQ(manager->getServerSDKWebOtterShare(), c.verdict);
        auto stored = platform::PropertyList::readFile(configPath());
        // Verdict 0 equals the default, so it saves nothing, and freshManager has removed any
        // earlier file.
        ASSERT_EQ(stored.has_value(), c.verdict != 0);
        if (stored) EXPECT_EQ((*stored)[kConfigSDKWebViewOtterShare], Value(c.verdict));
    }
}

// The period is one day, 24 * 3600 = 86400 seconds, and the comparison is strict: at 86400 seconds
// after the save nothing is sent, at 86401 both requests go out.
TEST_F(ConfigManagerTest, UpdateConfigWaitsForTheRefreshPeriod) {
    useServer();
    server.route("GET", kConfigPolicyPath, json(R"({"ret":0})"));
    server.route("GET", kConfigShareLimitPath, json(R"({"ret":0})"));
    auto manager = freshManager();
    // Never saved: the first call refreshes.
    manager->updateConfig();
    EXPECT_EQ(manager->apiRequests.size(), 2u);
    waitForAnswers(*manager);

    // The answers held only "ret" and so saved nothing; this call sets the time stamp from which
    // the period is measured. Without it, the next updateConfig would still find settings that
    // were never saved and refresh at once.
    manager->saveLocalConfig();
    clock->advance(24 * 3600);
    manager->updateConfig();
    EXPECT_TRUE(manager->apiRequests.empty()) << "exactly the period later is not yet stale";
    clock->advance(1);
    manager->updateConfig();
    EXPECT_EQ(manager->apiRequests.size(), 2u);
    waitForAnswers(*manager);
    // Two in total: the first call and the one after the period had passed; the call in between
    // reached neither endpoint.
    EXPECT_EQ(server.requestCount(kConfigPolicyPath), 2u);
    EXPECT_EQ(server.requestCount(kConfigShareLimitPath), 2u);

    // An unknown key drops nothing.
    manager->deleteAPIRequestBySeq("1");
}

}  // namespace
