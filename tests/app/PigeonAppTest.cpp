/*
 * Plays both sides of a message exchange that runs over URLs and pasteboards, and checks what each
 * side ends up with. A test sets a system version, leaves a property list keyed by app id on the
 * pasteboard that version uses, and has the client open one of Pigeon's URLs. The fixture then
 * waits on the main run loop until Pigeon has recorded the message. The record, the URLs the
 * client got back and the data left on the pasteboards are compared with the request. Device facts
 * and pasteboards carry over between loop passes in a test, so each pass sets up its own state
 * before opening the URL.
 */
#include "tools/standin/PigeonApp.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/PropertyList.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/AppOnDevice.h"

using platform::Application;
using platform::Data;
using platform::Pasteboard;
using platform::PropertyList;
using platform::PropertyListFormat;
using platform::RunLoop;
using platform::URL;
using platform::Value;
using standin::PigeonApp;
using standin::PigeonMessage;

namespace {

// One string in three roles: key of the message in the property list, first path part of Pigeon's
// URL, and URL scheme of the client. The answer can reach the client only while all three agree.
constexpr const char* kAppId = "pg1a2b3c4d5e6f7a8b";
constexpr const char* kPigeonClientId = "com.tovaran.seller";
const std::string kSendReqURL = std::string("pigeon://app/") + kAppId + "/sendreq/?";
const std::string kAnswerURL = std::string(kAppId) + "://platformId=pigeon";

// The client as the Pigeon app sees it: an app with the app id's scheme that
// opens Pigeon's URLs and notes the URLs opened in it.
class PigeonClientStandIn : public platform::StandInApp {
public:
    PigeonClientStandIn() : StandInApp(testsupport::appBundleInfo(kPigeonClientId, {kAppId})) {}

    // Each entry reads "<url> from <source app>", so a single comparison covers the URL, the
    // sender, the order and the number of answers.
    std::vector<std::string> received;
    bool handleOpenURL(const std::shared_ptr<const URL>& url, const std::string& source) override {
        received.push_back(url->absoluteString() + " from " + source);
        return true;
    }
};

Data bytes(std::initializer_list<uint8_t> b) { return Data(b); }

// Copies the dictionary out of the temporary Value before that Value is destroyed at the end of
// the return statement.
Value::Dictionary dict(std::initializer_list<std::pair<const std::string, Value>> items) {
    return *Value::dictionary(items).asDictionary();
}

// A failed write marks the test as failed but yields empty data instead of reading an empty
// optional.
Data binaryPlist(const Value& v) {
    auto data = PropertyList::write(v, PropertyListFormat::Binary);
    EXPECT_TRUE(data);
    return data.value_or(Data());
}

// The pasteboard "content" read as a property list; null when it holds none.
Value contentOf(const std::shared_ptr<Pasteboard>& pb) {
    // A missing pasteboard, a missing type and unreadable data all end as a null Value. Empty
    // data, which is what a taken message leaves behind, must end there too, because the consumed
    // cases below test for null.
    if (!pb) return Value();
    auto data = pb->dataForPasteboardType("content");
    if (!data) return Value();
    return PropertyList::read(*data).value_or(Value());
}

// A web-page share as the SDK packs it.
Value::Dictionary webpageRequest() {
    // Numbers travel as strings in the message, while PigeonMessage gives them as integers: "1010"
    // here is checked as 1010u, "5" as 5u.
    return dict({{"command", "1010"},
                 {"returnFromApp", "0"},
                 {"result", "1"},
                 {"sdkver", "1.5"},
                 {"scene", "1"},
                 {"title", "店铺上新"},
                 {"description", "Spring goods"},
                 {"thumbData", bytes({0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10})},
                 {"objectType", "5"},
                 {"mediaUrl", "http://127.0.0.1:8086/shop?id=7&from=share"}});
}

class PigeonAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        Application::clearOpenedURLs();
        // A fatal failure here keeps the test body from running, so no test works with an app that
        // did not launch.
        ASSERT_TRUE(pigeon->launch());
        ASSERT_TRUE(client->launch());
    }
    void TearDown() override {
        // Draining comes first, so that URLs opened by work still queued are in the list before it
        // is cleared.
        drain();
        Application::clearOpenedURLs();
    }

    // Changes the running device, which lets one test go through both systems without launching
    // the apps again.
    void setSystemVersion(const std::string& version) {
        device.device()->updateFacts([&](platform::DeviceFacts& f) { f.systemVersion = version; });
    }
    // An exact match, enough for the two versions the tests use. Another old version added to a
    // loop has to be added here, or its message would go to the general pasteboard.
    static bool older(const std::string& version) { return version == "6.1"; }

    // Leaves the message for the app id where the SDK leaves it on that
    // system; file bytes on older systems go to "pigeon_file".
    void putRequest(const std::string& version, const Value::Dictionary& message,
                    std::optional<Data> fileBytes = std::nullopt, const std::string& appId = kAppId) {
        // The property list maps the app id to the message, so Pigeon has to find its entry by the
        // id in the URL.
        Value all = Value::dictionary({{appId, Value(message)}});
        if (older(version)) {
            auto data = Pasteboard::pasteboardWithName("pigeon_data", true);
            auto files = Pasteboard::pasteboardWithName("pigeon_file", true);
            ASSERT_TRUE(data && files);
            data->setData(binaryPlist(all), "content");
            // Written even without file bytes, so that bytes from an earlier pass cannot be taken
            // for part of this message.
            files->setData(fileBytes.value_or(Data()), "content");
        } else {
            // The newer system has no separate file pasteboard here: the bytes go into the message
            // itself under "fileData". at() finds its key because the line that built the list put
            // it there.
            if (fileBytes) all.mutableDictionary()->at(appId).set("fileData", *fileBytes);
            Pasteboard::general()->setData(binaryPlist(all), "content");
        }
    }
    std::shared_ptr<Pasteboard> messagePasteboard(const std::string& version) {
        // With false, a "pigeon_data" that was never created gives null. Callers that dereference
        // the result need a putRequest for the same version first.
        return older(version) ? Pasteboard::pasteboardWithName("pigeon_data", false) : Pasteboard::general();
    }

    // Opens the URL in Pigeon as the client and waits until Pigeon took it.
    PigeonMessage openInPigeon(const std::string& url) {
        // Counted before opening, so the wait ends on this URL's record and not on one from an
        // earlier call.
        size_t before = pigeon->received().size();
        EXPECT_TRUE(client->openURL(URL::create(url))) << url;
        EXPECT_TRUE(RunLoop::main()->runUntil([&] { return pigeon->received().size() > before; }, 10)) << url;
        auto all = pigeon->received();
        // ASSERT macros need a void function, so a timeout is reported by EXPECT and an empty
        // message is returned. The record is a copy, and the tests read the answer's result and
        // URL from it, so these must be filled in by the time it appears.
        return all.size() > before ? all.back() : PigeonMessage();
    }
    // Runs what the main run loop holds now, answers included.
    void drain() {
        // The flag is set by a block queued now, so the wait covers work that was queued before
        // it, not work which that work queues in turn.
        bool done = false;
        RunLoop::main()->perform([&] { done = true; });
        ASSERT_TRUE(RunLoop::main()->runUntil([&] { return done; }, 10));
    }

    // Declared before the apps because members are destroyed in reverse order: the device then
    // outlives both of them.
    testsupport::AppOnDevice device{"com.tovaran.shell", {"tovaranshell"}};
    std::shared_ptr<PigeonApp> pigeon = std::make_shared<PigeonApp>();
    std::shared_ptr<PigeonClientStandIn> client = std::make_shared<PigeonClientStandIn>();
};

TEST_F(PigeonAppTest, AnswersASendMessageRequestInEachModeOnEachSystem) {
    const struct {
        PigeonApp::Mode mode;
        int32_t result;
    } modes[] = {
        {PigeonApp::Mode::Success, 0},
        {PigeonApp::Mode::UserCancel, -2},
        {PigeonApp::Mode::Failure, -1},
    };
    // "7.0" has to come first: its check that "pigeon_data" does not exist would fail once a "6.1"
    // pass had created that pasteboard.
    for (std::string version : {"7.0", "6.1"}) {
        setSystemVersion(version);
        // Removes the last "7.0" reply from the general pasteboard; otherwise the "6.1" passes
        // would find "content" there, where they expect none.
        Pasteboard::general()->setItems({});
        for (const auto& m : modes) {
            SCOPED_TRACE(version + " result " + std::to_string(m.result));
            pigeon->setMode(m.mode);
            client->received.clear();
            putRequest(version, webpageRequest());

            PigeonMessage got = openInPigeon(kSendReqURL);
            // openInPigeon waits only for Pigeon's record; the answer may reach the client later,
            // so it gets a wait of its own.
            ASSERT_TRUE(RunLoop::main()->runUntil([&] { return !client->received.empty(); }, 10));
            // Gives a surplus second answer the chance to arrive before the list is compared with
            // exactly one entry.
            drain();
            EXPECT_EQ(client->received, (std::vector<std::string>{kAnswerURL + " from com.pigeon.app"}));

            // The reply stands alone for the app id where the request was.
            Value reply = contentOf(messagePasteboard(version));
            // Compares the whole property list, so a leftover request key such as "title" fails
            // the test. For UserCancel the result is the string "-2".
            EXPECT_EQ(reply, Value::dictionary({{kAppId, Value::dictionary({{"command", "2020"},
                                                                             {"returnFromApp", "1"},
                                                                             {"result", std::to_string(m.result)},
                                                                             {"sdkver", "1.5"}})}}));
            if (older(version)) {
                EXPECT_EQ(Pasteboard::pasteboardWithName("pigeon_file", false)->dataForPasteboardType("content"),
                          Data());
                EXPECT_TRUE(Pasteboard::pasteboardWithName("pigeon_data", false)->persistent());
                EXPECT_FALSE(Pasteboard::general()->dataForPasteboardType("content"));
            } else {
                EXPECT_FALSE(Pasteboard::pasteboardWithName("pigeon_data", false));
            }

            // What Pigeon recorded of the request and of its answer.
            EXPECT_EQ(got.sourceApplication, kPigeonClientId);
            EXPECT_EQ(got.appId, kAppId);
            EXPECT_EQ(got.action, "sendreq");
            EXPECT_EQ(got.olderSystem, older(version));
            EXPECT_EQ(got.dictionary, webpageRequest());
            EXPECT_EQ(got.command, 1010u);
            EXPECT_EQ(got.scene, 1);
            EXPECT_EQ(got.title, "店铺上新");
            EXPECT_EQ(got.description, "Spring goods");
            EXPECT_EQ(got.thumbData, bytes({0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10}));
            EXPECT_EQ(got.objectType, 5u);
            EXPECT_EQ(got.webpageUrl(), "http://127.0.0.1:8086/shop?id=7&from=share");
            EXPECT_EQ(got.sdkVersion, "1.5");
            // Holds on the older system too, where putRequest left empty data in "pigeon_file":
            // empty bytes count as no file.
            EXPECT_FALSE(got.fileData);
            EXPECT_EQ(got.answeredResult, m.result);
            EXPECT_EQ(got.answerURL, kAnswerURL);
            EXPECT_TRUE(got.answerOpened);
        }
    }
}

TEST_F(PigeonAppTest, NothingModeTakesTheMessageAndAnswersNothing) {
    pigeon->setMode(PigeonApp::Mode::Nothing);
    for (std::string version : {"7.0", "6.1"}) {
        SCOPED_TRACE(version);
        setSystemVersion(version);
        putRequest(version, webpageRequest(), bytes({9, 8, 7}));
        PigeonMessage got = openInPigeon(kSendReqURL);
        // The answer would come through the run loop, so without this the emptiness check could
        // pass too early.
        drain();
        EXPECT_TRUE(client->received.empty());
        EXPECT_EQ(got.title, "店铺上新");
        EXPECT_EQ(got.fileData, bytes({9, 8, 7}));
        EXPECT_FALSE(got.answeredResult);
        EXPECT_TRUE(got.answerURL.empty());
        // Read once: the message and its file bytes are gone from the pasteboards.
        EXPECT_EQ(messagePasteboard(version)->dataForPasteboardType("content"), Data());
        // On the newer system the bytes travelled inside the message, so the check above already
        // covers them.
        if (older(version)) {
            EXPECT_EQ(Pasteboard::pasteboardWithName("pigeon_file", false)->dataForPasteboardType("content"), Data());
        }
    }
    for (const auto& opened : Application::openedURLs()) EXPECT_EQ(opened.url->absoluteString(), kSendReqURL);
}

TEST_F(PigeonAppTest, FileBytesAndTextMessagesComeFromEachSystemsPlace) {
    const Value::Dictionary image = dict({{"command", "1010"},
                                          {"returnFromApp", "0"},
                                          {"result", "1"},
                                          {"objectType", "2"},
                                          {"mediaUrl", "http://127.0.0.1:8086/a.png"}});
    // A text message has no objectType, and its words travel under "title", from where text()
    // returns them.
    const Value::Dictionary text =
        dict({{"command", "1020"}, {"returnFromApp", "0"}, {"result", "1"}, {"title", "你好"}});
    for (std::string version : {"7.0", "6.1"}) {
        SCOPED_TRACE(version);
        setSystemVersion(version);
        putRequest(version, image, bytes({1, 2, 3, 4}));
        PigeonMessage got = openInPigeon(kSendReqURL);
        EXPECT_EQ(got.objectType, 2u);
        EXPECT_EQ(got.fileData, bytes({1, 2, 3, 4}));
        // The image has a "mediaUrl" as well, but only the web-page share with objectType "5" is
        // expected to give it as webpageUrl().
        EXPECT_FALSE(got.webpageUrl());
        // No mode is set in this test, so this also fixes the default: Pigeon answers with
        // success.
        EXPECT_EQ(got.answeredResult, 0);
        if (older(version)) {
            EXPECT_EQ(Pasteboard::pasteboardWithName("pigeon_file", false)->dataForPasteboardType("content"), Data());
        }

        putRequest(version, text);
        got = openInPigeon(kSendReqURL);
        EXPECT_TRUE(got.isText());
        EXPECT_EQ(got.text(), "你好");
        EXPECT_EQ(got.answeredResult, 0);
    }
    drain();
    // Two systems with two messages each make four answers.
    EXPECT_EQ(client->received.size(), 4u);
}

// Pigeon is left in its default mode, which answers, so a missing answer comes from the URL or the
// message. The "sendreq" and "sendresp" URLs take the message away even when it is of no use; the
// other URLs leave it alone.
TEST_F(PigeonAppTest, URLsWithoutASendMessageRequestAreOnlyRecorded) {
    const std::string appURL = std::string("pigeon://app/") + kAppId + "/";
    const struct {
        const char* name;
        std::string url;
        std::optional<Value::Dictionary> message;  // left on the pasteboard first
        std::string messageAppId;                  // under this app id
        bool consumed;                             // the pasteboard's message taken away
    } cases[] = {
        {"bare app URL", appURL, webpageRequest(), kAppId, false},
        {"probe scheme", "pigeonapp://", webpageRequest(), kAppId, false},
        {"direct sign-in URL", appURL + "auth/?scope=snsapi_userinfo&state=x", webpageRequest(), kAppId, false},
        {"no message at all", kSendReqURL, std::nullopt, kAppId, false},
        {"message for another app id", "pigeon://app/pgother/sendreq/?", webpageRequest(), kAppId, true},
        {"message without a command", kSendReqURL, dict({{"title", "t"}, {"objectType", "5"}}), kAppId, true},
        {"sign-in request", kSendReqURL, dict({{"command", "1030"}, {"scope", "snsapi_userinfo"}}), kAppId, true},
        {"reply to Pigeon", appURL + "sendresp/?", dict({{"command", "2020"}, {"returnFromApp", "1"}, {"result", "0"}}),
         kAppId, true},
        {"app id that is no scheme", "pigeon://app/9bad%20id/sendreq/?", webpageRequest(), "9bad%20id", true},
    };
    for (std::string version : {"7.0", "6.1"}) {
        setSystemVersion(version);
        for (const auto& c : cases) {
            SCOPED_TRACE(version + " " + c.name);
            Pasteboard::general()->setString("the user's own copy");
            if (c.message) {
                putRequest(version, *c.message, std::nullopt, c.messageAppId);
            } else if (older(version)) {
                // The sign-in URL case before this one leaves its message in place, so on the
                // older system it has to be emptied by hand for "no message at all" to be true.
                Pasteboard::pasteboardWithName("pigeon_data", true)->setData(Data(), "content");
            }
            Value before = contentOf(messagePasteboard(version));

            PigeonMessage got = openInPigeon(c.url);
            EXPECT_EQ(got.url, c.url);
            EXPECT_FALSE(got.answeredResult);
            Value after = contentOf(messagePasteboard(version));
            if (c.consumed) {
                EXPECT_TRUE(after.isNull());
            } else {
                EXPECT_EQ(after, before);
            }
            // On the newer system the message itself goes to the general pasteboard, so the user's
            // text can be expected back only when no message was written there.
            if (!c.message || older(version)) {
                EXPECT_EQ(Pasteboard::general()->string(), "the user's own copy");
            }
        }
    }
    drain();
    EXPECT_TRUE(client->received.empty());
    auto all = pigeon->received();
    // Nine cases on two systems give 18 records. Indexes 0 to 8 below are the "7.0" pass in table
    // order, so a row inserted in the middle shifts them.
    ASSERT_EQ(all.size(), 2 * std::size(cases));
    EXPECT_EQ(all[0].appId, kAppId);
    EXPECT_EQ(all[0].action, "");
    EXPECT_FALSE(all[0].dictionary);
    EXPECT_EQ(all[1].appId, "");
    EXPECT_EQ(all[2].action, "auth");
    EXPECT_FALSE(all[3].dictionary);
    // A message was there, but under kAppId, while the URL names "pgother": it is taken away and
    // not recorded.
    EXPECT_FALSE(all[4].dictionary);
    // A missing command reads as 0, and the other keys are still filled in.
    EXPECT_EQ(all[5].command, 0u);
    EXPECT_EQ(all[5].title, "t");
    EXPECT_EQ(all[6].command, 1030u);
    EXPECT_EQ(all[6].scope, "snsapi_userinfo");
    EXPECT_EQ(all[7].action, "sendresp");
    EXPECT_EQ(all[7].result, 0);
    // The id stays percent-encoded, and the same encoded form is the key looked up in the property
    // list. The request is complete, command 1010, but a URL scheme must start with a letter, so
    // there is no URL to answer with.
    EXPECT_EQ(all[8].appId, "9bad%20id");
    EXPECT_EQ(all[8].command, 1010u);
}

TEST_F(PigeonAppTest, AnswersToItsSchemesAndPublishesItsVersion) {
    // The upper-case URL checks that schemes are matched without regard to case.
    for (const char* url : {"pigeon://", "pigeonapp://", "PIGEON://app/x/"})
        EXPECT_TRUE(client->canOpenURL(URL::create(url))) << url;

    // Launching alone must not create this pasteboard; publishSDKVersion does.
    EXPECT_FALSE(Pasteboard::pasteboardWithName("pigeon_sdk_infomation", false));
    ASSERT_TRUE(pigeon->publishSDKVersion());
    auto info = Pasteboard::pasteboardWithName("pigeon_sdk_infomation", false);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->persistent());
    EXPECT_EQ(contentOf(info), Value::dictionary({{"version", "1.5"}}));
    ASSERT_TRUE(pigeon->publishSDKVersion("1.7.2"));
    // Reads through the handle fetched before the second call, so the new version must replace the
    // old one on the same pasteboard.
    EXPECT_EQ(contentOf(info), Value::dictionary({{"version", "1.7.2"}}));
}

}  // namespace
