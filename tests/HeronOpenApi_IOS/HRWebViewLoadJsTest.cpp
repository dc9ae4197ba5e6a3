/*
 * Checks that HRWebViewLoadJs stores a key in the local storage of the SDK's host page by way of a
 * hidden web view. A test sets the host through the app bundle's info, calls loadJS and waits
 * until the loader has dropped its web view, which marks the end whether the load worked or not.
 * It then opens pages of its own and reads their storage back, so the result is seen as a page
 * would see it. The loader is one shared instance, cleared after each test.
 */
#include "HeronOpenApi_IOS/internal/HRWebViewLoadJs.h"

#include <gtest/gtest.h>

#include "OtterApi/OtterHosts.h"
#include "platform/core/JSON.h"
#include "platform/core/URL.h"
#include "platform/files/Sandbox.h"
#include "platform/ui/ViewController.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"

using namespace otter;

using platform::Value;

namespace {

class HRWebViewLoadJsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/", {.headers = {{"Content-Type", "text/html"}}, .body = "<html><body>sdk</body></html>"});
        // The server has to run before its port can go into the host setting.
        server.start();
        useHost("127.0.0.1:" + std::to_string(server.port()));
        window->setRootViewController(root);
        window->makeKeyAndVisible();
    }
    // Drops the shared loader, so the next test does not meet values or a web view from this one.
    void TearDown() override { HRWebViewLoadJs::clear(); }

    // Writes a new app bundle with this host and makes it the current one. The counter gives each
    // call its own folder ("app0", "app1"), so a test can switch hosts midway without overwriting
    // a bundle.
    void useHost(const std::string& host) {
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265"});
        info.extraKeys[kOtterSDKWebPageHostInfoKey] = Value(host);
        auto sandbox = platform::Sandbox::create((app.folder() / ("app" + std::to_string(bundles_++))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }

    // Runs the injection to its end.
    void inject(const std::string& appId, const std::string& openId, const std::string& key) {
        auto loader = HRWebViewLoadJs::getInstance();
        // The web view must exist as soon as loadJS returns; otherwise the wait below would pass
        // at once without any load.
        loader->loadJS(appId, openId, key);
        ASSERT_TRUE(loader->webView);
        ASSERT_TRUE(testsupport::runUntil([&] { return !loader->webView; }));
    }

    // The local-storage entries of the page at `url`, each value decoded as
    // the SDK's pages decode it.
    Value::Dictionary storedEntries(const std::string& url) {
        // Success and failure both end the wait, so a page that cannot load does not hold up the
        // test until the timeout.
        struct Finish : platform::WebViewDelegate {
            bool done = false;
            void webViewDidFinishLoad(const std::shared_ptr<platform::WebView>&) override { done = true; }
            void didFailLoadWithError(const std::shared_ptr<platform::WebView>&, const platform::Error&) override {
                done = true;
            }
        };
        auto finish = std::make_shared<Finish>();
        auto page = std::make_shared<platform::WebView>();
        // The web view refers to its delegate weakly, so the local `finish` has to stay alive
        // until the load is over.
        page->delegate = finish;
        page->loadRequest(platform::URLRequest(platform::URL::create(url)));
        EXPECT_TRUE(testsupport::runUntil([&] { return finish->done; }));
        const std::string json = page->stringByEvaluatingJavaScriptFromString(
            "var o = {}; for (var i = 0; i < localStorage.length; i++) { var k = localStorage.key(i);"
            " o[k] = decodeURIComponent(localStorage.getItem(k)); } JSON.stringify(o)");
        auto value = platform::JSON::read(json);
        EXPECT_TRUE(value && value->isDictionary()) << json;
        return value && value->isDictionary() ? *value->asDictionary() : Value::Dictionary{};
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    testsupport::TestServer server;
    std::shared_ptr<platform::Window> window = std::make_shared<platform::Window>(platform::Rect{0, 0, 320, 480});
    std::shared_ptr<platform::ViewController> root = std::make_shared<platform::ViewController>();
    int bundles_ = 0;
};

// Stores keys full of characters that are special in a script and expects them back unchanged, in
// the host page's storage and nowhere else.
TEST_F(HRWebViewLoadJsTest, TheTokenIsStoredExactlyInTheHostPagesStorage) {
    // Quotes, backslashes, line breaks and U+2028 would end or change a script string if pasted in
    // raw. The "evil" row would even add an entry of its own.
    const struct {
        const char* name;
        std::string appId, openId, key;
    } cases[] = {
        {"plain", "1187430265", "4A1B", "0a1b2c3d"},
        {"quotes", "1", "o'pen\"id", "it's \"quoted\""},
        {"backslashes", "2", "o\\", "a\\'b\\\\"},
        {"line breaks", "3", "o\nid", "line\nbreak\r\u2028\u2029end"},
        {"script breaking out", "4", "o", "');localStorage['evil']='1';('"},
        {"control characters and text", "5", "o", std::string("tab\tnul\x01 卖家 </script>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inject(c.appId, c.openId, c.key);
    }

    // The host's page reads every entry back through its own decoding.
    Value::Dictionary expected;
    // Entries are named openId, underscore, appId: the first row gives "4A1B_1187430265". The six
    // add up in one storage, and comparing the whole dictionary also rules out extra entries.
    for (const auto& c : cases) expected[c.openId + "_" + c.appId] = Value(c.key);
    EXPECT_EQ(storedEntries(server.url("/")), expected);

    // A page of no origin, and the same server under another host name, got nothing.
    EXPECT_EQ(storedEntries("about:blank"), Value::Dictionary{});
    EXPECT_EQ(storedEntries(server.baseURL("localhost") + "/"), Value::Dictionary{});
}

// Follows the loader's life: ignored calls, a call that replaces a running one, the clean-up after
// loading, and a new start after clear.
TEST_F(HRWebViewLoadJsTest, TheHiddenWebViewLoadsOnceAndLeaves) {
    auto loader = HRWebViewLoadJs::getInstance();
    EXPECT_EQ(HRWebViewLoadJs::getInstance(), loader);

    // A missing value: nothing happens.
    loader->loadJS("1", std::nullopt, "k");
    loader->loadJS(std::nullopt, "o", "k");
    loader->loadJS("1", "o", std::nullopt);
    EXPECT_FALSE(loader->webView);
    // A call with a missing value must leave no trace, so not even the key that was given is kept.
    EXPECT_FALSE(loader->key);

    // Two calls in a row: the first web view is dropped, the second loads.
    loader->loadJS("1", "first", "k1");
    auto first = loader->webView;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->superview(), root->view()) << "attached, zero-sized";
    EXPECT_EQ(first->frame(), platform::Rect::zero());
    loader->loadJS("1", "second", "k2");
    auto second = loader->webView;
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(first->superview());
    // Without a delegate, a late callback from the dropped web view cannot reach the loader and
    // end the second load early.
    EXPECT_FALSE(first->delegate.lock());
    EXPECT_EQ(loader->openId, "second");
    ASSERT_TRUE(testsupport::runUntil([&] { return !loader->webView; }));
    EXPECT_FALSE(second->superview());
    EXPECT_FALSE(second->delegate.lock());
    // There is no "first_1" entry: the replaced call never got as far as storing its key.
    EXPECT_EQ(storedEntries(server.url("/")), (Value::Dictionary{{"second_1", Value("k2")}}));

    // A new instance after clear, with nothing stored.
    HRWebViewLoadJs::clear();
    auto fresh = HRWebViewLoadJs::getInstance();
    EXPECT_NE(fresh, loader);
    EXPECT_FALSE(fresh->key || fresh->openId || fresh->appId || fresh->webView);
}

// Covers a host that does not answer, together with an app that has no key window.
TEST_F(HRWebViewLoadJsTest, AFailedLoadTearsDownAndStoresNothing) {
    testsupport::TestServer closed;
    closed.start();
    const int port = closed.port();
    // Starting and stopping a server yields a port number that was free a moment ago and where
    // this server no longer listens, so the connection fails.
    closed.stop();
    useHost("127.0.0.1:" + std::to_string(port));
    // Without a key window the web view still loads, unattached.
    window->setHidden(true);
    inject("1", "o", "k");
    // The blank page the failed load left behind got nothing either.
    EXPECT_EQ(storedEntries("about:blank"), Value::Dictionary{});
}

}  // namespace
