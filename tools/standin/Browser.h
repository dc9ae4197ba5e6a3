// The browser of the stand-in device, for the tests and the demo.
//
// It owns "http" and "https" and, when made with them, page schemes whose
// URLs carry a page address in the form "<scheme>://url=<address>" (the
// Otter browsers' "motterbrowser" and "mhrbrowser"); the address is taken
// as it stands, not unescaped. A URL opened in the browser loads its page
// (only http and https addresses) in the platform's web view, one page at a
// time: a new one replaces the page shown.
//
// Navigations of the page to http and https load in the browser; a
// navigation to any other scheme is not loaded but handed, with the browser
// as the opener, to the app that owns the scheme (Application::openURL), as a
// page ending a share or a sign-in by going to the calling app's scheme
// does. A scheme no app owns is recorded as not opened.
//
// The browser records the URLs opened in it, the pages it showed or failed to
// load, and the URLs it handed over. URLs are handled and pages loaded on the
// main thread; the records may be read from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"

namespace platform {
class WebView;
}

namespace standin {

inline constexpr const char* kBrowserBundleIdentifier = "com.standin.browser";
// The Otter browsers' schemes, newer and older.
inline constexpr const char* kOtterBrowserScheme = "motterbrowser";
inline constexpr const char* kOlderOtterBrowserScheme = "mhrbrowser";

// A URL opened in the browser and the page address it asked for (empty when
// the URL named no page the browser loads).
struct BrowserVisit {
    std::string url;
    std::string sourceApplication;
    std::string pageAddress;
};

// A page load that ended: the page's URL, and the error when it failed.
struct BrowserPage {
    std::string url;
    std::optional<platform::Error> error;
};

// A navigation handed to another app, and whether an app took it.
struct BrowserHandOver {
    std::string url;
    bool opened = false;
};

class Browser : public platform::StandInApp {
public:
    // The app "com.standin.browser" with "http", "https" and the page schemes.
    explicit Browser(std::vector<std::string> pageSchemes = {});
    ~Browser() override;

    // Installs the app on the current device and makes this object receive
    // its URLs; false with the error when that fails.
    bool install(platform::Error* error = nullptr) { return launch(error); }
    // Stops receiving URLs and removes the app from the current device.
    bool uninstall(platform::Error* error = nullptr);

    std::vector<BrowserVisit> visits() const;
    std::vector<BrowserPage> pages() const;
    std::vector<BrowserHandOver> handedOver() const;
    void clearRecords();

    // The web view showing the pages (nullptr before the first page); main
    // thread.
    std::shared_ptr<platform::WebView> webView() const;

    bool handleOpenURL(const std::shared_ptr<const platform::URL>& url, const std::string& sourceBundleId) override;

private:
    class Navigator;
    friend class Navigator;
    void pageEnded(BrowserPage page);
    void handOver(const std::shared_ptr<const platform::URL>& url);

    const std::vector<std::string> pageSchemes_;
    // Main thread.
    std::shared_ptr<platform::WebView> webView_;
    std::shared_ptr<Navigator> navigator_;

    mutable std::mutex mutex_;
    std::vector<BrowserVisit> visits_;
    std::vector<BrowserPage> pages_;
    std::vector<BrowserHandOver> handedOver_;
};

// Makes a browser with the page schemes and installs it on the current
// device; nullptr with the error when the install fails.
std::shared_ptr<Browser> installBrowser(std::vector<std::string> pageSchemes = {}, platform::Error* error = nullptr);

}  // namespace standin
