/*
 * Drives the composer page of a share request against a local test server, from opening to the one
 * answer the app receives. Without an image the share page loads directly; with one, the photo is
 * first shrunk and posted, and the reference in the reply travels on to the share page. The share
 * ends when the page navigates to the close address, whose query fills the answer, or when the
 * upload fails, which answers -8. Tests choose the page's next navigation with `setNext` before
 * opening it and read answers from the host's recorder, which has to be cleared between cases.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNSDKComposerWebViewController.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/FinchSDK3rdApp.h"
#include "platform/core/Clock.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/files/UserDefaults.h"
#include "platform/graphics/Image.h"
#include "tests/FinchSDK/FNSDKWebPageTestSupport.h"
#include "tests/support/TestServer.h"

using namespace finch;

using platform::Value;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

using finchtest::kHtml;
// The fixture's clock stands still at this time, so expiry dates can be worked out beforehand:
// `expires_in=60` must give 800000060.
const platform::Date kComposerNow{800000000};

// The share page as the Finch server serves it: its script goes to `next` at
// once (nothing when empty).
std::string sharePage(const std::string& next) {
    if (next.empty()) return "<html><body>share</body></html>";
    // `next` goes into a double-quoted script text unescaped, so it must not contain a double
    // quote or a backslash.
    return "<html><body><script>location.href = \"" + next + "\";</script></body></html>";
}

// A photo of the size, as PNG bytes.
platform::Data photo(int32_t width, int32_t height) {
    // Both sides are widened before multiplying, so the byte count, four per pixel, is not
    // computed in 32 bits.
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        // Red runs from 0 to 250 and starts again: pixel 250 gets 250 and pixel 251 gets 0. The
        // photo is therefore not one flat colour.
        rgba[i] = uint8_t(i / 4 % 251);
        rgba[i + 1] = 90;
        rgba[i + 2] = 200;
        rgba[i + 3] = 255;
    }
    // The encoder's result is dereferenced directly, so callers must pass a size that can be
    // encoded.
    return *platform::PNGRepresentation(platform::Image::create(width, height, std::move(rgba)));
}

class FNSDKComposerWebViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The body is built for each request, so a later `setNext` takes effect on the following
        // page load. The lock is there because the route may run on another thread than the test.
        share.route("GET", "/share/mobilesdk.php", [this](const TestServer::Request&) {
            std::lock_guard lock(mutex);
            return TestServer::Response{.headers = {{"Content-Type", kHtml}}, .body = sharePage(next)};
        });
        share.route("GET", "/share/next", {.headers = {{"Content-Type", kHtml}}, .body = sharePage("")});
        // The default reply holds a usable reference; tests of failing or delayed uploads put
        // their own route in its place.
        share.route("POST", "/share/mobilesdk_uppic.php",
                    {.headers = {{"Content-Type", "application/json"}}, .body = R"({"data":"PIC-REF"})"});
        share.start();
        // The address needs the server's port, so this comes after `start()`.
        host.configure({{kFinchShareHostInfoKey, "127.0.0.1:" + std::to_string(share.port())}});
        platform::UserDefaults::standardUserDefaults()->setObject(Value("AID-9"), "FINCHSDKAID");
        platform::Clock::setCurrent(clock);
    }
    // The clock is a global setting; left in place, it would keep later tests at a standstill.
    void TearDown() override { platform::Clock::setCurrent(nullptr); }

    void setNext(std::string to) {
        std::lock_guard lock(mutex);
        next = std::move(to);
    }

    // A share request as the sender makes it for the composer: the message,
    // the sign-in to do with it (carrying the app record) and a token.
    static std::shared_ptr<FNSendMessageToFinchRequest> makeRequest(
        std::optional<platform::Data> image = std::nullopt) {
        auto message = FNMessageObject::message();
        // The text has spaces, an ampersand and Chinese characters, which must be escaped in a
        // query and come back unchanged.
        message->text = "新品 上架 & more";
        // An empty `Data` still counts as an image, because only a missing optional skips this
        // block. The test with data that is no picture relies on that.
        if (image) {
            message->imageObject = FNImageObject::object();
            message->imageObject->imageData = std::move(image);
        }
        auto auth = FNAuthorizeRequest::request();
        // The app record is put on the sign-in and not on the request, so the composer has to look
        // there when the request brings none of its own.
        auth->app = FinchSDK3rdApp::currentApp();
        auto request = FNSendMessageToFinchRequest::requestWithMessage(message, auth, std::string("TOKEN-1"));
        request->shouldShowComposerIfCannotShareInFNApp = true;
        return request;
    }

    std::shared_ptr<FNSDKComposerWebViewController> open(const std::shared_ptr<FNSendMessageToFinchRequest>& request) {
        auto page = std::make_shared<FNSDKComposerWebViewController>(request);
        host.present(page);
        return page;
    }

    // The one answer, once it came.
    std::shared_ptr<FNSendMessageToFinchResponse> answer() {
        // Waits for the first answer and then runs what is queued, so that a second one would
        // break the count of 1. Tests with several cases must clear the recorder beforehand, or
        // the previous answer ends the wait at once.
        EXPECT_TRUE(runUntil([&] { return !host.recorder->answers.empty(); }));
        EXPECT_TRUE(finchtest::drainMainQueue());
        EXPECT_EQ(host.recorder->answers.size(), 1u);
        // Needed after a wait that timed out, since the expectations above do not leave the
        // function and the index below would have nothing to read.
        if (host.recorder->answers.empty()) return nullptr;
        return std::dynamic_pointer_cast<FNSendMessageToFinchResponse>(host.recorder->answers[0].response);
    }

    std::vector<TestServer::Request> requestsTo(const std::string& path) const {
        std::vector<TestServer::Request> out;
        for (const auto& request : share.requests())
            if (request.path == path) out.push_back(request);
        return out;
    }

    finchtest::WebPageHost host;
    TestServer share;
    std::mutex mutex;
    std::string next;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kComposerNow);
};

TEST_F(FNSDKComposerWebViewControllerTest, WithoutAnImageTheSharePageLoadsWithTheDefaultParameters) {
    auto request = makeRequest();
    auto page = open(request);
    ASSERT_TRUE(runUntil([&] { return share.requestCount("/share/mobilesdk.php") == 1; }));
    EXPECT_EQ(page->navigationItem()->title, "雀博分享");
    // An upload would have gone ahead of the page request, so by now it would be in the log.
    EXPECT_EQ(share.requestCount("/share/mobilesdk_uppic.php"), 0u);
    // Copies the element, as the list it comes from is gone after this statement.
    const auto seen = requestsTo("/share/mobilesdk.php")[0];
    const TestServer::Headers expected = {
        {"access_token", "TOKEN-1"},       {"aid", "AID-9"},
        {"key_hash", FinchSDK::hashKey()}, {"packagename", finchtest::kClientIdentifier},
        {"source", finchtest::kFinchKey},  {"title", "新品 上架 & more"},
        {"version", "003013000"},
    };
    EXPECT_EQ(seen.queryItems, expected);
    EXPECT_EQ(seen.header("X-User-Agent"), FNSDKUserAgentString());
}

// The sign-in still carries the current app, so `OWNKEY` and `com.own.app` can come only from the
// record set on the request itself.
TEST_F(FNSDKComposerWebViewControllerTest, TheRequestsAppRecordComesFirst) {
    auto request = makeRequest();
    auto own = std::make_shared<FinchSDK3rdApp>();
    own->appKey = "OWNKEY";
    own->bundleID = "com.own.app";
    request->app = own;
    // Token, text and stored identifier are taken away to show that their keys are then left out,
    // not sent empty.
    request->access_token.reset();
    request->message->text.reset();
    platform::UserDefaults::standardUserDefaults()->setObject(Value(), "FINCHSDKAID");
    auto page = std::make_shared<FNSDKComposerWebViewController>(request);
    const Value::Dictionary expected = {
        {"key_hash", Value(FinchSDK::hashKey())},
        {"packagename", Value("com.own.app")},
        {"source", Value("OWNKEY")},
        {"version", Value("003013000")},
    };
    EXPECT_EQ(Value(page->defaultParaDictsForRequest()), Value(expected));
}

// Every page request carries X-User-Agent: a navigation without it is refused
// and issued again with it, once.
TEST_F(FNSDKComposerWebViewControllerTest, EveryPageRequestCarriesTheUserAgentHeaderOncePerNavigation) {
    // The page's own script makes this navigation, without the header, so it takes the way through
    // refusal and second issue.
    setNext("/share/next?step=2");
    auto page = open(makeRequest());
    ASSERT_TRUE(runUntil([&] {
        auto current = page->webView()->request();
        return share.requestCount("/share/next") == 1 && current &&
               current->URL->absoluteString() == share.url("/share/next?step=2") &&
               !page->webView()->internalWebView()->isLoading();
    }));
    EXPECT_TRUE(finchtest::drainMainQueue());
    // A refused navigation must not reach the server, so each page is counted once although the
    // second was asked for twice.
    EXPECT_EQ(share.requestCount("/share/mobilesdk.php"), 1u);
    EXPECT_EQ(share.requestCount("/share/next"), 1u);
    for (const auto& seen : share.requests()) {
        SCOPED_TRACE(seen.target);
        EXPECT_EQ(seen.header("X-User-Agent"), FNSDKUserAgentString());
    }
    EXPECT_TRUE(host.recorder->answers.empty());

    // A request that already carries the header loads as it is.
    platform::URLRequest carrying(platform::URL::create(share.url("/share/next")));
    // The value is not the SDK's own and the load is still allowed, so the header's presence
    // decides. Without that rule a re-issued request could be refused again without end.
    carrying.setValue("anything", "X-User-Agent");
    EXPECT_TRUE(page->fnsdk_shouldStartLoadWithRequest(page->webView(), carrying,
                                                       platform::WebViewNavigationType::LinkClicked));
}

TEST_F(FNSDKComposerWebViewControllerTest, TheCloseURLEndsTheShareWithItsSignIn) {
    // Status is 0 only when the whole `code` reads as an integer equal to zero: `00` and `-0` do,
    // while `0abc`, `0.0`, a leading blank and an empty or missing code give -8. Sign-in values
    // are taken over whatever the code: `code=1&uid=6&access_token=T&expires_in=30` answers -8
    // with user 6, token T and an expiry 30 seconds after the clock's time.
    const struct {
        const char* name;
        std::string query;
        bool upperCase;
        int64_t status;
        std::optional<std::string> userID, token, refresh;
        double expiresIn;
    } cases[] = {
        {"code 0 and uid 1", "code=0&uid=1", false, 0, "1", std::nullopt, std::nullopt, 0},
        {"upper case", "code=0&uid=2&access_token=T&expires_in=60&refresh_token=R", true, 0, "2", "T", "R", 60},
        {"code 00", "code=00&uid=3", false, 0, "3", std::nullopt, std::nullopt, 0},
        {"code -0", "code=-0", false, 0, std::nullopt, std::nullopt, std::nullopt, 0},
        {"code abc", "code=abc&uid=4", false, -8, "4", std::nullopt, std::nullopt, 0},
        {"empty code", "code=&uid=5", false, -8, "5", std::nullopt, std::nullopt, 0},
        {"code 0abc", "code=0abc", false, -8, std::nullopt, std::nullopt, std::nullopt, 0},
        {"code 0.0", "code=0.0", false, -8, std::nullopt, std::nullopt, std::nullopt, 0},
        {"code with a blank", "code=%200", false, -8, std::nullopt, std::nullopt, std::nullopt, 0},
        {"code 1", "code=1&uid=6&access_token=T&expires_in=30", false, -8, "6", "T", std::nullopt, 30},
        {"no code", "uid=7", false, -8, "7", std::nullopt, std::nullopt, 0},
        {"no query", "", false, -8, std::nullopt, std::nullopt, std::nullopt, 0},
        // An expiry beyond any date counts as none.
        {"endless expiry", "code=0&expires_in=1e400", false, 0, std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.recorder->answers.clear();
        // Scheme, host and path must be recognised in upper case too, while the values in the
        // query keep their case.
        const std::string base = c.upperCase ? "FINCHAPP://BROWSER/CLOSE" : "finchapp://browser/close";
        setNext(c.query.empty() ? base : base + "?" + c.query);
        auto request = makeRequest();
        open(request);
        auto response = answer();
        ASSERT_TRUE(response);
        EXPECT_FALSE(host.pageShown());
        EXPECT_EQ(response->statusCode, c.status);
        EXPECT_EQ(response->requestID, request->requestID);
        // The address that calls the app back carries the response's own identifier, not the
        // request's.
        EXPECT_EQ(host.recorder->answers[0].url,
                  "fn3920175846://response?id=" + *response->responseID + "&sdkversion=003013000");
        ASSERT_TRUE(response->authResponse);
        EXPECT_EQ(response->authResponse->userID, c.userID);
        EXPECT_EQ(response->authResponse->accessToken, c.token);
        EXPECT_EQ(response->authResponse->refreshToken, c.refresh);
        // A date is there in each case, even for an error code; without a usable expiry it equals
        // the clock's time.
        ASSERT_TRUE(response->authResponse->expirationDate);
        EXPECT_DOUBLE_EQ(response->authResponse->expirationDate->timeIntervalSinceReferenceDate,
                         kComposerNow.timeIntervalSinceReferenceDate + c.expiresIn);
        // Rebuilds from the query what `userInfo` should hold, one entry per pair with the value
        // unescaped: `code=%200` gives `code` as a blank followed by 0.
        Value::Dictionary info;
        for (const auto& piece : platform::split(c.query, "&")) {
            if (piece.empty()) continue;
            const auto eq = piece.find('=');
            info[piece.substr(0, eq)] = Value(*platform::percentUnescape(piece.substr(eq + 1)));
        }
        // A missing dictionary and an empty one count as equal here, which covers the close
        // address without a query.
        EXPECT_EQ(Value(response->userInfo().value_or(Value::Dictionary{})), Value(info));
    }
}

// ---------------------------------------------------------------------------
// The photo upload
// ---------------------------------------------------------------------------

TEST_F(FNSDKComposerWebViewControllerTest, AnImageIsUploadedAndItsReferenceGoesToThePage) {
    // Wider than the limit: 2000 is cut to 1600, a factor of 0.8, so 1000 becomes 800.
    auto request = makeRequest(photo(2000, 1000));
    auto page = open(request);
    // The share page is requested only after the upload has answered, so this one wait covers both
    // requests.
    ASSERT_TRUE(runUntil([&] { return share.requestCount("/share/mobilesdk.php") == 1; }));

    const auto uploads = requestsTo("/share/mobilesdk_uppic.php");
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.query, "") << "the composer's upload sends its parameters in the body only";
    EXPECT_EQ(upload.header("X-User-Agent"), FNSDKUserAgentString());
    EXPECT_EQ(upload.header("User-Agent"), FNSDKUserAgentString());
    EXPECT_NE(upload.header("Content-Type").find("multipart/form-data"), std::string::npos);
    std::vector<std::string> names;
    std::string img;
    for (const auto& part : upload.formParts) {
        names.push_back(part.name);
        if (part.name == "img") img = part.content;
        // Skipped when the part is missing; the list of names below is what makes sure that it is
        // there.
        if (part.name == "title") EXPECT_EQ(part.content, "新品 上架 & more");
        if (part.name == "access_token") EXPECT_EQ(part.content, "TOKEN-1");
    }
    // The order counts too: the parts come sorted by name, with `img` among the others.
    EXPECT_EQ(names, (std::vector<std::string>{"access_token", "aid", "img", "key_hash", "packagename", "source",
                                               "title", "version"}));

    // Base64 in lines of 64 characters separated by CR LF.
    const auto lines = platform::split(img, "\r\n");
    // With a single line the loop below would test nothing. It leaves out the last line, which may
    // be shorter than 64.
    ASSERT_GT(lines.size(), 1u);
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    EXPECT_LE(lines.back().size(), 64u);
    const auto jpeg = platform::base64Decode(img, true);
    ASSERT_TRUE(jpeg);
    ASSERT_GE(jpeg->size(), 3u);
    // FF D8 opens a JPEG, so the PNG that went in has been encoded anew.
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    auto uploaded = platform::Image::imageWithData(*jpeg);
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->pixelWidth(), 1600);
    EXPECT_EQ(uploaded->pixelHeight(), 800);

    // The page gets the text and the picture reference.
    const auto pages = requestsTo("/share/mobilesdk.php");
    ASSERT_EQ(pages.size(), 1u);
    // The text under `data` in the upload's reply arrives here as it was sent.
    EXPECT_EQ(pages[0].queryValue("picinfo"), "PIC-REF");
    EXPECT_EQ(pages[0].queryValue("title"), "新品 上架 & more");
    EXPECT_EQ(pages[0].header("X-User-Agent"), FNSDKUserAgentString());
    // The share is still going on at this point: nothing is answered until the page reaches the
    // close address.
    EXPECT_TRUE(host.recorder->answers.empty());
    EXPECT_TRUE(host.pageShown());
}

TEST_F(FNSDKComposerWebViewControllerTest, AFailedUploadAnswersMinusEight) {
    // A reply without a text under `data` gives -8 and no details, even one with status 500.
    // Details are expected only where the connection broke and no reply came at all.
    const struct {
        const char* name;
        TestServer::Response reply;
        bool withDetails;
    } cases[] = {
        {"no data", {.headers = {{"Content-Type", "application/json"}}, .body = R"({"error":"busy"})"}, false},
        {"data not a text", {.headers = {{"Content-Type", "application/json"}}, .body = R"({"data":5})"}, false},
        {"not JSON", {.status = 500, .body = "oops"}, false},
        {"a list", {.body = R"(["PIC-REF"])"}, false},
        {"empty", {.body = ""}, false},
        {"connection dropped", {.closeWithoutAnswer = true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.recorder->answers.clear();
        // Clears the request log, so the counts at the end belong to this case alone.
        share.clearLog();
        share.route("POST", "/share/mobilesdk_uppic.php", c.reply);
        auto request = makeRequest(photo(40, 20));
        open(request);
        auto response = answer();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode, -8);
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_FALSE(response->authResponse);
        EXPECT_EQ(response->userInfo().has_value(), c.withDetails);
        EXPECT_FALSE(host.pageShown());
        EXPECT_EQ(share.requestCount("/share/mobilesdk.php"), 0u);
        // A dropped connection may be tried once more.
        EXPECT_GE(share.requestCount("/share/mobilesdk_uppic.php"), 1u);
    }
}

TEST_F(FNSDKComposerWebViewControllerTest, ImageDataThatIsNoPictureAnswersMinusEightWithoutARequest) {
    // The second entry would pass a test of the PNG signature alone, and the third a test that
    // image data is present, so the bytes must really be decoded.
    const platform::Data notPictures[] = {
        platform::Data{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'},
        platform::Data{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0},
        platform::Data{},
    };
    for (const auto& bytes : notPictures) {
        SCOPED_TRACE(bytes.size());
        host.recorder->answers.clear();
        auto request = makeRequest(bytes);
        open(request);
        auto response = answer();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode, -8);
        EXPECT_EQ(response->requestID, request->requestID);
        EXPECT_FALSE(host.pageShown());
    }
    // The log is not cleared in the loop, so this one count covers all three cases and both
    // addresses.
    EXPECT_EQ(share.requestCount(), 0u);
}

// The page keeps itself alive while its upload runs and lets go when it
// answers; a page closed meanwhile neither loads nor answers.
TEST_F(FNSDKComposerWebViewControllerTest, AnUploadAnswerAfterTheCloseButtonDoesNothing) {
    // Both outcomes are held back, as each would do something else on an open page: one would load
    // the share page, the other would answer -8.
    const struct {
        const char* name;
        TestServer::Response reply;
    } cases[] = {
        {"picture reference", {.headers = {{"Content-Type", "application/json"}}, .body = R"({"data":"PIC"})"}},
        {"failure", {.body = "{}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        share.clearLog();
        host.recorder->answers.clear();
        // The route holds the reply until the gate opens, so the close button is sure to come
        // first. The gate is shared because the route stays registered after this round ends.
        auto gate = std::make_shared<testsupport::Gate>();
        share.route("POST", "/share/mobilesdk_uppic.php", [gate, reply = c.reply](const TestServer::Request&) {
            gate->wait();
            return reply;
        });
        auto page = open(makeRequest(photo(40, 20)));
        // The upload must be under way before the page is closed, or there would be no late answer
        // to test.
        ASSERT_TRUE(runUntil([&] { return share.requestCount("/share/mobilesdk_uppic.php") == 1; }));
        ASSERT_TRUE(page->navigationItem()->leftBarButtonItem()->tap());
        ASSERT_TRUE(runUntil([&] { return !host.pageShown(); }));
        std::weak_ptr<FNSDKComposerWebViewController> weak = page;
        page.reset();
        EXPECT_FALSE(weak.expired()) << "the upload keeps its page";
        gate->open();
        // The answer came once the page let go of itself.
        ASSERT_TRUE(runUntil([&] { return weak.expired(); }));
        // Several turns of the queue give a late load or answer time to appear before the checks
        // that there is none.
        EXPECT_TRUE(finchtest::drainMainQueue(6));
        EXPECT_TRUE(host.recorder->answers.empty());
        EXPECT_EQ(share.requestCount("/share/mobilesdk.php"), 0u);
    }
}

// The re-issue goes through a background queue and back; a page let go of
// meanwhile is gone at once and loads nothing.
TEST_F(FNSDKComposerWebViewControllerTest, TheReissueHopDoesNotKeepAPageThatWent) {
    // The first page goes nowhere by itself, so a request for /share/next could come only from the
    // re-issue.
    setNext("");
    auto page = std::make_shared<FNSDKComposerWebViewController>(makeRequest());
    // A reference apart from the page's, so that a re-issue would still find a web view to load in
    // after the page has gone.
    auto webView = page->webView();
    platform::URLRequest plain(platform::URL::create(share.url("/share/next")));
    EXPECT_FALSE(page->fnsdk_shouldStartLoadWithRequest(webView, plain, platform::WebViewNavigationType::Other));
    std::weak_ptr<FNSDKComposerWebViewController> weak = page;
    page.reset();
    // Expired before the queue has been drained, which shows that the waiting re-issue does not
    // own the page.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(finchtest::drainMainQueue(6));
    webView.reset();
    // The web view the test still holds may go on loading the page's first
    // request; the refused navigation is never issued again.
    for (const auto& seen : share.requests()) EXPECT_EQ(seen.target.find("/share/next"), std::string::npos);
}

TEST_F(FNSDKComposerWebViewControllerTest, CompressionFitsThePhotoIntoSixteenHundredAtQualityNineTenths) {
    auto image = platform::Image::imageWithData(photo(2000, 1000));
    // Needs neither a page nor the server; the result is decoded again to read the pixel size it
    // really has.
    auto jpeg = FNSDKComposerWebViewController::compressImage(image);
    ASSERT_TRUE(jpeg);
    auto decoded = platform::Image::imageWithData(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixelWidth(), 1600);
    EXPECT_EQ(decoded->pixelHeight(), 800);
    // No image gives no data, so a caller has to test the result before using it.
    EXPECT_FALSE(FNSDKComposerWebViewController::compressImage(nullptr));
}

}  // namespace
