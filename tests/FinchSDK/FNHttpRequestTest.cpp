/*
 * Checks the SDK's HTTP requests from both ends: the bytes a local TestServer logged, and what the
 * caller was told. A case typically routes a reply, starts a request in the delegate form
 * (RequestRecordingDelegate) or the queue form (Completion), pumps with runUntil until the
 * recorder shows the end, then reads the server's log by position. The fixture owns the device app
 * and the server. It also resets process-wide state that would leak from one case into the next:
 * cookies, shared URL cache, log sink, clock, debug mode and aid status. Expected signatures and
 * multipart readings are worked out independently, by expectedSign and by Python's email parser.
 */
#include "FinchSDK/FNHttpRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNAidManager.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/graphics/Image.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/URLCache.h"
#include "platform/threads/OperationQueue.h"
#include "tests/FinchSDK/FNTestAppKey.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace finch;

using platform::Data;
using platform::Value;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

using finchtest::kFinchKey;
// Held as a std::string so that "--" + kBoundary concatenates in the expected bodies.
const std::string kBoundary = kFNHttpRequestBoundary;

// What a delegate heard, in order.
class RequestRecordingDelegate : public FNHttpRequestDelegate {
public:
    // One short word per callback; ended() looks at the last one, and cases compare the whole list
    // to check order and that nothing extra was heard.
    std::vector<std::string> events;
    // None both before the text callback and when that callback brought no text; only events tells
    // the two apart.
    std::optional<std::string> text;
    Data bytes;
    std::optional<platform::Error> error;
    // Stays 0 when no HTTP response was heard, as after a transport failure.
    int64_t status = 0;
    // A strong reference: while it is set the request cannot be destroyed, so the lifetime case
    // resets it before expecting the request to go.
    std::shared_ptr<FNHttpRequest> seen;

    void didReceiveResponse(const std::shared_ptr<FNHttpRequest>& request,
                            const std::shared_ptr<const platform::URLResponse>& response) override {
        events.push_back("response");
        seen = request;
        if (auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response))
            status = http->statusCode();
    }
    void didFailWithError(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& e) override {
        events.push_back("fail");
        seen = request;
        error = e;
    }
    void didFinishLoadingWithResult(const std::shared_ptr<FNHttpRequest>& request,
                                    const std::optional<std::string>& result) override {
        events.push_back("text");
        seen = request;
        text = result;
    }
    void didFinishLoadingWithDataResult(const std::shared_ptr<FNHttpRequest>& request, const Data& result) override {
        events.push_back("data");
        seen = request;
        bytes = result;
    }
    // All four optional callbacks are claimed, so one that is missing from events was not made,
    // rather than declined here.
    bool respondsToDidReceiveResponse() const override { return true; }
    bool respondsToDidFailWithError() const override { return true; }
    bool respondsToDidFinishLoadingWithResult() const override { return true; }
    bool respondsToDidFinishLoadingWithDataResult() const override { return true; }

    // "data" is no end, because a finished load still gives its text after its bytes. A wait that
    // stopped there would miss the last event.
    bool ended() const { return !events.empty() && (events.back() == "text" || events.back() == "fail"); }
};

// What a queue-form completion got.
struct Completion {
    // A plain bool, so the handler has to run on the thread that polls it. The case with a queue
    // of its own uses atomics instead of this struct.
    bool ran = false;
    std::shared_ptr<FNHttpRequest> request;
    std::optional<Value> result;
    std::optional<platform::Error> error;

    // The handler captures this, so the Completion has to stay where it is until the handler ran;
    // runQueueForm waits first and only then returns it by value.
    FNHttpRequest::CompletionHandler handler() {
        return [this](const std::shared_ptr<FNHttpRequest>& r, const std::optional<Value>& v,
                      const std::optional<platform::Error>& e) {
            ran = true;
            request = r;
            result = v;
            error = e;
        };
    }
};

std::string textOf(const Data& data) { return {data.begin(), data.end()}; }
// A literal passes through string_view and so ends at its first NUL. Data with zero bytes has to
// be written as a list, as in the multipart case.
Data bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::shared_ptr<const platform::Image> smallImage() {
    // Four pixels of four bytes: red, green and blue opaque, then white at alpha 128, which makes
    // the 16 bytes a 2 by 2 image needs.
    std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    return platform::Image::create(2, 2, rgba);
}

// The oauth_sign of the signing steps, computed here on the platform's digest.
std::string expectedSign(const std::optional<std::string>& aid, const std::string& token, const std::string& appKey,
                         const std::string& timestamp) {
    // The parts are joined without separators, and a missing aid adds nothing, so the text then
    // starts with the token.
    const std::string signing = (aid ? *aid : std::string()) + token + appKey + "kqefc7620fo4e8x9" + timestamp;
    const std::string d1 = platform::Digest::md5Hex(signing);
    // The last six hex digits of the 32. They are both the start of the sign and the input of the
    // second digest.
    const std::string s6 = d1.substr(d1.size() - 6);
    // The second digest covers ten characters: for an s6 of "a1b2c3" that is "a1b2c3a1b2".
    const std::string d2 = platform::Digest::md5Hex(s6 + s6.substr(0, 4));
    // Six digits plus the last digit of the second digest make the seven characters the signing
    // case expects.
    return s6 + d2.back();
}

// A cache that counts what loads ask of it and give it, and answers every
// request with a stale-proof entry.
class CountingCache : public platform::URLCache {
public:
    CountingCache() : URLCache(1 << 20, 0) {}
    // Atomic, so that loads may count from other threads while the test reads.
    std::atomic<int> asked{0}, stored{0};
    std::shared_ptr<platform::CachedURLResponse> cachedResponseForRequest(
        const platform::URLRequest& request) override {
        // The entry's body says "cache" where the routed server reply says "server", so a load
        // that used it would show in the result as well as in this count.
        ++asked;
        auto response =
            platform::HTTPURLResponse::create(request.URL, 200, "HTTP/1.1", {{"Content-Type", "application/json"}});
        return std::make_shared<platform::CachedURLResponse>(response, bytesOf(R"({"from":"cache"})"));
    }
    void storeCachedResponse(const std::shared_ptr<platform::CachedURLResponse>&,
                             const platform::URLRequest&) override {
        // Only counted: nothing reaches the base class, so the cache keeps no entry.
        ++stored;
    }
};

class FNHttpRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cookie store is shared by the whole process, so a cookie left by earlier code would
        // show up in the Cookie headers and cookie lists compared here.
        platform::HTTPCookieStorage::sharedHTTPCookieStorage()->removeAllCookies();
        // Signing without a stored aid would start the SDK's install-id fetch,
        // whose end cleans the guest cookies: the shared keeper counts as
        // knowing one while these requests are signed.
        sharedAidStatus = FNAidManager::sharedInstance()->aidStatus.exchange(kFNAidStatusKnown);
        // The default answer for any method and path. A case that routes a path of its own gets
        // that reply there instead.
        server.route("*", "/*", {.body = R"({"ok":1})"});
        server.start();
    }
    void TearDown() override {
        // Puts back the status that SetUp swapped out, so the shared keeper leaves the case as it
        // entered it.
        FNAidManager::sharedInstance()->aidStatus = sharedAidStatus;
        platform::HTTPCookieStorage::sharedHTTPCookieStorage()->removeAllCookies();
        platform::URLCache::setSharedURLCache(nullptr);
        FinchSDK::enableDebugMode(false);
        // A sink may refer to a local of the test body, as the traced GET's does, so it must not
        // stay installed for later log lines.
        platform::setLogSink(nullptr);
        // A manual clock moves only when a test advances it. Left installed, it would freeze time
        // for the cases that follow.
        platform::Clock::setCurrent(nullptr);
    }

    int64_t sharedAidStatus = kFNAidStatusNone;

    // None is written as a null Value, after which requests carry no aid. The defaults outlast one
    // request, so a loop has to store the aid of each case anew.
    static void storeAid(const std::optional<std::string>& aid) {
        platform::UserDefaults::standardUserDefaults()->setObject(aid ? Value(*aid) : Value(), "FINCHSDKAID");
    }
    // The one request the server got after `before` requests.
    TestServer::Request waitForRequest(size_t count = 1) {
        // count is a one-based position in the server's whole log, so loops pass ++count: asking
        // for 1 again would return the first case's request. If the request never came, at()
        // throws instead of reading past the log.
        EXPECT_TRUE(server.waitForRequests(count, std::chrono::seconds(30)));
        return server.requests().at(count - 1);
    }
    // Runs a queue-form request to the end.
    Completion runQueueForm(
        const std::function<std::shared_ptr<FNHttpRequest>(FNHttpRequest::CompletionHandler)>& make) {
        Completion completion;
        // The returned request is dropped at once; the running load keeps it alive until the
        // completion was called.
        make(completion.handler());
        EXPECT_TRUE(runUntil([&] { return completion.ran; }));
        return completion;
    }
    void runDelegateForm(const std::shared_ptr<RequestRecordingDelegate>& delegate) {
        // Only waits: the caller has to have started the request with this delegate already.
        EXPECT_TRUE(runUntil([&] { return delegate->ended(); }));
    }

    // Declared before server, so it is built first and destroyed last, and the server's whole life
    // falls inside the app's.
    testsupport::AppOnDevice app{"com.tovaran.seller", {std::string("fn") + kFinchKey}};
    TestServer server;
};

// ---------------------------------------------------------------------------
// Signing
// ---------------------------------------------------------------------------

// The registered key lives for the rest of the process, with no way back:
// each case of this suite runs in a process of its own, so no key was
// registered before it.
class FNHttpRequestUnregisteredTest : public FNHttpRequestTest {};
TOVARAN_EACH_CASE_APART(FNHttpRequestUnregisteredTest);

TEST_F(FNHttpRequestUnregisteredTest, WithoutARegisteredKeyTheRequestGoesOutUnsigned) {
    // Guards the premise: with a key already registered, the missing sign below would prove
    // nothing.
    ASSERT_FALSE(FinchSDK::registeredAppKey());
    storeAid("AID9");
    runQueueForm([&](auto handler) {
        return FNHttpRequest::requestWithURL(server.url("/api"), "GET", {{"access_token", "T"}}, nullptr, handler);
    });
    auto seen = waitForRequest();
    EXPECT_EQ(seen.queryValue("aid"), "AID9");
    EXPECT_FALSE(seen.queryValue("oauth_timestamp").empty());
    // The raw target is searched because queryValue returns a string, which cannot tell a missing
    // name from an empty value. The aid and the timestamp do not depend on a key; only the sign
    // does.
    EXPECT_EQ(seen.target.find("oauth_sign"), std::string::npos);
}

TEST_F(FNHttpRequestTest, SignedRequestsCarryAidTimestampAndTheSignOfTheirToken) {
    ASSERT_TRUE(FinchSDK::registerApp(kFinchKey));
    // Each row changes one input of the sign. A refresh token takes precedence over an access
    // token, a missing aid shortens the signed text but does not prevent signing, and a token
    // given as bytes counts as no token.
    const struct {
        const char* name;
        std::optional<std::string> aid;
        FNHttpParams params;
        std::optional<std::string> signedWith;  // the token of the sign; none: no sign
    } cases[] = {
        {"aid and access token", "AID-1", {{"access_token", "tok"}, {"q", "x"}}, "tok"},
        {"no aid: three parts before the salt", std::nullopt, {{"access_token", "tok"}}, "tok"},
        {"refresh token wins", "AID-1", {{"access_token", "acc"}, {"refresh_token", "ref"}}, "ref"},
        {"refresh token alone", std::nullopt, {{"refresh_token", "ref"}}, "ref"},
        {"no token: no sign", "AID-1", {{"q", "x"}}, std::nullopt},
        {"a token that is no text does not sign", "AID-1", {{"access_token", bytesOf("tok")}}, std::nullopt},
    };
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeAid(c.aid);
        // The request stamps whole seconds at some moment during the call, so the time is read on
        // both sides. If the second turns from 1700000000 to 1700000001 meanwhile, either stamp is
        // accepted.
        const int64_t before = int64_t(platform::Date::now().timeIntervalSince1970());
        runQueueForm([&](auto handler) {
            return FNHttpRequest::requestWithURL(server.url("/api"), "get", c.params, nullptr, handler);
        });
        const int64_t after = int64_t(platform::Date::now().timeIntervalSince1970());
        auto seen = waitForRequest(++count);
        EXPECT_EQ(seen.method, "GET");
        const std::string timestamp = seen.queryValue("oauth_timestamp");
        ASSERT_FALSE(timestamp.empty());
        EXPECT_GE(std::stoll(timestamp), before);
        EXPECT_LE(std::stoll(timestamp), after);
        // Compares presence with presence, so an aid that appears without having been stored fails
        // just as a lost one does.
        EXPECT_EQ(seen.target.find("aid=") != std::string::npos, c.aid.has_value());
        if (c.aid) EXPECT_EQ(seen.queryValue("aid"), *c.aid);
        if (c.signedWith) {
            const std::string sign = seen.queryValue("oauth_sign");
            EXPECT_EQ(sign.size(), 7u);
            // Recomputed from the timestamp the request really carried, because the digest covers
            // it; a time read here could be a second off.
            EXPECT_EQ(sign, expectedSign(c.aid, *c.signedWith, kFinchKey, timestamp));
        } else {
            EXPECT_EQ(seen.target.find("oauth_sign"), std::string::npos);
        }
    }
}

// A number under the aid's key is treated as absent, not turned into the text "42", and the signed
// parameters then have no aid entry at all.
TEST_F(FNHttpRequestTest, AStoredAidOfAnotherKindReadsAsNone) {
    platform::UserDefaults::standardUserDefaults()->setObject(Value(42), "FINCHSDKAID");
    EXPECT_EQ(FinchSDK::getFinchAid(), std::nullopt);
    EXPECT_EQ(FNSignRequestParams({}).count("aid"), 0u);
    storeAid("A");
    EXPECT_EQ(FinchSDK::getFinchAid(), "A");
}

// ---------------------------------------------------------------------------
// URL, methods and bodies
// ---------------------------------------------------------------------------

TEST_F(FNHttpRequestTest, SerializedURLs) {
    // The separator is added even when no pair follows: "?" if the URL has no query yet, "&" if it
    // has one. The method makes no difference, since POST rows get a query too.
    const struct {
        const char* name;
        std::string url;
        FNHttpParams params;
        std::string method;
        std::string expected;
    } cases[] = {
        {"no parameters: a bare ?", "http://h/p", {}, "GET", "http://h/p?"},
        {"a query already: a bare &", "http://h/p?a=1", {}, "GET", "http://h/p?a=1&"},
        {"pairs in key order", "http://h/p", {{"b", "2"}, {"a", "1"}}, "GET", "http://h/p?a=1&b=2"},
        {"after a query", "http://h/p?z=0", {{"a", "1"}}, "POST", "http://h/p?z=0&a=1"},
        {"values escaped, keys not",
         "http://h/p",
         {{"k[]", "a b&c=d/é!*'();:@+$,?%#[]~-._"}},
         "GET",
         "http://h/p?k[]=a%20b%26c%3Dd%2F%C3%A9%21%2A%27%28%29%3B%3A%40%2B%24%2C%3F%25%23%5B%5D~-._"},
        {"files left out",
         "http://h/p",
         {{"a", "1"}, {"img", smallImage()}, {"raw", bytesOf("x")}},
         "POST",
         "http://h/p?a=1"},
    };
    // In the escaping row, é is two UTF-8 bytes and becomes %C3%A9, and the value's brackets
    // become %5B%5D while those in the key k[] stay. Of the value's punctuation only ~-._ passes
    // unescaped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FNHttpRequest::serializeURL(c.url, c.params, c.method), c.expected);
    }
    // The composer's own serializeURL returns the URL untouched, so its parameters travel in the
    // body alone.
    EXPECT_EQ(FNComposerHttpRequest::serializeURL("http://h/p", {{"a", "1"}}, "POST"), "http://h/p");
}

TEST_F(FNHttpRequestTest, AFileOnAGetIsLeftOutAndTraced) {
    std::vector<std::string> lines;
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    FinchSDK::enableDebugMode(true);
    auto delegate = std::make_shared<RequestRecordingDelegate>();
    // create adds no timestamp or sign, unlike requestWithURL, so the whole target can be
    // compared.
    FNHttpRequest::create(server.url("/get"), "GET", {{"a", "1"}, {"raw", bytesOf("x")}}, delegate, "t");
    runDelegateForm(delegate);
    EXPECT_EQ(waitForRequest().target, "/get?a=1");
    // The whole log is compared: the trace must come exactly once, and any other line traced
    // meanwhile fails the case.
    EXPECT_EQ(lines, std::vector<std::string>{"can not use GET to upload a file"});
}

TEST_F(FNHttpRequestTest, OnlyLowerCasePostAndGetAreNormalisedAndOnlyPOSTCarriesABody) {
    const struct {
        const char* method;
        const char* sent;
        bool body;
    } cases[] = {
        {"post", "POST", true},        {"get", "GET", false},       {"POST", "POST", true},
        {"OPTIONS", "OPTIONS", false}, {"DELETE", "DELETE", false},
    };
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto delegate = std::make_shared<RequestRecordingDelegate>();
        auto request = FNHttpRequest::create(server.url("/m"), c.method, {{"a", "1"}}, delegate, std::nullopt);
        // The method is normalised when the request is made, before anything is sent, so it can be
        // read from the object at once.
        EXPECT_EQ(request->httpMethod, c.sent);
        runDelegateForm(delegate);
        auto seen = waitForRequest(++count);
        EXPECT_EQ(seen.method, c.sent);
        // Every row finds the parameter in the query, POST included, where the same text is
        // repeated in the body.
        EXPECT_EQ(seen.queryValue("a"), "1");
        EXPECT_EQ(!seen.body.empty(), c.body);
    }
    // Any other spelling is sent as it is: the server does not know "Post".
    auto delegate = std::make_shared<RequestRecordingDelegate>();
    EXPECT_EQ(FNHttpRequest::create(server.url("/m"), "Post", {}, delegate, std::nullopt)->httpMethod, "Post");
    runDelegateForm(delegate);
    // The server's refusal still arrives as an HTTP response, which is why a status was recorded;
    // a transport failure would have left it at 0.
    EXPECT_EQ(delegate->status, 400);
}

TEST_F(FNHttpRequestTest, APostOfTextsCarriesThemInTheQueryAndTheBodyWithoutAMultipartType) {
    auto delegate = std::make_shared<RequestRecordingDelegate>();
    FNHttpRequest::create(server.url("/form"), "POST", {{"b", "two words"}, {"a", "1"}}, delegate, std::nullopt);
    runDelegateForm(delegate);
    auto seen = waitForRequest();
    EXPECT_EQ(seen.target, "/form?a=1&b=two%20words");
    // The type depends on what the parameters hold: with texts only it is this one, and an image
    // or bytes among them changes it to multipart/form-data, as the upload case shows.
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
    const std::string d = "--" + kBoundary + "\r\n";
    // The body opens with a delimiter line and each text is followed by another, so two texts give
    // three such lines, and no close delimiter follows.
    EXPECT_EQ(seen.body, d + "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + d +
                             "Content-Disposition: form-data; name=\"b\"\r\n\r\ntwo words\r\n" + d);
}

// The multipart body as Python's email parser reads it: one line per part,
// name|filename|content type|payload in hex.
std::vector<std::string> pythonParts(const std::string& contentType, const std::string& body) {
    // The request's Content-Type is put in front of the body as a message header, since the parser
    // learns the boundary from there. Payloads are printed in hex so that line breaks and zero
    // bytes survive output that is read line by line.
    const char* script = R"PY(
import email, email.parser, email.policy
data = sys.stdin.buffer.read()
head = b"Content-Type: " + sys.argv[1].encode() + b"\r\nMIME-Version: 1.0\r\n\r\n"
msg = email.parser.BytesParser().parsebytes(head + data)
assert msg.is_multipart(), "not multipart"
for part in msg.get_payload():
    print("%s|%s|%s|%s" % (part.get_param("name", header="content-disposition"), part.get_filename(),
                           part.get_content_type(), part.get_payload(decode=True).hex()))
)PY";
    // The body goes through standard input because it may hold zero bytes, which a command-line
    // argument cannot carry.
    auto result =
        testsupport::runProcess({testsupport::kPython, "-c", std::string("import sys\n") + script, contentType}, body);
    // An assertion that fails in the script ends Python with a non-zero code, and its message is
    // shown here.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    size_t start = 0;
    // print ends each line with a newline, so "x\ny\n" gives two entries: start reaches 4, the
    // size, and no empty third one is added. A last line without a newline is still taken, because
    // substr clamps the length.
    while (start < result.out.size()) {
        size_t end = result.out.find('\n', start);
        lines.push_back(result.out.substr(start, end - start));
        start = end == std::string::npos ? result.out.size() : end + 1;
    }
    return lines;
}

// Has to give the same lower-case form as Python's hex(), since the two are compared as text.
std::string hexOf(const Data& data) { return platform::Digest::hexString(data); }

TEST_F(FNHttpRequestTest, AMultipartBodyAsTheServerAndPythonsEmailParserReadIt) {
    auto image = smallImage();
    const Data png = *platform::PNGRepresentation(image);
    // Chosen to upset text handling: a zero byte, a byte that is not valid UTF-8, a line break and
    // the two dashes a delimiter starts with. Without the boundary after them the dashes are plain
    // data and must pass unchanged.
    const Data raw = {0x00, 0xff, '\r', '\n', '-', '-', 0x10};
    auto delegate = std::make_shared<RequestRecordingDelegate>();
    FNHttpRequest::create(server.url("/upload"), "post", {{"status", "雀 text\r\nline"}, {"pic", image}, {"raw", raw}},
                          delegate, std::nullopt);
    runDelegateForm(delegate);
    auto seen = waitForRequest();
    const std::string type = "multipart/form-data; boundary=" + kBoundary;
    EXPECT_EQ(seen.header("Content-Type"), type);
    // Only the text enters the query: 雀 is the three bytes E9 9B 80 and its line break becomes
    // %0D%0A. The image and the bytes travel in the body alone.
    EXPECT_EQ(seen.target, "/upload?status=%E9%9B%80%20text%0D%0Aline");
    ASSERT_EQ(seen.formParts.size(), 3u);
    const std::string textPart = "|None|text/plain|";
    // Texts come before files: by key order alone "status" would be last. A text part has no
    // Content-Type or filename, so Python reports its default text/plain and None.
    EXPECT_EQ(pythonParts(type, seen.multipartBody), (std::vector<std::string>{
                                                         "status" + textPart + hexOf(bytesOf("雀 text\r\nline")),
                                                         "pic|file|image/png|" + hexOf(png),
                                                         "raw|file|content/unknown|" + hexOf(raw),
                                                     }));
    // The exact layout: the texts, their delimiter lines, the file parts
    // between "\r\n" and a delimiter line, the close delimiter.
    const std::string d = "--" + kBoundary + "\r\n";
    // The delimiter line that ends the last text also opens the first file part, so no delimiter
    // is doubled where the two kinds meet. With files present the body ends in the close
    // delimiter.
    EXPECT_EQ(seen.multipartBody, d + "Content-Disposition: form-data; name=\"status\"\r\n\r\n雀 text\r\nline\r\n" + d +
                                      "Content-Disposition: form-data; name=\"pic\"; filename=\"file\"\r\n"
                                      "Content-Type: image/png\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                                      textOf(png) + "\r\n" + d +
                                      "Content-Disposition: form-data; name=\"raw\"; filename=\"file\"\r\n"
                                      "Content-Type: content/unknown\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                                      textOf(raw) + "\r\n--" + kBoundary + "--\r\n");
}

TEST_F(FNHttpRequestTest, PartNamesCannotEndTheirQuotesOrAddHeaderLines) {
    // The composer keeps its URL as it is, so such names reach the body.
    const std::string evil = "na\"me\r\nX-Evil: 1";
    // Closes the name's quotes and brings a filename of its own, which would replace "file" if the
    // quotes were written as they are.
    const std::string fileEvil = "f\"; filename=\"x.sh";
    auto delegate = std::make_shared<RequestRecordingDelegate>();
    FNComposerHttpRequest::create(server.url("/compose"), "POST", {{evil, "v"}, {fileEvil, bytesOf("b")}}, delegate,
                                  std::nullopt);
    runDelegateForm(delegate);
    auto seen = waitForRequest();
    const std::string type = "multipart/form-data; boundary=" + kBoundary;
    // Quote, carriage return and line feed become %22, %0D and %0A, while the colon, semicolon and
    // space stay. Each name therefore remains one quoted value on one header line, and the file
    // part keeps the filename "file".
    EXPECT_EQ(pythonParts(type, seen.multipartBody),
              (std::vector<std::string>{"na%22me%0D%0AX-Evil: 1|None|text/plain|" + hexOf(bytesOf("v")),
                                        "f%22; filename=%22x.sh|file|content/unknown|" + hexOf(bytesOf("b"))}));
    // The server's own parser agrees on the number of parts, so neither name added one.
    ASSERT_EQ(seen.formParts.size(), 2u);
}

TEST_F(FNHttpRequestTest, AValueHoldingTheDelimiterIsRefusedBeforeAnythingIsSent) {
    const std::string delimiter = "--" + kBoundary;
    const struct {
        const char* name;
        FNHttpParams params;
    } cases[] = {
        {"a text holding the delimiter line",
         {{"a", "x\r\n" + delimiter + "\r\nContent-Disposition: form-data; name=\"admin\"\r\n\r\n1"}}},
        {"a text holding the close delimiter", {{"a", "x\r\n" + delimiter + "--\r\n"}}},
        {"bytes holding it", {{"f", bytesOf("x\r\n" + delimiter + "\r\n")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<RequestRecordingDelegate>();
        FNHttpRequest::create(server.url("/upload"), "POST", c.params, delegate, std::nullopt);
        // The refusal is known before sending but is still told later, so a caller has its request
        // in hand before the delegate hears anything.
        EXPECT_TRUE(delegate->events.empty()) << "told before the making call returned";
        runDelegateForm(delegate);
        // No "response" comes before it: the request ends without an exchange.
        EXPECT_EQ(delegate->events, std::vector<std::string>{"fail"});
        ASSERT_TRUE(delegate->error);
        EXPECT_TRUE(delegate->error->is(kFNHttpRequestErrorDomain, kFNHttpRequestErrorValueHoldsBoundary));

        // The same parameters in the queue form have to end in the same error, given to the
        // completion.
        auto got = runQueueForm([&](auto handler) {
            return FNHttpRequest::create(server.url("/upload"), "POST", c.params, nullptr, handler);
        });
        ASSERT_TRUE(got.error);
        EXPECT_TRUE(got.error->is(kFNHttpRequestErrorDomain, kFNHttpRequestErrorValueHoldsBoundary));
        EXPECT_FALSE(got.result);
    }
    // The same texts on a GET only go into the query.
    auto delegate = std::make_shared<RequestRecordingDelegate>();
    // A GET builds no body, so the boundary has nothing to split there and the value is accepted.
    FNHttpRequest::create(server.url("/get"), "GET", {{"a", delimiter}}, delegate, std::nullopt);
    runDelegateForm(delegate);
    // Counts the whole case: three rows in two forms are six refused requests, none of which
    // reached the server, and this GET is the only one logged.
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].queryValue("a"), delimiter);
}

TEST_F(FNHttpRequestTest, TheComposerSendsItsURLAsItIsAMultipartBodyAndTheSDKsUserAgent) {
    const struct {
        const char* name;
        bool answersScale;
        const char* agent;
    } cases[] = {
        {"scale 2", true, "FinchSDK/003013000 (Phone; iOS 7.0; Scale/2.00)"},
        {"no scale query", false, "FinchSDK/003013000 (Phone; iOS 7.0; Scale/1.00)"},
    };
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user agent has to follow the device's current facts, since they change between the
        // rows within one process. A screen that does not answer the scale query counts as scale
        // 1.
        app.device()->updateFacts([&](platform::DeviceFacts& f) { f.screenAnswersScale = c.answersScale; });
        EXPECT_EQ(FNSDKUserAgentString(), c.agent);
        auto delegate = std::make_shared<RequestRecordingDelegate>();
        FNComposerHttpRequest::requestWithURL(server.url("/compose?x=1"), "post", {{"status", "hi"}}, delegate, "up");
        runDelegateForm(delegate);
        auto seen = waitForRequest(++count);
        EXPECT_EQ(seen.target, "/compose?x=1");  // unsigned, no query added
        EXPECT_EQ(seen.header("User-Agent"), c.agent);
        EXPECT_EQ(seen.header("X-User-Agent"), c.agent);
        // A text alone already makes the composer's body multipart, where the plain request sends
        // texts under the form-urlencoded type.
        EXPECT_EQ(seen.header("Content-Type"), "multipart/form-data; boundary=" + kBoundary);
        ASSERT_EQ(seen.formParts.size(), 1u);
        EXPECT_EQ(seen.formParts[0].name, "status");
        EXPECT_EQ(seen.formParts[0].content, "hi");
    }
}

// ---------------------------------------------------------------------------
// The "SUB" cookie
// ---------------------------------------------------------------------------

std::vector<std::string> subCookies() {
    std::vector<std::string> out;
    // The name has to match exactly, so SUBP is not listed. The domain is kept with its leading
    // dot, which tells a domain cookie from a host-only one.
    for (const auto& cookie : platform::HTTPCookieStorage::sharedHTTPCookieStorage()->cookies())
        if (cookie->name() == "SUB") out.push_back(cookie->domain() + "=" + cookie->value());
    return out;
}

void setCookie(const std::string& name, const std::string& domain, const std::string& value) {
    platform::HTTPCookieStorage::sharedHTTPCookieStorage()->setCookie(
        platform::HTTPCookie::cookieWithProperties({{platform::kHTTPCookieName, Value(name)},
                                                    {platform::kHTTPCookieValue, Value(value)},
                                                    {platform::kHTTPCookieDomain, Value(domain)},
                                                    {platform::kHTTPCookiePath, Value("/")}}));
}

TEST_F(FNHttpRequestTest, AGuestSendsItsTokenAsTheSUBCookieAndATokenRequestRemovesIt) {
    // Guest, queue form: the token travels only as the cookie, which stays.
    runQueueForm([&](auto handler) {
        // The last argument makes it a guest request; left out, as further down, the token is
        // treated as a user's.
        return FNHttpRequest::requestWithAccessToken("guest-token", server.url("/api"), "GET", {{"q", "1"}}, nullptr,
                                                     handler, true);
    });
    auto seen = waitForRequest(1);
    EXPECT_EQ(seen.header("Cookie"), "SUB=guest-token");
    EXPECT_EQ(seen.target.find("access_token"), std::string::npos);
    // The cookie's domain comes from the configured web host, here the loopback address the test
    // server also answers on, which is why the cookie was sent to it.
    EXPECT_EQ(subCookies(), std::vector<std::string>{".127.0.0.1=guest-token"});
    auto cookie = platform::HTTPCookieStorage::sharedHTTPCookieStorage()->cookies().at(0);
    EXPECT_EQ(cookie->path(), "/");
    EXPECT_EQ(cookie->version(), 0);

    // Not a guest: the cookie goes before the request, the token in the query.
    auto delegate = std::make_shared<RequestRecordingDelegate>();
    FNHttpRequest::requestWithAccessToken("user-token", server.url("/api"), "GET", {}, delegate, "t");
    // Checked before the request is run to its end: the cookie is removed inside the making call,
    // so this request cannot carry the guest's identity beside the user's token.
    EXPECT_TRUE(subCookies().empty());
    runDelegateForm(delegate);
    seen = waitForRequest(2);
    EXPECT_FALSE(seen.hasHeader("Cookie"));
    EXPECT_EQ(seen.queryValue("access_token"), "user-token");

    // No token at all counts as the empty one.
    runQueueForm([&](auto handler) {
        return FNHttpRequest::requestWithAccessToken(std::nullopt, server.url("/api"), "GET", {}, nullptr, handler);
    });
    seen = waitForRequest(3);
    // The "&" right after "=" shows the parameter is present with an empty value and that another
    // pair follows it in key order.
    EXPECT_NE(seen.target.find("access_token=&"), std::string::npos);
}

TEST_F(FNHttpRequestTest, ADelegateFormRequestRemovesTheSUBCookieWhenItIsAnsweredOrFails) {
    // Closes the connection without a reply, so the load ends through the delegate's failure
    // callback.
    server.route("GET", "/drop", {.closeWithoutAnswer = true});
    const struct {
        const char* name;
        const char* path;
        std::vector<std::string> events;
    } cases[] = {
        {"answered", "/api", {"response", "data", "text"}},
        {"failed", "/drop", {"fail"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<RequestRecordingDelegate>();
        FNHttpRequest::requestWithAccessToken("g", server.url(c.path), "GET", {}, delegate, "t", true);
        // Seen right after the call, so the empty list at the end of the loop means the cookie was
        // removed, not that it was never set.
        EXPECT_EQ(subCookies(), std::vector<std::string>{".127.0.0.1=g"});
        runDelegateForm(delegate);
        EXPECT_EQ(delegate->events, c.events);
        // The delegate form takes the cookie away at either end, unlike the queue form, where it
        // stays after the answer.
        EXPECT_TRUE(subCookies().empty());
    }
}

TEST_F(FNHttpRequestTest, CleaningTakesOnlySUBCookiesOfTheFinchWebDomain) {
    setCookie("SUB", ".127.0.0.1", "dotted");
    setCookie("SUB", "127.0.0.1", "host-only");
    setCookie("SUB", ".other.example", "other domain");
    setCookie("SUBP", ".127.0.0.1", "other name");
    // Both spellings of the web domain, dotted and host-only, have to go; the same name on another
    // domain and a longer name on this one have to stay.
    FNHttpRequest::cleanSubCookies();
    std::vector<std::string> left;
    for (const auto& cookie : platform::HTTPCookieStorage::sharedHTTPCookieStorage()->cookies())
        left.push_back(cookie->name() + "@" + cookie->domain());
    // Sorted so the comparison does not depend on the order in which the store lists its cookies.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"SUB@.other.example", "SUBP@.127.0.0.1"}));
}

TEST_F(FNHttpRequestTest, TheFinchWebDomainIsTheInfoPlistsHostWithALoopbackDefault) {
    EXPECT_EQ(finchHost(kFinchWebHostInfoKey), "127.0.0.1:8086");
    // An empty entry falls back to the default. The host name is the host without its port, and
    // for an IPv6 literal without its brackets: "[::1]:8086" gives "::1", the colons inside not
    // being taken for the port's.
    const struct {
        const char* value;
        const char* host;
        const char* hostName;
    } cases[] = {
        {"", "127.0.0.1:8086", "127.0.0.1"},
        {"localhost:9", "localhost:9", "localhost"},
        {"finch.example", "finch.example", "finch.example"},
        {"[::1]:8086", "[::1]:8086", "::1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {});
        info.extraKeys[kFinchWebHostInfoKey] = Value(c.value);
        // Each row gets a folder of its own through n, so no bundle is written over that of an
        // earlier row.
        auto sandbox = platform::Sandbox::create((app.folder() / ("configured" + std::to_string(n++))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // Has to come before the lookups below, which read the Info.plist of the current sandbox's
        // bundle.
        platform::Sandbox::setCurrent(sandbox);
        EXPECT_EQ(finchHost(kFinchWebHostInfoKey), c.host);
        EXPECT_EQ(finchHostName(kFinchWebHostInfoKey), c.hostName);
        // The guest cookie, and its removal, follow the configured domain.
        auto delegate = std::make_shared<RequestRecordingDelegate>();
        // The request still goes to the test server whatever web host is configured; only the
        // stored cookie's domain is of interest here.
        FNHttpRequest::requestWithAccessToken("g", server.url("/api"), "GET", {}, delegate, std::nullopt, true);
        EXPECT_EQ(subCookies(), std::vector<std::string>{std::string(".") + c.hostName + "=g"});
        FNHttpRequest::cleanSubCookies();
        EXPECT_TRUE(subCookies().empty());
        // The cookie checks need no answer, but the load is run to its end so that it does not
        // reach into the next row, which swaps the sandbox.
        runDelegateForm(delegate);
    }
}

// ---------------------------------------------------------------------------
// Replies and callbacks
// ---------------------------------------------------------------------------

TEST_F(FNHttpRequestTest, QueueFormRepliesMapToResultsAndErrors) {
    // A dictionary whose "error" is there and not null is an error. Text becomes the domain, any
    // other kind gives the fixed domain, and the code may be a number or digits in text, 0 when
    // absent. In an array the word "error" means nothing.
    const struct {
        const char* name;
        std::string body;
        std::optional<Value> result;
        std::optional<std::string> domain;  // an error of this domain
        int64_t code = 0;
    } cases[] = {
        {"error and code", R"({"error":"invalid_token","error_code":21,"x":1})", std::nullopt, "invalid_token", 21},
        {"error without code", R"({"error":"bad"})", std::nullopt, "bad", 0},
        {"code as text", R"({"error":"bad","error_code":"21327"})", std::nullopt, "bad", 21327},
        {"error no text: the fixed domain", R"({"error":500,"error_code":7})", std::nullopt,
         kFNHttpRequestReplyErrorDomain, 7},
        {"error a dictionary", R"({"error":{"m":"x"}})", std::nullopt, kFNHttpRequestReplyErrorDomain, 0},
        {"error null is no error", R"({"error":null,"a":1})", Value::dictionary({{"a", Value(1)}, {"error", Value()}}),
         std::nullopt},
        {"a dictionary", R"({"uid":"7"})", Value::dictionary({{"uid", Value("7")}}), std::nullopt},
        {"an array", R"([1,"error"])", Value::array({Value(1), Value("error")}), std::nullopt},
        {"not JSON", "<html>", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Routes the same path again for each row; the newest reply replaces the one before.
        server.route("GET", "/reply", {.body = c.body});
        auto got = runQueueForm(
            [&](auto handler) { return FNHttpRequest::create(server.url("/reply"), "GET", {}, nullptr, handler); });
        EXPECT_TRUE(got.request);
        EXPECT_EQ(got.result, c.result);
        // A body that is empty or not JSON gives neither result nor error, yet the completion
        // still runs. Callers have to expect both to be missing.
        EXPECT_EQ(got.error.has_value(), c.domain.has_value());
        // The check above does not stop the test, so the error is tested again before it is read.
        if (c.domain && got.error) {
            EXPECT_EQ(got.error->domain, *c.domain);
            EXPECT_EQ(got.error->code, c.code);
            // The error carries the whole parsed reply, so fields such as "x" stay available to
            // the caller.
            EXPECT_EQ(Value(got.error->userInfo), platform::JSON::read(c.body));
        }
    }
}

TEST_F(FNHttpRequestTest, TransportFailuresPassThrough) {
    server.route("GET", "/drop", {.closeWithoutAnswer = true});
    auto got = runQueueForm(
        [&](auto handler) { return FNHttpRequest::create(server.url("/drop"), "GET", {}, nullptr, handler); });
    ASSERT_TRUE(got.error);
    // The platform's own error domain, not one of the request's, so callers can tell a broken
    // connection from an error reply.
    EXPECT_EQ(got.error->domain, platform::kURLErrorDomain);
    EXPECT_FALSE(got.result);
}

// The open API's replies are bounded at 1 MiB: one of the bound is taken,
// one byte more fails the request before it is collected, declared or not.
// A reply trickling in ends at the request's total time-out by the device
// clock, as a timed-out failure.
TEST_F(FNHttpRequestTest, RepliesAreBoundedAndARequestEndsAtItsTotalTimeOut) {
    const size_t bound = size_t(kFNHttpRequestMaxReplySize);
    // The brackets and quotes take four bytes, so 4000 gives 3996 letters. size has to be at least
    // 4, because the subtraction is unsigned.
    const auto arrayOfSize = [](size_t size) { return "[\"" + std::string(size - 4, 'x') + "\"]"; };
    const struct {
        const char* name;
        TestServer::Response reply;
        int64_t code;  // 0: the reply is the result
    } cases[] = {
        {"declared, at the bound", {.body = arrayOfSize(bound)}, 0},
        {"declared, one byte past", {.body = arrayOfSize(bound + 1)}, platform::URLError::DataLengthExceedsMaximum},
        {"chunked, one byte past", {.body = arrayOfSize(bound + 1), .framing = TestServer::Framing::chunked},
         platform::URLError::DataLengthExceedsMaximum},
        // One byte every 20 ms: never idle, done in some 80 seconds.
        {"trickled",
         {.body = arrayOfSize(4000), .framing = TestServer::Framing::chunked, .chunkSize = 1, .chunkDelay = 0.02},
         platform::URLError::TimedOut},
    };
    // Time stands still until advanced, so the large replies cannot time out however slowly they
    // travel; only the trickled row moves the clock.
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000000));
    platform::Clock::setCurrent(clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log so that waiting for one request means this row's, not the first row's.
        server.clearLog();
        server.route("GET", "/reply", c.reply);
        Completion got;
        FNHttpRequest::create(server.url("/reply"), "GET", {}, nullptr, got.handler());
        // The request has to be under way before the clock jumps; its time-out is then counted
        // from the earlier time and the jump passes it.
        ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
        // One second beyond the limit, which ends the trickled load long before its last byte
        // would arrive.
        if (c.code == platform::URLError::TimedOut) clock->advance(kFNHttpRequestTotalTimeoutInterval + 1);
        ASSERT_TRUE(runUntil([&] { return got.ran; }));
        if (c.code) {
            ASSERT_TRUE(got.error);
            EXPECT_EQ(got.error->domain, platform::kURLErrorDomain);
            EXPECT_EQ(got.error->code, c.code);
            EXPECT_FALSE(got.result);
        } else {
            EXPECT_FALSE(got.error);
            ASSERT_TRUE(got.result && got.result->isArray());
        }
    }
}

TEST_F(FNHttpRequestTest, TheDelegateHearsBytesBeforeTextAndAnErrorReplyAsText) {
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> text;
    } cases[] = {
        {"an error reply is ordinary text", R"({"error":"bad","error_code":21})", R"({"error":"bad","error_code":21})"},
        {"not UTF-8: no text", "\xff\xfe", std::nullopt},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/reply", {.body = c.body});
        auto delegate = std::make_shared<RequestRecordingDelegate>();
        auto request = FNHttpRequest::create(server.url("/reply"), "GET", {}, delegate, "my tag");
        EXPECT_EQ(request->tag, "my tag");
        runDelegateForm(delegate);
        EXPECT_EQ(delegate->events, (std::vector<std::string>{"response", "data", "text"}));
        EXPECT_EQ(delegate->seen, request);
        // The bytes arrive unchanged even when they are not valid UTF-8, so a delegate can still
        // use a reply that has no text.
        EXPECT_EQ(textOf(delegate->bytes), c.body);
        // None and the empty string are told apart: none means the bytes could not be read as
        // text, empty means there were no bytes.
        EXPECT_EQ(delegate->text, c.text);
        EXPECT_FALSE(request->connection()) << "no connection after the end";
    }
}

TEST_F(FNHttpRequestTest, ADisconnectedRequestTellsItsDelegateNothing) {
    testsupport::Gate gate;
    server.route("GET", "/slow", [&](const TestServer::Request&) {
        gate.wait();
        return TestServer::Response{.body = "late"};
    });
    auto delegate = std::make_shared<RequestRecordingDelegate>();
    auto request = FNHttpRequest::create(server.url("/slow"), "GET", {}, delegate, std::nullopt);
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    // Comes before the gate opens, so the answer is certain to be later than the disconnect.
    request->disconnect();
    gate.open();
    // A second request after it, to know the first one's answer had time to come.
    auto after = std::make_shared<RequestRecordingDelegate>();
    FNHttpRequest::create(server.url("/api"), "GET", {}, after, std::nullopt);
    runDelegateForm(after);
    EXPECT_TRUE(delegate->events.empty());
}

// ---------------------------------------------------------------------------
// Lifetime and the URL cache
// ---------------------------------------------------------------------------

TEST_F(FNHttpRequestTest, ARequestTheCallerDropsLivesUntilItsAnswerWasGiven) {
    // One held answer per load: the load is still running when the test
    // looks, whatever the queue's thread does meanwhile.
    testsupport::Gate gates[3];
    // Whatever ends the test, no server thread stays held at a gate.
    struct OpenAtEnd {
        // openAtEnd is declared after the gates and so destroyed before them: its destructor opens
        // gates that still exist, even when an ASSERT leaves the test early.
        testsupport::Gate (&gates)[3];
        ~OpenAtEnd() {
            for (auto& gate : gates) gate.open();
        }
    } openAtEnd{gates};
    for (int i = 0; i < 3; ++i) {
        // i is captured by value, as the handler runs after the loop has moved on; each path waits
        // at the gate of its own number.
        server.route("GET", "/slow" + std::to_string(i), [&gates, i](const TestServer::Request&) {
            gates[i].wait();
            return TestServer::Response{.body = R"({"ok":2})"};
        });
    }
    // Queue form, on the main queue and on a queue of its own.
    int load = 0;
    for (auto queue : {std::shared_ptr<platform::OperationQueue>(), std::make_shared<platform::OperationQueue>()}) {
        SCOPED_TRACE(queue ? "own queue" : "main queue");
        const std::string url = server.url("/slow" + std::to_string(load));
        // Atomic because on a queue of its own the completion may run on another thread than the
        // one polling.
        std::atomic<bool> ran{false};
        std::atomic<bool> alive{false};
        std::weak_ptr<FNHttpRequest> weak;
        {
            auto request = FNHttpRequest::create(
                url, "GET", {}, queue,
                [&](const std::shared_ptr<FNHttpRequest>& r, const std::optional<Value>& v,
                    const std::optional<platform::Error>&) {
                    // alive is set before ran, so a reader that sees ran already sees the final
                    // verdict.
                    alive = r && r->url == url && v == Value::dictionary({{"ok", Value(2)}});
                    ran = true;
                });
            // The shared pointer ends with this block; from here on the test itself no longer
            // keeps the request alive.
            weak = request;
        }
        EXPECT_FALSE(weak.expired()) << "the running load holds the request";
        // Opened only after the check above, so the load was certainly still running then. The two
        // queue rows use gates 0 and 1, which leaves 2 for the delegate form.
        gates[load++].open();
        ASSERT_TRUE(runUntil([&] { return ran.load(); }));
        EXPECT_TRUE(alive.load());
        // Polled rather than checked once, since the last reference may be let go a little after
        // the completion returns.
        EXPECT_TRUE(runUntil([&] { return weak.expired(); })) << "let go after the completion";
    }
    // Delegate form.
    auto delegate = std::make_shared<RequestRecordingDelegate>();
    // The returned pointer is a temporary that ends with this statement, so only the running load
    // can keep the request.
    std::weak_ptr<FNHttpRequest> weak = FNHttpRequest::create(server.url("/slow2"), "GET", {}, delegate, "t");
    EXPECT_FALSE(weak.expired());
    gates[2].open();
    runDelegateForm(delegate);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"response", "data", "text"}));
    // The recorder's own reference would otherwise keep the request alive for good.
    delegate->seen.reset();
    EXPECT_TRUE(runUntil([&] { return weak.expired(); }));
}

TEST_F(FNHttpRequestTest, FinchRequestsNeitherReadNorStoreURLCacheEntries) {
    auto cache = std::make_shared<CountingCache>();
    platform::URLCache::setSharedURLCache(cache);
    // max-age makes the reply one that a cache may keep, so a store count of 0 is not owed to the
    // reply's headers.
    server.route("GET", "/cacheable", {.headers = {{"Cache-Control", "max-age=600"}}, .body = R"({"from":"server"})"});
    const Value fromServer = Value::dictionary({{"from", Value("server")}});

    auto got = runQueueForm([&](auto handler) {
        return FNHttpRequest::requestWithURL(server.url("/cacheable"), "GET", {}, nullptr, handler);
    });
    EXPECT_EQ(got.result, fromServer);

    auto delegate = std::make_shared<RequestRecordingDelegate>();
    FNHttpRequest::requestWithURL(server.url("/cacheable"), "GET", {}, delegate, "t");
    runDelegateForm(delegate);
    EXPECT_EQ(delegate->text, R"({"from":"server"})");

    // Both requests reached the server. A signed URL may change with its timestamp, which would
    // let an ordinary cache miss; CountingCache answers any URL, so a lookup could not go
    // unnoticed.
    EXPECT_EQ(server.requestCount("/cacheable"), 2u);
    EXPECT_EQ(cache->asked.load(), 0);
    EXPECT_EQ(cache->stored.load(), 0);
}

}  // namespace
