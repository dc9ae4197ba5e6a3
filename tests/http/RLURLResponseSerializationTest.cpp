// Response serializers as pure functions of (response, body): responses are
// built directly, no server is involved.
#include "http/RLURLResponseSerialization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/internal/RLImageInflation.h"
#include "platform/core/JSON.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/core/XMLParser.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLResponse.h"
#include "tests/http/HTTPTestSupport.h"

using namespace platform;
using namespace relay;

namespace {

// The default request URL of the built responses. No request is sent to it; it matters here as the
// text expected under the failing-URL key of an error.
const char* const kURL = "http://api.example.test/items?id=1";

// A nullopt contentType leaves the Content-Type header out altogether, which differs from an empty
// one. A null url builds a response whose URL() is null, so the tests can reach the failure path
// that has no URL to report.
std::shared_ptr<const HTTPURLResponse> response(int64_t status, std::optional<std::string> contentType,
                                                const char* url = kURL) {
    HTTPHeaderFields fields;
    if (contentType) fields["Content-Type"] = *contentType;
    return std::make_shared<HTTPURLResponse>(url ? URL::create(url) : nullptr, status, "HTTP/1.1", fields);
}

using httptest::bytesOf;

// What one call answered.
struct Answer {
    // Holds whatever the serializer gives: Data from the base class, a Value from JSON and
    // property lists, a shared_ptr to an XMLParser or to an Image. An empty std::any means no
    // object.
    std::any object;
    // Starts empty for each call, so an error found here was set by that call.
    std::optional<Error> error;
};

// Always passes an out-parameter for the error. That matters because a JSON body under a bad
// status is given back when the caller takes the error, but withheld when it does not. Cases with
// no out-parameter, or with an error already in it, call the serializer directly.
Answer ask(const RLURLResponseSerialization& serializer, const std::shared_ptr<const URLResponse>& r,
           const Data* body) {
    Answer a;
    a.object = serializer.responseObjectForResponse(r, body, &a.error);
    return a;
}

// Gives null when the std::any is empty or holds another type, so a test can assert on it first.
// The pointer leads into the std::any itself: it may be used on a temporary Answer within one
// expression, but must not be kept longer.
const Value* valueOf(const std::any& object) { return std::any_cast<Value>(&object); }
std::shared_ptr<Image> imageOf(const std::any& object) {
    auto p = std::any_cast<std::shared_ptr<Image>>(&object);
    return p ? *p : nullptr;
}

// Checks the details attached to a validation error: the response, the URL text and the body. A
// missing URL or body must leave its key out rather than store an empty value. The ASSERT at the
// top ends this helper alone, not the calling test.
void expectResponseDetails(const Error& e, const std::shared_ptr<const HTTPURLResponse>& r, const Data* body) {
    ASSERT_TRUE(e.objects.contains(RLNetworkingOperationFailingURLResponseErrorKey));
    // std::any_cast needs the exact stored type, so the response must have been stored as a
    // pointer to const URLResponse even though an HTTPURLResponse was passed. Another pointer type
    // would throw std::bad_any_cast.
    auto stored = std::any_cast<std::shared_ptr<const URLResponse>>(e.objects.at(RLNetworkingOperationFailingURLResponseErrorKey));
    // Compares addresses: the error must carry the very response that failed, not an equal one.
    EXPECT_EQ(stored.get(), r.get());
    if (r->URL())
        EXPECT_EQ(e.userInfo.at(kURLErrorFailingURLErrorKey), Value(r->URL()->absoluteString()));
    else
        EXPECT_FALSE(e.userInfo.contains(kURLErrorFailingURLErrorKey));
    if (body)
        EXPECT_EQ(e.userInfo.at(RLNetworkingOperationFailingURLResponseDataErrorKey), Value(*body));
    else
        EXPECT_FALSE(e.userInfo.contains(RLNetworkingOperationFailingURLResponseDataErrorKey));
}

// --- Status codes ---------------------------------------------------------------

TEST(RLURLResponseSerializationTest, StatusCodesOutsideTheAcceptableSetFailWith1011AndStillGiveTheBody) {
    auto serializer = RLHTTPResponseSerializer::serializer();
    const Data body = bytesOf("<html>body</html>");
    struct Case {
        int64_t status;
        bool acceptable;
        // The full expected text where the wording itself is pinned. Where it is null, the message
        // is still compared with one composed from the status code.
        const char* description;
    };
    // The pairs 199/200 and 299/300 sit on both edges of the initial range, so a limit that is off
    // by one shows up here.
    const Case cases[] = {
        {100, false, "Request failed: continue (100)"},
        {199, false, nullptr},
        {200, true, nullptr},
        {204, true, nullptr},
        {299, true, nullptr},
        {300, false, nullptr},
        {404, false, "Request failed: not found (404)"},
        {500, false, "Request failed: internal server error (500)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Any content type: the base class has no list.
        auto r = response(c.status, "text/html");
        Answer a = ask(*serializer, r, &body);
        // The bytes must come back even for a rejected status, with the error beside them.
        // Asserting on the pointer form first keeps the by-value cast on the next line from
        // throwing.
        ASSERT_TRUE(std::any_cast<Data>(&a.object));
        EXPECT_EQ(std::any_cast<Data>(a.object), body);
        // Validation run on its own must agree with the full call: the same verdict, and no error
        // written when the response is accepted.
        std::optional<Error> validation;
        EXPECT_EQ(serializer->validateResponse(r, &body, &validation), c.acceptable);
        if (c.acceptable) {
            EXPECT_FALSE(a.error);
            EXPECT_FALSE(validation);
            // The checks below dereference the error, so accepted statuses have to leave the loop
            // body here.
            continue;
        }
        ASSERT_TRUE(a.error);
        EXPECT_EQ(a.error->domain, "org.relaykit.error.serialization.response");
        EXPECT_EQ(a.error->code, -1011);
        // Composed from the platform's status text. For 404 this gives "Request failed: not found
        // (404)", which must also equal the literal in the table.
        const std::string expected = "Request failed: " + HTTPURLResponse::localizedStringForStatusCode(c.status) +
                                     " (" + std::to_string(c.status) + ")";
        EXPECT_EQ(a.error->localizedDescription(), expected);
        if (c.description) EXPECT_EQ(a.error->localizedDescription(), c.description);
        // With no content-type list, text/html cannot add a second failure, so nothing may lie
        // beneath the status error.
        EXPECT_FALSE(a.error->underlyingError);
        expectResponseDetails(*a.error, r, &body);
    }
}

// The set is optional. Assigning one replaces the initial range rather than adding to it, so with
// {201} a 200 fails. Resetting it turns the status check off, and then even 999 passes.
TEST(RLURLResponseSerializationTest, TheAcceptableStatusSetCanBeChangedOrDropped) {
    auto serializer = RLHTTPResponseSerializer::serializer();
    serializer->acceptableStatusCodes = std::set<int64_t>{201};
    EXPECT_FALSE(serializer->validateResponse(response(200, std::nullopt), nullptr));
    EXPECT_TRUE(serializer->validateResponse(response(201, std::nullopt), nullptr));
    serializer->acceptableStatusCodes.reset();
    EXPECT_TRUE(serializer->validateResponse(response(999, std::nullopt), nullptr));

    // Only HTTP responses are checked.
    auto plain = std::make_shared<URLResponse>(URL::create("file:///x.json"), "text/plain", 3, std::nullopt);
    // text/plain is not on the JSON serializer's list. Its acceptance here shows that both the
    // status and the type check are skipped for a response that is not HTTP; a null response
    // passes the same way.
    auto json = RLJSONResponseSerializer::serializer();
    EXPECT_TRUE(json->validateResponse(plain, nullptr));
    EXPECT_TRUE(json->validateResponse(nullptr, nullptr));
    const Data body = bytesOf("[1]");
    // Passing validation leads on to parsing as usual, so the body is read as JSON despite its
    // declared type.
    Answer a = ask(*json, plain, &body);
    EXPECT_FALSE(a.error);
    ASSERT_TRUE(valueOf(a.object));
    EXPECT_EQ(*valueOf(a.object), Value::array({1}));
    // No body: the base class has nothing to give.
    EXPECT_FALSE(ask(*RLHTTPResponseSerializer::serializer(), response(200, std::nullopt), nullptr).object.has_value());
}

TEST(RLURLResponseSerializationTest, AResponseWithoutAURLStillReportsItsFailure) {
    // Only the failing-URL detail depends on the URL: a failure is never
    // reported as success for want of one.
    const Data body = bytesOf("{}");
    // The null url makes expectResponseDetails take its other branch, where the failing-URL key
    // has to be absent while the response and body are still attached.
    auto r = response(500, "application/json", nullptr);
    Answer a = ask(*RLHTTPResponseSerializer::serializer(), r, &body);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->code, -1011);
    expectResponseDetails(*a.error, r, &body);

    // A 200 leaves the content type as the one possible failure. The body {} is valid JSON, so the
    // missing object comes from validation and not from the parser.
    auto html = response(200, "text/html", nullptr);
    a = ask(*RLJSONResponseSerializer::serializer(), html, &body);
    EXPECT_FALSE(a.object.has_value());
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->code, -1016);
    expectResponseDetails(*a.error, html, &body);
}

// --- Content types ----------------------------------------------------------------

TEST(RLURLResponseSerializationTest, ContentTypesOutsideTheAcceptableSetFailWith1016WhenThereIsABody) {
    auto serializer = RLJSONResponseSerializer::serializer();
    EXPECT_EQ(*serializer->acceptableContentTypes,
              (std::set<std::string>{"application/json", "text/json", "text/javascript"}));
    const Data body = bytesOf("{\"a\":1}");
    // An empty body and a null body are separate inputs with the same outcome: the type check does
    // not fail, and there is neither an object nor an error.
    const Data empty;
    struct Case {
        std::optional<std::string> contentType;
        const Data* body;
        bool parsed;
        const char* description;  // of the -1016 error; none: no error at all
    };
    // Parameters after the semicolon play no part in the match, so "application/json;
    // charset=utf-8" counts as application/json. A missing header fails like a wrong one and is
    // shown as (null) in the message.
    const Case cases[] = {
        {"application/json", &body, true, nullptr},
        {"text/json", &body, true, nullptr},
        {"text/javascript", &body, true, nullptr},
        {"application/json; charset=utf-8", &body, true, nullptr},
        {"text/html", &body, false, "Request failed: unacceptable content-type: text/html"},
        {std::nullopt, &body, false, "Request failed: unacceptable content-type: (null)"},
        {"text/html", &empty, false, nullptr},
        {"text/html", nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        // Compares pointers, not contents, so the empty body and the null one are both traced as
        // "without".
        SCOPED_TRACE(c.contentType.value_or("(none)") + (c.body == &body ? " with a body" : " without"));
        auto r = response(200, c.contentType);
        Answer a = ask(*serializer, r, c.body);
        EXPECT_EQ(a.object.has_value(), c.parsed);
        if (c.parsed) EXPECT_EQ(*valueOf(a.object), Value::dictionary({{"a", 1}}));
        if (!c.description) {
            EXPECT_FALSE(a.error);
            continue;
        }
        ASSERT_TRUE(a.error);
        EXPECT_EQ(a.error->domain, RLURLResponseSerializationErrorDomain);
        EXPECT_EQ(a.error->code, -1016);
        EXPECT_EQ(a.error->localizedDescription(), c.description);
        expectResponseDetails(*a.error, r, c.body);
    }
}

// Both checks fail here. The status error is outermost with the type error beneath it. The wrong
// type is what stops the parsing: a bad status alone still gives the object, as the "error page
// with JSON" case shows.
TEST(RLURLResponseSerializationTest, BadStatusAndTypeTogetherChainTheErrorsAndParseNothing) {
    const Data body = bytesOf("{\"a\":1}");
    auto r = response(503, "text/html");
    Answer a = ask(*RLJSONResponseSerializer::serializer(), r, &body);
    EXPECT_FALSE(a.object.has_value());
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->code, -1011);
    ASSERT_TRUE(a.error->underlyingError);
    EXPECT_EQ(a.error->underlyingError->code, -1016);
    // The search looks beneath the top error too: the top code is -1011, yet -1016 is found one
    // level down. A code absent from the chain gives false.
    EXPECT_TRUE(RLErrorChainHasCode(a.error, -1016));
    EXPECT_FALSE(RLErrorChainHasCode(a.error, -1017));
}

// --- JSON ----------------------------------------------------------------------------

TEST(RLURLResponseSerializationTest, JSONBodiesParseWithStatusErrorsAttached) {
    auto serializer = RLJSONResponseSerializer::serializer();
    struct Case {
        const char* name;
        int64_t status;
        std::string body;
        // nullopt means the call must give no object, which differs from a Value holding null.
        std::optional<Value> object;
        std::optional<std::pair<std::string, int64_t>> error;       // domain, code
        // Compared only when an error is expected. nullopt then demands that nothing lies beneath
        // it.
        std::optional<int64_t> underlying;                         // code of the error beneath
    };
    // An empty body and a single space count as "no content" and give no error. Malformed text
    // does give one, and under a bad status the parse error comes out on top with -1011 beneath.
    // The byte FF never occurs in UTF-8, so the last body cannot be turned into text; that yields
    // no object and no error either.
    const Case cases[] = {
        {"object", 200, "{\"a\":[1,2]}", Value::dictionary({{"a", Value::array({1, 2})}}), std::nullopt, std::nullopt},
        {"a single space", 200, " ", std::nullopt, std::nullopt, std::nullopt},
        {"empty", 200, "", std::nullopt, std::nullopt, std::nullopt},
        {"error page with JSON", 500, "{\"error\":\"boom\"}", Value::dictionary({{"error", "boom"}}),
         std::pair<std::string, int64_t>{RLURLResponseSerializationErrorDomain, -1011}, std::nullopt},
        {"malformed", 200, "{\"a\":", std::nullopt,
         std::pair<std::string, int64_t>{kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt},
         std::nullopt},
        {"malformed error page", 500, "oops", std::nullopt,
         std::pair<std::string, int64_t>{kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt}, -1011},
        {"a fragment without the option", 200, "\"text\"", std::nullopt,
         std::pair<std::string, int64_t>{kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt},
         std::nullopt},
        {"not UTF-8", 200, "{\"a\":\"\xFF\"}", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Data body = bytesOf(c.body);
        Answer a = ask(*serializer, response(c.status, "application/json"), &body);
        // An ASSERT, because the next line dereferences the Value and would crash if the object
        // were missing.
        ASSERT_EQ(a.object.has_value(), c.object.has_value());
        if (c.object) EXPECT_EQ(*valueOf(a.object), *c.object);
        ASSERT_EQ(a.error.has_value(), c.error.has_value());
        if (!c.error) continue;
        EXPECT_EQ(a.error->domain, c.error->first);
        EXPECT_EQ(a.error->code, c.error->second);
        ASSERT_EQ(a.error->underlyingError != nullptr, c.underlying.has_value());
        if (c.underlying) EXPECT_EQ(a.error->underlyingError->code, *c.underlying);
    }

    // Without an out-parameter a failed validation answers none, even where
    // the body would parse.
    const Data body = bytesOf("{\"error\":\"boom\"}");
    EXPECT_FALSE(serializer->responseObjectForResponse(response(500, "application/json"), &body).has_value());
    // Reading options reach the reader.
    const Data fragment = bytesOf("\"text\"");
    // The same quoted string fails in the table above with the initial options. Option value 4
    // lets a bare value stand at the top level.
    auto fragments = RLJSONResponseSerializer::serializerWithReadingOptions(4);
    EXPECT_EQ(*valueOf(ask(*fragments, response(200, "application/json"), &fragment).object), Value("text"));
}

// The charset parameter of the Content-Type decides first. An unknown name, or no parameter at
// all, falls back to stringEncoding. Bytes that do not fit the chosen encoding give no object and
// no error, where malformed JSON would give one.
TEST(RLURLResponseSerializationTest, JSONTextIsReadInTheDeclaredCharacterSet) {
    struct Case {
        const char* name;
        std::string contentType;
        Data body;
        std::optional<std::string> text;  // the value of "k"; none: no object
    };
    // FF FE is the byte-order mark for little-endian UTF-16, so the loop below must append the low
    // byte of each unit first: U+4E2D becomes 2D 4E and U+00E9 becomes E9 00.
    Data utf16 = {0xFF, 0xFE};
    for (char16_t c : std::u16string(u"{\"k\":\"\u4E2D\u00E9\"}")) utf16.insert(utf16.end(), {uint8_t(c), uint8_t(c >> 8)});
    // The same characters appear as different bytes: é is E9 in Latin-1, and 中 is D6 D0 in GBK but
    // E4 B8 AD in UTF-8. In the last case E9 opens a three-byte UTF-8 sequence and a quote follows
    // it, so decoding fails.
    const Case cases[] = {
        {"latin-1", "application/json; charset=ISO-8859-1", bytesOf("{\"k\":\"\xE9\"}"), "é"},
        {"UTF-16 with a byte-order mark", "application/json; charset=utf-16", utf16, "中é"},
        {"GBK", "application/json; charset=gbk", bytesOf("{\"k\":\"\xD6\xD0\"}"), "中"},
        {"an unknown name falls back to the serializer's encoding", "application/json; charset=x-unknown",
         bytesOf("{\"k\":\"\xE4\xB8\xAD\"}"), "中"},
        {"bytes invalid in the declared set", "application/json; charset=utf-8", bytesOf("{\"k\":\"\xE9\"}"),
         std::nullopt},
    };
    auto serializer = RLJSONResponseSerializer::serializer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = ask(*serializer, response(200, c.contentType), &c.body);
        EXPECT_FALSE(a.error);
        ASSERT_EQ(a.object.has_value(), c.text.has_value());
        if (c.text) EXPECT_EQ(*valueOf(a.object), Value::dictionary({{"k", *c.text}}));
    }
    // Without a declared set, the serializer's own encoding.
    serializer->stringEncoding = StringEncoding::ISOLatin1;
    // The byte that was invalid under a declared utf-8 above now reads as é. The setting is
    // changed after the loop because the unknown-charset case relies on the initial encoding.
    const Data latin1 = bytesOf("{\"k\":\"\xE9\"}");
    EXPECT_EQ(*valueOf(ask(*serializer, response(200, "application/json"), &latin1).object),
              Value::dictionary({{"k", "é"}}));
}

// --- Null removal -----------------------------------------------------------------

Value nestedArrays(size_t depth, Value innermost) {
    // Each pass wraps the value in a one-element array: depth 2 around x gives [[x]], and depth 0
    // gives x unchanged.
    Value v = std::move(innermost);
    for (size_t i = 0; i < depth; ++i) v = Value(Value::Array{std::move(v)});
    return v;
}

// Null is removed only where it is the value of a dictionary key, and the key goes with it. Null
// elements of an array stay, so the other elements keep their positions. A dictionary that loses
// its last key stays behind as {}.
TEST(RLURLResponseSerializationTest, NullValuesAreRemovedAtEveryLevel) {
    struct Case {
        const char* json;
        const char* expected;
    };
    // In the first case "a" disappears, the null inside "b" stays, and {"c": null} shrinks to {}.
    // The third case shows that false is not taken for null.
    const Case cases[] = {
        {R"({"a": null, "b": [null, {"c": null}]})", R"({"b": [null, {}]})"},
        {R"({"a": {"b": null, "c": {"d": null, "e": 1}}, "f": "x"})", R"({"a": {"c": {"e": 1}}, "f": "x"})"},
        {R"([null, {"a": null}, [{"b": null, "c": false}]])", R"([null, {}, [{"c": false}]])"},
        {R"({"only": null})", R"({})"},
        {R"("scalar")", R"("scalar")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Needed for the bare string in the last case, which the reader refuses at the top level
        // by default.
        JSONReadingOptions fragments;
        fragments.allowFragments = true;
        const Value in = *JSON::read(std::string_view(c.json), fragments);
        const Value expected = *JSON::read(std::string_view(c.expected), fragments);
        // With options 0 the result must not be mutable, which is checked below on the outermost
        // value.
        auto out = RLJSONObjectByRemovingKeysWithNullValues(in, 0);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, expected);
        EXPECT_FALSE(out->isMutableContainer());
    }

    // With the mutable-containers option every container comes back mutable.
    const Value in = *JSON::read(std::string_view(R"({"a": [{"b": null}]})"));
    auto out = RLJSONObjectByRemovingKeysWithNullValues(in, 1);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->isMutableContainer());
    EXPECT_TRUE((*out)["a"].isMutableContainer());
    // The innermost dictionary lost its single key and must still be there, empty and mutable.
    // size_t(0) asks for an element by index, since a bare 0 is also a null pointer constant.
    EXPECT_TRUE((*out)["a"][size_t(0)].isMutableContainer());

    // Through the serializer.
    auto serializer = RLJSONResponseSerializer::serializer();
    serializer->removesKeysWithNullValues = true;
    const Data body = bytesOf(R"({"a": null, "b": [null, {"c": null}]})");
    Answer a = ask(*serializer, response(200, "application/json"), &body);
    EXPECT_FALSE(a.error);
    EXPECT_EQ(*valueOf(a.object), Value::dictionary({{"b", Value::array({Value(), Value::dictionary()})}}));
}

// The limit counts dictionaries as well as arrays. Each value here is depth - 1 arrays around one
// dictionary, so the cases sit exactly at RLJSONMaxNestingDepth and one level past it. Beyond the
// limit the function gives no value at all, not a partly cleaned one.
TEST(RLURLResponseSerializationTest, NullRemovalRefusesNestingBeyondTheLimit) {
    struct Case {
        size_t depth;
        bool accepted;
    };
    for (const Case c : {Case{RLJSONMaxNestingDepth, true}, Case{RLJSONMaxNestingDepth + 1, false}}) {
        SCOPED_TRACE(c.depth);
        const Value deep = nestedArrays(c.depth - 1, Value::dictionary({{"gone", Value()}, {"kept", 1}}));
        auto out = RLJSONObjectByRemovingKeysWithNullValues(deep, 0);
        EXPECT_EQ(out.has_value(), c.accepted);
        if (c.accepted) EXPECT_EQ(*out, nestedArrays(c.depth - 1, Value::dictionary({{"kept", 1}})));

        // A reply nested that deep: parsed and cleaned at the limit, a parse
        // error beyond it.
        std::string json(c.depth - 1, '[');
        // Closes as many arrays as were opened, so the text is well formed and the nesting alone
        // can cause the refusal.
        json += R"({"gone": null, "kept": 1})" + std::string(c.depth - 1, ']');
        auto serializer = RLJSONResponseSerializer::serializer();
        serializer->removesKeysWithNullValues = true;
        const Data body = bytesOf(json);
        Answer a = ask(*serializer, response(200, "application/json"), &body);
        EXPECT_EQ(a.object.has_value(), c.accepted);
        // Object and error exclude each other here: a reply that is too deep must not pass
        // silently as an empty one.
        EXPECT_EQ(a.error.has_value(), !c.accepted);
        if (!c.accepted) EXPECT_EQ(a.error->code, FoundationError::PropertyListReadCorrupt);
    }
}

// --- XML and property lists ------------------------------------------------------------

TEST(RLURLResponseSerializationTest, XMLBodiesGiveAParserReadyToRun) {
    // Records element names in the order their start tags are met, which is enough to show that
    // the parser really ran over the whole body.
    class Names : public XMLParserDelegate {
    public:
        std::vector<std::string> names;
        void didStartElement(XMLParser&, const std::string& name, const std::optional<std::string>&,
                             const std::optional<std::string>&, const std::map<std::string, std::string>&) override {
            names.push_back(name);
        }
    };
    auto serializer = RLXMLParserResponseSerializer::serializer();
    const Data body = bytesOf("<list><item/><item/></list>");
    for (const char* type : {"application/xml", "text/xml"}) {
        SCOPED_TRACE(type);
        Answer a = ask(*serializer, response(200, type), &body);
        EXPECT_FALSE(a.error);
        // The by-value cast throws if the object is of another type. The assertion after it covers
        // a null parser.
        auto parser = std::any_cast<std::shared_ptr<XMLParser>>(a.object);
        ASSERT_TRUE(parser);
        EXPECT_EQ(parser->data(), body);
        auto names = std::make_shared<Names>();
        // The serializer hands over a parser that has not run yet. The delegate has to be set
        // before parse(), or the start-tag callbacks would have nowhere to go.
        parser->delegate = names;
        EXPECT_TRUE(parser->parse());
        EXPECT_EQ(names->names, (std::vector<std::string>{"list", "item", "item"}));
    }
    // A 404 still gives the parser, with the status error; another type none.
    Answer notFound = ask(*serializer, response(404, "text/xml"), &body);
    EXPECT_TRUE(notFound.object.has_value());
    EXPECT_EQ(notFound.error->code, -1011);
    Answer html = ask(*serializer, response(200, "text/html"), &body);
    EXPECT_FALSE(html.object.has_value());
    EXPECT_EQ(html.error->code, -1016);
}

TEST(RLURLResponseSerializationTest, PropertyListBodiesParseInEitherFormat) {
    auto serializer = RLPropertyListResponseSerializer::serializer();
    // The format setting does not restrict what can be read: it stays at XML throughout, and the
    // binary body below parses as well.
    EXPECT_EQ(serializer->format, PropertyListFormat::XML);
    const Value plist = Value::dictionary({{"name", "店"}, {"n", 3}});
    for (PropertyListFormat format : {PropertyListFormat::XML, PropertyListFormat::Binary}) {
        SCOPED_TRACE(int(format));
        const Data body = *PropertyList::write(plist, format);
        Answer a = ask(*serializer, response(200, "application/x-plist"), &body);
        EXPECT_FALSE(a.error);
        EXPECT_EQ(*valueOf(a.object), plist);
        // As with JSON, a bad status does not stop the parsing; the caller gets both the object
        // and the -1011 error.
        Answer failed = ask(*serializer, response(500, "application/x-plist"), &body);
        EXPECT_EQ(*valueOf(failed.object), plist);
        EXPECT_EQ(failed.error->code, -1011);
    }
    // Cut off inside the dictionary, so the reader fails. Its own error is passed on in the
    // Foundation domain, not in the serializer's.
    const Data garbage = bytesOf("<plist><dict><key>a</key>");
    Answer a = ask(*serializer, response(200, "application/x-plist"), &garbage);
    EXPECT_FALSE(a.object.has_value());
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->domain, kFoundationErrorDomain);
    a = ask(*serializer, response(200, "application/x-plist"), nullptr);
    EXPECT_FALSE(a.object.has_value());
    EXPECT_FALSE(a.error);
}

// --- Images ------------------------------------------------------------------------------

std::shared_ptr<Image> pattern(int32_t width, int32_t height, bool alpha, ImageOrientation orientation = ImageOrientation::Up) {
    // Four bytes for each pixel. The casts come before the multiplication so that it is done in
    // size_t and not in int32_t.
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const size_t p = i / 4;
        // The products wrap at 256, which gives each channel its own sequence. Pixel 40 gets 280,
        // 520 and 1160, stored as 24, 8 and 136, so swapped channels or shifted pixels would show
        // in a comparison.
        rgba[i] = uint8_t(p * 7);
        rgba[i + 1] = uint8_t(p * 13);
        rgba[i + 2] = uint8_t(p * 29);
        // With alpha, even pixels are half transparent and odd ones opaque; without it, the whole
        // image is opaque.
        rgba[i + 3] = alpha ? uint8_t(p % 2 ? 255 : 128) : 255;
    }
    return Image::create(width, height, std::move(rgba), 1, orientation, alpha);
}

Data png(int32_t width, int32_t height, bool alpha = true) { return *PNGRepresentation(pattern(width, height, alpha)); }

// A 2 x 1 GIF: a red and a transparent pixel.
const Data kGIF = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00, 0x2C, 0x00, 0x00,
                   0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x0A, 0x00, 0x3B};

TEST(RLURLResponseSerializationTest, SmallImagesAreInflatedAndLargeOnesLeftAsDecoded) {
    // JPEG has no alpha channel, hence the opaque pattern. It is also lossy, which is why the test
    // below compares with a second decoding of the same bytes and not with the pattern.
    const Data jpeg = *JPEGRepresentation(pattern(16, 8, false, ImageOrientation::Right), 0.9);
    struct Case {
        const char* name;
        Data body;
        const char* mime;
        bool inflated;
    };
    // 1024 x 1024 is 1,048,576 pixels and is still inflated; one more row makes 1,049,600 and is
    // not. An image left alone is still returned, so the flag is what tells the two outcomes
    // apart. In the last case the declared type disagrees with the bytes, and the image must come
    // out right all the same.
    const std::vector<Case> cases = {
        {"PNG with alpha", png(5, 3, true), "image/png", true},
        {"opaque PNG", png(5, 3, false), "image/png", true},
        {"PNG at the pixel limit", png(1024, 1024), "image/png", true},
        {"PNG one row beyond it", png(1024, 1025), "image/png", false},
        {"2000 x 2000 PNG", png(2000, 2000), "image/png", false},
        {"JPEG with an orientation", jpeg, "image/jpeg", true},
        {"GIF, through the decoded image", kGIF, "image/gif", true},
        {"PNG sent as JPEG", png(5, 3, true), "image/jpeg", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = response(200, c.mime);
        const auto decoded = Image::imageWithData(c.body);
        ASSERT_TRUE(decoded);
        // Starts as the opposite of the expected answer, so the check fails if the function never
        // writes the flag.
        bool inflated = !c.inflated;
        auto image = RLInflatedImageFromResponseWithDataAtScale(r, c.body, 3, &inflated);
        ASSERT_TRUE(image);
        EXPECT_EQ(inflated, c.inflated);
        // Either way: the decoded pixels, at the scale, with the orientation.
        EXPECT_EQ(image->scale(), 3);
        EXPECT_EQ(image->orientation(), decoded->orientation());
        EXPECT_EQ(image->pixelWidth(), decoded->pixelWidth());
        EXPECT_EQ(image->pixelHeight(), decoded->pixelHeight());
        EXPECT_EQ(image->hasAlpha(), decoded->hasAlpha());
        // EXPECT_TRUE around the comparison keeps gtest from printing the pixel buffers when they
        // differ.
        EXPECT_TRUE(image->rgba() == decoded->rgba());
        if (inflated) EXPECT_NE(&image->rgba(), &decoded->rgba());
    }
}

TEST(RLURLResponseSerializationTest, TheImageSerializerDecodesAtItsScale) {
    auto serializer = RLImageResponseSerializer::serializer();
    EXPECT_EQ(serializer->imageScale, 2);  // the main screen's
    EXPECT_TRUE(serializer->automaticallyInflatesResponseImage);
    serializer->imageScale = 3;
    const Data body = png(4, 2);
    // The scale must be applied on both paths, with inflation and without it.
    for (bool inflate : {true, false}) {
        SCOPED_TRACE(inflate);
        serializer->automaticallyInflatesResponseImage = inflate;
        Answer a = ask(*serializer, response(200, "image/png"), &body);
        EXPECT_FALSE(a.error);
        auto image = imageOf(a.object);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->scale(), 3);
        // size() is the pixel size divided by the scale: 4 pixels at scale 3 give a width of 4/3.
        EXPECT_EQ(image->size().width, 4.0 / 3);
    }
    // Nothing to decode: none, no error.
    const Data empty;
    Answer a = ask(*serializer, response(200, "image/png"), &empty);
    EXPECT_FALSE(a.object.has_value());
    EXPECT_FALSE(a.error);
    // A body that is no image fails with the decoder's error.
    const Data garbage = bytesOf("\x89PNG not really");
    a = ask(*serializer, response(200, "image/png"), &garbage);
    EXPECT_FALSE(a.object.has_value());
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->domain, kImageErrorDomain);
    // ... with a bad status underneath.
    a = ask(*serializer, response(502, "image/png"), &garbage);
    // The same order as for malformed JSON: the decoding error on top, the status error beneath.
    // Both parts are tested before the next line dereferences them.
    ASSERT_TRUE(a.error && a.error->underlyingError);
    EXPECT_EQ(a.error->underlyingError->code, -1011);
    // Another type: none, -1016.
    a = ask(*serializer, response(200, "text/plain"), &body);
    EXPECT_FALSE(a.object.has_value());
    EXPECT_EQ(a.error->code, -1016);
}

// --- The compound serializer ---------------------------------------------------------------

TEST(RLURLResponseSerializationTest, TheFirstMemberThatYieldsAnObjectWins) {
    // The null member must be passed over without harm. The others accept different content types,
    // so each body below is refused by the members ahead of the one that fits, and the search
    // moves on.
    auto compound = RLCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
        {RLJSONResponseSerializer::serializer(), nullptr, RLXMLParserResponseSerializer::serializer(),
         RLPropertyListResponseSerializer::serializer(), RLImageResponseSerializer::serializer()});
    const Data json = bytesOf("[1]");
    const Data xml = bytesOf("<a/>");
    const Data plist = *PropertyList::write(Value::array({2}), PropertyListFormat::Binary);
    const Data image = png(2, 2);
    const Data text = bytesOf("hello");

    Answer a = ask(*compound, response(200, "text/json"), &json);
    EXPECT_EQ(*valueOf(a.object), Value::array({1}));
    // Errors from members that refused the response must not leak into the answer once another one
    // has succeeded.
    EXPECT_FALSE(a.error);
    a = ask(*compound, response(200, "text/xml"), &xml);
    EXPECT_TRUE(std::any_cast<std::shared_ptr<XMLParser>>(&a.object));
    a = ask(*compound, response(200, "application/x-plist"), &plist);
    EXPECT_EQ(*valueOf(a.object), Value::array({2}));
    a = ask(*compound, response(200, "image/png"), &image);
    EXPECT_TRUE(imageOf(a.object));
    // No member takes it: the compound's own base behaviour, the bytes.
    a = ask(*compound, response(200, "text/plain"), &text);
    // Here each member has refused text/plain, yet no -1016 is reported: the compound itself has
    // no type list, so its own validation looks at the status alone. That is also why the 404
    // below brings -1011 together with the bytes.
    EXPECT_EQ(std::any_cast<Data>(a.object), text);
    EXPECT_FALSE(a.error);
    a = ask(*compound, response(404, "text/plain"), &text);
    EXPECT_EQ(std::any_cast<Data>(a.object), text);
    EXPECT_EQ(a.error->code, -1011);

    // The member's error comes back, with what the caller held beneath it.
    std::optional<Error> error = Error("Earlier", 7);
    std::any object = compound->responseObjectForResponse(response(500, "application/json"), &json, &error);
    EXPECT_EQ(*valueOf(object), Value::array({1}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -1011);
    ASSERT_TRUE(error->underlyingError);
    EXPECT_EQ(error->underlyingError->domain, "Earlier");

    // Order decides: a base serializer first takes everything.
    compound->responseSerializers.insert(compound->responseSerializers.begin(), RLHTTPResponseSerializer::serializer());
    // The base class accepts any type and gives back the bytes, so the JSON member is never
    // reached: the answer is Data and no longer a Value.
    a = ask(*compound, response(200, "application/json"), &json);
    EXPECT_EQ(std::any_cast<Data>(a.object), json);
}

// The first argument stays on top and the second goes beneath it, but only if that place is free.
// If one is missing, the other is returned as it is. With two missing there is no error.
TEST(RLURLResponseSerializationTest, UnderlyingErrorsChainByTheRule) {
    const Error a("A", 1), b("B", 2), c("C", 3);
    EXPECT_FALSE(RLChainUnderlyingError(std::nullopt, std::nullopt));
    EXPECT_EQ(RLChainUnderlyingError(std::nullopt, b)->domain, "B");
    EXPECT_EQ(RLChainUnderlyingError(a, std::nullopt)->domain, "A");
    auto ab = RLChainUnderlyingError(a, b);
    EXPECT_EQ(ab->domain, "A");
    EXPECT_EQ(ab->underlyingError->domain, "B");
    // An error that has one already keeps it.
    auto abc = RLChainUnderlyingError(ab, c);
    EXPECT_EQ(abc->underlyingError->domain, "B");
    EXPECT_FALSE(abc->underlyingError->underlyingError);
}

// --- Archiving and copying ---------------------------------------------------------------------

// The serializer's class and settings, as comparable text.
std::string settings(const RLHTTPResponseSerializer& s) {
    // Starts with the class name taken from the object itself, so two serializers with equal
    // settings but different classes give different text. The copy and archive tests compare
    // nothing but this text, so a new property has to be added here or its loss would go
    // unnoticed.
    std::string out = ClassRegistry::classOf(s)->name + " enc=" + std::to_string(s.stringEncoding) + " codes=";
    // "nil" stands for a check that is switched off, while an empty set prints nothing. The two
    // must stay distinct because an empty set accepts nothing. std::set is ordered, so equal sets
    // always give equal text.
    if (s.acceptableStatusCodes)
        for (int64_t c : *s.acceptableStatusCodes) out += std::to_string(c) + ",";
    else
        out += "nil";
    out += " types=";
    if (s.acceptableContentTypes)
        for (const auto& t : *s.acceptableContentTypes) out += t + ",";
    else
        out += "nil";
    if (auto j = dynamic_cast<const RLJSONResponseSerializer*>(&s))
        out += " reading=" + std::to_string(j->readingOptions) + " nulls=" + std::to_string(j->removesKeysWithNullValues);
    if (auto p = dynamic_cast<const RLPropertyListResponseSerializer*>(&s))
        out += " format=" + std::to_string(int(p->format)) + " read=" + std::to_string(p->readOptions);
    if (auto i = dynamic_cast<const RLImageResponseSerializer*>(&s))
        out += " scale=" + std::to_string(i->imageScale) + " inflate=" + std::to_string(i->automaticallyInflatesResponseImage);
    // Calls itself for each member, so a change inside a member shows in the compound's text.
    // Members must not be null here.
    if (auto c = dynamic_cast<const RLCompoundResponseSerializer*>(&s)) {
        out += " members=[";
        for (const auto& m : c->responseSerializers) out += settings(*m) + ";";
        out += "]";
    }
    return out;
}

// One serializer of each class, every setting away from its initial value.
std::vector<std::shared_ptr<RLHTTPResponseSerializer>> samples() {
    // The order of the returned list matters: the archive test matches its table of expected keys
    // to these samples by index.
    auto base = RLHTTPResponseSerializer::serializer();
    base->acceptableStatusCodes = std::set<int64_t>{200, 304};
    base->acceptableContentTypes = std::set<std::string>{"text/plain"};
    base->stringEncoding = StringEncoding::GB18030;
    // 5 combines 1 and 4, the two option values used separately in the tests above.
    auto json = RLJSONResponseSerializer::serializerWithReadingOptions(5);
    json->removesKeysWithNullValues = true;
    json->acceptableStatusCodes.reset();
    auto xml = RLXMLParserResponseSerializer::serializer();
    xml->acceptableContentTypes = std::set<std::string>{};  // nothing acceptable, which is not "any"
    auto plist = RLPropertyListResponseSerializer::serializerWithFormat(PropertyListFormat::Binary, 2);
    auto image = RLImageResponseSerializer::serializer();
    image->imageScale = 1.5;
    image->automaticallyInflatesResponseImage = false;
    auto compound = RLCompoundResponseSerializer::compoundSerializerWithResponseSerializers({json, image});
    compound->acceptableContentTypes = std::set<std::string>{"application/json"};
    return {base, json, xml, plist, image, compound};
}

// The keys of the archive's root object.
std::set<std::string> rootKeys(const Data& archive) {
    // A keyed archive is itself a property list: "$top" holds a UID for the root, and that UID is
    // an index into "$objects". A root UID of 1, for example, picks the second entry. The archive
    // must be well formed, as nothing is checked on the way.
    const Value plist = *PropertyList::read(archive);
    const Value& root = plist["$objects"][size_t(plist["$top"]["root"].asUid()->value)];
    std::set<std::string> keys;
    for (const auto& [k, v] : *root.asDictionary()) keys.insert(k);
    return keys;
}

// The key names are the stored format: renaming one would make existing archives lose that
// setting, so they are compared as an exact set and an extra key fails too.
TEST(RLURLResponseSerializationTest, EveryClassArchivesUnderItsPropertyNamesAndDecodesSecurely) {
    const std::set<std::string> baseKeys = {"$class", "acceptableStatusCodes", "acceptableContentTypes",
                                            "stringEncoding"};
    // Copies the base keys first, so each subclass row lists just what it adds.
    auto with = [&](std::initializer_list<const char*> more) {
        std::set<std::string> keys = baseKeys;
        keys.insert(more.begin(), more.end());
        return keys;
    };
    // One row for each entry of samples(), in the same order. The XML serializer adds no key of
    // its own.
    const std::vector<std::set<std::string>> keys = {
        baseKeys,
        with({"readingOptions", "removesKeysWithNullValues"}),
        baseKeys,
        with({"format", "readOptions"}),
        with({"imageScale", "automaticallyInflatesResponseImage"}),
        with({"responseSerializers"}),
    };
    const auto all = samples();
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& s = all[i];
        SCOPED_TRACE(settings(*s));
        Error error;
        auto archive = KeyedArchiver::archivedDataWithRootObject(Object(s), true, &error);
        ASSERT_TRUE(archive) << error.description();
        EXPECT_EQ(rootKeys(*archive), keys[i]);
        // Secure decoding with the base class allowed gives the subclass.
        auto back = KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPResponseSerializer>(*archive, &error);
        ASSERT_TRUE(back) << error.description();
        EXPECT_NE(back, s);
        // The text includes the class name, so this also proves that the subclass came back and
        // not a plain base serializer.
        EXPECT_EQ(settings(*back), settings(*s));
    }
    // Absent keys leave the initial settings.
    auto data = KeyedArchiver::archivedDataWithRootObject(Object(RLImageResponseSerializer::serializer()), true);
    auto image = KeyedUnarchiver::unarchivedObjectOfClass<RLImageResponseSerializer>(*data);
    ASSERT_TRUE(image);
    EXPECT_EQ(settings(*image), settings(*RLImageResponseSerializer::serializer()));
}

// Writes whatever fields it is given; archived under a serializer's name to
// make archives no serializer would write.
class Forged : public Coding {
public:
    Value::Dictionary fields;
    // Writes each field under its own key without checking it, so a key can be given a value of
    // the wrong type.
    void encodeWithCoder(KeyedArchiver& coder) const override {
        for (const auto& [k, v] : fields) coder.encodeObject(Object(v), k);
    }
    // Not needed for decoding: the archives made below carry a serializer's class name, so the
    // serializer's own decoding is what runs.
    static std::shared_ptr<Forged> createWithCoder(KeyedUnarchiver&) { return nullptr; }
    static bool supportsSecureCoding() { return true; }
};

TEST(RLURLResponseSerializationTest, CorruptArchivesDecodeToNothing) {
    // The registered name is what setClassName below maps to the serializer's name, so it has to
    // exist before anything is archived.
    ClassRegistry::registerClass<Forged>("TVForgedSerializer");
    struct Case {
        const char* className;
        const char* key;
        Value value;
    };
    // The bad values are of three kinds: a wrong type for the whole field, a collection with a
    // wrong element, and a number of the right type that is not acceptable, such as encoding -1 or
    // format 7. Each must fail the decoding as a whole rather than be skipped or replaced.
    const Case cases[] = {
        {"RLHTTPResponseSerializer", "acceptableStatusCodes", Value::array({"200"})},
        {"RLHTTPResponseSerializer", "acceptableStatusCodes", Value("200-299")},
        {"RLHTTPResponseSerializer", "acceptableContentTypes", Value::array({1})},
        {"RLHTTPResponseSerializer", "stringEncoding", Value(-1)},
        {"RLJSONResponseSerializer", "readingOptions", Value("1")},
        {"RLPropertyListResponseSerializer", "format", Value(7)},
        {"RLCompoundResponseSerializer", "responseSerializers", Value::array({"json"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.className) + "." + c.key);
        auto forged = std::make_shared<Forged>();
        forged->fields.emplace(c.key, c.value);
        KeyedArchiver archiver(true);
        archiver.setClassName(c.className, "TVForgedSerializer");
        archiver.encodeRootObject(Object(forged));
        auto data = archiver.encodedData();
        ASSERT_TRUE(data);
        Error error;
        // Allows the base class, so the named subclasses are permitted and the refusal has to come
        // from the bad value.
        EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<RLHTTPResponseSerializer>(*data, &error));
        EXPECT_EQ(error.domain, kFoundationErrorDomain);
    }
}

TEST(RLURLResponseSerializationTest, CopiesCarryEverySettingAndShareNothing) {
    for (const auto& s : samples()) {
        SCOPED_TRACE(settings(*s));
        auto copy = s->copy();
        ASSERT_TRUE(copy);
        // Compares pointers: the copy must be a new object, while the next line requires equal
        // settings.
        EXPECT_NE(copy, s);
        EXPECT_EQ(settings(*copy), settings(*s));
        // Changing the copy leaves the original as it was.
        const std::string before = settings(*s);
        copy->acceptableStatusCodes = std::set<int64_t>{418};
        if (auto c = std::dynamic_pointer_cast<RLCompoundResponseSerializer>(copy)) {
            // The members of a compound have to be copied as well. Copying just the list of
            // pointers would pass the settings comparison above, yet changes to a member would
            // reach the original.
            auto original = std::dynamic_pointer_cast<RLCompoundResponseSerializer>(s);
            for (size_t i = 0; i < c->responseSerializers.size(); ++i)
                EXPECT_NE(c->responseSerializers[i], original->responseSerializers[i]);
            // Clears the type list of the copied JSON member. If that member were shared, the
            // original's text would change to "nil" at that place, because settings() descends
            // into members.
            c->responseSerializers[0]->acceptableContentTypes.reset();
        }
        EXPECT_EQ(settings(*s), before);
    }
}

}  // namespace
