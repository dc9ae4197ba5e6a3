/*
 * Runs a simulated Otter app and a simulated client on one device and checks how the Otter app
 * reads share URLs, finds the caller and answers it. A test puts registration records and large
 * data on pasteboards, then opens a URL from the client. The main run loop turns until the Otter
 * app has recorded the request and the answer, if there is one, has been opened in the client. The
 * recorded request shows what was read, and the client's list shows what came back. The boards
 * have to be filled before the URL is opened, because the Otter app reads them while it handles
 * the request.
 */
#include "tools/standin/OtterApp.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/KeyedArchive.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"
#include "platform/device/Pasteboard.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/AppOnDevice.h"

using platform::Application;
using platform::Data;
using platform::KeyedArchiver;
using platform::Pasteboard;
using platform::RunLoop;
using platform::URL;
using platform::Value;
using standin::OtterApp;
using standin::OtterAppRequest;
using standin::OtterRegistration;

namespace {

// The client's bundle identifier. It serves both as the application that opens the URLs and as the
// identifier in its registration record, so that the two can be matched.
constexpr const char* kOtterClientId = "com.tovaran.seller";
// Used in three places that must agree: the scheme the client owns, the scheme in its record and
// "callback_name" in a share. If one differs, the caller isn't found or the answer doesn't arrive.
constexpr const char* kCallbackName = "OT1A2B3C4D";
// The error number follows directly, so a cancelled share is answered with a URL that ends in
// "error=-4".
const std::string kAnswerPrefix = std::string(kCallbackName) + "://response_from_otter?error=";

// Archivable classes of this test, written under the names the Otter app reads
// (a per-archiver substitution; the registry never holds those names).
class TestPluginRecord : public platform::Coding {
public:
    // A record with version 0 is read back without its other fields, so records meant to be found
    // need the 1.
    int32_t apiVersion = 1;
    std::string scheme, displayName, bundleIdentifier, version;
    Value::Dictionary iconFiles;

    // The keys are those the Otter app looks up, letter case included: "ApiVersion" starts with a
    // capital and the others don't. A changed key would leave that field unread and fail the
    // comparison of the whole registration.
    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeInt32(apiVersion, "ApiVersion");
        coder.encodeObject(Value(scheme), "scheme");
        coder.encodeObject(Value(displayName), "displayName");
        coder.encodeObject(Value(bundleIdentifier), "bundleIdentifier");
        coder.encodeObject(Value(version), "version");
        coder.encodeObject(Value(iconFiles), "iconFiles");
    }
    // These records are only written here and never decoded through this class, so it has nothing
    // to return.
    static std::shared_ptr<TestPluginRecord> createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }
};

// A list whose elements are archives of their own, stored as data. One unreadable element can
// therefore be skipped without losing the records around it.
class TestDataArray : public platform::Coding {
public:
    Value::Array elements;  // archives (data), or null for the placeholder
    void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(Value(elements), "array"); }
    static std::shared_ptr<TestDataArray> createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }
};

// Runs before main() and can't report a failure itself, so the result is kept for SetUp() to
// check.
const bool registered = platform::ClassRegistry::registerClass<TestPluginRecord>("StandInTestPluginRecord") &&
                        platform::ClassRegistry::registerClass<TestDataArray>("StandInTestDataArray");

// Writes the object under codedName in place of its registered name className. The substitution
// has to be set before the root object is encoded, since the name goes into the archive with the
// object. A failed archive is reported and gives empty data, so the caller can go on.
template <class T>
Data archive(std::shared_ptr<T> root, const char* codedName, const char* className) {
    KeyedArchiver archiver;
    archiver.setClassName(codedName, className);
    archiver.encodeRootObject(std::move(root));
    auto data = archiver.encodedData();
    EXPECT_TRUE(data);
    return data.value_or(Data());
}

// Builds a record with version "1" and a four-byte icon. The reader is expected to hand the bytes
// back unchanged, and they needn't form a whole picture.
std::shared_ptr<TestPluginRecord> record(const std::string& scheme, const std::string& bundleId,
                                         const std::string& displayName = "Tovaran") {
    auto r = std::make_shared<TestPluginRecord>();
    r->scheme = scheme;
    r->bundleIdentifier = bundleId;
    r->displayName = displayName;
    r->version = "1";
    r->iconFiles = {{"Icon.png", Value(Data{0x89, 'P', 'N', 'G'})}};
    return r;
}

// A codedName other than the default makes a record the Otter app has to skip as another class.
Value archivedRecord(const std::shared_ptr<TestPluginRecord>& r, const char* codedName = "OtterPluginMetadata") {
    return Value(archive(r, codedName, "StandInTestPluginRecord"));
}

// Leaves the list on the registration board as the client's SDK stores it.
void putRegistrationBoard(Value::Array elements) {
    // Setting the data replaces the list, so a test that calls this again drops the records from
    // SetUp(). A failed assertion leaves only this function, not the test that called it.
    auto list = std::make_shared<TestDataArray>();
    list->elements = std::move(elements);
    auto board = Pasteboard::pasteboardWithName(standin::kOtterRegistrationBoard, true);
    ASSERT_TRUE(board);
    board->setPersistent(true);
    board->setData(archive(list, "OtterDataArray", "StandInTestDataArray"), standin::kOtterRegistrationBoard);
}

// Both pasteboards hold the archive under the same type name, so only the flag decides where the
// Otter app can find it.
void putLargeData(bool general, const Value& dictionary) {
    auto data = KeyedArchiver::archivedDataWithRootObject(dictionary);
    ASSERT_TRUE(data);
    auto board = general ? Pasteboard::general() : Pasteboard::pasteboardWithName(standin::kOtterLargeDataBoard, true);
    ASSERT_TRUE(board);
    board->setData(*data, standin::kOtterLargeDataBoard);
}

// Uses the standard alphabet, whose "+" and "=" also have a meaning in queries. The title of
// newsShare() contains both once encoded, which makes it a test of the splitting too.
std::string b64(const std::string& text) { return platform::base64Encode(text); }

// A share URL as the SDK makes it: "key=value&" per pair, the whole text
// escaped once, the last "&" dropped.
std::string shareURL(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text = "motterapi://share/to_fri?";
    for (const auto& [key, value] : pairs) text += key + "=" + value + "&";
    std::string escaped = platform::percentEscape(text).value_or("");
    escaped.pop_back();
    return escaped;
}

// A news share from the client with its large data on the general pasteboard.
std::vector<std::pair<std::string, std::string>> newsShare(const std::string& callbackName = kCallbackName) {
    // Texts such as the title and the url travel as Base64, while the short codes and the callback
    // name are sent plain. Tests take this list and remove or add pairs to vary a single thing.
    return {{"src_type", "app"},
            {"version", "1"},
            {"file_type", "news"},
            {"callback_type", "scheme"},
            {"url", b64("http://127.0.0.1:8086/shop?id=7&from=share")},
            {"objectlocation", "pasteboard"},
            {"callback_name", callbackName},
            {"title", b64("好货>>>?")},
            {"description", b64("Spring goods ~?")},
            {"thirdAppDisplayName", b64("Tovaran")},
            {"shareType", "0"},
            {"generalpastboard", "1"},
            {"cflag", "0"}};
}

// The client as the Otter app sees it: an app with the callback scheme that
// notes the URLs opened in it.
class OtterClientStandIn : public platform::StandInApp {
public:
    // Owning the callback scheme is what makes the answer's URL open in this app.
    OtterClientStandIn() : StandInApp(testsupport::appBundleInfo(kOtterClientId, {kCallbackName})) {}
    std::vector<std::string> received;
    // Keeps the sender's identifier with the URL, so one comparison checks both the answer and who
    // sent it.
    bool handleOpenURL(const std::shared_ptr<const URL>& url, const std::string& source) override {
        received.push_back(url->absoluteString() + " from " + source);
        return true;
    }
};

class OtterAppTest : public ::testing::Test {
protected:
    // The Otter app is installed and the client launched before a test opens a URL. Another app's
    // record comes first on the board, so a caller chosen by position and not by callback name
    // would be the wrong one.
    void SetUp() override {
        ASSERT_TRUE(registered);
        Application::clearOpenedURLs();
        otter = standin::installOtterApp();
        ASSERT_TRUE(otter);
        ASSERT_TRUE(client->launch());
        putRegistrationBoard({archivedRecord(record("OT00000001", "com.other.app", "Other")),
                              archivedRecord(record(kCallbackName, kOtterClientId))});
    }
    // Lets work queued by the test run while the objects it may use still exist.
    void TearDown() override { drain(); }

    // Opens the URL in the Otter app as the client; what the app recorded.
    OtterAppRequest openInOtter(const std::string& url) {
        // The Otter app keeps its earlier requests, so a new one shows only as growth of the list.
        size_t before = otter->received().size();
        EXPECT_TRUE(client->openURL(URL::create(url))) << url;
        EXPECT_TRUE(RunLoop::main()->runUntil([&] { return otter->received().size() > before; }, 10)) << url;
        // The request is recorded before its answer has necessarily reached the client. Draining
        // lets the answer arrive, or shows that none was queued.
        drain();
        // Fetched again after the drain, so that the entry is read once the queued answer has run.
        // If nothing arrived in time, an empty request is returned and the checks in the test fail
        // without reading a missing entry.
        auto all = otter->received();
        return all.size() > before ? all.back() : OtterAppRequest();
    }
    // Runs what the main run loop holds now, answers included.
    void drain() {
        // The block is queued behind the work already there, so once it has run, that work has run
        // too. Work those blocks queue behind it isn't waited for.
        bool done = false;
        RunLoop::main()->perform([&] { done = true; });
        ASSERT_TRUE(RunLoop::main()->runUntil([&] { return done; }, 10));
    }

    // Declared before the two apps, so the device is set up before them and destroyed after them.
    testsupport::AppOnDevice device{"com.tovaran.shell", {"tovaranshell"}};
    std::shared_ptr<OtterApp> otter;
    std::shared_ptr<OtterClientStandIn> client = std::make_shared<OtterClientStandIn>();
};

// The mode changes only the answer: 0 for success, -4 for a cancel, -1 for a failure and no URL at
// all for Nothing. What was read from the share must be the same in the four modes.
TEST_F(OtterAppTest, AnswersAShareInEachModeAndRecordsWhatItRead) {
    putLargeData(true, Value::dictionary({{"previewimagedata", Data{0xff, 0xd8, 0xff}}}));
    const struct {
        OtterApp::Mode mode;
        std::optional<int32_t> error;
    } modes[] = {
        {OtterApp::Mode::Success, 0},
        {OtterApp::Mode::UserCancel, -4},
        {OtterApp::Mode::Failure, -1},
        {OtterApp::Mode::Nothing, std::nullopt},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.error ? std::to_string(*m.error) : "nothing");
        otter->setMode(m.mode);
        // The client is the same in each round, so its list is emptied to let the comparison
        // demand exactly one answer.
        client->received.clear();
        OtterAppRequest got = openInOtter(shareURL(newsShare()));
        if (m.error) {
            const std::string answer = kAnswerPrefix + std::to_string(*m.error);
            EXPECT_EQ(client->received, (std::vector<std::string>{answer + " from com.heron.motter"}));
            EXPECT_EQ(got.answerURL, answer);
            EXPECT_TRUE(got.answerOpened);
        } else {
            // Without an answer both sides have to agree: nothing reached the client and no answer
            // URL was recorded.
            EXPECT_TRUE(client->received.empty());
            EXPECT_TRUE(got.answerURL.empty());
        }
        EXPECT_EQ(got.answeredError, m.error);

        EXPECT_EQ(got.sourceApplication, kOtterClientId);
        EXPECT_TRUE(got.isShare);
        EXPECT_EQ(got.query.at("title"), "5aW96LSnPj4+Pw==");  // raw, "+" and "=" as sent
        EXPECT_EQ(got.value("title"), "好货>>>?");
        EXPECT_EQ(got.value("description"), "Spring goods ~?");
        EXPECT_EQ(got.value("url"), "http://127.0.0.1:8086/shop?id=7&from=share");
        EXPECT_EQ(got.value("thirdAppDisplayName"), "Tovaran");
        EXPECT_EQ(got.value("file_type"), "news");
        EXPECT_EQ(got.value("shareType"), "0");
        EXPECT_EQ(got.value("cflag"), "0");
        EXPECT_TRUE(got.undecodable.empty());
        EXPECT_TRUE(got.largeDataOnGeneralPasteboard);
        EXPECT_EQ(got.largeData, *Value::dictionary({{"previewimagedata", Data{0xff, 0xd8, 0xff}}}).asDictionary());
        ASSERT_TRUE(got.caller);
        // Compares the whole record, icon bytes included. It also shows that the second record on
        // the board was chosen, not the one for "OT00000001".
        EXPECT_EQ(*got.caller, (OtterRegistration{1, kCallbackName, "Tovaran", kOtterClientId, "1",
                                                  {{"Icon.png", Data{0x89, 'P', 'N', 'G'}}}}));
    }
}

// The two boards get different data, {1} and {2}, so the result shows which one was read. Only
// "generalpastboard" with the value "1" selects the general pasteboard; "0" or no such pair means
// the named board.
TEST_F(OtterAppTest, LargeDataComesFromWhereTheShareSaysAndIsLeftInPlace) {
    const Value onGeneral = Value::dictionary({{"previewimagedata", Data{1}}});
    const Value onBoard = Value::dictionary({{"previewimagedata", Data{2}},
                                             {"file_data", Data{3, 4}},
                                             {"image_data_list", Value::array({Data{5}, Data{6, 7}})}});
    const struct {
        const char* name;
        std::optional<std::string> generalpastboard;
        bool general;
        std::optional<Value> expected;
    } cases[] = {
        {"general pasteboard", "1", true, onGeneral},
        {"named board", std::nullopt, false, onBoard},
        {"named board for another value", "0", false, onBoard},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        putLargeData(true, onGeneral);
        putLargeData(false, onBoard);
        auto pairs = newsShare();
        // newsShare() already has the pair with "1", so it is removed before the value of this
        // case is added. Otherwise the URL would carry the key twice, or carry it where the case
        // wants none.
        std::erase_if(pairs, [](const auto& p) { return p.first == "generalpastboard"; });
        if (c.generalpastboard) pairs.emplace_back("generalpastboard", *c.generalpastboard);
        OtterAppRequest got = openInOtter(shareURL(pairs));
        EXPECT_EQ(got.largeDataOnGeneralPasteboard, c.general);
        ASSERT_TRUE(got.largeData);
        EXPECT_EQ(Value(*got.largeData), *c.expected);
        // Reading the large data must not take it off the pasteboard.
        EXPECT_TRUE(Pasteboard::general()->dataForPasteboardType(standin::kOtterLargeDataBoard));
        EXPECT_EQ(got.answeredError, 0);
    }

    // Missing or unreadable items give none; the share is answered all the same.
    Pasteboard::general()->setItems({});
    // The named board still holds the data of the last round, so an empty result also shows that
    // the Otter app doesn't fall back to it.
    EXPECT_FALSE(openInOtter(shareURL(newsShare())).largeData);
    Pasteboard::general()->setData(Data{'n', 'o', 't'}, standin::kOtterLargeDataBoard);
    OtterAppRequest got = openInOtter(shareURL(newsShare()));
    EXPECT_FALSE(got.largeData);
    EXPECT_EQ(got.answeredError, 0);
}

// The caller is the first readable record whose scheme equals the callback name. Unreadable
// entries ahead of it must neither stop the search nor be taken for a match.
TEST_F(OtterAppTest, FindsTheCallerByCallbackNameSkippingUnreadableRecords) {
    // Has the right scheme when written, but version 0 keeps that scheme from being read, so this
    // record can't match.
    auto versionZero = record(kCallbackName, "com.zero.app");
    versionZero->apiVersion = 0;
    putRegistrationBoard({
        Value(Data{'j', 'u', 'n', 'k'}),                                          // not an archive
        Value(),                                                                  // the null placeholder
        archivedRecord(record(kCallbackName, "com.wrong.class"), "OtherRecord"),  // another class
        archivedRecord(versionZero),                                              // no fields
        archivedRecord(record("OT00000001", "com.other.app", "Other")),
        archivedRecord(record(kCallbackName, kOtterClientId, "First")),
        archivedRecord(record(kCallbackName, "com.later.app", "Later")),
    });
    auto all = OtterApp::registrations();
    // Of the seven entries the junk, the null and the other class are dropped. The version 0
    // record stays in the list with empty fields, followed by "Other", "First" and "Later".
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].apiVersion, 0);
    EXPECT_EQ(all[0].scheme, "");

    OtterAppRequest got = openInOtter(shareURL(newsShare()));
    ASSERT_TRUE(got.caller);
    // "First" and "Later" share the callback name, and the one earlier in the list wins.
    EXPECT_EQ(got.caller->displayName, "First");
    EXPECT_EQ(got.caller->bundleIdentifier, kOtterClientId);
    EXPECT_EQ(got.answeredError, 0);

    // Shares that get no answer.
    const struct {
        const char* name;
        std::string callbackName;  // empty: no "callback_name"
        bool found;
    } cases[] = {
        {"no callback name", "", false},
        {"callback name not registered", "OT99999999", false},
        {"callback name is no scheme", "9%20bad", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pairs = newsShare(c.callbackName);
        // An empty name alone would still send "callback_name=", so the pair is taken out to test
        // its absence.
        if (c.callbackName.empty()) std::erase_if(pairs, [](const auto& p) { return p.first == "callback_name"; });
        got = openInOtter(shareURL(pairs));
        EXPECT_EQ(got.caller.has_value(), c.found);
        EXPECT_FALSE(got.answeredError);
    }

    // A board that doesn't read as a list has no records.
    Pasteboard::pasteboardWithName(standin::kOtterRegistrationBoard, false)
        ->setData(Data{'b', 'a', 'd'}, standin::kOtterRegistrationBoard);
    // Data that can't be read as a list gives an empty result, so the share that follows finds no
    // caller even though its callback name is the usual one.
    EXPECT_TRUE(OtterApp::registrations().empty());
    got = openInOtter(shareURL(newsShare()));
    EXPECT_FALSE(got.caller);
    EXPECT_FALSE(got.answeredError);
    EXPECT_EQ(client->received.size(), 1u);  // only the first share was answered
}

// The query is split at "&" and the first "=" while still escaped, then each value is unescaped,
// and only the text values are decoded from Base64. Another order would let an escaped "&" or "="
// split a value.
TEST_F(OtterAppTest, ValuesAreSplitRawThenUnescapedAndTextsDecoded) {
    auto pairs = newsShare();
    pairs.emplace_back("fileName", "说明 书.pdf");     // raw: escaped by the whole-URL escaping
    pairs.emplace_back("file_data", "5bqX6ZO6");         // a text's Base64
    // Five characters can't be whole Base64 groups of four, so this text has no value and its key
    // is listed as undecodable.
    pairs.emplace_back("groupTribe_name", "abcde");      // not Base64
    pairs.emplace_back("uin", "123=456");                // only the first "=" splits
    // Escapes are undone before a text's Base64 is read.
    OtterAppRequest got = openInOtter(shareURL(pairs) + "&displayName=5aW96LSnPj4%2BPw%3D%3D");
    // The query map keeps the value as it was sent, and value() gives the unescaped form.
    EXPECT_EQ(got.query.at("fileName"), "%E8%AF%B4%E6%98%8E%20%E4%B9%A6.pdf");
    EXPECT_EQ(got.value("fileName"), "说明 书.pdf");
    EXPECT_EQ(got.value("file_data"), "店铺");
    EXPECT_EQ(got.value("uin"), "123=456");
    EXPECT_FALSE(got.value("groupTribe_name"));
    EXPECT_EQ(got.value("displayName"), "好货>>>?");
    EXPECT_EQ(got.undecodable, (std::vector<std::string>{"groupTribe_name"}));
    // One undecodable text doesn't fail the share, which is still answered with success.
    EXPECT_EQ(got.answeredError, 0);
}

// Only the share URL is treated as a share. The others are recorded without an answer, even the
// one that names a registered callback.
TEST_F(OtterAppTest, OwnsItsSchemesAsSetAndOnlyRecordsOtherURLs) {
    for (const auto& scheme : standin::otterAppProbeSchemes())
        EXPECT_TRUE(client->canOpenURL(URL::create(scheme + "://"))) << scheme;

    const std::vector<std::string> others = {"motter://sourceScheme=OT1A2B3C4D",
                                             "motterapi://card/show_pslcard?src_type=internal&version=1&key=k",
                                             "motterwpa://im/chat?chat_type=wpa&callback_name=OT1A2B3C4D"};
    for (const auto& url : others) {
        OtterAppRequest got = openInOtter(url);
        EXPECT_FALSE(got.isShare) << url;
        EXPECT_FALSE(got.answeredError) << url;
    }
    EXPECT_TRUE(client->received.empty());

    // An older Otter app: the share API without its second version.
    ASSERT_TRUE(otter->setProbeSchemes({"motterapi"}));
    // "motter" stays owned although the new list doesn't name it, so the list changes only what is
    // owned beside it.
    EXPECT_TRUE(client->canOpenURL(URL::create("motter://")));
    EXPECT_TRUE(client->canOpenURL(URL::create("motterapi://")));
    EXPECT_FALSE(client->canOpenURL(URL::create("motteropensdkapiV2://")));
    // Installing again keeps the schemes set.
    ASSERT_TRUE(otter->install());
    // A second install() must not bring back the default schemes, or an older Otter app couldn't
    // be kept up across it.
    EXPECT_FALSE(client->canOpenURL(URL::create("motteropensdkapiV2://")));
    // Sharing still works with the shorter list, as the share URL needs only "motterapi".
    EXPECT_EQ(openInOtter(shareURL(newsShare())).answeredError, 0);

    ASSERT_TRUE(otter->uninstall());
    EXPECT_FALSE(otter->isRunning());
    EXPECT_FALSE(client->canOpenURL(URL::create("motter://")));
    // The same share was answered just before. With the app gone no one owns its scheme, so
    // opening it is refused at once.
    EXPECT_FALSE(client->openURL(URL::create(shareURL(newsShare()))));
}

}  // namespace
