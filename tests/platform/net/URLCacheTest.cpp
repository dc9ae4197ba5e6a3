// The URL cache: the default cache's rules, and how every kind of load uses
// the shared cache (replaced by a subclass, skipped by reload policies).
#include "platform/net/URLCache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLSession.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestServer.h"

using namespace platform;
using testsupport::TestServer;

namespace {

constexpr double kCacheTimeout = 30.0;

std::shared_ptr<const HTTPURLResponse> response(const std::string& url, int64_t status, HTTPHeaderFields headers) {
    return HTTPURLResponse::create(URL::create(url), status, "HTTP/1.1", std::move(headers));
}

TEST(URLCacheTest, DefaultCacheKeepsFreshResponsesWithinCapacity) {
    URLCache cache(100000, 0);
    const std::string url = "http://127.0.0.1:1/a";
    URLRequest request(URL::create(url));
    struct Case {
        const char* name;
        HTTPHeaderFields headers;
        bool freshUnderProtocol;
    } cases[] = {
        {"max-age", {{"Cache-Control", "public, max-age=600"}}, true},
        {"expired max-age", {{"Cache-Control", "max-age=0"}}, false},
        {"no-cache", {{"Cache-Control", "no-cache, max-age=600"}}, false},
        {"expires ahead", {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"Expires", "Mon, 01 Jan 2024 01:00:00 GMT"}}, true},
        {"no rule", {}, false},
        {"spaced, quoted, upper-case max-age", {{"cache-control", " Public ,  MAX-AGE = \"600\" "}}, true},
        {"no-store", {{"Cache-Control", "max-age=600,no-store"}}, false},
        {"pragma no-cache", {{"Pragma", "No-Cache"}, {"Cache-Control", "max-age=600"}}, false},
        {"max-age not in digits", {{"Cache-Control", "max-age=1e3"}}, false},
        {"older than max-age", {{"Cache-Control", "max-age=600"}, {"Age", "700"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache.storeCachedResponse(std::make_shared<CachedURLResponse>(response(url, 200, c.headers), dataFromString("body")),
                                  request);
        request.cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
        EXPECT_EQ(bool(cache.cachedResponseForRequest(request)), c.freshUnderProtocol);
        request.cachePolicy = URLRequestCachePolicy::ReturnCacheDataElseLoad;
        auto any = cache.cachedResponseForRequest(request);
        ASSERT_TRUE(any);
        EXPECT_EQ(stringFromData(any->data()), "body");
    }
    URLRequest post = request;
    post.HTTPMethod = "POST";
    EXPECT_FALSE(cache.cachedResponseForRequest(post));

    // What the protocol lets a load keep.
    EXPECT_TRUE(URLCache::protocolAllowsStoring(request, *response(url, 200, {})));
    EXPECT_FALSE(URLCache::protocolAllowsStoring(request, *response(url, 404, {})));
    EXPECT_FALSE(URLCache::protocolAllowsStoring(request, *response(url, 200, {{"Cache-Control", "no-store"}})));
    EXPECT_FALSE(URLCache::protocolAllowsStoring(post, *response(url, 200, {})));

    // Least recently used entries go when the memory is full; large ones aren't kept.
    URLCache small(20000, 0);
    auto store = [&](const std::string& path, size_t size) {
        small.storeCachedResponse(
            std::make_shared<CachedURLResponse>(response("http://h/" + path, 200, {}), Data(size, 1)),
            URLRequest(URL::create("http://h/" + path)));
    };
    auto has = [&](const std::string& path) {
        URLRequest r(URL::create("http://h/" + path), URLRequestCachePolicy::ReturnCacheDataElseLoad);
        return bool(small.cachedResponseForRequest(r));
    };
    store("big", 5000);
    EXPECT_FALSE(has("big"));
    for (int i = 0; i < 40; ++i) store(std::to_string(i), 300);
    EXPECT_LE(small.currentMemoryUsage(), 20000u);
    EXPECT_FALSE(has("0"));
    EXPECT_TRUE(has("39"));
    small.removeAllCachedResponses();
    EXPECT_EQ(small.currentMemoryUsage(), 0u);
}

TEST(URLCacheTest, StoringAURLAgainReplacesItsEntry) {
    // 20,000 bytes hold twenty entries of 488 body bytes (each counts 512
    // more), the largest an entry may be.
    URLCache cache(20000, 0);
    auto url = [](int i) { return "http://h/" + std::to_string(i); };
    auto store = [&](const std::string& u, size_t size) {
        cache.storeCachedResponse(std::make_shared<CachedURLResponse>(response(u, 200, {}), Data(size, 1)),
                                  URLRequest(URL::create(u)));
    };
    auto cached = [&](const std::string& u) {
        URLRequest r(URL::create(u), URLRequestCachePolicy::ReturnCacheDataElseLoad);
        return cache.cachedResponseForRequest(r);
    };
    for (int i = 0; i < 20; ++i) store(url(i), 488);
    EXPECT_EQ(cache.currentMemoryUsage(), 20000u);
    store(url(0) + "#part", 388);  // the same entry: the fragment is no part of the key
    EXPECT_EQ(cache.currentMemoryUsage(), 19900u);
    store(url(20), 488);  // over capacity: the least recently used goes, 1 (0 was stored again)
    EXPECT_EQ(cache.currentMemoryUsage(), 19900u);
    EXPECT_FALSE(cached(url(1)));
    auto first = cached(url(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data().size(), 388u);
    store(url(0), 5000);  // too large to keep: the entry it would replace goes too
    EXPECT_FALSE(cached(url(0)));
    EXPECT_EQ(cache.currentMemoryUsage(), 19000u);
    for (int i = 2; i <= 20; ++i) EXPECT_TRUE(cached(url(i))) << i;
    cache.removeCachedResponseForRequest(URLRequest(URL::create(url(2) + "#x")));
    EXPECT_FALSE(cached(url(2)));
    EXPECT_EQ(cache.currentMemoryUsage(), 18000u);
    cache.removeCachedResponsesSinceDate(Date::fromUnixTime(0));
    EXPECT_EQ(cache.currentMemoryUsage(), 0u);
    EXPECT_FALSE(cached(url(3)));
}

// A cache of the shell's kind: answers requests for ".png" from its own store.
class ShellImageCache : public URLCache {
public:
    ShellImageCache() : URLCache(1 << 20, 1 << 20) {}
    std::atomic<int> asked{0};
    std::shared_ptr<CachedURLResponse> cachedResponseForRequest(const URLRequest& request) override {
        ++asked;
        if (request.URL->absoluteString().find(".png") == std::string::npos) return nullptr;
        auto r = std::make_shared<URLResponse>(request.URL, "image/png", 4, std::nullopt);
        return std::make_shared<CachedURLResponse>(r, dataFromString("PNG!"));
    }
};

class SharedCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/pic.png", TestServer::Response{.body = "from network"});
        server.route("GET", "/page", TestServer::Response{.headers = {{"Cache-Control", "max-age=600"}}, .body = "page"});
        server.start();
    }
    void TearDown() override { URLCache::setSharedURLCache(nullptr); }

    URLRequest request(const std::string& path, URLRequestCachePolicy policy) {
        return URLRequest(URL::create(server.url(path)), policy);
    }
    TestServer server;
};

TEST_F(SharedCacheTest, EveryKindOfLoadAsksAReplacedCacheFirst) {
    auto cache = std::make_shared<ShellImageCache>();
    URLCache::setSharedURLCache(cache);
    auto pic = request("/pic.png", URLRequestCachePolicy::UseProtocolCachePolicy);

    std::shared_ptr<const URLResponse> r;
    EXPECT_EQ(stringFromData(*URLConnection::sendSynchronousRequest(pic, &r)), "PNG!");
    EXPECT_EQ(r->MIMEType(), "image/png");
    EXPECT_EQ(stringFromData(*dataWithContentsOfURL(pic.URL)), "PNG!");

    std::atomic<int> done{0};
    std::string queued, sessioned;
    URLConnection::sendAsynchronousRequest(pic, std::make_shared<OperationQueue>(), [&](auto, auto data, auto) {
        queued = stringFromData(*data);
        ++done;
    });
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    session->dataTaskWithRequest(pic, [&](auto data, auto, auto) {
        sessioned = stringFromData(*data);
        ++done;
    })->resume();
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return done == 2; }, kCacheTimeout));
    EXPECT_EQ(queued, "PNG!");
    EXPECT_EQ(sessioned, "PNG!");
    EXPECT_EQ(server.requestCount(), 0u);

    // Reloading skips the cache; a miss goes to the network.
    auto reload = request("/pic.png", URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    int before = cache->asked;
    EXPECT_EQ(stringFromData(*URLConnection::sendSynchronousRequest(reload)), "from network");
    EXPECT_EQ(cache->asked, before);
    EXPECT_EQ(stringFromData(*URLConnection::sendSynchronousRequest(request("/page", URLRequestCachePolicy::UseProtocolCachePolicy))), "page");
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(SharedCacheTest, CacheOnlyLoadsFailWithoutAnEntry) {
    URLCache::setSharedURLCache(std::make_shared<URLCache>(1 << 20, 0));
    auto cacheOnly = request("/page", URLRequestCachePolicy::ReturnCacheDataDontLoad);
    Error error;
    EXPECT_FALSE(URLConnection::sendSynchronousRequest(cacheOnly, nullptr, &error));
    EXPECT_EQ(error.code, URLError::ResourceUnavailable);
    EXPECT_EQ(server.requestCount(), 0u);

    // A fresh response is kept after its load and then answers from memory.
    ASSERT_TRUE(URLConnection::sendSynchronousRequest(request("/page", URLRequestCachePolicy::UseProtocolCachePolicy)));
    auto data = URLConnection::sendSynchronousRequest(cacheOnly, nullptr, &error);
    ASSERT_TRUE(data) << error.description();
    EXPECT_EQ(stringFromData(*data), "page");
    EXPECT_TRUE(URLConnection::sendSynchronousRequest(request("/page", URLRequestCachePolicy::UseProtocolCachePolicy)));
    EXPECT_EQ(server.requestCount(), 1u);
}

// Refuses to have anything cached.
class NoCaching : public URLConnectionDelegate {
public:
    std::atomic<bool> done{false}, asked{false};
    std::shared_ptr<CachedURLResponse> willCacheResponse(const std::shared_ptr<URLConnection>&,
                                                         const std::shared_ptr<CachedURLResponse>& proposed) override {
        asked = proposed && stringFromData(proposed->data()) == "page";
        return nullptr;
    }
    void connectionDidFinishLoading(const std::shared_ptr<URLConnection>&) override { done = true; }
};

TEST_F(SharedCacheTest, ConnectionDelegatesMayRefuseCaching) {
    auto cache = std::make_shared<URLCache>(1 << 20, 0);
    URLCache::setSharedURLCache(cache);
    auto delegate = std::make_shared<NoCaching>();
    URLConnection::create(request("/page", URLRequestCachePolicy::UseProtocolCachePolicy), delegate);
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return delegate->done.load(); }, kCacheTimeout));
    EXPECT_TRUE(delegate->asked);
    EXPECT_EQ(cache->currentMemoryUsage(), 0u);
}

}  // namespace
