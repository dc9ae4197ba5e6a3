#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNSDKNormalWebViewController.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "platform/core/URL.h"
#include "platform/files/UserDefaults.h"
#include "tests/FinchSDK/FNSDKWebPageTestSupport.h"
#include "tools/devserver/FinchServer.h"

using namespace finch;

using devserver::FinchServer;
using platform::Value;
using testsupport::runUntil;

namespace {

// The opener of a browsing page: keeps each response it is given.
class ResultRecorder : public FNSDKNormalWebRequestDelegate {
public:
    // With responds false the recorder claims not to have the callback but would still store a
    // response, so an empty list proves that the page asked first.
    explicit ResultRecorder(bool responds = true) : responds_(responds) {}
    void didFinishBrowsingWithResultResponse(const std::shared_ptr<FNSDKNormalWebResponse>& response) override {
        responses.push_back(response);
    }
    bool respondsToDidFinishBrowsingWithResultResponse() const override { return responds_; }
    std::vector<std::shared_ptr<FNSDKNormalWebResponse>> responses;

private:
    bool responds_;
};

using finchtest::texts;

class FNSDKNormalWebViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // server. The start also has to come before hostPort() is read on the next line.
        ASSERT_TRUE(server.start()) << server.error();
        host.configure({{kFinchWidgetHostInfoKey, server.hostPort()}});
        // Comes back as the aid query value, which
        // ThePageLoadsWithTheRequestsValuesAndTheAppsIdentity compares.
        platform::UserDefaults::standardUserDefaults()->setObject(Value("AID-7"), "FINCHSDKAID");
    }

    std::shared_ptr<FNSDKNormalWebRequest> makeRequest(Value::Dictionary userInfo = {}) {
        auto request = FNSDKNormalWebRequest::request();
        request->url = server.url(devserver::kFinchFollowWidgetPath);
        request->setUserInfo(std::move(userInfo));
        return request;
    }

    // The delegate is set before presenting, because a script may close the page without any
    // further action by the test. The caller gets shared ownership, so the page can still be
    // questioned after it is dismissed.
    std::shared_ptr<FNSDKNormalWebViewController> open(const std::shared_ptr<FNSDKNormalWebRequest>& request) {
        auto page = std::make_shared<FNSDKNormalWebViewController>(request);
        page->delegate = recorder;
        host.present(page);
        return page;
    }

    // Runs until the page's first load ended.
    bool loaded(const std::shared_ptr<FNSDKNormalWebViewController>& page) {
        // An idle web view is not enough, since it is also idle before its load begins; the server
        // must have seen a request to the widget path as well.
        return runUntil([&] {
            auto current = page->webView()->request();
            return !server.requestsTo(devserver::kFinchFollowWidgetPath).empty() && current &&
                   !page->webView()->internalWebView()->isLoading();
        });
    }

    // The one response, once it came.
    std::shared_ptr<FNSDKNormalWebResponse> response() {
        // Waits for the first report, then drains the queue so that a second one would arrive
        // before the count is checked. These are EXPECTs because gtest's ASSERT needs a void
        // function; on a timeout the result is null, so callers assert on it.
        EXPECT_TRUE(runUntil([&] { return !recorder->responses.empty(); }));
        EXPECT_TRUE(finchtest::drainMainQueue());
        EXPECT_EQ(recorder->responses.size(), 1u);
        return recorder->responses.empty() ? nullptr : recorder->responses[0];
    }

    finchtest::WebPageHost host;
    FinchServer server;
    // The page refers to its opener weakly, so the fixture has to own the recorder for as long as
    // reports are expected.
    std::shared_ptr<ResultRecorder> recorder = std::make_shared<ResultRecorder>();
};

TEST_F(FNSDKNormalWebViewControllerTest, ThePageLoadsWithTheRequestsValuesAndTheAppsIdentity) {
    // The SDK's own values are set over the caller's.
    auto request = makeRequest(texts({{"fuid", "1001"}, {"access_token", "TOK"}, {"version", "caller's"}}));
    FinchServer::WidgetScript script;
    // Keeps the widget from closing by itself; the page must still be shown, with nothing
    // reported, at the end.
    script.wait = true;
    server.setWidgetScript(script);
    auto page = open(request);
    ASSERT_TRUE(loaded(page));
    const auto seen = server.requestsTo(devserver::kFinchFollowWidgetPath);
    ASSERT_EQ(seen.size(), 1u);
    // The whole map is compared, so an extra query value fails as surely as a missing one. The
    // caller's fuid and access_token pass through, while its version gives way to the SDK's
    // 003013000.
    const std::map<std::string, std::string> expected = {
        {"access_token", "TOK"},
        {"aid", "AID-7"},
        {"fuid", "1001"},
        {"key_hash", FinchSDK::hashKey()},
        {"packagename", finchtest::kClientIdentifier},
        {"source", finchtest::kFinchKey},
        {"version", "003013000"},
    };
    EXPECT_EQ(seen[0].queryValues, expected);
    EXPECT_TRUE(recorder->responses.empty());
    EXPECT_TRUE(host.pageShown());
}

// What the page passes back, and how it ends, as the widget's script chooses.
TEST_F(FNSDKNormalWebViewControllerTest, ThePagesValuesAreCollectedAndReportedOnClose) {
    using Pairs = FinchServer::WidgetPairs;
    // The rows fix the status rule: 0 when the merged values hold a code whose whole text reads as
    // the integer zero, otherwise -8. So "00" and "-0" give 0, while "", "0abc", "0.0" and a
    // missing code give -8. Values merge in order of arrival: a transferred code 1 followed by a
    // close with code 0 leaves code 0 and status 0. Error entries are passed on like other values.
    const struct {
        const char* name;
        std::vector<Pairs> transfers;
        Pairs close;
        int64_t status;
        std::vector<std::pair<std::string, std::string>> userInfo;
    } cases[] = {
        {"one key twice: the later wins",
         {{{"result", "1"}, {"msg", "a"}}, {{"result", "2"}}},
         {},
         -8,
         {{"result", "2"}, {"msg", "a"}}},
        {"code 0 after earlier values",
         {{{"result", "1"}}, {{"screen_name", "雀 友"}}},
         {{"code", "0"}, {"uid", "5"}},
         0,
         {{"result", "1"}, {"screen_name", "雀 友"}, {"code", "0"}, {"uid", "5"}}},
        {"the close's value over a transferred one", {{{"code", "1"}}}, {{"code", "0"}}, 0, {{"code", "0"}}},
        {"code 00", {}, {{"code", "00"}}, 0, {{"code", "00"}}},
        {"code -0", {}, {{"code", "-0"}}, 0, {{"code", "-0"}}},
        {"code abc", {}, {{"code", "abc"}}, -8, {{"code", "abc"}}},
        {"empty code", {}, {{"code", ""}}, -8, {{"code", ""}}},
        {"code 0abc", {}, {{"code", "0abc"}}, -8, {{"code", "0abc"}}},
        {"code 0.0", {}, {{"code", "0.0"}}, -8, {{"code", "0.0"}}},
        {"code 1", {}, {{"code", "1"}}, -8, {{"code", "1"}}},
        {"a transferred code 0 counts too", {{{"code", "0"}}}, {}, 0, {{"code", "0"}}},
        {"nothing at all", {}, {}, -8, {}},
        {"an error entry", {{{"error", "denied"}}}, {{"error_code", "20003"}}, -8,
         {{"error", "denied"}, {"error_code", "20003"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->responses.clear();
        // The widget does its transfers and then closes unprompted. Empty close pairs still mean a
        // close, as in "nothing at all"; only std::nullopt, used in the next test, leaves the page
        // open.
        server.setWidgetScript({c.transfers, c.close, false});
        auto request = makeRequest();
        auto page = open(request);
        auto answer = response();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(host.pageShown());
        EXPECT_EQ(answer->statusCode, c.status);
        EXPECT_EQ(answer->requestID, request->requestID);
        EXPECT_EQ(Value(answer->userInfo().value_or(Value::Dictionary{{"unset", Value(true)}})),
                  Value(texts(c.userInfo)));
        // The collected values stay readable on the page after it has been dismissed and has
        // reported.
        EXPECT_EQ(Value(page->resultResponseInfo()), Value(texts(c.userInfo)));
    }
}

// The close button reports too, with whatever was collected; and a page
// reports once, whichever of the two ends it first.
TEST_F(FNSDKNormalWebViewControllerTest, TheCloseButtonReportsOnceWithWhatWasCollected) {
    const struct {
        const char* name;
        std::vector<FinchServer::WidgetPairs> transfers;
        std::vector<std::pair<std::string, std::string>> userInfo;
    } cases[] = {
        {"nothing collected", {}, {}},
        {"a value collected", {{{"result", "1"}}}, {{"result", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->responses.clear();
        // loaded() looks for a recorded request to the widget path, so one from the previous case
        // must not count for this page.
        server.clear();
        // The page sends its values and never closes.
        server.setWidgetScript({c.transfers, std::nullopt, false});
        auto page = open(makeRequest());
        ASSERT_TRUE(loaded(page));
        // loaded() covers only the load itself; the widget's transfers are navigations of their
        // own and need further turns before the collected values can be read.
        ASSERT_TRUE(finchtest::drainMainQueue(4));
        ASSERT_EQ(Value(page->resultResponseInfo()), Value(texts(c.userInfo)));
        auto close = page->navigationItem()->leftBarButtonItem();
        ASSERT_TRUE(close);
        EXPECT_TRUE(close->tap());
        auto answer = response();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(host.pageShown());
        // Neither case collects a code, so closing by the button gives -8 even when result=1 was
        // gathered.
        EXPECT_EQ(answer->statusCode, -8);
        ASSERT_TRUE(answer->userInfo());
        EXPECT_EQ(Value(*answer->userInfo()), Value(texts(c.userInfo)));

        // Nothing after the end reaches the opener.
        page->closeBtnClicked();
        platform::URLRequest closing(platform::URL::create("finchapp://browser/close?code=0"));
        // The navigation is refused even after the end: the address is a message to the page and
        // not something the web view should load.
        EXPECT_FALSE(page->fnsdk_shouldStartLoadWithRequest(page->webView(), closing,
                                                            platform::WebViewNavigationType::Other));
        EXPECT_TRUE(finchtest::drainMainQueue());
        EXPECT_EQ(recorder->responses.size(), 1u);
    }
}

// A close navigation and the close button in one turn, while the page is
// still being dismissed: one report, the first one's.
TEST_F(FNSDKNormalWebViewControllerTest, ACloseNavigationAndTheCloseButtonTogetherReportOnce) {
    FinchServer::WidgetScript script;
    script.wait = true;
    server.setWidgetScript(script);
    auto page = open(makeRequest());
    ASSERT_TRUE(loaded(page));
    platform::URLRequest closing(platform::URL::create("finchapp://browser/close?code=0&uid=5"));
    // No run loop turn passes between this navigation, the tap and the direct call below, so the
    // later two reach a page that has already begun to close. response() then fails if more than
    // one report comes out.
    EXPECT_FALSE(
        page->fnsdk_shouldStartLoadWithRequest(page->webView(), closing, platform::WebViewNavigationType::Other));
    page->navigationItem()->leftBarButtonItem()->tap();
    page->didFinishAndPassDataToUser();
    auto answer = response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusCode, 0);
    EXPECT_EQ(Value(*answer->userInfo()), Value(texts({{"code", "0"}, {"uid", "5"}})));
}

// The addresses are compared ignoring case; the query of each becomes values.
TEST_F(FNSDKNormalWebViewControllerTest, TheSDKsAddressesAreRecognisedInAnyCase) {
    FinchServer::WidgetScript script;
    script.wait = true;
    server.setWidgetScript(script);
    auto page = open(makeRequest());
    ASSERT_TRUE(loaded(page));
    const struct {
        const char* url;
    } transfers[] = {
        {"FINCHAPP://BROWSER/DATATRANSFER?a=1"},
        {"FinchApp://Browser/DataTransfer?b=%E9%9B%80"},
        {"finchapp://browser/datatransfer"},
        {"finchapp://browser/datatransferred?c=3"},
    };
    for (const auto& t : transfers) {
        SCOPED_TRACE(t.url);
        platform::URLRequest request(platform::URL::create(t.url));
        EXPECT_FALSE(page->fnsdk_shouldStartLoadWithRequest(page->webView(), request,
                                                            platform::WebViewNavigationType::Other));
    }
    // Values from separate navigations build up in one dictionary; a later transfer does not
    // discard earlier keys.
    EXPECT_EQ(Value(page->resultResponseInfo()), Value(texts({{"a", "1"}, {"b", "雀"}, {"c", "3"}})));
    platform::URLRequest close(platform::URL::create("FINCHAPP://BROWSER/CLOSE?code=0"));
    EXPECT_FALSE(
        page->fnsdk_shouldStartLoadWithRequest(page->webView(), close, platform::WebViewNavigationType::Other));
    auto answer = response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusCode, 0);
}

// Every page request carries X-User-Agent: a navigation without it is refused
// and issued again with it, once.
TEST_F(FNSDKNormalWebViewControllerTest, EveryPageRequestCarriesTheUserAgentHeaderOncePerNavigation) {
    FinchServer::WidgetScript script;
    script.wait = true;
    server.setWidgetScript(script);
    auto page = open(makeRequest());
    ASSERT_TRUE(loaded(page));
    // Started by the page's own script, so this navigation comes without the header. It is
    // refused, then issued again with it; only the second attempt reaches the server.
    page->webView()->internalWebView()->stringByEvaluatingJavaScriptFromString(
        "location.href = '/relationship/followsdk.php?step=2';");
    // The first load has already left the web view idle, so the wait also needs the step=2 query
    // and the second recorded request. A count of 2 means one request per navigation.
    ASSERT_TRUE(runUntil([&] {
        auto current = page->webView()->request();
        return server.requestsTo(devserver::kFinchFollowWidgetPath).size() == 2 && current &&
               current->URL->query().value_or("") == "step=2" && !page->webView()->internalWebView()->isLoading();
    }));
    EXPECT_TRUE(finchtest::drainMainQueue());
    const auto seen = server.requestsTo(devserver::kFinchFollowWidgetPath);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
        SCOPED_TRACE(request.target);
        auto header = request.headers.find("X-User-Agent");
        ASSERT_NE(header, request.headers.end());
        EXPECT_EQ(header->second, FNSDKUserAgentString());
    }

    // A request that already carries the header loads as it is.
    platform::URLRequest carrying(platform::URL::create(server.url("/relationship/followsdk.php")));
    carrying.setValue("anything", "X-User-Agent");
    // Accepting a request that has the header is what ends the refuse-and-reissue cycle; otherwise
    // the reissued request would be refused again. The value "anything" shows that presence is
    // enough.
    EXPECT_TRUE(page->fnsdk_shouldStartLoadWithRequest(page->webView(), carrying,
                                                       platform::WebViewNavigationType::LinkClicked));
    EXPECT_TRUE(recorder->responses.empty());
}

// The page holds its opener weakly: an opener that went hears nothing, one
// that does not answer the method is not called, and the page still closes.
TEST_F(FNSDKNormalWebViewControllerTest, AnOpenerThatWentOrDoesNotAnswerHearsNothing) {
    const struct {
        const char* name;
        bool gone;
    } cases[] = {{"gone", true}, {"not answering", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinchServer::WidgetScript script;
        script.wait = true;
        server.setWidgetScript(script);
        auto opener = std::make_shared<ResultRecorder>(false);
        auto page = std::make_shared<FNSDKNormalWebViewController>(makeRequest());
        page->delegate = opener;
        host.present(page);
        ASSERT_TRUE(loaded(page));
        // Expiry after the reset proves that the test held the last strong reference and the page
        // none.
        std::weak_ptr<ResultRecorder> watched = opener;
        if (c.gone) {
            opener.reset();
            EXPECT_TRUE(watched.expired());
        }
        page->webView()->internalWebView()->stringByEvaluatingJavaScriptFromString("finishWidget();");
        // No report will come in either case, so the wait is on the page's dismissal and not on
        // response().
        ASSERT_TRUE(runUntil([&] { return !host.pageShown(); }));
        EXPECT_TRUE(finchtest::drainMainQueue());
        EXPECT_TRUE(page->isClosing());
        // Only the "not answering" case still has an opener to inspect; in the other the pointer
        // is null.
        if (opener) EXPECT_TRUE(opener->responses.empty());
    }
}

}  // namespace
