/*
 * Plays a browser app: a URL opened in it becomes a page load in one web view, and what came of it
 * is recorded. handleOpenURL works out the page address, notes the visit and starts the load; the
 * web view then reports to Navigator, which passes finished and failed loads to pageEnded and
 * navigations to foreign schemes to handOver. The three record lists share mutex_, while the web
 * view and its delegate are used without it, on the main thread. The mutex is not held while a
 * page is loaded or another app is opened.
 */
#include "tools/standin/Browser.h"

#include <string_view>
#include <utility>

#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/net/URLRequest.h"
#include "platform/web/WebView.h"

namespace standin {

using platform::URL;

namespace {

bool isWebScheme(std::string_view scheme) {
    return platform::equalsIgnoringCase(scheme, "http") || platform::equalsIgnoringCase(scheme, "https");
}

platform::AppBundleInfo browserBundleInfo(const std::vector<std::string>& pageSchemes) {
    platform::AppBundleInfo info;
    info.identifier = kBrowserBundleIdentifier;
    info.name = "Browser";
    std::vector<std::string> schemes{"http", "https"};
    schemes.insert(schemes.end(), pageSchemes.begin(), pageSchemes.end());
    info.urlTypes.push_back({"", std::move(schemes)});
    return info;
}

}  // namespace

// The web view's delegate: lets the page's http and https navigations through
// and hands every other one to the app that owns its scheme.
class Browser::Navigator : public platform::WebViewDelegate {
public:
    // The browser owns its navigator, so a strong reference back would keep both alive for ever.
    explicit Navigator(std::weak_ptr<platform::StandInApp> browser) : browser_(std::move(browser)) {}

    bool shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>&, const platform::URLRequest& request,
                                    platform::WebViewNavigationType) override {
        // A request without a URL is let through, as there is nothing to hand over. A URL without
        // a scheme counts as foreign.
        if (!request.URL) return true;
        if (isWebScheme(request.URL->scheme().value_or(""))) return true;
        if (auto b = browser()) b->handOver(request.URL);
        // The load is refused even when the browser is already gone or no app took the URL.
        return false;
    }
    void webViewDidFinishLoad(const std::shared_ptr<platform::WebView>& webView) override {
        if (auto b = browser()) b->pageEnded({pageURL(*webView), std::nullopt});
    }
    void didFailLoadWithError(const std::shared_ptr<platform::WebView>& webView, const platform::Error& error) override {
        if (auto b = browser()) b->pageEnded({pageURL(*webView), error});
    }

private:
    // The cast holds because a navigator is made only in handleOpenURL, from the browser itself.
    // The result is null once the browser is destroyed, so each caller tests it.
    std::shared_ptr<Browser> browser() const { return std::static_pointer_cast<Browser>(browser_.lock()); }
    static std::string pageURL(platform::WebView& webView) {
        auto request = webView.request();
        return request && request->URL ? request->URL->absoluteString() : std::string();
    }

    std::weak_ptr<platform::StandInApp> browser_;
};

// The base is initialised first and reads the parameter, which is moved into the member only after
// that. The device thus learns of the same schemes that handleOpenURL later matches.
Browser::Browser(std::vector<std::string> pageSchemes)
    : StandInApp(browserBundleInfo(pageSchemes)), pageSchemes_(std::move(pageSchemes)) {}

Browser::~Browser() = default;

// The result is that of the removal alone.
bool Browser::uninstall(platform::Error* error) {
    terminate();
    return platform::Device::current()->uninstallApp(kBrowserBundleIdentifier, error);
}

std::vector<BrowserVisit> Browser::visits() const {
    std::lock_guard lock(mutex_);
    return visits_;
}

std::vector<BrowserPage> Browser::pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}

std::vector<BrowserHandOver> Browser::handedOver() const {
    std::lock_guard lock(mutex_);
    return handedOver_;
}

void Browser::clearRecords() {
    // One lock covers the three lists, so no record can be added between clearing one and the
    // next.
    std::lock_guard lock(mutex_);
    visits_.clear();
    pages_.clear();
    handedOver_.clear();
}

std::shared_ptr<platform::WebView> Browser::webView() const { return webView_; }

void Browser::pageEnded(BrowserPage page) {
    std::lock_guard lock(mutex_);
    pages_.push_back(std::move(page));
}

void Browser::handOver(const std::shared_ptr<const URL>& url) {
    // The URL is opened before the lock is taken: opening can run other apps' code, and if that
    // came back to this browser, its records would need the same non-recursive mutex.
    BrowserHandOver record{url->absoluteString(), openURL(url)};
    std::lock_guard lock(mutex_);
    handedOver_.push_back(std::move(record));
}

bool Browser::handleOpenURL(const std::shared_ptr<const URL>& url, const std::string& sourceBundleId) {
    // A null URL leaves no visit; every other URL is recorded below, even when it loads nothing.
    if (!url) return false;
    BrowserVisit visit{url->absoluteString(), sourceBundleId, {}};
    const std::string scheme = url->scheme().value_or("");
    if (isWebScheme(scheme)) {
        visit.pageAddress = visit.url;
    } else {
        // "<page scheme>://url=<address>", the address as it stands.
        for (const auto& pageScheme : pageSchemes_) {
            if (!platform::equalsIgnoringCase(scheme, pageScheme)) continue;
            const std::string prefix = pageScheme + "://url=";
            // For the page scheme "mhrbrowser" the prefix is 17 characters long and the address is
            // all that follows. Scheme and "url=" match in either case, while the address keeps
            // its own. A URL of another form leaves the address empty.
            if (visit.url.size() >= prefix.size() &&
                platform::equalsIgnoringCase(std::string_view(visit.url).substr(0, prefix.size()), prefix))
                visit.pageAddress = visit.url.substr(prefix.size());
        }
    }
    // Only web pages are loaded, whatever the address names.
    std::shared_ptr<const URL> page = visit.pageAddress.empty() ? nullptr : URL::create(visit.pageAddress);
    if (!page || !isWebScheme(page->scheme().value_or(""))) {
        // An address that makes no URL, or one with a scheme such as ftp, is cleared so that the
        // visit shows no page was loaded.
        visit.pageAddress.clear();
        page = nullptr;
    }
    {
        // Recorded before the load starts, so a visit is listed ahead of its page's end. The lock
        // ends with this block because pageEnded takes it too, should the web view report during
        // loadRequest.
        std::lock_guard lock(mutex_);
        visits_.push_back(visit);
    }
    if (!page) return false;

    // Made at the first page and reused after that. The delegate is set before the first load so
    // that its navigations and its end are not missed.
    if (!webView_) {
        webView_ = std::make_shared<platform::WebView>();
        navigator_ = std::make_shared<Navigator>(weak_from_this());
        webView_->delegate = navigator_;
    }
    webView_->loadRequest(platform::URLRequest(page));
    return true;
}

std::shared_ptr<Browser> installBrowser(std::vector<std::string> pageSchemes, platform::Error* error) {
    auto browser = std::make_shared<Browser>(std::move(pageSchemes));
    // On failure the new browser is dropped with its last reference, and the reason is left in
    // error.
    if (!browser->install(error)) return nullptr;
    return browser;
}

}  // namespace standin
