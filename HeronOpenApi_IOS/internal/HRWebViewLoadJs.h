// Hands the signed-in user's encrypted token to the open platform's own web
// pages: loads the root page of the SDK web host (Info.plist key
// kOtterSDKWebPageHostInfoKey, "host" or "host:port") in an invisible web view
// and writes one entry into that page's local storage, named
// "<open id>_<app id>", holding the encrypted token as encodeURIComponent
// gives it. Later SDK pages on that host read it from there.
//
// The entry is written whenever the web view is about to navigate to a page
// of the SDK host and once more when the page has finished loading; the
// script only writes while the page shown is on that host, and takes the
// entry name and token as JavaScript string literals, so any text is stored
// exactly. Nothing is reported: a failed load leaves the storage untouched.
//
// One shared instance (getInstance) until clear(); main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/web/WebView.h"

namespace otter {

class HRWebViewLoadJs : public platform::WebViewDelegate, public std::enable_shared_from_this<HRWebViewLoadJs> {
public:
    // The shared instance, made when there is none.
    static std::shared_ptr<HRWebViewLoadJs> getInstance();
    // Drops the shared instance; the next getInstance makes a new one.
    static void clear();

    HRWebViewLoadJs() = default;
    // Tears the web view down (it leaves its superview and stops loading).
    ~HRWebViewLoadJs() override;
    HRWebViewLoadJs(const HRWebViewLoadJs&) = delete;
    HRWebViewLoadJs& operator=(const HRWebViewLoadJs&) = delete;

    // Stores the three values and loads the SDK host's root page in a new
    // zero-sized web view, attached to the view of the key window's root
    // view controller when there is one; a web view of an earlier call is
    // torn down first. Nothing happens when any value is missing.
    void loadJS(const std::optional<std::string>& appId, const std::optional<std::string>& openId,
                const std::optional<std::string>& andKey);

    // The value to store (the encrypted token), and the entry's owner.
    std::optional<std::string> key;
    std::optional<std::string> openId;
    std::optional<std::string> appId;
    // The invisible web view while a load runs, else nullptr.
    std::shared_ptr<platform::WebView> webView;

    // The web view's delegate.
    bool shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>& webView,
                                    const platform::URLRequest& request,
                                    platform::WebViewNavigationType navigationType) override;
    void webViewDidStartLoad(const std::shared_ptr<platform::WebView>& webView) override;
    void webViewDidFinishLoad(const std::shared_ptr<platform::WebView>& webView) override;
    void didFailLoadWithError(const std::shared_ptr<platform::WebView>& webView,
                              const platform::Error& error) override;

private:
    // The script that writes the entry into the page's local storage.
    std::string storageScript() const;
    void evaluateStorageScript(const std::shared_ptr<platform::WebView>& view) const;
    void tearDownWebView();
};

}  // namespace otter
