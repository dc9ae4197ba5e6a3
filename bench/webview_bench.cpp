// A page with 50 images from the loopback test server, loaded in a fresh web
// view until it finished: cold (a shared URL cache that answers nothing, so
// the page and every image come from the network), and with a replaced URL
// cache that answers every "*.png" itself (only the page is requested).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/BenchSupport.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"
#include "platform/web/WebView.h"
#include "tests/support/TestServer.h"

using namespace platform;
using testsupport::TestServer;

namespace {

constexpr int kImages = 50;
const std::string kImageBody(2048, 'i');

class ImageCache final : public URLCache {
public:
    ImageCache() : URLCache(0, 0) {}
    std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request) override {
        const std::string& u = request.URL->absoluteString();
        if (u.size() < 4 || u.compare(u.size() - 4, 4, ".png") != 0) return nullptr;
        return std::make_shared<CachedURLResponse>(
            std::make_shared<URLResponse>(request.URL, "image/png", int64_t(kImageBody.size()), std::nullopt),
            Data(kImageBody.begin(), kImageBody.end()));
    }
};

TestServer& server() {
    static TestServer* s = [] {
        auto* server = new TestServer;
        std::string page = "<html><head><title>Fifty</title></head><body>";
        for (int i = 0; i < kImages; ++i) page += "<img src='/img/" + std::to_string(i) + ".png'>";
        page += "<script>var loaded = document.title;</script></body></html>";
        server->route("GET", "/page",
                      TestServer::Response{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = page});
        server->route("GET", "/img/*", TestServer::Response{.headers = {{"Content-Type", "image/png"}},
                                                            .body = kImageBody});
        server->start();
        return server;
    }();
    return *s;
}

void loadPage(benchmark::State& state, std::shared_ptr<URLCache> cache) {
    setLogSink([](std::string_view) {});
    URLCache::setSharedURLCache(std::move(cache));
    auto url = URL::create(server().url("/page"));
    server().clearLog();
    size_t loads = 0;
    for (auto _ : state) {
        auto finish = std::make_shared<bench::LoadEnd>();
        auto webView = std::make_shared<WebView>();
        webView->delegate = finish;
        webView->loadRequest(URLRequest(url));
        if (!RunLoop::current()->runUntil([&] { return finish->done; }, 60) || finish->failed ||
            webView->loadedImageURLs().size() != size_t(kImages)) {
            state.SkipWithError("the page did not finish with its images");
            break;
        }
        ++loads;
    }
    state.counters["requests/page"] = loads ? double(server().requestCount()) / double(loads) : 0;
    URLCache::setSharedURLCache(nullptr);
    setLogSink(nullptr);
}

void BM_PageWith50Images_Cold(benchmark::State& state) { loadPage(state, std::make_shared<URLCache>(0, 0)); }
void BM_PageWith50Images_CacheAnswersImages(benchmark::State& state) {
    loadPage(state, std::make_shared<ImageCache>());
}

BENCHMARK(BM_PageWith50Images_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageWith50Images_CacheAnswersImages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
