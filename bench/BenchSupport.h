// What the benchmarks share.
#pragma once

#include <memory>

#include "platform/core/Error.h"
#include "platform/web/WebView.h"

namespace bench {

// Marks when a web view's load ended, and whether it failed.
class LoadEnd final : public platform::WebViewDelegate {
public:
    void webViewDidFinishLoad(const std::shared_ptr<platform::WebView>&) override { done = true; }
    void didFailLoadWithError(const std::shared_ptr<platform::WebView>&, const platform::Error&) override {
        done = failed = true;
    }
    bool done = false;
    bool failed = false;
};

}  // namespace bench
