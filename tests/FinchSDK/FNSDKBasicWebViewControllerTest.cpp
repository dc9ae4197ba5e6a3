/*
 * Drives the web view screen, the web view inside it, its progress bar and its error panel, mostly
 * through a local test server and a running main loop. A page builds its first request while its
 * view loads, hands it to the web view and hears the outcome as that view's delegate. The web view
 * in turn moves the bar and shows or hides the panel before or besides telling its delegate.
 * Loads, animations and delayed hides end later, so tests poll with runUntil instead of checking
 * at once. Geometry and error handling are tested by calling the views directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNSDKBasicWebViewController.h"
#include "FinchSDK/FNSDKBundle.h"
#include "FinchSDK/FNSDKWebView.h"
#include "FinchSDK/FNSDKWebViewErrorView.h"
#include "FinchSDK/FNSDKWebViewProgressView.h"
#include "platform/core/URL.h"
#include "platform/graphics/Image.h"
#include "platform/threads/Dispatch.h"
#include "tests/FinchSDK/FNSDKWebPageTestSupport.h"
#include "tests/support/TestServer.h"

using namespace finch;

using platform::Color;
using platform::Rect;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

using finchtest::kHtml;

// A page whose first request is the address it is given (none: nothing to
// load), counting how often it was built.
class TestPage : public FNSDKBasicWebViewController {
public:
    using FNSDKBasicWebViewController::FNSDKBasicWebViewController;

    // Read afresh at each build, so a test can change it after the first load and send a rebuilt
    // request elsewhere.
    std::optional<std::string> address;
    int built = 0;
    // Holds only the ends of loads, which is what loadEnded waits for. It has to be cleared before
    // a second load is awaited, or the old entry ends the wait at once.
    std::vector<std::string> events;

    std::optional<platform::URLRequest> urlRequestFromFinchSDKRequest(
        const std::shared_ptr<FNBaseRequest>&, const std::optional<platform::Value::Dictionary>&) override {
        // Counted before the address is looked at, so a build that yields no request counts too.
        // The reload test relies on this: its row without a first address expects two builds.
        ++built;
        if (!address) return std::nullopt;
        return platform::URLRequest(platform::URL::create(*address));
    }
    void fnsdk_webViewDidFinishLoad(const std::shared_ptr<FNSDKWebView>&) override { events.push_back("finish"); }
    void fnsdk_didFailLoadWithError(const std::shared_ptr<FNSDKWebView>&, const platform::Error&) override {
        events.push_back("fail");
    }
};

// Records what an FNSDKWebView tells it; `responds` says whether it has the
// methods at all.
class RecordingWebViewDelegate : public FNSDKWebViewDelegate {
public:
    bool responds = true;
    // The answer given to the web view's question before a load; false turns the navigation down.
    bool allow = true;
    std::vector<std::string> events;

    bool fnsdk_shouldStartLoadWithRequest(const std::shared_ptr<FNSDKWebView>&, const platform::URLRequest& request,
                                          platform::WebViewNavigationType) override {
        // The address is part of the entry, so a test can tell which request was asked about and
        // not just that a question came.
        events.push_back("should " + request.URL->absoluteString());
        return allow;
    }
    void fnsdk_webViewDidStartLoad(const std::shared_ptr<FNSDKWebView>&) override { events.push_back("start"); }
    void fnsdk_webViewDidFinishLoad(const std::shared_ptr<FNSDKWebView>&) override { events.push_back("finish"); }
    void fnsdk_didFailLoadWithError(const std::shared_ptr<FNSDKWebView>&, const platform::Error&) override {
        events.push_back("fail");
    }
    void fnsdk_didPressErrorViewReloadButton(const std::shared_ptr<FNSDKWebView>&, platform::Button&) override {
        events.push_back("retry");
    }
    // One flag answers for the five methods together, so the delegate has either all of them or
    // none. With false, an event recorded all the same means the web view called without asking.
    bool respondsToShouldStartLoadWithRequest() const override { return responds; }
    bool respondsToWebViewDidStartLoad() const override { return responds; }
    bool respondsToWebViewDidFinishLoad() const override { return responds; }
    bool respondsToDidFailLoadWithError() const override { return responds; }
    bool respondsToDidPressErrorViewReloadButton() const override { return responds; }
};

// Gives each test its own running server with one good page, and a host to present pages in. Tests
// add further routes after the start, and may replace one between two loads. Members are destroyed
// in reverse order, so the server goes before the host.
class FNSDKBasicWebViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/page", {.headers = {{"Content-Type", kHtml}}, .body = "<html><body>page</body></html>"});
        server.start();
    }

    std::shared_ptr<TestPage> makePage(std::optional<std::string> address) {
        auto page = std::make_shared<TestPage>(FNAuthorizeRequest::request());
        // Setting the address after construction is early enough, because the request is built
        // when the view loads. A test must therefore not touch the view before this line.
        page->address = std::move(address);
        return page;
    }
    // True after a failure as well as after a success, so callers check the events themselves to
    // learn which of the two it was.
    static bool loadEnded(const std::shared_ptr<TestPage>& page) { return !page->events.empty(); }

    finchtest::WebPageHost host;
    TestServer server;
};

// ---------------------------------------------------------------------------
// The screen
// ---------------------------------------------------------------------------

TEST_F(FNSDKBasicWebViewControllerTest, SetUpShowsTheBarTheCloseButtonAndTheWebViewAndLoadsTheFirstRequest) {
    auto page = makePage(server.url("/page"));
    auto navigation = host.present(page);
    ASSERT_TRUE(runUntil([&] { return loadEnded(page); }));
    EXPECT_EQ(page->events, std::vector<std::string>{"finish"});
    // Presenting the page and loading its view must build the request once; a second build would
    // mean that set-up ran twice or that the load was started again.
    EXPECT_EQ(page->built, 1);

    EXPECT_EQ(page->navigationItem()->title, "雀博登录");
    auto close = page->navigationItem()->leftBarButtonItem();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->title, "关闭");
    EXPECT_EQ(close->style, platform::BarButtonItemStyle::Done);
    // Colour components run from 0 to 1, hence the division of the 8-bit values by 255.
    EXPECT_EQ(close->tintColor, Color(250 / 255.0, 130 / 255.0, 0));
    const auto bar = navigation->navigationBar();
    EXPECT_EQ(bar->barTintColor, Color::whiteColor());
    EXPECT_EQ(bar->titleTextAttributes.foregroundColor, Color(82 / 255.0, 82 / 255.0, 82 / 255.0));
    ASSERT_TRUE(bar->titleTextAttributes.shadow);
    EXPECT_EQ(bar->titleTextAttributes.shadow->shadowOffset, (platform::Size{0, 0}));

    const auto& webView = page->webView();
    EXPECT_EQ(webView->superview(), page->view());
    EXPECT_EQ(webView->frame(), page->view()->bounds());
    EXPECT_EQ(webView->autoresizingMask,
              platform::kViewAutoresizingFlexibleWidth | platform::kViewAutoresizingFlexibleHeight);
    // The web view holds its delegate weakly, so the page can own the view without a cycle. This
    // link is also what brings the finish and fail events to the page.
    EXPECT_EQ(webView->delegate.lock(), page);
    ASSERT_TRUE(webView->request());
    EXPECT_EQ(webView->request()->URL->absoluteString(), server.url("/page"));
}

// Asking for the web view before the view loaded loads the view, whose set-up
// makes the one web view.
TEST_F(FNSDKBasicWebViewControllerTest, TheWebViewAskedForFirstIsTheOneInTheView) {
    auto page = makePage(server.url("/page"));
    auto navigation = std::make_shared<platform::NavigationController>(page);
    // Putting the page into a navigation controller must not load its view, or the next line would
    // no longer be the first to ask for it.
    ASSERT_FALSE(page->isViewLoaded());
    const auto webView = page->webView();
    EXPECT_EQ(page->webView(), webView);
    ASSERT_EQ(page->view()->subviews().size(), 1u);
    EXPECT_EQ(page->view()->subviews()[0], webView);
    // Two calls for the web view and two for the page's view have been made by now, and still only
    // one request was built.
    EXPECT_EQ(page->built, 1);
    ASSERT_TRUE(runUntil([&] { return loadEnded(page); }));
    EXPECT_EQ(webView->request()->URL->absoluteString(), server.url("/page"));
}

TEST_F(FNSDKBasicWebViewControllerTest, BelowSevenTheBarIsTintedThroughItsTintColour) {
    // The rows lie close to the boundary on both sides: 6.9.9 is still below seven and 7.0 is
    // already past it.
    const struct {
        const char* version;
        bool barTint;
    } cases[] = {{"6.1", false}, {"6.9.9", false}, {"7.0", true}, {"8.4", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // The version is set before the page exists, so that set-up and the later setter calls
        // both see it.
        host.setSystemVersion(c.version);
        auto page = makePage(std::nullopt);
        auto navigation = std::make_shared<platform::NavigationController>(page);
        const auto bar = navigation->navigationBar();
        // At set-up, with the default white; then a new colour set at once.
        page->loadViewIfNeeded();
        for (const Color& colour : {Color::whiteColor(), Color::redColor()}) {
            page->setNavigationBarTintColor(colour);
            if (c.barTint) {
                EXPECT_EQ(bar->barTintColor, colour);
            } else {
                // The background colour must stay unset here, not merely differ: below 7.0 the
                // colour goes to the bar's tintColor alone.
                EXPECT_FALSE(bar->barTintColor);
                EXPECT_EQ(bar->tintColor(), colour);
            }
        }
    }
}

TEST_F(FNSDKBasicWebViewControllerTest, SettersApplyANewValueAtOnce) {
    auto page = makePage(std::nullopt);
    auto navigation = host.present(page);
    ASSERT_TRUE(page->isViewLoaded());
    // The title colour is checked on a custom title view, whose tint takes the new value, so one
    // has to be in place before the setter runs.
    auto titleView = std::make_shared<platform::View>();
    page->navigationItem()->titleView = titleView;

    page->setNavigationBarTitle("雀博分享");
    page->setNavigationBarTitleColor(Color::blueColor());
    page->setNavigationBarButtonColor(Color::greenColor());
    page->setNavigationBarTintColor(Color::blackColor());
    EXPECT_EQ(page->navigationItem()->title, "雀博分享");
    EXPECT_EQ(page->navigationBarTitle(), "雀博分享");
    EXPECT_EQ(titleView->tintColor(), Color::blueColor());
    EXPECT_EQ(page->navigationItem()->leftBarButtonItem()->tintColor, Color::greenColor());
    // Counts on the host starting with a system version of at least 7.0, since lower ones leave
    // barTintColor unset.
    EXPECT_EQ(navigation->navigationBar()->barTintColor, Color::blackColor());

    // A value equal to the current one is not applied again.
    page->navigationItem()->title = "changed elsewhere";
    // The item's title was just changed behind the page's back, so a setter that applied the equal
    // value again would overwrite it and show up here.
    page->setNavigationBarTitle("雀博分享");
    EXPECT_EQ(page->navigationItem()->title, "changed elsewhere");
}

TEST_F(FNSDKBasicWebViewControllerTest, TheCloseButtonDismissesThePage) {
    auto page = makePage(server.url("/page"));
    host.present(page);
    ASSERT_TRUE(runUntil([&] { return loadEnded(page); }));
    ASSERT_TRUE(host.pageShown());
    ASSERT_TRUE(page->navigationItem()->leftBarButtonItem()->tap());
    // The page counts as closing as soon as the button is tapped, while its disappearance is
    // polled for, because the dismissal may end later.
    EXPECT_TRUE(page->isClosing());
    EXPECT_TRUE(runUntil([&] { return !host.pageShown(); }));
}

// ---------------------------------------------------------------------------
// Reload and retry
// ---------------------------------------------------------------------------

TEST_F(FNSDKBasicWebViewControllerTest, AReloadBeforeAnyPageLoadedBuildsTheFirstRequestAgain) {
    server.route("GET", "/flaky", {.closeWithoutAnswer = true});
    const struct {
        const char* name;
        // The first request: none, one that fails, one that loads.
        std::optional<std::string> first;
        // Includes the build made when the view loaded. Two means the reload built a request
        // again; one means it repeated the page already in the web view.
        int builtAfterReload;
        // Counts requests for /page only. The failed first load went to /flaky and so adds
        // nothing, while the row that loaded /page before reloading it reaches two.
        size_t pageRequestsAfterReload;
    } cases[] = {
        {"nothing requested yet", std::nullopt, 2, 1},
        {"the first load failed", "/flaky", 2, 1},
        {"a page loaded", "/page", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by the rows, so without this the counts of earlier rows would add
        // to the next.
        server.clearLog();
        auto page = makePage(c.first ? std::optional(server.url(*c.first)) : std::nullopt);
        auto navigation = std::make_shared<platform::NavigationController>(page);
        page->loadViewIfNeeded();
        // Without a first address no load begins and no event would come, so there is nothing to
        // wait for.
        if (c.first) ASSERT_TRUE(runUntil([&] { return loadEnded(page); }));
        page->events.clear();
        // Takes effect only if the reload builds a new request. In the first two rows that leads
        // to /page; in the third the address is the same as before.
        page->address = server.url("/page");
        page->reload();
        ASSERT_TRUE(runUntil([&] { return loadEnded(page); }));
        EXPECT_EQ(page->events, std::vector<std::string>{"finish"});
        EXPECT_EQ(page->built, c.builtAfterReload);
        EXPECT_EQ(server.requestCount("/page"), c.pageRequestsAfterReload);
    }
}

TEST_F(FNSDKBasicWebViewControllerTest, TheRetryButtonReloadsAndHidesTheErrorPanel) {
    server.route("GET", "/flaky", {.closeWithoutAnswer = true});
    auto page = makePage(server.url("/flaky"));
    host.present(page);
    ASSERT_TRUE(runUntil([&] { return loadEnded(page); }));
    // Makes sure the first load failed, since only then do the panel's state and the rebuilt
    // request below mean anything.
    ASSERT_EQ(page->events, std::vector<std::string>{"fail"});
    const auto& panel = page->webView()->errorView();
    EXPECT_FALSE(panel->isHidden());
    EXPECT_TRUE(page->webView()->progressView()->isHidden());

    // The server answers now; the user retries.
    server.route("GET", "/flaky", {.headers = {{"Content-Type", kHtml}}, .body = "<html><body>back</body></html>"});
    // Removes the "fail" entry, which would otherwise satisfy the wait below before the retry has
    // ended.
    page->events.clear();
    ASSERT_TRUE(panel->retryButton()->tap());
    ASSERT_TRUE(runUntil([&] { return loadEnded(page); }));
    EXPECT_EQ(page->events, std::vector<std::string>{"finish"});
    // No page had loaded, so the retry takes the same path as a reload after a failed first load:
    // the request is built a second time rather than repeated by the web view.
    EXPECT_EQ(page->built, 2);
    EXPECT_TRUE(panel->isHidden());
    EXPECT_EQ(server.requestCount("/flaky"), 2u);
}

// ---------------------------------------------------------------------------
// FNSDKWebView
// ---------------------------------------------------------------------------

TEST_F(FNSDKBasicWebViewControllerTest, TheProgressBarSitsByVersionAndOrientation) {
    // From 7.0 on the bar sits at 32 when the frame is wider than high, and at 64 otherwise. The
    // square 320 by 320 therefore counts as portrait. Below 7.0 it sits at 0 in either
    // orientation.
    const struct {
        const char* version;
        Rect frame;
        double y;
    } cases[] = {
        {"7.0", {0, 0, 320, 480}, 64},  {"7.0", {0, 0, 320, 320}, 64},     {"7.0", {0, 0, 480, 320}, 32},
        {"8.4", {0, 0, 568, 320}, 32},  {"6.1", {0, 0, 320, 480}, 0},      {"6.1", {0, 0, 480, 320}, 0},
        {"6.9", {10, 20, 300, 400}, 0}, {"7.1.2", {10, 20, 300, 400}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.frame.size.width));
        host.setSystemVersion(c.version);
        auto view = FNSDKWebView::create(c.frame);
        const auto& bar = view->progressView();
        // The bar's frame is in the view's own coordinates, so the view's origin plays no part:
        // for {10, 20, 300, 400} on 7.1.2 the bar is at {0, 64, 300, 3}.
        EXPECT_EQ(bar->frame(), (Rect{0, c.y, c.frame.size.width, 3}));
        EXPECT_EQ(bar->autoresizingMask,
                  platform::kViewAutoresizingFlexibleWidth | platform::kViewAutoresizingFlexibleBottomMargin);
        EXPECT_EQ(bar->progressColor(), Color(77 / 255.0, 144 / 255.0, 254 / 255.0));
        EXPECT_EQ(bar->containerColor(), Color::clearColor());
        // The inner web view, the error panel and the bar, the bar on top.
        ASSERT_EQ(view->subviews().size(), 3u);
        EXPECT_EQ(view->subviews()[0], view->internalWebView());
        EXPECT_EQ(view->subviews()[1], view->errorView());
        EXPECT_EQ(view->subviews()[2], bar);
        EXPECT_TRUE(view->errorView()->isHidden());
    }
}

TEST_F(FNSDKBasicWebViewControllerTest, LoadEventsDriveTheBarAndReachTheDelegateWhenItAnswers) {
    for (bool responds : {true, false}) {
        SCOPED_TRACE(responds);
        // The web view refers to its delegate weakly, so this local variable is what keeps the
        // recorder alive for the whole pass.
        auto delegate = std::make_shared<RecordingWebViewDelegate>();
        delegate->responds = responds;
        auto view = FNSDKWebView::create({0, 0, 320, 480});
        view->delegate = delegate;
        const auto& bar = view->progressView();
        auto inner = view->internalWebView();
        view->loadRequest(platform::URLRequest(platform::URL::create(server.url("/page"))));
        // Waits on the inner web view, because a delegate that does not respond records nothing to
        // wait for. The request is checked too, as a view that has not begun to load is not
        // loading either.
        ASSERT_TRUE(runUntil([&] { return inner->request() && !inner->isLoading(); }));
        EXPECT_DOUBLE_EQ(bar->progress(), 1.0);
        // Hidden 0.3 s after the bar reached 1.0.
        EXPECT_TRUE(runUntil([&] { return bar->isHidden(); }));
        if (responds)
            EXPECT_EQ(delegate->events, (std::vector<std::string>{"should " + server.url("/page"), "start", "finish"}));
        else
            EXPECT_TRUE(delegate->events.empty());
    }
}

TEST_F(FNSDKBasicWebViewControllerTest, AStartedLoadShowsTheBarOnItsWayToNineTenths) {
    // The delay holds the answer back, so the load is still under way while the bar is looked at.
    server.route("GET", "/slow", {.headers = {{"Content-Type", kHtml}}, .body = "<html></html>", .delay = 30});
    auto view = FNSDKWebView::create({0, 0, 320, 480});
    const auto& bar = view->progressView();
    // The bar starts hidden and the error panel shown, the reverse of what a started load should
    // leave, so both changes must come from the start event.
    bar->setHidden(true);
    view->errorView()->showError(platform::Error::make("test", 1, "x"));
    view->loadRequest(platform::URLRequest(platform::URL::create(server.url("/slow"))));
    ASSERT_TRUE(runUntil([&] { return view->internalWebView()->isLoading(); }));
    EXPECT_TRUE(view->errorView()->isHidden());
    ASSERT_TRUE(runUntil([&] { return !bar->isHidden() && bar->progress() == 0.9; }));
    // Ends the held-back load here instead of leaving it open when the test returns.
    view->internalWebView()->stopLoading();
}

// The hide 0.3 s after a finished load is for that load: the bar of a load
// that started meanwhile stays.
TEST_F(FNSDKBasicWebViewControllerTest, TheHideAfterAFinishedLoadSparesTheNextLoadsBar) {
    auto view = FNSDKWebView::create({0, 0, 320, 480});
    const auto& inner = view->internalWebView();
    // The events are sent by hand, without a server, so that the next load surely starts before
    // the 0.3 s of the finished one are over.
    view->webViewDidFinishLoad(inner);
    view->webViewDidStartLoad(inner);
    bool later = false;
    // 0.6 s is twice the delay of the hide, so a hide that was not called off would have run by
    // the time the bar is checked.
    platform::DispatchQueue::main()->asyncAfter(0.6, [&] { later = true; });
    ASSERT_TRUE(runUntil([&] { return later && platform::View::animationsInFlight() == 0; }));
    EXPECT_FALSE(view->progressView()->isHidden());
    EXPECT_DOUBLE_EQ(view->progressView()->progress(), 0.9);
}

TEST_F(FNSDKBasicWebViewControllerTest, ADeclinedNavigationLoadsNothing) {
    auto delegate = std::make_shared<RecordingWebViewDelegate>();
    delegate->allow = false;
    auto view = FNSDKWebView::create({0, 0, 320, 480});
    view->delegate = delegate;
    view->loadRequest(platform::URLRequest(platform::URL::create(server.url("/page"))));
    // Waits for the question itself, as a declined navigation brings no start, finish or failure
    // to wait for.
    ASSERT_TRUE(runUntil([&] { return !delegate->events.empty(); }));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"should " + server.url("/page")});
    EXPECT_FALSE(view->request());
    EXPECT_EQ(server.requestCount("/page"), 0u);
}

TEST_F(FNSDKBasicWebViewControllerTest, EveryErrorShowsTheSameText) {
    // The choice shows that no error gets special treatment: a cancelled load (-999) and an
    // unknown domain with an empty message bring up the panel just as a lost connection does.
    const platform::Error errors[] = {
        platform::Error::make(platform::kURLErrorDomain, -1004, "Could not connect to the server."),
        platform::Error::make(platform::kURLErrorDomain, -999, "cancelled"),
        platform::Error::make(platform::kWebErrorDomain, platform::WebError::CannotShowURL, "cannot show"),
        platform::Error::make("SomeDomain", 42, ""),
    };
    for (const auto& error : errors) {
        SCOPED_TRACE(error.code);
        auto delegate = std::make_shared<RecordingWebViewDelegate>();
        auto view = FNSDKWebView::create({0, 0, 320, 480});
        view->delegate = delegate;
        // Starts the bar away from zero, so that the check for 0 below proves the failure reset
        // it.
        view->progressView()->setProgress(0.5, false);
        view->didFailLoadWithError(view->internalWebView(), error);
        EXPECT_EQ(view->errorView()->descriptionLabel()->text, "网络出错啦，请点击按钮重新加载");
        EXPECT_FALSE(view->errorView()->isHidden());
        EXPECT_TRUE(view->progressView()->isHidden());
        EXPECT_DOUBLE_EQ(view->progressView()->progress(), 0);
        EXPECT_EQ(delegate->events, std::vector<std::string>{"fail"});
    }
}

TEST_F(FNSDKBasicWebViewControllerTest, TheRetryButtonReachesTheDelegate) {
    auto delegate = std::make_shared<RecordingWebViewDelegate>();
    auto view = FNSDKWebView::create({0, 0, 320, 480});
    view->delegate = delegate;
    view->errorView()->showError(platform::Error::make("test", 1, "x"));
    ASSERT_TRUE(view->errorView()->retryButton()->tap());
    // The tap arrives as this one event. The page test above shows the other half, where the page
    // answers it with a reload.
    EXPECT_EQ(delegate->events, std::vector<std::string>{"retry"});
}

// Deferred steps hold the view weakly: a view let go of while its bar still
// animates, or while its hide is pending, goes at once and the steps do
// nothing.
TEST_F(FNSDKBasicWebViewControllerTest, DeferredStepsNeverKeepOrTouchAViewThatWent) {
    const struct {
        const char* name;
        // Takes the view by reference, so calling an event adds no owner that could keep the view
        // alive past the reset below.
        void (*event)(FNSDKWebView&);
    } cases[] = {
        {"started", [](FNSDKWebView& v) { v.webViewDidStartLoad(v.internalWebView()); }},
        {"finished", [](FNSDKWebView& v) { v.webViewDidFinishLoad(v.internalWebView()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = FNSDKWebView::create({0, 0, 320, 480});
        std::weak_ptr<FNSDKWebView> weak = view;
        c.event(*view);
        // A precondition for the rest: if nothing were animating, no deferred step would be left
        // to outlive the view and the test would prove nothing.
        ASSERT_GT(platform::View::animationsInFlight(), 0u);
        view.reset();
        // Expiring right at the reset shows that neither an animation nor a pending hide owns the
        // view.
        EXPECT_TRUE(weak.expired());
        // The completions and the hide 0.3 s later run without the view.
        bool later = false;
        // 0.5 s lies past the 0.3 s of the hide, so the hide has had its turn before the test
        // ends, as have the completions.
        platform::DispatchQueue::main()->asyncAfter(0.5, [&] { later = true; });
        ASSERT_TRUE(runUntil([&] { return later && platform::View::animationsInFlight() == 0; }));
    }
}

TEST_F(FNSDKBasicWebViewControllerTest, AGoneViewLeavesItsInnerWebViewOnABlankPage) {
    auto view = FNSDKWebView::create({0, 0, 320, 480});
    view->loadRequest(platform::URLRequest(platform::URL::create(server.url("/page"))));
    // A second owner, so that the inner web view outlives the outer one and can still be asked
    // about its state.
    auto inner = view->internalWebView();
    ASSERT_TRUE(runUntil([&] { return inner->request() && !inner->isLoading(); }));
    ASSERT_FALSE(inner->delegate.expired());
    view.reset();
    EXPECT_TRUE(inner->delegate.expired());
    // The blank page is loaded like any other, so its request may appear only after the outer view
    // has gone; each step of the chain is checked before its use, as there may be no request or
    // address yet.
    ASSERT_TRUE(runUntil([&] {
        auto request = inner->request();
        return request && request->URL && request->URL->absoluteString() == "about:blank";
    }));
}

// ---------------------------------------------------------------------------
// The progress bar
// ---------------------------------------------------------------------------

TEST_F(FNSDKBasicWebViewControllerTest, ProgressIsClampedAndSetsTheFill) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double set;
        // Values outside 0 to 1 end at the nearer limit. NaN has no nearer limit, and ordinary
        // comparisons with it are false, so it needs its own row: it ends at 0.
        double kept;
    } cases[] = {{-0.5, 0}, {0, 0}, {0.25, 0.25}, {1, 1}, {1.5, 1}, {1e300, 1}, {-1e300, 0}, {nan, 0}};
    for (bool animated : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.set) + (animated ? " animated" : ""));
            auto bar = FNSDKWebViewProgressView::create({0, 0, 200, 10});
            bar->setProgressEdgeInsets({1, 4, 3, 6});
            bar->setProgress(c.set, animated);
            EXPECT_DOUBLE_EQ(bar->progress(), c.kept);
            // The insets are top 1, left 4, bottom 3, right 6. They leave 200 - 4 - 6 = 190 by 10
            // - 1 - 3 = 6, so 0.25 gives a fill 47.5 wide. The frame has its final value at once,
            // even when animated.
            EXPECT_EQ(bar->fillView()->frame(), (Rect{4, 1, 190 * c.kept, 6}));
        }
    }
}

TEST_F(FNSDKBasicWebViewControllerTest, AnimationsBeginFromTheCurrentStateAfterTheFirstUntilReset) {
    // The record is kept for the whole View class, so what earlier tests animated has to go before
    // the entries are counted.
    platform::View::clearRecordedAnimations();
    auto bar = FNSDKWebViewProgressView::create({0, 0, 200, 3});
    bool done = false;
    bar->setProgress(0.3, true, [&] { done = true; });
    bar->setProgress(0.6, 2.0, {});
    // Makes the next change count as a first one again. It records no animation of its own, so
    // three entries are expected for four calls.
    bar->resetProgress();
    bar->setProgress(0.7, false);
    const auto records = platform::View::recordedAnimations();
    ASSERT_EQ(records.size(), 3u);
    const auto allow = platform::kViewAnimationOptionAllowUserInteraction;
    const auto current = platform::kViewAnimationOptionBeginFromCurrentState;
    // The flag alone means 0.4 s, while the second call names its own duration.
    EXPECT_EQ(records[0].duration, 0.4);
    EXPECT_EQ(records[0].options, allow);
    EXPECT_EQ(records[1].duration, 2.0);
    EXPECT_EQ(records[1].options, allow | current);
    // A change without animation still passes through the animation call, with a duration of zero,
    // and is therefore recorded.
    EXPECT_EQ(records[2].duration, 0.0);
    EXPECT_EQ(records[2].options, allow);
    EXPECT_DOUBLE_EQ(bar->progress(), 0.7);
    EXPECT_TRUE(runUntil([&] { return done; }));
}

TEST_F(FNSDKBasicWebViewControllerTest, LayoutRoundsTheCornersWithinHalfTheHeight) {
    auto bar = FNSDKWebViewProgressView::create({0, 0, 100, 8});
    EXPECT_FALSE(bar->userInteractionEnabled);
    EXPECT_EQ(bar->fillView()->contentMode, platform::ViewContentMode::Redraw);
    bar->setProgress(0.5, false);
    // Half the height of 8 is 4, so a radius of 10 is cut to 4; the -2 further down is raised to
    // 0.
    bar->setCornerRadius(10);
    bar->layoutIfNeeded();
    EXPECT_EQ(bar->container()->frame(), (Rect{0, 0, 100, 8}));
    EXPECT_EQ(bar->container()->layer()->cornerRadius, 4);
    EXPECT_EQ(bar->fillView()->layer()->cornerRadius, 4);
    bar->setCornerRadius(-2);
    bar->layoutIfNeeded();
    EXPECT_EQ(bar->container()->layer()->cornerRadius, 0);
    bar->autoSetCornerRadiusToHalfHeight = true;
    bar->setFrame({0, 0, 60, 6});
    // The fill follows a new frame at once, half of 60 being 30, while the corners wait for the
    // layout pass below.
    EXPECT_EQ(bar->fillView()->frame(), (Rect{0, 0, 30, 6}));
    bar->layoutIfNeeded();
    // The automatic radius replaces the stored one: the -2 set before now reads as 3, half of the
    // new height.
    EXPECT_EQ(bar->cornerRadius(), 3);
    EXPECT_EQ(bar->fillView()->layer()->cornerRadius, 3);
}

// ---------------------------------------------------------------------------
// The error panel and the bundle
// ---------------------------------------------------------------------------

TEST_F(FNSDKBasicWebViewControllerTest, TheErrorPanelCentresItsGroupInPortraitAndLandscape) {
    const struct {
        const char* name;
        Rect frame;
        // Each top is the one before plus its height and gap. Portrait: 124.5 + 90 + 30 = 244.5,
        // then + 40 + 30 = 314.5. Landscape: 77 + 45 + 20 = 142, then + 40 + 20 = 202. The centre
        // is half the frame's width.
        double imageTop, imageHeight, labelTop, buttonsTop, centerX;
    } cases[] = {
        // Portrait: 90 + 30 + 40 + 30 + 41 = 231 high, moved down by (480 − 231) / 2.
        {"portrait", {0, 0, 320, 480}, 124.5, 90, 244.5, 314.5, 160},
        // Landscape: 45 + 20 + 40 + 20 + 41 = 166 high, moved down by (320 − 166) / 2.
        {"landscape", {0, 0, 480, 320}, 77, 45, 142, 202, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto panel = FNSDKWebViewErrorView::create(c.frame);
        // Hidden first, so that showError has to be what reveals the panel.
        panel->setHidden(true);
        panel->showError(platform::Error::make("test", 1, "x"));
        EXPECT_FALSE(panel->isHidden());
        const auto image = panel->viewWithTag(10);
        ASSERT_EQ(image, panel->imageView());
        // The parts are centred by their own widths: 60 is half of the image's 120, and 130 is
        // half of the 260 shared by the label and the button container.
        EXPECT_EQ(image->frame(), (Rect{c.centerX - 60, c.imageTop, 120, c.imageHeight}));
        EXPECT_EQ(panel->descriptionLabel()->frame(), (Rect{c.centerX - 130, c.labelTop, 260, 40}));
        EXPECT_EQ(panel->buttonsContainer()->frame(), (Rect{c.centerX - 130, c.buttonsTop, 260, 41}));
        panel->hide();
        EXPECT_TRUE(panel->isHidden());
    }
}

TEST_F(FNSDKBasicWebViewControllerTest, TheErrorPanelIsMadeOfTheBundlesImages) {
    auto panel = FNSDKWebViewErrorView::create({0, 0, 320, 480});
    EXPECT_EQ(panel->backgroundColor(), Color::fromWhite(248 / 255.0));
    ASSERT_TRUE(panel->imageView()->image);
    EXPECT_EQ(panel->imageView()->image->size(), (platform::Size{120, 90}));
    EXPECT_EQ(panel->imageView()->contentMode, platform::ViewContentMode::ScaleAspectFit);
    EXPECT_FALSE(panel->closeButton());

    const auto& label = panel->descriptionLabel();
    // Zero sets no limit on the number of lines, so a longer text wraps within the label.
    EXPECT_EQ(label->numberOfLines, 0);
    EXPECT_EQ(label->font.pointSize, 16);
    EXPECT_EQ(label->textColor, Color::fromWhite(189 / 255.0));
    EXPECT_EQ(label->shadowColor, Color::whiteColor());
    EXPECT_EQ(label->shadowOffset, (platform::Size{0, 1}));

    const auto& button = panel->retryButton();
    EXPECT_EQ(button->superview(), panel->buttonsContainer());
    // Centred in its container of 260: (260 - 120) / 2 = 70.
    EXPECT_EQ(button->frame(), (Rect{70, 0, 120, 41}));
    EXPECT_EQ(button->titleForState(platform::kControlStateNormal), "重新加载");
    for (auto state : {platform::kControlStateNormal, platform::kControlStateHighlighted}) {
        EXPECT_EQ(button->titleColorForState(state), Color::fromWhite(93 / 255.0));
        auto background = button->backgroundImageForState(state);
        ASSERT_TRUE(background);
        EXPECT_EQ(background->size(), (platform::Size{20, 41}));
        // The caps keep the ends of the background unstretched: 9 of the 20 points on the left and
        // 20 of the 41 on top. The button is as high as the image, so only the width grows, from
        // 20 to 120.
        EXPECT_EQ(background->leftCapWidth(), 9);
        EXPECT_EQ(background->topCapHeight(), 20);
    }
    // Both backgrounds have the same size and caps, so only this comparison notices one image
    // being used for both states.
    EXPECT_NE(button->backgroundImageForState(platform::kControlStateNormal),
              button->backgroundImageForState(platform::kControlStateHighlighted));
    EXPECT_EQ(button->titleLabel()->font.pointSize, 16);
    EXPECT_EQ(button->titleLabel()->shadowOffset, (platform::Size{0, 1}));
}

TEST_F(FNSDKBasicWebViewControllerTest, TheBundleHoldsItsImagesAsPNG) {
    const auto files = FNSDKBundleResources();
    const struct {
        const char* path;
        platform::Size size;
    } cases[] = {
        {"FinchSDK.bundle/images/empty_failed.png", {120, 90}},
        {"FinchSDK.bundle/images/common_button_white.png", {20, 41}},
        {"FinchSDK.bundle/images/common_button_white_highlighted.png", {20, 41}},
        {"FinchSDK.bundle/images/timeline_relationship_icon_addattention.png", {16, 16}},
        {"FinchSDK.bundle/images/timeline_relationship_icon_attention.png", {16, 16}},
        {"FinchSDK.bundle/images/sdk_finch_logo.png", {16, 16}},
    };
    // Looking up the known paths cannot reveal an additional file; the count does.
    EXPECT_EQ(files.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto it = files.find(c.path);
        ASSERT_NE(it, files.end());
        // A PNG signature is eight bytes long. The check is fatal because the next line reads
        // bytes 1 to 3, which a shorter file might not have.
        ASSERT_GE(it->second.size(), 8u);
        EXPECT_EQ(std::string(it->second.begin() + 1, it->second.begin() + 4), "PNG");
        // The signature says nothing about the rest of the file, so the image is decoded too and
        // its size compared.
        auto image = platform::Image::imageWithData(it->second);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), c.size);
    }
    EXPECT_EQ(files.count("FinchSDK.bundle/mfp.cer"), 0u);
}

}  // namespace
