// A page with 50 pictures from a loopback server, loaded in a fresh web view
// until it finished, beside the same page and pictures fetched with plain
// libcurl. The pictures are the shell's own PNGs (app/Resources, 31 files of
// 105 bytes to 12 KiB, up to 1242x2208 pixels), served under 50 names in turn.
//
//   Ours_Cold                    a fresh web view loads the page: HTML parsed,
//                                its script run, the 50 pictures requested
//                                through URL loading (6 connections to the
//                                host) past a shared URL cache that answers
//                                nothing. The web view keeps no picture bytes
//                                and decodes none.
//   Ours_CacheAnswersPictures    the same with a replaced shared URL cache that
//                                answers every "*.png" with its bytes: only
//                                the page goes to the network.
//   Baseline_CurlFetch           plain libcurl: one multi handle on the calling
//                                thread, at most 6 connections to the host
//                                (kept between loads); the page, then its 50
//                                pictures at once, each body kept in a buffer
//                                reserved from Content-Length. The pictures'
//                                addresses come from a scan of the page, not a
//                                parser; no script runs.
//   Baseline_CurlParseScript     what the web view's own libraries do for the
//                                page, used directly: libcurl as above for
//                                the page, the page parsed into a tree by
//                                the HTML parser the web view is built on,
//                                the pictures' addresses taken from the
//                                tree's <img> elements, the title from its
//                                <title>, the page's inline scripts run on a
//                                fresh heap of the JavaScript engine the web
//                                view embeds (with a `document` that holds the
//                                title), then the 50 pictures at once, bodies
//                                kept. The nearest baseline to Ours_Cold.
//   Baseline_CurlFetchDecode     the same as CurlFetch, each picture then decoded to RGBA
//                                with libpng: the least work a page load that
//                                shows its pictures must do. Ours skips the
//                                decoding, so this is not a floor under ours
//                                for that part.
//
// The server runs in a child process (bench::ServerProcess): processor time
// and peak memory are this process's alone. Every benchmark fails unless the
// server saw exactly the requests a load needs (51 cold, 1 with the pictures
// cached) and at most 6 new connections. Counters: bench/Measure.h.
// Repetitions are interleaved at random (5 of each by default); the run ends
// with the ratios of the medians of the cold load over each baseline (the
// picture cache's load has no baseline of its own: it is only shown).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/HtmlPage.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLResponse.h"
#include "platform/threads/RunLoop.h"
#include "platform/web/WebView.h"

using namespace platform;

namespace {

constexpr int kPictures = 50;
constexpr int kConnectionsPerHost = 6;  // URL loading's for connections, and the baseline's

// The shell's PNGs, in name order.
const std::vector<std::string>& shellPictures() {
    static const auto* pictures = [] {
        std::vector<std::filesystem::path> paths;
        for (const auto& entry : std::filesystem::directory_iterator(TOVARAN_RESOURCES_DIR))
            if (entry.path().extension() == ".png") paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        auto* bytes = new std::vector<std::string>;
        for (const auto& path : paths) {
            std::ifstream in(path, std::ios::binary);
            bytes->emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (bytes->empty()) {
            std::fprintf(stderr, "webview_bench: no pictures in %s\n", TOVARAN_RESOURCES_DIR);
            std::exit(1);
        }
        return bytes;
    }();
    return *pictures;
}

const std::string& picture(int index) { return shellPictures()[size_t(index) % shellPictures().size()]; }

std::string picturePath(int index) { return "/img/" + std::to_string(index) + ".png"; }

bench::ServerProcess& server() {
    static auto* process = new bench::ServerProcess([](bench::ServerCounters& counters) {
        std::map<std::string, bench::MiniHttpServer::Resource, std::less<>> resources;
        std::string page = "<html><head><title>Fifty</title></head><body>";
        for (int i = 0; i < kPictures; ++i) {
            page += "<img src='" + picturePath(i) + "'>";
            resources[picturePath(i)] = {"image/png", picture(i)};
        }
        page += "<script>var loaded = document.title;</script></body></html>";
        resources["/page"] = {"text/html; charset=utf-8", page};
        return (new bench::MiniHttpServer(std::move(resources), counters))->start();
    });
    return *process;
}

// What the server saw during one run, against what the loads need.
class ServerCheck {
public:
    ServerCheck() : requests_(server().counters().requests), connections_(server().counters().connections) {}
    void verify(benchmark::State& state, int requestsPerLoad) const {
        const auto& c = server().counters();
        const long long requests = c.requests - requests_, connections = c.connections - connections_;
        state.counters["requests/load"] = state.iterations() ? double(requests) / double(state.iterations()) : 0;
        if (!bench::expectCount(state, "requests", (long long)state.iterations() * requestsPerLoad, requests)) return;
        bench::expectAtMost(state, "new connections", kConnectionsPerHost, connections);
    }

private:
    long long requests_, connections_;
};

// Answers every "*.png" with the picture served under that name.
class PictureCache final : public URLCache {
public:
    PictureCache() : URLCache(0, 0) {}
    std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request) override {
        const std::string path = request.URL->path().value_or("");
        if (!path.starts_with("/img/") || !path.ends_with(".png")) return nullptr;
        const std::string& bytes = picture(std::atoi(path.c_str() + 5));
        return std::make_shared<CachedURLResponse>(
            std::make_shared<URLResponse>(request.URL, "image/png", int64_t(bytes.size()), std::nullopt),
            Data(bytes.begin(), bytes.end()));
    }
};

void loadPage(benchmark::State& state, std::shared_ptr<URLCache> cache, int requestsPerLoad, const char* label) {
    state.SetLabel(label);
    setLogSink([](std::string_view) {});
    URLCache::setSharedURLCache(std::move(cache));
    auto url = URL::create(server().url("/page"));
    ServerCheck check;
    bench::ProcessMeter meter({{"net", "URLLoading"}, {"pool", "dispatch-worker"}});
    for (auto _ : state) {
        auto finish = std::make_shared<bench::LoadEnd>();
        auto webView = std::make_shared<WebView>();
        webView->delegate = finish;
        webView->loadRequest(URLRequest(url));
        if (!RunLoop::current()->runUntil([&] { return finish->done; }, 60) || finish->failed ||
            webView->loadedImageURLs().size() != size_t(kPictures)) {
            state.SkipWithError("the page did not finish with its pictures");
            break;
        }
    }
    meter.report(state, kPictures, "picture");
    check.verify(state, requestsPerLoad);
    URLCache::setSharedURLCache(nullptr);
    setLogSink(nullptr);
}

void curlPage(benchmark::State& state, bool decode, const char* label) {
    state.SetLabel(label);
    bench::CurlMultiFetcher fetcher(kConnectionsPerHost);
    const std::string base = server().url("");
    const std::vector<std::string> page = {server().url("/page")};
    std::vector<unsigned char> pixels;
    size_t decoded = 0;
    ServerCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        bool ok = false;
        auto html = fetcher.fetch(page, &ok);
        std::vector<std::string> urls;
        for (const auto& src : bench::imageSources(html[0])) urls.push_back(src.starts_with("/") ? base + src : src);
        auto bodies = ok && urls.size() == size_t(kPictures) ? fetcher.fetch(urls, &ok) : std::vector<std::string>();
        if (!ok || bodies.size() != size_t(kPictures)) {
            state.SkipWithError("the page or a picture did not come");
            break;
        }
        if (decode) {
            for (const auto& body : bodies) {
                if (bench::decodePicture(body, pixels) == 0) {
                    state.SkipWithError("a picture did not decode");
                    return;
                }
                ++decoded;
            }
        }
        benchmark::DoNotOptimize(bodies.data());
    }
    meter.report(state, kPictures, "picture");
    check.verify(state, 1 + kPictures);
    benchmark::DoNotOptimize(decoded);
}

void curlParseScript(benchmark::State& state) {
    state.SetLabel("baseline: libcurl multi, page parsed with the HTML parser, its script run, 50 pictures kept");
    bench::CurlMultiFetcher fetcher(kConnectionsPerHost);
    const std::string base = server().url("");
    const std::vector<std::string> pageURL = {server().url("/page")};
    ServerCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        bool ok = false;
        auto html = fetcher.fetch(pageURL, &ok);
        const bench::ParsedPage page = ok ? bench::parsePage(html[0]) : bench::ParsedPage();
        if (!ok || page.title.empty() || page.scripts.empty() || !bench::runScripts(page)) {
            state.SkipWithError("the page did not come, parse or run");
            break;
        }
        std::vector<std::string> urls;
        for (const auto& src : page.pictures) urls.push_back(src.starts_with("/") ? base + src : src);
        auto bodies = urls.size() == size_t(kPictures) ? fetcher.fetch(urls, &ok) : std::vector<std::string>();
        if (!ok || bodies.size() != size_t(kPictures)) {
            state.SkipWithError("a picture did not come");
            break;
        }
        benchmark::DoNotOptimize(bodies.data());
    }
    meter.report(state, kPictures, "picture");
    check.verify(state, 1 + kPictures);
}

void BM_PageWith50Pictures_Ours_Cold(benchmark::State& state) {
    loadPage(state, std::make_shared<URLCache>(0, 0), 1 + kPictures,
             "ours: web view, page and 50 pictures from the network (not decoded)");
}
void BM_PageWith50Pictures_Ours_CacheAnswersPictures(benchmark::State& state) {
    loadPage(state, std::make_shared<PictureCache>(), 1, "ours: web view, pictures answered by the shared URL cache");
}
void BM_PageWith50Pictures_Baseline_CurlFetch(benchmark::State& state) {
    curlPage(state, false, "baseline: libcurl multi, 6 connections, page then 50 pictures, bodies kept");
}
void BM_PageWith50Pictures_Baseline_CurlParseScript(benchmark::State& state) { curlParseScript(state); }
void BM_PageWith50Pictures_Baseline_CurlFetchDecode(benchmark::State& state) {
    curlPage(state, true, "baseline: the same, each picture decoded to RGBA with libpng");
}

#define PAGE_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
PAGE_BENCH(BM_PageWith50Pictures_Ours_Cold);
PAGE_BENCH(BM_PageWith50Pictures_Ours_CacheAnswersPictures);
PAGE_BENCH(BM_PageWith50Pictures_Baseline_CurlFetch);
PAGE_BENCH(BM_PageWith50Pictures_Baseline_CurlParseScript);
PAGE_BENCH(BM_PageWith50Pictures_Baseline_CurlFetchDecode);

}  // namespace

int main(int argc, char** argv) {
    server();  // forked before any thread starts
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 5,
                                 .heading = "ours / libcurl",
                                 .pairs = bench::pairsBySuffixes({{"_Ours_Cold", "_Baseline_CurlParseScript"},
                                                                  {"_Ours_Cold", "_Baseline_CurlFetch"},
                                                                  {"_Ours_Cold", "_Baseline_CurlFetchDecode"}}),
                                 .beforeRun = nullptr});
}
