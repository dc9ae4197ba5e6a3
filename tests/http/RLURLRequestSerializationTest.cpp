// Request serializers: query encoding, form, JSON and property-list bodies,
// default headers, transport properties, the errors, archiving, copying and
// multipart requests.
#include "http/RLURLRequestSerialization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "http/RLMultipartFormData.h"
#include "http/internal/RLStreamCopy.h"
#include "platform/core/ClassName.h"
#include "platform/core/JSON.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/Stream.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using namespace relay;

namespace {

// Maps a missing body to "(no body)", so a table row can state "no body" as plain text. An
// existing but empty body gives "" instead, which keeps the two cases apart in a comparison.
std::string text(const std::optional<Data>& d) { return d ? stringFromData(*d) : std::string("(no body)"); }

// Reads in binary mode so that no byte is translated on the way in. A file that cannot be opened
// yields an empty string rather than a failure, so callers learn of a missing file from the
// content comparison.
std::string fileContents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A current sandbox whose app is "Tovaran" 2.1, and a device with known facts.
class RequestSerializationTest : public ::testing::Test {
protected:
    // The sandbox, the languages and the device are process-wide. The sandbox and languages are
    // saved before installApp and setPreferredLanguages replace them; saving later would hand the
    // test's own values to TearDown and leak them into the next test.
    void SetUp() override {
        previousSandbox = Sandbox::current();
        previousLanguages = Bundle::preferredLanguages();
        installApp("Tovaran", "2.1", "21");
        device = Device::createTemporary();
        // A fatal failure here ends SetUp before the null device is used, and GoogleTest then
        // skips the test body but still runs TearDown.
        ASSERT_TRUE(device);
        // These facts are the ones the User-Agent header shows: model "Phone", version "7.0" and
        // scale 2.0 become "(Phone; iOS 7.0; Scale/2.00)".
        device->updateFacts([](DeviceFacts& f) {
            f.model = "Phone";
            f.systemVersion = "7.0";
            f.screenScale = 2.0;
        });
        Device::setCurrent(device);
        // Fixing the list keeps Accept-Language independent of the machine that runs the tests;
        // with "en" alone the header is "en;q=1".
        Bundle::setPreferredLanguages({"en"});
    }
    // Puts back what SetUp saved. The device is cleared rather than restored, because SetUp keeps
    // no record of an earlier one; a test that needs a device has to install its own.
    void TearDown() override {
        Bundle::setPreferredLanguages(previousLanguages);
        Sandbox::setCurrent(previousSandbox);
        Device::setCurrent(nullptr);
    }

    // Creates a fresh sandbox and app bundle and makes it the current one. Each call counts up and
    // gets its own folder (app1, app2 and so on), so a test can switch apps midway without writing
    // over an earlier bundle. The assertions leave just this function: a failure is recorded, but
    // the calling test goes on with the previous sandbox.
    void installApp(const std::string& name, const std::string& shortVersion, const std::string& version) {
        const auto folder = tmp.path() / ("app" + std::to_string(++apps));
        auto sandbox = Sandbox::create((folder / "home").string(), (folder / "App.app").string());
        ASSERT_TRUE(sandbox);
        AppBundleInfo app;
        // The identifier stays the same for each installed app; it becomes visible when the name
        // is empty, where the User-Agent starts with "com.tovaran.seller" instead.
        app.identifier = "com.tovaran.seller";
        app.name = name;
        app.shortVersion = shortVersion;
        app.version = version;
        ASSERT_TRUE(Bundle::writeAppBundle(sandbox->bundlePath(), app));
        Sandbox::setCurrent(sandbox);
    }

    // Holds the app folders as well as the request bodies and property lists the tests write, so
    // nothing lands in a fixed place.
    testsupport::TempDir tmp;
    int apps = 0;
    // Kept as a member so a test can change the facts of the current device in place, as the
    // User-Agent test does with the screen scale, without installing another device.
    std::shared_ptr<Device> device;
    std::shared_ptr<Sandbox> previousSandbox;
    std::vector<std::string> previousLanguages;
};

// The query a GET request gets for the parameters.
std::string queryFor(const RLHTTPRequestSerializer& serializer, const RLParameterValue& parameters) {
    Error error;
    auto request = serializer.requestWithMethod("GET", "http://example.com/path", parameters, &error);
    if (!request) return "error: " + error.description();
    return request->URL->query().value_or("(no query)");
}

// ---------------------------------------------------------------------------
// Query encoding

TEST_F(RequestSerializationTest, QueryEncodingOfParameterTrees) {
    // Each row compares the whole query, so the order of the pairs, the bracket notation and the
    // escaping are checked together.
    struct Case {
        const char* name;
        RLParameterValue parameters;
        std::string query;
    };
    // Nesting is spelled into the key: a dictionary adds [key], an array adds [], and a set adds
    // nothing. So {"a": ["1","2"]} gives a[]=1&a[]=2, while the set {"b","a","c","a"} under "s"
    // loses its duplicate and gives s=a&s=b&s=c. Sorting goes by character code, which is why "Z"
    // comes before "_" and "_" before "a". Data uses its description <0102ab>, whose angle
    // brackets are then escaped to %3C and %3E.
    const Case cases[] = {
        {"keys sorted, brackets kept, space escaped",
         Value::dictionary({{"b", "x y"}, {"a", Value::array({"1", "2"})}}), "a[]=1&a[]=2&b=x%20y"},
        {"nested dictionary", Value::dictionary({{"user", Value::dictionary({{"name", "n"}, {"age", 3}})}}),
         "user[age]=3&user[name]=n"},
        {"array of dictionaries",
         Value::dictionary({{"l", Value::array({Value::dictionary({{"x", 1}}), Value::dictionary({{"y", 2}})})}}),
         "l[][x]=1&l[][y]=2"},
        {"null gives the key alone", Value::dictionary({{"k", nullptr}, {"z", "1"}}), "k&z=1"},
        {"reserved characters of a value escaped", Value::dictionary({{"v", "a&b=c+d/e?f"}}),
         "v=a%26b%3Dc%2Bd%2Fe%3Ff"},
        {"the rest of the value set escaped", Value::dictionary({{"v", ":;!@#$()',*"}}),
         "v=%3A%3B%21%40%23%24%28%29%27%2C%2A"},
        {"percent and non-ASCII", Value::dictionary({{"p", "100% \u4e2d"}}), "p=100%25%20%E4%B8%AD"},
        {"key keeps brackets and dot, escapes the rest", Value::dictionary({{"a.b[c] d&", "1"}}),
         "a.b[c]%20d%26=1"},
        {"numbers and booleans by their text", Value::dictionary({{"n", 1.5}, {"t", true}, {"i", -2}}),
         "i=-2&n=1.5&t=1"},
        {"data by its description", Value::dictionary({{"d", Data{1, 2, 0xab}}}), "d=%3C0102ab%3E"},
        {"keys sorted by their text",
         Value::dictionary({{"a", "3"}, {"Z", "1"}, {"_", "2"}, {"\u00e9", "4"}}), "Z=1&_=2&a=3&%C3%A9=4"},
        {"set sorted under the key itself",
         RLParameterValue::dictionary({{"s", RLParameterValue::set({"b", "a", "c", "a"})}}), "s=a&s=b&s=c"},
        {"set inside an array inside a dictionary",
         RLParameterValue::dictionary(
             {{"o", RLParameterValue::array({RLParameterValue::set({2, 1}), RLParameterValue("x")})}}),
         "o[]=1&o[]=2&o[]=x"},
        {"set of dictionaries", RLParameterValue::dictionary({{"s", RLParameterValue::set({
                                                                       Value::dictionary({{"b", 2}}),
                                                                       Value::dictionary({{"a", 1}}),
                                                                   })}}),
         "s[a]=1&s[b]=2"},
    };
    auto serializer = RLHTTPRequestSerializer::serializer();
    for (const Case& c : cases) EXPECT_EQ(queryFor(*serializer, c.parameters), c.query) << c.name;
}

// Works on the pair type and the free functions directly, so it needs no sandbox, device or
// serializer and uses plain TEST. An absent value and a null value must both give the bare key
// without "=".
TEST(RLQueryStringPairTest, PairTextAndFlattening) {
    EXPECT_EQ(RLQueryStringPair(RLParameterValue("k"), std::nullopt).URLEncodedStringValueWithEncoding(4), "k");
    EXPECT_EQ(RLQueryStringPair(RLParameterValue("k"), RLParameterValue()).URLEncodedStringValueWithEncoding(4), "k");
    EXPECT_EQ(RLQueryStringPair(RLParameterValue("a b"), RLParameterValue("c d")).URLEncodedStringValueWithEncoding(4),
              "a%20b=c%20d");
    // Keys keep brackets and dots because they carry the nesting notation, but an "=" in a key has
    // to be escaped, or a reader would split the pair too early.
    EXPECT_EQ(RLEscapeQueryKey("a[b].c=d", StringEncoding::UTF8), "a[b].c%3Dd");

    // The starting key is the prefix of every flattened field: "a" under "top" becomes top[a], and
    // the one array element under "b" becomes top[b][]. The input lists "b" first, so the result
    // also shows the sorting.
    auto pairs = RLFlattenQueryParameters(RLParameterValue("top"),
                                          Value::dictionary({{"b", Value::array({1})}, {"a", "x"}}));
    // Has to be fatal, since the lines below index into the vector.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].field.description(), "top[a]");
    EXPECT_EQ(pairs[0].value->description(), "x");
    EXPECT_EQ(pairs[1].field.description(), "top[b][]");
    EXPECT_EQ(pairs[1].value->description(), "1");

    // The comparison depends on order as well as on names. The same six properties have a setter
    // row each in TransportPropertiesAreCopiedOnlyOnceSet, so a property added to the list needs a
    // row there too.
    EXPECT_EQ(RLObservedRequestKeyPathList(),
              (std::vector<std::string>{"allowsCellularAccess", "cachePolicy", "HTTPShouldHandleCookies",
                                        "HTTPShouldUsePipelining", "networkServiceType", "timeoutInterval"}));
}

// The text is first converted to the chosen encoding and the resulting bytes are then
// percent-escaped. U+00E9 therefore becomes %E9 in ISO Latin 1, where the UTF-8 default would give
// %C3%A9. A character the encoding cannot hold fails the whole request rather than being dropped
// or replaced.
TEST_F(RequestSerializationTest, QueryTextInOtherStringEncodings) {
    struct Case {
        uint64_t encoding;
        std::string value;
        std::string query;  // empty: the request-serialization error
    };
    const Case cases[] = {
        {StringEncoding::ISOLatin1, "caf\u00e9 au lait", "q=caf%E9%20au%20lait"},
        {StringEncoding::GB18030, "\u4e2d", "q=%D6%D0"},
        {StringEncoding::ShiftJIS, "\u3042", "q=%82%A0"},
        {StringEncoding::Unicode, "\u00e9", "q=%E9%00"},  // each character without a byte-order mark
        {StringEncoding::ASCII, "plain", "q=plain"},
        {StringEncoding::ASCII, "\u4e2d", ""},
        {StringEncoding::ISOLatin1, "\u4e2d", ""},
    };
    for (const Case& c : cases) {
        // The encoding is a property of the serializer, so each row starts with a new one and no
        // setting carries over.
        auto serializer = RLHTTPRequestSerializer::serializer();
        serializer->stringEncoding = c.encoding;
        Error error;
        auto request =
            serializer->requestWithMethod("GET", "http://example.com/", Value::dictionary({{"q", c.value}}), &error);
        // An empty expected query marks a failing row. Both the error code and the reason are
        // checked, because a bad URL reports the same domain and code.
        if (c.query.empty()) {
            EXPECT_FALSE(request) << c.value;
            EXPECT_TRUE(error.is(RLURLRequestSerializationErrorDomain, URLError::BadURL)) << error.description();
            EXPECT_EQ(error.localizedFailureReason(), "Parameters cannot be represented in the string encoding");
        } else {
            ASSERT_TRUE(request) << error.description();
            EXPECT_EQ(request->URL->query(), c.query) << c.value;
        }
    }

    // A form body is the query text in the encoding.
    auto serializer = RLHTTPRequestSerializer::serializer();
    // In a URL the encoded bytes are escaped back to ASCII, but a form body is the finished text
    // written in the encoding as a whole. The "a" and "=" are therefore encoded too, and the
    // expected bytes come from encodeText over all of "a=b".
    serializer->stringEncoding = StringEncoding::UTF16BigEndian;
    auto request = serializer->requestWithMethod("POST", "http://example.com/", Value::dictionary({{"a", "b"}}));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->HTTPBody(), encodeText("a=b", StringEncoding::UTF16BigEndian));
}

// ---------------------------------------------------------------------------
// Where the parameters go

TEST_F(RequestSerializationTest, MethodsEncodingIntoTheURIAndFormBodies) {
    // Each row gives the full URL and body that must come out, so parameters that ended up in both
    // places, or in neither, would show.
    struct Case {
        const char* method;
        const char* url;
        std::string expectedURL;
        std::string body;  // "(no body)" when none
    };
    // Parameters join an existing query with "&" and otherwise start one with "?". In "p#a?b" the
    // "?" belongs to the fragment, so the URL counts as having no query and becomes
    // p?a=1&b=x%20y#a?b. The "get" row shows that the choice between URL and body ignores case,
    // and the PUT row that a query already in the URL stays untouched when the parameters go to
    // the body.
    const Case cases[] = {
        {"GET", "http://example.com/p", "http://example.com/p?a=1&b=x%20y", "(no body)"},
        {"GET", "http://example.com/p?z=0", "http://example.com/p?z=0&a=1&b=x%20y", "(no body)"},
        // The query goes before the fragment, which stays at the end.
        {"GET", "http://example.com/p#top", "http://example.com/p?a=1&b=x%20y#top", "(no body)"},
        {"GET", "http://example.com/p?z=0#top", "http://example.com/p?z=0&a=1&b=x%20y#top", "(no body)"},
        {"DELETE", "http://example.com/p#a?b", "http://example.com/p?a=1&b=x%20y#a?b", "(no body)"},
        {"POST", "http://example.com/p#top", "http://example.com/p#top", "a=1&b=x%20y"},
        {"get", "http://example.com/p", "http://example.com/p?a=1&b=x%20y", "(no body)"},
        {"HEAD", "http://example.com/p", "http://example.com/p?a=1&b=x%20y", "(no body)"},
        {"DELETE", "http://example.com/p", "http://example.com/p?a=1&b=x%20y", "(no body)"},
        {"POST", "http://example.com/p", "http://example.com/p", "a=1&b=x%20y"},
        {"PUT", "http://example.com/p?z=0", "http://example.com/p?z=0", "a=1&b=x%20y"},
    };
    auto serializer = RLHTTPRequestSerializer::serializer();
    const Value parameters = Value::dictionary({{"a", 1}, {"b", "x y"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        auto request = serializer->requestWithMethod(c.method, c.url, parameters);
        ASSERT_TRUE(request);
        // The method is passed on exactly as given, so "get" stays lowercase although it is
        // matched without regard to case.
        EXPECT_EQ(request->HTTPMethod, c.method);
        EXPECT_EQ(request->URL->absoluteString(), c.expectedURL);
        EXPECT_EQ(text(request->HTTPBody()), c.body);
        // The body column also decides the expected Content-Type: a form body must bring the form
        // type, and a request whose parameters went into the URL must have no such header at all.
        const bool form = c.body != "(no body)";
        EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"),
                  form ? std::optional<std::string>("application/x-www-form-urlencoded") : std::nullopt);
    }

    // The methods set decides: PUT into the URI, GET into the body.
    serializer->HTTPMethodsEncodingParametersInURI = {"PUT"};
    EXPECT_EQ(serializer->requestWithMethod("PUT", "http://example.com/", parameters)->URL->query(), "a=1&b=x%20y");
    EXPECT_EQ(text(serializer->requestWithMethod("GET", "http://example.com/", parameters)->HTTPBody()), "a=1&b=x%20y");
}

// Precedence runs from the request's own header to the serializer's default, and then to the type
// that belongs to the body. Each step fills in a field just when it is still absent.
TEST_F(RequestSerializationTest, RequestValuesWinOverDefaultsAndNothingIsAddedWithoutParameters) {
    auto serializer = RLHTTPRequestSerializer::serializer();
    serializer->setValue("from-serializer", "X-Custom");
    serializer->setValue("text/plain", "Content-Type");

    URLRequest request(URL::create("http://example.com/p"));
    request.HTTPMethod = "POST";
    // Set in lowercase here and read back as "X-Custom" below: field names match without regard to
    // case, so this value blocks the serializer's default although the spelling differs.
    request.setValue("from-request", "x-custom");
    Error error;
    auto out = serializer->requestBySerializingRequest(request, Value::dictionary({{"a", "1"}}), &error);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->valueForHTTPHeaderField("X-Custom"), "from-request");
    EXPECT_EQ(out->valueForHTTPHeaderField("Content-Type"), "text/plain");  // the form's type does not replace it
    EXPECT_EQ(text(out->HTTPBody()), "a=1");
    // The given request is not changed.
    EXPECT_FALSE(request.HTTPBody());
    EXPECT_FALSE(request.valueForHTTPHeaderField("Content-Type"));

    // Without parameters only the default headers are added; empty
    // parameters add no bare "?" to the URL.
    auto bare = serializer->requestWithMethod("GET", "http://example.com/p", std::nullopt);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->URL->absoluteString(), "http://example.com/p");
    EXPECT_EQ(bare->valueForHTTPHeaderField("X-Custom"), "from-serializer");
    // An empty dictionary is not the same as no parameters: it is accepted as a valid dictionary,
    // but its query text is empty, and an empty text must leave the URL as it was.
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://example.com/p", Value::dictionary())->URL->absoluteString(),
              "http://example.com/p");

    // Setting a field to nullopt removes the default, again whatever the case of the name. Later
    // requests no longer carry it.
    serializer->setValue(std::nullopt, "x-custom");
    EXPECT_FALSE(serializer->valueForHTTPHeaderField("X-Custom"));
    EXPECT_FALSE(serializer->requestWithMethod("GET", "http://example.com/p", std::nullopt)
                     ->valueForHTTPHeaderField("X-Custom"));
}

// ---------------------------------------------------------------------------
// Default headers

TEST_F(RequestSerializationTest, AcceptLanguageFromThePreferredLanguages) {
    // An empty header text here means a header that is present with an empty value; an absent
    // header would not compare equal to "".
    struct Case {
        std::vector<std::string> languages;
        std::string header;
    };
    // Weights start at 1 and drop by 0.1 per language, and the list ends once 0.5 has been given
    // out. That allows six entries: with eight languages "f" still gets 0.5, while "g" and "h" are
    // left out.
    const Case cases[] = {
        {{}, ""},
        {{"en"}, "en;q=1"},
        {{"zh-Hans", "en"}, "zh-Hans;q=1, en;q=0.9"},
        {{"a", "b", "c", "d", "e", "f"}, "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5"},
        {{"a", "b", "c", "d", "e", "f", "g", "h"}, "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5"},
    };
    for (const Case& c : cases) {
        // The languages are set before the serializer is built, so the row holds whether the
        // header is composed at construction or when it is read.
        Bundle::setPreferredLanguages(c.languages);
        RLHTTPRequestSerializer serializer;
        EXPECT_EQ(serializer.valueForHTTPHeaderField("Accept-Language"), c.header);
        auto request = serializer.requestWithMethod("GET", "http://example.com/", std::nullopt);
        EXPECT_EQ(request->valueForHTTPHeaderField("Accept-Language"), c.header);
    }
}

TEST_F(RequestSerializationTest, UserAgentNamesAppDeviceAndScaleInASCII) {
    struct Case {
        std::string name, shortVersion, version;
        double scale;
        std::string userAgent;
    };
    const Case cases[] = {
        {"Tovaran", "2.1", "21", 2.0, "Tovaran/2.1 (Phone; iOS 7.0; Scale/2.00)"},
        {"Tovaran", "", "21", 3.0, "Tovaran/21 (Phone; iOS 7.0; Scale/3.00)"},
        {"", "2.1", "21", 1.0, "com.tovaran.seller/2.1 (Phone; iOS 7.0; Scale/1.00)"},
        {"\u5e97\u94fa", "2.1", "21", 2.0, "dian pu/2.1 (Phone; iOS 7.0; Scale/2.00)"},
        {"Caf\u00e9", "2.1", "21", 2.0, "Cafe/2.1 (Phone; iOS 7.0; Scale/2.00)"},
    };
    for (const Case& c : cases) {
        // The app and the device facts have to be in place before the temporary serializer below
        // is constructed, as its default User-Agent describes the current ones.
        installApp(c.name, c.shortVersion, c.version);
        device->updateFacts([&](DeviceFacts& f) { f.screenScale = c.scale; });
        EXPECT_EQ(RLHTTPRequestSerializer().valueForHTTPHeaderField("User-Agent"), c.userAgent) << c.name;
    }
}

TEST_F(RequestSerializationTest, AuthorizationHeader) {
    struct Case {
        std::string username, password, header;
    };
    // The credentials are joined as username, colon, password and then Base64-encoded. An empty
    // password keeps the colon, so "user" encodes "user:" to dXNlcjo=. A colon inside the password
    // is passed through unchanged, and text outside ASCII goes in as its UTF-8 bytes.
    const Case cases[] = {
        {"user", "pass", "Basic dXNlcjpwYXNz"},
        {"user", "", "Basic dXNlcjo="},
        {"\u5e97", "p:w", "Basic " + base64Encode(std::string("\u5e97:p:w"))},
    };
    auto serializer = RLHTTPRequestSerializer::serializer();
    for (const Case& c : cases) {
        // The serializer is shared by the rows on purpose: each call must replace the previous
        // Authorization value, and the token set after the loop must replace the last Basic one.
        serializer->setAuthorizationHeaderFieldWithUsername(c.username, c.password);
        EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), c.header);
        EXPECT_EQ(serializer->requestWithMethod("GET", "http://example.com/", std::nullopt)
                      ->valueForHTTPHeaderField("Authorization"),
                  c.header);
    }
    serializer->setAuthorizationHeaderFieldWithToken("abc123");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Token token=\"abc123\"");
    // Clearing removes the field itself, so later requests have no Authorization header, not an
    // empty one.
    serializer->clearAuthorizationHeader();
    EXPECT_FALSE(serializer->valueForHTTPHeaderField("Authorization"));
    EXPECT_FALSE(serializer->requestWithMethod("GET", "http://example.com/", std::nullopt)
                     ->valueForHTTPHeaderField("Authorization"));
}

// A header field that would end early (CR, LF, NUL, or a colon in its name)
// would add header lines of its own to the request: wherever it comes from
// (a default, an authorization token, the request's own fields), serializing
// fails with the layer's -1000 error and gives no request.
TEST_F(RequestSerializationTest, HeaderFieldsThatWouldBreakTheRequestAreRefused) {
    // A row spoils either the serializer's defaults (configure) or the request's own fields
    // (ownFields) and leaves the other function empty. Calling an empty std::function throws,
    // which is why the loop tests each before using it.
    struct Case {
        const char* what;
        std::function<void(RLHTTPRequestSerializer&)> configure;
        std::function<void(URLRequest&)> ownFields;
    };
    // The NUL row passes an explicit length of 3, because a string built from the literal alone
    // would end at the NUL and hold a harmless "a". The rows cover names as well as values, and CR
    // and LF both together and alone.
    const Case cases[] = {
        {"CR LF in a default value", [](auto& s) { s.setValue("a\r\nX-Injected: 1", "X-Note"); }, {}},
        {"LF in a default value", [](auto& s) { s.setValue("a\nX-Injected: 1", "X-Note"); }, {}},
        {"NUL in a default value", [](auto& s) { s.setValue(std::string("a\0b", 3), "X-Note"); }, {}},
        {"a colon in a default name", [](auto& s) { s.setValue("1", "X-Note:X-Injected"); }, {}},
        {"CR LF in a default name", [](auto& s) { s.setValue("1", "X-Injected: 1\r\nX-Note"); }, {}},
        {"CR LF in a token", [](auto& s) { s.setAuthorizationHeaderFieldWithToken("abc\r\nX-Injected: 1"); }, {}},
        {"CR alone in the request's own value", {}, [](URLRequest& r) { r.setValue("a\rX-Injected: 1", "X-Note"); }},
        {"an empty name of the request's own", {}, [](URLRequest& r) { r.setValue("a", ""); }},
    };
    // Factories rather than finished objects, because configure leaves a bad header behind and
    // each combination needs a clean serializer. All three classes are run, since each has its own
    // way of producing a body and the check must hold in each of them.
    const std::function<std::shared_ptr<RLHTTPRequestSerializer>()> serializers[] = {
        [] { return RLHTTPRequestSerializer::serializer(); },
        [] { return RLJSONRequestSerializer::serializer(); },
        [] { return RLPropertyListRequestSerializer::serializer(); },
    };
    const Value parameters = Value::dictionary({{"a", 1}});
    for (const Case& c : cases) {
        for (const auto& make : serializers) {
            for (const char* method : {"GET", "POST"}) {
                auto serializer = make();
                SCOPED_TRACE(std::string(c.what) + ", " + platform::classNameOf(*serializer) + ", " + method);
                if (c.configure) c.configure(*serializer);
                URLRequest request(URL::create("http://example.com/p"));
                request.HTTPMethod = method;
                if (c.ownFields) c.ownFields(request);
                // Requests with and without parameters are both tried: the header check must not
                // depend on a query or body being encoded.
                for (const std::optional<RLParameterValue>& given :
                     {std::optional<RLParameterValue>(), std::optional<RLParameterValue>(parameters)}) {
                    Error error;
                    EXPECT_FALSE(serializer->requestBySerializingRequest(request, given, &error));
                    EXPECT_TRUE(error.is(RLURLRequestSerializationErrorDomain, URLError::BadURL))
                        << error.description();
                    // Bad URLs and bad parameters report the same domain and code, so the reason
                    // text is what proves that the header was the cause.
                    EXPECT_NE(error.localizedFailureReason().find("header field"), std::string::npos)
                        << error.localizedFailureReason();
                }
                // requestWithMethod and multipartFormRequestWithMethod build their own request
                // from the method and URL, so just the rows that spoil the serializer can reach
                // them.
                if (!c.ownFields) {
                    Error error;
                    EXPECT_FALSE(serializer->requestWithMethod(method, "http://example.com/p", parameters, &error));
                    EXPECT_TRUE(error.is(RLURLRequestSerializationErrorDomain, URLError::BadURL));
                    EXPECT_FALSE(serializer->multipartFormRequestWithMethod(method, "http://example.com/p", parameters,
                                                                            nullptr, &error));
                    EXPECT_TRUE(error.is(RLURLRequestSerializationErrorDomain, URLError::BadURL));
                }
            }
        }
    }
    // Colons, quotes and semicolons in values are plain text.
    auto serializer = RLHTTPRequestSerializer::serializer();
    // The counterpart to the refusals: a check that was too broad and rejected a colon in a value,
    // not just in a name, would fail here.
    serializer->setAuthorizationHeaderFieldWithToken("a:b;c");
    auto request = serializer->requestWithMethod("GET", "http://example.com/", std::nullopt);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Token token=\"a:b;c\"");
}

// A part added with a header that would end early (a MIME type, a custom
// header) fails the multipart request with the layer's -1000 error.
TEST_F(RequestSerializationTest, MultipartPartHeadersThatWouldBreakTheBodyAreRefused) {
    // The file has to exist with readable contents, so that the header is the one thing wrong with
    // the file part added from it.
    const auto file = tmp.path() / "part.txt";
    std::ofstream(file) << "contents";
    // Takes in each way of adding a part that is tested here: data with a file name, an input
    // stream, free headers (one bad value, one bad name) and a file URL. The closures return
    // nothing, so the form data itself has to remember a refusal until the request is finished.
    const std::function<void(RLMultipartFormData&)> closures[] = {
        [](RLMultipartFormData& f) {
            f.appendPartWithFileData(dataFromString("x"), "f", "f.txt", "text/plain\r\nX-Injected: 1");
        },
        [](RLMultipartFormData& f) {
            f.appendPartWithInputStream(InputStream::createWithData(dataFromString("x")), "s", "s.txt", 1,
                                        "text/plain\nX-Injected: 1");
        },
        [](RLMultipartFormData& f) { f.appendPartWithHeaders({{"X-Note", "a\r\n\r\nx"}}, dataFromString("x")); },
        [](RLMultipartFormData& f) { f.appendPartWithHeaders({{"X-Note:X", "a"}}, dataFromString("x")); },
        // The file part's refusal fails the request even when the closure
        // does not look at what the append answered.
        [&file](RLMultipartFormData& f) {
            f.appendPartWithFileURL(URL::fileURL(file.string(), false), "f", "f.txt", "text/plain\rX-Injected: 1");
        },
    };
    auto serializer = RLHTTPRequestSerializer::serializer();
    // The ordinary parameter "a" is valid and adds a good part first. The request must still fail
    // as a whole instead of going out with just the parts that were accepted.
    for (size_t i = 0; i < std::size(closures); ++i) {
        SCOPED_TRACE(i);
        Error error;
        EXPECT_FALSE(serializer->multipartFormRequestWithMethod("POST", "http://example.com/upload",
                                                                Value::dictionary({{"a", "1"}}), closures[i], &error));
        EXPECT_TRUE(error.is(RLURLRequestSerializationErrorDomain, URLError::BadURL)) << error.description();
    }
}

// ---------------------------------------------------------------------------
// Transport properties

TEST_F(RequestSerializationTest, TransportPropertiesAreCopiedOnlyOnceSet) {
    auto serializer = RLHTTPRequestSerializer::serializer();
    // Never set: the request keeps the platform's defaults, although the
    // serializer's own values are false and 0.
    auto plain = serializer->requestWithMethod("GET", "http://example.com/", std::nullopt);
    ASSERT_TRUE(plain);
    // Built straight from a URL, this request shows the platform's defaults without a serializer
    // involved, so the test repeats no default values that could change.
    const URLRequest defaults(URL::create("http://example.com/"));
    EXPECT_EQ(plain->allowsCellularAccess, defaults.allowsCellularAccess);
    EXPECT_EQ(plain->HTTPShouldHandleCookies, defaults.HTTPShouldHandleCookies);
    EXPECT_EQ(plain->timeoutInterval, defaults.timeoutInterval);
    EXPECT_EQ(plain->cachePolicy, defaults.cachePolicy);

    // Pairs a setter call with a predicate that tells whether its value has arrived in the
    // request.
    struct Case {
        const char* name;
        std::function<void(RLHTTPRequestSerializer&)> set;
        std::function<bool(const URLRequest&)> applied;
    };
    // What counts is that the setter was called, not that the value differs from the serializer's
    // own. Setting false, or a timeout of 0, therefore still reaches the request although the
    // serializer starts out with those values.
    const Case cases[] = {
        {"allowsCellularAccess false", [](auto& s) { s.setAllowsCellularAccess(false); },
         [](const URLRequest& r) { return !r.allowsCellularAccess; }},
        {"cachePolicy", [](auto& s) { s.setCachePolicy(URLRequestCachePolicy::ReturnCacheDataDontLoad); },
         [](const URLRequest& r) { return r.cachePolicy == URLRequestCachePolicy::ReturnCacheDataDontLoad; }},
        {"HTTPShouldHandleCookies false", [](auto& s) { s.setHTTPShouldHandleCookies(false); },
         [](const URLRequest& r) { return !r.HTTPShouldHandleCookies; }},
        {"HTTPShouldUsePipelining", [](auto& s) { s.setHTTPShouldUsePipelining(true); },
         [](const URLRequest& r) { return r.HTTPShouldUsePipelining; }},
        {"networkServiceType", [](auto& s) { s.setNetworkServiceType(URLRequestNetworkServiceType::Background); },
         [](const URLRequest& r) { return r.networkServiceType == URLRequestNetworkServiceType::Background; }},
        {"timeoutInterval 0", [](auto& s) { s.setTimeoutInterval(0); },
         [](const URLRequest& r) { return r.timeoutInterval == 0; }},
    };
    for (const Case& c : cases) {
        RLHTTPRequestSerializer s;
        // The predicate must be false before the setter runs. Without this check, a row whose
        // value happened to equal the platform default would pass even if nothing was copied.
        ASSERT_FALSE(c.applied(*s.requestWithMethod("GET", "http://example.com/", std::nullopt))) << c.name;
        c.set(s);
        // Applied to every later request, whatever the method.
        EXPECT_TRUE(c.applied(*s.requestWithMethod("GET", "http://example.com/", std::nullopt))) << c.name;
        EXPECT_TRUE(c.applied(*s.requestWithMethod("POST", "http://example.com/", Value::dictionary({{"a", 1}}))))
            << c.name;
    }
}

// ---------------------------------------------------------------------------
// Errors and the query closure

TEST_F(RequestSerializationTest, DecidedErrorsGiveNoRequest) {
    // These rows fail before any body is written, so there is an error and no request. That
    // differs from the JSON and property-list writer failures further down, which report an error
    // and still return a request.
    struct Case {
        const char* name;
        std::function<void(RLHTTPRequestSerializer&)> configure;
        const char* method;
        std::string url;
        std::optional<RLParameterValue> parameters;
        std::string reason;
    };
    // A null RLParameterValue is refused as "not a dictionary", whereas std::nullopt means there
    // are no parameters and is accepted. The dictionary rule belongs to the built-in query style
    // and applies to the URL and to form bodies alike. A style other than the default has no
    // meaning by itself, so without a closure it is refused.
    const Case cases[] = {
        {"URL with a blank", {}, "GET", "http://exa mple.com/", std::nullopt, "Expected URL string to be a valid URL"},
        {"URL with a bar", {}, "GET", "http://example.com/a|b", std::nullopt, "Expected URL string to be a valid URL"},
        {"array parameters in the query",
         {},
         "GET",
         "http://example.com/",
         RLParameterValue(Value::array({1, 2})),
         "Expected parameters to be a dictionary"},
        {"string parameters in a form",
         {},
         "POST",
         "http://example.com/",
         RLParameterValue("a=1"),
         "Expected parameters to be a dictionary"},
        {"null parameters",
         {},
         "GET",
         "http://example.com/",
         RLParameterValue(),
         "Expected parameters to be a dictionary"},
        {"style without closure", [](auto& s) { s.setQueryStringSerializationWithStyle(1); }, "GET",
         "http://example.com/", RLParameterValue(Value::dictionary({{"a", 1}})),
         "Unknown query string serialization style"},
    };
    for (const Case& c : cases) {
        RLHTTPRequestSerializer serializer;
        if (c.configure) c.configure(serializer);
        Error error;
        EXPECT_FALSE(serializer.requestWithMethod(c.method, c.url, c.parameters, &error)) << c.name;
        EXPECT_TRUE(error.is(RLURLRequestSerializationErrorDomain, URLError::BadURL)) << c.name;
        EXPECT_EQ(error.localizedFailureReason(), c.reason) << c.name;
        // Without an error out, still no request.
        EXPECT_FALSE(serializer.requestWithMethod(c.method, c.url, c.parameters)) << c.name;
    }
}

// With a closure set, the serializer no longer encodes or checks the parameters itself. The
// returned text is used as the query for GET and as the body for POST.
TEST_F(RequestSerializationTest, QueryClosureReplacesTheStyleAndItsErrorIsPassedOn) {
    auto serializer = RLHTTPRequestSerializer::serializer();
    std::string seenURL;
    serializer->setQueryStringSerializationWithBlock(
        [&](const URLRequest& request, const RLParameterValue& parameters, Error* error) -> std::string {
            seenURL = request.URL->absoluteString();
            // A failure is signalled by filling in the error; the empty string returned with it is
            // not used as a query, and no request comes back.
            if (parameters.leaf().isString() && *parameters.leaf().asString() == "fail") {
                *error = Error("test.domain", 7);
                return {};
            }
            return "custom=" + parameters.description();
        });
    // Any parameters go to the closure, even a plain string.
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://example.com/p", RLParameterValue("x"))->URL->query(),
              "custom=x");
    EXPECT_EQ(seenURL, "http://example.com/p");  // the request before serializing
    EXPECT_EQ(text(serializer->requestWithMethod("POST", "http://example.com/p", RLParameterValue("y"))->HTTPBody()),
              "custom=y");

    Error error;
    EXPECT_FALSE(serializer->requestWithMethod("GET", "http://example.com/p", RLParameterValue("fail"), &error));
    // The closure's error arrives with its own domain and code, not wrapped in the layer's -1000
    // error, so callers can recognise their own failures.
    EXPECT_TRUE(error.is("test.domain", 7));

    // Choosing a style drops the closure. If it were still active, the result would start with
    // "custom=" instead of being a=1.
    serializer->setQueryStringSerializationWithStyle(RLHTTPRequestQueryStringDefaultStyle);
    EXPECT_EQ(queryFor(*serializer, Value::dictionary({{"a", 1}})), "a=1");
}

// ---------------------------------------------------------------------------
// JSON and property-list bodies

TEST_F(RequestSerializationTest, JSONBodies) {
    auto serializer = RLJSONRequestSerializer::serializer();
    const Value parameters =
        Value::dictionary({{"b", Value::array({1, "two"})}, {"a", Value::dictionary({{"c", true}})}});

    auto post = serializer->requestWithMethod("POST", "http://example.com/p", parameters);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Type"), "application/json");
    ASSERT_TRUE(post->HTTPBody());
    // The body is parsed back and compared as a value, so the test does not depend on the key
    // order or spacing the writer chooses.
    EXPECT_EQ(JSON::read(*post->HTTPBody()), parameters);
    EXPECT_EQ(post->URL->absoluteString(), "http://example.com/p");

    // An array is a JSON body too.
    auto array = serializer->requestWithMethod("PUT", "http://example.com/p", Value::array({1, 2}));
    ASSERT_TRUE(array);
    EXPECT_EQ(text(array->HTTPBody()), "[1,2]");

    // GET: the query, not a body.
    auto get = serializer->requestWithMethod("GET", "http://example.com/p", parameters);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->URL->query(), "a[c]=1&b[]=1&b[]=two");
    EXPECT_FALSE(get->HTTPBody());
    EXPECT_FALSE(get->valueForHTTPHeaderField("Content-Type"));

    // The writing options reach the writer.
    auto pretty =
        RLJSONRequestSerializer::serializerWithWritingOptions(JSONWritingOptions{.prettyPrinted = true}.rawValue());
    EXPECT_EQ(text(pretty->requestWithMethod("POST", "http://example.com/", Value::dictionary({{"k", 1}}))->HTTPBody()),
              "{\n  \"k\" : 1\n}");

    // A value JSON cannot hold: the writer's error, and the request without a body.
    struct Failure {
        const char* name;
        RLParameterValue parameters;
    };
    const Failure failures[] = {
        {"data", Value::dictionary({{"d", Data{1}}})},
        {"set", RLParameterValue::dictionary({{"s", RLParameterValue::set({1})}})},
    };
    for (const Failure& f : failures) {
        Error error;
        auto request = serializer->requestWithMethod("POST", "http://example.com/", f.parameters, &error);
        ASSERT_TRUE(request) << f.name;
        EXPECT_FALSE(request->HTTPBody()) << f.name;
        EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::PropertyListWriteInvalid)) << f.name;
    }
}

TEST_F(RequestSerializationTest, PropertyListBodiesReadBackByAnIndependentReader) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not available";
    // Mixes non-ASCII text, an integer, a fraction, raw bytes and a list with a boolean, so a type
    // that the writer confused with another would change the canonical text.
    const Value parameters = Value::dictionary({{"name", "\u5e97\u94fa"},
                                                {"count", 3},
                                                {"ratio", 0.5},
                                                {"raw", Data{0, 1, 0xfe}},
                                                {"list", Value::array({true, "x"})}});
    // The script imports and defines nothing itself; runPython has to supply sys, plistlib and
    // canon. canon and testsupport::canonical must print a value in the same way for the
    // comparison below to work.
    const char* script = R"PY(
with open(sys.argv[1], 'rb') as f:
    print(canon(plistlib.load(f)))
)PY";
    struct Case {
        uint64_t format;
        const char* prefix;
    };
    // The prefix proves that the requested format was really written: 100 is XML text and 200 the
    // binary form. The Python reader accepts both, so reading back alone would not tell them
    // apart.
    const Case cases[] = {{100, "<?xml"}, {200, "bplist00"}};
    for (const Case& c : cases) {
        auto serializer = RLPropertyListRequestSerializer::serializerWithFormat(c.format, 0);
        auto request = serializer->requestWithMethod("POST", "http://example.com/p", parameters);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/x-plist");
        ASSERT_TRUE(request->HTTPBody());
        EXPECT_TRUE(hasPrefix(text(request->HTTPBody()), c.prefix));
        const auto path = tmp.path() / ("body" + std::to_string(c.format) + ".plist");
        // The temporary stream is closed at the end of this statement, so all bytes are in the
        // file before Python opens it.
        std::ofstream(path, std::ios::binary) << text(request->HTTPBody());
        auto result = testsupport::runPython(script, {path.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // Python's print ends its output with a newline, hence the one added to the expected text.
        EXPECT_EQ(result.out, testsupport::canonical(parameters) + "\n");
    }
    EXPECT_EQ(RLPropertyListRequestSerializer::serializer()->format, 100u);

    // GET: the query.
    auto get = RLPropertyListRequestSerializer::serializer()->requestWithMethod("GET", "http://example.com/",
                                                                                 Value::dictionary({{"a", 1}}));
    EXPECT_EQ(get->URL->query(), "a=1");
    EXPECT_FALSE(get->HTTPBody());

    // A writer failure (a null value; a format that cannot be written): the
    // error, and the request without a body.
    struct Failure {
        uint64_t format;
        Value parameters;
    };
    // The first row has a writable format with a null, which a property list cannot hold; the
    // second has good parameters with a format the writer does not support. Both must give the
    // same error code.
    const Failure failures[] = {{100, Value::dictionary({{"n", nullptr}})}, {1, Value::dictionary({{"a", 1}})}};
    for (const Failure& f : failures) {
        Error error;
        auto request = RLPropertyListRequestSerializer::serializerWithFormat(f.format, 0)->requestWithMethod(
            "POST", "http://example.com/", f.parameters, &error);
        ASSERT_TRUE(request);
        EXPECT_FALSE(request->HTTPBody());
        EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::PropertyListWriteInvalid)) << error.description();
    }
}

// ---------------------------------------------------------------------------
// Archiving and copying

TEST_F(RequestSerializationTest, ArchivingKeepsHeadersStyleAndOptionsOnly) {
    // The settings that should survive (header, style, writing options, format, write options) get
    // unusual values, so a decoded object that fell back to its defaults would be noticed.
    auto base = RLHTTPRequestSerializer::serializer();
    auto json = RLJSONRequestSerializer::serializerWithWritingOptions(2);
    auto plist = RLPropertyListRequestSerializer::serializerWithFormat(200, 7);
    const std::vector<std::shared_ptr<RLHTTPRequestSerializer>> originals = {base, json, plist};
    for (const auto& original : originals) {
        original->setValue("v", "X-Archived");
        original->setQueryStringSerializationWithStyle(3);
        original->setTimeoutInterval(5);  // not archived
        original->stringEncoding = StringEncoding::ISOLatin1;  // not archived
        original->HTTPMethodsEncodingParametersInURI = {"POST"};  // not archived
    }
    for (const auto& original : originals) {
        Error error;
        auto data = KeyedArchiver::archivedDataWithRootObject(Object(original), true, &error);
        ASSERT_TRUE(data) << error.description();
        // Unarchived as the base class on purpose: the archive has to record the concrete class,
        // so a JSON serializer must come back as one even when the caller asks for
        // RLHTTPRequestSerializer.
        auto decoded = KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPRequestSerializer>(*data, &error);
        ASSERT_TRUE(decoded) << error.description();
        // typeid yields the dynamic type when applied to a reference to a polymorphic object;
        // applied to the shared pointers it would compare the pointer types and hold for any pair.
        const RLHTTPRequestSerializer& decodedObject = *decoded;
        const RLHTTPRequestSerializer& originalObject = *original;
        EXPECT_EQ(typeid(decodedObject), typeid(originalObject));
        EXPECT_EQ(decoded->HTTPRequestHeaders(), original->HTTPRequestHeaders());
        EXPECT_EQ(decoded->queryStringSerializationStyle(), 3u);
        EXPECT_EQ(decoded->stringEncoding, StringEncoding::UTF8);
        EXPECT_EQ(decoded->HTTPMethodsEncodingParametersInURI, (std::set<std::string>{"DELETE", "GET", "HEAD"}));
        // Style 3 came back without a closure, a state in which encoding parameters is refused. It
        // is set to 0 before the decoded serializer is used to make a request.
        decoded->setQueryStringSerializationWithStyle(0);
        EXPECT_EQ(decoded->requestWithMethod("GET", "http://example.com/", std::nullopt)->timeoutInterval,
                  kURLRequestDefaultTimeoutInterval);
    }
    Error error;
    // Asking for the subclass gives typed access to the fields it adds, which the loop above
    // cannot see through the base pointer.
    auto json2 = KeyedUnarchiver::unarchivedObjectOfClass<RLJSONRequestSerializer>(
        *KeyedArchiver::archivedDataWithRootObject(Object(json), true), &error);
    ASSERT_TRUE(json2) << error.description();
    EXPECT_EQ(json2->writingOptions, 2u);
    auto plist2 = KeyedUnarchiver::unarchivedObjectOfClass<RLPropertyListRequestSerializer>(
        *KeyedArchiver::archivedDataWithRootObject(Object(plist), true), &error);
    ASSERT_TRUE(plist2) << error.description();
    EXPECT_EQ(plist2->format, 200u);
    EXPECT_EQ(plist2->writeOptions, 7u);

    EXPECT_TRUE(RLHTTPRequestSerializer::supportsSecureCoding());
}

// A copy keeps more than an archive does: the query closure, which cannot be archived, goes along.
// The transport settings and the string encoding are left behind in both cases, and the copy
// starts with the defaults for them.
TEST_F(RequestSerializationTest, CopyCarriesHeadersStyleClosureAndOptions) {
    auto json = RLJSONRequestSerializer::serializerWithWritingOptions(2);
    json->setValue("v", "X-Copied");
    json->setQueryStringSerializationWithBlock(
        [](const URLRequest&, const RLParameterValue&, Error*) -> std::string { return "from=closure"; });
    json->setTimeoutInterval(5);
    json->stringEncoding = StringEncoding::ISOLatin1;

    auto copy = json->copy();
    // copy() returns a base pointer, so the cast shows that the subclass made the copy and that no
    // plain RLHTTPRequestSerializer took its place.
    ASSERT_TRUE(std::dynamic_pointer_cast<RLJSONRequestSerializer>(copy));
    EXPECT_EQ(std::dynamic_pointer_cast<RLJSONRequestSerializer>(copy)->writingOptions, 2u);
    EXPECT_EQ(copy->HTTPRequestHeaders(), json->HTTPRequestHeaders());
    auto request = copy->requestWithMethod("GET", "http://example.com/", Value::dictionary({{"a", 1}}));
    // The closure ignores its parameters; had it been lost in the copy, the query would be a=1.
    EXPECT_EQ(request->URL->query(), "from=closure");
    EXPECT_EQ(request->timeoutInterval, kURLRequestDefaultTimeoutInterval);  // transport settings are not copied
    EXPECT_EQ(copy->stringEncoding, StringEncoding::UTF8);

    // The copy is independent.
    copy->setValue("w", "X-Copied");
    EXPECT_EQ(json->valueForHTTPHeaderField("X-Copied"), "v");

    auto plist = RLPropertyListRequestSerializer::serializerWithFormat(200, 9)->copy();
    auto typed = std::dynamic_pointer_cast<RLPropertyListRequestSerializer>(plist);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->format, 200u);
    EXPECT_EQ(typed->writeOptions, 9u);
    auto baseCopy = RLHTTPRequestSerializer::serializer()->copy();
    const RLHTTPRequestSerializer& baseObject = *baseCopy;
    EXPECT_EQ(typeid(baseObject), typeid(RLHTTPRequestSerializer));
}

// ---------------------------------------------------------------------------
// Multipart requests

// Writes the request's body to the file through the serializer and waits for
// the completion: the error it reported and the file's bytes.
struct Written {
    std::optional<Error> error;
    std::string contents;
    URLRequest returned;
};
Written writeBody(const RLHTTPRequestSerializer& serializer, const URLRequest& request,
                  const std::shared_ptr<const URL>& fileURL) {
    // The flag and the error live on the heap and are captured by value. If the wait gives up,
    // this function returns while the completion may still be due, and references to locals would
    // then dangle.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<std::optional<Error>>();
    Written written;
    written.returned = serializer.requestWithMultipartFormRequest(
        request, fileURL, [done, error](const std::optional<Error>& e) {
            // Callers may rely on the completion arriving on the main thread, so each test that
            // writes through this helper checks it.
            EXPECT_TRUE(RunLoop::isMainThread());
            *error = e;
            *done = true;
        });
    EXPECT_TRUE(testsupport::runUntil([&] { return done->load(); }));
    written.error = *error;
    if (fileURL && fileURL->isFileURL()) written.contents = fileContents(*fileURL->path());
    return written;
}

// Builds the exact text of one plain form part. A value carries no line break after it; the CRLF
// belongs to the delimiter that follows, which is why just the first part starts without one. For
// boundary B, first, "a" and "1" the result is --B, the Content-Disposition line, an empty line
// and 1.
std::string formFieldPart(const std::string& boundary, bool first, const std::string& name, const std::string& value) {
    return (first ? "" : "\r\n") + std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"\r\n\r\n" + value;
}

TEST_F(RequestSerializationTest, MultipartFormRequestWrittenToAFileWithEveryByte) {
    auto serializer = RLHTTPRequestSerializer::serializer();
    serializer->setTimeoutInterval(12);
    serializer->setValue("v", "X-Default");
    // A file part far larger than one 1024-byte read, with every byte value.
    std::string fileBytes;
    // Since 7 is odd, i * 7 runs through all 256 byte values in every block of 256. Adding i / 256
    // shifts each block by one, so neighbouring blocks differ and a lost, repeated or swapped
    // chunk would change the result.
    for (int i = 0; i < 300000; ++i) fileBytes += char((i * 7 + i / 256) & 0xff);

    // Multipart fields use the same sorted, bracketed names as a query, but the values are raw:
    // data is sent as its bytes instead of its description, nothing is percent-escaped, and null
    // becomes an empty value instead of a bare key.
    const Value parameters = Value::dictionary({{"a", "1"},
                                                {"d", Data{0, 1, 2}},
                                                {"n", nullptr},
                                                {"u", Value::dictionary({{"x", "y z"}})},
                                                {"l", Value::array({"p", "\u5e97"})}});
    Error error;
    auto request = serializer->multipartFormRequestWithMethod(
        "POST", "http://example.com/upload", parameters,
        [&](RLMultipartFormData& formData) {
            formData.appendPartWithFileData(dataFromString(fileBytes), "file", "f.bin", "application/octet-stream");
        },
        &error);
    ASSERT_TRUE(request) << error.description();
    EXPECT_EQ(request->URL->absoluteString(), "http://example.com/upload");
    EXPECT_EQ(request->timeoutInterval, 12);
    EXPECT_EQ(request->valueForHTTPHeaderField("X-Default"), "v");
    ASSERT_TRUE(request->HTTPBodyStream());
    const std::string contentType = request->valueForHTTPHeaderField("Content-Type").value_or("");
    ASSERT_TRUE(hasPrefix(contentType, "multipart/form-data; boundary=")) << contentType;
    // The boundary is not known in advance, so it is taken from the header, and the whole expected
    // body is then built around it.
    const std::string boundary = contentType.substr(std::string("multipart/form-data; boundary=").size());

    // The parameters come first, in key order a, d, l[], l[], n, u[x], and the closure's file part
    // follows. The body ends with the closing delimiter, which has two more dashes after the
    // boundary. The three data bytes need an explicit length because the first of them is a NUL.
    const std::string expected =
        formFieldPart(boundary, true, "a", "1") + formFieldPart(boundary, false, "d", std::string("\0\1\2", 3)) +
        formFieldPart(boundary, false, "l[]", "p") + formFieldPart(boundary, false, "l[]", "\u5e97") +
        formFieldPart(boundary, false, "n", "") + formFieldPart(boundary, false, "u[x]", "y z") + "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\nContent-Type: "
        "application/octet-stream\r\n\r\n" +
        fileBytes + "\r\n--" + boundary + "--\r\n";
    // The declared length has to count the whole body, including delimiters and part headers, not
    // just the contents.
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));

    const auto file = tmp.path() / "body.bin";
    // The target already exists, so an implementation that appended to it would leave the old text
    // at the front and fail the comparison.
    std::ofstream(file) << "old contents that are longer than nothing";
    Written written = writeBody(*serializer, *request, URL::fileURL(file.string(), false));
    // The message is evaluated just when the expectation fails, that is when an error exists, so
    // dereferencing the optional is fine here.
    EXPECT_FALSE(written.error) << written.error->description();
    EXPECT_EQ(written.contents.size(), expected.size());
    // EXPECT_TRUE with == keeps some 300,000 binary bytes out of the log when the bodies differ;
    // the size check above gives the readable hint.
    EXPECT_TRUE(written.contents == expected);
    // The returned request has no body stream; the given one keeps its own.
    EXPECT_FALSE(written.returned.HTTPBodyStream());
    EXPECT_EQ(written.returned.valueForHTTPHeaderField("Content-Type"), contentType);
    EXPECT_TRUE(request->HTTPBodyStream());
}

TEST_F(RequestSerializationTest, MultipartParametersInTheSerializersEncoding) {
    auto serializer = RLHTTPRequestSerializer::serializer();
    serializer->stringEncoding = StringEncoding::ISOLatin1;
    auto request = serializer->multipartFormRequestWithMethod(
        "POST", "http://example.com/", Value::dictionary({{"c", "\u5e97"}, {"e", "\u00e9"}}), nullptr);
    ASSERT_TRUE(request);
    const std::string contentType = request->valueForHTTPHeaderField("Content-Type").value_or("");
    // Cuts at the first "=", which in this header is the one after "boundary".
    const std::string boundary = contentType.substr(contentType.find('=') + 1);
    Written written = writeBody(*serializer, *request, URL::fileURL((tmp.path() / "latin1.bin").string(), false));
    EXPECT_FALSE(written.error);
    // "c" cannot be written in ISO Latin 1 and is skipped.
    EXPECT_EQ(written.contents, formFieldPart(boundary, true, "e", "\xe9") + "\r\n--" + boundary + "--\r\n");

    // No parameters and no parts: no body at all.
    auto empty = serializer->multipartFormRequestWithMethod("POST", "http://example.com/", std::nullopt, nullptr);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->HTTPBodyStream());
    EXPECT_FALSE(empty->valueForHTTPHeaderField("Content-Type"));
}

TEST_F(RequestSerializationTest, MultipartErrors) {
    auto serializer = RLHTTPRequestSerializer::serializer();
    struct Case {
        const char* name;
        std::string url;
        std::optional<RLParameterValue> parameters;
        std::string reason;
    };
    const Case cases[] = {
        {"bad URL", "http://exa mple.com/", std::nullopt, "Expected URL string to be a valid URL"},
        {"array parameters", "http://example.com/", RLParameterValue(Value::array({1})),
         "Expected parameters to be a dictionary"},
    };
    for (const Case& c : cases) {
        Error error;
        // Records whether the form closure ran. The URL and the parameters are checked first, so a
        // caller's closure must not have side effects for a request that is refused anyway.
        bool called = false;
        EXPECT_FALSE(serializer->multipartFormRequestWithMethod("POST", c.url, c.parameters,
                                                                [&](RLMultipartFormData&) { called = true; }, &error))
            << c.name;
        EXPECT_FALSE(called) << c.name;
        EXPECT_TRUE(error.is(RLURLRequestSerializationErrorDomain, URLError::BadURL)) << c.name;
        EXPECT_EQ(error.localizedFailureReason(), c.reason) << c.name;
    }

    auto request = serializer->multipartFormRequestWithMethod("POST", "http://example.com/",
                                                              Value::dictionary({{"a", "1"}}), nullptr);
    ASSERT_TRUE(request);
    // Writing to something that is no file, or into a missing folder, is reported.
    Written notFile = writeBody(*serializer, *request, URL::create("http://example.com/file"));
    ASSERT_TRUE(notFile.error);
    EXPECT_TRUE(notFile.error->is(RLURLRequestSerializationErrorDomain, URLError::BadURL));
    Written noFolder =
        writeBody(*serializer, *request, URL::fileURL((tmp.path() / "missing" / "body.bin").string(), false));
    // Just the presence of an error is checked, since the failure here comes from opening the file
    // and its domain is not the layer's to decide.
    EXPECT_TRUE(noFolder.error);

    // A part whose stream ends before its declared length fails the write.
    auto shortPart = serializer->multipartFormRequestWithMethod(
        "POST", "http://example.com/", std::nullopt, [](RLMultipartFormData& formData) {
            // The stream holds 10 bytes but declares 100. Building the request succeeds, because
            // the length is taken on trust until the body is read; the gap shows up during the
            // write, which then must not count as complete.
            formData.appendPartWithInputStream(InputStream::createWithData(dataFromString("ten bytes!")), "s", "s.txt",
                                               100, "text/plain");
        });
    ASSERT_TRUE(shortPart);
    Written failed = writeBody(*serializer, *shortPart, URL::fileURL((tmp.path() / "short.bin").string(), false));
    EXPECT_TRUE(failed.error);
}

// An output stream that takes at most `most` bytes per write, as a pipe or a
// socket may, and keeps them.
class ShortWritingStream final : public OutputStream {
public:
    explicit ShortWritingStream(size_t most) : most_(most) {}
    void open() override { status_ = StreamStatus::Open; }
    void close() override { status_ = StreamStatus::Closed; }
    StreamStatus streamStatus() const override { return status_; }
    std::optional<Error> streamError() const override { return std::nullopt; }
    // Returns the number of bytes taken, as the stream interface expects: with a limit of 7, an
    // offer of 1024 bytes gives 7 and the caller has to come back with the other 1017. A stream
    // that is not open takes nothing and returns 0.
    int64_t write(const uint8_t* buffer, uint64_t length) override {
        if (status_ != StreamStatus::Open) return 0;
        const size_t n = std::min<size_t>(most_, size_t(length));
        bytes.append(reinterpret_cast<const char*>(buffer), n);
        ++writes;
        return int64_t(n);
    }
    bool hasSpaceAvailable() const override { return status_ == StreamStatus::Open; }

    // Left public so the test can compare what arrived and count the calls it took.
    std::string bytes;
    size_t writes = 0;

private:
    const size_t most_;
    StreamStatus status_ = StreamStatus::NotOpen;
};

// Writing a multipart body copies every byte read: a write that takes only
// part of them is continued with the rest.
TEST_F(RequestSerializationTest, MultipartBodyCopiedIntoAStreamThatWritesShort) {
    auto serializer = RLHTTPRequestSerializer::serializer();
    std::string fileBytes;
    for (int i = 0; i < 5000; ++i) fileBytes += char((i * 13) & 0xff);
    auto request = serializer->multipartFormRequestWithMethod(
        "POST", "http://example.com/upload", Value::dictionary({{"a", "1"}}), [&](RLMultipartFormData& formData) {
            formData.appendPartWithFileData(dataFromString(fileBytes), "file", "f.bin", "application/octet-stream");
        });
    ASSERT_TRUE(request);
    // The declared length serves as the expected total, so the test also ties Content-Length to
    // the bytes really delivered. Without the header it would be 0 and the size check below would
    // fail.
    const uint64_t length = std::stoull(request->valueForHTTPHeaderField("Content-Length").value_or("0"));

    // Reads from a copy, so the request's own stream stays unread and the same request can be
    // written to a file at the end of the test.
    auto body = request->HTTPBodyStream()->copy();
    ASSERT_TRUE(body);
    ShortWritingStream sink(7);
    // Both ends are opened before copying; the sink takes no bytes while it is not open.
    body->open();
    sink.open();
    const auto failure = relay::detail::copyStream(*body, sink);
    EXPECT_FALSE(failure) << failure->description();
    EXPECT_EQ(sink.bytes.size(), length);
    EXPECT_NE(sink.bytes.find(fileBytes), std::string::npos);
    // Proves that the short writes really happened: at 7 bytes a call, a body of 5200 bytes needs
    // at least 742 writes. One big write would make the other checks pass without testing
    // anything.
    EXPECT_GE(sink.writes, length / 7);

    // The same bytes as a file gets.
    Written written = writeBody(*serializer, *request, URL::fileURL((tmp.path() / "body.bin").string(), false));
    EXPECT_FALSE(written.error);
    // The limited sink and the file must end up with identical bytes, so the outcome does not
    // depend on how much a write accepts.
    EXPECT_TRUE(written.contents == sink.bytes);
}

// Bytes a file's buffer still holds are written when it is closed: a disk
// that cannot take them (here the full device) fails the write, however
// small the body.
TEST_F(RequestSerializationTest, MultipartBodyWrittenToAFullDiskFails) {
    // The body is one short form field, small enough to sit in a buffer until the end. The failure
    // may therefore first appear on the final flush or close, and the result of that step has to
    // be reported too.
    auto serializer = RLHTTPRequestSerializer::serializer();
    auto request = serializer->multipartFormRequestWithMethod("POST", "http://example.com/upload",
                                                              Value::dictionary({{"a", "1"}}), nullptr);
    ASSERT_TRUE(request);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<std::optional<Error>>();
    // Does not use writeBody, which would read the target back afterwards: on Linux, reading
    // /dev/full delivers zero bytes without end.
    serializer->requestWithMultipartFormRequest(*request, URL::fileURL("/dev/full", false),
                                                [done, error](const std::optional<Error>& e) {
                                                    *error = e;
                                                    *done = true;
                                                });
    ASSERT_TRUE(testsupport::runUntil([&] { return done->load(); }));
    ASSERT_TRUE(*error) << "a cut file is no success";
    // The system's own code has to come through, so a caller can tell a full disk from other
    // failures.
    EXPECT_TRUE((*error)->is(kPOSIXErrorDomain, ENOSPC)) << (*error)->description();
}

}  // namespace
