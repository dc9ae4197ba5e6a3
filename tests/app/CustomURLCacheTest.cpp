// The image cache: which lookups it answers, the background fill from a real
// loopback server into the sandbox's caches folder, expiry, failures and removal.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/CustomURLCache.h"
#include "app/Util.h"
#include "app/iOSMD5.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/core/URL.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/net/Reachability.h"
#include "platform/net/URLConnection.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestServer.h"

using namespace platform;

using namespace tovaran;
using testsupport::TestServer;

namespace {

using testsupport::Gate;

constexpr double kCacheTimeout = 30.0;
// The eight-byte PNG signature plus eleven characters of text, 19 bytes in all. The held JPEG
// route serves it too, so tests compare bytes and never decode a picture.
const std::string kBody = std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes";


// Gives each test its own sandbox, loopback server and captured log. The sandbox, log sink, clock,
// shared cache and network state are process-wide, so TearDown has to put them back for the next
// test. cache_ stays null until makeCache runs, and lookup and waitForFills dereference it
// unchecked, so a test calls makeCache first.
class CustomURLCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_ = Sandbox::createTemporary();
        ASSERT_TRUE(sandbox_);
        // Made current before any cache exists, because makeCache gives no disk path and the cache
        // then works in the current sandbox's caches directory.
        Sandbox::setCurrent(sandbox_);
        // The sink can be called while a test reads the log, hence the lock, and the line is
        // copied because a string_view does not own its text. The lambda captures this, so it must
        // be unset before the fixture goes away.
        setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex_);
            log_.emplace_back(line);
        });
        server_.route("GET", "/img/*", [this](const TestServer::Request& request) {
            // Whether the cache had entered the fetch when its request came.
            if (cache_) {
                // The table is read before logMutex_ is taken: the log sink locks the same mutex,
                // so a line logged inside that call would otherwise deadlock.
                const bool entered = cache_->responseDictionary().count(server_.url(request.target)) == 1;
                std::lock_guard lock(logMutex_);
                enteredWhenSent_.push_back(entered);
            }
            return TestServer::Response{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = kBody};
        });
        // Blocks the answer until a test opens the gate, which keeps a fetch in flight for as long
        // as the test needs to look at it.
        server_.route("GET", "/held/*", [this](const TestServer::Request&) {
            gate_.wait();
            return TestServer::Response{.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body = kBody};
        });
        server_.start();
    }

    void TearDown() override {
        // The gate opens first, because a handler still waiting on it would keep its fill from
        // ending and waitForFills would run into its time limit. The fills then end before the
        // server, clock and sandbox they use are taken away.
        gate_.open();
        // A failed ASSERT in SetUp skips the test body but still runs TearDown, and cache_ is null
        // then.
        if (cache_) waitForFills();
        server_.stop();
        Reachability::setNetworkState(Reachability::NetworkState::WiFi);
        URLCache::setSharedURLCache(nullptr);
        Clock::setCurrent(nullptr);
        setLogSink(nullptr);
        Sandbox::setCurrent(nullptr);
    }

    // A cacheTime of 0 means entries do not expire; any test about expiry passes its own number of
    // seconds.
    CustomURLCache& makeCache(int64_t cacheTime = 0) {
        cache_ = std::make_shared<CustomURLCache>(512000, 10000000, std::nullopt, cacheTime);
        return *cache_;
    }

    // Null means a miss. A lookup is not a pure query: a miss on a GET for a PNG or JPEG URL also
    // starts the background fill, so a test that expects nothing to be fetched has to count its
    // lookups.
    std::shared_ptr<CachedURLResponse> lookup(const std::string& url, const std::string& method = "GET") {
        URLRequest request(URL::create(url));
        request.HTTPMethod = method;
        return cache_->cachedResponseForRequest(request);
    }

    // Every background fill has ended (the URL leaves the table once its files are written).
    void waitForFills() {
        // Passes at once when no fill is running, so it relies on the lookup having entered its
        // URL before returning. ASSERT_TRUE leaves only this helper on a time-out: the test is
        // marked failed, but its body goes on.
        ASSERT_TRUE(RunLoop::main()->runUntil([&] { return cache_->responseDictionary().empty(); }, kCacheTimeout));
    }

    // Put together without asking the cache, since cacheFilePath creates the folder as a side
    // effect and would spoil the checks that it is absent.
    std::string folder() const { return sandbox_->cachesDirectory() + "/URLCACHE"; }
    std::string dataPath(const std::string& url) const { return folder() + "/" + Util::md5Hash(url); }
    // The suffix is hashed together with the URL, not appended to the digest, so the two file
    // names of one entry have nothing visible in common.
    std::string infoPath(const std::string& url) const { return folder() + "/" + Util::md5Hash(url + "-otherInfo"); }
    bool exists(const std::string& path) const { return FileManager::defaultManager().fileExistsAtPath(path); }

    // Matches whole lines exactly, trailing spaces included. The log is not cleared during a test,
    // so a match may come from an earlier step.
    bool logged(const std::string& line) {
        std::lock_guard lock(logMutex_);
        for (const auto& l : log_)
            if (l == line) return true;
        return false;
    }

    std::shared_ptr<Sandbox> sandbox_;
    TestServer server_;
    Gate gate_;
    std::shared_ptr<CustomURLCache> cache_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
    std::vector<bool> enteredWhenSent_;  // under logMutex_
};

TEST_F(CustomURLCacheTest, DigestsAndFileNames) {
    // Standard MD5 test inputs. Entries are found again by these digests, so a change in the hash
    // or in its lower-case hex form would orphan the files already stored.
    EXPECT_EQ(Util::md5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Util::md5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Util::md5Hash("商品"), Digest::md5Hex("商品"));
    // The text as a C string: the digest stops at a NUL character.
    EXPECT_EQ(Util::md5Hash(std::string("abc\0def", 7)), Util::md5Hash("abc"));
    EXPECT_EQ(Util::sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    for (const char* text : {"", "abc", "http://h/a.png?x=1", "商品分类"})
        EXPECT_EQ(iOSMD5::md5(text), Util::md5Hash(text));

    auto& cache = makeCache();
    const std::string url = "http://h/a.png";
    EXPECT_EQ(cache.cacheFolder(), "URLCACHE");
    EXPECT_EQ(cache.diskPath(), sandbox_->cachesDirectory());
    EXPECT_EQ(cache.cacheRequestFileName(url), Util::md5Hash(url));
    EXPECT_EQ(cache.cacheRequestOtherInfoFileName(url), Util::md5Hash("http://h/a.png-otherInfo"));
    // Has to come before the cacheFilePath call: working out names leaves the disk alone, while
    // asking for a path creates the folder.
    EXPECT_FALSE(exists(folder()));
    EXPECT_EQ(cache.cacheFilePath("f"), folder() + "/f");
    bool isDirectory = false;
    EXPECT_TRUE(FileManager::defaultManager().fileExistsAtPath(folder(), &isDirectory) && isDirectory);

    // A directory of one's own.
    CustomURLCache elsewhere(0, 0, sandbox_->homeDirectory() + "/own", 0);
    EXPECT_EQ(elsewhere.cacheFilePath("f"), sandbox_->homeDirectory() + "/own/URLCACHE/f");
}

TEST_F(CustomURLCacheTest, OnlyImageGetsAreFetchedAndKept) {
    auto& cache = makeCache();
    // The platform cache underneath holds a fresh entry for a page: GET still gets nothing.
    const std::string page = server_.url("/img/page.html");
    // Stored with a ten-minute lifetime, so the later miss for this page cannot be put down to the
    // entry having gone stale.
    cache.storeCachedResponse(
        std::make_shared<CachedURLResponse>(
            HTTPURLResponse::create(URL::create(page), 200, "HTTP/1.1", {{"Cache-Control", "max-age=600"}}),
            dataFromString("page")),
        URLRequest(URL::create(page)));

    // The kept column says whether a lookup should lead to a stored image. The extension is
    // matched with case, so a.JPG is passed over, and the query counts as part of the URL, so
    // show?file=d.png is fetched although its path has no extension.
    struct Case {
        const char* name;
        std::string path;
        std::string method;
        bool kept;
    } cases[] = {
        {"gif", "/img/a.gif", "GET", false},
        {"upper-case JPG", "/img/a.JPG", "GET", false},
        {"page in the platform cache", "/img/page.html", "GET", false},
        {"POST of an image", "/img/b.png", "POST", false},
        {"jpg", "/img/c.jpg", "GET", true},
        {"png in the query", "/img/show?file=d.png", "GET", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = server_.url(c.path);
        EXPECT_FALSE(lookup(url, c.method));
        // Only a fetch is entered (a fetch may be over already).
        if (!c.kept) EXPECT_EQ(cache.responseDictionary().count(url), 0u);
        waitForFills();
        EXPECT_EQ(exists(dataPath(url)), c.kept);
        EXPECT_EQ(exists(infoPath(url)), c.kept);
        if (c.kept) {
            auto data = readFile(dataPath(url));
            ASSERT_TRUE(data);
            EXPECT_EQ(stringFromData(*data), kBody);
        }
    }
    // Six lookups, of which only c.jpg and d.png may reach the server. The POST and the skipped
    // URLs would raise the count if they were sent.
    EXPECT_EQ(server_.requestCount(), 2u);
    // Each fetch was entered before it was sent.
    std::lock_guard lock(logMutex_);
    EXPECT_EQ(enteredWhenSent_, (std::vector<bool>{true, true}));
}

TEST_F(CustomURLCacheTest, OneFetchPerURLThenAnswersFromTheFolder) {
    auto& cache = makeCache();
    const std::string url = server_.url("/held/one.jpg");
    // The gate is shut, so the second lookup meets the first one's fetch still in flight and must
    // not start another.
    EXPECT_FALSE(lookup(url));
    EXPECT_FALSE(lookup(url));
    // Waits until the request has arrived, so the checks below see a fetch that is truly under
    // way: its URL is in the table and no data file is on disk yet.
    ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(30)));
    EXPECT_EQ(cache.responseDictionary(), (Value::Dictionary{{url, Value(true)}}));
    EXPECT_FALSE(exists(dataPath(url)));

    gate_.open();
    waitForFills();
    EXPECT_TRUE(logged("get request ... "));
    EXPECT_EQ(server_.requestCount(), 1u);

    auto cached = lookup(url);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(logged("data from cache ..."));
    EXPECT_EQ(stringFromData(cached->data()), kBody);
    // The response is rebuilt from the two files: the MIME type comes from the record and the
    // expected length equals the size of the stored data.
    ASSERT_TRUE(cached->response());
    EXPECT_EQ(cached->response()->URL()->absoluteString(), url);
    EXPECT_EQ(cached->response()->MIMEType(), "image/jpeg");
    EXPECT_EQ(cached->response()->textEncodingName(), std::nullopt);
    EXPECT_EQ(cached->response()->expectedContentLength(), int64_t(kBody.size()));
    EXPECT_EQ(server_.requestCount(), 1u);
}

// Eight threads run 25 rounds over four URLs, 800 lookups in all, and must cause just four
// requests. The shut gate makes the result certain: no fill can finish during the run, so each
// lookup has to miss.
TEST_F(CustomURLCacheTest, ConcurrentLookupsStartOneFetchPerURL) {
    makeCache();
    std::vector<std::string> urls;
    for (int i = 0; i < 4; ++i) urls.push_back(server_.url(stringWithFormat("/held/%d.png", i)));
    std::atomic<int> answers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 25; ++round)
                for (const auto& url : urls)
                    if (lookup(url)) ++answers;
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(server_.waitForRequests(urls.size(), std::chrono::seconds(30)));
    gate_.open();
    waitForFills();
    EXPECT_EQ(answers.load(), 0);
    // Counted per path, so that a doubled fetch of one URL cannot hide behind a missing fetch of
    // another.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(server_.requestCount(stringWithFormat("/held/%d.png", i)), 1u);
    for (const auto& url : urls) EXPECT_TRUE(lookup(url));
}

TEST_F(CustomURLCacheTest, InfoRecordKeys) {
    // A quarter second is exact in binary, so the stamp prints as 1700000000.250000 with no
    // rounding in its six decimals. It also shows that the record keeps fractions of a second.
    auto clock = std::make_shared<ManualClock>(Date::fromUnixTime(1700000000.25));
    Clock::setCurrent(clock);
    makeCache();
    // Each record is compared as a whole, so an extra key fails as surely as a missing one. A
    // Content-Type with a charset is split into two keys, and a header that was not sent leaves
    // its keys out instead of storing empty text.
    struct Case {
        const char* path;
        TestServer::Headers headers;
        Value::Dictionary record;
    } cases[] = {
        {"/typed/a.png",
         {{"Content-Type", "image/png; charset=utf-8"}},
         {{"time", Value("1700000000.250000")},
          {"MIMEType", Value("image/png")},
          {"textEncodingName", Value("utf-8")}}},
        {"/typed/b.png",
         {{"Content-Type", "image/png"}},
         {{"time", Value("1700000000.250000")}, {"MIMEType", Value("image/png")}}},
        {"/typed/c.png", {}, {{"time", Value("1700000000.250000")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        server_.route("GET", c.path, {.status = 200, .headers = c.headers, .body = kBody});
        const std::string url = server_.url(c.path);
        EXPECT_FALSE(lookup(url));
        waitForFills();
        PropertyListFormat format{};
        auto record = PropertyList::readFile(infoPath(url), &format);
        ASSERT_TRUE(record);
        EXPECT_EQ(format, PropertyListFormat::XML);
        EXPECT_EQ(*record, Value(c.record));
        auto cached = lookup(url);
        ASSERT_TRUE(cached);
        // Turns a key missing from the expected record into nullopt, which is what the rebuilt
        // response must report for it.
        auto text = [&](const char* key) -> std::optional<std::string> {
            if (auto it = c.record.find(key); it != c.record.end()) return *it->second.asString();
            return std::nullopt;
        };
        EXPECT_EQ(cached->response()->MIMEType(), text("MIMEType"));
        EXPECT_EQ(cached->response()->textEncodingName(), text("textEncodingName"));
    }
}

TEST_F(CustomURLCacheTest, EntriesExpireAfterTheCacheTime) {
    auto clock = std::make_shared<ManualClock>(Date::fromUnixTime(1700000000));
    Clock::setCurrent(clock);
    auto& cache = makeCache(60);
    const std::string url = server_.url("/img/expiring.png");
    EXPECT_FALSE(lookup(url));
    waitForFills();
    ASSERT_TRUE(exists(dataPath(url)));

    // The limit is inclusive: with a cache time of 60, an entry aged exactly 60 seconds is still
    // served, and at 61 it counts as expired.
    clock->advance(60);
    EXPECT_TRUE(lookup(url));
    clock->advance(1);
    // An expired entry is not handed out while its replacement loads; this lookup returns nothing
    // and starts the second request.
    EXPECT_FALSE(lookup(url));
    EXPECT_TRUE(logged("cache expire ... "));
    waitForFills();
    EXPECT_EQ(server_.requestCount(), 2u);
    // Fetched again, stamped with the time of the lookup that found it expired.
    auto record = PropertyList::readFile(infoPath(url));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["time"], Value("1700000061.000000"));
    EXPECT_TRUE(lookup(url));

    // A data file without its record reads as stamped at 0: expired with a
    // cache time, an entry without MIME type for ever without one.
    ASSERT_TRUE(FileManager::defaultManager().removeItemAtPath(infoPath(url)));
    // Expiry is switched off before the lookup, which would otherwise find the entry expired and
    // fetch it again, writing a new record.
    cache.setCacheTime(0);
    clock->advance(10 * 365 * 86400.0);
    auto bare = lookup(url);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->response()->MIMEType(), std::nullopt);
    EXPECT_EQ(stringFromData(bare->data()), kBody);
    cache.setCacheTime(60);
    EXPECT_FALSE(lookup(url));
    waitForFills();
    EXPECT_EQ(server_.requestCount(), 3u);
}

TEST_F(CustomURLCacheTest, FailedFetchesLeaveNothing) {
    makeCache();
    server_.route("GET", "/fail/dropped.png", {.closeWithoutAnswer = true});
    server_.route("GET", "/fail/broken.png",
                  {.status = 500, .headers = {{"Content-Type", "text/html"}}, .body = "<h1>oops</h1>"});
    struct Case {
        const char* name;
        std::string path;
        bool networkDown;
        bool reachesServer;
    } cases[] = {
        {"no network", "/img/offline.png", true, false},
        {"404", "/fail/missing.png", false, true},
        {"500", "/fail/broken.png", false, true},
        {"dropped connection", "/fail/dropped.png", false, true},
    };
    // Nothing is registered for missing.png, so that case rests on the server's answer to an
    // unknown path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = server_.url(c.path);
        // Set anew for each case, so that the offline state of the first does not carry over to
        // the others.
        Reachability::setNetworkState(c.networkDown ? Reachability::NetworkState::None
                                                    : Reachability::NetworkState::WiFi);
        EXPECT_FALSE(lookup(url));
        waitForFills();
        EXPECT_FALSE(exists(dataPath(url)));
        EXPECT_FALSE(exists(infoPath(url)));
        EXPECT_TRUE(logged("not cached: " + url));
        // Still a miss: the next lookup fetches again.
        const size_t before = server_.requestCount(c.path);
        EXPECT_FALSE(lookup(url));
        waitForFills();
        // Asks only for more requests than before, not for exactly one more. In the offline case
        // the count stays at 0, as the fetch must fail without contacting the server.
        if (c.reachesServer)
            EXPECT_GT(server_.requestCount(c.path), before);
        else
            EXPECT_EQ(server_.requestCount(c.path), 0u);
    }
    bool errorLogged = false;
    {
        std::lock_guard lock(logMutex_);
        // One line has to satisfy both conditions; rfind with position 0 serves as a test for the
        // prefix.
        for (const auto& line : log_)
            errorLogged |= line.rfind("error : ", 0) == 0 && line.find("-1009") != std::string::npos;
    }
    EXPECT_TRUE(errorLogged);
}

// A fetch takes an image of at most its bound, refusing a longer one before
// it is collected, and ends at its total time-out by the device clock
// however steadily an image trickles in: a refused or timed-out fetch leaves
// nothing, as any failed fetch does.
TEST_F(CustomURLCacheTest, FetchesAreBoundedInSizeAndTime) {
    const size_t bound = size_t(kImageCacheFetchMaxSize);
    const auto image = [](size_t size) {
        return TestServer::Response{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = std::string(size, 'i')};
    };
    struct Case {
        const char* name;
        TestServer::Response response;
        bool trickles;
        bool kept;
    };
    Case cases[] = {
        {"at the bound", image(bound), false, true},
        {"a byte past the bound", image(bound + 1), false, false},
        {"a byte past the bound without a length", image(bound + 1), false, false},
        {"trickled", image(4000), true, false},
    };
    // Chunked framing declares no length, so the fetch can refuse this body only by counting the
    // bytes as they arrive.
    cases[2].response.framing = TestServer::Framing::chunked;
    // One byte every 20 ms: never idle, done in some 80 seconds.
    cases[3].response.framing = TestServer::Framing::chunked;
    cases[3].response.chunkSize = 1;
    cases[3].response.chunkDelay = 0.02;
    // This clock moves only when told to, so slow transfers of the large bodies cannot trip the
    // total time-out; only the jump in the trickled case does.
    auto clock = std::make_shared<ManualClock>(Date::fromUnixTime(1700000000));
    Clock::setCurrent(clock);
    makeCache();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A path per case, /bounded/0.png to /bounded/3.png, keeps one case from being answered
        // with another's stored image.
        const std::string path = "/bounded/" + std::to_string(n++) + ".png";
        server_.route("GET", path, c.response);
        const std::string url = server_.url(path);
        EXPECT_FALSE(lookup(url));
        if (c.trickles) {
            // The request must have arrived before the clock jumps, or the jump would not count
            // against a fetch that had yet to begin.
            ASSERT_TRUE(RunLoop::main()->runUntil([&] { return server_.requestCount(path) == 1; }, kCacheTimeout));
            clock->advance(kImageCacheFetchTotalTimeout + 1);
        }
        // For the trickled case this wait is a check in itself: the whole body needs about 80
        // seconds and the wait allows 30, so the fill can end in time only if it is cut off.
        waitForFills();
        EXPECT_EQ(exists(dataPath(url)), c.kept);
        if (c.kept) EXPECT_EQ(std::filesystem::file_size(dataPath(url)), bound);
    }
}

TEST_F(CustomURLCacheTest, RemovingEntries) {
    auto& cache = makeCache();
    const std::string a = server_.url("/img/a.png"), b = server_.url("/img/b.png");
    lookup(a);
    lookup(b);
    waitForFills();
    ASSERT_TRUE(exists(dataPath(a)) && exists(dataPath(b)));

    cache.removeCachedResponseForRequest(URLRequest(URL::create(a)));
    EXPECT_FALSE(exists(dataPath(a)));
    EXPECT_FALSE(exists(infoPath(a)));
    // The neighbouring entry survives the removal of a, and this hit sends no request, which the
    // final count depends on.
    EXPECT_TRUE(lookup(b));

    // Removes the folder itself and not just its files. The next lookup is a miss that creates the
    // folder again before it returns.
    cache.removeAllCachedResponses();
    EXPECT_FALSE(exists(folder()));
    EXPECT_FALSE(lookup(b));
    EXPECT_TRUE(exists(folder()));
    waitForFills();
    EXPECT_TRUE(lookup(b));
    // One request for the first fill and one for the refill after everything was removed.
    EXPECT_EQ(server_.requestCount("/img/b.png"), 2u);
}

TEST_F(CustomURLCacheTest, AsTheSharedCacheOfRealLoads) {
    makeCache();
    URLCache::setSharedURLCache(cache_);
    const std::string url = server_.url("/img/shared.png");
    // Returns an empty string on failure, so the comparison with kBody fails as well, after the
    // error has been reported.
    auto load = [&] {
        std::shared_ptr<const URLResponse> response;
        Error error;
        auto data = URLConnection::sendSynchronousRequest(URLRequest(URL::create(url)), &response, &error);
        EXPECT_TRUE(data) << error.description();
        return data ? stringFromData(*data) : std::string();
    };
    // The first load goes to the network itself while the fill fetches the image too.
    EXPECT_EQ(load(), kBody);
    waitForFills();
    EXPECT_EQ(server_.requestCount(), 2u);
    EXPECT_EQ(load(), kBody);
    // Still two requests, one from the first load and one from its fill, so the second load was
    // answered from the cache folder.
    EXPECT_EQ(server_.requestCount(), 2u);
}

}  // namespace
