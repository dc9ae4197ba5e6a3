// The development Otter server over loopback HTTP and HTTPS: the scripted
// configuration, upload and online-status replies as a client sees them, the
// reports and uploads read back, the preview images, and the share pages in
// the platform's web view, whose bridge commands and result URLs are caught
// and read as the app reads them.
#include "tools/devserver/OtterServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Crypto.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"
#include "platform/web/WebView.h"
#include "tests/app/DevServerTLS.h"
#include "tests/support/TestSupport.h"
#include "tests/support/URLFetch.h"
#include "tools/devserver/DevCertificates.h"

using namespace platform;
using devserver::DevCertificates;
using devserver::OtterServer;

namespace {

using testsupport::Fetched;
using testsupport::fetch;

// A text that doesn't parse is recorded as a failure and read as a default Value, so the caller's
// comparison still runs. Comparing two parsed values leaves out differences in spacing that a text
// comparison would trip over.
Value otterJson(const std::string& text) {
    auto value = JSON::read(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(Value());
}

// "key=value&..." split as the app's bridge and result readers split it: at
// "&", then at "=", each side percent-decoded.
std::map<std::string, std::string> otterPairs(std::string_view text) {
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its value:
    // "access_token=TOK%2B%2F%3D" gives two pieces and then the value "TOK+/=". Decoding first
    // would cut that value at its own "=".
    std::map<std::string, std::string> values;
    for (const std::string& part : split(text, "&")) {
        const std::vector<std::string> pieces = split(part, "=");
        EXPECT_EQ(pieces.size(), 2u) << part;
        // The expectation above only records the failure. Without this skip, a part with no "="
        // would have no pieces[1] to read.
        if (pieces.size() != 2) continue;
        auto key = percentDecode(pieces[0]);
        auto value = percentDecode(pieces[1]);
        EXPECT_TRUE(key && value) << part;
        // emplace keeps the first value when a key comes twice; a later one is dropped without a
        // failure.
        if (key && value) values.emplace(*key, *value);
    }
    return values;
}

// A page's navigation as the app reads it: a bridge command (its host and
// query pairs) or a result URL (its scheme, host and the pairs after "?#").
struct Navigation {
    // For a bridge command the host is the command's name, such as "uploadImage". For a result URL
    // the scheme carries the app id, as in "heron1104".
    std::string scheme, host;
    std::map<std::string, std::string> values;
};

Navigation readNavigation(const std::string& url) {
    Navigation n;
    const size_t colon = url.find("://");
    EXPECT_NE(colon, std::string::npos) << url;
    n.scheme = url.substr(0, colon);
    const std::string rest = url.substr(colon + 3);
    if (n.scheme == "openjsbridge") {
        const size_t question = rest.find('?');
        n.host = rest.substr(0, question);
        if (question != std::string::npos) n.values = otterPairs(std::string_view(rest).substr(question + 1));
    } else {
        const size_t mark = rest.find("/?#");
        EXPECT_NE(mark, std::string::npos) << url;
        n.host = rest.substr(0, mark);
        if (mark != std::string::npos) n.values = otterPairs(std::string_view(rest).substr(mark + 3));
    }
    return n;
}

// Lets http pages load and catches everything else the page navigates to.
class OtterPageWatcher : public WebViewDelegate {
public:
    // Kept in the order the page navigated, since the tests check the order of commands as well as
    // their content. next() reads from here by index, and navigatedAgain() adds and removes its
    // own marker at the end.
    std::vector<std::string> caught;
    // These two counts only grow. load() waits for their sum to leave zero, so one watcher can
    // wait for one page only.
    int finished = 0;
    int failed = 0;

    bool shouldStartLoadWithRequest(const std::shared_ptr<WebView>&, const URLRequest& request,
                                    WebViewNavigationType) override {
        // A request without a URL gets an empty scheme, so it is refused and recorded as an empty
        // string instead of passing unnoticed.
        const std::string scheme = request.URL ? request.URL->scheme().value_or("") : "";
        if (scheme == "http" || scheme == "https") return true;
        caught.push_back(request.URL ? request.URL->absoluteString() : "");
        // Refusing the navigation keeps the page in place, so its script goes on and js() can
        // still ask for its state after a bridge command or a result URL.
        return false;
    }
    void webViewDidFinishLoad(const std::shared_ptr<WebView>&) override { ++finished; }
    void didFailLoadWithError(const std::shared_ptr<WebView>&, const Error&) override { ++failed; }
};

// The share page query the app sends to the friend page for a news link
// with preview bytes (upload number 5).
std::map<std::string, std::string> friendQuery() {
    // The title holds "&", spaces and Chinese text and the token holds "+/=", so a slip in
    // escaping or decoding shows up in the values read back. The uploadid returns as the "context"
    // of the upload command, and the appId as the digits of the result scheme "heron1104".
    return {{"title", "今日新闻 & more"}, {"summary", "一段描述"}, {"targeturl", "http://news.test/a?b=1"},
            {"shareType", "2"},          {"uploadid", "5"},       {"sdkv", "2.9"},
            {"sdkp", "i"},               {"status_os", "8.1"},    {"status_machine", "iPhone7,2"},
            {"status_version", "8"},     {"appId", "1104"},       {"nobar", "1"},
            {"wifi", "1"},               {"bundleid", "com.tovaran.seller"},
            {"openid", "ABC"},           {"access_token", "TOK+/="},
            {"page", "shareindex.html"}, {"style", "9"},          {"site", "Tovaran"}};
}

// Every byte but ASCII letters, digits and "-._~" escaped, as the app escapes page query values.
std::string otterQueryText(const std::map<std::string, std::string>& query) {
    // Built once and never destroyed, so no destructor runs for it when the process exits.
    static const auto& unreserved = *new CharacterSet(
        CharacterSet::fromRanges({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'-', '-'}, {'.', '.'}, {'_', '_'}, {'~', '~'}}));
    std::string text;
    // Text is empty only before the first pair, which is how that one gets "?" and the others "&":
    // {a: "x&y", b: "1"} becomes "?a=x%26y&b=1". Keys go in unescaped, so they must be plain
    // names. An empty map gives an empty text.
    for (const auto& [key, value] : query) text += (text.empty() ? "?" : "&") + key + "=" + percentEncode(value, unreserved);
    return text;
}

// Each test gets its own server with both an HTTP and an HTTPS listener. Page tests call load(),
// then take the page's navigations one at a time with next(), and use navigatedAgain() to prove
// that nothing else came.
class OtterServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loopback certificate is set up first because the server is built from its
        // certificate and key, and the HTTPS fetches need it trusted.
        auto certificates = devservertest::setUpTrustedLoopback();
        ASSERT_TRUE(certificates);
        server = std::make_unique<OtterServer>(OtterServer::Options{certificates->certificatePEM, certificates->keyPEM});
        ASSERT_TRUE(server->start()) << server->error();
    }
    void TearDown() override {
        // The page goes before the server it was loaded from, and the certificate set-up is undone
        // last, once nothing serves with it.
        webView.reset();
        server->stop();
        devservertest::tearDownTrustedLoopback();
    }

    // Loads the page and waits until it finished loading.
    void load(const std::string& url) {
        webView = std::make_shared<WebView>(Rect{{0, 0}, {320, 480}});
        // The delegate is set before the request so that no callback of this load can be missed.
        webView->delegate = watcher;
        webView->loadRequest(URLRequest(URL::create(url)));
        // A failed load ends the wait as well, so it is reported by the next check and not by
        // running out of time. The assertions leave only this helper; the calling test goes on
        // after a failure. Loading a second page in one test needs a new watcher, or the old
        // counts end this wait at once.
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return watcher->finished + watcher->failed > 0; }, 30));
        ASSERT_EQ(watcher->failed, 0);
    }
    // Waits for the page's next caught navigation.
    Navigation next() {
        // A navigation that was caught before this call is returned without waiting, so the page
        // may run ahead of the test. If none comes, the failure is recorded and an empty
        // Navigation returned, with the count of taken ones unchanged.
        const size_t seen = taken;
        if (!RunLoop::current()->runUntil([&] { return watcher->caught.size() > seen; }, 30)) {
            ADD_FAILURE() << "no navigation";
            return {};
        }
        return readNavigation(watcher->caught[taken++]);
    }
    // Whether the page navigated again by itself: once it has nothing more
    // to do, a marker navigation goes after everything it started.
    bool navigatedAgain() {
        // Waiting for a fixed time could miss a late navigation. Here the page must first report
        // that it isn't busy, and the marker then queues behind whatever it started; once the
        // marker is the last one caught, everything before it is in.
        EXPECT_TRUE(RunLoop::current()->runUntil([&] { return js("otterShare.busy") == "false"; }, 30));
        js("location.href = 'openjsbridge://marker'");
        EXPECT_TRUE(RunLoop::current()->runUntil(
            [&] { return !watcher->caught.empty() && watcher->caught.back() == "openjsbridge://marker"; }, 30));
        // The marker is taken out so that next() never returns it. With 2 caught and 2 taken, the
        // marker makes 3 and its removal 2, so the answer is false; one more from the page would
        // leave 3 and give true. Such an extra one stays for next() to read.
        watcher->caught.pop_back();
        return watcher->caught.size() > taken;
    }
    std::string js(const std::string& script) { return webView->stringByEvaluatingJavaScriptFromString(script); }

    std::unique_ptr<OtterServer> server;
    std::shared_ptr<OtterPageWatcher> watcher = std::make_shared<OtterPageWatcher>();
    std::shared_ptr<WebView> webView;
    // How many of the watcher's caught navigations next() has handed out, and so the index of the
    // next one. It must go back to 0 whenever the watcher is replaced.
    size_t taken = 0;
};

TEST_F(OtterServerTest, ConfigurationRepliesAreScriptedAndRequestsLogged) {
    struct Case {
        const char* name;
        std::function<void(OtterServer&)> script;
        std::string_view path;
        std::string expected;
    };
    const std::string policy = std::string(devserver::kOtterPolicyPath);
    const std::string limit = std::string(devserver::kOtterLimitPath);
    const Case cases[] = {
        {"policy default", [](OtterServer&) {}, devserver::kOtterPolicyPath,
         R"({"ret":0,"Common_ta_enable":1,"Common_frequency":24,"Common_SSO":1,)"
         R"("Common_SSO_OtterzoneVersion":"3.5.0","Common_SSO_OtterZoneSchema":"motter"})"},
        {"policy body", [](OtterServer& s) { s.setPolicyReplyBody(R"({"ret":0,"Common_frequency":1})"); },
         devserver::kOtterPolicyPath, R"({"ret":0,"Common_frequency":1})"},
        {"policy not JSON", [](OtterServer& s) { s.setPolicyReplyBody("false"); }, devserver::kOtterPolicyPath,
         "false"},
        {"limit default", [](OtterServer&) {}, devserver::kOtterLimitPath, R"({"ret":0,"subcode":1})"},
        {"limit subcode 3", [](OtterServer& s) { s.setLimitSubcode(3); }, devserver::kOtterLimitPath,
         R"({"ret":0,"subcode":3})"},
        {"limit without subcode", [](OtterServer& s) { s.setLimitSubcode(std::nullopt); },
         devserver::kOtterLimitPath, R"({"ret":0})"},
        {"limit body wins", [](OtterServer& s) { s.setLimitSubcode(3), s.setLimitReplyBody("{}"); },
         devserver::kOtterLimitPath, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each case, so no scripted reply carries over to the next one. It also keeps
        // these requests out of the fixture server's log, which is expected to hold exactly two
        // entries below.
        OtterServer fresh;
        ASSERT_TRUE(fresh.start()) << fresh.error();
        c.script(fresh);
        const Fetched reply = fetch(fresh.url(std::string(c.path) + "?client_id=1104&sdkv=2.9&status_os=8.1"));
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.contentType.starts_with("application/json")) << reply.contentType;
        // Compared as text and not as parsed JSON, since one scripted body is meant to be wrong
        // for a configuration and must come through unchanged. In the last case both a subcode and
        // a body are set, and the body is the one served.
        EXPECT_EQ(reply.body, c.expected);
        EXPECT_EQ(c.path == devserver::kOtterPolicyPath ? fresh.policyReplyBody() : fresh.limitReplyBody(), c.expected);
    }

    // The log: decoded path and query, the headers that matter, over both listeners.
    ASSERT_TRUE(fetch(server->url(policy + "?client_id=1104&status_os=8.1%20beta&format=json"), "GET", {},
                      {{"User-Agent", "HeronConnect"}, {"Cookie", "_uin=1;_oskey=k;uin=1;skey=k;"}})
                    .ok);
    const Fetched secure = fetch(server->httpsURL(limit + "?appid=1104"));
    ASSERT_TRUE(secure.ok);
    EXPECT_EQ(secure.body, R"({"ret":0,"subcode":1})");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].https);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, policy);
    // "8.1%20beta" in the URL is logged as "8.1 beta": the log holds decoded values.
    EXPECT_EQ(requests[0].queryValues,
              (std::map<std::string, std::string>{{"client_id", "1104"}, {"status_os", "8.1 beta"}, {"format", "json"}}));
    EXPECT_EQ(requests[0].headers.at("User-Agent"), "HeronConnect");
    EXPECT_EQ(requests[0].headers.at("Cookie"), "_uin=1;_oskey=k;uin=1;skey=k;");
    EXPECT_EQ(requests[0].headers.at("Host"), server->hostPort());
    EXPECT_TRUE(requests[1].https);
    EXPECT_EQ(requests[1].queryValues.at("appid"), "1104");
    EXPECT_EQ(server->hitCount(limit), 1u);
    EXPECT_EQ(server->httpsHostPort(), "127.0.0.1:" + std::to_string(server->httpsPort()));
}

TEST_F(OtterServerTest, ReportsAreRecordedWithTheirDecodedQuery) {
    // The check report's record is escaped once more inside "data".
    const std::string record =
        "result=0&code=0&openid=&appid=1104&extra=a b&platform=2&sdk_ver=2.9&cmd=SHARE_CHECK_SDK&os_ver=8.1&model_Name=iPhone";
    // The record's own "&" and "=" must be escaped, or they would split the outer query: "a
    // b&platform=2" becomes "a%20b%26platform%3D2". The order of the replacements does no harm,
    // because none of the inserted texts contains a character that a later one replaces.
    const std::string data = replaceAll(replaceAll(replaceAll(record, "&", "%26"), "=", "%3D"), " ", "%20");
    ASSERT_TRUE(fetch(server->url("/report/report?tag=0&qver=ios.SDK.1.8&nValue=10653&strValue=1104&elt=2")).ok);
    // The parameters of this POST are all in the URL and its body is empty, so the report must be
    // read from the query whatever the method.
    const Fetched posted = fetch(server->url("/cgi-bin/appstage/mstats_report?platform=2&act_type=18&via=2&uin=1000"
                                             "&to_uin=0&app_id=appId&result=1&openid=openid&report_type=24"
                                             "&os_ver=8.1&sdk_ver=2.9&boundid=com.tovaran.seller&app_ver=1.0"
                                             "&packagename=Tovaran"),
                                 "POST", std::string());
    ASSERT_TRUE(posted.ok);
    EXPECT_EQ(posted.body, R"({"ret":0})");
    ASSERT_TRUE(fetch(server->url("/code.cgi?domain=open.otter.test&cgi=opensdk&type=0&code=0&time=100&data=" + data)).ok);

    const auto reports = server->reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].kind, OtterServer::ReportKind::Numeric);
    EXPECT_EQ(reports[0].query, (std::map<std::string, std::string>{
                                    {"tag", "0"}, {"qver", "ios.SDK.1.8"}, {"nValue", "10653"}, {"strValue", "1104"}, {"elt", "2"}}));
    EXPECT_EQ(reports[1].kind, OtterServer::ReportKind::Statistics);
    EXPECT_EQ(reports[1].method, "POST");
    EXPECT_EQ(reports[1].query.at("report_type"), "24");
    EXPECT_EQ(reports[1].query.at("app_id"), "appId");
    EXPECT_EQ(reports[1].query.at("packagename"), "Tovaran");
    // Every request so far was a report, so the request log and the report list share their
    // indexes here: 1 is the POST in both.
    EXPECT_EQ(server->requests()[1].bodySize, 0u);
    EXPECT_EQ(reports[2].kind, OtterServer::ReportKind::Check);
    EXPECT_EQ(reports[2].query.at("domain"), "open.otter.test");
    // One decoding gives the whole record back as text; the record map is that text split again.
    // An empty value such as openid's keeps its key, and a report of another kind has an empty
    // map.
    EXPECT_EQ(reports[2].query.at("data"), record);
    EXPECT_EQ(reports[2].record.at("cmd"), "SHARE_CHECK_SDK");
    EXPECT_EQ(reports[2].record.at("openid"), "");
    EXPECT_EQ(reports[2].record.at("extra"), "a b");
    EXPECT_TRUE(reports[0].record.empty());
}

TEST_F(OtterServerTest, UploadsAreReadBackAndAnswered) {
    // A real picture from the server itself, so the bytes include ones that text handling could
    // damage. This fetch is request 0 in the log, which shifts the uploads' requests by one below.
    const Fetched jpeg = fetch(server->url("/otter/preview/100x100.jpg"));
    ASSERT_TRUE(jpeg.ok);
    const std::string image = jpeg.body;

    // The share image as the uploader writes it: text parts each closed by
    // CR LF, the image part, the close delimiter with no line break after it.
    const std::string shareBoundary = "tR0874nJgD0xnXk";
    std::string share;
    // A list of pairs and not a map, so the parts are written in this order and not sorted by
    // name.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"appid", "1104"}, {"openid", "ABC"}, {"accesstoken", "TOK"}, {"upload_opts", "x=1"}, {"sdkv", "2.9"}}) {
        share += "--" + shareBoundary + "\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n";
    }
    share += "--" + shareBoundary + "\r\n";
    share += "Content-Disposition: form-data; name=\"share_image\"; filename=\"ABC_5_image.jpg\"\r\n"
             "Content-Type: image/jpg\r\n\r\n" + image + "\r\n--" + shareBoundary + "--";
    // The preview as the SDK's request writes a form with one byte buffer
    // and no text parameter: the file part right after the opening line.
    const std::string previewBoundary = "od2ER5ioefd682HE14eh2n82n9M7rEu2nH85XQY1";
    // This form ends with a line break after its close delimiter, while the share image's form
    // ends without one; both must be read, and neither ending may leak into the file's bytes.
    const std::string preview = "--" + previewBoundary +
                                "\r\nContent-Disposition: form-data; name=\"share_image\"; filename=\"picture\"\r\n"
                                "Content-Type: image/jpeg\r\n\r\n" + image + "\r\n--" + previewBoundary + "--\r\n";

    const Fetched shared = fetch(server->url("/cgi-bin/oconn_share/upload_share_image"), "POST", share,
                                 {{"Content-Type", "multipart/form-data; boundary=" + shareBoundary}});
    ASSERT_TRUE(shared.ok);
    EXPECT_EQ(shared.status, 200);
    EXPECT_EQ(shared.body, R"({"retcode":0,"msg":"ok"})");
    const Fetched previewed = fetch(server->httpsURL("/otterconnectopen/upload_share_image"), "POST", preview,
                                    {{"Content-Type", "multipart/form-data; boundary=" + previewBoundary}});
    ASSERT_TRUE(previewed.ok);
    const Value reply = otterJson(previewed.body);
    const Value* url = reply.find("result") ? reply.find("result")->find("url") : nullptr;
    ASSERT_TRUE(url && url->isString()) << previewed.body;
    EXPECT_EQ(url->stringValue(), server->httpsURL("/otter/uploaded/1.jpg"));
    // The address in the reply must serve the very bytes that were uploaded. It is an HTTPS
    // address, like the one the form was posted to.
    EXPECT_EQ(fetch(url->stringValue()).body, image);

    struct Expected {
        OtterServer::UploadKind kind;
        std::string body, contentType;
        std::map<std::string, std::string> fields;
        std::string fileField, fileName, fileContentType;
    };
    const Expected expected[] = {
        {OtterServer::UploadKind::ShareImage, share, "multipart/form-data; boundary=" + shareBoundary,
         {{"appid", "1104"}, {"openid", "ABC"}, {"accesstoken", "TOK"}, {"upload_opts", "x=1"}, {"sdkv", "2.9"}},
         "share_image", "ABC_5_image.jpg", "image/jpg"},
        {OtterServer::UploadKind::Preview, preview, "multipart/form-data; boundary=" + previewBoundary, {},
         "share_image", "picture", "image/jpeg"},
    };
    const auto uploads = server->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uploads[i].kind, expected[i].kind);
        EXPECT_EQ(uploads[i].body, expected[i].body);
        EXPECT_EQ(uploads[i].contentType, expected[i].contentType);
        EXPECT_EQ(uploads[i].fields, expected[i].fields);
        EXPECT_EQ(uploads[i].fileField, expected[i].fileField);
        EXPECT_EQ(uploads[i].fileName, expected[i].fileName);
        EXPECT_EQ(uploads[i].fileContentType, expected[i].fileContentType);
        EXPECT_EQ(uploads[i].file, image);
        // Request 0 was the fetch of the picture, so upload i came with request i + 1. The body
        // size is compared with the whole form, not with the file alone.
        const auto request = server->requests()[i + 1];
        EXPECT_EQ(request.headers.at("Content-Type"), expected[i].contentType);
        EXPECT_EQ(request.bodySize, expected[i].body.size());
    }

    // Scripted replies (empty, not JSON) as they come; a form that doesn't read is refused and not kept.
    server->setShareUploadReplyBody("");
    server->setPreviewUploadReplyBody("not json");
    EXPECT_EQ(fetch(server->url("/cgi-bin/oconn_share/upload_share_image"), "POST", share,
                    {{"Content-Type", "multipart/form-data; boundary=" + shareBoundary}})
                  .body,
              "");
    EXPECT_EQ(fetch(server->url("/otterconnectopen/upload_share_image"), "POST", preview,
                    {{"Content-Type", "multipart/form-data; boundary=" + previewBoundary}})
                  .body,
              "not json");
    // The form is the same as before, but the header names a boundary that doesn't occur in it, so
    // no part can be found.
    EXPECT_EQ(fetch(server->url("/otterconnectopen/upload_share_image"), "POST", preview,
                    {{"Content-Type", "multipart/form-data; boundary=other"}})
                  .status,
              400);
    // Two uploads with default replies and two with scripted ones; the refused form adds none.
    EXPECT_EQ(server->uploads().size(), 4u);
}

TEST_F(OtterServerTest, OnlineStatusIsScriptedPerNumber) {
    server->setOnlineStatus("10001", "1");
    server->setOnlineStatus("10002", "0");
    server->setOnlineStatus("10003", "busy");
    server->setOnlineStatus("10005", "1");
    // Passing no value withdraws the status set just before, so 10005 is answered like 10004,
    // which never had one: both "0".
    server->setOnlineStatus("10005", std::nullopt);
    const Fetched reply = fetch(server->url("/getonline?Type=1&10001:10002:10003:10004:10005:"));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, "st_online=1;st_online=0;st_online=busy;st_online=0;st_online=0;");
    // Read as the app reads it: every part but the last, from its eleventh character.
    const std::vector<std::string> parts = split(reply.body, ";");
    // Five entries each end in ";", so splitting gives five parts and an empty sixth.
    ASSERT_EQ(parts.size(), 6u);
    std::vector<std::string> statuses;
    // "st_online=" is ten characters long, so the status starts at index 10. The loop stops before
    // the empty last part, where substr(10) would be out of range and throw.
    for (size_t i = 0; i + 1 < parts.size(); ++i) statuses.push_back(parts[i].substr(10));
    EXPECT_EQ(statuses, (std::vector<std::string>{"1", "0", "busy", "0", "0"}));

    EXPECT_EQ(fetch(server->url("/getonline?Type=1&")).body, "");
    // A scripted body replaces the reply built from the numbers, but the query is still logged
    // with its numbers and with the reply that was sent.
    server->setOnlineReplyBody("x;");
    EXPECT_EQ(fetch(server->url("/getonline?Type=1&123:")).body, "x;");
    const auto queries = server->onlineQueries();
    ASSERT_EQ(queries.size(), 3u);
    // The query ends in ":", which must not add an empty sixth number.
    EXPECT_EQ(queries[0].numbers, (std::vector<std::string>{"10001", "10002", "10003", "10004", "10005"}));
    EXPECT_TRUE(queries[1].numbers.empty());
    EXPECT_EQ(queries[2].numbers, std::vector<std::string>{"123"});
    EXPECT_EQ(queries[2].reply, "x;");
}

TEST_F(OtterServerTest, PreviewImagesAndErrorPages) {
    struct Case {
        std::string name;
        int width, height;  // 0: not an image
        std::string contentType;
    };
    const Case cases[] = {
        {"100x100.png", 100, 100, "image/png"}, {"100x100.jpg", 100, 100, "image/jpeg"},
        {"140x140.png", 140, 140, "image/png"}, {"280x100.jpg", 280, 100, "image/jpeg"},
        {"300x600.png", 300, 600, "image/png"}, {"560x280.jpg", 560, 280, "image/jpeg"},
        {"large.png", 800, 800, "image/png"},   {"not-an-image.png", 0, 0, "image/png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fetched file = fetch(server->url("/otter/preview/" + c.name));
        ASSERT_TRUE(file.ok);
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.contentType, c.contentType);
        auto image = Image::imageWithData(Data(file.body.begin(), file.body.end()));
        // The file is served as image/png with status 200 but must not decode, which gives clients
        // a picture that fails only after a good download.
        if (c.width == 0) {
            EXPECT_FALSE(image);
            continue;
        }
        ASSERT_TRUE(image);
        EXPECT_EQ(image->pixelWidth(), c.width);
        EXPECT_EQ(image->pixelHeight(), c.height);
        // Strictly more than 1,048,576 bytes; the size in pixels alone wouldn't promise that for a
        // compressed file.
        if (c.name == "large.png") EXPECT_GT(file.body.size(), 1024u * 1024u);
    }
    EXPECT_EQ(OtterServer::previewImageNames().size(), 12u);

    for (const char* path : {"/favorite/favorite_error.html", "/favorite/share_error.html"}) {
        const Fetched page = fetch(server->url(path));
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_TRUE(page.contentType.starts_with("text/html")) << path;
        EXPECT_NE(page.body.find("<title>出错提示</title>"), std::string::npos) << path;
    }
    EXPECT_EQ(fetch(server->url("/otter/preview/none.png")).status, 404);
    EXPECT_EQ(fetch(server->url("/otter/uploaded/1.jpg")).status, 404);
    // A request answered with 404 is counted too.
    EXPECT_EQ(server->hitCount("/otter/uploaded/1.jpg"), 1u);
}

TEST_F(OtterServerTest, SdkSharePageUploadsReportsAndCompletes) {
    OtterServer::ShareScript script;
    // These pairs are expected to be added to the page's upload command as they are. The address
    // among them has characters that need escaping, so it also tests the way through the command's
    // query.
    script.uploadOptions = {{"quality", "0.8"}, {"url", server->url("/cgi-bin/oconn_share/upload_share_image")}};
    server->setShareScript(script);
    load(server->url("/open/connect/widget/mobile/ottershare/index.html" + otterQueryText(friendQuery())));
    EXPECT_EQ(server->requests().back().queryValues.at("title"), "今日新闻 & more");

    Navigation n = next();
    EXPECT_EQ(n.scheme, "openjsbridge");
    EXPECT_EQ(n.host, "updateSDKWebShare");
    EXPECT_EQ(n.values, (std::map<std::string, std::string>{{"appid", "1104"}, {"sdkWebShare", "1"}}));
    n = next();
    EXPECT_EQ(n.host, "uploadImage");
    EXPECT_EQ(n.values, (std::map<std::string, std::string>{
                            {"openid", "ABC"},
                            {"access_token", "TOK+/="},
                            {"context", "5"},
                            {"quality", "0.8"},
                            {"url", server->url("/cgi-bin/oconn_share/upload_share_image")}}));
    // The page waits for the app's answer.
    EXPECT_FALSE(navigatedAgain());
    // This stands for the app's side of the bridge: it calls the page's function with the server's
    // reply under "data" and the upload's number as "context". Only after it does the page go on
    // to its result.
    js(R"(uploadImageCallback({"data":{"retcode":0,"msg":"ok"},"context":"5"}))");
    EXPECT_EQ(otterJson(js("otterShare.uploadResultText")),
              otterJson(R"({"data":{"retcode":0,"msg":"ok"},"context":"5"})"));
    n = next();
    EXPECT_EQ(n.host, "updateShareResult");
    EXPECT_EQ(n.values, (std::map<std::string, std::string>{{"ret", "0"}}));
    n = next();
    EXPECT_EQ(n.scheme, "heron1104");
    // With no callback host in the script, the result URL carries the server's own host and port.
    EXPECT_EQ(n.host, server->hostPort());
    EXPECT_EQ(n.values.at("action"), "shareToOtter");
    EXPECT_EQ(n.values.at("result"), "complete");
    EXPECT_EQ(otterJson(n.values.at("response")), otterJson(R"({"ret":0,"msg":"ok"})"));
    EXPECT_FALSE(navigatedAgain());
    // The two bridge commands before the answer, updateShareResult and the result URL make four.
    // The markers sent by navigatedAgain() are not in the page's own list.
    EXPECT_EQ(js("otterShare.sent.length"), "4");
}

TEST_F(OtterServerTest, SharePagesEndAsScripted) {
    struct Case {
        const char* name;
        std::string path;
        std::map<std::string, std::string> query;
        std::function<void(OtterServer::ShareScript&)> script;
        std::vector<std::string> commands;  // bridge commands before the result
        std::string result;                 // "complete", "cancel" or "" (no result URL)
        std::string action;
        std::string response;  // the complete result's JSON
        std::string error;      // otterShare.error
    };
    std::map<std::string, std::string> link = friendQuery();
    // Without an upload number the page has no upload to ask for and goes straight to its end,
    // which is why no case below lists uploadImage.
    link.erase("uploadid");
    link["shareType"] = "3";
    std::map<std::string, std::string> browser = {{"title", "标题"}, {"targeturl", "http://news.test/"},
                                                  {"appId", "1104"}, {"page", "ozshare.html"},
                                                  {"loginpage", "loginindex.html"}, {"logintype", "otterzone"}};
    std::map<std::string, std::string> untitled = browser;
    untitled.erase("title");
    std::map<std::string, std::string> noApp = link;
    noApp.erase("appId");
    // Cancelling skips updateShareResult and leaves the response out. A failed share still ends as
    // "complete", its failure shown only by "ret":5, and an empty message is left out of the
    // response. Pages lacking a title or an app id send nothing and only set their error.
    const Case cases[] = {
        {"Otter Zone page cancels", "/open/connect/widget/mobile/sdk_ozshare/index.htm", link,
         [](auto& s) { s.cancel = true; }, {"updateSDKWebShare"}, "cancel", "shareToOtter", "", ""},
        {"friend page reports a failure", "/open/connect/widget/mobile/ottershare/index.html", link,
         [](auto& s) { s.sdkWebShare = std::nullopt, s.ret = 5, s.msg = ""; }, {"updateShareResult"}, "complete",
         "shareToOtter", R"({"ret":5})", ""},
        {"browser friend page", "/api/check", browser, [](auto& s) { s.callbackHost = "callback.otter.test"; }, {},
         "complete", "share", R"({"ret":0,"msg":"ok"})", ""},
        {"browser Otter Zone page cancels", "/api/check2", browser, [](auto& s) { s.cancel = true; }, {}, "cancel",
         "share", "", ""},
        {"browser page without title", "/api/check2", untitled, [](auto&) {}, {}, "", "", "", "title missing"},
        {"page without app id", "/open/connect/widget/mobile/ottershare/index.html", noApp, [](auto&) {}, {}, "",
         "", "", "appId missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OtterServer::ShareScript script;
        c.script(script);
        server->setShareScript(script);
        // A new watcher starts with zero counts, so load() waits for this case's page and not for
        // the last one's. The taken count goes back to 0 with it.
        watcher = std::make_shared<OtterPageWatcher>();
        taken = 0;
        load(server->url(c.path + otterQueryText(c.query)));
        for (const std::string& command : c.commands) {
            const Navigation n = next();
            EXPECT_EQ(n.scheme, "openjsbridge");
            EXPECT_EQ(n.host, command);
        }
        // A case without a result goes straight to the check below, which then proves that the
        // page navigated nowhere at all.
        if (!c.result.empty()) {
            const Navigation n = next();
            EXPECT_EQ(n.scheme, "heron1104");
            EXPECT_EQ(n.host, script.callbackHost.empty() ? server->hostPort() : script.callbackHost);
            EXPECT_EQ(n.values.at("action"), c.action);
            EXPECT_EQ(n.values.at("result"), c.result);
            if (c.result == "complete") EXPECT_EQ(otterJson(n.values.at("response")), otterJson(c.response));
            else EXPECT_EQ(n.values.count("response"), 0u);
        }
        EXPECT_FALSE(navigatedAgain());
        EXPECT_EQ(js("otterShare.error"), c.error);
    }
}

TEST_F(OtterServerTest, SharePageWaitsForTheUser) {
    OtterServer::ShareScript script;
    script.waitForUser = true;
    server->setShareScript(script);
    load(server->url("/open/connect/widget/mobile/ottershare/index.html" + otterQueryText(friendQuery())));
    EXPECT_EQ(next().host, "updateSDKWebShare");
    EXPECT_EQ(next().host, "uploadImage");
    // An answer telling of a failed upload, with a text code and no context. With waitForUser set,
    // the page takes it and stays where it is.
    js(R"(uploadImageCallback({"data":{"retcode":"-8001","msg":"upload data empty","httpcode":"200"}}))");
    EXPECT_FALSE(navigatedAgain());
    // From here the test plays the user. Reporting a result sends the bridge command and
    // cancelling sends the result URL, each on its own call.
    js("reportShareResult(0)");
    Navigation n = next();
    EXPECT_EQ(n.host, "updateShareResult");
    EXPECT_EQ(n.values.at("ret"), "0");
    js("cancelShare()");
    n = next();
    EXPECT_EQ(n.scheme, "heron1104");
    EXPECT_EQ(n.values.at("result"), "cancel");
}

TEST(OtterServerStartTest, RefusesUnusableCertificatesAndASecondStart) {
    std::string reason;
    // Two separate pairs, so a readable certificate can be put together with a readable key that
    // belongs to another one.
    const auto one = DevCertificates::generate(&reason);
    const auto other = DevCertificates::generate(&reason);
    ASSERT_TRUE(one && other) << reason;
    struct Case {
        const char* name;
        OtterServer::Options options;
        std::string error;
    };
    const Case cases[] = {
        {"no key", {one->certificatePEM, ""}, "unreadable certificate or key"},
        {"not PEM", {"certificate", one->keyPEM}, "unreadable certificate or key"},
        {"another key", {one->certificatePEM, other->keyPEM}, "the certificate does not fit the key"},
    };
    for (const Case& c : cases) {
        OtterServer server(c.options);
        EXPECT_FALSE(server.start()) << c.name;
        EXPECT_EQ(server.error(), c.error) << c.name;
    }

    OtterServer running;
    ASSERT_TRUE(running.start()) << running.error();
    // Without a certificate the server starts with HTTP only, and the HTTPS port reads 0.
    EXPECT_EQ(running.httpsPort(), 0);
    // A server object can be started once; another run needs a new object.
    EXPECT_FALSE(running.start());
    EXPECT_EQ(running.error(), "the server already ran");
}

TEST_F(OtterServerTest, RequestsFromManyThreadsAreAllLogged) {
    constexpr int kThreads = 6;
    constexpr int kEach = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The rest is captured by reference, which holds because the threads are joined
        // before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread's numbers lie in a hundred of its own, 0 to 7, 100 to 107 and so on
                // up to 507, so all 48 differ.
                const std::string query = "?tag=0&nValue=" + std::to_string(t * 100 + i);
                // Odd turns go over HTTPS and even ones over HTTP, so both listeners write to the
                // one log at the same time.
                EXPECT_TRUE(fetch((i % 2 ? server->httpsURL("/report/report") : server->url("/report/report")) + query).ok);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(server->hitCount("/report/report"), size_t(kThreads * kEach));
    // The hit count alone could be right with one entry stored twice and another lost; 48
    // different values rule that out.
    std::set<std::string> values;
    for (const auto& report : server->reports()) values.insert(report.query.at("nValue"));
    EXPECT_EQ(values.size(), size_t(kThreads * kEach));
    server->clear();
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(server->reports().empty());
}

}  // namespace
