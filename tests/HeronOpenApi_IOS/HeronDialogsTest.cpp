// The social dialogs of the sign-in object: the OtterZone app's commands as
// the stand-in OtterZone app reads them, the SDK bundle's dialog page with
// its query, the parameter alerts, and the page's answers reaching the
// session delegate.

#include "HeronOpenApi_IOS/HeronOAuth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/HRUiKit.h"
#include "HeronOpenApi_IOS/Common/HRWebViewKit.h"
#include "HeronOpenApi_IOS/HRSDKBundle.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/Date.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/files/Bundle.h"
#include "platform/device/Application.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Sandbox.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/web/WebView.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"
#include "tools/standin/OtterZoneApp.h"

using namespace otter;

using platform::AlertView;
using platform::Value;
using Texts = std::map<std::string, std::string>;

namespace {

constexpr const char* kDialogAppId = "1187430265";
// The word "heron" followed by the app id, so the two constants must change together. It serves as
// the scheme the client registers, the caller scheme OtterZone reports, and the tail of the
// pasteboard type that carries commands.
constexpr const char* kOwnScheme = "heron1187430265";
constexpr const char* kToken = "TOKEN";
constexpr const char* kOpenId = "OPENID";
// Relative to the app bundle: used both as the resource key when the bundle is written and as the
// tail of the page's file path.
constexpr const char* kPagePath = "HeronOpenApi_IOS_Bundle.bundle/local.html";

// A page container that keeps what the session tells it.
class DialogDelegate : public HeronSessionDelegate {
public:
    bool respondsToResponseDidReceived() const override { return true; }
    bool respondsToSendStoryResponse() const override { return true; }
    void responseDidReceived(const std::shared_ptr<APIResponse>& response,
                             const std::optional<std::string>& forMessage) override {
        // Response and message are appended as a pair, so one index names the same answer in both
        // vectors as long as neither is cleared alone.
        responses.push_back(response);
        messages.push_back(forMessage);
    }
    void sendStoryResponse(const std::shared_ptr<APIResponse>& response) override { stories.push_back(response); }

    std::vector<std::shared_ptr<APIResponse>> responses;
    std::vector<std::optional<std::string>> messages;
    std::vector<std::shared_ptr<APIResponse>> stories;
};

// The pairs of a query: split raw at "&" and the first "=", values
// percent-decoded.
Texts queryTexts(const std::string& query) {
    Texts pairs;
    for (const auto& piece : platform::split(query, "&")) {
        // Cutting at the first "=" keeps later ones in the value. For example "a=1&b&c=x%3Dy"
        // gives a -> "1" and c -> "x=y"; "b" has no "=" and is dropped, and a repeated key keeps
        // its last value.
        const auto at = piece.find('=');
        if (at == std::string::npos) continue;
        pairs[piece.substr(0, at)] = platform::percentDecode(piece.substr(at + 1)).value_or("<undecodable>");
    }
    return pairs;
}

Texts textsOf(const std::optional<Value::Dictionary>& dictionary) {
    Texts texts;
    if (!dictionary) return texts;
    for (const auto& [key, value] : *dictionary) {
        // A value of another kind gets a placeholder instead of being skipped, so an exact map
        // comparison fails on it rather than missing it.
        const std::string* text = value.asString();
        texts[key] = text ? *text : "<not a text>";
    }
    return texts;
}

std::shared_ptr<HRSendStoryDic> story(const std::optional<std::string>& title) {
    auto record = std::make_shared<HRSendStoryDic>();
    // Without a title the entry is left unset, which lets tests tell a missing title from a blank
    // one.
    if (title) record->setParamTitle(title);
    return record;
}

// The client with a signed-in sign-in object, a loopback server as its
// report and configuration host, and (unless told otherwise) the SDK bundle
// holding the dialog page of the source tree.
class HeronDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setLogSink([](std::string_view) {});
        // The catch-all route gives every request an empty JSON object, so reports and
        // configuration requests are answered without a route of their own.
        server.route("*", "/*", testsupport::TestServer::Response{.body = "{}"});
        server.start();
        // The server has to be running by now, because useBundle writes its port into the bundle
        // info.
        useBundle(true);
        oauth = std::make_shared<HeronOAuth>(kDialogAppId, delegate);
        oauth->setAccessToken(kToken);
        oauth->setOpenId(kOpenId);
        // Token, open id and an expiry an hour ahead together make the session that the dialogs
        // accept; tests that need a weaker session build their own object.
        oauth->expirationDate = platform::Date::now().addingTimeInterval(3600);
    }
    void TearDown() override {
        AlertView::dismissAllVisible();
        // The kit exists only after a dialog has opened the page, hence the chain of null checks.
        // The window is closed while the sign-in object still exists, and the log sink is restored
        // last so that teardown stays quiet too.
        if (oauth && oauth->hrUiKit && oauth->hrUiKit->webViewKit) oauth->hrUiKit->webViewKit->closeWindow();
        oauth.reset();
        platform::setLogSink(nullptr);
    }

    // A bundle for the client, with or without the SDK's dialog page.
    void useBundle(bool withPage) {
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {kOwnScheme});
        // All five host settings point at the loopback server, so the client's reports land where
        // storyReports can read them.
        const Value host("127.0.0.1:" + std::to_string(server.port()));
        for (auto key : {kOtterNumericReportHostInfoKey, kOtterStatisticsReportHostInfoKey,
                         kOtterCheckReportHostInfoKey, kOtterConfigHostInfoKey, kOtterSDKWebPageHostInfoKey})
            info.extraKeys[key] = host;
        if (withPage) {
            // The SDK bundle as the client's installer writes it.
            info.resources.merge(HRSDKBundleResources());
            ASSERT_TRUE(info.resources.count(kPagePath)) << "the dialog page is in the SDK bundle";
        }
        // Each call gets a fresh folder, client-1, then client-2, so a test can switch to a bundle
        // without the page and find no files left from the one SetUp wrote.
        auto sandbox = platform::Sandbox::create((app.folder() / ("client-" + std::to_string(++bundles))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // The bundle is written in full before its sandbox becomes current, so code that asks for
        // the main bundle finds it complete.
        platform::Sandbox::setCurrent(sandbox);
    }

    // The tests use three levels: 3 is too old for dialog commands, 4 receives them on a named
    // pasteboard and 5 on the general one.
    std::shared_ptr<standin::OtterZoneApp> installOtterZone(int32_t level) {
        auto otterZone = standin::installOtterZoneApp(level);
        EXPECT_TRUE(otterZone);
        return otterZone;
    }

    // The dialog page's window, once a dialog opened it.
    std::shared_ptr<HRWebViewKit> pageKit() const {
        return oauth->hrUiKit ? oauth->hrUiKit->webViewKit : nullptr;
    }
    std::shared_ptr<platform::WebView> pageView() const {
        const auto kit = pageKit();
        // Any link may still be missing while no dialog has opened, so the result is null instead
        // of a failed dereference.
        return kit && kit->webViewController ? kit->webViewController->webview : nullptr;
    }
    std::string evaluate(const std::string& script) const {
        const auto view = pageView();
        // With no page the result is an empty text, which lets waitForPage start polling before
        // the view exists.
        return view ? view->stringByEvaluatingJavaScriptFromString(script) : std::string();
    }
    // Waits until the page shows the dialog titled `title`.
    void waitForPage(const std::string& title) {
        // The page loads asynchronously, so a test waits here before it reads or fills the form.
        // On a timeout the message shows the title the page had instead.
        ASSERT_TRUE(testsupport::runUntil([&] { return evaluate("document.title") == title; }))
            << "page title: " << evaluate("document.title");
    }

    // The address of the page last opened, and its query's pairs.
    std::string pageAddress() const {
        const auto kit = pageKit();
        return kit && kit->requestUrl ? *kit->requestUrl : std::string();
    }
    Texts pageQuery() const {
        const auto url = platform::URL::create(pageAddress());
        // No page, an address that does not parse or one without a query all give an empty map,
        // which then fails the comparison with the expected pairs.
        return url && url->query() ? queryTexts(*url->query()) : Texts{};
    }

    std::vector<testsupport::TestServer::Request> storyReports() {
        std::vector<testsupport::TestServer::Request> reports;
        // The server also receives other requests from the client. The path and the nValue
        // together pick out the story reports, so counts taken from the result are not disturbed
        // by the rest.
        for (const auto& request : server.requests())
            if (request.path == "/report/report" && request.queryValue("nValue") == "10784") reports.push_back(request);
        return reports;
    }

    Texts webIdentity() const {
        // The encrypted token is asked of the signed-in object at the time of the call, since it
        // is derived from the session and is not a constant of the test.
        return {{"platform", "iosoz"},
                {"oauth_consumer_key", kDialogAppId},
                {"openid", kOpenId},
                {"access_token", kToken},
                {"encrytoken", oauth->localEncrytedToken().value_or("")}};
    }
    static Texts otterZoneIdentity() {
        // The same session under the names used in commands: the open id travels as "hopenid" and
        // the token as "keystr", while the page query calls them "openid" and "access_token".
        // There is no encrypted token here.
        return {{"appid", kDialogAppId}, {"hopenid", kOpenId}, {"keytype", "0x80"}, {"keystr", kToken}, {"platform", "iosoz"}};
    }
    static Texts with(Texts texts, const Texts& more) {
        // The first map is a copy, so the caller's identity map stays unchanged, and an entry of
        // the second map replaces one with the same key.
        for (const auto& [key, value] : more) texts[key] = value;
        return texts;
    }

    // Declared first, so it is destroyed last and outlives the server and the sign-in object;
    // useBundle also places its folders inside this one.
    testsupport::AppOnDevice app{"com.tovaran.seller", {kOwnScheme}};
    testsupport::TestServer server;
    std::shared_ptr<DialogDelegate> delegate = std::make_shared<DialogDelegate>();
    std::shared_ptr<HeronOAuth> oauth;
    int bundles = 0;
};

// --- Preconditions and parameter checks ------------------------------------------------

TEST_F(HeronDialogsTest, WithoutASessionNothingIsShownOrSent) {
    // An app new enough for every dialog command is installed, so a command that slipped past the
    // session check would have somewhere to arrive.
    auto otterZone = installOtterZone(5);
    const std::function<bool(HeronOAuth&)> dialogs[] = {
        [](HeronOAuth& o) { return o.sendStory(story("T"), Value::Array{Value("a")}); },
        [](HeronOAuth& o) { return o.sendAppInvitationWithDescription("d", "i", "s"); },
        [](HeronOAuth& o) { return o.sendChallenge("r", "pk", "i", "m", "s"); },
        [](HeronOAuth& o) { return o.sendGiftRequest("r", "", "", false, "request", "t", "m", "i", "s"); },
    };
    // No session at all; then a valid token without an open id.
    auto signedOut = std::make_shared<HeronOAuth>(kDialogAppId, delegate);
    auto withoutOpenId = std::make_shared<HeronOAuth>(kDialogAppId, delegate);
    withoutOpenId->setAccessToken(kToken);
    withoutOpenId->expirationDate = platform::Date::now().addingTimeInterval(3600);
    // The token and expiry alone satisfy the session check, so the refusals of this object come
    // from its missing open id.
    ASSERT_TRUE(withoutOpenId->isSessionValid());
    for (const auto& object : {signedOut, withoutOpenId}) {
        for (const auto& dialog : dialogs) {
            EXPECT_FALSE(dialog(*object));
            EXPECT_TRUE(AlertView::visibleAlertViews().empty());
            EXPECT_FALSE(object->hrUiKit);
        }
    }
    // A dialog of the signed-in object reaches the OtterZone app; nothing
    // came before it.
    ASSERT_TRUE(oauth->sendChallenge("r", "pk", "i", "m", "s"));
    ASSERT_TRUE(testsupport::runUntil([&] { return !otterZone->received().empty(); }));
    // Commands arrive asynchronously, so an empty list straight after the refusals would prove
    // little. This later command acts as a marker: an earlier one that had leaked would raise the
    // count above 1.
    EXPECT_EQ(otterZone->received().size(), 1u);
    EXPECT_EQ(textsOf(otterZone->received()[0].dictionary)["hopenid"], kOpenId);
    EXPECT_TRUE(storyReports().empty());
}

TEST_F(HeronDialogsTest, ParameterErrorsShowOneAlertAndSendNothing) {
    auto otterZone = installOtterZone(5);
    // The alert shows the failed condition word for word, quotes and brackets included, so the
    // expected text has to match it exactly.
    const std::string challengeRule =
        "参数错误: (receiver.length > 0 && ([type isEqualToString:@\"pk\"] || [type isEqualToString:@\"brag\"]))";
    const std::string giftRule =
        "参数错误: (([type isEqualToString:@\"request\"] || [type isEqualToString:@\"freegift\"]))";
    // Most rows break one rule with the other arguments valid. Blanks and line ends are trimmed
    // before the title check, so " \t\r\n  \n" counts as empty, and types are compared with case,
    // so "PK" is not "pk".
    const struct Case {
        const char* name;
        std::function<bool(HeronOAuth&)> dialog;
        const char* title;
        std::string message;
        const char* button;
    } cases[] = {
        {"story title of blanks and line ends",
         [](HeronOAuth& o) { return o.sendStory(story(" \t\r\n  \n"), Value::Array{Value("a")}); }, "分享失败",
         "标题不能为空", "我知道啦"},
        {"story without a title", [](HeronOAuth& o) { return o.sendStory(story(std::nullopt), std::nullopt); },
         "分享失败", "标题不能为空", "我知道啦"},
        {"no story record", [](HeronOAuth& o) { return o.sendStory(nullptr, std::nullopt); }, "分享失败",
         "标题不能为空", "我知道啦"},
        {"challenge to nobody", [](HeronOAuth& o) { return o.sendChallenge("", "pk", "i", "m", "s"); }, "挑战炫耀",
         challengeRule, "OK"},
        {"challenge without receiver",
         [](HeronOAuth& o) { return o.sendChallenge(std::nullopt, "brag", "i", "m", "s"); }, "挑战炫耀",
         challengeRule, "OK"},
        {"challenge type in capitals", [](HeronOAuth& o) { return o.sendChallenge("r", "PK", "i", "m", "s"); },
         "挑战炫耀", challengeRule, "OK"},
        {"challenge without type", [](HeronOAuth& o) { return o.sendChallenge("r", std::nullopt, "i", "m", "s"); },
         "挑战炫耀", challengeRule, "OK"},
        {"gift of another type",
         [](HeronOAuth& o) { return o.sendGiftRequest("r", "", "", true, "gift", "t", "m", "i", "s"); },
         "请求/赠送礼物", giftRule, "OK"},
        {"gift without type",
         [](HeronOAuth& o) { return o.sendGiftRequest("r", "", "", true, std::nullopt, "t", "m", "i", "s"); },
         "请求/赠送礼物", giftRule, "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.dialog(*oauth));
        const auto alerts = AlertView::visibleAlertViews();
        // The assertion ends the test on any other count, because the checks below index the first
        // alert.
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->title, c.title);
        EXPECT_EQ(alerts[0]->message, c.message);
        EXPECT_EQ(alerts[0]->buttonTitles(), std::vector<std::string>{c.button});
        EXPECT_EQ(alerts[0]->cancelButtonIndex, 0);
        // The alert holds its delegate weakly, so it is locked before the comparison; the cast
        // gives both sides the same pointer type.
        EXPECT_EQ(alerts[0]->delegate.lock(), std::static_pointer_cast<platform::AlertViewDelegate>(oauth));
        // Tapping the sole button closes the alert, so the next row again finds exactly one.
        EXPECT_TRUE(alerts[0]->tapButtonAtIndex(0));
        EXPECT_FALSE(oauth->hrUiKit);
    }
    // A refused story keeps the caller's user data: the check comes first.
    auto refused = story("   ");
    // The object's value is irrelevant; only its presence in the record is checked. An accepted
    // story removes this entry, so it shows whether a refused one got that far.
    refused->setParamUserData(std::make_shared<int>(7));
    EXPECT_FALSE(oauth->sendStory(refused, Value::Array{Value("a")}));
    EXPECT_TRUE(refused->objectForKey("userData"));
    EXPECT_FALSE(oauth->checkSendStoryParam(refused, std::nullopt));
    // The check trims too: " t " still holds a letter and passes, while the three blanks above do
    // not.
    EXPECT_TRUE(oauth->checkSendStoryParam(story(" t "), std::nullopt));
    // These refusals came from outside the table, where no button was tapped, so whatever alert is
    // left is cleared here.
    AlertView::dismissAllVisible();

    // Nothing reached the OtterZone app or the report server; a dialog sent
    // afterwards is the first command the app sees.
    ASSERT_TRUE(oauth->sendAppInvitationWithDescription("d", "i", "s"));
    ASSERT_TRUE(testsupport::runUntil([&] { return !otterZone->received().empty(); }));
    // As in the session test, a leaked command from one of the refused dialogs would make this
    // more than 1.
    EXPECT_EQ(otterZone->received().size(), 1u);
    EXPECT_EQ(otterZone->received()[0].command, "AppInvitation");
    EXPECT_TRUE(storyReports().empty());
}

// --- The OtterZone road --------------------------------------------------------------------

TEST_F(HeronDialogsTest, ANewEnoughOtterZoneAppGetsTheDialogAsACommand) {
    // The maps are compared whole, so an extra key fails as surely as a missing one. Texts are
    // trimmed at the ends only (" \n欢迎 来玩\t" becomes "欢迎 来玩"), and a missing argument is sent as
    // an empty text, not left out.
    const struct Case {
        const char* name;
        std::function<bool(HeronOAuth&)> dialog;
        const char* command;
        Texts keys;
    } cases[] = {
        {"invitation", [](HeronOAuth& o) { return o.sendAppInvitationWithDescription(" \n欢迎 来玩\t", "http://i/p.png", "src"); },
         "AppInvitation", with(otterZoneIdentity(), {{"desc", "欢迎 来玩"}, {"picurl", "http://i/p.png"}, {"app_custom", "src"}})},
        {"invitation of nothing",
         [](HeronOAuth& o) { return o.sendAppInvitationWithDescription(std::nullopt, std::nullopt, std::nullopt); },
         "AppInvitation", with(otterZoneIdentity(), {{"desc", ""}, {"picurl", ""}, {"app_custom", ""}})},
        {"challenge", [](HeronOAuth& o) { return o.sendChallenge("F1", "pk", "http://i/c.png", " 来比比 ", "s1"); },
         "AppChallenge",
         with(otterZoneIdentity(), {{"receiver", "F1"}, {"typeid", "53"}, {"picurl", "http://i/c.png"},
                                    {"sendmsg", "来比比"}, {"app_custom", "s1"}})},
        {"brag", [](HeronOAuth& o) { return o.sendChallenge("F2", "brag", std::nullopt, std::nullopt, std::nullopt); },
         "AppChallenge",
         with(otterZoneIdentity(),
              {{"receiver", "F2"}, {"typeid", "52"}, {"picurl", ""}, {"sendmsg", ""}, {"app_custom", ""}})},
        {"gift request",
         [](HeronOAuth& o) {
             // The command replaces the type's name with a number: "request" is 50 and "freegift"
             // 1, as "pk" is 53 and "brag" 52 for challenges. The flag becomes "1" or "0".
             return o.sendGiftRequest("F1,F2", "F3", "F4", true, "request", "礼物", "\n给我\n", "http://i/g.png", "s2");
         },
         "AppGiftRequest",
         with(otterZoneIdentity(), {{"receiver", "F1,F2"}, {"typeid", "50"}, {"title", "礼物"},
                                    {"picurl", "http://i/g.png"}, {"sendmsg", "给我"}, {"app_custom", "s2"},
                                    {"exclude", "F3"}, {"specified", "F4"}, {"only", "1"}})},
        {"free gift to anybody",
         [](HeronOAuth& o) {
             // A gift may lack a receiver, which a challenge may not; only the type is required
             // here.
             return o.sendGiftRequest(std::nullopt, std::nullopt, std::nullopt, false, "freegift", std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt);
         },
         "AppGiftRequest",
         with(otterZoneIdentity(), {{"receiver", ""}, {"typeid", "1"}, {"title", ""}, {"picurl", ""}, {"sendmsg", ""},
                                    {"app_custom", ""}, {"exclude", ""}, {"specified", ""}, {"only", "0"}})},
    };
    // Level 4 takes the dictionary on a named pasteboard, level 5 on the
    // general one.
    for (int32_t level : {4, 5}) {
        auto otterZone = installOtterZone(level);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            // Cleared before each dialog, so the first command received afterwards belongs to this
            // row and not to the one before.
            otterZone->clearReceived();
            ASSERT_TRUE(c.dialog(*oauth));
            ASSERT_TRUE(testsupport::runUntil([&] { return !otterZone->received().empty(); }));
            const auto received = otterZone->received().front();
            EXPECT_TRUE(received.isCommand);
            EXPECT_EQ(received.command, c.command);
            EXPECT_EQ(received.callerScheme, kOwnScheme);
            EXPECT_EQ(received.generalPasteboard, level == 5);
            EXPECT_EQ(textsOf(received.dictionary), c.keys);
        }
        // The app of one level has to go before the next is installed, so the client's probes meet
        // a single OtterZone app.
        ASSERT_TRUE(otterZone->uninstall());
    }
    EXPECT_FALSE(oauth->hrUiKit) << "no page is opened";
    EXPECT_TRUE(AlertView::visibleAlertViews().empty());
}

TEST_F(HeronDialogsTest, ASessionKeySessionSendsItsMissingTokenAndOpenIdAsEmptyTexts) {
    auto keyed = std::make_shared<HeronOAuth>(kDialogAppId, delegate);
    // An account number and a session key take the place of the token and open id. Both validity
    // checks accept them, so the dialog is sent although it has neither text to put in.
    keyed->setUin("10001");
    keyed->skey = "@k";
    ASSERT_TRUE(keyed->isSessionValid() && keyed->isOpenIdValid());

    auto otterZone = installOtterZone(5);
    ASSERT_TRUE(keyed->sendChallenge("F1", "pk", "i", "m", "s"));
    ASSERT_TRUE(testsupport::runUntil([&] { return !otterZone->received().empty(); }));
    auto command = textsOf(otterZone->received()[0].dictionary);
    EXPECT_EQ(command["hopenid"], "");
    EXPECT_EQ(command["keystr"], "");
    // Five identity keys and five for the challenge: receiver, typeid, picurl, sendmsg and
    // app_custom.
    EXPECT_EQ(command.size(), 10u);

    // Without the app, the same call falls back to the page, which shows the gaps are filled alike
    // on both roads.
    ASSERT_TRUE(otterZone->uninstall());
    ASSERT_TRUE(keyed->sendChallenge("F1", "pk", "i", "m", "s"));
    ASSERT_TRUE(keyed->hrUiKit && keyed->hrUiKit->webViewKit && keyed->hrUiKit->webViewKit->requestUrl);
    const auto url = platform::URL::create(*keyed->hrUiKit->webViewKit->requestUrl);
    ASSERT_TRUE(url && url->query());
    auto page = queryTexts(*url->query());
    EXPECT_EQ(page["openid"], "");
    EXPECT_EQ(page["access_token"], "");
    // Five identity pairs, including the encrypted token, and six for the dialog: iface, receiver,
    // type, img, msg and source.
    EXPECT_EQ(page.size(), 11u);
    // TearDown closes only the window of the fixture's own sign-in object, so this one is closed
    // by hand.
    keyed->hrUiKit->webViewKit->closeWindow();
}

// --- The token on the general pasteboard ----------------------------------------------------

// A command on the general pasteboard carries the access token ("keystr") for
// OtterZone only: it goes when OtterZone's answer comes back or the client is
// active again, whichever is first. What other apps put there since stays, and
// so does an answer that took the command's place under its type.
TEST_F(HeronDialogsTest, TheCommandWithTheTokenLeavesTheGeneralPasteboardAfterItsUse) {
    using platform::Pasteboard;
    // Gives "com.heron.heron1187430265", the one type under which both the command and OtterZone's
    // answer are stored.
    const std::string type = std::string("com.heron.") + kOwnScheme;
    const Pasteboard::Item othersItem{{platform::kPasteboardTypeText, Value("copied in another app")}};
    // An archived dictionary under the command's own type. Its bytes differ from the command's,
    // which is all that distinguishes the two on the pasteboard.
    const Pasteboard::Item answerItem{
        {type, Value(*platform::KeyedArchiver::archivedDataWithRootObject(
                   platform::Object(Value(Value::Dictionary{{"ret", Value("0")}}))))}};
    enum class Then { OtterZoneAnswers, ClientActive };
    const struct {
        const char* name;
        Then then;
        bool answerInItsPlace;
    } cases[] = {
        {"OtterZone answers", Then::OtterZoneAnswers, false},
        {"the client is active again", Then::ClientActive, false},
        {"an answer in the command's place, then active", Then::ClientActive, true},
    };
    auto otterZone = installOtterZone(5);
    auto board = Pasteboard::general();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        otterZone->clearReceived();
        // Cleared so that the answer checked below is the only message, whatever earlier rows
        // delivered.
        delegate->messages.clear();
        ASSERT_TRUE(oauth->sendAppInvitationWithDescription("d", "i", "s"));
        ASSERT_TRUE(testsupport::runUntil([&] { return !otterZone->received().empty(); }));
        ASSERT_TRUE(otterZone->received()[0].generalPasteboard);
        ASSERT_EQ(textsOf(otterZone->received()[0].dictionary)["keystr"], kToken);
        // Reading the command does not remove it: OtterZone has already received it here, yet the
        // data is still on the pasteboard until one of the two triggers comes.
        ASSERT_TRUE(board->dataForPasteboardType(type)) << "the command waits for OtterZone";

        std::vector<Pasteboard::Item> left{othersItem};
        if (c.answerInItsPlace) {
            // Setting the items replaces the whole pasteboard, so the command is already gone and
            // the answer stands in its place. The cleanup must then leave it alone, which rules
            // out removing by type only.
            board->setItems({answerItem});
            left.insert(left.begin(), answerItem);
        }
        // Added after the command, as if the user had copied something in the meantime. The board
        // then holds the command or the answer first and this item second, and the expected list
        // keeps that order.
        board->addItems({othersItem});
        if (c.then == Then::OtterZoneAnswers) {
            // The last part of the address path names the dialog, and it comes back to the
            // delegate as the message "AppInvitation".
            EXPECT_TRUE(HeronOAuth::HandleOpenURL(
                platform::URL::create(std::string(kOwnScheme) + "://ozapp/otterzone/AppInvitation?generalpastboard=0")));
            EXPECT_EQ(delegate->messages, std::vector<std::optional<std::string>>{"AppInvitation"});
        } else {
            // Posting the notification directly stands for the return to the foreground, without
            // any answer from OtterZone.
            platform::NotificationCenter::defaultCenter()->post(platform::kApplicationDidBecomeActiveNotification);
        }
        EXPECT_EQ(board->items(), left);

        // Once gone, the other trigger finds nothing more to remove.
        platform::NotificationCenter::defaultCenter()->post(platform::kApplicationDidBecomeActiveNotification);
        EXPECT_EQ(board->items(), left);
    }
}

// The send itself fails here, so neither an answer nor a return to the client can be counted on to
// clear the token; it has to be gone when the call returns.
TEST_F(HeronDialogsTest, ACommandNobodyTookLeavesNoTokenOnTheGeneralPasteboard) {
    // An app answering OtterZone's probes for the dialogs and the general
    // pasteboard, without the scheme the commands are opened on.
    ASSERT_TRUE(app.installApp("com.heron.motterzone", {"motterzoneopensdkapi19", "motterzoneopensdkapiV2"}));
    // Emptied first, so the list checked below can only hold an address opened by this invitation.
    platform::Application::clearOpenedURLs();
    ASSERT_TRUE(oauth->sendAppInvitationWithDescription("d", "i", "s"));
    // The probes succeed but the command's scheme has no taker, so nothing is opened. The call
    // still returns true and does not fall back to the page.
    EXPECT_TRUE(platform::Application::openedURLs().empty());
    EXPECT_FALSE(platform::Pasteboard::general()->dataForPasteboardType(std::string("com.heron.") + kOwnScheme));
    EXPECT_FALSE(oauth->hrUiKit) << "the dialog went to OtterZone";
}

// --- The page road ---------------------------------------------------------------------------

TEST_F(HeronDialogsTest, OtherwiseTheDialogPageOpensWithItsQuery) {
    auto otterZone = installOtterZone(3);  // too old for the dialogs
    // The page has its own names for the values: "img" where a challenge or gift command says
    // "picurl", "msg" for "sendmsg", and "type" with the plain word where the command carries a
    // number. The window title follows the type as well, so "pk" and "brag" differ.
    const struct Case {
        const char* name;
        std::function<bool(HeronOAuth&)> dialog;
        const char* title;
        Texts keys;
    } cases[] = {
        {"invitation", [](HeronOAuth& o) { return o.sendAppInvitationWithDescription(" 欢迎\n", "http://i/p.png", "s"); },
         "应用邀请",
         {{"iface", "AppInvitation"}, {"desc", "欢迎"}, {"picurl", "http://i/p.png"}, {"source", "s"}}},
        {"challenge", [](HeronOAuth& o) { return o.sendChallenge("F1", "pk", "http://i/c.png", " 比比 ", "s"); },
         "发送挑战",
         {{"iface", "AppChallenge"}, {"receiver", "F1"}, {"type", "pk"}, {"img", "http://i/c.png"}, {"msg", "比比"},
          {"source", "s"}}},
        {"brag", [](HeronOAuth& o) { return o.sendChallenge("F2", "brag", std::nullopt, std::nullopt, std::nullopt); },
         "向TA炫耀",
         {{"iface", "AppChallenge"}, {"receiver", "F2"}, {"type", "brag"}, {"img", ""}, {"msg", ""}, {"source", ""}}},
        {"gift request",
         [](HeronOAuth& o) { return o.sendGiftRequest("F1", "F3", "F4", true, "request", "礼物", "给我", "g", "s"); },
         "请求礼物",
         {{"iface", "AppGiftRequest"}, {"receiver", "F1"}, {"type", "request"}, {"title", "礼物"}, {"img", "g"},
          {"msg", "给我"}, {"source", "s"}, {"exclude", "F3"}, {"specified", "F4"}, {"only", "1"}}},
        {"free gift",
         [](HeronOAuth& o) {
             // Missing texts appear in the query as empty values too, so the page receives the
             // same set of keys for each gift.
             return o.sendGiftRequest(std::nullopt, std::nullopt, std::nullopt, false, "freegift", std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt);
         },
         "赠送礼物",
         {{"iface", "AppGiftRequest"}, {"receiver", ""}, {"type", "freegift"}, {"title", ""}, {"img", ""}, {"msg", ""},
          {"source", ""}, {"exclude", ""}, {"specified", ""}, {"only", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.dialog(*oauth));
        ASSERT_TRUE(pageKit());
        EXPECT_EQ(pageKit()->webTitle, c.title);
        const auto url = platform::URL::create(pageAddress());
        ASSERT_TRUE(url) << pageAddress();
        EXPECT_TRUE(url->isFileURL());
        EXPECT_EQ(url->host(), "localhost");
        EXPECT_EQ(url->path(), platform::Bundle::main()->bundlePath() + "/" + kPagePath);
        EXPECT_EQ(pageQuery(), with(webIdentity(), c.keys));
        // The window title checked above is set by the client, while this one comes from the
        // loaded document; waiting for it proves the page understood the query.
        waitForPage(c.title);
    }
    EXPECT_TRUE(otterZone->received().empty());
}

TEST_F(HeronDialogsTest, AStoryAlwaysGoesThroughThePage) {
    auto otterZone = installOtterZone(5);  // new enough, yet not asked
    // A story identifies the session differently from the other page dialogs: it carries a key
    // type and no encrypted token, so webIdentity cannot be reused.
    const Texts storyIdentity = {{"iface", "SendStory"}, {"platform", "iosoz"}, {"access_token", kToken},
                                 {"keytype", "21"},      {"openid", kOpenId},   {"oauth_consumer_key", kDialogAppId}};

    // No friends: receiver empty, no timed report.
    ASSERT_TRUE(oauth->sendStory(story("标题"), Value::Array{}));
    EXPECT_EQ(pageKit()->webTitle, "分享");
    // A story with nothing but a title still gets a default action text and a source, and an empty
    // friend list gives an empty receiver, not a missing one.
    EXPECT_EQ(pageQuery(), with(storyIdentity, {{"title", "标题"}, {"act", "进入应用"}, {"source", "4"}, {"receiver", ""}}));
    waitForPage("分享");

    // Friends ["a", 7, "b"]: the texts joined, the report sent. The record's
    // own source is replaced, its texts trimmed, its user data removed, and
    // an entry that is not a text travels as an empty one.
    auto record = story("  Title \n");
    record->setParamSummary(std::string("\tSum "));
    record->setParamDescription(std::string(" Desc\r\n"));
    record->setParamShareUrl(std::string("http://shop.example.com/?a=1&b=2"));
    record->setObject("source", std::string("9"));
    // Raw bytes cannot be written as query text. The key stays in the query with an empty value,
    // as the expected "blob" shows.
    record->setObject("blob", platform::Data{1, 2, 3});
    record->setParamUserData(std::make_shared<int>(7));
    // Taken just before the call, to be compared with the time that the report carries.
    const double before = platform::Date::now().timeIntervalSince1970();
    ASSERT_TRUE(oauth->sendStory(record, Value::Array{Value("a"), Value(7), Value("b")}));
    // The entry is removed from the caller's own record, not from a copy, so after an accepted
    // story the caller no longer finds its user data there.
    EXPECT_FALSE(record->objectForKey("userData"));
    // The number among the friends is skipped without leaving a gap: ["a", 7, "b"] becomes "a,b"
    // and not "a,,b".
    EXPECT_EQ(pageQuery(), with(storyIdentity, {{"title", "Title"},
                                                {"summary", "Sum"},
                                                {"description", "Desc"},
                                                {"shareurl", "http://shop.example.com/?a=1&b=2"},
                                                {"act", "进入应用"},
                                                {"blob", ""},
                                                {"source", "4"},
                                                {"receiver", "a,b"}}));
    ASSERT_TRUE(testsupport::runUntil([&] { return !storyReports().empty(); }));
    const auto reports = storyReports();
    // The first story had no friends and the second had, so two stories yield a single report.
    ASSERT_EQ(reports.size(), 1u) << "only the story with friends is reported";
    EXPECT_EQ(reports[0].queryValue("strValue"), kDialogAppId);
    // The report's "elt" is in seconds since 1970; the minute of tolerance absorbs a slow run and
    // still catches a wrong unit.
    EXPECT_LE(std::abs(std::stod(reports[0].queryValue("elt")) - before), 60.0) << "the time of the story";
    EXPECT_TRUE(otterZone->received().empty());
}

TEST_F(HeronDialogsTest, WithoutThePageInTheBundleNothingShowsButTheDialogCounts) {
    // The sign-in object was made while the page was present, so this also shows that the page is
    // looked up when a dialog is sent, not once at creation.
    useBundle(false);
    ASSERT_TRUE(oauth->sendStory(story("T"), Value::Array{Value("a")}));
    ASSERT_TRUE(oauth->sendChallenge("F1", "brag", "", "", ""));
    // No kit is created for a page that cannot be found, although both calls report success.
    EXPECT_FALSE(oauth->hrUiKit);
    // The story's report is still sent.
    EXPECT_TRUE(testsupport::runUntil([&] { return storyReports().size() == 1; }));
}

// --- The page's answers ------------------------------------------------------------------------

TEST_F(HeronDialogsTest, ThePageAnswersTheSessionDelegate) {
    // A story sent from the page: the page showed the record's values, the
    // answer carries the form's pairs and closes the window.
    ASSERT_TRUE(oauth->sendStory(story("Hello"), Value::Array{Value("a"), Value("b")}));
    waitForPage("分享");
    // The page fills its form from the query, so these values show that the record survived
    // encoding into the address and decoding in the page.
    EXPECT_EQ(evaluate("document.getElementById('SendStory').elements.title.value"), "Hello");
    EXPECT_EQ(evaluate("document.getElementById('SendStory').elements.receiver.value"), "a,b");
    EXPECT_EQ(evaluate("document.getElementById('heading').textContent"), "分享");
    // The text holds the query's own separators, markup and a non-ASCII character, so an answer
    // built without proper encoding would split or change it.
    evaluate("document.getElementById('SendStory').elements.summary.value = 'a&b=c <i>x</i> 好'; dialogSubmit();");
    ASSERT_TRUE(testsupport::runUntil([&] { return !delegate->stories.empty(); }));
    const auto answer = delegate->stories[0];
    EXPECT_EQ(answer->retCode, 0);
    EXPECT_EQ(answer->detailRetCode, 0);
    ASSERT_TRUE(answer->jsonResponse);
    // The answer holds the form's fields only; the identity pairs, action and source of the query
    // do not come back.
    EXPECT_EQ(textsOf(answer->jsonResponse),
              (Texts{{"title", "Hello"}, {"summary", "a&b=c <i>x</i> 好"}, {"description", ""}, {"receiver", "a,b"}}));
    // A story is answered through its own callback, and the general one must stay silent, since
    // the counts below start from zero.
    EXPECT_TRUE(delegate->responses.empty());
    // The kit outlives its window, so the closed dialog shows as a null window on a kit that can
    // still be read.
    ASSERT_TRUE(testsupport::runUntil([&] { return !pageKit()->window; })) << "the dialog closes";

    // A challenge cancelled by the page's cancel button.
    ASSERT_TRUE(oauth->sendChallenge("F1", "brag", "", "来", ""));
    waitForPage("向TA炫耀");
    EXPECT_EQ(evaluate("document.getElementById('AppChallenge').elements.msg.value"), "来");
    evaluate("document.getElementById('cancel').click();");
    ASSERT_TRUE(testsupport::runUntil([&] { return delegate->responses.size() == 1; }));
    EXPECT_EQ(delegate->messages[0], "AppChallenge");
    // A cancelled dialog still reaches the delegate, told apart by its codes: 1 and 2, where a
    // sent one has the return code 0.
    EXPECT_EQ(delegate->responses[0]->retCode, 1);
    EXPECT_EQ(delegate->responses[0]->detailRetCode, 2);

    // A gift sent through the page's send button.
    ASSERT_TRUE(oauth->sendGiftRequest("F1", "F2", "", true, "freegift", "T", "M", "", ""));
    waitForPage("赠送礼物");
    evaluate("document.getElementById('send-AppGiftRequest').click();");
    // Answers pile up in the delegate across the dialogs of this test, so each wait expects one
    // more than the last.
    ASSERT_TRUE(testsupport::runUntil([&] { return delegate->responses.size() == 2; }));
    EXPECT_EQ(delegate->messages[1], "AppGiftRequest");
    EXPECT_EQ(delegate->responses[1]->retCode, 0);
    // The excluded friend and the "only" flag were given in the call, but the answer returns just
    // these four fields.
    EXPECT_EQ(textsOf(delegate->responses[1]->jsonResponse),
              (Texts{{"receiver", "F1"}, {"title", "T"}, {"msg", "M"}, {"type", "freegift"}}));

    // A dialog the page does not know fails at once.
    oauth->hrUiKit->popWebViewWnd("file://localhost" + platform::Bundle::main()->bundlePath() + "/" + kPagePath +
                                      "?iface=AppPoke&oauth_consumer_key=" + kDialogAppId,
                                  "?", std::static_pointer_cast<HRWebViewKitDelegate>(oauth));
    ASSERT_TRUE(testsupport::runUntil([&] { return delegate->responses.size() == 3; }));
    // This page was opened directly through the kit, so the name can only have come from the
    // "iface" value in the address.
    EXPECT_EQ(delegate->messages[2], "AppPoke");
    EXPECT_EQ(delegate->responses[2]->detailRetCode, 12);
}

}  // namespace
