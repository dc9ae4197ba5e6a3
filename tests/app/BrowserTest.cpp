#include "tools/standin/Browser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/web/WebView.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using platform::Application;
using platform::URL;
using standin::Browser;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

constexpr const char* kBrowserClientId = "com.tovaran.seller";
constexpr const char* kReturnScheme = "heron1101234567";
const std::string kResultURL = std::string(kReturnScheme) + "://open.test/?#action=shareToOtter&result=complete";

TestServer::Response page(const std::string& body) {
    return {.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = body};
}

// The client: an app with the scheme the pages return to, noting what it is
// handed.
class BrowserClientStandIn : public platform::StandInApp {
public:
    // Declaring kReturnScheme here is what lets the share page's redirect find this app; a scheme
    // that no app declares is handed over but not opened.
    BrowserClientStandIn() : StandInApp(testsupport::appBundleInfo(kBrowserClientId, {kReturnScheme})) {}
    std::vector<std::string> received;
    bool handleOpenURL(const std::shared_ptr<const URL>& url, const std::string& source) override {
        // The source is kept beside the URL so that one string comparison checks both what arrived
        // and which app sent it.
        received.push_back(url->absoluteString() + " from " + source);
        return true;
    }
};

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The opened-URL record is static, so it would otherwise carry over from an earlier test
        // in the same process.
        Application::clearOpenedURLs();
        server.route("GET", "/share", page("<html><body><p>share</p><script>location.href = '" + kResultURL +
                                           "';</script></body></html>"));
        server.route("GET", "/hop", page("<html><body><script>location.href = '/plain';</script></body></html>"));
        server.route("GET", "/plain", page("<html><head><title>Plain</title></head><body>plain</body></html>"));
        server.route("GET", "/elsewhere",
                     page("<html><body><script>location.href = 'nosuchapp://x';</script></body></html>"));
        server.start();
        ASSERT_TRUE(client->launch());
    }

    // Whether a page with the URL ended without error.
    bool shown(const std::string& url) const {
        // One local copy gives begin() and end() the same container.
        auto pages = browser->pages();
        return std::any_of(pages.begin(), pages.end(), [&](const auto& p) { return p.url == url && !p.error; });
    }

    // Declared first, so the device is set up before the server, browser and client and is
    // destroyed after them.
    testsupport::AppOnDevice device{"com.tovaran.shell", {"tovaranshell"}};
    TestServer server;
    // Null until a test installs the browser; shown() dereferences it, so install first.
    std::shared_ptr<Browser> browser;
    std::shared_ptr<BrowserClientStandIn> client = std::make_shared<BrowserClientStandIn>();
};

TEST_F(BrowserTest, LoadsTheSharePageAndHandsItsResultToTheApp) {
    const std::string address = server.url("/share?title=%E5%A5%BD&site=Tovaran");
    for (const char* scheme : {standin::kOtterBrowserScheme, standin::kOlderOtterBrowserScheme, "http"}) {
        SCOPED_TRACE(scheme);
        // Installed anew on each pass and removed at its end, so the counts of one visit and one
        // handover below belong to this pass alone.
        browser = standin::installBrowser({standin::kOtterBrowserScheme, standin::kOlderOtterBrowserScheme});
        ASSERT_TRUE(browser);
        // The client outlives the passes, and a URL left from the previous one would satisfy the
        // wait below at once.
        client->received.clear();
        const std::string opened = scheme == std::string("http") ? address : std::string(scheme) + "://url=" + address;
        ASSERT_TRUE(client->openURL(URL::create(opened)));

        // Waits for both the handover and the finished page, so neither has to come first.
        ASSERT_TRUE(runUntil([&] { return !client->received.empty() && shown(address); }));
        EXPECT_EQ(client->received, (std::vector<std::string>{kResultURL + " from com.standin.browser"}));
        auto visits = browser->visits();
        ASSERT_EQ(visits.size(), 1u);
        EXPECT_EQ(visits[0].url, opened);
        EXPECT_EQ(visits[0].sourceApplication, kBrowserClientId);
        EXPECT_EQ(visits[0].pageAddress, address);
        auto handed = browser->handedOver();
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].url, kResultURL);
        EXPECT_TRUE(handed[0].opened);
        // The request reached the server as the address gave it.
        EXPECT_EQ(server.requests().back().target, "/share?title=%E5%A5%BD&site=Tovaran");
        ASSERT_TRUE(browser->uninstall());
    }
}

TEST_F(BrowserTest, FollowsWebNavigationsAndLoadsOnlyWebAddresses) {
    browser = standin::installBrowser({standin::kOtterBrowserScheme});
    ASSERT_TRUE(browser);
    // Without the older Otter browser's scheme nobody takes its URLs.
    EXPECT_FALSE(client->canOpenURL(URL::create("mhrbrowser://url=" + server.url("/plain"))));

    // A page going to another web page: loaded in the browser, nothing handed over.
    ASSERT_TRUE(client->openURL(URL::create("motterbrowser://url=" + server.url("/hop"))));
    // /hop was opened, but its script moves on to /plain, so the wait is for the second page.
    ASSERT_TRUE(runUntil([&] { return shown(server.url("/plain")); }));
    EXPECT_EQ(browser->webView()->stringByEvaluatingJavaScriptFromString("document.title"), "Plain");

    // A page going to a scheme no app owns: handed over, not opened.
    ASSERT_TRUE(client->openURL(URL::create(server.url("/elsewhere"))));
    ASSERT_TRUE(runUntil([&] { return !browser->handedOver().empty(); }));
    EXPECT_EQ(browser->handedOver()[0].url, "nosuchapp://x");
    EXPECT_FALSE(browser->handedOver()[0].opened);

    // URLs that name no web page are only recorded.
    const std::vector<std::string> refused = {"motterbrowser://url=file:///etc/hosts",
                                              "motterbrowser://" + server.url("/plain").substr(7),
                                              "motterbrowser://url="};
    // The open still succeeds, because the browser owns the scheme whatever follows it.
    for (const auto& url : refused) ASSERT_TRUE(client->openURL(URL::create(url))) << url;
    // Two visits, /hop and /elsewhere, came before; with the three refused URLs that makes 5. The
    // move to /plain was the page's own and adds no visit.
    ASSERT_TRUE(runUntil([&] { return browser->visits().size() == 2 + refused.size(); }));
    auto visits = browser->visits();
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(visits[2 + i].url, refused[i]);
        EXPECT_EQ(visits[2 + i].pageAddress, "") << refused[i];
    }
    EXPECT_TRUE(client->received.empty());
    EXPECT_EQ(server.requests().size(), 3u);  // /hop, /plain, /elsewhere
}

}  // namespace
