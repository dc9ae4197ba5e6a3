// The orders page of the development server: its HTML (with the shell's
// page scripts) and 20 pictures drawn and encoded by the platform's own
// codecs (10 PNG, 10 JPEG, 120x120), loaded in a page web view of the client
// with the client's image cache as the shared URL cache; beside the same page
// and pictures fetched with plain libcurl.
//
//   Ours_Cold                 the cache folder emptied before each load (not
//                             timed): every picture comes from the network,
//                             and, as the image cache is made, is fetched a
//                             second time in the background and written to
//                             the folder (40 picture requests a load).
//                             Time runs until the page finished; the
//                             background fills are waited for untimed, but
//                             the counters (processor and wall time per
//                             picture) include them.
//   Ours_Warm                 every picture answered from the folder: only
//                             the page reaches the server.
//   Baseline_CurlFetch        plain libcurl, one multi handle on the calling
//                             thread, at most 6 connections to the host: the
//                             page, then its 20 pictures at once, each body
//                             kept in a buffer reserved from Content-Length.
//                             The pictures' addresses come from a scan of
//                             the page; no script runs, nothing is written.
//   Baseline_CurlParseStore   the raw stack doing the cold load's work but for
//                             the page scripts (which need the web view's
//                             page bindings): libcurl as above for the page,
//                             the page parsed into a tree by the HTML parser
//                             the web view is built on, the pictures'
//                             addresses taken from its <img> elements, the
//                             20 pictures fetched at once and each written
//                             to a file of its own in a cache folder through
//                             stdio (the folder emptied before each load,
//                             untimed, as ours). Each picture is fetched once
//                             (ours fetches it twice, see Ours_Cold).
//   Baseline_CurlParseFiles   the same for the warm load: the page from the
//                             network and parsed, each picture read whole
//                             from its file in the folder (filled before the
//                             loop) through stdio.
//   Baseline_CurlFetchDecode  the same as CurlFetch, each picture then decoded with libpng
//                             or libjpeg: the least work a load that shows the
//                             pictures must do (ours does not decode them).
//
// The server answers one request per connection (so every client opens one
// per request), and runs in a child process (bench::ServerProcess): processor
// time and peak memory are this process's alone. Every benchmark fails unless
// the server saw exactly the page and picture requests a load needs.
// Counters: bench/Measure.h. Repetitions are interleaved at random (5 of each
// by default); the run ends with the ratios of the medians: the cold load over
// CurlParseStore, CurlFetch and CurlFetchDecode, the warm load over
// CurlParseFiles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ClientInstall.h"
#include "app/CustomURLCache.h"
#include "app/Endpoints.h"
#include "bench/BenchSupport.h"
#include "bench/HtmlPage.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"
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

bench::ServerProcess& server() {
    static auto* process = new bench::ServerProcess([](bench::ServerCounters& counters) {
        setLogSink([](std::string_view) {});
        auto* dev = new devserver::DevServer;
        dev->setRequestObserver([&counters](const devserver::DevServer::Request& request) {
            counters.requests.fetch_add(1);
            if (bench::isPicturePath(request.path)) counters.pictures.fetch_add(1);
        });
        return dev->start() ? dev->port() : 0;
    });
    return *process;
}

std::string hostPort() { return "127.0.0.1:" + std::to_string(server().port()); }

std::string ordersAddress() {
    return pageAddress(hostPort(), kDefaultServerVersion, kStockOrderListPath,
                       credentialsQuery("13800000001", "tovaran1"));
}

struct Shell {
    std::shared_ptr<Device> device;
    std::shared_ptr<CustomURLCache> cache;
    std::shared_ptr<const URL> orders;

    Shell() {
        RunLoop::markMainThread();
        setLogSink([](std::string_view) {});
        device = Device::createTemporary();
        installClient(*device, hostPort());
        enterClient(device);
        cache = std::make_shared<CustomURLCache>(0x1400000, 0xC800000, std::nullopt, 0);
        URLCache::setSharedURLCache(cache);
        orders = URL::create(ordersAddress());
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

// What the server saw during one run, against what the loads need.
class ServerCheck {
public:
    ServerCheck() : requests_(server().counters().requests), pictures_(server().counters().pictures) {}
    void verify(benchmark::State& state, size_t picturesPerLoad) const {
        const auto& c = server().counters();
        const long long pictures = c.pictures - pictures_, pages = c.requests - requests_ - pictures;
        const auto loads = (long long)state.iterations();
        state.counters["picture_requests/load"] = loads ? double(pictures) / double(loads) : 0;
        if (!bench::expectCount(state, "page requests", loads, pages)) return;
        bench::expectCount(state, "picture requests", loads * (long long)picturesPerLoad, pictures);
    }

private:
    long long requests_, pictures_;
};

const bench::ProcessMeter::ThreadGroups kOurThreads = {{"net", "URLLoading"}, {"pool", "dispatch-worker"}};

void BM_OrdersPage_Ours_Cold(benchmark::State& state) {
    state.SetLabel("ours: page web view, 20 pictures from the network, written to the image cache");
    Shell& s = shell();
    ServerCheck check;
    bench::ProcessMeter meter(kOurThreads);
    for (auto _ : state) {
        state.PauseTiming();
        meter.pause();
        s.cache->removeAllCachedResponses();
        meter.resume();
        state.ResumeTiming();
        if (!s.load()) {
            state.SkipWithError("the orders page did not finish with its pictures");
            return;
        }
        state.PauseTiming();
        // The background fills finish outside the timed part.
        if (!RunLoop::main()->runUntil([&] { return s.filled(); }, 60)) {
            state.SkipWithError("the pictures were not written to the cache");
            return;
        }
        state.ResumeTiming();
    }
    meter.report(state, kPictures, "picture");
    check.verify(state, 2 * kPictures);  // the web view's, and the image cache's fills
}

void BM_OrdersPage_Ours_Warm(benchmark::State& state) {
    state.SetLabel("ours: page web view, every picture answered by the image cache");
    Shell& s = shell();
    if (!s.filled()) {
        s.load();
        RunLoop::main()->runUntil([&] { return s.filled(); }, 60);
    }
    ServerCheck check;
    bench::ProcessMeter meter(kOurThreads);
    for (auto _ : state) {
        if (!s.load()) {
            state.SkipWithError("the orders page did not finish with its pictures");
            return;
        }
    }
    meter.report(state, kPictures, "picture");
    check.verify(state, 0);
}

void curlOrders(benchmark::State& state, bool decode) {
    state.SetLabel(decode ? "baseline: libcurl multi, page then 20 pictures, decoded with libpng/libjpeg"
                          : "baseline: libcurl multi, page then 20 pictures, bodies kept");
    bench::CurlMultiFetcher fetcher(6);
    const std::string base = "http://" + hostPort();
    const std::vector<std::string> page = {ordersAddress()};
    std::vector<unsigned char> pixels;
    ServerCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        bool ok = false;
        auto html = fetcher.fetch(page, &ok);
        std::vector<std::string> urls;
        for (const auto& src : bench::imageSources(html[0])) urls.push_back(src.starts_with("/") ? base + src : src);
        auto bodies = ok && urls.size() == kPictures ? fetcher.fetch(urls, &ok) : std::vector<std::string>();
        if (!ok || bodies.size() != kPictures) {
            state.SkipWithError("the page or a picture did not come");
            return;
        }
        for (const auto& body : bodies) {
            if (decode && bench::decodePicture(body, pixels) == 0) {
                state.SkipWithError("a picture did not decode");
                return;
            }
        }
        benchmark::DoNotOptimize(bodies.data());
    }
    meter.report(state, kPictures, "picture");
    check.verify(state, kPictures);
}

// The raw stack's picture cache: a folder with a file per picture, named by
// its place on the page.
class PictureFolder {
public:
    PictureFolder() : folder_(std::filesystem::temp_directory_path() / ("shell_orders_bench_" + std::to_string(getpid()))) {
        std::filesystem::create_directories(folder_);
    }
    ~PictureFolder() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    void empty() {
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder_, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            std::filesystem::remove(it->path(), ec);
    }
    bool write(size_t index, const std::string& bytes) const {
        std::FILE* file = std::fopen(path(index).c_str(), "wb");
        if (!file) return false;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        return std::fclose(file) == 0 && written;
    }
    // The file's bytes; empty when it is missing.
    std::string read(size_t index) const {
        std::string bytes;
        std::FILE* file = std::fopen(path(index).c_str(), "rb");
        if (!file) return bytes;
        if (std::fseek(file, 0, SEEK_END) == 0) {
            const long size = std::ftell(file);
            std::rewind(file);
            if (size > 0) {
                bytes.resize(size_t(size));
                if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
            }
        }
        std::fclose(file);
        return bytes;
    }

private:
    std::string path(size_t index) const { return (folder_ / (std::to_string(index) + ".bin")).string(); }
    std::filesystem::path folder_;
};

// The page fetched and parsed; its pictures' addresses, or none when the page
// did not come.
std::vector<std::string> fetchAndParse(bench::CurlMultiFetcher& fetcher, const std::vector<std::string>& page,
                                       const std::string& base) {
    bool ok = false;
    auto html = fetcher.fetch(page, &ok);
    std::vector<std::string> urls;
    if (!ok) return urls;
    for (const auto& src : bench::parsePage(html[0]).pictures) urls.push_back(src.starts_with("/") ? base + src : src);
    return urls;
}

void BM_OrdersPage_Baseline_CurlParseStore(benchmark::State& state) {
    state.SetLabel("baseline: libcurl multi, page parsed with the HTML parser, 20 pictures written to files");
    bench::CurlMultiFetcher fetcher(6);
    const std::string base = "http://" + hostPort();
    const std::vector<std::string> page = {ordersAddress()};
    PictureFolder folder;
    ServerCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        state.PauseTiming();
        meter.pause();
        folder.empty();
        meter.resume();
        state.ResumeTiming();
        const auto urls = fetchAndParse(fetcher, page, base);
        bool ok = urls.size() == kPictures;
        auto bodies = ok ? fetcher.fetch(urls, &ok) : std::vector<std::string>();
        for (size_t i = 0; ok && i < bodies.size(); ++i) ok = folder.write(i, bodies[i]);
        if (!ok || bodies.size() != kPictures) {
            state.SkipWithError("the page or a picture did not come or was not written");
            return;
        }
    }
    meter.report(state, kPictures, "picture");
    check.verify(state, kPictures);
}

void BM_OrdersPage_Baseline_CurlParseFiles(benchmark::State& state) {
    state.SetLabel("baseline: libcurl multi, page parsed with the HTML parser, 20 pictures read from files");
    bench::CurlMultiFetcher fetcher(6);
    const std::string base = "http://" + hostPort();
    const std::vector<std::string> page = {ordersAddress()};
    PictureFolder folder;
    {
        const auto urls = fetchAndParse(fetcher, page, base);
        bool ok = urls.size() == kPictures;
        auto bodies = ok ? fetcher.fetch(urls, &ok) : std::vector<std::string>();
        for (size_t i = 0; ok && i < bodies.size(); ++i) ok = folder.write(i, bodies[i]);
        if (!ok) {
            state.SkipWithError("the pictures did not come or were not written");
            return;
        }
    }
    ServerCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        const auto urls = fetchAndParse(fetcher, page, base);
        bool ok = urls.size() == kPictures;
        for (size_t i = 0; ok && i < kPictures; ++i) {
            const std::string bytes = folder.read(i);
            ok = !bytes.empty();
            benchmark::DoNotOptimize(bytes.data());
        }
        if (!ok) {
            state.SkipWithError("the page did not come or a picture was not read");
            return;
        }
    }
    meter.report(state, kPictures, "picture");
    check.verify(state, 0);
}

void BM_OrdersPage_Baseline_CurlFetch(benchmark::State& state) { curlOrders(state, false); }
void BM_OrdersPage_Baseline_CurlFetchDecode(benchmark::State& state) { curlOrders(state, true); }

#define ORDERS_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
ORDERS_BENCH(BM_OrdersPage_Ours_Cold);
ORDERS_BENCH(BM_OrdersPage_Ours_Warm);
ORDERS_BENCH(BM_OrdersPage_Baseline_CurlParseStore);
ORDERS_BENCH(BM_OrdersPage_Baseline_CurlParseFiles);
ORDERS_BENCH(BM_OrdersPage_Baseline_CurlFetch);
ORDERS_BENCH(BM_OrdersPage_Baseline_CurlFetchDecode);

}  // namespace

int main(int argc, char** argv) {
    server();  // forked before any thread starts
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 5,
                                 .heading = "ours / libcurl",
                                 .pairs = bench::pairsBySuffixes({{"_Ours_Cold", "_Baseline_CurlParseStore"},
                                                                  {"_Ours_Cold", "_Baseline_CurlFetch"},
                                                                  {"_Ours_Cold", "_Baseline_CurlFetchDecode"},
                                                                  {"_Ours_Warm", "_Baseline_CurlParseFiles"}}),
                                 .beforeRun = nullptr});
}
