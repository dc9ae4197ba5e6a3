// The send dispatcher (OtterApi::sendMessage) step by step: which Otter app
// schemes the device answers, the web share setting, the registration, the
// message's type and object and the link limits, each with its result code,
// its log line, what was opened and the usage reports the server received.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HeronOpenApi_IOS/Common/ConfigManager.h"
#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "OtterApi/OtterApi.h"
#include "OtterApi/OtterApiLog.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "OtterApi/internal/OtterApiTask.h"
#include "OtterApi/internal/OtterPasteboard.h"
#include "OtterApi/internal/OtterPluginMetadata.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"

using namespace otter;

using platform::Application;
using platform::Data;
using platform::URL;
using platform::Value;
using testsupport::TestServer;

namespace {

// Stands both in the bundle's declared schemes and in the datastore; clearing the datastore's copy
// is how a row plays an unregistered app.
constexpr const char* kSendScheme = "OT46C6BF79";

// Probe sets: the schemes the Otter app declares.
const std::vector<std::string> kNone = {};
const std::vector<std::string> kInstalled = {"motter"};
// Enough for a plain share. Zone, group tribe, chat and data-line sends look for a further scheme,
// which their rows add.
const std::vector<std::string> kApi = {"motter", "motterapi"};

// count is in copies of unit, not bytes: 65 copies of an emoji are 130 UTF-16 units and 260 bytes
// of UTF-8.
std::string padding(size_t count, const std::string& unit = "x") {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += unit;
    return s;
}

// With its default title this news object passes the checks as it stands. The preview is given as
// bytes beside its URL, so the send need not fetch it and answers at once.
std::shared_ptr<OtterApiNewsObject> newsToSend(std::optional<std::string> title = "Title") {
    auto object = OtterApiNewsObject::objectWithURL(URL::create("http://shop.example.com/item?id=7"), std::move(title),
                                                    "Description", Data{1, 2, 3});
    object->previewImageURL = URL::create("http://img.example.com/a.jpg");
    return object;
}

std::shared_ptr<OtterApiURLObject> linkToSend(std::string url) {
    return OtterApiURLObject::objectWithURL(URL::create(url), "Title", "Description", Data{1, 2, 3}, 0);
}

// Changes the object in place and hands back the same pointer, so a table row can adjust one field
// inside an expression.
template <class T, class F>
std::shared_ptr<T> with(std::shared_ptr<T> object, F change) {
    change(*object);
    return object;
}

// Types used below: 5 is the default, 7 goes to the zone, 8 to the group tribe; 3 is one the
// dispatcher rejects.
std::shared_ptr<OtterApiMessage> msg(std::shared_ptr<OtterApiObject> object, uint64_t type = 5) {
    return OtterApiMessage::messageWithObject(std::move(object), type);
}

// Gives the tests a device with a browser, a loopback server that takes the reports, and a
// registered app. The Otter app itself is left to installOtter, because the schemes it declares
// decide the path taken. Configuration, datastore and the list of opened URLs are shared by the
// whole process, so SetUp puts them into a known state.
class OtterApiSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("*", "/*", TestServer::Response{.body = "{}"});
        server.start();
        // The client's bundle names the loopback server for every report and
        // page host.
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {kSendScheme});
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        for (auto key :
             {kOtterStatisticsReportHostInfoKey, kOtterCheckReportHostInfoKey, kOtterNumericReportHostInfoKey,
              kOtterConfigHostInfoKey, kOtterInstallPageHostInfoKey, kOtterFavoritesHostInfoKey})
            info.extraKeys[key] = Value(host);
        // A further sandbox holds the bundle with the host keys; it is made current after the
        // bundle has been written, so that the code under test finds them.
        auto sandbox = platform::Sandbox::create((app.folder() / "configured").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);

        auto store = OtterApiDatastore::instance();
        store->scheme = kSendScheme;
        store->appId = std::nullopt;  // the web share then answers -1 at once
        store->openId = "0A1B2C3D";
        setWebMode(0, 2);
        // Web pages open in a browser of the device.
        ASSERT_TRUE(app.installApp("com.example.browser", {"http"}));
        Application::clearOpenedURLs();
    }
    void TearDown() override {
        setWebMode(0, 2);
        OtterApiDatastore::instance()->scheme = std::nullopt;
    }

    // server is the server's setting, thirdApp the app's own switch. From the table: (1, 2) is web
    // mode; (0, 1) too, as the server leaves the choice open; (2, 1) is not, because the server's
    // 2 overrules the app; (0, 2) is the normal path.
    static void setWebMode(int server, int thirdApp) {
        auto config = ConfigManager::GetInstance();
        config->config[kConfigSDKWebViewOtterShare] = Value(server);
        config->sdkWebViewConfigEnable = thirdApp;
    }

    // An empty list still installs the app, but no scheme of it answers, which is what the rows
    // named not installed rely on. A later call with the same identifier has to replace the
    // earlier schemes, as the dispatcher table installs anew for each row.
    void installOtter(const std::vector<std::string>& schemes) {
        ASSERT_TRUE(app.installApp("com.heron.motter", schemes));
    }

    // Reads the whole file. If it does not exist yet the stream yields nothing and the result is
    // empty, giving a start mark of 0.
    std::string log() const {
        std::ifstream in(
            std::filesystem::path(platform::Sandbox::current()->documentsDirectory()) / kOtterApiLogFileName,
            std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The messages of the log lines written since `from` ("<stamp>-OTTERAPI-
    // <file>:<line> <message>").
    std::vector<std::string> logLinesSince(size_t from) const {
        // Clamped because substr throws std::out_of_range for a start beyond the end, which a log
        // that had become shorter would cause.
        const std::string text = log().substr(std::min(from, log().size()));
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            const size_t tag = line.find("-OTTERAPI- ");
            if (tag == std::string::npos) continue;
            line = line.substr(tag + 11);
            const size_t space = line.find(' ');
            // Strips the source position if the first word holds one: "OtterApi.cpp:120 param
            // error: url is nil" becomes "param error: url is nil". Without ".cpp:" find gives
            // npos, which is not below space, and the line stays whole.
            if (line.find(".cpp:") < space) line = line.substr(space + 1);
            lines.push_back(line);
        }
        return lines;
    }

    // The usage reports the server received because of `call`, in a short
    // form: "share type=1 act=3 report=10 source=1", "stat result=1 report=16",
    // "check result=0 code=0 share_type=0". A check report sent afterwards
    // marks the end.
    std::vector<std::string> reportsOf(const std::function<void()>& call, size_t expected) {
        server.clearLog();
        call();
        // Sent last, this report lets a test for no reports finish: with expected 0 the wait can
        // end when the mark alone has come in.
        HRDataReport::reportCheck("MARK", 0, 0, std::nullopt);
        // Other requests (an error page's load) are not counted.
        EXPECT_TRUE(testsupport::runUntil([&] {
            // Reports may arrive after the call has returned, so the wait goes by their number:
            // the expected ones plus the mark. If they do not come, the failure is recorded and
            // those present are still returned for comparison.
            return server.requestCount(kHRStatisticsReportPath) + server.requestCount(kHRCheckReportPath) >=
                   expected + 1;
        }));
        std::vector<std::string> reports;
        for (const auto& r : server.requests()) {
            if (r.path == kHRStatisticsReportPath) {
                // Share and plain statistics use the same path; a missing type marks the latter.
                if (r.queryValue("type").empty())
                    reports.push_back("stat result=" + r.queryValue("result") +
                                      " report=" + r.queryValue("report_type"));
                else
                    reports.push_back("share type=" + r.queryValue("type") + " act=" + r.queryValue("act_type") +
                                      " report=" + r.queryValue("report_type") +
                                      " source=" + r.queryValue("call_source"));
            } else if (r.path == kHRCheckReportPath) {
                const std::string data = r.queryValue("data");
                if (data.find("cmd=MARK") != std::string::npos) continue;
                auto field = [&](const std::string& key) {
                    const size_t at = data.find(key + "=");
                    if (at == std::string::npos) return std::string("?");
                    const size_t end = data.find('&', at);
                    // The length is that between the equals sign and the next &. In
                    // "result=0&code=5" the key result gives at 0 and end 8, so 8 - 0 - 6 - 1 = 1
                    // character, "0". For the last field end is npos, which takes the rest.
                    return data.substr(at + key.size() + 1, end == std::string::npos ? end : end - at - key.size() - 1);
                };
                reports.push_back("check result=" + field("result") + " code=" + field("code") +
                                  " share_type=" + field("share_type"));
            }
        }
        // The result does not depend on arrival order; an expected list with several entries must
        // be sorted the same way, check before share before stat.
        std::sort(reports.begin(), reports.end());
        return reports;
    }

    // The schemes of the URLs opened since the last clear.
    static std::vector<std::string> openedSchemesAndHosts() {
        std::vector<std::string> opened;
        for (const auto& record : Application::openedURLs()) {
            const std::string text = record.url->absoluteString();
            // Cuts off the query, which carries the shared content; without a question mark npos
            // keeps the whole text.
            opened.push_back(text.substr(0, text.find('?')));
        }
        return opened;
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {kSendScheme}};
    TestServer server;
};

// Every step of the dispatcher, with the probe set that reaches it.
TEST_F(OtterApiSendTest, DispatcherSteps) {
    // This is kApi plus the scheme that control flags 8 and 16 ask for; without it flag 16 answers
    // 8.
    const std::vector<std::string> dataLine = {"motter", "motterapi", "motteropensdkdataline"};
    const std::string installPage = "http://127.0.0.1:" + std::to_string(server.port()) + "/cn/app/id900000102";
    auto wpa = OtterApiWPAObject::objectWithUin("10001");
    auto game = OtterApiGameConsortiumBindingGroupObject::objectWithGameConsortium("sig", "u1", "z1", "Game");
    auto text = OtterApiTextObject::objectWithText("hello");
    auto image = OtterApiImageObject::objectWithData(Data{1}, Data{2}, "T", "D");
    auto file = OtterApiFileObject::objectWithData(Data{1}, Data{2}, "T", "D");
    auto webImage =
        OtterApiWebImageObject::objectWithPreviewImageURL(URL::create("http://img.example.com/b.jpg"), "T", "D");
    auto pay = OtterApiPayObject::objectWithOrderNo("42", "info");
    auto friendObject = OtterApiAddFriendObject::objecWithOpenID("ABC");
    auto flagged = [](uint64_t cflag) { return with(newsToSend(), [cflag](OtterApiNewsObject& o) { o.cflag = cflag; }); };
    // One call to sendMessage and what it leaves behind. Some rows hold two reasons to refuse,
    // which fixes the order of the steps: the first is unregistered yet answers -1 from web mode,
    // not 6, and the row named unregistered has a null object and type 3 yet answers 6, so
    // registration is checked before type and object.
    const struct Case {
        const char* name;
        // The schemes decide between sharing in the app, falling back to the web share and
        // refusing. With kNone a news object goes to the web share and answers -1, while a text
        // answers 1.
        std::vector<std::string> schemes;
        int webServer = 0, webThirdApp = 2;
        bool registered = true;
        std::shared_ptr<OtterApiMessage> message;
        // In this table -1 stands for the web share that gives up for want of an app id, so it
        // shows which path was taken rather than a bad message.
        int32_t code;
        std::vector<std::string> logs;
        // The number of entries is also the number reportsOf waits for. A share through the app
        // reports 10 with source 1, the zone's web fallback 11 with source 2; flags 8 and 16 have
        // numbers of their own.
        std::vector<std::string> reports;
        // URLs without their query. A chat that lacks its scheme is refused with 2 and still opens
        // the install page.
        std::vector<std::string> opened;
    } cases[] = {
        // clang-format off
        // Web mode: shares go to the SDK web page (which answers -1 without
        // an app id), before the registration is looked at.
        {"web mode, news, unregistered", kApi, 1, 2, false, msg(newsToSend()), -1, {}, {}, {}},
        {"web mode by the app's switch", kNone, 0, 1, true, msg(text), -1, {}, {}, {}},
        {"app's switch overruled by the server", kNone, 2, 1, true, msg(text), 1, {}, {}, {}},
        {"web mode, plain link", kApi, 1, 2, true, msg(linkToSend("http://a.example/")), 2, {}, {}, {}},
        {"web mode, image with a list", kApi, 1, 2, true, msg(OtterApiImageObject::objectWithData(Data{1}, Data{2},
         "T", "D", std::vector<Data>{Data{3}})), 2, {}, {}, {}},
        {"web mode, no URL", kApi, 1, 2, true, msg(newsToSend(std::nullopt)), 5, {"param error: title is nil",
         "param error: illegal object param"}, {}, {}},
        {"web image", kApi, 0, 2, true, msg(webImage), 2, {}, {}, {}},
        // Control flags that need the data line.
        {"flag 16 without the data line", kApi, 0, 2, true, msg(flagged(16)), 8, {}, {}, {}},
        {"flag 8 with the data line", dataLine, 0, 2, true, msg(flagged(8)), 0, {},
         {"share type=1 act=28 report=21 source=1"}, {"motterapi://share/to_fri"}},
        {"flag 16 with the data line", dataLine, 0, 2, true, msg(flagged(16)), 0, {},
         {"share type=1 act=28 report=22 source=1"}, {"motterapi://share/to_fri"}},
        {"flag 4", kApi, 0, 2, true, msg(flagged(4)), 0, {}, {"share type=1 act=3 report=10 source=1"},
         {"motterapi://share/to_fri"}},
        // Chat and game binding.
        {"chat without its scheme", kApi, 0, 2, true, msg(wpa), 2, {}, {"stat result=1 report=16"}, {installPage}},
        {"chat", {"motter", "motterwpa"}, 0, 2, true, msg(wpa), 0, {}, {"stat result=0 report=16"},
         {"motterwpa://im/chat"}},
        {"game binding without its scheme", kApi, 0, 2, true, msg(game), 2, {}, {"stat result=1 report=18"}, {}},
        // The Otter app absent, or without its API.
        {"not installed, news", kNone, 0, 2, true, msg(newsToSend()), -1, {}, {}, {}},
        {"not installed, text", kNone, 0, 2, true, msg(text), 1, {}, {}, {}},
        {"no API, news", kInstalled, 0, 2, true, msg(newsToSend()), -1, {}, {}, {}},
        {"no API, text", kInstalled, 0, 2, true, msg(text), 2, {}, {}, {}},
        {"pay without the wallet", kApi, 0, 2, true, msg(pay), 2, {}, {}, {}},
        {"add friend without its scheme", kApi, 0, 2, true, msg(friendObject), 2, {}, {}, {}},
        // Registration, type, object.
        {"unregistered", kApi, 0, 2, false, msg(nullptr, 3), 6, {}, {}, {}},
        {"type 3", kApi, 0, 2, true, msg(newsToSend(), 3), 3, {"parame error: illegal message type"}, {}, {}},
        {"no object", kApi, 0, 2, true, msg(nullptr), 4, {"param error: nil object"}, {}, {}},
        {"zone, text", kApi, 0, 2, true, msg(text, 7), 10000, {"param error:otterzone not support type"}, {}, {}},
        {"zone, image", kApi, 0, 2, true, msg(image, 7), 10001, {"param error:otterzone not support type"}, {}, {}},
        {"zone, file", kApi, 0, 2, true, msg(file, 7), 2, {"param error:otterzone not support type"}, {}, {}},
        {"zone without its scheme: web share", kApi, 0, 2, true, msg(newsToSend(), 7), -1, {},
         {"share type=1 act=3 report=11 source=2"}, {}},
        {"zone", {"motter", "motterapi", "motteropensdkapiV2"}, 0, 2, true, msg(newsToSend(), 7), 0, {},
         {"share type=1 act=3 report=10 source=1"}, {"motterapi://share/to_fri"}},
        {"group tribe without its scheme", kApi, 0, 2, true, msg(newsToSend(), 8), 2, {}, {}, {}},
        {"group tribe, title of 3", {"motter", "motterapi", "motteropensdkgrouptribeshare"}, 0, 2, true,
         msg(with(newsToSend("abc"), [](OtterApiNewsObject& o) { o.description = "0123456789"; }), 8), 5, {}, {}, {}},
        {"object of no accepted kind", kApi, 0, 2, true, msg(std::make_shared<OtterApiResultObject>()), 5,
         {"param error: illegal object type"}, {}, {}},
        {"text", kApi, 0, 2, true, msg(text), 0, {}, {"share type=5 act=3 report=10 source=1"},
         {"motterapi://share/to_fri"}},
        {"news", kApi, 0, 2, true, msg(newsToSend()), 0, {}, {"share type=1 act=3 report=10 source=1"},
         {"motterapi://share/to_fri"}},
        {"file (no report of its kind)", kApi, 0, 2, true, msg(file), 0, {}, {}, {"motterapi://share/to_fri"}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installOtter(c.schemes);
        setWebMode(c.webServer, c.webThirdApp);
        OtterApiDatastore::instance()->scheme = c.registered ? std::optional<std::string>(kSendScheme) : std::nullopt;
        Application::clearOpenedURLs();
        const size_t logFrom = log().size();
        int32_t code = 12345;
        auto reports = reportsOf([&] { code = OtterApi::sendMessage(c.message); }, c.reports.size());
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(logLinesSince(logFrom), c.logs);
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(openedSchemesAndHosts(), c.opened);
    }
}

// Each limit of the link checks at its edge and one past.
TEST_F(OtterApiSendTest, LinkLimits) {
    installOtter(kApi);
    // 17 characters long, so padding(1024 - 17) gives a URL of exactly 1024.
    const std::string base = "http://a.example/";
    // Titles are measured in UTF-16 units: 128 copies of a three-byte character pass, as do 64
    // emoji at two units each, while 65 emoji make 130 and fail. The other edges are 512 for the
    // description, 1048576 bytes (1024 * 1024) for the preview and 1024 for the URL. An empty
    // title counts as none.
    const struct Case {
        const char* name;
        std::shared_ptr<OtterApiMessage> message;
        int32_t code;
        std::vector<std::string> logs;
    } cases[] = {
        {"title 128", msg(newsToSend(padding(128, "标"))), 0, {}},
        {"title 129", msg(newsToSend(padding(129, "标"))), 5, {"param error: title is too long"}},
        {"title of surrogate pairs, 64", msg(newsToSend(padding(64, "😀"))), 0, {}},
        {"title of surrogate pairs, 65 (130 units)", msg(newsToSend(padding(65, "😀"))), 5, {"param error: title is too long"}},
        {"description 512", msg(with(newsToSend(), [](OtterApiNewsObject& o) { o.description = padding(512); })), 0, {}},
        {"description 513",
         msg(with(newsToSend(), [](OtterApiNewsObject& o) { o.description = padding(513); })),
         5,
         {"param error: description is too long"}},
        {"preview 1 MiB",
         msg(with(newsToSend(), [](OtterApiNewsObject& o) { o.previewImageData = Data(1048576, 7); })),
         0,
         {}},
        {"preview 1 MiB + 1",
         msg(with(newsToSend(), [](OtterApiNewsObject& o) { o.previewImageData = Data(1048577, 7); })),
         5,
         {"param error: preview image data is too big"}},
        {"no title", msg(newsToSend(std::nullopt)), 5, {"param error: title is nil"}},
        {"empty title", msg(newsToSend("")), 5, {"param error: title is nil"}},
        {"no URL", msg(with(newsToSend(), [](OtterApiNewsObject& o) { o.url = nullptr; })), 5, {"param error: url is nil"}},
        {"URL of 1024", msg(linkToSend(base + padding(1024 - base.size()))), 0, {}},
        {"URL of 1025", msg(linkToSend(base + padding(1025 - base.size()))), 5, {"param error: url is too long"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t logFrom = log().size();
        EXPECT_EQ(OtterApi::sendMessage(c.message), c.code);
        EXPECT_EQ(logLinesSince(logFrom), c.logs);
    }
}

// The group tribe's own lengths, checked without log lines.
TEST_F(OtterApiSendTest, GroupTribeLengths) {
    // Without the last scheme type 8 would answer 2 instead of a result that depends on the
    // lengths.
    installOtter({"motter", "motterapi", "motteropensdkgrouptribeshare"});
    // Titles of 4 to 25 and descriptions of 10 to 700 are accepted. The refused rows have one
    // value out of range and the other inside it, so each bound is tested by itself.
    const struct Case {
        size_t title, description;
        int32_t code;
    } cases[] = {
        {4, 10, 0}, {3, 10, 5}, {25, 700, 0}, {26, 700, 5}, {4, 9, 5}, {4, 701, 5},
    };
    for (const auto& c : cases) {
        auto object =
            with(newsToSend(padding(c.title)), [&](OtterApiNewsObject& o) { o.description = padding(c.description); });
        const size_t logFrom = log().size();
        EXPECT_EQ(OtterApi::sendMessage(msg(object, 8)), c.code) << c.title << " " << c.description;
        // An empty list sets these refusals apart from those of the link checks, which answer 5
        // too but log a reason.
        EXPECT_TRUE(logLinesSince(logFrom).empty());
    }
}

// With an address but no bytes the send hands over to a task and answers before the Otter app is
// opened; the app is opened later, once the fetch has ended.
TEST_F(OtterApiSendTest, APreviewGivenOnlyByAddressDefersTheShare) {
    installOtter(kApi);
    auto object = newsToSend();
    object->previewImageData = std::nullopt;
    object->previewImageURL = URL::create(server.url("/missing.png"));
    Application::clearOpenedURLs();
    EXPECT_EQ(OtterApi::sendMessage(msg(object)), OtterApiSendResultDeferred);
    EXPECT_TRUE(Application::openedURLs().empty());
    // The task sends it when the fetch failed (404, not an image).
    ASSERT_TRUE(testsupport::runUntil([] { return Application::openedURLs().size() == 1; }));
    // The task has to be gone before the test ends, or it would carry over into the next one.
    ASSERT_TRUE(testsupport::runUntil([] { return !OtterApiTask::runningTask(); }));
}

TEST_F(OtterApiSendTest, OtherThreadsAreRefused) {
    installOtter(kApi);
    const size_t logFrom = log().size();
    int32_t code = 0;
    // join() comes before code is read, so the two threads do not race for it.
    std::thread([&] { code = OtterApi::sendMessage(msg(newsToSend())); }).join();
    EXPECT_EQ(code, OtterApiSendResultFailed);
    EXPECT_EQ(logLinesSince(logFrom), std::vector<std::string>{"HeronOpenApi must be called at main thread"});
    EXPECT_TRUE(Application::openedURLs().empty());
}

// The check report after each send entry.
TEST_F(OtterApiSendTest, CheckReports) {
    // Codes 3 to 6, 10000 and 10001 are reported as result 1 and success as 0. For -1, 1, 2, 7 and
    // 8, and also for 9 and -3, nothing is sent.
    const struct Case {
        int32_t code;
        const char* reported;  // nullptr: nothing is sent
    } cases[] = {
        {-1, nullptr}, {0, "0"},     {1, nullptr}, {2, nullptr}, {3, "1"},     {4, "1"},     {5, "1"},
        {6, "1"},      {7, nullptr}, {8, nullptr}, {10000, "1"}, {10001, "1"}, {9, nullptr}, {-3, nullptr},
    };
    for (const auto& c : cases)
        for (bool zone : {false, true}) {
            SCOPED_TRACE(std::to_string(c.code) + (zone ? " zone" : ""));
            auto reports = reportsOf([&] { OtterApiInterface::reportSDKCheck(c.code, "SHARE_CHECK_SDK", zone); },
                                     c.reported ? 1 : 0);
            if (!c.reported) {
                EXPECT_TRUE(reports.empty());
                continue;
            }
            EXPECT_EQ(reports, std::vector<std::string>{"check result=" + std::string(c.reported) + " code=" +
                                                        std::to_string(c.code) + " share_type=" + (zone ? "4" : "0")});
        }

    // The send entries report what they answered.
    installOtter(kApi);
    auto req = SendMessageToOtterReq::reqWithContent(OtterApiTextObject::objectWithText("hi"));
    // A text cannot go to the zone, hence 10000; the entry's own check report carries that code.
    EXPECT_EQ(reportsOf([&] { EXPECT_EQ(OtterApiInterface::SendReqToOtterZone(req), 10000); }, 1),
              std::vector<std::string>{"check result=1 code=10000 share_type=4"});
    EXPECT_EQ(
        reportsOf([&] { EXPECT_EQ(OtterApiInterface::sendReq(req), 0); }, 2),
        (std::vector<std::string>{"check result=0 code=0 share_type=0", "share type=5 act=3 report=10 source=1"}));
    EXPECT_TRUE(reportsOf([] { EXPECT_EQ(OtterApiInterface::sendReq(nullptr), -1); }, 0).empty());
}

// A data-line share without the data line opens the error page of its flag.
TEST_F(OtterApiSendTest, ErrorPages) {
    installOtter(kApi);
    const struct Case {
        uint64_t cflag;
        const char* page;
    } cases[] = {{8, "/favorite/favorite_error.html"}, {16, "/favorite/share_error.html"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cflag);
        auto object = with(newsToSend(), [&](OtterApiNewsObject& o) { o.cflag = c.cflag; });
        EXPECT_EQ(OtterApi::sendMessage(msg(object)), OtterApiSendResultDataLineNotSupported);
        // The page may load after the call has returned. The flags use different pages, so the
        // count of 1 holds for both rows.
        EXPECT_TRUE(testsupport::runUntil([&] { return server.requestCount(c.page) == 1; }));
    }
    EXPECT_TRUE(Application::openedURLs().empty());
}

// The plug-in record left for the Otter app: the bundle's identifier,
// version and display name, and its icons by the first list of names found.
TEST_F(OtterApiSendTest, RegistrationRecord) {
    const Data icon60 = {1, 2, 3}, appIcon = {4, 5}, plainIcon = {6};
    const struct Case {
        const char* name;
        Value::Dictionary extraKeys;
        std::map<std::string, Data> resources;
        // What the record should hold: listed names whose file is missing, empty or without
        // extension are skipped, and icon.png is used when none remains. The first row has
        // icon.png as well, and it stays out because Icon-60.png was found.
        std::map<std::string, Data> icons;
    } cases[] = {
        {"icon list",
         {{"CFBundleIconFiles", Value(Value::Array{Value("Icon-60.png"), Value("missing.png")})}},
         {{"Icon-60.png", icon60}, {"icon.png", plainIcon}},
         {{"Icon-60.png", icon60}}},
        {"older list key",
         {{"Icon files", Value(Value::Array{Value("Icon-60.png")})}},
         {{"Icon-60.png", icon60}},
         {{"Icon-60.png", icon60}}},
        {"single icon", {{"CFBundleIconFile", Value("app.png")}}, {{"app.png", appIcon}}, {{"app.png", appIcon}}},
        {"empty file, no extension: the plain icon",
         {{"CFBundleIconFiles", Value(Value::Array{Value("empty.png"), Value("noext")})}},
         {{"empty.png", Data{}}, {"noext", icon60}, {"icon.png", plainIcon}},
         {{"icon.png", plainIcon}}},
        {"nothing", {}, {}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {kSendScheme});
        info.version = "3.1.4";
        info.displayName = "卖家助手";
        info.extraKeys = c.extraKeys;
        info.resources = c.resources;
        // A fresh folder per row, bundle-1 to bundle-5, so no icon of an earlier row is found.
        auto sandbox = platform::Sandbox::create((app.folder() / ("bundle-" + std::to_string(++n))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);

        OtterApi::registerPluginWithId("OT0000ABCD");
        EXPECT_EQ(OtterApiDatastore::instance()->scheme, "OT0000ABCD");
        EXPECT_EQ(OtterApiDatastore::instance()->appName, "卖家助手");
        auto stored =
            OtterPasteboardMgr::instance().getArrayPasteboardByName(kOtterRegisterAppPluginBoard)->objectArray();
        ASSERT_TRUE(stored);
        // The rows share a bundle identifier, so a later registration takes the place of the
        // earlier record instead of adding one.
        ASSERT_EQ(stored->size(), 1u) << "one record per bundle identifier";
        auto record = (*stored)[0].as<OtterPluginMetadata>();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->scheme, "OT0000ABCD");
        EXPECT_EQ(record->bundleIdentifier, "com.tovaran.seller");
        EXPECT_EQ(record->version, "3.1.4");
        EXPECT_EQ(record->displayName, "卖家助手");
        EXPECT_EQ(record->iconFiles, c.icons);
    }
}

}  // namespace
