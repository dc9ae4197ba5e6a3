/*
 * Checks the web page screen, the navigation controller around it and a small outline view. Page
 * cases show a screen in a window, which starts its load, then wait on the recording delegate or
 * the web view's state before reading the title, the error and the local server's request log.
 * Navigation bar cases write an app bundle into a fresh sandbox and make it current before the
 * controller loads its view, since the bar's image is looked up in that bundle. The outline view
 * is checked through its recorded drawing operations.
 */
#include "HeronOpenApi_IOS/Common/HRWebViewController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OtterApi/OtterHosts.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/DrawingRecord.h"
#include "platform/graphics/Image.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"

using namespace otter;

using platform::Value;

namespace {

// Records what the page screen tells it; answers load decisions with `allow`
// and rotation with `orientations` when that is set.
class RecordingDelegate : public HRWebViewControllerDelegate {
public:
    bool allow = true;
    std::optional<platform::InterfaceOrientationMask> orientations;

    std::vector<std::string> decisions;
    std::vector<platform::URLRequest> requests;
    std::vector<platform::Error> failures;
    // The number of entries is the number of close reports; an empty entry is a close without an
    // error.
    std::vector<std::optional<platform::Error>> closes;

    void didCloseWithLastError(const std::shared_ptr<HRWebViewController>&,
                               const std::optional<platform::Error>& error) override {
        closes.push_back(error);
    }
    void didFailLoadWithError(const std::shared_ptr<HRWebViewController>&, const platform::Error& error) override {
        failures.push_back(error);
    }
    bool shouldStartLoadWithRequest(const std::shared_ptr<HRWebViewController>&, const platform::URLRequest& request,
                                    platform::WebViewNavigationType) override {
        // Recorded before answering, so a refused load shows up in the log as well. A request
        // without a URL is logged as "(none)".
        decisions.push_back(request.URL ? request.URL->absoluteString() : "(none)");
        requests.push_back(request);
        return allow;
    }
    platform::InterfaceOrientationMask supportedInterfaceOrientationsWithWebVC(
        const std::shared_ptr<HRWebViewController>&) override {
        // Dereferenced without a check, so the caller must ask the matching responds method first;
        // that one answers false while no orientations are set.
        return *orientations;
    }
    bool shouldAutorotateWithWebVC(const std::shared_ptr<HRWebViewController>&) override { return false; }

    bool respondsToDidCloseWithLastError() const override { return true; }
    bool respondsToDidFailLoadWithError() const override { return true; }
    bool respondsToWebViewControllerShouldStartLoadWithRequest() const override { return true; }
    bool respondsToSupportedInterfaceOrientationsWithWebVC() const override { return orientations.has_value(); }
    bool respondsToShouldAutorotateWithWebVC() const override { return orientations.has_value(); }
};

// Four bytes per pixel, so 10 by 4 takes 160 bytes. The sides are widened to size_t before
// multiplying so the product isn't computed in 32 bits. The cases identify an image by its width,
// so the pixel content does not matter.
std::string pngOfSize(int32_t width, int32_t height) {
    auto image = platform::Image::create(width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4, 0x80));
    auto png = platform::PNGRepresentation(image);
    return std::string(png->begin(), png->end());
}

class HRWebViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/titled", {.headers = {{"Content-Type", "text/html"}},
                                        .body = "<html><head><title>Shop page</title></head><body>x</body></html>"});
        server.route("GET", "/untitled",
                     {.headers = {{"Content-Type", "text/html"}}, .body = "<html><body>no title</body></html>"});
        // The connection closes without a response, which the screen has to treat as a failed
        // load.
        server.route("GET", "/broken", {.closeWithoutAnswer = true});
        // The title is set by a script, so seeing "served" proves that the page was fetched and
        // run.
        server.route("GET", "/other.html", {.headers = {{"Content-Type", "text/html"}},
                                            .body = "<script>document.title = 'served';</script>"});
        server.start();
    }

    // Shows the screen as a window's root, which loads its view and page.
    std::shared_ptr<platform::Window> show(const std::shared_ptr<HRWebViewController>& screen) {
        // The caller must hold on to the returned window for as long as the screen should stay
        // shown, and hides it to make the screen leave.
        auto window = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
        window->makeKeyAndVisible();
        window->setRootViewController(screen);
        return window;
    }

    // Whether the screen's load has started and ended (finished or failed).
    static bool loadEnded(const HRWebViewController& screen) {
        // The request check separates "not started yet" from "ended": both have isLoading false,
        // but before the start there is no request. After a refused load this stays false, so it
        // can't be used to wait for one.
        return screen.webview && screen.webview->request().has_value() && !screen.webview->isLoading();
    }

    // Declared before the server, so the app environment is set up first and torn down last.
    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    testsupport::TestServer server;
};

TEST_F(HRWebViewControllerTest, LoadsThePageAskingTheDelegateAndKeepsATitle) {
    const struct {
        const char* name;
        std::optional<std::string> givenTitle;
        const char* path;
        std::string expectedTitle;
    } cases[] = {
        {"the kit's title stays", "分享", "/titled", "分享"},
        {"the page's title", std::nullopt, "/titled", "Shop page"},
        {"a page without a title", std::nullopt, "/untitled", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<RecordingDelegate>();
        auto screen = std::make_shared<HRWebViewController>();
        screen->requestURLStr = server.url(c.path);
        // A given title wins over the page's own. When it is absent the page's title is taken, and
        // a page without one leaves an empty string rather than no value.
        screen->webTitle = c.givenTitle;
        screen->delegate = delegate;
        auto window = show(screen);

        ASSERT_TRUE(screen->webview);
        EXPECT_EQ(screen->webview->frame(), screen->view()->bounds());
        EXPECT_EQ(screen->webview->superview(), screen->view());
        ASSERT_TRUE(testsupport::runUntil([&] { return loadEnded(*screen); }));

        EXPECT_EQ(screen->webTitle, c.expectedTitle);
        EXPECT_TRUE(delegate->failures.empty());
        EXPECT_FALSE(screen->error);
        // One load asks the delegate exactly once. Stopping here on a mismatch also protects the
        // indexing below, because requests and decisions are filled together.
        ASSERT_EQ(delegate->decisions, std::vector<std::string>{server.url(c.path)});
        // Always from the network, with the page's own time-out.
        EXPECT_EQ(delegate->requests[0].cachePolicy, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
        EXPECT_EQ(delegate->requests[0].timeoutInterval, 30);
        // The spinner has to be both stopped and hidden once the load has ended.
        EXPECT_FALSE(screen->activityIndicatorView->isAnimating());
        EXPECT_TRUE(screen->activityIndicatorView->isHidden());
        EXPECT_EQ(screen->activityIndicatorView->activityIndicatorViewStyle, platform::ActivityIndicatorViewStyle::Gray);
        // Takes this screen off before the next case puts up its own window.
        window->setHidden(true);
    }
    // Two of the three cases load this path. Both reach the server, so the second was not answered
    // from a cache.
    EXPECT_EQ(server.requestCount("/titled"), 2u);
}

TEST_F(HRWebViewControllerTest, ReportsAFailedLoadAndItsCloseOnce) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto screen = std::make_shared<HRWebViewController>();
    screen->requestURLStr = server.url("/broken");
    screen->delegate = delegate;
    auto window = show(screen);
    // Waits for the delegate call itself, since that is what the following lines index into.
    ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->failures.empty(); }));
    ASSERT_TRUE(screen->error);
    EXPECT_EQ(screen->error->domain, platform::kURLErrorDomain);
    // The screen keeps the same error that it reported, and the close report below reads it from
    // there.
    EXPECT_EQ(delegate->failures[0].code, screen->error->code);
    EXPECT_FALSE(screen->activityIndicatorView->isAnimating());

    // The close carries the last error; leaving the screen afterwards tells
    // nobody again.
    screen->doClose();
    // Set by doClose. Hiding the window next makes the screen leave as well, yet the close list
    // must still hold a single entry.
    EXPECT_TRUE(screen->finished);
    window->setHidden(true);
    ASSERT_EQ(delegate->closes.size(), 1u);
    ASSERT_TRUE(delegate->closes[0]);
    EXPECT_EQ(delegate->closes[0]->code, screen->error->code);

    // A screen that only leaves reports its close too, without an error when
    // its page loaded.
    auto second = std::make_shared<RecordingDelegate>();
    auto page = std::make_shared<HRWebViewController>();
    page->requestURLStr = server.url("/titled");
    page->delegate = second;
    auto other = show(page);
    ASSERT_TRUE(testsupport::runUntil([&] { return loadEnded(*page); }));
    // The reverse order of the first half: the screen leaves first and doClose follows. Again one
    // report results, whichever of the two comes first.
    other->setHidden(true);
    page->doClose();
    ASSERT_EQ(second->closes.size(), 1u);
    EXPECT_FALSE(second->closes[0]);
}

TEST_F(HRWebViewControllerTest, TheDelegateDecidesLoadsAndRotation) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->allow = false;
    // Setting a value also makes the delegate claim both rotation methods, and its autorotate
    // answer is then false.
    delegate->orientations = platform::kInterfaceOrientationMaskPortrait;
    auto screen = std::make_shared<HRWebViewController>();
    screen->requestURLStr = server.url("/titled");
    screen->delegate = delegate;
    // Wrapped in the navigation controller to see that it passes rotation questions on to the page
    // screen.
    auto navigation = std::make_shared<HRWebNavigationController>(screen);
    auto window = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    window->setRootViewController(navigation);

    ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->decisions.empty(); }));
    // A refused load starts nothing.
    EXPECT_FALSE(screen->webview->isLoading());
    // No request is left behind by the refusal, which is why the wait above watches the delegate's
    // log and not loadEnded.
    EXPECT_FALSE(screen->webview->request());
    EXPECT_EQ(server.requestCount(), 0u);

    EXPECT_EQ(screen->supportedInterfaceOrientations(), platform::kInterfaceOrientationMaskPortrait);
    EXPECT_FALSE(screen->shouldAutorotate());
    EXPECT_EQ(navigation->supportedInterfaceOrientations(), platform::kInterfaceOrientationMaskPortrait);
    EXPECT_FALSE(navigation->shouldAutorotate());

    // Without a delegate: every load, every orientation.
    screen->delegate.reset();
    // With the delegate detached both controllers fall back to allowing everything. The recorder
    // itself lives on in the local variable, so its log can still be read below.
    EXPECT_EQ(navigation->supportedInterfaceOrientations(), platform::kInterfaceOrientationMaskAll);
    EXPECT_TRUE(navigation->shouldAutorotate());
    EXPECT_TRUE(screen->shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation::PortraitUpsideDown));
    // The refused page has to be started again by hand; detaching the delegate does not do it.
    screen->loadReqURL();
    ASSERT_TRUE(testsupport::runUntil([&] { return loadEnded(*screen); }));
    EXPECT_EQ(screen->webTitle, "Shop page");
    // Still the one entry from the refused load: the second load went ahead without asking the
    // detached delegate.
    EXPECT_EQ(delegate->decisions.size(), 1u);
}

TEST_F(HRWebViewControllerTest, PagesShippedWithTheAppLoadWithTheSDKHostAsBase) {
    const auto folder = app.folder() / "pages";
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // screen reads it. Its script copies the page's address into the title, which makes the base
    // address visible to the check.
    std::ofstream(folder / "local.html") << "<script>document.title = location.href;</script>";
    const std::string files = "file://localhost" + folder.string();
    const std::string base = "http://" + otterHost(kOtterSDKWebPageHostInfoKey) + "/";

    // The query of a file address is carried over to the base address with its escapes intact:
    // "?token=a%20b&x=1" keeps the %20. A missing file ends with an empty title and no error. The
    // last case uses the localhost name over HTTP, so it is fetched like any other page.
    const struct {
        const char* name;
        std::string address;
        std::string expectedTitle;
        // Zero for file addresses, whose content comes from the folder; one for the page that the
        // server delivers.
        size_t serverRequests;
    } cases[] = {
        {"with a query", files + "/local.html?token=a%20b&x=1", base + "?token=a%20b&x=1", 0},
        {"without a query", files + "/local.html", base, 0},
        {"a file that is not there", files + "/missing/local.html", "", 0},
        // The host alone does not make a local page.
        {"another name", server.baseURL("localhost") + "/other.html", "served", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by the cases, so its log is emptied to make each count start at
        // zero.
        server.clearLog();
        auto screen = std::make_shared<HRWebViewController>();
        screen->requestURLStr = c.address;
        auto window = show(screen);
        ASSERT_TRUE(testsupport::runUntil([&] { return loadEnded(*screen); }));
        EXPECT_FALSE(screen->error);
        EXPECT_EQ(screen->webTitle, c.expectedTitle);
        EXPECT_EQ(server.requestCount(), c.serverRequests);
        window->setHidden(true);
    }
}

TEST_F(HRWebViewControllerTest, PaintsTheNavigationBarWithTheAppsImage) {
    const std::string sdkImage = kHeronSDKNavigationBarImagePath;
    // A "NavigationBar" entry takes precedence over the SDK bundle's image: with 8 and 10 pixel
    // wide images both shipped, the named 8 wins. An entry that is unusable, either a missing file
    // or a number, gives no image at all instead of falling back to the 10 pixel one.
    const struct {
        const char* name;
        std::optional<Value> entry;  // "NavigationBar" of "heronSDKResource"
        std::map<std::string, std::string> resources;
        int32_t expectedWidth;  // 0: no image
    } cases[] = {
        {"the SDK bundle's image", std::nullopt, {{sdkImage, pngOfSize(10, 4)}}, 10},
        {"no image shipped", std::nullopt, {}, 0},
        {"a path into a bundle", Value("Skin.bundle/bar.png"), {{"Skin.bundle/bar.png", pngOfSize(6, 2)}}, 6},
        {"a resource name", Value("bar.png"), {{"bar.png", pngOfSize(8, 2)}, {sdkImage, pngOfSize(10, 4)}}, 8},
        {"a name that is not there", Value("gone.png"), {{sdkImage, pngOfSize(10, 4)}}, 0},
        {"an entry that is no name", Value(int64_t(3)), {{sdkImage, pngOfSize(10, 4)}}, 0},
        {"a file that is no image", std::nullopt, {{sdkImage, "not a picture"}}, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265"});
        // Without an entry the key is left out altogether, which is the case where the SDK
        // bundle's image applies.
        if (c.entry) info.extraKeys["heronSDKResource"] = Value(Value::Dictionary{{"NavigationBar", *c.entry}});
        for (const auto& [path, bytes] : c.resources) info.resources[path] = platform::Data(bytes.begin(), bytes.end());
        // A new folder per case, bar0 to bar6, keeps resources written for one case from being
        // found by the next.
        auto sandbox = platform::Sandbox::create((app.folder() / ("bar" + std::to_string(n++))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // Must precede the controller's loadViewIfNeeded, because the image is looked up in the
        // current app bundle.
        platform::Sandbox::setCurrent(sandbox);

        auto navigation = std::make_shared<HRWebNavigationController>(std::make_shared<HRWebViewController>());
        navigation->loadViewIfNeeded();
        const auto bar = navigation->navigationBar();
        const auto image = bar->backgroundImageForBarMetrics(platform::BarMetrics::Default);
        // A width of 0 marks the cases without an image; the rest of the loop body dereferences
        // it, so those stop here.
        if (c.expectedWidth == 0) {
            EXPECT_FALSE(image);
            continue;
        }
        ASSERT_TRUE(image);
        EXPECT_EQ(image->pixelWidth(), c.expectedWidth);
        // Stretched with the bar's size as caps.
        EXPECT_EQ(image->leftCapWidth(), int64_t(bar->frame().size.width));
        EXPECT_EQ(image->topCapHeight(), int64_t(bar->frame().size.height));
    }
}

TEST_F(HRWebViewControllerTest, OlderSystemsGetTheImageBeneathTheBarsViews) {
    auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265"});
    const std::string png = pngOfSize(10, 4);
    info.resources[kHeronSDKNavigationBarImagePath] = platform::Data(png.begin(), png.end());
    auto sandbox = platform::Sandbox::create((app.folder() / "old").string());
    ASSERT_TRUE(sandbox);
    ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
    platform::Sandbox::setCurrent(sandbox);
    // The version has to be lowered before the navigation controller loads its view, since that is
    // when the way of painting the bar is chosen.
    app.device()->updateFacts([](platform::DeviceFacts& facts) { facts.systemVersion = "4.3"; });

    auto navigation = std::make_shared<HRWebNavigationController>(std::make_shared<HRWebViewController>());
    navigation->loadViewIfNeeded();
    const auto bar = navigation->navigationBar();
    EXPECT_FALSE(bar->backgroundImageForBarMetrics(platform::BarMetrics::Default));
    // The image has to be the first subview, which lies beneath the others, so it doesn't cover
    // the bar's own content. The emptiness check comes first because front() on an empty list is
    // undefined.
    ASSERT_FALSE(bar->subviews().empty());
    auto imageView = std::dynamic_pointer_cast<platform::ImageView>(bar->subviews().front());
    ASSERT_TRUE(imageView);
    ASSERT_TRUE(imageView->image);
    EXPECT_EQ(imageView->image->pixelWidth(), 10);
}

TEST(DestRectViewTest, OutlinesItsBoundsInWhite) {
    auto view = std::make_shared<DestRectView>(platform::Rect{15, 30, 200, 120});
    // Drawing happens on demand; without this call there would be no recorded operations to look
    // at.
    view->displayIfNeeded();
    ASSERT_TRUE(view->drawing());
    const auto& operations = view->drawing()->operations();
    ASSERT_EQ(operations.size(), 1u);
    const auto& stroke = operations[0];
    EXPECT_EQ(stroke.kind, platform::DrawingOperation::Kind::StrokePath);
    EXPECT_EQ(stroke.strokeColor, platform::Color(1, 1, 1, 1));
    EXPECT_EQ(stroke.lineWidth, 1);
    // Paths are compared element by element, so the expected one needs the closing step too. It
    // uses the view's own coordinates: the frame's origin of 15, 30 plays no part and the
    // rectangle starts at 0, 0.
    platform::Path expected;
    expected.addRect({0, 0, 200, 120});
    expected.closeSubpath();
    EXPECT_EQ(stroke.path.elements(), expected.elements());
}

}  // namespace
