#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Crypto.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/PythonPlist.h"
#include "tools/standin/FinchApp.h"

using platform::Application;
using platform::Data;
using platform::Date;
using platform::KeyedArchiver;
using platform::Pasteboard;
using platform::RunLoop;
using platform::URL;
using platform::Value;
using standin::FinchApp;
using standin::FinchAppRecord;
using standin::FinchAppRequest;

namespace {

using Dict = Value::Dictionary;

constexpr const char* kHostId = "com.tovaran.seller";
// The key and the scheme must stay in step: the app is told just the key, in the request's "app"
// item, and the host is reached at "fn" followed by that key.
constexpr const char* kHostAppKey = "3920175846";
constexpr const char* kHostScheme = "fn3920175846";
constexpr const char* kRequestId = "6F1C2D3E-4A5B-4C6D-8E7F-90A1B2C3D4E5";
// The id here has to match the one the pasteboard name is made from, since the URL carries none of
// the request's content.
const std::string kRequestURL = std::string("finchsdk://request?id=") + kRequestId + "&sdkversion=003013000";

// The pasteboard name of a transfer object, worked out here on its own.
std::string boardName(const std::string& type, const std::string& identity) {
    // The final true asks for upper-case digits, which the names need: "abc" gives
    // 900150983CD24FB0D6963F7D28E17F72.
    return "finchsdk_" + type + "_" + platform::Digest::hexString(platform::Digest::md5(identity), true);
}

// Uses EXPECT because an ASSERT can't leave a function that returns a value; after a failure the
// caller goes on with empty data.
Data archivedData(const Value& root) {
    auto data = KeyedArchiver::archivedDataWithRootObject(root);
    EXPECT_TRUE(data);
    return data.value_or(Data());
}

// Gives nullopt for an item that isn't data, doesn't unarchive or holds something other than a
// dictionary. Compared with a Dict, nullopt is unequal, so a bad item fails the expectation
// instead of crashing the test.
std::optional<Dict> unarchivedDictionary(const Value& item) {
    if (!item.asData()) return std::nullopt;
    auto root = platform::KeyedUnarchiver::unarchivedValue(*item.asData());
    if (!root || !root->isDictionary()) return std::nullopt;
    return *root->asDictionary();
}

// The host as the SDK records it.
Dict hostApp(const std::string& appKey = kHostAppKey) {
    // These entries are compared whole after a round trip through FinchAppRecord, so one added
    // here must be one that the record keeps.
    return {{"name", Value("Tovaran")},
            {"appKey", Value(appKey)},
            {"bundleID", Value(kHostId)},
            {"iconData", Value(Data{0x89, 'P', 'N', 'G'})},
            {"aid", Value("01A2B3C4D5")}};
}

// The app's description of itself in what it sends. It is compared as a whole dictionary, so a
// further entry would fail the tests.
const Dict kFinchRecord = {{"name", Value("Finch")}, {"bundleID", Value("com.rookery.finch")}};

// Passing another id makes content that disagrees with the URL and the pasteboard name, as the
// "0000" cases do.
Dict shareRequest(const std::string& id = kRequestId) {
    Dict webpage = {{"__class", Value("FNWebpageObject")},
                    {"objectID", Value("goods-7")},
                    {"title", Value("店铺上新")},
                    {"webpageUrl", Value("http://127.0.0.1:8086/shop?id=7")}};
    Dict message = {
        {"__class", Value("FNMessageObject")}, {"text", Value("Spring goods")}, {"mediaObject", Value(webpage)}};
    return {{"__class", Value("FNSendMessageToFinchRequest")}, {"requestID", Value(id)}, {"message", Value(message)}};
}

Dict authRequest() {
    return {{"__class", Value("FNAuthorizeRequest")},
            {"requestID", Value(kRequestId)},
            {"redirectURI", Value("http://127.0.0.1:8086/callback")},
            {"scope", Value("all")}};
}

// The barest request, a class name and an id, for kinds the app has no successful answer to.
Dict ofClass(const char* className) { return {{"__class", Value(className)}, {"requestID", Value(kRequestId)}}; }

// The pasteboard's items, each a one-entry dictionary, as a list of types.
std::vector<std::string> typesOf(const std::vector<Pasteboard::Item>& items) {
    // Keeps the order of the items, because the tests check the layout of the exchange as well as
    // its content.
    std::vector<std::string> types;
    for (const auto& item : items)
        for (const auto& entry : item) types.push_back(entry.first);
    return types;
}

// A class of this test: an archive of it holds no property-list value.
class Foreign : public platform::Coding {
public:
    void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(Value("x"), "x"); }
    static std::shared_ptr<Foreign> createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }
};
// Registered during static initialization, before a test runs. The result is kept so that the test
// that archives a Foreign can assert it first.
const bool foreignRegistered = platform::ClassRegistry::registerClass<Foreign>("StandInTestForeignRecord");

// The host: owns its "fn" scheme and notes the URLs opened in it.
class HostStandIn : public platform::StandInApp {
public:
    HostStandIn() : StandInApp(testsupport::appBundleInfo(kHostId, {kHostScheme})) {}
    std::vector<std::string> received;
    // URL and sender are joined into one string, so a single comparison of the list covers the
    // address, the source and the number of openings.
    bool handleOpenURL(const std::shared_ptr<const URL>& url, const std::string& source) override {
        received.push_back(url->absoluteString() + " from " + source);
        return true;
    }
};

// Holds the device, the app and the host for one test. The device is declared first, so it is
// built before the host and destroyed after both apps.
class FinchAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list of opened URLs is reached through a static call and not through this fixture,
        // so it is emptied before the apps start.
        Application::clearOpenedURLs();
        finch = standin::installFinchApp();
        ASSERT_TRUE(finch);
        ASSERT_TRUE(host->launch());
    }
    // Runs blocks still queued while the device, the app and the host exist, rather than leaving
    // them to the next test.
    void TearDown() override { drain(); }

    void setSystemVersion(const std::string& version) {
        // Changes the device in place, so the app installed in SetUp meets both systems without
        // being installed again.
        device.device()->updateFacts([&](platform::DeviceFacts& f) { f.systemVersion = version; });
    }
    // Compares as text, which suits the one-digit major versions used here: "6.1" sorts before
    // "7", while "7.0" sorts after it because it is the longer string with the same start.
    static bool older(const std::string& version) { return version < "7"; }
    // The pasteboard a transfer object of that name is on.
    std::shared_ptr<Pasteboard> board(const std::string& version, const std::string& name, bool create) {
        // From 7 on the name is ignored and requests and answers share the general pasteboard, so
        // a later write replaces an earlier one. Before 7 both can stand side by side.
        if (!older(version)) return Pasteboard::general();
        return Pasteboard::pasteboardWithName(name, create);
    }

    // Leaves items on the request's pasteboard as the SDK does.
    void putItems(const std::string& version, const std::vector<Pasteboard::Item>& items,
                  const std::string& id = kRequestId) {
        auto pb = board(version, boardName("request", id), true);
        ASSERT_TRUE(pb);
        pb->setPersistent(true);
        pb->setItems(items);
    }
    void putRequest(const std::string& version, const Dict& object, const std::optional<Dict>& userInfo = std::nullopt,
                    const std::optional<Dict>& app = hostApp()) {
        // The items go in a fixed order: transferObject, userInfo if given, app if given,
        // sdkVersion. With the default arguments that makes three, the list NothingModeOnlyRecords
        // expects to find untouched.
        std::vector<Pasteboard::Item> items{{{"transferObject", Value(archivedData(Value(object)))}}};
        if (userInfo) items.push_back({{"userInfo", Value(archivedData(Value(*userInfo)))}});
        if (app) items.push_back({{"app", Value(archivedData(Value(*app)))}});
        // The version is a plain string, unlike the items before it, which are archives.
        items.push_back({{"sdkVersion", Value("003013000")}});
        putItems(version, items);
    }

    // Opens the URL in the Finch app as the host; what the app recorded.
    FinchAppRequest openInFinch(const std::string& url) {
        // Counting first tells this opening's record from those of earlier calls in the same test.
        size_t before = finch->received().size();
        EXPECT_TRUE(host->openURL(URL::create(url))) << url;
        EXPECT_TRUE(RunLoop::main()->runUntil([&] { return finch->received().size() > before; }, 10)) << url;
        drain();
        // Read again after the drain, so the copy returned includes what the queued work added to
        // the record, such as its answer.
        auto all = finch->received();
        // When nothing arrived, an empty record is returned: back() would give an older request,
        // or be undefined on an empty list.
        return all.size() > before ? all.back() : FinchAppRequest();
    }
    // Runs what the main run loop holds now, answers included.
    void drain() {
        // The flag is set by a block queued behind the work already waiting, so once it is true
        // that work has run.
        bool done = false;
        RunLoop::main()->perform([&] { done = true; });
        ASSERT_TRUE(RunLoop::main()->runUntil([&] { return done; }, 10));
    }

    testsupport::AppOnDevice device{"com.tovaran.shell", {"tovaranshell"}};
    std::shared_ptr<FinchApp> finch;
    std::shared_ptr<HostStandIn> host = std::make_shared<HostStandIn>();
};

TEST_F(FinchAppTest, PasteboardNamesAreTheUpperCaseMD5OfTheIdentity) {
    // A known MD5 value checks the app's naming by itself. The next line then ties boardName to
    // it, which the other tests rely on to find pasteboards.
    EXPECT_EQ(standin::finchPasteboardName("request", "abc"), "finchsdk_request_900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(standin::finchPasteboardName("response", kRequestId), boardName("response", kRequestId));
}

TEST_F(FinchAppTest, AnswersEachModeAndKindOnEachSystem) {
    // Default values, the same ones the app answers with until setAuthorization changes them.
    const standin::FinchAuthorization user;
    const Dict signedIn = {{"userID", Value(user.userID)},
                           {"accessToken", Value(user.accessToken)},
                           {"expirationDate", Value(user.expirationDate)},
                           {"refreshToken", Value(*user.refreshToken)}};
    Dict signedInFlat;
    // A share's answer carries the user's fields at its top level under a prefix, "userID"
    // becoming "authResponse.userID", while a sign-in's answer has them unprefixed.
    for (const auto& [key, value] : signedIn) signedInFlat["authResponse." + key] = value;

    const struct {
        const char* name;
        FinchApp::Mode mode;
        // Counts in Failure mode alone: the "share unsupported" row sets -1 and still expects -99.
        // The last two rows expect -99 even in Success mode, because the request's class decides
        // there, and an unknown class is answered as FNBaseResponse.
        int64_t failureStatus;
        Dict request;
        const char* answerClass;
        int64_t status;
        Dict fields;
    } cases[] = {
        {"share", FinchApp::Mode::Success, -1, shareRequest(), "FNSendMessageToFinchResponse", 0, signedInFlat},
        {"sign-in", FinchApp::Mode::Success, -1, authRequest(), "FNAuthorizeResponse", 0, signedIn},
        {"share fails", FinchApp::Mode::Failure, -1, shareRequest(), "FNSendMessageToFinchResponse", -1, {}},
        {"sign-in fails", FinchApp::Mode::Failure, -3, authRequest(), "FNAuthorizeResponse", -3, {}},
        {"share unsupported", FinchApp::Mode::Unsupported, -1, shareRequest(), "FNSendMessageToFinchResponse", -99, {}},
        {"payment not taken", FinchApp::Mode::Success, -1, ofClass("FNPaymentRequest"), "FNPaymentResponse", -99, {}},
        {"unknown kind", FinchApp::Mode::Success, -1, ofClass("FNRefundRequest"), "FNBaseResponse", -99, {}},
    };
    // A number and non-ASCII text, so the round trip shows that value types and encoding survive.
    const Dict userInfo = {{"order", Value(7)}, {"note", Value("上新")}};
    for (std::string version : {"7.0", "6.1"}) {
        setSystemVersion(version);
        for (const auto& c : cases) {
            SCOPED_TRACE(version + " " + c.name);
            finch->setMode(c.mode);
            finch->setFailureStatus(c.failureStatus);
            // Emptied for each row, since the check below expects exactly one URL.
            host->received.clear();
            putRequest(version, c.request, userInfo);

            FinchAppRequest got = openInFinch(kRequestURL);
            ASSERT_TRUE(got.answer);
            // The answer has an id of its own, which names its pasteboard and goes into the URL.
            // The request's id comes back inside the answer, as requestID.
            const std::string rid = got.answer->identity;
            EXPECT_NE(rid, kRequestId);
            EXPECT_EQ(host->received, (std::vector<std::string>{std::string(kHostScheme) + "://response?id=" + rid +
                                                                "&sdkversion=003013000 from com.rookery.finch"}));

            // The response stands on its own pasteboard with the three items.
            auto pb = board(version, boardName("response", rid), false);
            ASSERT_TRUE(pb);
            EXPECT_TRUE(pb->persistent());
            auto items = pb->items();
            ASSERT_EQ(typesOf(items), (std::vector<std::string>{"transferObject", "app", "sdkVersion"}));
            // The dictionaries are compared whole, so a stray field fails too: "share fails" must
            // yield just the class, the two ids and status -1.
            Dict expected = c.fields;
            expected["__class"] = Value(c.answerClass);
            expected["responseID"] = Value(rid);
            expected["requestID"] = Value(kRequestId);
            expected["statusCode"] = Value(c.status);
            EXPECT_EQ(unarchivedDictionary(items[0].at("transferObject")), expected);
            EXPECT_EQ(unarchivedDictionary(items[1].at("app")), kFinchRecord);
            EXPECT_EQ(items[2].at("sdkVersion").stringValue(), "003013000");
            EXPECT_EQ(got.answer->transferObject, expected);
            EXPECT_EQ(got.answeredStatus(), c.status);
            EXPECT_TRUE(got.answer->opened);
            // Before 7 the answer goes to another pasteboard and the request's stays. From 7 on
            // the answer has replaced the request on the general one, so there is nothing to look
            // for.
            if (older(version)) EXPECT_TRUE(Pasteboard::pasteboardWithName(boardName("request", kRequestId), false));

            // What it read of the request.
            EXPECT_EQ(got.sourceApplication, kHostId);
            EXPECT_EQ(got.host, "request");
            EXPECT_EQ(got.id, kRequestId);
            EXPECT_EQ(got.urlSDKVersion, "003013000");
            EXPECT_EQ(got.olderSystem, older(version));
            EXPECT_EQ(got.pasteboardName, boardName("request", kRequestId));
            EXPECT_EQ(got.transferObject, c.request);
            EXPECT_EQ(got.className, c.request.at("__class").stringValue());
            EXPECT_EQ(got.requestID, kRequestId);
            EXPECT_TRUE(got.identityMatches);
            EXPECT_EQ(got.userInfo, userInfo);
            EXPECT_EQ(got.app, FinchAppRecord::fromDictionary(hostApp()));
            // Turning the record back into a dictionary shows that reading it dropped no entry,
            // the icon included.
            EXPECT_EQ(got.app->toDictionary(), hostApp());
            EXPECT_EQ(got.sdkVersion, "003013000");
            EXPECT_TRUE(got.unreadableItems.empty());
        }
    }
    // The share's and the sign-in's own fields.
    setSystemVersion("7.0");
    finch->setMode(FinchApp::Mode::Success);
    putRequest("7.0", shareRequest(), std::nullopt);
    FinchAppRequest share = openInFinch(kRequestURL);
    EXPECT_EQ(share.text(), "Spring goods");
    EXPECT_EQ(share.message->at("mediaObject")["webpageUrl"].stringValue(), "http://127.0.0.1:8086/shop?id=7");
    EXPECT_FALSE(share.userInfo);
    putRequest("7.0", authRequest());
    FinchAppRequest auth = openInFinch(kRequestURL);
    EXPECT_EQ(auth.redirectURI, "http://127.0.0.1:8086/callback");
    EXPECT_EQ(auth.scope, "all");
    // A sign-in has no message, so there is no text to give.
    EXPECT_FALSE(auth.text());

    // Without a scripted user, a successful answer carries no user fields.
    finch->setAuthorization(std::nullopt);
    putRequest("7.0", shareRequest());
    EXPECT_EQ(openInFinch(kRequestURL).answer->transferObject.count("authResponse.userID"), 0u);
}

TEST_F(FinchAppTest, NothingModeOnlyRecords) {
    finch->setMode(FinchApp::Mode::Nothing);
    // No system version is set in this test, so it depends on the device's default being one that
    // uses the general pasteboard.
    putRequest("7.0", shareRequest());
    FinchAppRequest got = openInFinch(kRequestURL);
    EXPECT_EQ(got.text(), "Spring goods");
    EXPECT_FALSE(got.answer);
    EXPECT_TRUE(host->received.empty());
    // The request is left where it was.
    EXPECT_EQ(typesOf(Pasteboard::general()->items()),
              (std::vector<std::string>{"transferObject", "app", "sdkVersion"}));
}

TEST_F(FinchAppTest, AsksTheHostForAMessageAndRecordsTheHostsAnswer) {
    for (std::string version : {"7.0", "6.1"}) {
        SCOPED_TRACE(version);
        setSystemVersion(version);
        host->received.clear();
        // In this mode a share request sets off a request from the app to the host. It is still
        // recorded as the answer, but under a new id, on a "request" pasteboard and with no
        // status.
        finch->setMode(FinchApp::Mode::ProvideMessage);
        putRequest(version, shareRequest());
        FinchAppRequest got = openInFinch(kRequestURL);
        ASSERT_TRUE(got.answer);
        const std::string asked = got.answer->identity;
        EXPECT_EQ(host->received, (std::vector<std::string>{std::string(kHostScheme) + "://request?id=" + asked +
                                                            "&sdkversion=003013000 from com.rookery.finch"}));
        auto pb = board(version, boardName("request", asked), false);
        ASSERT_TRUE(pb);
        auto items = pb->items();
        ASSERT_EQ(typesOf(items), (std::vector<std::string>{"transferObject", "app", "sdkVersion"}));
        EXPECT_EQ(unarchivedDictionary(items[0].at("transferObject")),
                  (Dict{{"__class", Value("FNProvideMessageForFinchRequest")}, {"requestID", Value(asked)}}));
        EXPECT_EQ(got.answeredStatus(), std::nullopt);

        // Asked by the test, with user info.
        auto sent = finch->sendProvideMessageRequest(kHostAppKey, Dict{{"shelf", Value("spring")}});
        ASSERT_TRUE(sent);
        EXPECT_TRUE(sent->opened);
        // Has to be read before the host's answer is written below, which on 7.0 replaces the
        // general pasteboard's items. User info comes second, so it is at index 1.
        items = board(version, boardName("request", sent->identity), false)->items();
        ASSERT_EQ(typesOf(items), (std::vector<std::string>{"transferObject", "userInfo", "app", "sdkVersion"}));
        EXPECT_EQ(unarchivedDictionary(items[1].at("userInfo")), (Dict{{"shelf", Value("spring")}}));

        // The host's answer is read and recorded, not answered.
        const std::string answerId = "A1B2C3D4-0000-4000-8000-000000000001";
        Dict message = {{"__class", Value("FNMessageObject")}, {"text", Value("Spring goods")}};
        Dict response = {{"__class", Value("FNProvideMessageForFinchResponse")},
                         {"responseID", Value(answerId)},
                         {"requestID", Value(sent->identity)},
                         {"statusCode", Value(0)},
                         {"message", Value(message)}};
        // The host's answer is filed under its own responseID, and its requestID points back to
        // what the app sent.
        auto answerBoard = board(version, boardName("response", answerId), true);
        // The version is given as raw bytes here, where putRequest uses a string; the app must
        // read both as "003013000".
        answerBoard->setItems({{{"transferObject", Value(archivedData(Value(response)))}},
                               {{"app", Value(archivedData(Value(hostApp())))}},
                               {{"sdkVersion", Value(Data{'0', '0', '3', '0', '1', '3', '0', '0', '0'})}}});
        // Lets the URL opened by sendProvideMessageRequest reach the host before the list is
        // checked and cleared. Arriving later, it would break the check that the host hears
        // nothing after its answer.
        drain();
        EXPECT_EQ(host->received.back(), std::string(kHostScheme) + "://request?id=" + sent->identity +
                                             "&sdkversion=003013000 from com.rookery.finch");
        host->received.clear();
        FinchAppRequest answer = openInFinch("finchsdk://response?id=" + answerId + "&sdkversion=003013000");
        EXPECT_EQ(answer.className, "FNProvideMessageForFinchResponse");
        EXPECT_EQ(answer.responseID, answerId);
        EXPECT_EQ(answer.requestID, sent->identity);
        EXPECT_EQ(answer.statusCode, 0);
        EXPECT_TRUE(answer.identityMatches);
        EXPECT_EQ(answer.text(), "Spring goods");
        EXPECT_EQ(answer.sdkVersion, "003013000");
        EXPECT_FALSE(answer.answer);
        EXPECT_TRUE(host->received.empty());
    }
    // A key that makes no URL scheme gets nothing.
    EXPECT_FALSE(finch->sendProvideMessageRequest("a b"));
}

// Requests that can't be answered are recorded, unanswered, and nothing breaks.
TEST_F(FinchAppTest, AnswersOnlyARequestItCanReadWithAnAppKey) {
    ASSERT_TRUE(foreignRegistered);
    Data foreign = KeyedArchiver::archivedDataWithRootObject(platform::Object(std::make_shared<Foreign>())).value();
    Data truncated = archivedData(Value(shareRequest()));
    // Half an archive is still a data item but can't be unarchived. It serves as a bad
    // transferObject and as a bad app.
    truncated.resize(truncated.size() / 2);
    const Value app = Value(archivedData(Value(hostApp())));

    const struct {
        const char* name;
        std::vector<Pasteboard::Item> items;  // none: no pasteboard at all
        std::string url = kRequestURL;
        // Rows that leave this out expect an empty list: their items can be read, and the answer
        // is withheld for another reason, such as a missing app, a different id inside or no id in
        // the URL.
        std::vector<std::string> unreadable = {};
    } cases[] = {
        {"no pasteboard", {}},
        {"another request's content",
         {{{"transferObject", Value(archivedData(Value(shareRequest("0000"))))}}, {{"app", app}}}},
        {"truncated archive",
         {{{"transferObject", Value(truncated)}}, {{"app", app}}},
         kRequestURL,
         {"transferObject"}},
        {"foreign class", {{{"transferObject", Value(foreign)}}, {{"app", app}}}, kRequestURL, {"transferObject"}},
        {"not an archive", {{{"transferObject", Value("text")}}, {{"app", app}}}, kRequestURL, {"transferObject"}},
        {"an archived list",
         {{{"transferObject", Value(archivedData(Value::array({Value(1)})))}}, {{"app", app}}},
         kRequestURL,
         {"transferObject"}},
        {"no app", {{{"transferObject", Value(archivedData(Value(shareRequest())))}}}},
        {"unreadable app",
         {{{"transferObject", Value(archivedData(Value(shareRequest())))}}, {{"app", Value(truncated)}}},
         kRequestURL,
         {"app"}},
        {"app key no scheme",
         {{{"transferObject", Value(archivedData(Value(shareRequest())))}},
          {{"app", Value(archivedData(Value(hostApp("a b"))))}}}},
        {"no id",
         {{{"transferObject", Value(archivedData(Value(shareRequest())))}}, {{"app", app}}},
         "finchsdk://request?sdkversion=003013000"},
    };
    for (std::string version : {"7.0", "6.1"}) {
        setSystemVersion(version);
        for (const auto& c : cases) {
            SCOPED_TRACE(version + " " + c.name);
            // Both places are emptied because the version decides which one is read, and an
            // unanswered request stays where it was. Without this the "no pasteboard" case would
            // find the content of the last case of the round before.
            Pasteboard::general()->setItems({});
            Pasteboard::removePasteboardWithName(boardName("request", kRequestId));
            if (!c.items.empty()) putItems(version, c.items);
            FinchAppRequest got = openInFinch(c.url);
            EXPECT_FALSE(got.answer);
            EXPECT_EQ(got.unreadableItems, c.unreadable);
        }
    }
    // The list isn't cleared inside the loops, so this one check covers all the cases on both
    // systems.
    EXPECT_TRUE(host->received.empty());
    // The one case that reads but names another request.
    putItems("6.1", {{{"transferObject", Value(archivedData(Value(shareRequest("0000"))))}}});
    setSystemVersion("6.1");
    // The URL and the pasteboard name agree on kRequestId while the content says "0000". The app
    // finds and reads the request, then notes the mismatch.
    FinchAppRequest other = openInFinch(kRequestURL);
    EXPECT_EQ(other.requestID, "0000");
    EXPECT_FALSE(other.identityMatches);
}

TEST_F(FinchAppTest, ReadsTheRegisteredAppsSkippingForeignItems) {
    EXPECT_TRUE(FinchApp::registeredApps().apps.empty());
    Dict other = hostApp("1111111111");
    // An app may come without an icon; the record must then hold none and still be accepted.
    other.erase("iconData");
    auto pb = Pasteboard::pasteboardWithName(standin::kFinchRegisteredAppsPasteboard, true);
    ASSERT_TRUE(pb);
    pb->setPersistent(true);
    // Two of the six items are good. The others have a type that isn't an app key with plain text
    // under it, bytes that don't unarchive, an archive of a text instead of a dictionary, and two
    // entries in one item.
    pb->setItems(
        {{{"1111111111", Value(archivedData(Value(other)))}},
         {{"platform.text", Value("copied text")}},
         {{"2222222222", Value(Data{0x62, 0x70, 0x6c, 0x69, 0x73, 0x74})}},
         {{"3333333333", Value(archivedData(Value("a text")))}},
         {{"4444444444", Value(archivedData(Value(hostApp())))}, {"5555555555", Value(archivedData(Value(hostApp())))}},
         {{kHostAppKey, Value(archivedData(Value(hostApp())))}}});
    auto found = FinchApp::registeredApps();
    ASSERT_EQ(found.apps.size(), 2u);
    EXPECT_EQ(found.apps[0].first, "1111111111");
    EXPECT_EQ(found.apps[0].second.appKey, "1111111111");
    EXPECT_FALSE(found.apps[0].second.iconData);
    EXPECT_EQ(found.apps[1].first, kHostAppKey);
    EXPECT_EQ(found.apps[1].second.toDictionary(), hostApp());
    // Counts items and not entries: the item with two entries adds one, which makes four in all.
    EXPECT_EQ(found.skipped, 4u);
}

TEST_F(FinchAppTest, OwnsItsSchemesAsSetAndOnlyRecordsOtherURLs) {
    for (const char* scheme : {"finchsdk", "finchapp", "finchapphd", "finchsdk2.5"})
        EXPECT_TRUE(host->canOpenURL(URL::create(std::string(scheme) + "://"))) << scheme;
    // A good request is left lying there on purpose, so a URL that wrongly started a read would
    // show a transferObject. The finchsdk2.5 URL even has the right host and id, and differs from
    // a real request in its scheme.
    putRequest("7.0", shareRequest());
    for (const std::string& url : {std::string("finchapp://"), "finchsdk2.5://request?id=" + std::string(kRequestId),
                                   "finchsdk://other?id=" + std::string(kRequestId)}) {
        FinchAppRequest got = openInFinch(url);
        EXPECT_FALSE(got.transferObject) << url;
        EXPECT_FALSE(got.answer) << url;
    }
    EXPECT_TRUE(host->received.empty());

    // An app too old for payments, then one that only takes SDK requests.
    ASSERT_TRUE(finch->setProbeSchemes({"finchapp"}));
    EXPECT_TRUE(host->canOpenURL(URL::create("finchapp://")));
    EXPECT_FALSE(host->canOpenURL(URL::create("finchsdk2.5://")));
    // Installing again must keep the schemes set before, not bring back the default ones.
    ASSERT_TRUE(finch->install());
    EXPECT_FALSE(host->canOpenURL(URL::create("finchsdk2.5://")));
    // With an empty list the app still owns finchsdk, the scheme that requests come through.
    ASSERT_TRUE(finch->setProbeSchemes({}));
    EXPECT_TRUE(host->canOpenURL(URL::create("finchsdk://")));
    EXPECT_FALSE(host->canOpenURL(URL::create("finchapp://")));
    // Answers the request put down at the start of the test, which the URLs opened in between
    // neither read nor removed.
    EXPECT_EQ(openInFinch(kRequestURL).answeredStatus(), 0);

    ASSERT_TRUE(finch->uninstall());
    EXPECT_FALSE(host->canOpenURL(URL::create("finchsdk://")));
}

// Another reader of the device's files finds the answer in the pasteboard's
// file: a binary property list in the device's "Pasteboards" folder, with the
// items as the exchange lays them out.
TEST_F(FinchAppTest, PythonFindsTheAnswerInThePasteboardFile) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    // A system before 7 gives the answer a named pasteboard, which the script can look up by its
    // Name entry.
    setSystemVersion("6.1");
    putRequest("6.1", shareRequest());
    FinchAppRequest got = openInFinch(kRequestURL);
    ASSERT_TRUE(got.answer);
    // The script takes a folder and a pasteboard name, passes over files that don't start as
    // binary property lists, and insists on exactly one match. It then prints four lines: the item
    // types, the answer, the app's record and the version.
    const std::string script = std::string(testsupport::kPythonUnarchiveDictionaries) + R"PY(
import os
folder, name = sys.argv[1], sys.argv[2]
found = []
for entry in sorted(os.listdir(folder)):
    if not entry.endswith('.plist'): continue
    with open(os.path.join(folder, entry), 'rb') as f:
        head = f.read(8)
        f.seek(0)
        if head != b'bplist00': continue
        board = plistlib.load(f)
    if board.get('Name') == name: found.append(board)
assert len(found) == 1, found
board = found[0]
assert board['Persistent'] is True, board
items = board['Items']
print(','.join(k for item in items for k in item))
print(canon(unarchive(items[0]['transferObject'])))
print(canon(unarchive(items[1]['app'])))
print(items[2]['sdkVersion'])
)PY";
    auto result = testsupport::runPython(
        script, {platform::Device::current()->pasteboardsFolder(), boardName("response", got.answer->identity)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const standin::FinchAuthorization user;
    const Dict expected = {{"__class", Value("FNSendMessageToFinchResponse")},
                           {"responseID", Value(got.answer->identity)},
                           {"requestID", Value(kRequestId)},
                           {"statusCode", Value(0)},
                           {"authResponse.userID", Value(user.userID)},
                           {"authResponse.accessToken", Value(user.accessToken)},
                           {"authResponse.expirationDate", Value(user.expirationDate)},
                           {"authResponse.refreshToken", Value(*user.refreshToken)}};
    // canonical() has to write a dictionary just as the script's canon() does, since the two
    // outputs are compared as text.
    EXPECT_EQ(result.out, "transferObject,app,sdkVersion\n" + testsupport::canonical(Value(expected)) + "\n" +
                              testsupport::canonical(Value(kFinchRecord)) + "\n003013000\n");
}

}  // namespace
