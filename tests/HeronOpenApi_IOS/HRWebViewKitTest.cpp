/*
 * Opens real kits on pages served by a local test server and checks what the user and the delegate
 * would see: windows, bars, titles, slides, errors and log lines. The fixture shows an app window
 * first, then a test opens a kit, waits with runUntil until its page has settled, acts on the kit
 * or lets the page's script navigate to an HRWebViewKit link, and compares the result. KitDelegate
 * keeps the callbacks in vectors, so both their content and their number can be checked. Recorded
 * animations are shared by the tests, hence the clearing before a step whose slides are counted.
 */
#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"

using namespace otter;

using platform::Rect;

namespace {

// Records what the kit tells it; every method answered.
class KitDelegate : public HRWebViewKitDelegate {
public:
    // The URLs the kit asked about, in order. A request without a URL is noted as "(none)", so it
    // still counts as a question.
    std::vector<std::string> decisions;
    // One entry for each close reported. An empty optional means the kit closed without an error
    // to pass on.
    std::vector<std::optional<platform::Error>> finishes;
    std::vector<platform::Error> contentErrors;
    std::vector<platform::Error> networkErrors;

    void didFinishedWithError(const std::shared_ptr<HRWebViewKit>&,
                              const std::optional<platform::Error>& error) override {
        finishes.push_back(error);
    }
    void didLoadWithContentError(const std::shared_ptr<HRWebViewKit>&, const platform::Error& error) override {
        contentErrors.push_back(error);
    }
    void didLoadWithNetworkError(const std::shared_ptr<HRWebViewKit>&, const platform::Error& error) override {
        networkErrors.push_back(error);
    }
    bool shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewKit>&, const platform::URLRequest& request,
                                    platform::WebViewNavigationType) override {
        decisions.push_back(request.URL ? request.URL->absoluteString() : "(none)");
        return true;
    }
    // The delegate declares its four callbacks as answered, so a vector that stays empty means the
    // kit had nothing to tell, not that it was put off.
    bool respondsToDidFinishedWithError() const override { return true; }
    bool respondsToDidLoadWithContentError() const override { return true; }
    bool respondsToDidLoadWithNetworkError() const override { return true; }
    bool respondsToWebViewKitShouldStartLoadWithRequest() const override { return true; }
};

// A kit whose pages may also call "greet:with:".
class GreetingKit : public HRWebViewKit {
public:
    // The argument lists as the page call delivered them. A missing argument is an empty optional,
    // which differs from an empty string.
    std::vector<HRWebViewKitPageMethod::Arguments> greetings;

    // The table starts as a copy of the kit's own methods and gets one more entry, so the
    // inherited calls keep working. It is built on the first call and deliberately left undeleted,
    // so the returned reference stays valid until the process ends. The static_cast holds because
    // this table is handed out by GreetingKit's own override.
    const HRWebViewKitPageMethods& pageMethods() const override {
        static const auto& table = *new HRWebViewKitPageMethods([] {
            auto methods = kitPageMethods();
            methods.push_back({"greet:with:", [](HRWebViewKit& kit, const HRWebViewKitPageMethod::Arguments& arguments) {
                                   static_cast<GreetingKit&>(kit).greetings.push_back(arguments);
                               }});
            return methods;
        }());
        return table;
    }
};

// Gives each test a fresh app, server and key window, and collects the log. logMutex guards
// logLines, so read them through logCount, lastLogLine or nextLogLine and not directly.
class HRWebViewKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink captures this fixture. TearDown must therefore remove it before the members are
        // destroyed, or a later log line would write into a dead object.
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        });
        server.route("GET", "/page", {.headers = {{"Content-Type", "text/html"}},
                                      .body = "<html><head><title>Page</title></head><body>x</body></html>"});
        server.route("GET", "/second", {.headers = {{"Content-Type", "text/html"}},
                                        .body = "<html><head><title>Second</title></head></html>"});
        // Closing the connection unanswered gives a genuine load failure, not an error page with a
        // status.
        server.route("GET", "/broken", {.closeWithoutAnswer = true});
        server.start();
        // The app window must be key before a kit opens: the tests expect the kit to remember it
        // and to make it key again on closing.
        appWindow = std::make_shared<platform::Window>(screen());
        appWindow->makeKeyAndVisible();
    }
    void TearDown() override { platform::setLogSink(nullptr); }

    static Rect screen() { return platform::Screen::mainScreen()->bounds(); }

    // A web view that has not started is not loading either, so the check also asks for a request.
    // Without that, a wait could end before the load began. A failed load counts as ended too.
    static bool loadEnded(const HRWebViewKit& kit) {
        const auto page = kit.webViewController;
        return page && page->webview && page->webview->request().has_value() && !page->webview->isLoading();
    }

    // Opens the kit and waits for its page.
    void openAndLoad(const std::shared_ptr<HRWebViewKit>& kit) {
        // A failed ASSERT leaves this helper but not the test that called it, so the caller's next
        // lines still run.
        ASSERT_TRUE(kit->open());
        ASSERT_TRUE(testsupport::runUntil([&] { return loadEnded(*kit); }));
    }

    // The page's script navigates to `url`.
    static void pageNavigates(const HRWebViewKit& kit, const std::string& url) {
        // The URL is pasted unescaped between double quotes, so it must contain neither a double
        // quote nor a backslash; single quotes are fine. Callers then wait for the effect and do
        // not expect it on return.
        kit.webViewController->webview->stringByEvaluatingJavaScriptFromString("location.href = \"" + url + "\";");
    }

    static std::string pageTitle(const HRWebViewKit& kit) {
        return kit.webViewController->webview->stringByEvaluatingJavaScriptFromString("document.title");
    }

    // Take this count before the action whose log line is awaited. Taken afterwards, it may
    // already include that line, and nextLogLine would wait for another.
    size_t logCount() {
        std::lock_guard lock(logMutex);
        return logLines.size();
    }
    std::string lastLogLine() {
        std::lock_guard lock(logMutex);
        return logLines.empty() ? std::string() : logLines.back();
    }
    // Waits for the next log line after `count` and answers it.
    std::string nextLogLine(size_t count) {
        // The newest line is returned, which is not the first one after `count` if several arrive
        // together. On a timeout the test is marked failed but goes on with the last line there
        // is.
        EXPECT_TRUE(testsupport::runUntil([&] { return logCount() > count; }));
        return lastLogLine();
    }

    // Counts since the last clearRecordedAnimations, so slides from an earlier step are included
    // unless the caller cleared them.
    static size_t recordedSlides(const std::string& name) {
        const auto records = platform::View::recordedAnimations();
        return size_t(std::count_if(records.begin(), records.end(),
                                    [&](const platform::ViewAnimationRecord& r) { return r.name == name; }));
    }

    // Members are built in this order and destroyed in reverse, so the app's device is there
    // before the server and the window and outlives both.
    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    testsupport::TestServer server;
    std::shared_ptr<platform::Window> appWindow;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

// Checks a freshly opened kit from the outside in: its window, the remembered key window, the
// navigation bar with its close button, and finally what the delegate has heard.
TEST_F(HRWebViewKitTest, OpensThePageInAWindowOfItsOwn) {
    auto delegate = std::make_shared<KitDelegate>();
    auto kit = std::make_shared<HRWebViewKit>(server.url("/page"), "分享", delegate);
    platform::View::clearRecordedAnimations();
    openAndLoad(kit);

    ASSERT_TRUE(kit->window);
    EXPECT_NE(kit->window, appWindow);
    EXPECT_TRUE(kit->window->isKeyWindow());
    EXPECT_FALSE(kit->window->isHidden());
    EXPECT_EQ(kit->window->frame(), screen());
    // Exactly one slide, so opening must not start the animation twice. The loop below then checks
    // its length of 0.3 seconds.
    EXPECT_EQ(recordedSlides("moveIntoFrame"), 1u);
    for (const auto& record : platform::View::recordedAnimations())
        if (record.name == "moveIntoFrame") EXPECT_EQ(record.duration, 0.3);
    EXPECT_EQ(kit->keywindow, appWindow);
    ASSERT_TRUE(kit->windowsArray);
    // Right after opening, the list holds the kit's own window alone; the app's window is not in
    // it.
    EXPECT_EQ(*kit->windowsArray, std::vector<std::shared_ptr<platform::Window>>{kit->window});

    auto navigation = std::dynamic_pointer_cast<HRWebNavigationController>(kit->window->rootViewController());
    ASSERT_TRUE(navigation);
    EXPECT_EQ(navigation->topViewController(), kit->webViewController);
    EXPECT_FALSE(navigation->isNavigationBarHidden());
    const auto item = kit->webViewController->navigationItem();
    EXPECT_EQ(item->title, "分享");
    ASSERT_TRUE(item->leftBarButtonItem());
    EXPECT_EQ(item->leftBarButtonItem()->title, "关闭");
    EXPECT_EQ(item->leftBarButtonItem()->style, platform::BarButtonItemStyle::Bordered);

    EXPECT_EQ(delegate->decisions, std::vector<std::string>{server.url("/page")});
    // The title passed in wins: the page calls itself "Page", yet webTitle remains what the caller
    // gave.
    EXPECT_EQ(kit->webViewController->webTitle, "分享");
    // The finish callback belongs to closing. A page that loaded well does not trigger it.
    EXPECT_TRUE(delegate->finishes.empty());
    kit->doCloseWithNotAnimation();
}

// Runs four ways of closing through the same checks. The animated ones end in two stages, the
// frame changing at once and the window going later, while the one without animation does both
// before it returns.
TEST_F(HRWebViewKitTest, ClosingSlidesTheWindowAwayAndRestoresTheKeyWindow) {
    // "doClose twice" makes its second call while the first slide still runs. That call must be
    // swallowed, or there would be two slides and two finish callbacks.
    const struct {
        const char* name;
        std::function<void(HRWebViewKit&)> close;
        bool animated;
    } cases[] = {
        {"close button", [](HRWebViewKit& kit) { kit.webViewController->navigationItem()->leftBarButtonItem()->tap(); },
         true},
        {"doClose", [](HRWebViewKit& kit) { kit.doClose(); }, true},
        {"doClose twice", [](HRWebViewKit& kit) { kit.doClose(), kit.doClose(); }, true},
        {"without animation", [](HRWebViewKit& kit) { kit.doCloseWithNotAnimation(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<KitDelegate>();
        auto kit = std::make_shared<HRWebViewKit>(server.url("/page"), "分享", delegate);
        openAndLoad(kit);
        // Kept separately because the kit lets go of its window, while the checks below still need
        // to look at it.
        const auto window = kit->window;
        const double width = window->frame().size.width;
        platform::View::clearRecordedAnimations();

        c.close(*kit);
        // The window leaves to the left by its own width: at a width of 320 its x becomes -320. In
        // the animated cases too, the frame already holds the target when the close call returns.
        EXPECT_EQ(window->frame(), (Rect{-width, 0, width, screen().size.height}));
        if (c.animated) {
            // isClosing spans the time from the close call to the end of the slide and is what
            // these lines see in between. Further down it must be false again, so that the kit can
            // be reopened.
            EXPECT_TRUE(kit->isClosing);
            EXPECT_EQ(kit->window, window) << "the window goes when the slide has stopped";
            EXPECT_EQ(recordedSlides("moveOutOfFrame"), 1u);
            ASSERT_TRUE(testsupport::runUntil([&] { return !kit->window; }));
        } else {
            EXPECT_FALSE(kit->window);
            EXPECT_EQ(recordedSlides("moveOutOfFrame"), 0u);
        }
        EXPECT_TRUE(window->isHidden());
        EXPECT_TRUE(appWindow->isKeyWindow());
        EXPECT_FALSE(kit->isClosing);
        EXPECT_FALSE(kit->webViewController);
        EXPECT_FALSE(kit->windowsArray);
        EXPECT_FALSE(kit->keywindow);
        ASSERT_EQ(delegate->finishes.size(), 1u) << "the close is told once";
        // No error is attached because the page had loaded. The failure test below shows the
        // opposite case.
        EXPECT_FALSE(delegate->finishes[0]);

        // A closed kit does not close again.
        platform::View::clearRecordedAnimations();
        // With no window left, both ways of closing must do nothing: no slide and no second
        // finish.
        kit->doClose();
        kit->doCloseWithNotAnimation();
        EXPECT_TRUE(platform::View::recordedAnimations().empty());
        EXPECT_EQ(delegate->finishes.size(), 1u);
    }
}

// First follows a real failure from the server to the delegate and on into the close, then feeds
// chosen errors straight into the kit to pin down how it sorts them.
TEST_F(HRWebViewKitTest, LoadFailuresReachTheDelegateByKind) {
    // A real one: the server drops the connection.
    auto delegate = std::make_shared<KitDelegate>();
    auto kit = std::make_shared<HRWebViewKit>(server.url("/broken"), "分享", delegate);
    ASSERT_TRUE(kit->open());
    ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->networkErrors.empty(); }));
    ASSERT_EQ(delegate->networkErrors.size(), 1u);
    EXPECT_EQ(delegate->networkErrors[0].domain, platform::kURLErrorDomain);
    EXPECT_TRUE(delegate->contentErrors.empty());
    // The close carries the page's last error.
    kit->doCloseWithNotAnimation();
    // The same error is reported twice in different roles: once when the load fails, and again as
    // the reason passed along with the close.
    ASSERT_EQ(delegate->finishes.size(), 1u);
    ASSERT_TRUE(delegate->finishes[0]);
    EXPECT_EQ(delegate->finishes[0]->code, delegate->networkErrors[0].code);

    // The kit sorts by domain and code together. Cancelled in the URL domain is a content error
    // and FrameLoadInterrupted in the web domain is not reported. The last two rows swap the
    // domains, and the same codes then count as network errors.
    const struct {
        platform::Error error;
        size_t content, network;
    } cases[] = {
        {{platform::kURLErrorDomain, platform::URLError::Cancelled}, 1, 0},
        {{platform::kWebErrorDomain, platform::WebError::FrameLoadInterrupted}, 0, 0},
        {{platform::kURLErrorDomain, platform::URLError::CannotConnectToHost}, 0, 1},
        {{platform::kWebErrorDomain, platform::WebError::CannotShowURL}, 0, 1},
        {{platform::kURLErrorDomain, platform::WebError::FrameLoadInterrupted}, 0, 1},
        {{platform::kWebErrorDomain, platform::URLError::Cancelled}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.description());
        auto told = std::make_shared<KitDelegate>();
        // A new delegate for each row starts both counts at zero, so the expected numbers need no
        // running total.
        kit->delegate = told;
        // Called directly, without a web view and on a kit already closed; the sorting must depend
        // on neither.
        kit->didFailLoadWithError(nullptr, c.error);
        EXPECT_EQ(told->contentErrors.size(), c.content);
        EXPECT_EQ(told->networkErrors.size(), c.network);
    }
}

// Lets the page's script call the kit through links. The calls build on one another: the title set
// first must still stand after the refused calls, and the final call closes the kit.
TEST_F(HRWebViewKitTest, PagesCallOnlyTheKitsPageMethods) {
    auto delegate = std::make_shared<KitDelegate>();
    auto kit = std::make_shared<HRWebViewKit>(server.url("/page"), "分享", delegate);
    openAndLoad(kit);
    const auto item = kit->webViewController->navigationItem();
    const auto navigation = kit->webViewController->navigationController();

    // The part after the scheme names the method, with "-" standing for ":", so this calls
    // "setNavigationTitle:". The path parts are its arguments, with their escapes decoded. The
    // scheme works in either case, as the lower-case links below show.
    pageNavigates(*kit, "HRWebViewKit://setNavigationTitle-/Hello%20World");
    ASSERT_TRUE(testsupport::runUntil([&] { return item->title == "Hello World"; }));

    // Fewer arguments than parameters: the script is missing, a tap does nothing.
    pageNavigates(*kit, "hrwebviewkit://setLeftNavigationBarButton-bindingJS-/Back");
    // The close button already sits on the left, so the wait looks for the new title; a check for
    // presence would pass at once.
    ASSERT_TRUE(testsupport::runUntil([&] { return item->leftBarButtonItem()->title == "Back"; }));
    EXPECT_FALSE(item->leftBarButtonItem()->systemItem());
    EXPECT_EQ(item->leftBarButtonItem()->style, platform::BarButtonItemStyle::Bordered);
    item->leftBarButtonItem()->tap();
    EXPECT_EQ(pageTitle(*kit), "Page");

    // "完成" is the system's Done item; its script (";" and all) runs when tapped.
    pageNavigates(*kit,
                  "HRWebViewKit://setRightNavigationBarButton-bindingJS-/%E5%AE%8C%E6%88%90/"
                  "document.title='tapped';document.title+='%2Fdone'");
    // There was no right button until now, so its presence alone shows that the call has arrived.
    ASSERT_TRUE(testsupport::runUntil([&] { return item->rightBarButtonItem() != nullptr; }));
    EXPECT_EQ(item->rightBarButtonItem()->systemItem(), platform::BarButtonSystemItem::Done);
    EXPECT_TRUE(item->rightBarButtonItem()->tap());
    // The "%2F" arrives as a slash inside the script, so the path is split into arguments before
    // the escapes are decoded. Decoding first would cut the script in two.
    EXPECT_EQ(pageTitle(*kit), "tapped/done");

    pageNavigates(*kit, "HRWebViewKit://setRightNavigationBarButton-bindingJS-/%E5%8F%96%E6%B6%88");
    // The button from the previous call is still there, so the wait watches its system item change
    // from Done to Cancel.
    ASSERT_TRUE(testsupport::runUntil(
        [&] { return item->rightBarButtonItem()->systemItem() == platform::BarButtonSystemItem::Cancel; }));

    // Flags are read from text: "YES" hides the bar, and " 0", with its leading space, shows it
    // again. The second argument says whether to animate.
    pageNavigates(*kit, "HRWebViewKit://setNavigationBarHidden-animated-/YES/0");
    ASSERT_TRUE(testsupport::runUntil([&] { return navigation->isNavigationBarHidden(); }));
    pageNavigates(*kit, "HRWebViewKit://setNavigationBarHidden-animated-/%200/1");
    ASSERT_TRUE(testsupport::runUntil([&] { return !navigation->isNavigationBarHidden(); }));

    // Names outside the table (the kit's other methods among them) and calls
    // without a method are refused, logged, and change nothing.
    const struct {
        const char* url;
        const char* logged;
    } refused[] = {
        {"HRWebViewKit://closeWindow", "\"closeWindow\""},
        {"HRWebViewKit://open", "\"open\""},
        {"HRWebViewKit://MoveWindowOutOfFrame-/0", "\"MoveWindowOutOfFrame:\""},
        {"HRWebViewKit://setNavigationTitle/Other", "\"setNavigationTitle\""},
        {"HRWebViewKit:///Other", "without a method"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.url);
        // Read before navigating, so that the line logged by the refusal is surely newer than the
        // count.
        const size_t before = logCount();
        pageNavigates(*kit, r.url);
        EXPECT_NE(nextLogLine(before).find(r.logged), std::string::npos) << lastLogLine();
        // Several refused names would close or move the window if they ran, so an open window and
        // an unchanged title show that nothing happened.
        EXPECT_TRUE(kit->window);
        EXPECT_FALSE(kit->isClosing);
        EXPECT_EQ(item->title, "Hello World");
    }

    // The page itself never moved, and its delegate never saw a page call.
    EXPECT_EQ(kit->webViewController->webview->request()->URL->absoluteString(), server.url("/page"));
    // One entry, for the page itself. The kit handles its own links before asking the delegate, so
    // a delegate need not know of them.
    EXPECT_EQ(delegate->decisions, std::vector<std::string>{server.url("/page")});

    // doClose is in the table and slides the window out, so the window's end has to be awaited.
    pageNavigates(*kit, "hrwebviewkit://doClose");
    ASSERT_TRUE(testsupport::runUntil([&] { return !kit->window; }));
    EXPECT_EQ(delegate->finishes.size(), 1u);
}

// Checks that a subclass can extend the page methods, how arguments are matched to parameters, and
// that the addition stays out of the plain kit.
TEST_F(HRWebViewKitTest, ASubclassAddsPageMethods) {
    auto kit = std::make_shared<GreetingKit>();
    kit->requestUrl = server.url("/page");
    openAndLoad(kit);

    using Arguments = HRWebViewKitPageMethod::Arguments;
    // The two colons in "greet:with:" fix the number of arguments at two. With "/a/b%20c/ignored"
    // the third part is dropped; with "/only" the second argument is empty. The list handed over
    // has two entries in each row.
    const struct {
        const char* url;
        Arguments expected;
    } cases[] = {
        {"HRWebViewKit://greet-with-/a/b", {"a", "b"}},
        {"HRWebViewKit://greet-with-/a/b%20c/ignored", {"a", "b c"}},
        {"HRWebViewKit://greet-with-/only", {"only", std::nullopt}},
        {"HRWebViewKit://greet-with-", {std::nullopt, std::nullopt}},
        // An argument whose escapes are no UTF-8 is missing.
        {"HRWebViewKit://greet-with-/%FF/x", {std::nullopt, "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Emptied first, so the wait ends on this row's call and the comparison sees a single
        // greeting.
        kit->greetings.clear();
        pageNavigates(*kit, c.url);
        ASSERT_TRUE(testsupport::runUntil([&] { return !kit->greetings.empty(); }));
        EXPECT_EQ(kit->greetings, std::vector<Arguments>{c.expected});
    }
    // The kit's own methods stay.
    pageNavigates(*kit, "HRWebViewKit://setNavigationTitle-/Hi");
    ASSERT_TRUE(testsupport::runUntil([&] { return kit->webViewController->navigationItem()->title == "Hi"; }));
    kit->doCloseWithNotAnimation();

    // A plain kit has no such method.
    auto plain = std::make_shared<HRWebViewKit>(server.url("/page"), "分享", nullptr);
    openAndLoad(plain);
    const size_t before = logCount();
    pageNavigates(*plain, "HRWebViewKit://greet-with-/a/b");
    EXPECT_NE(nextLogLine(before).find("\"greet:with:\""), std::string::npos);
    plain->doCloseWithNotAnimation();
}

// Sets windows around and on the screen, moves the others out of the kit's way and back again, and
// checks which were touched and that they return to their exact frames.
TEST_F(HRWebViewKitTest, MovesOtherWindowsOutAndBackIn) {
    const double w = screen().size.width, h = screen().size.height;
    // A window at x = w or y = h counts as outside, while one ending exactly at x = 0 counts as on
    // the screen and is moved. The -1000 row is wholly outside only while the screen is narrower
    // than 1000 points.
    const struct {
        const char* name;
        Rect frame;
        bool leftAlone;
    } windows[] = {
        {"wholly left of the screen", {-1000, 0, w, h}, true},
        {"touching the screen's right edge from outside", {w, 0, w, h}, true},
        {"below the screen", {0, h, w, 100}, true},
        {"one corner on the screen", {-w + 20, -h + 20, w, h}, false},
        {"ending at the screen's left edge", {-w, 0, w, h}, false},
        {"small, in the middle", {100, 100, 50, 50}, false},
    };
    std::vector<std::shared_ptr<platform::Window>> others;
    for (const auto& placed : windows) {
        others.push_back(std::make_shared<platform::Window>(placed.frame));
        others.back()->setHidden(false);
    }
    auto kit = std::make_shared<HRWebViewKit>(server.url("/page"), "分享", nullptr);
    openAndLoad(kit);
    const auto kitWindow = kit->window;

    kit->MoveOtherWindowOutOfFrame();
    // The kit's window comes first, followed by the windows left alone in the order they were
    // made. Moved windows are missing from the list, the app's among them.
    std::vector<std::shared_ptr<platform::Window>> expectedList = {kitWindow};
    for (size_t i = 0; i < others.size(); ++i) {
        SCOPED_TRACE(windows[i].name);
        Rect moved = windows[i].frame;
        // The shift is the window's own width, not the screen's: the small one at x 100 with width
        // 50 goes to x 150.
        if (!windows[i].leftAlone) moved.origin.x += moved.size.width;
        EXPECT_EQ(others[i]->frame(), moved);
        if (windows[i].leftAlone) expectedList.push_back(others[i]);
    }
    EXPECT_EQ(appWindow->frame(), (Rect{w, 0, w, h}));
    EXPECT_EQ(kitWindow->frame(), screen());
    ASSERT_TRUE(kit->windowsArray);
    EXPECT_EQ(*kit->windowsArray, expectedList);

    // Moving back must undo exactly the earlier shifts. A window that was left alone has to stay
    // put, or its frame would be off by one width. Afterwards the list is gone.
    kit->MoveOhterWindowIntoFrame(false);
    for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i]->frame(), windows[i].frame) << windows[i].name;
    EXPECT_EQ(appWindow->frame(), screen());
    EXPECT_EQ(kitWindow->frame(), screen());
    EXPECT_FALSE(kit->windowsArray);
    kit->doCloseWithNotAnimation();
}

// Covers the overlap of two openings: the old window is still sliding when the new one appears,
// and the end of that slide must not touch the new window.
TEST_F(HRWebViewKitTest, ReopeningWhileTheOldWindowSlidesOutKeepsTheNewOne) {
    auto delegate = std::make_shared<KitDelegate>();
    auto kit = std::make_shared<HRWebViewKit>(server.url("/page"), "分享", delegate);
    openAndLoad(kit);
    const auto first = kit->window;
    kit->doClose();
    // Called without waiting, while the slide of the first window is still under way.
    kit->openWithUrl(server.url("/second"), "Second", delegate);
    const auto second = kit->window;
    ASSERT_NE(second, first);
    // The first opening's close has been reported by now, and the same count after the slide shows
    // that its end reports nothing more.
    EXPECT_EQ(delegate->finishes.size(), 1u);

    // The first slide's end must not close the second window.
    ASSERT_TRUE(testsupport::runUntil([&] { return platform::View::animationsInFlight() == 0 && loadEnded(*kit); }));
    EXPECT_EQ(kit->window, second);
    EXPECT_FALSE(second->isHidden());
    EXPECT_TRUE(second->isKeyWindow());
    // The old window must still be put away, even though the kit no longer refers to it.
    EXPECT_TRUE(first->isHidden());
    EXPECT_EQ(pageTitle(*kit), "Second");
    EXPECT_EQ(delegate->finishes.size(), 1u);

    kit->doCloseWithNotAnimation();
    EXPECT_TRUE(appWindow->isKeyWindow()) << "the key window of the first opening stays the one to restore";
}

// Goes through three other ways to show a page with one kit: loading into a window already open,
// handing out a screen for the caller to place, and opening a local file.
TEST_F(HRWebViewKitTest, LoadsIntoTheOpenWindowAndHandsOutBareScreens) {
    auto delegate = std::make_shared<KitDelegate>();
    auto kit = std::make_shared<HRWebViewKit>();
    // Without a page screen, loading opens the window.
    kit->loadReqURL(server.url("/page"), "A", delegate);
    ASSERT_TRUE(kit->window);
    ASSERT_TRUE(testsupport::runUntil([&] { return loadEnded(*kit); }));
    const auto window = kit->window;
    const auto page = kit->webViewController;

    kit->loadReqURL(server.url("/second"), "B", delegate);
    // loadEnded may still be true for the first page just after the call, so the wait also needs
    // the server to have seen the second request.
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount("/second") == 1 && loadEnded(*kit); }));
    // The second load reuses both the window and the page screen. Only the title and the page
    // change.
    EXPECT_EQ(kit->window, window);
    EXPECT_EQ(kit->webViewController, page);
    EXPECT_EQ(page->webTitle, "B");
    EXPECT_EQ(pageTitle(*kit), "Second");
    kit->doCloseWithNotAnimation();

    // Without a delegate every page loads and every orientation is allowed.
    kit->delegate.reset();
    // The kit makes the screen and keeps it as its webViewController, but opens no window. The
    // caller has to host it.
    const auto screenOnly = kit->getViewControllerWithUrl(server.url("/page"), "C", nullptr);
    EXPECT_FALSE(kit->window);
    EXPECT_EQ(kit->webViewController, screenOnly);
    EXPECT_TRUE(screenOnly->wantsFullScreenLayout);
    EXPECT_EQ(screenOnly->requestURLStr, server.url("/page"));
    EXPECT_EQ(screenOnly->webTitle, "C");
    EXPECT_EQ(screenOnly->supportedInterfaceOrientations(), platform::kInterfaceOrientationMaskAll);
    EXPECT_TRUE(screenOnly->shouldAutorotate());
    auto host = std::make_shared<platform::Window>(screen());
    host->makeKeyAndVisible();
    // Placing the screen in a visible window gets its page loading; until here just its settings
    // were checked.
    host->setRootViewController(screenOnly);
    ASSERT_TRUE(testsupport::runUntil([&] { return loadEnded(*kit); }));
    EXPECT_EQ(screenOnly->webTitle, "C");
    host->setHidden(true);

    // A page shipped with the app shows without the navigation bar.
    const auto folder = app.folder() / "pages";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "local.html") << "<title>Local</title>";
    // The address carries a host and a query on purpose: both must be put aside when the file is
    // looked up.
    kit->openWithUrl("file://localhost" + folder.string() + "/local.html?x=1", "D", delegate);
    ASSERT_TRUE(testsupport::runUntil([&] { return loadEnded(*kit); }));
    EXPECT_TRUE(kit->webViewController->navigationController()->isNavigationBarHidden());
    EXPECT_EQ(pageTitle(*kit), "Local");
    kit->doCloseWithNotAnimation();
}

}  // namespace
