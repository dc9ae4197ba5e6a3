// The orders page of the development server (20 pictures) in a page web view
// of the client, with the client's image cache as the shared URL cache:
// cold (the cache folder emptied before each load, so every picture comes
// from the network and is written to the folder in the background) and warm
// (every picture answered from the folder; no picture request reaches the
// server).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/ClientInstall.h"
#include "app/CustomURLCache.h"
#include "app/Endpoints.h"
#include "bench/BenchSupport.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/threads/RunLoop.h"
#include "platform/web/WebView.h"
#include "tools/devserver/DevServer.h"

using namespace platform;

using namespace tovaran;

namespace {

constexpr size_t kPictures = 20;

struct Shell {
    devserver::DevServer server;
    std::shared_ptr<Device> device;
    std::shared_ptr<CustomURLCache> cache;
    std::shared_ptr<const URL> orders;

    Shell() {
        RunLoop::markMainThread();
        setLogSink([](std::string_view) {});
        server.start();
        device = Device::createTemporary();
        installClient(*device, server.hostPort());
        enterClient(device);
        cache = std::make_shared<CustomURLCache>(0x1400000, 0xC800000, std::nullopt, 0);
        URLCache::setSharedURLCache(cache);
        orders = URL::create(pageAddress(server.hostPort(), kDefaultServerVersion, kStockOrderListPath,
                                         credentialsQuery("13800000001", "tovaran1")));
    }

    size_t cachedFiles() const {
        const auto folder = std::filesystem::path(Sandbox::current()->cachesDirectory()) / "URLCACHE";
        std::error_code ec;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            ++n;
        return n;
    }
    // Each picture has a data file and a record once its background fill is done.
    bool filled() const { return cachedFiles() >= 2 * kPictures && cache->responseDictionary().empty(); }

    size_t pictureRequests() const { return server.hitCount(".png") + server.hitCount(".jpg"); }

    bool load() {
        auto finish = std::make_shared<bench::LoadEnd>();
        auto webView = std::make_shared<WebView>();
        webView->delegate = finish;
        webView->loadRequest(URLRequest(orders));
        return RunLoop::main()->runUntil([&] { return finish->done; }, 60) && !finish->failed &&
               webView->loadedImageURLs().size() == kPictures;
    }
};

Shell& shell() {
    static Shell* s = new Shell;
    return *s;
}

void BM_OrdersPage_Cold(benchmark::State& state) {
    Shell& s = shell();
    for (auto _ : state) {
        state.PauseTiming();
        s.cache->removeAllCachedResponses();
        state.ResumeTiming();
        if (!s.load()) {
            state.SkipWithError("the orders page did not finish with its pictures");
            break;
        }
        state.PauseTiming();
        // Let the background fills finish outside the timed part.
        RunLoop::main()->runUntil([&] { return s.filled(); }, 60);
        state.ResumeTiming();
    }
}

void BM_OrdersPage_Warm(benchmark::State& state) {
    Shell& s = shell();
    if (!s.filled()) {
        s.load();
        RunLoop::main()->runUntil([&] { return s.filled(); }, 60);
    }
    const size_t before = s.pictureRequests();
    for (auto _ : state) {
        if (!s.load()) {
            state.SkipWithError("the orders page did not finish with its pictures");
            break;
        }
    }
    const size_t sent = s.pictureRequests() - before;
    state.counters["picture requests"] = double(sent);
    if (sent != 0) state.SkipWithError("a warm load sent picture requests");
}

BENCHMARK(BM_OrdersPage_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrdersPage_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
