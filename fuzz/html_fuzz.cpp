// Loads the input as a page's HTML (its scripts run, with short limits) and
// lets the run loop turn a little so its timers fire. No network: images are
// not requested, the shared URL cache answers every other request with an
// empty body, and the delegate refuses every navigation but the first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"
#include "platform/web/WebView.h"

using namespace platform;

namespace {

class AnswerEverything final : public URLCache {
public:
    AnswerEverything() : URLCache(0, 0) {}
    std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request) override {
        return std::make_shared<CachedURLResponse>(
            std::make_shared<URLResponse>(request.URL, "text/plain", 0, std::nullopt), Data{});
    }
};

class FirstOnly final : public WebViewDelegate {
public:
    bool shouldStartLoadWithRequest(const std::shared_ptr<WebView>&, const URLRequest&,
                                    WebViewNavigationType) override {
        return asked++ == 0;
    }
    void webViewDidFinishLoad(const std::shared_ptr<WebView>&) override { ended = true; }
    void didFailLoadWithError(const std::shared_ptr<WebView>&, const Error&) override { ended = true; }
    int asked = 0;
    bool ended = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        setLogSink([](std::string_view) {});
        URLCache::setSharedURLCache(std::make_shared<AnswerEverything>());
        return true;
    }();
    (void)once;
    auto delegate = std::make_shared<FirstOnly>();
    auto webView = std::make_shared<WebView>();
    webView->delegate = delegate;
    webView->loadsImages = false;
    webView->scriptTimeLimit = 0.05;
    webView->scriptMemoryLimit = 8 * 1024 * 1024;
    webView->loadHTMLString(std::string(reinterpret_cast<const char*>(data), size), URL::create("about:blank"));
    RunLoop::current()->runUntil([&] { return delegate->ended; }, 1.0);
    RunLoop::current()->runUntil([] { return false; }, 0.002);
    (void)webView->stringByEvaluatingJavaScriptFromString("document.title");
    return 0;
}
