// The shell's end-to-end fixture: the development server on loopback, a fresh
// device with the client installed and current, a manual clock (so the launch
// hold and toasts pass when the test says), and helpers that act as the user
// and wait for pages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/AppDelegate.h"
#include "app/ClientInstall.h"
#include "app/CommonViewController.h"
#include "app/CommonWebviewController.h"
#include "app/CustomURLCache.h"
#include "app/Endpoints.h"
#include "app/PageOpening.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/Reachability.h"
#include "platform/net/URLCache.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ViewController.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

namespace shelltest {

using namespace tovaran;

inline constexpr double kTimeout = testsupport::kTestTimeout;
using testsupport::runUntil;

// The text of a bridge command after "tovaranapp://": "key%3Dvalue" pieces
// joined by "%26", each key and value percent-escaped once (UTF-8) except
// for ASCII letters, digits and "@*_+-./", as the pages' escape() leaves
// them. A value holding "=" or "&" splits the command as it would on a page.
inline std::string commandText(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static const platform::CharacterSet kept = platform::CharacterSet::fromRanges(
        {{'a', 'z'}, {'A', 'Z'}, {'0', '9'}, {'@', '@'}, {'*', '+'}, {'-', '/'}, {'_', '_'}});
    std::string text;
    for (const auto& [key, value] : pairs) {
        if (!text.empty()) text += "%26";
        text += platform::percentEncode(key, kept) + "%3D" + platform::percentEncode(value, kept);
    }
    return text;
}

// The platform log's lines while it lives.
class LogCapture {
public:
    LogCapture() {
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { platform::setLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines holding any of the texts.
    std::vector<std::string> linesWithAnyOf(const std::vector<std::string>& texts) const {
        std::vector<std::string> found;
        for (const auto& line : lines())
            for (const auto& text : texts)
                if (line.find(text) != std::string::npos) {
                    found.push_back(line);
                    break;
                }
        return found;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::RunLoop::markMainThread();
        ASSERT_TRUE(server.start()) << server.error();
        device = platform::Device::createTemporary();
        ASSERT_TRUE(device);
        ASSERT_TRUE(installClient(*device, server.hostPort()));
        ASSERT_TRUE(enterClient(device));
        clock = std::make_shared<platform::ManualClock>(platform::Date::now());
        platform::Clock::setCurrent(clock);
        platform::Reachability::setNetworkState(platform::Reachability::NetworkState::WiFi);
    }

    void TearDown() override {
        tearDownLaunch();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Reachability::setNetworkState(platform::Reachability::NetworkState::WiFi);
        platform::Clock::setCurrent(nullptr);
        platform::Sandbox::setCurrent(nullptr);
        platform::Device::setCurrent(nullptr);
        server.stop();
    }

    // Ends the launched client (for a test that launches several times); the
    // server, the device and the stored settings stay.
    void tearDownLaunch() {
        platform::AlertView::dismissAllVisible();
        platform::ActionSheet::dismissAllVisible();
        platform::Application::resetSharedApplication();
        delegate.reset();
        platform::URLCache::setSharedURLCache(nullptr);
    }

    // Stores settings as the bridge's sign-in would.
    static void store(const std::string& key, const std::string& value) {
        auto defaults = platform::UserDefaults::standardUserDefaults();
        defaults->setObject(platform::Value(value), key);
        defaults->synchronize();
    }
    static std::optional<std::string> stored(const std::string& key) {
        return platform::UserDefaults::standardUserDefaults()->stringForKey(key);
    }
    void signedIn(const std::string& phone, const std::string& password, const std::string& isHaveShop) {
        store("username", phone);
        store("password", password);
        store("isHaveShop", isHaveShop);
    }

    // The seller with a shop of the development server's accounts, signed in,
    // and the client launched on the personal centre.
    void launchWithShop() {
        signedIn("13800000001", "tovaran1", "1");
        launch();
    }

    // Launches the client; the launch hold passes at once on the manual clock.
    // A test may launch it with a delegate of its own (a subclass that
    // records what the client is told).
    std::shared_ptr<AppDelegate> launch(std::shared_ptr<AppDelegate> with = nullptr) {
        delegate = with ? std::move(with) : std::make_shared<AppDelegate>();
        platform::RunLoop::main()->perform([c = clock] { c->advance(kLaunchHoldSeconds); });
        EXPECT_TRUE(platform::Application::sharedApplication()->launch(delegate));
        settle();
        return delegate;
    }

    // Runs the main loop until the navigation stack has finished moving.
    void settle() {
        runUntil([&] { return !navigation() || !navigation()->isTransitioning(); });
    }

    std::shared_ptr<platform::NavigationController> navigation() const {
        if (!delegate || !delegate->window) return nullptr;
        return std::dynamic_pointer_cast<platform::NavigationController>(delegate->window->rootViewController());
    }
    std::shared_ptr<platform::ViewController> top() const {
        auto nav = navigation();
        return nav ? nav->topViewController() : nullptr;
    }
    template <class T>
    std::shared_ptr<T> topAs() const {
        return std::dynamic_pointer_cast<T>(top());
    }
    std::shared_ptr<CommonViewController> topPage() const { return topAs<CommonViewController>(); }

    // Waits until the top page container has loaded a page whose address
    // contains `fragment` (and finished with its images).
    std::shared_ptr<CommonViewController> waitForPage(const std::string& fragment) {
        std::shared_ptr<CommonViewController> page;
        const bool ok = runUntil([&] {
            page = topPage();
            if (!page || !page->webView || page->webView->isLoading()) return false;
            auto request = page->webView->request();
            return request && request->URL && request->URL->absoluteString().find(fragment) != std::string::npos &&
                   page->webView->stringByEvaluatingJavaScriptFromString("document.readyState") == "complete";
        });
        EXPECT_TRUE(ok) << "no page with " << fragment;
        return ok ? page : nullptr;
    }

    // Evaluates JavaScript in the top page.
    std::string js(const std::string& script) {
        auto page = topPage();
        return page && page->webView ? page->webView->stringByEvaluatingJavaScriptFromString(script) : std::string();
    }
    // Sends a bridge command from the top page, as its script would (the
    // text after "tovaranapp://"), and runs until `done` holds.
    void bridge(const std::string& command, const std::function<bool()>& done) {
        js("location.href = 'tovaranapp://" + command + "';");
        EXPECT_TRUE(runUntil(done)) << command;
        settle();
    }
    // For a command that may change nothing: a "copy" of a fresh mark
    // follows it from the same page, and as navigations are taken up in
    // order, the mark on the pasteboard means the command has run.
    void bridgeThenMark(const std::string& command) {
        static int marks = 0;
        const std::string mark = "mark" + std::to_string(++marks);
        js("location.href = 'tovaranapp://" + command + "';");
        js("location.href = 'tovaranapp://function%3Dcopy%26title%3D" + mark + "';");
        EXPECT_TRUE(runUntil([&] { return platform::Pasteboard::general()->string() == mark; })) << command;
        settle();
    }

    // Pushes a page container for a page of the server's base (path and
    // query), as the screens open pages, and waits until it has loaded.
    std::shared_ptr<CommonViewController> openServerPage(const std::string& path, const std::string& query = {},
                                                         const std::string& title = {}) {
        auto page = std::make_shared<CommonViewController>();
        openPage(navigation(), page, pageAddress(delegate->serverAddress(), delegate->serverVersion(), path, query),
                 title);
        settle();
        return waitForPage(path);
    }
    // "<host:port>/<version>/TovaranPellora/" + rest: a link as pages send
    // it (without "http://").
    std::string serverLink(const std::string& rest) const {
        return server.hostPort() + "/" + delegate->serverVersion() + "/" + kWebAppSegment + "/" + rest;
    }

    // The text as the top page's escape() gives it: how pages send free text.
    std::string escapeText(const std::string& text) {
        const std::string encoded = platform::percentEncode(text, platform::CharacterSet::fromRanges(
                                                                      {{'a', 'z'}, {'A', 'Z'}, {'0', '9'}}));
        return js("escape(decodeURIComponent('" + encoded + "'))");
    }
    // What the page's callbacks recorded (tovaranLog), joined by "|".
    static std::string pageLog(const std::shared_ptr<CommonViewController>& page) {
        return page && page->webView ? page->webView->stringByEvaluatingJavaScriptFromString("tovaranLog.join('|')")
                                     : std::string();
    }
    // For a command that may change nothing, the pasteboard included: a
    // "getAppVersion" answered to the same page follows it, and as
    // navigations are taken up in order, its "onVersion:..." entry in the
    // page's log means the command has run.
    void bridgeThenVersion(const std::string& command) {
        auto page = topPage();
        ASSERT_TRUE(page && page->webView);
        auto entries = [&] { return page->webView->stringByEvaluatingJavaScriptFromString("tovaranLog.length"); };
        const std::string before = entries();
        js("location.href = 'tovaranapp://" + command + "';");
        js("location.href = 'tovaranapp://function%3DgetAppVersion%26callbackJS%3DonVersion';");
        EXPECT_TRUE(runUntil([&] {
            return entries() != before &&
                   page->webView->stringByEvaluatingJavaScriptFromString("tovaranLog[tovaranLog.length - 1]")
                           .rfind("onVersion:", 0) == 0;
        })) << command;
        settle();
    }

    // The image cache's folder in the current sandbox.
    static std::string imageCacheFolder() {
        return platform::Sandbox::current()->cachesDirectory() + "/URLCACHE";
    }

    // Waits until the image cache has no background fill under way.
    static bool waitForImageFills() {
        auto cache = std::dynamic_pointer_cast<CustomURLCache>(platform::URLCache::sharedURLCache());
        return !cache || runUntil([&] { return cache->responseDictionary().empty(); });
    }

    devserver::DevServer server;
    std::shared_ptr<platform::Device> device;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<AppDelegate> delegate;
};

}  // namespace shelltest
