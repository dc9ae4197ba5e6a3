/*
 * Sends HeronRequest objects to a TestServer and compares what the server read and what the
 * delegate heard with tables of expected values. A request goes through makeRequest, then send,
 * which attaches a RequestRecorder, connects and runs the loop until didLoad or didFailWithError;
 * sentRequest wraps this and returns the request as the server saw it. The cases cover query and
 * body encoding, cookies, refused header values, answer parsing, progress, cancelling, lifetime
 * and TLS. Delegate, parameters and extra headers have to be in place before connect, because
 * connect already calls the delegate and builds the outgoing request.
 */
#include "HeronOpenApi_IOS/Common/HeronRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/JSON.h"
#include "platform/graphics/Image.h"
#include "platform/net/ServerTrust.h"
#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace otter;

using platform::Data;
using platform::Error;
using platform::Value;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

Data bytesOf(std::string_view text) { return platform::dataFromString(text); }

// A delegate that answers every callback and writes down what it heard.
class RequestRecorder : public HeronRequestDelegate {
public:
    std::vector<std::string> calls;
    std::optional<Value> result;
    std::optional<Data> raw;
    std::optional<Error> error;
    // Both counters keep the values of the latest progress callback, so after a finished load they
    // hold the final totals.
    int64_t bytesSent = 0, bytesExpected = 0;
    std::function<void()> onEnd;  // after the last callback of a run

    // With no error recorded this reads calls.back(), which is undefined on an empty vector.
    // Callers check that calls is not empty first, as the predicate in send does.
    bool ended() const { return error.has_value() || calls.back() == "didLoad"; }

    void requestLoading(const std::shared_ptr<HeronRequest>&) override { calls.push_back("requestLoading"); }
    bool respondsToRequestLoading() const override { return true; }
    void didReceiveResponse(const std::shared_ptr<HeronRequest>&,
                            const std::shared_ptr<const platform::URLResponse>&) override {
        calls.push_back("didReceiveResponse");
    }
    bool respondsToDidReceiveResponse() const override { return true; }
    void didFailWithError(const std::shared_ptr<HeronRequest>&, const Error& e) override {
        calls.push_back("didFailWithError");
        error = e;
        // The hook runs last, after the error is stored, so code in it may drop the request while
        // the recorder already holds its outcome.
        if (onEnd) onEnd();
    }
    bool respondsToDidFailWithError() const override { return true; }
    void didLoad(const std::shared_ptr<HeronRequest>&, const std::optional<Value>& r, const Data& dat) override {
        calls.push_back("didLoad");
        result = r;
        raw = dat;
        if (onEnd) onEnd();
    }
    bool respondsToDidLoad() const override { return true; }
    void didLoadRawResponse(const std::shared_ptr<HeronRequest>&, const Data&) override {
        calls.push_back("didLoadRawResponse");
    }
    bool respondsToDidLoadRawResponse() const override { return true; }
    // Progress is left out of calls on purpose of comparison: how many progress callbacks arrive
    // depends on how the body is split, and the tests compare calls as an exact list.
    void didSendBodyData(const std::shared_ptr<HeronRequest>&, int64_t, int64_t total, int64_t expected) override {
        bytesSent = total;
        bytesExpected = expected;
    }
    bool respondsToDidSendBodyData() const override { return true; }
};

// Sends one request and runs the loop until its delegate heard the end.
std::shared_ptr<RequestRecorder> send(const std::shared_ptr<HeronRequest>& request) {
    auto recorder = std::make_shared<RequestRecorder>();
    // The recorder has to be attached before connect, since requestLoading is delivered from
    // inside connect. Returning the recorder also keeps it alive for the caller's checks.
    request->setDelegate(recorder);
    request->connect();
    // The emptiness test comes first because ended() reads the last entry. EXPECT is used since
    // ASSERT needs a function returning void; after a timeout the caller gets a recorder holding
    // whatever was heard so far.
    EXPECT_TRUE(runUntil([&] { return !recorder->calls.empty() && recorder->ended(); }));
    return recorder;
}

// The third argument stays null, so a request from here has no recorder until send or the test
// sets one.
std::shared_ptr<HeronRequest> makeRequest(const HeronParams& params, const std::string& method, const std::string& url) {
    return HeronRequest::getRequestWithParams(params, method, nullptr, url);
}

class HeronRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This catch-all answers any method and path that a test gives no route of its own. Tests
        // that don't care about the answer rely on it being JSON that parses without an error, and
        // the lifetime test compares its result with {"ok":1}.
        server.route("*", "/*", TestServer::Response{.body = R"({"ok":1})"});
        server.start();
    }

    // The one request the server saw for a request sent now.
    TestServer::Request sentRequest(const std::shared_ptr<HeronRequest>& request) {
        // The server is shared by the cases of a table, so the log is emptied first; otherwise the
        // count of exactly one request below would fail from the second case on.
        server.clearLog();
        auto recorder = send(request);
        // The message dereferences the optional, which is fine because gtest evaluates it just
        // when the comparison fails, that is, when an error is present.
        EXPECT_EQ(recorder->error, std::nullopt) << recorder->error->description();
        EXPECT_EQ(server.requestCount(), 1u);
        // If nothing arrived, an empty Request is returned, so the caller's field comparisons fail
        // with readable output instead of dereferencing an empty optional.
        return server.lastRequest().value_or(TestServer::Request{});
    }

    TestServer server;
};

TEST_F(HeronRequestTest, QueriesAndFormBodiesAsTheServerSawThem) {
    // Any Data value counts as a file. On a GET there is no body to carry it, so the expected
    // query simply lacks the key "pic".
    const Data jpegLike = bytesOf("\xff\xd8 not really");
    struct Case {
        const char* name;
        std::string method, path;
        HeronParams params;
        std::string target, body, contentType;
    };
    // In the escaping case the value "a b&c~-._/+é" becomes a%20b%26c~-._%2F%2B%C3%A9: a space
    // turns into %20 rather than a plus, a real plus into %2B, and é into the two bytes of its
    // UTF-8 form. The separator depends on the URL: "/p" gains "?", while "/p?a=1" already has a
    // query and gains "&".
    const Case cases[] = {
        {"GET, no parameters, no query: a lone question mark", "GET", "/p", {}, "/p?", "", ""},
        {"GET after a query: an ampersand", "GET", "/p?a=1", {{"k", std::string("v")}}, "/p?a=1&k=v", "", ""},
        {"GET escapes values but not keys; tilde, hyphen, dot and underscore stay",
         "GET", "/p", {{"k_1", std::string("a b&c~-._/+é")}}, "/p?k_1=a%20b%26c~-._%2F%2B%C3%A9", "", ""},
        {"GET leaves bytes out", "GET", "/p", {{"a", std::string("1")}, {"pic", jpegLike}}, "/p?a=1", "", ""},
        {"GET leaves other objects out", "GET", "/p", {{"a", std::string("1")}, {"userData", std::any(7)}},
         "/p?a=1", "", ""},
        {"POST of texts: url-encoded, the loader's form type", "POST", "/p",
         {{"a", std::string("1")}, {"b", std::string("x y=z")}}, "/p", "a=1&b=x%20y%3Dz",
         "application/x-www-form-urlencoded"},
        {"another method: neither query nor body", "DELETE", "/p", {{"a", std::string("1")}}, "/p", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = sentRequest(makeRequest(c.params, c.method, server.url(c.path)));
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.body, c.body);
        // For the rows without a body the expected type is the empty text, which is what header()
        // gives for a field that was not sent.
        EXPECT_EQ(seen.header("Content-Type"), c.contentType);
        EXPECT_EQ(seen.header("User-Agent"), "HeronConnect");
        // None of these parameter sets holds both skey and uin, so no cookie may appear.
        EXPECT_FALSE(seen.hasHeader("Cookie"));
    }

    // Methods are compared exactly: a lower-case get is sent as it is, without
    // a query (the server refuses the method, so the request is read here).
    auto request = makeRequest({{"a", std::string("1")}}, "get", server.url("/p"));
    // connect creates the connection before it returns, so the outgoing request can be inspected
    // at once without running the loop.
    request->connect();
    ASSERT_TRUE(request->connection());
    EXPECT_EQ(request->connection()->originalRequest().URL->absoluteString(), server.url("/p"));
    EXPECT_EQ(request->connection()->originalRequest().HTTPMethod, "get");
    // Cancelling here keeps this transfer from running on after the checks.
    request->cancel();
}

TEST_F(HeronRequestTest, MultipartBodiesAsTheServerSawThem) {
    // The length is passed because the bytes contain a NUL, at which the constructor taking just a
    // pointer would stop. The data ends in CR LF and two dashes, the way a multipart separator
    // line begins, so a reader that splits carelessly would cut the part short.
    const Data bytes = bytesOf(std::string("\xff\xd8\x00\x01 bytes\r\n--x", 14));
    // Two by two pixels at four bytes each make the 16 bytes of the buffer; 0xff throughout gives
    // one uniform colour.
    auto image = platform::Image::create(2, 2, std::vector<uint8_t>(16, 0xff));
    ASSERT_TRUE(image);
    // The boundary is a fixed constant, so the whole header can be compared as one text.
    const std::string multipart = std::string("multipart/form-data; boundary=") + kHeronMultipartBoundary;
    using Part = TestServer::Request::FormPart;
    struct Case {
        const char* name;
        HeronParams params;
        std::vector<Part> parts;  // by name; image contents are checked apart
    };
    // Expected parts are listed by name, not in the order sent: "pic" stands before "title"
    // although texts go first on the wire. The "filename" parameter names the file parts and gets
    // no part itself, so the first case has three parameters but two parts.
    const Case cases[] = {
        {"texts first, then the file, named by filename",
         {{"title", std::string("标题 1")}, {"filename", std::string("face.jpg")}, {"pic", bytes}},
         {{"pic", "face.jpg", "image/jpeg", std::string(bytes.begin(), bytes.end())}, {"title", "", "", "标题 1"}}},
        {"only a file: no separator before it; default name", {{"pic", bytes}},
         {{"pic", "picture", "image/jpeg", std::string(bytes.begin(), bytes.end())}}},
        {"an empty file name gives the default", {{"filename", std::string()}, {"pic", bytes}},
         {{"pic", "picture", "image/jpeg", std::string(bytes.begin(), bytes.end())}}},
        {"every file part shares the one name", {{"a", bytes}, {"b", bytes}, {"filename", std::string("f")}},
         {{"a", "f", "image/jpeg", std::string(bytes.begin(), bytes.end())},
          {"b", "f", "image/jpeg", std::string(bytes.begin(), bytes.end())}}},
        {"an image becomes JPEG", {{"picture", std::shared_ptr<const platform::Image>(image)}},
         {{"picture", "picture", "image/jpeg", ""}}},
    };
    for (const auto& c : cases) {
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (moved ? ", parameters moved in" : ", parameters copied"));
            // Each run works on its own copy. After the move, c.params is still whole and serves
            // as the reference for the size, part and byte comparisons below.
            HeronParams own = c.params;
            auto request = moved ? HeronRequest::getRequestWithParams(std::move(own), "POST", nullptr, server.url("/upload"))
                                 : makeRequest(c.params, "POST", server.url("/upload"));
            // The request keeps its full parameter set, including "filename", even though that one
            // never becomes a part.
            EXPECT_EQ(request->params.size(), c.params.size());
            auto seen = sentRequest(request);
            EXPECT_EQ(seen.target, "/upload");
            EXPECT_EQ(seen.header("Content-Type"), multipart);
            // This has to be an ASSERT, because the loop below indexes formParts by the size of
            // the expected list.
            ASSERT_EQ(seen.formParts.size(), c.parts.size());
            for (size_t i = 0; i < c.parts.size(); ++i) {
                EXPECT_EQ(seen.formParts[i].name, c.parts[i].name);
                EXPECT_EQ(seen.formParts[i].filename, c.parts[i].filename);
                EXPECT_EQ(seen.formParts[i].contentType, c.parts[i].contentType);
                // Matches the part name, not the file name, so just the image case takes this
                // branch; the cases whose file name defaults to "picture" have parts called "pic".
                if (c.parts[i].name == "picture") {
                    auto decoded = platform::Image::imageWithData(bytesOf(seen.formParts[i].content));
                    ASSERT_TRUE(decoded) << "the part is not an image";
                    // Comparing the bytes with a fresh encoding of the same image at 0.4 fixes the
                    // quality setting as well as the format. It relies on the encoder giving equal
                    // output for equal input.
                    EXPECT_EQ(platform::JPEGRepresentation(image, 0.4), bytesOf(seen.formParts[i].content));
                } else {
                    EXPECT_EQ(seen.formParts[i].content, c.parts[i].content);
                }
            }
            // The body is built beside the parameters, not out of them: a
            // caller that moved its bytes in can take them back after the load.
            for (const auto& [key, value] : c.params)
                if (const auto* data = std::get_if<Data>(&value)) {
                    // at() throws if the key has gone, and get_if gives null if the value no
                    // longer holds Data, so a lost entry, a changed type and changed bytes each
                    // show up differently.
                    const auto* kept = std::get_if<Data>(&request->params.at(key));
                    ASSERT_TRUE(kept) << key;
                    EXPECT_EQ(*kept, *data) << key;
                }
        }
    }
}

TEST_F(HeronRequestTest, SkeyAndUinMakeTheCookieAndStayParameters) {
    struct Case {
        const char* name;
        HeronParams params;
        std::string cookie;  // empty: none sent
    };
    // The cookie needs both values as texts and a non-empty skey. With "@S1" and "o123" each value
    // is written twice, under _uin and uin and under _oskey and skey; otherwise no cookie is sent,
    // though the request itself still goes out.
    const Case cases[] = {
        {"both", {{"skey", std::string("@S1")}, {"uin", std::string("o123")}}, "_uin=o123;_oskey=@S1;uin=o123;skey=@S1;"},
        {"no uin", {{"skey", std::string("@S1")}}, ""},
        {"empty skey", {{"skey", std::string()}, {"uin", std::string("o123")}}, ""},
        {"skey not a text", {{"skey", bytesOf("S")}, {"uin", std::string("o123")}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = sentRequest(makeRequest(c.params, "GET", server.url("/p")));
        EXPECT_EQ(seen.header("Cookie"), c.cookie);
        // The query is checked even where no cookie was made: uin stays an ordinary parameter.
        // queryValue gives an empty text when the key is absent, as in the "no uin" case.
        EXPECT_EQ(seen.queryValue("uin"), c.params.contains("uin") ? std::get<std::string>(c.params.at("uin")) : "");
    }

    // Extra header fields come last and may replace the request's own.
    auto request = makeRequest({{"skey", std::string("S")}, {"uin", std::string("U")}}, "GET", server.url("/p"));
    // The fields are set before sentRequest connects. The lower-case "cookie" replaces the
    // generated "Cookie", so names are matched without regard to case and the server does not see
    // two cookies.
    request->httpHeaders = {{"User-Agent", "Mine"}, {"cookie", "c=1"}, {"X-Extra", "yes"}};
    auto seen = sentRequest(request);
    EXPECT_EQ(seen.header("User-Agent"), "Mine");
    EXPECT_EQ(seen.header("Cookie"), "c=1");
    EXPECT_EQ(seen.header("X-Extra"), "yes");
}

// A value that would break a header line (or a part header's quotes) fails
// the request before anything is sent.
TEST_F(HeronRequestTest, LineBreaksAndQuotesInHeadersAreRefusedBeforeSending) {
    const Data file = bytesOf("bytes");
    struct Case {
        const char* name;
        std::string method;
        HeronParams params;
        HeronHeaders headers;
    };
    // Line breaks are refused in cookie values, part headers and extra header fields alike, while
    // a double quote is refused where it would end the quoted name or filename in a part header.
    // The POST rows with "pic" or "pi\nc" carry Data, which makes them multipart.
    const Case cases[] = {
        {"skey with CR LF", "GET", {{"skey", std::string("S\r\nX-Injected: 1")}, {"uin", std::string("U")}}, {}},
        {"uin with LF", "POST", {{"skey", std::string("S")}, {"uin", std::string("U\nX: 1")}}, {}},
        {"file name with a quote", "POST", {{"filename", std::string("a\".jpg")}, {"pic", file}}, {}},
        {"file name with CR", "POST", {{"filename", std::string("a\r.jpg")}, {"pic", file}}, {}},
        {"part name with a quote", "POST", {{"a\"; x=\"", std::string("v")}, {"pic", file}}, {}},
        {"file part name with LF", "POST", {{"pi\nc", file}}, {}},
        {"header value with LF", "GET", {}, {{"X-A", "1\nX-B: 2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearLog();
        auto request = makeRequest(c.params, c.method, server.url("/p"));
        request->httpHeaders = c.headers;
        auto recorder = send(request);
        // The refusal takes the ordinary failure path: the delegate hears requestLoading first,
        // then the error. No didReceiveResponse appears, as there was no transfer.
        EXPECT_EQ(recorder->calls, (std::vector<std::string>{"requestLoading", "didFailWithError"}));
        ASSERT_TRUE(recorder->error);
        EXPECT_EQ(recorder->error->domain, kHeronErrDomain);
        EXPECT_EQ(recorder->error->code, kHeronErrGenericCode);
        EXPECT_FALSE(request->loading());
        // A sound request sent afterwards is the only one the server sees.
        sentRequest(makeRequest({}, "GET", server.url("/after")));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].path, "/after");
    }
    // Quotes are harmless in a Cookie value and in url-encoded or query text.
    auto seen = sentRequest(makeRequest({{"skey", std::string("S\"")}, {"uin", std::string("U")},
                                         {"filename", std::string("a\".jpg")}},
                                        "POST", server.url("/p")));
    EXPECT_EQ(seen.header("Cookie"), "_uin=U;_oskey=S\";uin=U;skey=S\";");
}

// Calls the static parser directly, so neither a server nor a run loop is involved.
TEST(HeronRequestParseTest, BodiesBecomeResultsOrErrors) {
    const Value::Dictionary errorAnswer = {{"ret", Value(1)}, {"error_msg", Value("bad")}};
    struct Case {
        const char* body;
        std::optional<Value> result;
        std::optional<int64_t> errorCode;  // with an error slot
        // Kept apart from result because a null error slot is a separate way to call the parser;
        // it must return normally when it has nowhere to put the error.
        std::optional<Value> resultWithoutSlot;
    };
    // A bare true becomes {"result":"true"}, with the text "true" as value, while a bare false is
    // an error. "error" outranks "error_code", so "x" with 5 gives the generic code. A code may be
    // a number or a text: "5" gives 5 and "x" gives 0. error_msg and error_reason set the error
    // and still return the answer, whereas error and error_code return none. Text that is not JSON
    // gives neither a result nor an error.
    const Case cases[] = {
        {"true", Value::dictionary({{"result", "true"}}), std::nullopt, Value::dictionary({{"result", "true"}})},
        {"false", std::nullopt, kHeronErrGenericCode, std::nullopt},
        {"[1,\"a\"]", Value::array({1, "a"}), std::nullopt, Value::array({1, "a"})},
        {"{}", Value::dictionary(), std::nullopt, Value::dictionary()},
        {R"({"a":{"b":[]}})", Value::dictionary({{"a", Value::dictionary({{"b", Value::array()}})}}), std::nullopt,
         Value::dictionary({{"a", Value::dictionary({{"b", Value::array()}})}})},
        {R"({"error":"x","error_code":5})", std::nullopt, kHeronErrGenericCode, std::nullopt},
        {R"({"error_code":5})", std::nullopt, 5, std::nullopt},
        {R"({"error_code":"5"})", std::nullopt, 5, std::nullopt},
        {R"({"error_code":"x"})", std::nullopt, 0, std::nullopt},
        // A code that is not a number or a text gives the generic code.
        {R"({"error_code":{"a":1}})", std::nullopt, kHeronErrGenericCode, std::nullopt},
        {R"({"error_code":null})", std::nullopt, kHeronErrGenericCode, std::nullopt},
        {R"({"ret":1,"error_msg":"bad"})", Value(errorAnswer), kHeronErrGenericCode, Value(errorAnswer)},
        {R"({"error_reason":"r"})", Value::dictionary({{"error_reason", "r"}}), kHeronErrGenericCode,
         Value::dictionary({{"error_reason", "r"}})},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"True", std::nullopt, std::nullopt, std::nullopt},
        {"\"text\"", std::nullopt, std::nullopt, std::nullopt},
        {"{\"a\":", std::nullopt, std::nullopt, std::nullopt},
        {"callback( {\"a\":1} );", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::optional<Error> error;
        EXPECT_EQ(HeronRequest::parseJsonResponse(bytesOf(c.body), &error), c.result);
        EXPECT_EQ(error.has_value(), c.errorCode.has_value());
        // Both sides are checked so that a mismatch reported just above does not lead to reading
        // an empty optional here.
        if (error && c.errorCode) {
            EXPECT_EQ(error->domain, kHeronErrDomain);
            EXPECT_EQ(error->code, *c.errorCode);
            // Just dictionary answers can be carried as details; the body "false" sets an error
            // too, but is skipped by this check.
            if (auto json = platform::JSON::read(bytesOf(c.body)); json && json->isDictionary())
                EXPECT_EQ(Value(error->userInfo), *json) << "the details are the answer";
        }
        EXPECT_EQ(HeronRequest::parseJsonResponse(bytesOf(c.body), nullptr), c.resultWithoutSlot);
    }
}

TEST_F(HeronRequestTest, AnswersReachTheDelegateInOrderWhateverTheStatus) {
    struct Case {
        TestServer::Response response;
        std::vector<std::string> calls;
        std::optional<Value> result;
        std::optional<int64_t> errorCode;
    };
    const std::vector<std::string> loaded = {"requestLoading", "didReceiveResponse", "didLoadRawResponse", "didLoad"};
    const std::vector<std::string> failed = {"requestLoading", "didReceiveResponse", "didLoadRawResponse",
                                             "didFailWithError"};
    // A 500 with good JSON still loads, because the body decides and not the status. Unparsable
    // HTML also ends in didLoad, with no result but with the raw bytes. For
    // {"ret":3,"error_msg":"m"} the parser yields both an answer and an error; the delegate hears
    // the failure, so result stays empty. A closed connection skips the response callbacks, and
    // its row leaves errorCode empty to mean that just the domain is checked.
    const Case cases[] = {
        {{.body = "true"}, loaded, Value::dictionary({{"result", "true"}}), std::nullopt},
        {{.status = 500, .body = R"({"a":1})"}, loaded, Value::dictionary({{"a", 1}}), std::nullopt},
        {{.body = "<html>not json</html>"}, loaded, std::nullopt, std::nullopt},
        {{.body = "false"}, failed, std::nullopt, kHeronErrGenericCode},
        {{.body = R"({"error_code":5})"}, failed, std::nullopt, 5},
        {{.body = R"({"ret":3,"error_msg":"m"})"}, failed, std::nullopt, kHeronErrGenericCode},
        {{.closeWithoutAnswer = true}, {"requestLoading", "didFailWithError"}, std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response.body);
        // Routes stay on the server between cases, so each case gets a path of its own, "/answer1"
        // upwards. The specific route is expected to win over the catch-all from SetUp.
        const std::string path = "/answer" + std::to_string(++n);
        server.route("GET", path, c.response);
        auto request = makeRequest({}, "GET", server.url(path));
        auto recorder = send(request);
        EXPECT_EQ(recorder->calls, c.calls);
        EXPECT_EQ(recorder->result, c.result);
        EXPECT_FALSE(request->loading());
        EXPECT_EQ(request->responseText(), nullptr) << "the buffer is let go after the delegate was told";
        // raw is filled by didLoad alone, so the comparison makes sense for loaded cases and not
        // for failed ones.
        if (recorder->calls.back() == "didLoad") EXPECT_EQ(recorder->raw, bytesOf(c.response.body));
        if (c.errorCode) {
            EXPECT_EQ(recorder->error->domain, kHeronErrDomain);
            EXPECT_EQ(recorder->error->code, *c.errorCode);
        } else if (recorder->error) {
            EXPECT_EQ(recorder->error->domain, platform::kURLErrorDomain) << "transport errors come unchanged";
        }
    }
}

TEST_F(HeronRequestTest, UploadProgressReachesTheDelegate) {
    auto request = makeRequest({{"pic", Data(100000, 7)}}, "POST", server.url("/upload"));
    auto recorder = send(request);
    // More than the 100000 bytes of the file are sent, because separators and part headers count
    // as well. At the end the total sent must equal the total announced.
    EXPECT_GT(recorder->bytesSent, 100000);
    EXPECT_EQ(recorder->bytesSent, recorder->bytesExpected);
}

TEST_F(HeronRequestTest, AfterCancelNothingIsHeard) {
    server.route("GET", "/slow", TestServer::Response{.body = "true", .delay = 0.2});
    auto request = makeRequest({}, "GET", server.url("/slow"));
    auto recorder = std::make_shared<RequestRecorder>();
    request->setDelegate(recorder);
    request->connect();
    // Waiting until the server holds the request makes the cancel fall between sending and the
    // answer, which is still 0.2 seconds away.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    request->cancel();
    // cancel also detaches the delegate, so a late callback would have nobody to reach.
    EXPECT_EQ(request->delegate(), nullptr);

    // A later request with a longer wait ends after the cancelled one would have.
    server.route("GET", "/slower", TestServer::Response{.body = "true", .delay = 0.4});
    // This request starts after the cancel and waits 0.4 seconds, longer than the 0.2 of the
    // cancelled one. By the time it has loaded, a stray answer to the first request would already
    // have been recorded.
    auto control = send(makeRequest({}, "GET", server.url("/slower")));
    EXPECT_EQ(control->calls.back(), "didLoad");
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"requestLoading"});

    // A refused request cancelled before the run loop turns stays silent too.
    auto refused = makeRequest({{"skey", std::string("\n")}, {"uin", std::string("u")}}, "GET", server.url("/p"));
    auto silent = std::make_shared<RequestRecorder>();
    refused->setDelegate(silent);
    // connect reports requestLoading at once but leaves the refusal to a later turn of the run
    // loop. That gap is what makes cancelling it possible.
    refused->connect();
    refused->cancel();
    // Running a complete request turns the loop, giving the pending refusal its chance to be
    // delivered before silence is checked.
    send(makeRequest({}, "GET", server.url("/p")));
    EXPECT_EQ(silent->calls, std::vector<std::string>{"requestLoading"});
}

// Owners may let the request go from inside a callback, or at once after
// starting it (reports nobody listens to): it lives until the load ends.
TEST_F(HeronRequestTest, ARequestLetGoStillRunsToItsEnd) {
    auto recorder = std::make_shared<RequestRecorder>();
    auto request = makeRequest({{"a", std::string("1")}}, "GET", server.url("/owned"));
    // The lambda captures the local pointer by reference and drops the test's ownership from
    // inside didLoad. The request must therefore be kept alive by something else until that
    // callback has returned.
    recorder->onEnd = [&] { request.reset(); };
    request->setDelegate(recorder);
    request->connect();
    ASSERT_TRUE(runUntil([&] { return request == nullptr; }));
    EXPECT_EQ(recorder->result, Value::dictionary({{"ok", 1}}));

    // A weak pointer lets the test see when the request is destroyed without prolonging its life.
    std::weak_ptr<HeronRequest> report;
    {
        auto fireAndForget = makeRequest({{"r", std::string("1")}}, "GET", server.url("/report"));
        report = fireAndForget;
        fireAndForget->connect();
    }
    // Both conditions matter: the count shows that the request was really sent, and expiry shows
    // that whatever kept it alive during the load lets go afterwards.
    ASSERT_TRUE(runUntil([&] { return server.requestCount("/report") == 1 && report.expired(); }));
}

TEST(HeronRequestTLSTest, RequestsGoOverTLSToATrustedServer) {
    // The server's certificate comes from the test authority in this set. That authority has to be
    // added as an anchor before the first connection, or the handshake would fail.
    const auto& certificates = testsupport::TestCertificates::shared();
    platform::ServerTrust::setAdditionalSystemAnchors(
        {platform::Certificate::createWithData(certificates.ca.certificateDER)});
    auto server = TestServer::https(certificates);
    server.route("POST", "/api", TestServer::Response{.body = R"({"ret":0})"});
    server.start();
    auto recorder = send(makeRequest({{"a", std::string("1")}}, "POST", server.url("/api")));
    EXPECT_EQ(recorder->result, Value::dictionary({{"ret", 0}}));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].body, "a=1");

    // An authority the device doesn't trust fails the transfer.
    platform::ServerTrust::setAdditionalSystemAnchors({});
    // A kept-alive connection was accepted under the old anchors and could be reused without a new
    // check. Closing it forces a fresh handshake, in which the authority is no longer known.
    server.closeConnections();
    auto refused = send(makeRequest({}, "GET", server.url("/api")));
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->domain, platform::kURLErrorDomain);
}

}  // namespace
