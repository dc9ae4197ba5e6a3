// The web view against the loopback test server: loads, the delegate's
// navigation decisions, scripts and their page model, images through the
// shared URL cache, history, and hostile pages.
#include "platform/web/WebView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/PropertyList.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/ScrollView.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using testsupport::TestServer;

namespace {

using testsupport::runUntil;

// Wraps markup in a response with an HTML content type, which makes the view show it as a page;
// the download test shows what another type leads to.
TestServer::Response html(std::string body) {
    return TestServer::Response{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = std::move(body)};
}

// Reports a URL that can't be parsed, with its text, but still returns the null result, as an
// assertion that leaves the function can't be used where a value is returned.
std::shared_ptr<const URL> pageURL(const std::string& text) {
    auto u = URL::create(text);
    EXPECT_TRUE(u) << text;
    return u;
}

// Records what the web view tells its delegate; decides navigations with
// `decide` (everything allowed without it).
class WebViewRecorder : public WebViewDelegate {
public:
    // Copies what matters of a request, so the entry stays good after the delegate call that
    // brought it has returned.
    struct Ask {
        std::string url;
        WebViewNavigationType type;
        std::string method;
    };
    std::vector<Ask> asked;
    std::vector<std::string> events;  // "start", "finish", "fail <domain> <code>"
    // One entry for each "fail" event, in the same order, with the whole error.
    std::vector<Error> failures;
    std::function<bool(const URLRequest&, WebViewNavigationType)> decide;

    bool shouldStartLoadWithRequest(const std::shared_ptr<WebView>&, const URLRequest& request,
                                    WebViewNavigationType type) override {
        // Noted before the decision, so refused navigations appear here too; tests wait on this
        // list to learn that a refusal has taken place.
        asked.push_back({request.URL ? request.URL->absoluteString() : "", type, request.HTTPMethod});
        return !decide || decide(request, type);
    }
    void webViewDidStartLoad(const std::shared_ptr<WebView>&) override { events.push_back("start"); }
    void webViewDidFinishLoad(const std::shared_ptr<WebView>&) override { events.push_back("finish"); }
    void didFailLoadWithError(const std::shared_ptr<WebView>&, const Error& error) override {
        events.push_back("fail " + error.domain + " " + std::to_string(error.code));
        failures.push_back(error);
    }
    size_t count(const std::string& event) const { return size_t(std::count(events.begin(), events.end(), event)); }
    bool askedFor(const std::string& u) const {
        return std::any_of(asked.begin(), asked.end(), [&](const Ask& a) { return a.url == u; });
    }
};

// Gives each test its own server, recorder, web view and temporary sandbox. Shared settings are
// put in place in `SetUp` and taken back in `TearDown`, which also runs when an assertion ends a
// test early.
class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A shared cache with no room, so repeated loads reach the server and the request counts
        // mean what they say.
        URLCache::setSharedURLCache(std::make_shared<URLCache>(0, 0));
        // Local storage is written below the sandbox, so a temporary one keeps a test's stored
        // items from the next.
        Sandbox::setCurrent(Sandbox::createTemporary());
        // The spaces in the title are deliberate: `document.title` must answer "First page". The
        // variables `ran` and `counter` let later tests tell whether this page is still the one in
        // place.
        server.route("GET", "/page", html("<html><head><title> First   page </title></head><body>"
                                          "<a id='next' href='/r1'>next</a>"
                                          "<script>var ran = 'yes'; var counter = 1;</script></body></html>"));
        server.route("GET", "/final", html("<title>Final</title><p id='where'>final</p>"));
        // Two redirects in a row, so the delegate can be seen to be asked at each step.
        server.redirect("/r1", "/r2");
        server.redirect("/r2", "/final");
        server.start();
        webView = std::make_shared<WebView>(Rect{{0, 0}, {320, 480}});
        webView->delegate = recorder;
    }
    void TearDown() override {
        // The view goes first, while the cache, sandbox and clock it may use are still set. Device
        // and clock are reset for the tests that replace them.
        webView.reset();
        URLCache::setSharedURLCache(nullptr);
        Sandbox::setCurrent(nullptr);
        Device::setCurrent(nullptr);
        Application::clearOpenedURLs();
        Clock::setCurrent(nullptr);
    }

    // Loads the URL and waits for the load to end.
    bool load(const std::string& u) {
        // Counts earlier ends first, so the wait is for this load's own end. A failure ends it as
        // well as a finish, so true doesn't mean success; a refused load ends neither way and the
        // wait gives up with false.
        const size_t ends = recorder->count("finish") + recorder->failures.size();
        webView->loadRequest(URLRequest(pageURL(u)));
        return runUntil([&] { return recorder->count("finish") + recorder->failures.size() > ends; });
    }
    // An empty answer can be a real result or a failure; pass `error` where the two must be told
    // apart.
    std::string js(const std::string& script, Error* error = nullptr) {
        return webView->stringByEvaluatingJavaScriptFromString(script, error);
    }

    TestServer server;
    std::shared_ptr<WebViewRecorder> recorder = std::make_shared<WebViewRecorder>();
    std::shared_ptr<WebView> webView;
};

TEST_F(WebViewTest, LoadsAPageRunsItsScriptsAndFinishes) {
    ASSERT_TRUE(load(server.url("/page")));
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"}));
    ASSERT_EQ(recorder->asked.size(), 1u);
    EXPECT_EQ(recorder->asked[0].url, server.url("/page"));
    EXPECT_EQ(recorder->asked[0].type, WebViewNavigationType::Other);
    // Leading and trailing spaces are dropped and the inner run of three becomes one.
    EXPECT_EQ(js("document.title"), "First page");
    EXPECT_EQ(js("ran + ':' + document.readyState + ':' + location.pathname"), "yes:complete:/page");
    EXPECT_FALSE(webView->isLoading());
    ASSERT_TRUE(webView->request());
    EXPECT_EQ(webView->request()->URL->absoluteString(), server.url("/page"));
    EXPECT_FALSE(webView->canGoBack());
    // The page was requested with the view's user agent.
    EXPECT_EQ(server.lastRequest()->header("User-Agent"), WebView::defaultUserAgent());
}

TEST_F(WebViewTest, ARefusedLoadLeavesEverythingAsItWas) {
    recorder->decide = [&](const URLRequest& r, WebViewNavigationType) {
        return r.URL->absoluteString() != server.url("/page");
    };
    webView->loadRequest(URLRequest(pageURL(server.url("/page"))));
    // A refusal sends no event, so the question itself is what the test can wait for.
    ASSERT_TRUE(runUntil([&] { return !recorder->asked.empty(); }));
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_FALSE(webView->isLoading());
    EXPECT_FALSE(webView->request());
    // Navigations are taken up in order: once a later one finished, the
    // refused one has long had every effect it will have.
    webView->loadHTMLString("<title>later</title>", nullptr);
    ASSERT_TRUE(runUntil([&] { return recorder->count("finish") == 1; }));
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"}));
    EXPECT_EQ(js("document.title"), "later");
    // The delegate is asked before anything goes out, so the refused page never reached the
    // server.
    EXPECT_EQ(server.requestCount("/page"), 0u);
}

// The page bridge's road: a script assigns a command URL, the delegate
// refuses it, and the page goes on as it was.
TEST_F(WebViewTest, ScriptNavigationsAreAskedAndARefusalKeepsThePage) {
    ASSERT_TRUE(load(server.url("/page")));
    recorder->decide = [](const URLRequest& r, WebViewNavigationType) {
        return r.URL->scheme() != std::optional<std::string>("tovaranapp");
    };
    // Five ways for a script to navigate; `%s` is replaced by the command URL in each turn of the
    // loop.
    const std::vector<std::string> forms = {
        "location.href = '%s'", "window.location = '%s'", "location.assign('%s')",
        "location.replace('%s')", "document.location = '%s'",
    };
    for (size_t i = 0; i < forms.size(); ++i) {
        // The escapes `%3D` and `%26` must reach the delegate as written: the URL asked about is
        // compared with this very string.
        const std::string command = "tovaranapp://function%3Dcopy%26title%3D" + std::to_string(i);
        std::string script = forms[i];
        script.replace(script.find("%s"), 2, command);
        // Emptied each time, so the first entry belongs to the form being tried.
        recorder->asked.clear();
        // The script runs on after the assignment and its last expression is the answer, so a
        // navigation doesn't cut short the script that asked for it.
        EXPECT_EQ(js(script + "; counter++; 'done'"), "done") << script;
        ASSERT_TRUE(runUntil([&] { return !recorder->asked.empty(); })) << script;
        EXPECT_EQ(recorder->asked[0].url, command) << script;
        EXPECT_EQ(recorder->asked[0].type, WebViewNavigationType::Other) << script;
    }
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"}));
    // The counter began at 1 and each of the five scripts added one, which gives 6. A reloaded
    // page would have started again at 1.
    EXPECT_EQ(js("counter + ':' + ran + ':' + document.title + ':' + location.href"),
              "6:yes:First page:" + server.url("/page"));
    EXPECT_EQ(webView->request()->URL->absoluteString(), server.url("/page"));
}

TEST_F(WebViewTest, LinksAndRedirectsAreAskedOfTheDelegate) {
    ASSERT_TRUE(load(server.url("/page")));
    recorder->asked.clear();
    const size_t finishes = recorder->count("finish");
    js("document.getElementById('next').click()");
    ASSERT_TRUE(runUntil([&] { return recorder->count("finish") > finishes; }));
    // One question for the link and one for each redirect: /r1, /r2, /final. Only the first counts
    // as a clicked link.
    ASSERT_EQ(recorder->asked.size(), 3u);
    EXPECT_EQ(recorder->asked[0].url, server.url("/r1"));
    EXPECT_EQ(recorder->asked[0].type, WebViewNavigationType::LinkClicked);
    EXPECT_EQ(recorder->asked[1].url, server.url("/r2"));
    EXPECT_EQ(recorder->asked[1].type, WebViewNavigationType::Other);
    EXPECT_EQ(recorder->asked[2].url, server.url("/final"));
    EXPECT_EQ(recorder->asked[2].type, WebViewNavigationType::Other);
    EXPECT_EQ(webView->request()->URL->absoluteString(), server.url("/final"));
    EXPECT_EQ(js("document.title + ':' + location.pathname"), "Final:/final");
    EXPECT_TRUE(webView->canGoBack());

    // Back: asked as a history move, and the first page is shown again.
    recorder->asked.clear();
    webView->goBack();
    // The link's load brought the count to `finishes + 1`, so going beyond it means that the step
    // back has finished as well.
    ASSERT_TRUE(runUntil([&] { return recorder->count("finish") > finishes + 1; }));
    ASSERT_FALSE(recorder->asked.empty());
    EXPECT_EQ(recorder->asked[0].type, WebViewNavigationType::BackForward);
    EXPECT_EQ(js("document.title"), "First page");
    EXPECT_TRUE(webView->canGoForward());
}

TEST_F(WebViewTest, ARefusedRedirectInterruptsTheLoadAndThePageStays) {
    ASSERT_TRUE(load(server.url("/page")));
    recorder->decide = [&](const URLRequest& r, WebViewNavigationType) {
        return r.URL->absoluteString() != server.url("/r2");
    };
    js("document.getElementById('next').click()");
    // /r1 was allowed and its load is under way when the redirect is refused, so this ends in an
    // error. A load refused at the outset reports nothing at all.
    ASSERT_TRUE(runUntil([&] { return !recorder->failures.empty(); }));
    EXPECT_TRUE(recorder->failures[0].is(kWebErrorDomain, WebError::FrameLoadInterrupted));
    // The question comes before the redirect is followed, so the server never sees the request.
    EXPECT_EQ(server.requestCount("/r2"), 0u);
    EXPECT_EQ(js("document.title"), "First page");
    EXPECT_FALSE(webView->isLoading());
}

// A cache of the app's kind: it answers every "*.png" itself.
class AppImageCache : public URLCache {
public:
    AppImageCache() : URLCache(0, 0) {}
    // Notes each URL it is asked for, then answers those ending in ".png" by itself; a null answer
    // sends the loader on to the network.
    std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request) override {
        const std::string u = request.URL ? request.URL->absoluteString() : "";
        {
            // Held for the insert alone, so one lookup building its answer doesn't hold up
            // another. `wasAsked` takes the same lock.
            std::lock_guard lock(mutex);
            asked.insert(u);
        }
        // The length is tested first: with fewer than four characters, the unsigned `u.size() - 4`
        // would wrap round to a huge position.
        if (u.size() < 4 || u.compare(u.size() - 4, 4, ".png") != 0) return nullptr;
        // The stated length of 4 matches the four bytes handed back below.
        auto response = std::make_shared<URLResponse>(request.URL, "image/png", 4, std::nullopt);
        return std::make_shared<CachedURLResponse>(response, Data{0x89, 'P', 'N', 'G'});
    }
    bool wasAsked(const std::string& u) {
        std::lock_guard lock(mutex);
        return asked.count(u) > 0;
    }
    std::mutex mutex;
    std::set<std::string> asked;
};

TEST_F(WebViewTest, ImagesLoadThroughTheSharedCacheAndFinishWaitsForThem) {
    auto cache = std::make_shared<AppImageCache>();
    URLCache::setSharedURLCache(cache);
    // Mixes a relative and a rooted path, an image used twice and one without a route, to test
    // resolving, loading once and carrying on after a 404.
    server.route("GET", "/gallery/", html("<title>Gallery</title><img src='a.png'><img src='/img/b.png'>"
                                          "<img src='c.gif'><img src='a.png'><img src='missing.gif'>"));
    // The delay makes this image the last to arrive. If the finish event didn't wait for images,
    // `c.gif` would be absent from the list below.
    server.route("GET", "/gallery/c.gif", TestServer::Response{.headers = {{"Content-Type", "image/gif"}},
                                                                .body = "GIF89a", .delay = 0.3});
    ASSERT_TRUE(load(server.url("/gallery/")));
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"}));
    // In document order, each URL once; the 404 did not load.
    EXPECT_EQ(webView->loadedImageURLs(),
              (std::vector<std::string>{server.url("/gallery/a.png"), server.url("/img/b.png"),
                                        server.url("/gallery/c.gif")}));
    // The cache answered for both PNG files, so no request went out, whereas the GIF was left to
    // the server and fetched once.
    EXPECT_EQ(server.requestCount("/gallery/a.png"), 0u);
    EXPECT_EQ(server.requestCount("/img/b.png"), 0u);
    EXPECT_EQ(server.requestCount("/gallery/c.gif"), 1u);
    // It was tried once, and its failure didn't turn into a failure of the page.
    EXPECT_EQ(server.requestCount("/gallery/missing.gif"), 1u);
    // The page and every image asked the cache first.
    for (const char* path : {"/gallery/", "/gallery/a.png", "/img/b.png", "/gallery/c.gif"})
        EXPECT_TRUE(cache->wasAsked(server.url(path))) << path;
}

TEST_F(WebViewTest, EvaluatedJavaScriptReachesThePageAndAnswersText) {
    // The second argument is the page's address; nothing is fetched from it, but `location`
    // answers from it.
    webView->loadHTMLString("<script>function f(x) { window.last = x; return 'got ' + x; }</script>",
                            pageURL("http://example.test/app/"));
    ASSERT_TRUE(runUntil([&] { return recorder->count("finish") == 1; }));
    EXPECT_EQ(js("f('x')"), "got x");
    // A global set by one evaluation is there for the next, as they all run in the same page.
    EXPECT_EQ(js("last"), "x");
    struct Case {
        const char* script;
        const char* answer;
    };
    // Strings, numbers and booleans come back as text. Null, undefined, objects, arrays and
    // functions answer the empty string, without an error.
    for (const Case& c : std::vector<Case>{
             {"1 + 1", "2"}, {"0.1 + 0.2", "0.30000000000000004"}, {"1e21", "1e+21"}, {"2 > 1", "true"},
             {"'\\u00e9\\ud83d\\ude00'", "\u00e9\U0001F600"}, {"null", ""}, {"undefined", ""}, {"({a: 1})", ""},
             {"[1, 2]", ""}, {"f", ""}, {"var y = 3", ""}, {"location.host + location.pathname", "example.test/app/"},
         }) {
        Error error;
        EXPECT_EQ(js(c.script, &error), c.answer) << c.script;
        EXPECT_TRUE(error.domain.empty()) << c.script << ": " << error.description();
    }
    // A thrown error, an unknown name and a syntax error all end as the same error code with an
    // empty answer.
    for (const char* failing : {"throw new Error('boom')", "noSuchName + 1", "function ("}) {
        Error error;
        EXPECT_EQ(js(failing, &error), "") << failing;
        EXPECT_TRUE(error.is(kWebErrorDomain, WebError::JavaScriptException)) << failing;
    }
    // The failing scripts left the page's variables as they were.
    EXPECT_EQ(js("last"), "x");
}

TEST_F(WebViewTest, JavaScriptRunsInAnEmptyPageBeforeAnyLoad) {
    EXPECT_EQ(js("location.href + ' ' + typeof document.getElementById"), "about:blank function");
    // Evaluating creates an empty page to run in, but that isn't a load, so there is still no
    // request.
    EXPECT_FALSE(webView->request());
}

TEST_F(WebViewTest, LocalStorageIsKeptPerOriginAcrossWebViews) {
    webView->loadHTMLString("<p>a</p>", pageURL("http://shop.test/a.html"));
    ASSERT_TRUE(runUntil([&] { return recorder->count("finish") == 1; }));
    // One item is set by method, the other by plain assignment with a number; both count.
    EXPECT_EQ(js("localStorage.setItem('k', 'v'); localStorage['k2'] = 2; localStorage.length"), "2");
    // Ends the first view, so what the second one reads has to come from storage and not from a
    // page still alive.
    webView.reset();

    // On disk, under the origin.
    const std::string file = Sandbox::current()->libraryDirectory() + "/WebStorage/LocalStorage.plist";
    auto stored = PropertyList::readFile(file);
    ASSERT_TRUE(stored);
    const Value* items = stored->find("http://shop.test");
    // Points into `stored`, which must stay alive while it is used.
    ASSERT_TRUE(items);
    // The number 2 was stored as text.
    EXPECT_EQ(items->find("k2")->stringValue(), "2");

    auto other = std::make_shared<WebView>();
    auto otherRecorder = std::make_shared<WebViewRecorder>();
    other->delegate = otherRecorder;
    // Another path on the same host: storage goes by origin, not by page.
    other->loadHTMLString("<p>b</p>", pageURL("http://shop.test/b/c.html"));
    ASSERT_TRUE(runUntil([&] { return otherRecorder->count("finish") == 1; }));
    // Adds up to one string: "v", then "2", then the first key "k", then `true` for the `in` test.
    EXPECT_EQ(other->stringByEvaluatingJavaScriptFromString(
                  "localStorage.getItem('k') + localStorage.k2 + localStorage.key(0) + ('k' in localStorage)"),
              "v2ktrue");
    EXPECT_EQ(other->stringByEvaluatingJavaScriptFromString(
                  "localStorage.removeItem('k'); delete localStorage.k2; localStorage.length"),
              "0");

    other->loadHTMLString("<p>c</p>", pageURL("http://elsewhere.test/"));
    ASSERT_TRUE(runUntil([&] { return otherRecorder->count("finish") == 2; }));
    // `String()` is needed because a bare null would answer the empty string.
    EXPECT_EQ(other->stringByEvaluatingJavaScriptFromString("String(localStorage.getItem('k'))"), "null");
}

TEST_F(WebViewTest, TimersFireOnTheRunLoop) {
    // The page's time moves only when the test moves it, 5 ms per look: no
    // timer fires before the load finished, however slow the machine.
    auto clock = std::make_shared<ManualClock>();
    // Must be set before the page loads, since its script starts the timers while loading.
    Clock::setCurrent(clock);
    // Covers extra arguments (1 and 2, summed to 3), an interval that ends itself at its third
    // tick, a timer cancelled before its time, and one given as a string of code. The last is due
    // at 60 ms, after all the others, and so marks the end of the wait.
    webView->loadHTMLString("<script>var fired = 0, ticks = 0, bad = 0;"
                            "setTimeout(function (a, b) { fired = a + b; }, 30, 1, 2);"
                            "var id = setInterval(function () { if (++ticks == 3) clearInterval(id); }, 5);"
                            "clearTimeout(setTimeout(function () { bad = 1; }, 10));"
                            "setTimeout('window.late = 1', 60);</script>",
                            nullptr);
    ASSERT_TRUE(runUntil([&] { return recorder->count("finish") == 1; }));
    EXPECT_EQ(js("fired + ':' + ticks"), "0:0");
    // Each look moves the clock by 5 ms, so the 60 ms timer needs about a dozen. By then the 30 ms
    // timer has fired, and the interval, due every 5 ms, would have passed three ticks had it not
    // cleared itself.
    ASSERT_TRUE(runUntil([&] {
        clock->advance(0.005);
        return js("window.late") == "1";
    }));
    EXPECT_EQ(js("fired + ':' + ticks + ':' + bad"), "3:3:0");
}

TEST_F(WebViewTest, ANewLoadCancelsTheOneInProgress) {
    // A delay of 20 seconds keeps this load open until the test itself ends it.
    server.route("GET", "/slow", TestServer::Response{.headers = {{"Content-Type", "text/html"}},
                                                      .body = "<title>slow</title>", .delay = 20});
    webView->loadRequest(URLRequest(pageURL(server.url("/slow"))));
    ASSERT_TRUE(runUntil([&] { return webView->isLoading(); }));
    webView->loadRequest(URLRequest(pageURL(server.url("/page"))));
    ASSERT_TRUE(runUntil([&] { return recorder->count("finish") == 1; }));
    // -999 is the URL loading error for a cancelled request. The old load reports its end before
    // the new one starts, so the events of the two never mix.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fail URLErrorDomain -999", "start", "finish"}));
    EXPECT_EQ(js("document.title"), "First page");
    EXPECT_FALSE(webView->lastLoadError());

    // stopLoading ends a load the same way; the failure is kept until the
    // next load starts.
    webView->loadRequest(URLRequest(pageURL(server.url("/slow"))));
    ASSERT_TRUE(runUntil([&] { return webView->isLoading(); }));
    // Takes effect inside the call: loading state, event and error are all checked without turning
    // the run loop.
    webView->stopLoading();
    EXPECT_FALSE(webView->isLoading());
    EXPECT_EQ(recorder->events.back(), "fail URLErrorDomain -999");
    ASSERT_TRUE(webView->lastLoadError());
    EXPECT_EQ(webView->lastLoadError()->code, recorder->failures.back().code);
    // A cancelled load doesn't replace the page already shown.
    EXPECT_EQ(js("document.title"), "First page");
    webView->loadRequest(URLRequest(pageURL(server.url("/slow"))));
    ASSERT_TRUE(runUntil([&] { return webView->isLoading(); }));
    EXPECT_FALSE(webView->lastLoadError());
    // Ends the slow load, which would otherwise still be open when the fixture takes the view
    // down.
    webView->stopLoading();
}

TEST_F(WebViewTest, HostileScriptsEndWithAnErrorAndTheViewGoesOn) {
    // The time limit interrupts a script with a signal, which the thread
    // sanitizer holds back until the thread calls out of the uninstrumented
    // engine; a busy loop never does, and the test would hang.
    TOVARAN_SKIP_UNDER_TSAN("the script time limit's signal is held back until the engine calls out");
    // Small enough for the growing string and array below to reach it well within their ten
    // seconds.
    webView->scriptMemoryLimit = 16 * 1024 * 1024;
    // `pageStopped` says whether the page refuses scripts after this one. The short default limit
    // suits the endless loops; the cases that must end for another reason get ten seconds.
    struct Case {
        const char* script;
        int64_t code;
        bool pageStopped;
        double timeLimit = 0.3;
    };
    // The loops with `catch` and `finally` check that a script can't hold on by catching its own
    // interruption.
    for (const Case& c : std::vector<Case>{
             {"while (true) {}", WebError::JavaScriptTimedOut, true},
             {"for (;;) { try { while (1) {} } catch (e) {} }", WebError::JavaScriptTimedOut, true},
             {"(function f() { try { for (;;) {} } finally { f(); } })()", WebError::JavaScriptTimedOut, true},
             {"new Array(1e9).join('x')", WebError::JavaScriptTimedOut, true},
             {"var s = 'x'; while (true) s = s + s;", WebError::JavaScriptOutOfMemory, true, 10},
             {"var a = []; for (;;) a.push('x'.repeat(100000) + a.length)", WebError::JavaScriptOutOfMemory, true, 10},
             // The engine's own depth limits end these: a time limit that a loaded machine could
             // reach first would only blur which error wins.
             {"function r() { return r() + 1; } r()", WebError::JavaScriptException, false, 10},
             {"JSON.parse(new Array(100000).join('['))", WebError::JavaScriptException, false, 10},
             {"eval(new Array(100000).join('(') + '1')", WebError::JavaScriptException, false, 10},
         }) {
        const size_t finishes = recorder->count("finish");
        // A fresh page for each case, as one stopped by the case before would run nothing more.
        webView->loadHTMLString("<title>t</title>", nullptr);
        ASSERT_TRUE(runUntil([&] { return recorder->count("finish") == finishes + 1; }));
        webView->scriptTimeLimit = c.timeLimit;
        Error error;
        EXPECT_EQ(js(c.script, &error), "") << c.script;
        EXPECT_TRUE(error.is(kWebErrorDomain, c.code)) << c.script << ": " << error.description();
        Error after;
        // After a timeout or exhausted memory, even a harmless script gets an empty answer and the
        // stopped error. After an ordinary exception, such as recursion that goes too deep, the
        // page still answers its title.
        EXPECT_EQ(js("document.title", &after), c.pageStopped ? "" : "t") << c.script;
        if (c.pageStopped) {
            EXPECT_TRUE(after.is(kWebErrorDomain, WebError::JavaScriptStopped)) << c.script;
        }
    }
}

// Each page strains one thing: an endless script, nesting, the number of attributes or sheer size.
// Loading must still end with a finish event and no failure.
TEST_F(WebViewTest, HostilePagesStillFinish) {
    // The looping page needs the time limit (see above).
    TOVARAN_SKIP_UNDER_TSAN("the script time limit's signal is held back until the engine calls out");
    webView->scriptTimeLimit = 0.3;
    std::string deep, huge = "<title>huge</title>", attributes = "<div id='many'";
    // Three elements a turn, none of them closed, make 600,000 levels. The script at the very
    // bottom must run all the same.
    for (int i = 0; i < 200000; ++i) deep += "<div><b><a>";
    deep += "<span id='bottom'>deep</span><script>var reached = 1</script>";
    // The `id` comes first, so `a0` to `a254` bring the element to 256 attributes. The probe
    // expects `a254` to be there and `a255`, the 257th, to be left out.
    for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i);
    attributes += ">";
    while (huge.size() < 6 * 1024 * 1024) huge += "<p>filler filler filler filler filler</p>";
    // Placed beyond six megabytes of filler, where the page has been cut: its title is kept but
    // `end` is never defined, hence "hugeundefined".
    huge += "<script>var end = 1</script>";
    struct Case {
        std::string body;
        std::string probe;
        std::string answer;  // "" when the page's scripts were stopped
    };
    // In the first case the loop hits the time limit, which stops the page's scripts. The second
    // script doesn't run, and the probe itself gets an empty answer.
    for (const Case& c : std::vector<Case>{
             {"<title>loop</title><script>while (true) {}</script><script>var after = 1</script>", "typeof after", ""},
             {deep, "typeof reached", "number"},
             {attributes, "var e = document.getElementById('many'); [e.hasAttribute('a254'), e.hasAttribute('a255')].join()",
              "true,false"},
             {huge, "document.title + typeof end", "hugeundefined"},
         }) {
        // The same path gets a new body for each case.
        server.route("GET", "/hostile", html(c.body));
        const size_t finishes = recorder->count("finish");
        webView->loadRequest(URLRequest(pageURL(server.url("/hostile"))));
        ASSERT_TRUE(runUntil([&] { return recorder->count("finish") == finishes + 1; })) << c.probe;
        EXPECT_EQ(js(c.probe), c.answer) << c.probe;
    }
    EXPECT_TRUE(recorder->failures.empty());
}

TEST_F(WebViewTest, WhatCannotBeShownFails) {
    ASSERT_TRUE(load(server.url("/page")));
    server.route("GET", "/download", TestServer::Response{.headers = {{"Content-Type", "application/octet-stream"}},
                                                          .body = "bytes"});
    // `started` tells whether a start event comes first. The download's type is known only once
    // the server answers, so its load has begun; a scheme that can't be shown fails before any
    // start.
    struct Case {
        std::string url;
        int64_t code;
        bool started;
    };
    for (const Case& c : std::vector<Case>{
             {server.url("/download"), WebError::FrameLoadInterrupted, true},
             {"mailto:someone@example.test", WebError::CannotShowURL, false},
             {"otherapp://open?x=1", WebError::CannotShowURL, false},
         }) {
        recorder->events.clear();
        recorder->failures.clear();
        webView->loadRequest(URLRequest(pageURL(c.url)));
        ASSERT_TRUE(runUntil([&] { return !recorder->failures.empty(); })) << c.url;
        EXPECT_TRUE(recorder->failures[0].is(kWebErrorDomain, c.code)) << c.url;
        EXPECT_EQ(recorder->count("start"), c.started ? 1u : 0u) << c.url;
        // Whatever the failure, the page loaded at the top of the test is still in place.
        EXPECT_EQ(js("document.title"), "First page") << c.url;
    }
}

// Another app of the device that keeps the URLs opened in it.
class KeepingApp : public StandInApp {
public:
    // `bundle()` is static because it is called to build the base class, before this object's own
    // members exist.
    KeepingApp()
        : StandInApp(bundle()) {}
    std::vector<std::string> received;
    bool handleOpenURL(const std::shared_ptr<const URL>& u, const std::string&) override {
        received.push_back(u->absoluteString());
        return true;
    }

private:
    static AppBundleInfo bundle() {
        AppBundleInfo info;
        info.identifier = "com.example.shop";
        info.name = "Shop";
        // Declares the scheme the app answers to; this is what leads "shopapp" links to it.
        info.urlTypes.push_back({"", {"shopapp"}});
        return info;
    }
};

TEST_F(WebViewTest, AnAllowedNavigationToAnotherAppsSchemeOpensThatApp) {
    // A temporary device, so the app launched here is not left installed for other tests;
    // `TearDown` unsets it.
    Device::setCurrent(Device::createTemporary());
    Application::clearOpenedURLs();
    auto shop = std::make_shared<KeepingApp>();
    ASSERT_TRUE(shop->launch());
    server.route("GET", "/links", html("<title>Links</title><a id='app' href='shopapp://open?x=1'>app</a>"));
    ASSERT_TRUE(load(server.url("/links")));
    recorder->events.clear();

    // Refused by the delegate: nothing is opened and nothing happens.
    recorder->decide = [](const URLRequest& r, WebViewNavigationType) { return r.URL->scheme() != "shopapp"; };
    js("document.getElementById('app').click()");
    // Waits for the question, since a refusal leaves no other trace.
    ASSERT_TRUE(runUntil([&] { return recorder->askedFor("shopapp://open?x=1"); }));
    EXPECT_TRUE(Application::openedURLs().empty());
    EXPECT_TRUE(recorder->events.empty());

    // Allowed: opened in the app, with no load events; the page stays.
    recorder->decide = nullptr;
    js("document.getElementById('app').click()");
    // The app's own list is awaited, as opening another app sends the view's delegate no load
    // event.
    ASSERT_TRUE(runUntil([&] { return shop->received.size() == 1; }));
    EXPECT_EQ(shop->received[0], "shopapp://open?x=1");
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(js("document.title"), "Links");

    // A scheme no app owns still cannot be shown.
    shop->terminate();
    // With the app gone, nobody owns its scheme, and the same kind of URL that opened it before
    // now fails.
    ASSERT_TRUE(Device::current()->uninstallApp("com.example.shop"));
    recorder->failures.clear();
    webView->loadRequest(URLRequest(pageURL("shopapp://open?x=2")));
    ASSERT_TRUE(runUntil([&] { return !recorder->failures.empty(); }));
    EXPECT_TRUE(recorder->failures[0].is(kWebErrorDomain, WebError::CannotShowURL));
    EXPECT_EQ(shop->received.size(), 1u);
}

TEST_F(WebViewTest, FormsAndReloadsAreAskedWithTheirTypes) {
    // The unticked checkbox and the nameless submit button add nothing to the query, so the first
    // form sends `q` alone. In the second, the selected option sends its value "b", not its label
    // "B".
    server.route("GET", "/form", html("<form id='g' action='/result'><input name='q' value='green tea'>"
                                      "<input type='checkbox' name='c'><input type='submit' id='go'></form>"
                                      "<form id='p' method='post' action='/result'><input id='n' name='n'>"
                                      "<select name='s'><option>a<option selected value='b'>B</select></form>"));
    // Answers any method and puts the method and the submitted data in the title, so a script can
    // read back what the server received.
    server.route("*", "/result", [](const TestServer::Request& r) {
        return html("<title>" + r.method + " " + (r.method == "GET" ? r.query : r.body) + "</title>");
    });
    // `type` is expected when the form is sent and `reloadType` when its result page is reloaded.
    struct Case {
        std::string script;
        std::string title;
        WebViewNavigationType type;
        WebViewNavigationType reloadType;
    };
    for (const Case& c : std::vector<Case>{
             {"document.getElementById('go').click()", "GET q=green+tea", WebViewNavigationType::FormSubmitted,
              WebViewNavigationType::Reload},
             {"document.getElementById('n').value = 'x&y'; document.forms[1].submit()", "POST n=x%26y&s=b",
              WebViewNavigationType::FormSubmitted, WebViewNavigationType::FormResubmitted},
         }) {
        ASSERT_TRUE(load(server.url("/form")));
        recorder->asked.clear();
        const size_t finishes = recorder->count("finish");
        js(c.script);
        ASSERT_TRUE(runUntil([&] { return recorder->count("finish") == finishes + 1; })) << c.script;
        EXPECT_EQ(js("document.title"), c.title);
        // One question for the submission; clearing the list before the reload keeps the two
        // apart.
        ASSERT_EQ(recorder->asked.size(), 1u);
        EXPECT_EQ(recorder->asked[0].type, c.type);
        recorder->asked.clear();
        webView->reload();
        ASSERT_TRUE(runUntil([&] { return recorder->count("finish") == finishes + 2; })) << c.script;
        ASSERT_EQ(recorder->asked.size(), 1u);
        // Reloading a page fetched by GET is a plain reload, while one that came from a POST
        // counts as sending the form again.
        EXPECT_EQ(recorder->asked[0].type, c.reloadType);
        // The title repeats the method and data, so the reload of the second case did send the
        // POST body once more.
        EXPECT_EQ(js("document.title"), c.title);
    }
}

TEST_F(WebViewTest, MovingWithinThePageAsksButDoesNotLoad) {
    ASSERT_TRUE(load(server.url("/page")));
    recorder->asked.clear();
    js("location.hash = 'hide'");
    ASSERT_TRUE(runUntil([&] { return !recorder->asked.empty(); }));
    // The delegate is asked about the full address, with the fragment added to the page's URL.
    EXPECT_EQ(recorder->asked[0].url, server.url("/page#hide"));
    // `ran` is still set, so the scripts' state survived. There are no new load events and no
    // second request, yet the move counts as a step in the history.
    EXPECT_EQ(js("location.hash + ' ' + ran"), "#hide yes");
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"}));
    EXPECT_TRUE(webView->canGoBack());
    EXPECT_EQ(server.requestCount("/page"), 1u);
}

TEST_F(WebViewTest, ScriptsRunInDocumentOrderBeforeTheLoadEvents) {
    // Arrives late on purpose: the inline script after it must wait, or "inline" would come before
    // "a:loading" in the order.
    server.route("GET", "/a.js", TestServer::Response{.headers = {{"Content-Type", "application/javascript"}},
                                                      .body = "order.push('a:' + document.readyState);",
                                                      .delay = 0.2});
    server.route("GET", "/b.js", TestServer::Response{.body = "order.push('b');"});
    // Still loading once the scripts are done, which separates the ready event from `onload`.
    server.route("GET", "/slow.png", TestServer::Response{.headers = {{"Content-Type", "image/png"}},
                                                          .body = "png", .delay = 0.3});
    server.route("GET", "/ordered",
                 html("<body onload=\"order.push('onload:' + document.readyState)\">"
                      "<script>var order = ['first'];"
                      "document.addEventListener('DOMContentLoaded', function () { order.push('ready'); });"
                      "</script><script src='/a.js'></script><script>order.push('inline')</script>"
                      "<script src='/missing.js'></script><script src='b.js'></script><img src='/slow.png'>"));
    ASSERT_TRUE(load(server.url("/ordered")));
    // The missing script is skipped without holding up the others. "ready" comes once all scripts
    // have run, and `onload` last, when the slow image has arrived and the state is complete.
    EXPECT_EQ(js("order.join()"), "first,a:loading,inline,b,ready,onload:complete");
    EXPECT_EQ(webView->loadedImageURLs(), std::vector<std::string>{server.url("/slow.png")});
}

TEST_F(WebViewTest, ThePageModelAnswersWhatPagesUse) {
    // Set before the load, since both the request's header and `navigator.userAgent` are expected
    // to show it.
    webView->customUserAgent = "TestAgent/1";
    // The cookie store is shared, and cookies left by others would upset the exact matches below.
    HTTPCookieStorage::sharedHTTPCookieStorage()->removeAllCookies();
    server.route("GET", "/model",
                 html("<title>Model</title><div id='box' style='color: red; font-size: 12px'>a <b>b</b> &amp; c</div>"
                      "<input id='field' value='v'><img id='pic' src='pic.gif'><a id='link' href='?x=1#y'>l</a>"
                      "<p id='shop \U0001F600'>smile</p>"));
    ASSERT_TRUE(load(server.url("/model")));
    EXPECT_EQ(server.lastRequest()->header("User-Agent"), "TestAgent/1");
    struct Case {
        std::string script;
        std::string answer;
    };
    // All cases run in one page and in this order, so some build on others: the style read in the
    // third is the one set in the second. Addresses are answered in full, so `?x=1#y` comes back
    // with the page's own address before it.
    for (const Case& c : std::vector<Case>{
             {"navigator.userAgent", "TestAgent/1"},
             {"document.documentElement.style.webkitUserSelect = 'none'", "none"},
             {"document.documentElement.style.webkitUserSelect", "none"},
             {"document.title = 'Changed'; document.title", "Changed"},
             {"document.getElementById('box').innerHTML", "a <b>b</b> &amp; c"},
             {"document.getElementById('box').textContent", "a b & c"},
             {"document.getElementById('box').style.fontSize", "12px"},
             {"document.getElementById('field').value", "v"},
             {"var f = document.getElementById('field'); f.value = 'w'; document.getElementById('field').value", "w"},
             {"document.getElementById('pic').src", server.url("/pic.gif")},
             {"document.getElementById('link').href", server.url("/model?x=1#y")},
             {"String(document.getElementById('nothing'))", "null"},
             // A character beyond the BMP in the id, as the engine's own text holds it.
             {"document.getElementById('shop \U0001F600').textContent", "smile"},
             {"document.cookie = 'a=1; path=/'; document.cookie = 'b=2'; document.cookie", "a=1; b=2"},
             {"window === this && window.window === window && self === window", "true"},
             {"typeof setTimeout + typeof localStorage + typeof JSON.parse + typeof escape + typeof console.log",
              "functionobjectfunctionfunctionfunction"},
             {"escape('\u4e2d a') + ' ' + encodeURIComponent('a&b') + ' ' + unescape('%u4E2D')",
              "%u4E2D%20a a%26b \u4e2d"},
             {"[location.protocol, location.hostname, location.port == " + std::to_string(server.port()) +
                  ", location.search, location.hash].join('|')",
              "http:|127.0.0.1|true||"},
             {"alert('hello'); console.log('to the log'); 'logged'", "logged"},
         }) {
        Error error;
        EXPECT_EQ(js(c.script, &error), c.answer) << c.script << " " << error.description();
    }
    // The cookie a script set goes with the page's next requests.
    ASSERT_TRUE(load(server.url("/model")));
    // Both cookies go out, the one with an explicit path and the one without.
    EXPECT_EQ(server.lastRequest()->header("Cookie"), "a=1; b=2");
}

TEST_F(WebViewTest, KeepsTheStateTheAppSets) {
    auto container = std::make_shared<View>(Rect{{0, 0}, {320, 480}});
    EXPECT_FALSE(webView->scalesPageToFit);
    webView->scalesPageToFit = true;
    EXPECT_TRUE(webView->scalesPageToFit);
    auto scroll = webView->scrollView();
    ASSERT_TRUE(scroll);
    // The web view's content sits in a scroll view that is its own subview and as wide as the view
    // itself.
    EXPECT_EQ(scroll->superview(), webView);
    EXPECT_EQ(scroll->frame().size.width, 320);
    scroll->decelerationRate = 10.0;
    container->addSubview(webView);
    // Asking again after the view was added to a container must give the scroll view with the rate
    // set earlier, not a new one with default settings.
    EXPECT_EQ(webView->scrollView()->decelerationRate, 10.0);
    EXPECT_EQ(webView->subviews().size(), 1u);
}

}  // namespace
