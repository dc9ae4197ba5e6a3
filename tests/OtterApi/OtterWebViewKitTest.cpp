/*
 * Drives the web-page route of sharing from end to end: a share message goes to the kit, the kit
 * opens its own page or a browser, and the page answers through special URLs. The fixture runs a
 * loopback server for the pages and uploads and writes a client bundle whose host entries point at
 * it, so the tests check what the server received, what the page was told and which URLs the
 * application was asked to open. The kit, the datastore and the uploader are process-wide
 * instances, so SetUp rewrites the datastore values and TearDown closes the page and cancels the
 * upload. Most tests loop over a table of cases and rely on openPage having loaded a page before
 * they run script in it.
 */
#include "OtterApi/internal/OtterWebViewKit.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/Common/API/HROSDKReachability.h"
#include "HeronOpenApi_IOS/Common/ConfigManager.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/net/Reachability.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"

using namespace otter;

using platform::Data;
using platform::URL;
using platform::Value;
using Request = testsupport::TestServer::Request;
using Response = testsupport::TestServer::Response;
using Pairs = std::map<std::string, std::string>;

namespace {

using testsupport::Gate;

constexpr const char* kAppId = "1187430265";
// The word heron followed by kAppId in decimal; change the two together, since an app id whose
// scheme the bundle does not declare is refused.
constexpr const char* kHeronScheme = "heron1187430265";
// OT followed by kAppId as eight hexadecimal digits: 1187430265 is 0x46C6BF79. Result URLs are
// accepted under this scheme as well as under kHeronScheme.
constexpr const char* kPluginScheme = "OT46C6BF79";
constexpr const char* kCallbackHost = "callback.example";
constexpr const char* kClientBundle = "com.tovaran.seller";
constexpr const char* kWebViewUploadPath = "/cgi-bin/oconn_share/upload_share_image";

// The share page: uploadImageCallback records each result it is given.
constexpr const char* kPageTemplate = R"(<html><head><title>Share</title><script>
var calls = [];
function uploadImageCallback(result) { calls.push(JSON.stringify(result)); }
</script></head><body>share</body></html>)";


// Fills each colour and alpha byte with 200, so only the size tells two images apart. If encoding
// fails the result is empty data, not an error.
Data flatPngImage(int width, int height) {
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4, 200);
    return platform::PNGRepresentation(platform::Image::create(width, height, std::move(rgba))).value_or(Data{});
}

URLRef url(const std::string& text) { return URL::create(text); }

// Needed for characters such as 标, which take several bytes in UTF-8; std::string(n, c) can repeat
// only a single byte.
std::string repeatedText(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Type 5 leads to the friend page and type 7 to the Otter Zone page, so a test that leaves the
// type out gets the friend page.
std::shared_ptr<OtterApiMessage> webViewMessage(std::shared_ptr<OtterApiObject> object, uint64_t type = 5) {
    return OtterApiMessage::messageWithObject(std::move(object), type);
}

// The picture is given as an address, so the page gets it in imageUrl and no upload number is
// handed out. The target has a query of its own, which must come through inside the targeturl
// value.
std::shared_ptr<OtterApiNewsObject> newsWithImageURL(OptionalText title = "News") {
    return OtterApiNewsObject::objectWithURL(url("http://news.example/a?x=1"), std::move(title), "About it",
                                             url("http://news.example/a.png"));
}

// The picture is given as bytes, so the page gets an uploadid in place of imageUrl and has to ask
// for the upload over the bridge.
std::shared_ptr<OtterApiNewsObject> newsWithImageData(Data data) {
    return OtterApiNewsObject::objectWithURL(url("http://news.example/a"), "News", "About it", OptionalData(data));
}

// "heron..://callback.example/?#" + the pairs.
std::string resultURL(const std::string& pairs, const std::string& scheme = kHeronScheme,
                      const std::string& host = kCallbackHost) {
    return scheme + "://" + host + "/?#" + pairs;
}

// Members are built in the order they are declared, so the app folder exists before
// useClientBundle writes into it, and they are destroyed in reverse, which ends the server before
// the app.
class OtterWebViewKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* path : {kOtterSDKWebFriendSharePath, kOtterSDKWebOtterZoneSharePath})
            server.route("GET", path, Response{.headers = {{"Content-Type", "text/html"}}, .body = kPageTemplate});
        // This reply is handed on to the page, so the data object that uploadImageCallback
        // receives carries the same retcode and msg.
        server.route("POST", kWebViewUploadPath, Response{.body = R"({"retcode":0,"msg":"ok"})"});
        server.route("*", "/cgi-bin/appstage/*", Response{.body = "{}"});
        // Must come before useClientBundle, which writes the server's port into the bundle.
        server.start();
        useClientBundle();
        appWindow = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
        appWindow->makeKeyAndVisible();

        // The store outlives a test and tests change it (SharesThePagesRefuse leaves another app
        // id behind), so the values are written afresh for each one.
        auto store = OtterApiDatastore::instance();
        store->appId = kAppId;
        store->scheme = kPluginScheme;
        store->openId = "OPENID";
        store->webviewToken = "WVTOKEN";
        store->appName = "Seller";
        // The list of opened URLs is static too; without this a test could count URLs from the one
        // before.
        platform::Application::clearOpenedURLs();
    }
    // Both objects outlive the test, so a page or an upload left running would carry over into the
    // next one.
    void TearDown() override {
        kit->webViewKit->doCloseWithNotAnimation();
        OtterOpenUpload::instance()->cancelUpload();
    }

    // The client's bundle (both of its schemes), naming the loopback server for
    // the pages, the upload and the reports, and the callback host.
    void useClientBundle() {
        // Can be called again within a test, as BrowserPages does for each case. A failed ASSERT
        // in here returns from this helper only; the caller runs on.
        auto info = testsupport::appBundleInfo(kClientBundle, {kHeronScheme, kPluginScheme});
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        for (const char* key : {kOtterSDKWebPageHostInfoKey, kOtterOpenApiHostInfoKey, kOtterShareUploadHostInfoKey,
                                kOtterStatisticsReportHostInfoKey})
            info.extraKeys[key] = Value(host);
        info.extraKeys[kOtterSignInCallbackHostInfoKey] = Value(kCallbackHost);
        // The counter gives each call a folder of its own: client-1 from SetUp, then client-2 and
        // so on.
        auto sandbox = platform::Sandbox::create((app.folder() / ("client-" + std::to_string(++bundles))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }

    // Null while the kit has no page controller, which pageLoaded reads as not loaded yet.
    std::shared_ptr<platform::WebView> webview() const {
        auto page = kit->webViewKit->webViewController;
        return page ? page->webview : nullptr;
    }

    // A view that has not been given a request is not loading either, so isLoading alone would
    // report a page as finished before it had started.
    bool pageLoaded() const {
        auto view = webview();
        return view && view->request().has_value() && !view->isLoading();
    }

    // Opens the SDK share page and waits until it has loaded.
    void openPage(const std::shared_ptr<OtterApiMessage>& share) {
        // Code 0 means that the page was opened. As in any helper, a failed ASSERT does not stop
        // the calling test, which would then run script without a loaded page.
        ASSERT_EQ(kit->openSDKWebOtterShare(share), 0);
        ASSERT_TRUE(testsupport::runUntil([&] { return pageLoaded(); }));
    }

    // Needs an open page, since the view is used without a null check. Results come back as text,
    // so a count is compared with "1" and not with 1.
    std::string page(const std::string& script) const { return webview()->stringByEvaluatingJavaScriptFromString(script); }

    // The page navigates to each URL in turn, then to a kit call that sets the
    // title; returns once that call has run (so the others have been decided).
    void pageNavigates(const std::vector<std::string>& urls) {
        // A new mark for each call, mark-1, mark-2 and so on, so a title left by an earlier call
        // cannot end the wait too soon.
        const std::string mark = "mark-" + std::to_string(++marks);
        std::string script;
        // The URL is put between double quotes as it stands, so it must not hold a quote or a
        // backslash; the result URLs keep their JSON percent-encoded.
        for (const auto& u : urls) script += "location.href = \"" + u + "\";\n";
        script += "location.href = \"HRWebViewKit://setNavigationTitle-/" + mark + "\";";
        page(script);
        // Fetched once, before the wait, because one of the URLs may make the page close while the
        // title is still awaited.
        const auto item = kit->webViewKit->webViewController->navigationItem();
        ASSERT_TRUE(testsupport::runUntil([&] { return item->title == mark; }));
    }

    // The query of the last share page the server sent.
    Pairs pageQuery() const {
        // Stays empty if neither share page was requested. The extra key "(path)" holds the
        // request's path, so that a case can check which page was asked for in the same way as a
        // parameter.
        Pairs pairs;
        for (const auto& request : server.requests())
            if (request.path == kOtterSDKWebFriendSharePath || request.path == kOtterSDKWebOtterZoneSharePath) {
                // Drops what an earlier page request left, so that parameters of two requests
                // never mix.
                pairs.clear();
                for (const auto& [key, value] : request.queryItems) pairs[key] = value;
                pairs["(path)"] = request.path;
            }
        return pairs;
    }

    // Gives the URLs handed to one application, named by its bundle identifier, in the order of
    // the records. Asking for kClientBundle shows the results that come back to the sharing app
    // itself.
    static std::vector<std::string> opened(const std::string& application) {
        std::vector<std::string> urls;
        for (const auto& record : platform::Application::openedURLs())
            if (record.application == application) urls.push_back(record.url->absoluteString());
        return urls;
    }

    std::vector<Request> uploads() const {
        std::vector<Request> found;
        for (const auto& request : server.requests())
            if (request.path == kWebViewUploadPath) found.push_back(request);
        return found;
    }

    testsupport::AppOnDevice app{kClientBundle, {kHeronScheme, kPluginScheme}};
    testsupport::TestServer server;
    std::shared_ptr<platform::Window> appWindow;
    // The same kit object in each test, so flags such as isClosed and isComplete keep their values
    // until another share is opened.
    std::shared_ptr<OtterWebViewKit> kit = OtterWebViewKit::instance();
    int bundles = 0;
    int marks = 0;
};

// Opens the page for each kind of share and compares the query the server received. In the table
// "(absent)" means that the key must be missing and "?" that it must be there with any value.
TEST_F(OtterWebViewKitTest, SDKPageAddressForEachShare) {
    const auto image = flatPngImage(4, 4);
    const std::string absent = "(absent)";
    const struct {
        const char* name;
        // A function rather than a ready message, so that each message is built when its case
        // runs.
        std::function<std::shared_ptr<OtterApiMessage>()> share;
        Pairs expected;  // absent: "(absent)"
    } cases[] = {
        {"news, image data",
         [&] { return webViewMessage(newsWithImageData(image)); },
         {{"shareType", "2"}, {"uploadid", "?"}, {"imageUrl", absent}, {"targeturl", "http://news.example/a"}}},
        {"news, image URL",
         [&] { return webViewMessage(newsWithImageURL()); },
         {{"shareType", "3"}, {"uploadid", absent}, {"imageUrl", "http://news.example/a.png"},
          {"targeturl", "http://news.example/a?x=1"}}},
        {"audio", [&] { return webViewMessage(OtterApiAudioObject::objectWithURL(url("http://a.example/s"), "T", "D", OptionalData{})); },
         {{"shareType", "4"}, {"uploadid", absent}}},
        {"audio, image data",
         [&] { return webViewMessage(OtterApiAudioObject::objectWithURL(url("http://a.example/s"), "T", "D", OptionalData(image))); },
         {{"shareType", "7"}, {"uploadid", "?"}}},
        {"video", [&] { return webViewMessage(OtterApiVideoObject::objectWithURL(url("http://v.example/s"), "T", "D", OptionalData{})); },
         {{"shareType", "5"}, {"uploadid", absent}}},
        {"video, image data",
         [&] { return webViewMessage(OtterApiVideoObject::objectWithURL(url("http://v.example/s"), "T", "D", OptionalData(image))); },
         {{"shareType", "8"}, {"uploadid", "?"}}},
        {"image", [&] { return webViewMessage(OtterApiImageObject::objectWithData(image, std::nullopt, "T", std::nullopt)); },
         {{"shareType", "1"}, {"uploadid", "?"}, {"summary", absent}, {"targeturl", absent}}},
        {"web image",
         [&] { return webViewMessage(OtterApiWebImageObject::objectWithPreviewImageURL(url("http://i.example/p.png"), "T", "D")); },
         {{"shareType", "1"}, {"uploadid", "?"}, {"imageUrl", absent}}},
        {"text", [&] { return webViewMessage(OtterApiTextObject::objectWithText("好 text & more")); },
         {{"shareType", "6"}, {"textData", "好 text & more"}, {"title", absent}, {"uploadid", absent}}},
        {"friend", [&] { return webViewMessage(newsWithImageURL("标题 & title")); },
         {{"(path)", kOtterSDKWebFriendSharePath}, {"page", "shareindex.html"}, {"style", "9"}, {"loginpage", absent},
          {"logintype", absent}, {"title", "标题 & title"}, {"summary", "About it"}, {"openid", "OPENID"},
          {"access_token", "WVTOKEN"}, {"site", "Seller"}, {"appId", kAppId}, {"nobar", "1"}, {"wifi", "1"},
          {"bundleid", kClientBundle}, {"sdkv", "?"}, {"sdkp", "?"}, {"status_os", "?"}, {"status_machine", "?"},
          {"status_version", "?"}}},
        {"Otter Zone", [&] { return webViewMessage(newsWithImageURL(), 7); },
         {{"(path)", kOtterSDKWebOtterZoneSharePath}, {"page", "ozshare.html"}, {"loginpage", "loginindex.html"},
          {"logintype", "otterzone"}, {"style", absent}, {"openid", "OPENID"}, {"access_token", "WVTOKEN"}}},
    };
    std::vector<uint32_t> numbers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves pageQuery with the requests of this case alone; otherwise a page that was never
        // requested would be judged by the previous case's query.
        server.clearLog();
        openPage(c.share());
        const Pairs query = pageQuery();
        for (const auto& [key, value] : c.expected) {
            if (value == absent) {
                EXPECT_EQ(query.count(key), 0u) << key;
            } else if (value == "?") {
                EXPECT_EQ(query.count(key), 1u) << key;
            } else {
                EXPECT_EQ(query.count(key) ? query.at(key) : absent, value) << key;
            }
        }
        // Taken from whatever the query holds, not from the table, so a number handed to a share
        // that needs none also shows up in the count below.
        if (query.count("uploadid")) numbers.push_back(uint32_t(std::stoul(query.at("uploadid"))));
        kit->webViewKit->doCloseWithNotAnimation();
    }
    // Five cases send a picture through the upload: news, audio and video with image data, the
    // image, and the web image.
    ASSERT_EQ(numbers.size(), 5u);
    // Shares without an upload lie between these, yet the numbers run on without a gap: if the
    // first is n, the last is n + 4.
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "one number per share";

    // Without the Wi-Fi the page is told so.
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::Cellular);
    // The kit's own view of the network follows the platform's with a delay, so the parameters may
    // be built only once it reports the change.
    ASSERT_TRUE(testsupport::runUntil([] { return HROSDKReachability::networkStatus() == kHROSDKReachableViaWWAN; }));
    Value::Dictionary param;
    // Builds the page's parameters without opening a page, which is enough to see the wifi value.
    EXPECT_EQ(kit->setSDKWebShareParam(webViewMessage(newsWithImageURL()), param), 0);
    EXPECT_EQ(param["wifi"], Value("0"));
    // The network state is shared by the process, so Wi-Fi is put back and waited for before the
    // test ends.
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::WiFi);
    ASSERT_TRUE(testsupport::runUntil([] { return HROSDKReachability::networkStatus() == kHROSDKReachableViaWiFi; }));
}

// A title of up to 40 units and a description of up to 200 pass whole; one unit more cuts them to
// 39 and 199. With 38 letters, an emoji and an x the title has 41 units, and a cut at 39 would
// split the emoji, so 38 remain. With 37 letters, the emoji and two x the cut falls just behind
// the emoji, which is kept.
TEST_F(OtterWebViewKitTest, TitlesAndDescriptionsAreCutInUTF16Units) {
    // Four bytes in UTF-8. The case of 39 times 标 is 117 bytes long and still goes uncut, which
    // shows that bytes are not what is counted.
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    const struct {
        std::string title, description;
        std::string sentTitle, sentDescription;
    } cases[] = {
        {std::string(40, 't'), std::string(200, 'd'), std::string(40, 't'), std::string(200, 'd')},
        {std::string(41, 't'), std::string(201, 'd'), std::string(39, 't'), std::string(199, 'd')},
        {repeatedText("标", 39), repeatedText("述", 199), repeatedText("标", 39), repeatedText("述", 199)},
        // The cut would fall between the halves of a pair: one unit less.
        {std::string(38, 't') + emoji + "x", std::string(198, 'd') + emoji + "x", std::string(38, 't'),
         std::string(198, 'd')},
        {std::string(37, 't') + emoji + "xx", std::string(197, 'd') + emoji + "xx", std::string(37, 't') + emoji,
         std::string(197, 'd') + emoji},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto object = OtterApiNewsObject::objectWithURL(url("http://news.example/a"), c.title, c.description,
                                                              url("http://news.example/a.png"));
        // One dictionary for the SDK page and one for the browser page; both ways must cut at the
        // same place.
        Value::Dictionary sdk, browser;
        ASSERT_EQ(kit->setSDKWebShareParam(webViewMessage(object), sdk), 0);
        ASSERT_EQ(kit->setShareParam(webViewMessage(object), browser), 0);
        for (const auto* param : {&sdk, &browser}) {
            EXPECT_EQ(param->at("title"), Value(c.sentTitle));
            EXPECT_EQ(param->at("summary"), Value(c.sentDescription));
        }
    }
}

// Lists what each of the two routes answers to a share it may not take. They differ: text is for
// the SDK page only, a plain link for the browser only, and a missing or empty title stops just
// the browser page, with code 5.
TEST_F(OtterWebViewKitTest, SharesThePagesRefuse) {
    const auto link = OtterApiURLObject::objectWithURL(url("http://a.example/"), "T", "D", OptionalData{}, 0);
    const auto file = OtterApiFileObject::objectWithData(flatPngImage(2, 2), std::nullopt, "T", "D");
    const auto noURL = OtterApiNewsObject::objectWithURL(nullptr, "T", "D", url("http://a.example/p.png"));
    const struct {
        const char* name;
        std::shared_ptr<OtterApiMessage> share;
        // Without a value the store has no app id at all, which gives -1; "999" is an id whose
        // scheme heron999 is not in the bundle, which gives 1.
        std::optional<std::string> appId;
        int32_t sdkPage, browserPage;
    } cases[] = {
        {"plain link", webViewMessage(link), kAppId, 1, 0},
        {"file", webViewMessage(file), kAppId, 1, 1},
        {"text", webViewMessage(OtterApiTextObject::objectWithText("x")), kAppId, 0, 1},
        {"no message", nullptr, kAppId, 1, 1},
        {"no object", webViewMessage(nullptr), kAppId, 1, 1},
        {"link without URL", webViewMessage(noURL), kAppId, 5, 5},
        {"no title", webViewMessage(newsWithImageURL(std::nullopt)), kAppId, 0, 5},
        {"empty title", webViewMessage(newsWithImageURL("")), kAppId, 0, 5},
        {"no app id", webViewMessage(newsWithImageURL()), std::nullopt, -1, -1},
        {"scheme of the app id not declared", webViewMessage(newsWithImageURL()), "999", 1, 1},
    };
    // With no browser installed openWebOtterShare answers 1 for a good share too, and the expected
    // zeros and fives could not be told from that.
    ASSERT_TRUE(app.installApp("com.example.browser", {"http", "https"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtterApiDatastore::instance()->appId = c.appId;
        EXPECT_EQ(kit->openSDKWebOtterShare(c.share), c.sdkPage);
        // A refusal must leave no window behind; the window exists exactly when the code is 0.
        EXPECT_EQ(kit->webViewKit->window != nullptr, c.sdkPage == 0);
        // Closed before the browser route is tried, so that neither this call nor the next case
        // meets a page that is still open.
        kit->webViewKit->doCloseWithNotAnimation();
        EXPECT_EQ(kit->openWebOtterShare(c.share), c.browserPage);
    }
}

// Checks which application gets the browser page. An app that takes motterbrowser is preferred to
// the plain http one; mhrbrowser is used on system 6.0 but passed over on 5.1, where the http
// browser gets the page. With no browser, or without multitasking, the code is 1 and nothing is
// opened.
TEST_F(OtterWebViewKitTest, BrowserPages) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::string>>> apps;
        const char* systemVersion;
        bool multitasking;
        uint64_t type;
        int32_t code;
        std::string application;  // where the page went
        // P stands for the server's port, which is known only at run time and is filled in below.
        std::string prefix;       // of the URL it was given
    } cases[] = {
        {"system browser, friend", {{"com.example.browser", {"http"}}}, "7.0", true, 5, 0, "com.example.browser",
         "http://127.0.0.1:P/api/check?"},
        {"system browser, Otter Zone", {{"com.example.browser", {"http"}}}, "7.0", true, 7, 0, "com.example.browser",
         "http://127.0.0.1:P/api/check2?"},
        {"Otter browser", {{"com.example.browser", {"http"}}, {"com.heron.browser", {"motterbrowser"}}}, "7.0", true,
         5, 0, "com.heron.browser", "motterbrowser://url=http://127.0.0.1:P/api/check?"},
        {"older Otter browser", {{"com.heron.oldbrowser", {"mhrbrowser"}}}, "6.0", true, 5, 0, "com.heron.oldbrowser",
         "mhrbrowser://url=http://127.0.0.1:P/api/check?"},
        {"older Otter browser, older system", {{"com.heron.oldbrowser", {"mhrbrowser"}}, {"com.example.browser", {"http"}}},
         "5.1", true, 5, 0, "com.example.browser", "http://127.0.0.1:P/api/check?"},
        {"no browser", {}, "7.0", true, 5, 1, "", ""},
        {"no multitasking", {{"com.example.browser", {"http"}}}, "7.0", false, 5, 1, "", ""},
    };
    const std::string port = std::to_string(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device for each case, so that browsers installed for an earlier case are not
        // found by a later one. The client bundle with the host entries is then made current
        // again.
        testsupport::AppOnDevice device{kClientBundle, {kHeronScheme, kPluginScheme}};
        useClientBundle();
        for (const auto& [identifier, schemes] : c.apps) ASSERT_TRUE(device.installApp(identifier, schemes));
        device.device()->updateFacts([&](platform::DeviceFacts& facts) {
            facts.systemVersion = c.systemVersion;
            facts.multitaskingSupported = c.multitasking;
        });
        platform::Application::clearOpenedURLs();

        EXPECT_EQ(kit->openWebOtterShare(webViewMessage(newsWithImageURL("标题"), c.type)), c.code);
        const auto records = platform::Application::openedURLs();
        if (c.application.empty()) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].application, c.application);
        std::string prefix = c.prefix;
        prefix.replace(prefix.find(":P/"), 3, ":" + port + "/");
        const std::string sent = records[0].url->absoluteString();
        // rfind with position 0 matches at the very start only, so this asks whether sent begins
        // with the prefix.
        ASSERT_EQ(sent.rfind(prefix, 0), 0u) << sent;

        // The page's own query: no values of the SDK page.
        const auto page = URL::create(sent.substr(sent.find("http://")));
        ASSERT_TRUE(page && page->query());
        Pairs query;
        for (const auto& pair : platform::split(*page->query(), "&")) {
            // Cuts at the first "=", so a later one stays in the value. For a pair without "="
            // find gives npos, and npos + 1 wraps to 0, so key and value both become the whole
            // pair.
            const auto at = pair.find('=');
            query[pair.substr(0, at)] = platform::percentDecode(pair.substr(at + 1)).value_or("(bad)");
        }
        // These belong to the SDK page, among them the user's id and token, which must not go out
        // to a browser.
        for (const char* key : {"openid", "access_token", "shareType", "nobar", "wifi", "uploadid"})
            EXPECT_EQ(query.count(key), 0u) << key;
        // Reading with [] adds an empty entry for a missing key, which then fails the comparison.
        // It also raises the count, so logintype and style are checked with count alone.
        EXPECT_EQ(query["title"], "标题");
        EXPECT_EQ(query["targeturl"], "http://news.example/a?x=1");
        EXPECT_EQ(query["imageUrl"], "http://news.example/a.png");
        EXPECT_EQ(query["appId"], kAppId);
        EXPECT_EQ(query["bundleid"], kClientBundle);
        EXPECT_EQ(query["site"], "Seller");
        EXPECT_EQ(query["page"], c.type == 7 ? "ozshare.html" : "shareindex.html");
        EXPECT_EQ(query.count("logintype"), c.type == 7 ? 1u : 0u);
        EXPECT_EQ(query.count("style"), c.type == 7 ? 0u : 1u);
    }
}

// The cases share one open page and build on each other: a command that is ignored must leave the
// values of the case before it. The switch starts at 0; sdkWebShare=1 makes it 1, sdkWebShare=0
// makes it 2, and an unknown value, an empty one or another app's id keeps it at 2.
TEST_F(OtterWebViewKitTest, BridgeCommands) {
    openPage(webViewMessage(newsWithImageURL()));
    const auto config = ConfigManager::GetInstance();
    const std::string other = "openjsbridge://updateSDKWebShare?appid=222&sdkWebShare=1";
    const struct {
        const char* name;
        std::string command;
        // A result without ret counts as 3, the same as an explicit failure.
        int32_t ret;
        bool complete;
        int32_t webShare;  // the configuration's switch after it
    } cases[] = {
        {"result 3", "openjsbridge://updateShareResult?ret=3", 3, false, 0},
        {"result without ret", "openjsbridge://updateShareResult?x=0", 3, false, 0},
        {"result 0", "openjsbridge://updateShareResult?ret=0", 0, true, 0},
        {"web share on", "openjsbridge://updateSDKWebShare?appid=1187430265&sdkWebShare=1", 0, true, 1},
        {"web share off", "openjsbridge://updateSDKWebShare?sdkWebShare=0&appid=1187430265", 0, true, 2},
        {"another app's id", other, 0, true, 2},
        {"another value", "openjsbridge://updateSDKWebShare?appid=1187430265&sdkWebShare=5", 0, true, 2},
        {"empty value", "openjsbridge://updateSDKWebShare?appid=1187430265&sdkWebShare=", 0, true, 2},
        {"unknown command", "openjsbridge://deleteEverything?ret=9", 0, true, 2},
    };
    // The configuration is a shared instance, so the switch is set to a known start.
    config->updateServerSDKWebOtterShare(0);
    // A script variable is lost when a new document loads, so finding it again at the end proves
    // that the page stayed where it was.
    page("window.mark = 'still here';");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pageNavigates({c.command});
        EXPECT_EQ(kit->ret, c.ret);
        EXPECT_EQ(kit->isComplete, c.complete);
        EXPECT_EQ(config->getServerSDKWebOtterShare(), c.webShare);
    }
    EXPECT_EQ(page("window.mark"), "still here") << "bridge calls are never loaded";
    EXPECT_EQ(kit->isClosed, 0);
    EXPECT_TRUE(platform::Application::openedURLs().empty());
}

// A result URL that the page navigates to ends the share only if the scheme is one of the client's
// two, the host is exactly the callback host without a port, and the action is a share. Otherwise
// the page stays open and nothing is read from the URL.
TEST_F(OtterWebViewKitTest, ResultURLsFromThePage) {
    // The response decodes to {"ret":0,"msg":"ok"}; its ret is where the expected error "0" comes
    // from.
    const std::string complete = "action=shareToOtter&result=complete&response=%7B%22ret%22%3A0%2C%22msg%22%3A%22ok%22%7D";
    const struct {
        const char* name;
        std::string url;
        bool ends;       // the page closes and the URL is reopened in the app
        bool complete;
        std::string error;  // of the message read back ("" for none)
    } cases[] = {
        {"complete", resultURL(complete), true, true, "0"},
        {"cancel", resultURL("action=share&result=cancel"), true, false, "-4"},
        {"plug-in scheme", resultURL("action=share&result=cancel", kPluginScheme), true, false, "-4"},
        {"other result", resultURL("action=share&result=later"), true, false, "-5"},
        {"other action", resultURL("action=login&result=complete"), false, false, ""},
        {"forged host", resultURL(complete + "&x=callback.example", kHeronScheme, "evil.example"), false, false, ""},
        {"host with another port", resultURL(complete, kHeronScheme, "callback.example:8443"), false, false, ""},
        {"another app's scheme", resultURL(complete, "heron999"), false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with image data, so that there is a picture waiting for upload which a cancel can
        // drop.
        openPage(webViewMessage(newsWithImageData(flatPngImage(4, 4))));
        platform::Application::clearOpenedURLs();
        pageNavigates({c.url});

        EXPECT_EQ(kit->isClosed, c.ends ? 1 : 0);
        EXPECT_EQ(kit->isComplete, c.complete);
        // Closing has begun but the window may still be there; its removal is awaited further
        // down.
        EXPECT_EQ(kit->webViewKit->isClosing, c.ends);
        if (c.ends) {
            EXPECT_EQ(opened(kClientBundle), std::vector<std::string>{c.url});
            // Fails only when both parts hold, so it tests the URLs with cancel in them and lets a
            // completed share keep its picture.
            EXPECT_FALSE(OtterOpenUpload::instance()->uploadImageData.has_value() && c.url.find("cancel") != std::string::npos)
                << "a cancel drops the upload";
            ASSERT_TRUE(testsupport::runUntil([&] { return !kit->webViewKit->window; }));
            EXPECT_EQ(opened(kClientBundle), std::vector<std::string>{c.url}) << "the close adds no second result";
        }
        // Reads the same URL as the app does when it is reopened with it. This depends on the URL
        // alone, so it also covers the URLs on which the page did not act.
        const auto read = OtterWebViewKit::messageWithSafariUrl(url(c.url));
        if (c.error.empty()) {
            EXPECT_FALSE(read);
        } else {
            ASSERT_TRUE(read);
            EXPECT_EQ(read->type, 6u);
            auto result = std::dynamic_pointer_cast<OtterApiResultObject>(read->object);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->error, c.error);
        }
        // The ignored URLs leave the page open; it is closed here so that the next case opens its
        // page with none showing.
        kit->webViewKit->doCloseWithNotAnimation();
    }

    // A page address that merely holds the texts is loaded as any other.
    openPage(webViewMessage(newsWithImageURL()));
    // Scheme and host appear here as two parts of the path, as in
    // /heron1187430265/callback.example, so a check that merely searched the text would take it
    // for a result.
    const std::string lookalike = server.url(std::string("/") + kHeronScheme + "/" + kCallbackHost + "?#" + complete);
    page("location.href = \"" + lookalike + "\";");
    // The fragment is never sent to a server, so the request is counted under the bare path.
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount("/" + std::string(kHeronScheme) + "/" + kCallbackHost) == 1; }));
    EXPECT_EQ(kit->isClosed, 0);
}

// The ret value may be a number or a text and is passed on as text, with msg as the description if
// there is one. A response that cannot be parsed, one without ret, or a missing result all give
// "-5". The order of the pairs and the case of the scheme do not matter.
TEST_F(OtterWebViewKitTest, ReadingResultURLs) {
    const struct {
        std::string url;
        // No error means that no message at all may come back from the URL, not that the message
        // lacks one.
        std::optional<std::string> error, description;
    } cases[] = {
        {resultURL("action=shareToOtter&result=complete&response=%7B%22ret%22%3A0%2C%22msg%22%3A%22ok%22%7D"), "0", "ok"},
        {resultURL("action=share&result=complete&response=%7B%22ret%22%3A-3%7D"), "-3", std::nullopt},
        {resultURL("action=share&result=complete&response=%7B%22ret%22%3A%227%22%7D"), "7", std::nullopt},
        {resultURL("action=share&result=complete&response=nope"), "-5", "unknown error"},
        {resultURL("action=share&result=complete&response=%7B%22msg%22%3A%22x%22%7D"), "-5", "unknown error"},
        {resultURL("result=cancel&action=share"), "-4", "the user give up the current operation"},
        {resultURL("action=share&result=cancel", "HERON1187430265"), "-4", "the user give up the current operation"},
        {resultURL("action=share&result=cancel", kPluginScheme), "-4", "the user give up the current operation"},
        {resultURL("action=share"), "-5", "unknown error"},
        {resultURL("action=login&result=cancel"), std::nullopt, std::nullopt},
        {resultURL("result=cancel"), std::nullopt, std::nullopt},
        {resultURL("action=share&result=cancel", kHeronScheme, "evil.example"), std::nullopt, std::nullopt},
        {resultURL("action=share&result=cancel", kHeronScheme, "callback.example.evil.example"), std::nullopt, std::nullopt},
        {resultURL("action=share&result=cancel", kHeronScheme, "callback.example:81"), std::nullopt, std::nullopt},
        {"heron1187430265://evil.example/callback.example?#action=share&result=cancel", std::nullopt, std::nullopt},
        {"other://callback.example/heron1187430265?#action=share&result=cancel", std::nullopt, std::nullopt},
        {"heron1187430265x://callback.example/?#action=share&result=cancel", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Every URL of our scheme and the callback host is recognised; only
        // a share's result is read.
        const bool ours = c.url.rfind(resultURL(""), 0) == 0 || c.error.has_value();
        // The prefix test covers kHeronScheme as written; the error test adds the upper-case and
        // plug-in schemes. With action=login, or with no action, the URL is recognised and yet
        // gives no message.
        EXPECT_EQ(OtterWebViewKit::canHanleOpenUrlFromSafari(url(c.url)), ours);
        const auto read = OtterWebViewKit::messageWithSafariUrl(url(c.url));
        ASSERT_EQ(read != nullptr, c.error.has_value());
        if (!read) continue;
        EXPECT_EQ(read->type, 6u);
        const auto result = std::dynamic_pointer_cast<OtterApiResultObject>(read->object);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->error, c.error);
        EXPECT_EQ(result->errorDescription, c.description);
    }
    EXPECT_FALSE(OtterWebViewKit::canHanleOpenUrlFromSafari(nullptr));
    EXPECT_FALSE(OtterWebViewKit::messageWithSafariUrl(nullptr));
}

// When the user closes the page, the last result reported over the bridge decides what the app is
// sent: ret=0 gives complete with the response {"ret":0}, while no result or a failed one gives
// cancel.
TEST_F(OtterWebViewKitTest, ClosingThePageHandsBackTheResult) {
    const std::string cancel = resultURL("action=shareToOtter&result=cancel");
    const struct {
        const char* name;
        std::vector<std::string> commands;
        std::string sent;
    } cases[] = {
        {"closed at once", {}, cancel},
        {"after a failed result", {"openjsbridge://updateShareResult?ret=3"}, cancel},
        {"after a good result", {"openjsbridge://updateShareResult?ret=0"},
         resultURL("action=shareToOtter&result=complete&response=%7B%22ret%22%3A0%7D")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openPage(webViewMessage(newsWithImageURL()));
        if (!c.commands.empty()) pageNavigates(c.commands);
        // Cleared just before the tap, so that the list holds only what closing the page sends.
        platform::Application::clearOpenedURLs();
        kit->webViewKit->webViewController->navigationItem()->leftBarButtonItem()->tap();
        // The window goes some time after the tap; waiting for it also catches a second result
        // sent late in the close.
        ASSERT_TRUE(testsupport::runUntil([&] { return !kit->webViewKit->window; }));
        EXPECT_EQ(opened(kClientBundle), std::vector<std::string>{c.sent});
        EXPECT_EQ(kit->isClosed, 1);
    }

    // A share opened while an earlier page shows ends the earlier one first.
    openPage(webViewMessage(newsWithImageURL()));
    // Gives the first page a good result, so that its end can be told from a plain cancel.
    pageNavigates({"openjsbridge://updateShareResult?ret=0"});
    platform::Application::clearOpenedURLs();
    openPage(webViewMessage(newsWithImageURL()));
    EXPECT_EQ(opened(kClientBundle),
              std::vector<std::string>{resultURL("action=shareToOtter&result=complete&response=%7B%22ret%22%3A0%7D")});
    // The flags now describe the second share: the good result of the first must not count for it.
    EXPECT_EQ(kit->isClosed, 0);
    EXPECT_FALSE(kit->isComplete);
    ASSERT_TRUE(kit->webViewKit->window);
}

// Follows the picture from the page's request to the server: the bridge command names the user and
// the options, the kit posts a form, and the server's reply returns to the page together with the
// context it passed in.
TEST_F(OtterWebViewKitTest, PageUploadsTheShareImage) {
    const Data png = flatPngImage(20, 10);
    openPage(webViewMessage(newsWithImageData(png)));
    pageNavigates({"openjsbridge://uploadImage?openid=ABC&access_token=T%26K&quality=1&context=c%201&upload_opts=o"});
    ASSERT_TRUE(testsupport::runUntil([&] { return page("calls.length") == "1"; }));
    // The context arrives decoded, "c%201" as "c 1". The keys come in alphabetical order, although
    // the server's reply has retcode before msg.
    EXPECT_EQ(page("calls[0]"), R"({"context":"c 1","data":{"msg":"ok","retcode":0}})");

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    std::map<std::string, Request::FormPart> parts;
    for (const auto& p : sent[0].formParts) parts[p.name] = p;
    EXPECT_EQ(parts["openid"].content, "ABC");
    // The form calls this field accesstoken, without the underscore of the command. The encoded
    // %26 must reach it as "&" and not split the command's query.
    EXPECT_EQ(parts["accesstoken"].content, "T&K");
    EXPECT_EQ(parts["appid"].content, kAppId);
    EXPECT_EQ(parts["upload_opts"].content, "o");
    EXPECT_EQ(parts["share_image"].contentType, "image/jpg");

    const auto file = app.folder() / "uploaded.jpg";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before Python opens it.
    std::ofstream(file, std::ios::binary) << parts["share_image"].content;
    // A decoder outside the platform code judges the bytes: the PNG must have become a real JPEG
    // that is still 20 by 10. It needs python3 with PIL on the machine.
    const auto pil = testsupport::runProcess(
        {"/usr/bin/python3", "-c",
         "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint(im.format, im.size[0], im.size[1])",
         file.string()});
    EXPECT_EQ(pil.out, "JPEG 20 10\n") << pil.err;
}

// Holds back the image of a first share until its page has closed, then runs a second share to the
// end. The server's log is not cleared in between, so an upload for the first share would be
// counted too.
TEST_F(OtterWebViewKitTest, WebImageIsFetchedThenUploadedUnlessTheShareEnded) {
    const Data png = flatPngImage(6, 6);
    auto gate = std::make_shared<Gate>();
    // A shared_ptr made with a deleter runs it even for a null pointer. The gate is thus opened
    // when a failed ASSERT leaves the test early, and the held request is not left waiting.
    std::shared_ptr<void> opensAtEnd(nullptr, [gate](void*) { gate->open(); });
    // The server lives longer than this test's local variables, so the handler keeps its own
    // copies of the gate and the picture.
    server.route("GET", "/held.png", [gate, png](const Request&) {
        gate->wait();
        return Response{.headers = {{"Content-Type", "image/png"}}, .body = platform::stringFromData(png)};
    });
    server.route("GET", "/image.png",
                 Response{.headers = {{"Content-Type", "image/png"}}, .body = platform::stringFromData(png)});
    const auto webImage = [&](const std::string& path) {
        return webViewMessage(OtterApiWebImageObject::objectWithPreviewImageURL(url(server.url(path)), "T", "D"));
    };

    // The page ends while the image is on its way: nothing is uploaded.
    openPage(webImage("/held.png"));
    pageNavigates({"openjsbridge://uploadImage?openid=ABC&upload_opts=held"});
    // Makes sure that the fetch is under way; closing earlier would test a share whose image was
    // never asked for.
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount("/held.png") == 1; }));
    kit->webViewKit->webViewController->navigationItem()->leftBarButtonItem()->tap();
    ASSERT_TRUE(testsupport::runUntil([&] { return !kit->webViewKit->window; }));
    // Opened only once the window is gone, so the picture arrives for a share that has already
    // ended.
    gate->open();

    // The next share's image comes and goes up, alone.
    openPage(webImage("/image.png"));
    pageNavigates({"openjsbridge://uploadImage?openid=ABC&upload_opts=next"});
    // The new page has a calls list of its own, so the count starts from zero again.
    ASSERT_TRUE(testsupport::runUntil([&] { return page("calls.length") == "1"; }));
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    for (const auto& p : sent[0].formParts) {
        if (p.name == "upload_opts") EXPECT_EQ(p.content, "next");
        if (p.name == "share_image") EXPECT_TRUE(platform::Image::imageWithData(platform::dataFromString(p.content)));
    }
}

// A share image by URL is read up to its bound: a longer body, announced or
// not, is a failed fetch, and the page hears that there is nothing to upload.
TEST_F(OtterWebViewKitTest, AShareImagePastTheBoundIsAFailedFetch) {
    // One byte above the bound, the shortest body that must be turned down.
    const std::string tooLong(kOtterWebShareImageMaxFetchSize + 1, 'x');
    server.route("GET", "/announced.png", Response{.body = tooLong});
    // A chunked reply states no total length, so the excess shows only while the body is being
    // read.
    server.route("GET", "/streamed.png",
                 Response{.body = tooLong, .framing = testsupport::TestServer::Framing::chunked});
    for (const char* path : {"/announced.png", "/streamed.png"}) {
        SCOPED_TRACE(path);
        server.clearLog();
        openPage(webViewMessage(OtterApiWebImageObject::objectWithPreviewImageURL(url(server.url(path)), "T", "D")));
        pageNavigates({"openjsbridge://uploadImage?openid=ABC&context=c"});
        ASSERT_TRUE(testsupport::runUntil([&] { return page("calls.length") == "1"; }));
        // The HTTP status is still 200, since the server did answer; the failure shows in retcode,
        // which is a text here and not a number. The context comes back as in a good upload, so
        // the page can match the answer to its call.
        EXPECT_EQ(page("calls[0]"),
                  R"({"context":"c","data":{"httpcode":"200","msg":"upload data empty","retcode":"-8001"}})");
        // Asked for once: a body that is too long is not fetched again.
        EXPECT_EQ(server.requestCount(path), 1u);
        EXPECT_TRUE(uploads().empty());
        // The part that was read must not stay behind as a picture to upload.
        EXPECT_FALSE(OtterOpenUpload::instance()->uploadImageData);
        kit->webViewKit->doCloseWithNotAnimation();
    }
}

}  // namespace
