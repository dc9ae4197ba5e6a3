#include "HeronOpenApi_IOS/internal/HRWebViewLoadJs.h"


#include "OtterApi/OtterHosts.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/device/Application.h"
#include "platform/ui/ViewController.h"

namespace otter {

namespace {

std::shared_ptr<HRWebViewLoadJs>& sharedInstance() {
    static auto& instance = *new std::shared_ptr<HRWebViewLoadJs>;
    return instance;
}

// The root page of the SDK web host.
std::shared_ptr<const platform::URL> sdkWebRootURL() {
    return platform::URL::create("http://" + otterHost(kOtterSDKWebPageHostInfoKey) + "/");
}

// The SDK web host's name, without its port.
std::string sdkWebHostName() {
    auto url = sdkWebRootURL();
    return url ? url->host().value_or(std::string()) : std::string();
}

// `text` as a single-quoted JavaScript string literal whose value is exactly
// the text.
std::string javaScriptString(const std::string& text) { return "'" + platform::javaScriptStringContent(text) + "'"; }

}  // namespace

std::shared_ptr<HRWebViewLoadJs> HRWebViewLoadJs::getInstance() {
    auto& instance = sharedInstance();
    if (!instance) instance = std::make_shared<HRWebViewLoadJs>();
    return instance;
}

void HRWebViewLoadJs::clear() { sharedInstance().reset(); }

HRWebViewLoadJs::~HRWebViewLoadJs() { tearDownWebView(); }

void HRWebViewLoadJs::loadJS(const std::optional<std::string>& appId, const std::optional<std::string>& openId,
                             const std::optional<std::string>& andKey) {
    if (!appId || !openId || !andKey) return;
    this->appId = appId;
    this->openId = openId;
    key = andKey;
    tearDownWebView();

    webView = std::make_shared<platform::WebView>(platform::Rect::zero());
    webView->delegate = weak_from_this();
    webView->loadRequest(platform::URLRequest(sdkWebRootURL()));
    // Zero-sized, so it is never seen; without a key window or root
    // controller it stays unattached and still loads.
    if (auto window = platform::Application::sharedApplication()->keyWindow()) {
        if (auto root = window->rootViewController()) root->view()->addSubview(webView);
    }
}

std::string HRWebViewLoadJs::storageScript() const {
    const std::string host = javaScriptString(sdkWebHostName());
    const std::string entryName = javaScriptString(openId.value_or(std::string()) + "_" + appId.value_or(std::string()));
    // Only a page of the SDK host may receive the entry: elsewhere the
    // domain assignment would be refused, and the token must not land in
    // another page's storage.
    return "if(!!window.localStorage&&window.location.hostname==" + host + "){try{document.domain = " + host +
           ";localStorage[" + entryName + "] = encodeURIComponent(" + javaScriptString(key.value_or(std::string())) +
           ");}catch(e){}}";
}

void HRWebViewLoadJs::evaluateStorageScript(const std::shared_ptr<platform::WebView>& view) const {
    if (view) view->stringByEvaluatingJavaScriptFromString(storageScript());
}

bool HRWebViewLoadJs::shouldStartLoadWithRequest(const std::shared_ptr<platform::WebView>& view,
                                                 const platform::URLRequest& request,
                                                 platform::WebViewNavigationType navigationType) {
    (void)navigationType;
    const std::optional<std::string> host = request.URL ? request.URL->host() : std::nullopt;
    if (host && platform::lowercase(*host) == platform::lowercase(sdkWebHostName())) evaluateStorageScript(view);
    return true;
}

void HRWebViewLoadJs::webViewDidStartLoad(const std::shared_ptr<platform::WebView>& view) { (void)view; }

void HRWebViewLoadJs::webViewDidFinishLoad(const std::shared_ptr<platform::WebView>& view) {
    // The page of the SDK host is shown now: this is where the entry lands.
    evaluateStorageScript(view);
    tearDownWebView();
    if (view) view->delegate.reset();
}

void HRWebViewLoadJs::didFailLoadWithError(const std::shared_ptr<platform::WebView>& view,
                                           const platform::Error& error) {
    (void)error;
    tearDownWebView();
    if (view) view->delegate.reset();
}

void HRWebViewLoadJs::tearDownWebView() {
    if (!webView) return;
    auto view = std::move(webView);
    webView = nullptr;
    view->delegate.reset();
    view->stopLoading();
    view->removeFromSuperview();
}

}  // namespace otter
