// The pasteboard transport of Finch transfer objects and the facade's URL
// utilities, in both system-version branches: named pasteboards below 7, the
// general pasteboard from 7 on. Items are read back with the platform's plain
// readers, as another application would read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FinchSDK/FNDataTransferObject.h"
#include "FinchSDK/FinchSDK.h"
#include "platform/core/Crypto.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/core/TextConversion.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "tests/FinchSDK/FNTestAppKey.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/KeyedArchiveLayout.h"
#include "tests/support/TestSupport.h"

using namespace finch;

using platform::Pasteboard;
using platform::Value;
using Dictionary = platform::Value::Dictionary;

namespace {

using finchtest::kFinchKey;

// Builds the item data as a writing application would. A failed archiving is reported by EXPECT
// and then yields empty data, so the caller goes on without dereferencing an empty optional.
Value archive(const Value& value) {
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(value));
    EXPECT_TRUE(data);
    return Value(data ? *data : platform::Data{});
}

// What another application reads from a keyed-archive item.
std::optional<Value> readArchive(const Value& item) {
    // An item that is not data gives nullopt, so a comparison with the expected value fails
    // instead of the test crashing.
    const platform::Data* data = item.asData();
    if (!data) return std::nullopt;
    return platform::KeyedUnarchiver::unarchivedValue(*data);
}

// An archive whose root is an object of a class no property list holds.
Value foreignClassArchive() {
    // In the keyed-archive layout object 0 is the null placeholder, so the first value here is
    // object 1 and Uid 2 points to the class description that follows it.
    return Value(testsupport::keyedArchiveWithObjects(
        {Value(Dictionary{{"$class", Value(platform::Uid{2})}, {"payload", Value("x")}}),
         Value(Dictionary{{"$classname", Value("EvilThing")},
                          {"$classes", Value(Value::Array{Value("EvilThing"), Value("NSObject")})}})}));
}

// A fixed identity lets a test look the request up again by a literal; the redirect URI and scope
// are there to be compared after a round trip.
std::shared_ptr<FNAuthorizeRequest> authorizeRequestWithID(const std::string& id) {
    auto request = FNAuthorizeRequest::request();
    request->requestID = id;
    request->redirectURI = "http://shop.example.com/back";
    request->scope = "all";
    return request;
}

// A device on a given system version, with the client app.
class TransportTest : public ::testing::TestWithParam<const char*> {
protected:
    // Runs before the test body, so the version is in place before the first pasteboard call
    // chooses its branch.
    void SetUp() override {
        app.device()->updateFacts([](platform::DeviceFacts& f) { f.systemVersion = GetParam(); });
    }
    // Compares as text: "6.1" sorts before "7", and "7.0" after it because it is longer with the
    // same start. This holds for major versions of one digit, as the suite's two parameters are.
    bool privateBoards() const { return std::string(GetParam()) < "7"; }
    // The pasteboard another app finds under the name.
    std::shared_ptr<Pasteboard> boardNamed(const std::string& name) const {
        // Passing false looks a pasteboard up without creating it, so the result is null below 7
        // when nothing was written under the name. From 7 on the name plays no part.
        return privateBoards() ? Pasteboard::pasteboardWithName(name, false) : Pasteboard::general();
    }

    // The second argument carries "fn" followed by the app key, the same scheme that the URL of a
    // self-made answer starts with further down.
    testsupport::AppOnDevice app{"com.tovaran.seller", {std::string("fn") + kFinchKey}};
};

// Runs each TEST_P once per version. The suffix comes from the first character of the version, and
// googletest needs the suffixes to differ, so a further version starting with 7 would need another
// naming rule.
INSTANTIATE_TEST_SUITE_P(SystemVersions, TransportTest, ::testing::Values("6.1", "7.0"),
                         [](const auto& info) { return std::string(info.param)[0] == '6' ? "Below7" : "From7"; });

TEST(FNPasteboardNameTest, NamesAreTheKindAndTheUpperCaseDigestOfTheIdentity) {
    // The digest is first checked against a literal, so the names below are compared with a known
    // value and not just with the output of the same function.
    const std::string abc = platform::Digest::hexString(platform::Digest::md5(std::string("abc")), true);
    ASSERT_EQ(abc, "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(FNBaseRequest::pasteboardNameWithID("abc"), "finchsdk_request_" + abc);
    // The subclass gives the same name as its base class: a reader that knows just the identity
    // and that it wants a request can find the pasteboard before it knows the concrete class.
    // Requests and responses differ in the prefix, so one identity may serve both.
    EXPECT_EQ(FNAuthorizeRequest::pasteboardNameWithID("abc"), "finchsdk_request_" + abc);
    EXPECT_EQ(FNBaseResponse::pasteboardNameWithID("abc"), "finchsdk_response_" + abc);
    auto request = FNSendMessageToFinchRequest::request();
    request->requestID = "abc";
    EXPECT_EQ(request->pasteboardName(), "finchsdk_request_" + abc);
    auto response = FNSendMessageToFinchResponse::response();
    response->responseID = "abc";
    EXPECT_EQ(response->pasteboardName(), "finchsdk_response_" + abc);
}

TEST(FNPasteboardNameTest, URLsNameTheKindAndTheIdentity) {
    auto request = FNAuthorizeRequest::request();
    request->requestID = "R-1";
    EXPECT_EQ(request->openFinchAppScheme(), "finchsdk://request?id=R-1&sdkversion=003013000");
    EXPECT_EQ(FNBaseRequest::openFinchAppSchemeWithID("R-2"), "finchsdk://request?id=R-2&sdkversion=003013000");
    auto response = FNAuthorizeResponse::response();
    response->responseID = "S-1";
    response->requestID = "R-1";
    // Set to a different version on purpose: the URL must still carry 003013000, the SDK's own,
    // and the response's identity S-1 rather than the request's R-1.
    response->sdkVersion = "002001000";
    EXPECT_EQ(response->open3rdAppSchemeWithAppKey("123"), "fn123://response?id=S-1&sdkversion=003013000");
    EXPECT_EQ(FNBaseResponse::open3rdAppSchemeWithID("S-2", "9"), "fn9://response?id=S-2&sdkversion=003013000");
}

TEST_P(TransportTest, ItemsAreWrittenInOrderAndReadByAnyApp) {
    auto request = authorizeRequestWithID("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    request->sdkVersion = "001000000";  // the item carries the SDK's own version
    request->setUserInfo(Dictionary{{"from", Value("shop")}, {"n", Value(int64_t(3))}});
    request->app = std::make_shared<FinchSDK3rdApp>();
    request->app->appKey = kFinchKey;
    request->app->bundleID = "com.tovaran.seller";
    request->writeToPasteboard();

    auto board = boardNamed(request->pasteboardName());
    ASSERT_TRUE(board);
    EXPECT_TRUE(board->persistent());
    auto items = board->items();
    // Four items of one type each, not one item with four types. The loop checks the position as
    // well, since the order is part of the format.
    ASSERT_EQ(items.size(), 4u);
    const char* types[] = {"transferObject", "userInfo", "app", "sdkVersion"};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(items[i].size(), 1u) << i;
        EXPECT_EQ(items[i].begin()->first, types[i]) << i;
    }
    // The first three items are keyed archives of plain dictionaries, while the version is stored
    // as a bare string and is compared without unarchiving.
    EXPECT_EQ(readArchive(items[0].at("transferObject")), Value(request->dictionary()));
    EXPECT_EQ(readArchive(items[1].at("userInfo")), Value(*request->userInfo()));
    EXPECT_EQ(readArchive(items[2].at("app")),
              Value(Dictionary{{"appKey", Value(kFinchKey)}, {"bundleID", Value("com.tovaran.seller")}}));
    EXPECT_EQ(items[3].at("sdkVersion"), Value("003013000"));
    // Below 7 the object goes to its named pasteboard alone, so the general one, which belongs to
    // the user, stays empty.
    if (privateBoards()) EXPECT_TRUE(Pasteboard::general()->items().empty());

    // Without userInfo and app only the two fixed items go.
    auto bare = authorizeRequestWithID("second");
    // From 7 on this write lands on the same general pasteboard as the one before, so a count of
    // two also shows that writing replaces the earlier items instead of adding to them.
    bare->writeToPasteboard();
    auto bareItems = boardNamed(bare->pasteboardName())->items();
    ASSERT_EQ(bareItems.size(), 2u);
    EXPECT_TRUE(bareItems[0].contains("transferObject"));
    EXPECT_TRUE(bareItems[1].contains("sdkVersion"));
}

TEST_P(TransportTest, AnObjectReadsBackWithItsAppVersionAndUserInfo) {
    auto request = authorizeRequestWithID("round-trip");
    request->setUserInfo(Dictionary{{"k", Value("v")}});
    request->app = FinchSDK3rdApp::currentApp();
    request->app->appKey = kFinchKey;
    request->writeToPasteboard();

    // Asks for the base type and expects the concrete one: the class is taken from the archived
    // dictionary, not from the template argument. The cast below would give null if the reader had
    // built a plain FNBaseRequest.
    auto read = FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>("round-trip");
    ASSERT_TRUE(read);
    auto typed = std::dynamic_pointer_cast<FNAuthorizeRequest>(read);
    ASSERT_TRUE(typed) << read->className();
    EXPECT_EQ(typed->redirectURI, request->redirectURI);
    EXPECT_EQ(typed->scope, "all");
    ASSERT_TRUE(typed->app);
    EXPECT_EQ(typed->app->appKey, kFinchKey);
    EXPECT_EQ(typed->app->bundleID, "com.tovaran.seller");
    EXPECT_EQ(typed->sdkVersion, "003013000");
    EXPECT_EQ(typed->userInfo(), (Dictionary{{"k", Value("v")}})) << "read lazily from the pasteboard";
    // An unknown identity gives null in both branches: below 7 there is no pasteboard of that
    // name, and from 7 on the stored request carries the identity "round-trip" instead.
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>("other-id"), nullptr);
}

// What another application may leave under an identity, and what a reader
// asking for a request makes of it.
TEST_P(TransportTest, ForeignItemsReadAsAbsentNeverAsACrash) {
    const std::string id = "foreign";
    auto request = authorizeRequestWithID(id);
    const Value transfer = archive(Value(request->dictionary()));
    auto response = FNAuthorizeResponse::response();
    response->responseID = id;
    response->userID = "1";
    response->accessToken = "t";
    response->expirationDate = platform::Date{100};
    // A complete and well-formed response under the same identity, so the case that uses it can
    // fail on the kind of object alone.
    const Value responseTransfer = archive(Value(response->dictionary()));
    const Value goodApp = archive(Value(Dictionary{{"appKey", Value("77")}}));
    const Value version("003013000");

    // Nothing means a null result. Bare means a plain FNBaseRequest that holds the identity asked
    // for but no usable content. Authorize means the full request was restored.
    enum class Expect { Nothing, Bare, Authorize };
    // The rows follow three rules. A damaged app or version item costs just that field, and the
    // request is still read. A transfer item that is present but unusable gives a bare request. No
    // transfer item, or one that names another identity, gives null, even below 7 where the
    // pasteboard's name did match.
    const struct {
        const char* what;
        std::vector<Pasteboard::Item> items;
        Expect expect;
        bool hasApp;
        std::optional<std::string> sdkVersion;
    } cases[] = {
        {"the request", {{{"transferObject", transfer}}, {{"app", goodApp}}, {{"sdkVersion", version}}},
         Expect::Authorize, true, "003013000"},
        {"a version as UTF-8 bytes", {{{"transferObject", transfer}}, {{"sdkVersion", Value(platform::Data{'2', '.', '1'})}}},
         Expect::Authorize, false, "2.1"},
        {"a version that is a number", {{{"transferObject", transfer}}, {{"sdkVersion", Value(int64_t(7))}}},
         Expect::Authorize, false, std::nullopt},
        {"an app that is not an archive", {{{"transferObject", transfer}}, {{"app", Value("text")}}},
         Expect::Authorize, false, std::nullopt},
        {"an app of a foreign class", {{{"transferObject", transfer}}, {{"app", foreignClassArchive()}}},
         Expect::Authorize, false, std::nullopt},
        {"an app that is not a dictionary", {{{"transferObject", transfer}}, {{"app", archive(Value("x"))}}},
         Expect::Authorize, false, std::nullopt},
        {"a response under the request's identity", {{{"transferObject", responseTransfer}}}, Expect::Bare, false,
         std::nullopt},
        {"an archive of a foreign class", {{{"transferObject", foreignClassArchive()}}}, Expect::Bare, false,
         std::nullopt},
        {"a malformed archive", {{{"transferObject", Value(platform::Data{'b', 'p', 'l', 'i', 's', 't'})}}},
         Expect::Bare, false, std::nullopt},
        {"a text instead of an archive", {{{"transferObject", Value("hello")}}}, Expect::Bare, false, std::nullopt},
        {"an archive of a text", {{{"transferObject", archive(Value("x"))}}}, Expect::Bare, false, std::nullopt},
        {"a dictionary naming no class", {{{"transferObject", archive(Value(Dictionary{{"requestID", Value(id)}}))}}},
         Expect::Bare, false, std::nullopt},
        {"a dictionary naming a media class",
         {{{"transferObject", archive(Value(Dictionary{{"__class", Value("FNWebpageObject")}}))}}}, Expect::Bare,
         false, std::nullopt},
        {"no transfer item", {{{"sdkVersion", version}}}, Expect::Nothing, false, std::nullopt},
        {"another object's identity",
         {{{"transferObject", archive(Value(authorizeRequestWithID("someone-else")->dictionary()))}}}, Expect::Nothing,
         false, std::nullopt},
        {"nothing", {}, Expect::Nothing, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Passing true creates the named pasteboard, standing in for the other application that
        // would have left it there.
        auto board = privateBoards() ? Pasteboard::pasteboardWithName(FNBaseRequest::pasteboardNameWithID(id), true)
                                     : Pasteboard::general();
        // Replaces what the previous row left. The last row depends on this, because it expects an
        // empty pasteboard.
        board->setItems(c.items);
        auto read = FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(id);
        switch (c.expect) {
        case Expect::Nothing:
            EXPECT_EQ(read, nullptr);
            // Goes on with the next row of the loop; the checks after the switch dereference read,
            // which is null here.
            continue;
        case Expect::Bare:
            ASSERT_TRUE(read);
            EXPECT_EQ(read->className(), "FNBaseRequest");
            EXPECT_EQ(read->requestID, id);
            // validateAfterReceive answers with an error when the object is refused, so a true
            // value here means rejection. The receiver thus learns that something arrived under
            // the identity without acting on its content.
            EXPECT_TRUE(read->validateAfterReceive()) << "a bare request is refused on receipt";
            break;
        case Expect::Authorize:
            ASSERT_TRUE(std::dynamic_pointer_cast<FNAuthorizeRequest>(read));
            EXPECT_EQ(read->requestID, id);
            break;
        }
        EXPECT_EQ(read->app != nullptr, c.hasApp);
        // The version is accepted as a string or as UTF-8 bytes ('2', '.', '1' becomes "2.1"); the
        // number 7 is not converted and reads as absent.
        EXPECT_EQ(read->sdkVersion, c.sdkVersion);
    }
    if (privateBoards()) {
        // Possible below 7 only, where the pasteboard itself can be taken away. A missing
        // pasteboard must read like one without a transfer item.
        Pasteboard::removePasteboardWithName(FNBaseRequest::pasteboardNameWithID(id));
        EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(id), nullptr) << "no pasteboard";
    }
}

TEST_P(TransportTest, ARequestUnderAResponseURLIsNotTakenForTheResponse) {
    auto request = authorizeRequestWithID("swap");
    // Written where a response of that identity would be.
    auto board = privateBoards() ? Pasteboard::pasteboardWithName(FNBaseResponse::pasteboardNameWithID("swap"), true)
                                 : Pasteboard::general();
    // Puts the request's own items, unchanged, where the response is looked for, so the archive is
    // valid and just the kind of object is wrong.
    board->setItems(request->transferObjectsForPasteboard());
    auto read = FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>("swap");
    ASSERT_TRUE(read);
    // The result is a bare response with the identity asked for and not null: the transfer item
    // was there but held the wrong class. Validation then refuses it.
    EXPECT_EQ(read->className(), "FNBaseResponse");
    EXPECT_EQ(read->responseID, "swap");
    EXPECT_TRUE(read->validateAfterReceive());
}

TEST_P(TransportTest, AResponseTakesItsRequestsUserInfo) {
    auto request = authorizeRequestWithID("req-7");
    request->setUserInfo(Dictionary{{"cart", Value("12")}});
    request->writeToPasteboard();
    // The cached value differs from the written one ("cached" against "12"), so the checks below
    // can tell which source the response took its user info from.
    FinchSDK::requestUserInfoCache()["req-7"] = Value(Dictionary{{"cart", Value("cached")}});

    auto response = FNAuthorizeResponse::response();
    response->requestID = "req-7";
    // Below 7 this goes to a pasteboard of its own and the request stays readable. From 7 on it
    // overwrites the request, which leaves the cache as the one place that still has the user
    // info.
    response->writeToPasteboard();
    auto read = FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID);
    ASSERT_TRUE(read);
    if (privateBoards()) {
        EXPECT_EQ(read->requestUserInfo, (Dictionary{{"cart", Value("12")}}));
        // The pasteboard is asked first; when it has the answer, the cache is left untouched.
        EXPECT_TRUE(FinchSDK::requestUserInfoCache().contains("req-7"));
    } else {
        // The response replaced the request on the general pasteboard.
        EXPECT_EQ(read->requestUserInfo, (Dictionary{{"cart", Value("cached")}}));
        EXPECT_FALSE(FinchSDK::requestUserInfoCache().contains("req-7")) << "the entry is taken out";
    }
    // The cache is reached through a static call and not through the fixture, so the entry that
    // remains below 7 is erased here to keep it out of later tests.
    FinchSDK::requestUserInfoCache().erase("req-7");

    // Gone and not cached: nothing.
    response->requestID = "req-8";
    // The same response is written again under its old identity, now naming a request that was
    // neither written nor cached.
    response->writeToPasteboard();
    read = FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->requestUserInfo, std::nullopt);
}

TEST_P(TransportTest, RemovalTakesTheObjectAndItsRequestButNotTheUsersText) {
    auto request = authorizeRequestWithID("req-r");
    request->writeToPasteboard();
    auto response = FNAuthorizeResponse::response();
    response->requestID = "req-r";
    response->writeToPasteboard();

    // Called on the response alone, yet the request it names through requestID must go too. That
    // shows below 7, where the two lie on separate pasteboards; from 7 on the response had already
    // replaced the request.
    response->removeFromPasteboard();
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID), nullptr);
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>("req-r"), nullptr);
    if (privateBoards()) {
        // A lookup without creating gives null, so the named pasteboards are gone and not merely
        // emptied.
        EXPECT_EQ(Pasteboard::pasteboardWithName(response->pasteboardName(), false), nullptr);
        EXPECT_EQ(Pasteboard::pasteboardWithName(request->pasteboardName(), false), nullptr);
    } else {
        EXPECT_TRUE(Pasteboard::general()->items().empty());
    }

    // The user copies a text after the object was written: removing the
    // object leaves the text.
    request->writeToPasteboard();
    // From 7 on this replaces the request's items, so the removal that follows finds a pasteboard
    // that no longer holds its object and must leave it alone.
    Pasteboard::general()->setString("copied by the user");
    request->removeFromPasteboard();
    EXPECT_EQ(Pasteboard::general()->string(), "copied by the user");
    // Another object on the general pasteboard stays too.
    auto other = authorizeRequestWithID("other");
    other->writeToPasteboard();
    // A second removal of the same request, by now long gone, must do nothing. From 7 on it meets
    // a transfer object of another identity, so finding some Finch object is not reason enough to
    // clear the pasteboard.
    request->removeFromPasteboard();
    EXPECT_TRUE(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>("other"));
}

TEST_P(TransportTest, UserInfoIsReadOnlyFromTheObjectsOwnPasteboard) {
    auto request = authorizeRequestWithID("owner");
    request->setUserInfo(Dictionary{{"mine", Value("1")}});
    request->writeToPasteboard();
    // This request has no user info set, so the getter turns to the pasteboard. From 7 on it finds
    // the items of "owner" there and has to compare identities before using them.
    auto fresh = authorizeRequestWithID("not-owner");
    EXPECT_EQ(fresh->userInfo(), std::nullopt) << "another object's user info is not this one's";
    // A separate object that wrote nothing itself: the matching identity is enough to read the
    // user info.
    auto same = authorizeRequestWithID("owner");
    EXPECT_EQ(same->userInfo(), (Dictionary{{"mine", Value("1")}}));
}

// --- URL utilities -------------------------------------------------------------

TEST(FinchURLUtilitiesTest, SerializeAppendsParametersBeforeTheFragment) {
    const struct {
        std::optional<std::string> url;
        Dictionary params;
        std::optional<std::string> expected;
    } cases[] = {
        {"http://h/p?a=1#frag", {{"b", Value("x y")}}, "http://h/p?a=1&b=x%20y#frag"},
        {"http://h/p", {}, "http://h/p?"},
        {"http://h/p", {{"a", Value("1")}, {"b", Value(int64_t(2))}}, "http://h/p?a=1&b=2"},
        {"http://h/p?", {{"a", Value("1")}}, "http://h/p?&a=1"},
        {"http://h/p#one#two", {{"a", Value("1")}}, "http://h/p?a=1#one"},
        {"http://h/p", {{"q", Value("!*'();:@&=+$,/?%#[]")}},
         "http://h/p?q=%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"http://h/p", {{"t", Value("雀")}}, "http://h/p?t=%E9%9B%80"},
        {"http://h/p", {{"k y", Value("-._~")}}, "http://h/p?k y=-._~"},
        {std::nullopt, {{"a", Value("1")}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FinchSDK::serializeURLString(c.url, c.params), c.expected) << (c.url ? *c.url : "nil");
}

TEST(FinchURLUtilitiesTest, QueryDictionarySkipsWhatIsNotAReadablePair) {
    // The same character has different bytes in the two encodings, E9 9B 80 in UTF-8 and C8 B8 in
    // GBK, so the encoding passed in decides the result. %E9 or %C8 alone is a sequence cut short,
    // and its pair is dropped.
    const auto gbk = platform::StringEncoding::GBK;
    const auto utf8 = platform::StringEncoding::UTF8;
    // Both "&" and ";" separate pairs, and a later duplicate wins. A piece must split at "=" into
    // exactly two parts: "c" and "a=1=2" are skipped, while "b=" and "=v" count, with an empty
    // value and an empty key.
    const struct {
        const char* query;
        uint64_t encoding;
        Dictionary expected;
    } cases[] = {
        {"a=1;b=2&&c", utf8, {{"a", Value("1")}, {"b", Value("2")}}},
        {"a=1&a=2", utf8, {{"a", Value("2")}}},
        {"a=%E9%9B%80&b=x%20y", utf8, {{"a", Value("雀")}, {"b", Value("x y")}}},
        {"a=%C8%B8", gbk, {{"a", Value("雀")}}},
        {"a=1=2&b=", utf8, {{"b", Value("")}}},
        {"=v", utf8, {{"", Value("v")}}},
        // Pieces that do not decode are skipped, the rest kept.
        {"bad=%zz&ok=1", utf8, {{"ok", Value("1")}}},
        {"bad=%E9&ok=1", utf8, {{"ok", Value("1")}}},
        {"%ZZ=1&ok=2", utf8, {{"ok", Value("2")}}},
        {"bad=%&ok=3", gbk, {{"ok", Value("3")}}},
        {"bad=%C8&ok=4", gbk, {{"ok", Value("4")}}},
        {"", utf8, {}},
        {";;&&", utf8, {}},
    };
    // Both sides are compared by their descriptions, so a failing row prints them as text together
    // with its query.
    for (const auto& c : cases)
        EXPECT_EQ(Value(FinchSDK::queryDictionaryOfURLQuery(c.query, c.encoding)).description(), Value(c.expected).description()) << c.query;
}

// --- Answers the SDK makes itself -------------------------------------------------

// An application delegate that records the URLs it is handed.
class RecordingAppDelegate : public platform::ApplicationDelegate {
public:
    // What one openURL call received, together with the answer that could be read at that moment.
    struct Call {
        std::string url;
        std::optional<std::string> source;
        // The answer the URL names, as a read of its identity finds it then.
        std::shared_ptr<FNBaseResponse> named;
    };
    std::vector<Call> calls;
    bool respondsToOpenURL() const override { return true; }
    bool openURL(platform::Application&, const std::shared_ptr<const platform::URL>& url,
                 const std::optional<std::string>& sourceApplication, const Value&) override {
        // The lookup has to happen inside the call, because the answer kept in the process is let
        // go once the call is over. A URL without an id records null.
        auto id = FinchSDK::queryValueWithName("id", url->absoluteString());
        calls.push_back({url->absoluteString(), sourceApplication,
                         id ? FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*id) : nullptr});
        return true;
    }
};

// The host here never hands the URL back to the SDK: the answer is still let
// go once the open-URL entry had its turn.
TEST_P(TransportTest, ASelfMadeAnswerComesLaterByTheOpenURLRoadAndIsLetGoAfterwards) {
    // Must come before sending: the key registered here ends up in the URL's scheme and in the
    // answer's app.
    ASSERT_TRUE(FinchSDK::registerApp(kFinchKey));
    auto delegate = std::make_shared<RecordingAppDelegate>();
    platform::Application::sharedApplication()->setDelegate(delegate);
    // Gives the general pasteboard a known content, so that a write to it by the SDK would show in
    // the checks below.
    Pasteboard::general()->setString("copied by the user");

    auto response = FNSendMessageToFinchResponse::response();
    response->requestID = "req-self";
    response->authResponse = FNAuthorizeResponse::response();
    // The token texts share the word "secret", which the scan of the general pasteboard searches
    // for.
    response->authResponse->userID = "42";
    response->authResponse->accessToken = "secret-access";
    response->authResponse->refreshToken = "secret-refresh";
    FinchSDK::directlySendResponseToCurrentApp(response);
    EXPECT_TRUE(delegate->calls.empty()) << "never delivered synchronously";
    // Delivery waits for the run loop, so the test has to turn it until the delegate was called.
    // The ASSERT matters because calls[0] is read right after.
    ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->calls.empty(); }));
    ASSERT_EQ(delegate->calls.size(), 1u);
    EXPECT_EQ(delegate->calls[0].url,
              "fn3920175846://response?id=" + *response->responseID + "&sdkversion=003013000");
    EXPECT_EQ(delegate->calls[0].source, "com.rookery.finch");
    // The test set no app on the response, so the sending step filled it in.
    ASSERT_TRUE(response->app);
    EXPECT_EQ(response->app->appKey, kFinchKey);

    // Tokens never reach the general pasteboard: the text the user copied is
    // still there.
    EXPECT_EQ(Pasteboard::general()->string(), "copied by the user");
    // Looks through the types of the items as well as the string, since a token could also sit in
    // an archive or another type beside the user's text.
    for (const auto& item : Pasteboard::general()->items())
        for (const auto& [type, value] : item) EXPECT_EQ(value.description().find("secret"), std::string::npos);

    // Compares pointers: the delegate was given the very object that was sent, not a copy decoded
    // from a pasteboard.
    EXPECT_EQ(delegate->calls[0].named, response) << "while its URL is handled the answer is read from the process";
    EXPECT_EQ(FNBaseResponse::keptInProcess(*response->responseID), nullptr) << "and let go afterwards";
    auto read = FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID);
    if (privateBoards()) {
        // Below 7 it also went on its own named pasteboard.
        ASSERT_TRUE(read);
        // With the kept object released, the read decodes the named pasteboard and so gives a
        // different object. Removing that one clears the pasteboard, after which the identity
        // reads as null in both branches.
        EXPECT_NE(read, response);
        read->removeFromPasteboard();
    }
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID), nullptr);
    EXPECT_EQ(Pasteboard::general()->string(), "copied by the user");
    // The application is reached through a static call, so the delegate is taken off by hand to
    // keep later tests from calling into this recorder.
    platform::Application::sharedApplication()->setDelegate(nullptr);
}

}  // namespace
