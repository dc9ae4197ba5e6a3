#include "tools/standin/OtterZoneApp.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/HeronApiInterface.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "HeronOpenApi_IOS/OpenApi.h"
#include "app/ClientInstall.h"
#include "app/CommonViewController.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/device/Pasteboard.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;
using platform::Application;
using platform::Data;
using platform::KeyedArchiver;
using platform::Pasteboard;
using platform::URL;
using platform::Value;
using standin::OtterZoneApp;
using standin::OtterZoneReceived;
using standin::OtterZoneV1Message;
using standin::OtterZoneV1Request;
using testsupport::runUntil;

namespace {

// The client on a device of its own, with its real Info.plist.
class OtterZoneAppTest : public ::testing::Test {
protected:
    // The client has to be installed on the device before it can be entered. A failed ASSERT
    // leaves this function at once, so the opened-URL log is emptied only for a client that is
    // really running.
    void SetUp() override {
        platform::RunLoop::markMainThread();
        platform::setLogSink([](std::string_view) {});
        ASSERT_TRUE(tovaran::installClient(*device.device(), "127.0.0.1:9"));
        ASSERT_TRUE(tovaran::enterClient(device.device()));
        Application::clearOpenedURLs();
    }
    void TearDown() override { platform::setLogSink(nullptr); }

    // Waits until the zone app has received `count` URLs.
    static bool receives(const OtterZoneApp& zone, size_t count) {
        // The test is "at least", so a surplus URL also ends the wait. A test that needs an exact
        // number has to check the size itself.
        return runUntil([&] { return zone.received().size() >= count; });
    }

    testsupport::AppOnDevice device{"com.tovaran.seller.tests", {}};
};

TEST_F(OtterZoneAppTest, TheLevelDecidesTheSchemesTheSDKProbes) {
    // The columns do not simply grow with the level. Level 1 has V1 without sign-on, level 2 the
    // reverse, 3 and 4 have both, and 5 drops V1 while it alone adds the general pasteboard.
    struct Case {
        int32_t level;
        bool v1;
        bool signOnInstalled;  // OpenApi::isOtterZoneInstalled
        bool general;          // takes dictionaries on the general pasteboard
    } cases[] = {
        {0, false, false, false}, {1, true, false, false}, {2, false, true, false},
        {3, true, true, false},   {4, true, true, false},  {5, false, true, true},
    };
    // One installation serves every row; the loop changes it in place, so each row also shows that
    // the SDK's replies follow a change made after the earlier calls.
    auto zone = standin::installOtterZoneApp(0, false);
    ASSERT_TRUE(zone);
    for (const auto& c : cases) {
        ASSERT_TRUE(zone->setLevel(c.level)) << c.level;
        ASSERT_TRUE(zone->setTakesV1Answers(c.v1)) << c.level;
        EXPECT_EQ(OpenApi::otterzoneVersion(), c.level);
        EXPECT_EQ(OpenApi::isOtterZoneInstalled(), c.signOnInstalled) << c.level;
        EXPECT_EQ(OpenApi::isOtterZoneSupportGeneralPastboard(), c.general) << c.level;
        // Being installed and supporting V1 are separate replies: at levels 2 and 5 the first is
        // true and the second false.
        EXPECT_EQ(HeronApiInterface::installIphoneOtterZone(), c.level >= 1) << c.level;
        EXPECT_EQ(HeronApiInterface::iphoneOtterZoneSupportApi(), c.v1) << c.level;
    }
    // The last row left the level at 5, so the 0 below can only come from the removal.
    ASSERT_TRUE(zone->uninstall());
    EXPECT_EQ(OpenApi::otterzoneVersion(), 0);
}

TEST_F(OtterZoneAppTest, CommandsAreReadFromTheGeneralOrTheNamedPasteboard) {
    auto zone = standin::installOtterZoneApp();
    ASSERT_TRUE(zone);
    const Value::Dictionary dictionary{{"appid", Value("1187430265")}, {"keytype", Value("0x80")},
                                       {"count", Value(int64_t(3))}};
    const Data archive = KeyedArchiver::archivedDataWithRootObject(Value(dictionary)).value();

    // In the general form the URL's key is the data type on the general pasteboard. In the named
    // form the key is the pasteboard's own name and the data lies under the fixed type
    // "ozappDataType".
    const std::string generalKey = "com.heron.heron1187430265";
    Pasteboard::general()->setData(archive, generalKey);
    auto named = Pasteboard::pasteboardWithUniqueName();
    named->setData(archive, "ozappDataType");
    auto empty = Pasteboard::pasteboardWithUniqueName();
    // The type is right and only the content is bad, so this case reaches the decoding step
    // instead of ending at a missing entry.
    empty->setData(Data{'x'}, "ozappDataType");

    struct Case {
        std::string url;
        std::string key;
        bool general;
        bool found;
    } cases[] = {
        {"motterzoneopensdkapi://ozapp/heron1187430265/" + generalKey + "/AppInvitation?generalpastboard=1",
         generalKey, true, true},
        {"motterzoneopensdkapi://ozapp/heron1187430265/" + named->name() + "/1?generalpastboard=0", named->name(),
         false, true},
        // The other form's place holds nothing, or bytes that are no archive.
        {"motterzoneopensdkapi://ozapp/heron1187430265/" + generalKey + "/1?generalpastboard=0", generalKey, false,
         false},
        {"motterzoneopensdkapi://ozapp/heron1187430265/" + empty->name() + "/1?generalpastboard=0", empty->name(),
         false, false},
    };
    // All four URLs are opened before any wait, and the records are then matched to the cases by
    // index, so the check also depends on arrival in the order of opening.
    for (const auto& c : cases) ASSERT_TRUE(Application::sharedApplication()->openURL(URL::create(c.url))) << c.url;
    ASSERT_TRUE(receives(*zone, std::size(cases)));
    const auto received = zone->received();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const OtterZoneReceived& r = received[i];
        EXPECT_EQ(r.url, c.url);
        EXPECT_EQ(r.sourceApplication, tovaran::kClientBundleIdentifier);
        EXPECT_TRUE(r.isCommand) << c.url;
        EXPECT_EQ(r.callerScheme, "heron1187430265");
        EXPECT_EQ(r.pasteboardKey, c.key);
        EXPECT_EQ(r.generalPasteboard, c.general) << c.url;
        // A command whose data can't be found is still recorded with its scheme, key and flag;
        // just the dictionary stays empty.
        EXPECT_EQ(r.dictionary.has_value(), c.found) << c.url;
        if (r.dictionary) EXPECT_EQ(*r.dictionary, dictionary);
    }
    EXPECT_EQ(received[0].command, "AppInvitation");
    EXPECT_EQ(received[1].command, "1");
    // Read, not removed.
    EXPECT_TRUE(Pasteboard::general()->dataForPasteboardType(generalKey));
}

// A page container that adopts the V1 delegate too, and takes the V1
// requests or refuses them.
class V1Page : public HeronSessionDelegate, public HeronApiInterfaceDelegate {
public:
    explicit V1Page(bool takes) : takes(takes) {}
    bool respondsToOnHeronReq() const override { return true; }
    // The request is stored before the reply is given, so a refused one can be inspected as well.
    bool onHeronReq(const std::shared_ptr<HeronApiReq>& req) override {
        requests.push_back(req);
        return takes;
    }
    bool takes;
    std::vector<std::shared_ptr<HeronApiReq>> requests;
};

// The client's delegate: every URL opened in the app goes to the sign-in
// object's URL entry.
class ClientDelegate : public platform::ApplicationDelegate {
public:
    bool openURL(Application&, const std::shared_ptr<const URL>& url, const std::optional<std::string>&,
                 const Value&) override {
        // HandleOpenURL runs while the arguments are evaluated, before the entry is added. Once
        // `handled` has grown, the page has therefore already been asked.
        handled.emplace_back(url->absoluteString(), HeronOAuth::HandleOpenURL(url));
        return handled.back().second;
    }
    bool respondsToOpenURL() const override { return true; }
    std::vector<std::pair<std::string, bool>> handled;
};

// Everything but the sequence number and platform is fixed, so a second call with the same
// arguments builds an equal request to compare against.
OtterZoneV1Request zoneRequest(int64_t seq, int64_t platform = 1) {
    OtterZoneV1Request r;
    r.nSeq = seq;
    r.nPlatform = platform;
    r.nSdkVersion = 2;
    r.sAppID = "1187430265";
    r.sDescription = "邀请";
    r.arrMessage = {OtterZoneV1Message{0, "greeting", "你好"}};
    return r;
}

TEST_F(OtterZoneAppTest, ARefusedRequestIsAnsweredWithMinusOneAndATakenOneIsNot) {
    auto zone = standin::installOtterZoneApp();
    ASSERT_TRUE(zone);
    auto client = std::make_shared<ClientDelegate>();
    ASSERT_TRUE(Application::sharedApplication()->launch(client));

    // Both rounds share the zone app and the client delegate, so their records are cleared first;
    // otherwise the refused round's answer would still be there when the taken round expects none.
    for (bool takes : {false, true}) {
        SCOPED_TRACE(takes ? "taken" : "refused");
        zone->clearReceived();
        client->handled.clear();
        Application::clearOpenedURLs();
        auto page = std::make_shared<V1Page>(takes);
        // The page is handed over only here, while HandleOpenURL receives nothing but the URL.
        // This object is what connects the two, although the test never calls it.
        auto oauth = std::make_shared<HeronOAuth>(tovaran::kOtterAppId, page);

        const OtterZoneV1Request sent = zoneRequest(takes ? 8 : 7);
        ASSERT_TRUE(zone->sendV1Request(sent, tovaran::otterV1Scheme()));
        ASSERT_TRUE(runUntil([&] { return client->handled.size() == 1; }));
        EXPECT_TRUE(client->handled[0].second);
        ASSERT_EQ(page->requests.size(), 1u);
        EXPECT_EQ(page->requests[0]->nSeq(), sent.nSeq);
        EXPECT_EQ(page->requests[0]->sDescription, "邀请");
        ASSERT_TRUE(page->requests[0]->arrMessage && page->requests[0]->arrMessage->size() == 1);
        auto text = std::dynamic_pointer_cast<HeronTextMessageObjV1>((*page->requests[0]->arrMessage)[0]);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->sText, "你好");
        // The request is read once.
        EXPECT_FALSE(Pasteboard::general()->dataForPasteboardType(OtterZoneApp::v1PasteboardType()));

        if (takes) {
            // No answer was opened with the request's handling.
            for (const auto& opened : Application::openedURLs())
                EXPECT_NE(opened.url->scheme(), standin::kOtterZoneV1AnswerScheme);
            EXPECT_TRUE(zone->received().empty());
            continue;
        }
        ASSERT_TRUE(receives(*zone, 1));
        const OtterZoneReceived answer = zone->received()[0];
        EXPECT_TRUE(answer.isV1Answer);
        EXPECT_EQ(answer.sourceApplication, tovaran::kClientBundleIdentifier);
        EXPECT_EQ(answer.pasteboardName, platform::kGeneralPasteboardName);
        ASSERT_TRUE(answer.answer);
        EXPECT_EQ(answer.answer->nRetCode, -1);
        ASSERT_TRUE(answer.answer->objReq);
        // The answer carries the whole request back, so this compares every field that the
        // request's equality covers after a trip through both apps.
        EXPECT_EQ(*answer.answer->objReq, sent);
        // The answer is read once too.
        EXPECT_FALSE(Pasteboard::general()->dataForPasteboardType(answer.pasteboardType));
    }
}

TEST_F(OtterZoneAppTest, TheSDKsAnswerReachesTheStandInOnlyWhenItTakesV1Answers) {
    auto zone = standin::installOtterZoneApp();
    ASSERT_TRUE(zone);
    // A request as the client decodes it, from the stand-in's own archive.
    auto decode = [](const OtterZoneV1Request& r) {
        // The type "t" must match the kPastboardType value in the URL below, which is how the
        // decoder finds the archive. The client's delegate is bypassed here.
        Pasteboard::general()->setData(OtterZoneApp::archiveV1Request(r).value(), "t");
        auto url = URL::create(tovaran::otterV1Scheme() + "://kHeonReqContent/kHeronReqContent?kPastboardType=t");
        auto page = std::make_shared<V1Page>(true);
        // Taken, so nothing is answered; the page keeps the decoded request.
        EXPECT_TRUE(HeronApiInterface::handleOpenURL(url, page));
        return page->requests.empty() ? nullptr : page->requests[0];
    };
    auto req = decode(zoneRequest(31));
    ASSERT_TRUE(req);
    auto resp = HeronApiResp::respFromReq(req);
    resp->sRetMsg = "好的";
    EXPECT_EQ(HeronApiInterface::sendRespMessageToHeronApp(resp), HeronApiSendRespOk);
    ASSERT_TRUE(receives(*zone, 1));
    auto answer = zone->received()[0].answer;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->nRetCode, 0);
    EXPECT_EQ(answer->sRetMsg, "好的");
    EXPECT_EQ(answer->objReq, zoneRequest(31));

    // The level stays as installed and just V1 goes off, which gives "not supported". At level 0
    // V1 is still off, yet the result becomes "not installed", so that condition takes precedence.
    ASSERT_TRUE(zone->setTakesV1Answers(false));
    EXPECT_EQ(HeronApiInterface::sendRespMessageToHeronApp(resp), HeronApiSendRespApiNotSupported);
    ASSERT_TRUE(zone->setLevel(0));
    EXPECT_EQ(HeronApiInterface::sendRespMessageToHeronApp(resp), HeronApiSendRespNotInstalled);
    EXPECT_EQ(zone->received().size(), 1u);
}

}  // namespace
