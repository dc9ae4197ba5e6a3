// The Pigeon facade: registration, requests sent as a pasteboard message or a
// direct URL, and the returning URLs that reach the delegate.
#include "pigeon/PGApi.h"

#include <gtest/gtest.h>

#include "pigeon/WapAuthHandler.h"
#include "pigeon/internal/PGApiStringAdditions.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "tests/pigeon/PigeonTestSupport.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestSupport.h"

using namespace pigeon;

using platform::Application;
using platform::Pasteboard;
using platform::URL;
using platform::Value;
using namespace pigeontest;

namespace {

class RecordingDelegate : public PGApiDelegate {
public:
    // With responds set to false the object still records, so a call made in spite of that answer
    // shows up in calls().
    explicit RecordingDelegate(bool responds = true) : responds_(responds) {}
    std::vector<std::shared_ptr<BaseReq>> reqs;
    std::vector<std::shared_ptr<BaseResp>> resps;
    void onReq(const std::shared_ptr<BaseReq>& req) override { reqs.push_back(req); }
    void onResp(const std::shared_ptr<BaseResp>& resp) override { resps.push_back(resp); }
    bool respondsToOnReq() const override { return responds_; }
    bool respondsToOnResp() const override { return responds_; }
    size_t calls() const { return reqs.size() + resps.size(); }

private:
    bool responds_;
};

class PGApiTest : public ::testing::Test {
protected:
    testsupport::AppOnDevice app{"com.tovaran.seller", {kAppId}};

    // The list of opened URLs belongs to Application as a whole, not to one fixture, so URLs from
    // an earlier case would otherwise spoil the exact comparisons.
    void SetUp() override { Application::clearOpenedURLs(); }
    void TearDown() override { settleStatistics(); }

    // The cases switch between "7.0", where messages travel on the general pasteboard, and "6.1",
    // where they travel on the one named "pigeon_data".
    void setSystemVersion(const std::string& version) {
        app.device()->updateFacts([&](platform::DeviceFacts& f) { f.systemVersion = version; });
    }
    // Both names are needed: with "pigeon" alone the app counts as installed but not as supporting
    // the API. A failed ASSERT here ends only this helper, not the calling case.
    void installPigeon() { ASSERT_TRUE(app.installApp("com.pigeon.app", {"pigeon", "pigeonapp"})); }

    // Gives the whole list in the order of opening, so comparing it with one expected URL also
    // catches a second or a missing open.
    static std::vector<std::string> opened() {
        std::vector<std::string> texts;
        for (const auto& o : Application::openedURLs()) texts.push_back(o.url->absoluteString());
        return texts;
    }
    // The message this app left for Pigeon on a newer system.
    static Value messageOnGeneral() {
        // Without content this gives a null Value, so a comparison in the caller fails cleanly
        // instead of dereferencing an empty optional.
        auto all = content(Pasteboard::general());
        return all ? (*all)[kAppId] : Value();
    }
};

// Builds a share that passes every check when called without an argument. The thumbnail is a
// parameter so that a case can spoil just that part and know what caused the refusal.
std::shared_ptr<SendMessageToPGReq> share(std::optional<platform::Data> thumb = jpegOfSize(3000)) {
    auto page = PGWebpageObject::object();
    page->webpageUrl = "http://shop.example/TovaranPellora/p?id=1";
    auto message = PGMediaMessage::message();
    message->title = "我的小店";
    message->description = "好东西";
    message->thumbData = std::move(thumb);
    message->mediaObject = page;
    auto req = std::make_shared<SendMessageToPGReq>();
    req->message = message;
    req->scene = 1;
    return req;
}

// The registered id lives for the rest of the process, with no way back:
// each case of this suite runs in a process of its own, so nothing registered
// before it.
class PGApiUnregisteredTest : public PGApiTest {};
TOVARAN_EACH_CASE_APART(PGApiUnregisteredTest);

TEST_F(PGApiUnregisteredTest, BeforeRegistrationNothingIsSentOrTaken) {
    installPigeon();
    EXPECT_FALSE(PGApi::isPGAppInstalled()) << "no id, no Pigeon app URL";
    EXPECT_FALSE(PGApi::registerApp(std::nullopt));
    EXPECT_FALSE(PGApi::registerApp(""));
    EXPECT_FALSE(PGApi::isPGAppInstalled());
    // This answer does not wait for a registered id, while the installed check above does, so the
    // one cannot stand in for the other.
    EXPECT_TRUE(PGApi::isPGAppSupportApi());
    EXPECT_FALSE(PGApi::openPGApp());
    // A share travels as a pasteboard message and a sign-in can travel as a direct URL; both ways
    // are closed before registration.
    EXPECT_FALSE(PGApi::sendReq(share()));
    auto auth = std::make_shared<SendAuthReq>();
    auth->scope = "snsapi_userinfo";
    EXPECT_FALSE(PGApi::sendReq(auth));
    EXPECT_TRUE(opened().empty());

    pigeonLeavesOn(Pasteboard::general(), kAppId);
    auto delegate = std::make_shared<RecordingDelegate>();
    // The first URL points to a message on the pasteboard, the second carries its reply in its own
    // query. Neither is taken without an id.
    EXPECT_FALSE(PGApi::handleOpenURL(URL::create("lo4q2j49i6z03r5b22://platformId=pigeon"), delegate));
    EXPECT_FALSE(PGApi::handleOpenURL(URL::create("lo4q2j49i6z03r5b22://oauth?code=1"), delegate));
    EXPECT_EQ(delegate->calls(), 0u);
    EXPECT_TRUE(content(Pasteboard::general())) << "the message was not read";
}

TEST_F(PGApiTest, TheRegisteredIdFindsThePigeonApp) {
    // Registration succeeds although Pigeon is not installed yet, so an app can register at launch
    // whatever is on the device.
    EXPECT_TRUE(PGApi::registerApp(std::string(kAppId)));
    EXPECT_FALSE(PGApi::isPGAppInstalled()) << "Pigeon is not on this device";
    EXPECT_FALSE(PGApi::isPGAppSupportApi());

    ASSERT_TRUE(app.installApp("com.pigeon.app", {"pigeon"}));
    EXPECT_TRUE(PGApi::isPGAppInstalled());
    EXPECT_FALSE(PGApi::isPGAppSupportApi()) << "this Pigeon takes no API requests";

    // A refused registration leaves the earlier id in place.
    EXPECT_FALSE(PGApi::registerApp(""));
    EXPECT_TRUE(PGApi::isPGAppInstalled());
    EXPECT_TRUE(content(named("pigeon_register"))) << "the registration record is written";

    EXPECT_EQ(PGApi::getApiVersion(), "1.5");
    // The address is parsed before it is checked, so a text that is no valid URL stops the case
    // here rather than at the comparisons.
    auto store = URL::create(PGApi::getPGAppInstallUrl());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->path(), "/cn/app/id900000101");
    EXPECT_EQ(store->query(), "mt=8");
    EXPECT_TRUE(PGApi::openPGApp());
    EXPECT_EQ(opened(), std::vector<std::string>{"pigeon://app/lo4q2j49i6z03r5b22/"});
}

TEST_F(PGApiTest, AShareLeavesTheMessageAndOpensPigeon) {
    ASSERT_TRUE(PGApi::registerApp(std::string(kAppId)));
    installPigeon();
    for (const char* version : {"7.0", "6.1"}) {
        SCOPED_TRACE(version);
        setSystemVersion(version);
        // Each pass expects exactly one opened URL, so the one from the pass before has to go
        // first.
        Application::clearOpenedURLs();
        ASSERT_TRUE(PGApi::sendReq(share()));
        // The URL ends in a bare "?" because the request itself lies on the pasteboard; the URL
        // only wakes Pigeon and names the sender.
        EXPECT_EQ(opened(), std::vector<std::string>{"pigeon://app/lo4q2j49i6z03r5b22/sendreq/?"});
        bool newer = std::string(version) == "7.0";
        // The place depends on the system version: general for 7.0, "pigeon_data" for 6.1. The
        // message is filed under the app's id in both.
        auto all = content(newer ? Pasteboard::general() : named("pigeon_data"));
        ASSERT_TRUE(all);
        Value message = (*all)[kAppId];
        // Numbers travel as text: the scene set to 1 in the request arrives as "1". The thumbnail
        // below stays raw data, byte for byte.
        EXPECT_EQ(message["command"], Value("1010"));
        EXPECT_EQ(message["objectType"], Value("5"));
        EXPECT_EQ(message["mediaUrl"], Value("http://shop.example/TovaranPellora/p?id=1"));
        EXPECT_EQ(message["title"], Value("我的小店"));
        EXPECT_EQ(message["scene"], Value("1"));
        EXPECT_EQ(message["thumbData"], Value(jpegOfSize(3000)));
        if (!newer) {
            // The older route is also checked for its separate file pasteboard, which holds empty
            // bytes here since a web page share brings no file.
            EXPECT_EQ(contentBytes(named("pigeon_file")), platform::Data{});
        }
    }

    // A share that breaks a limit sends nothing and leaves the pasteboard be.
    setSystemVersion("7.0");
    Application::clearOpenedURLs();
    // This text is a marker. If sendReq wrote its message before it had checked the request, the
    // marker would be gone at the end.
    Pasteboard::general()->setString("copied");
    EXPECT_FALSE(PGApi::sendReq(share(jpegOfSize(32769))));
    // This thumbnail is far smaller than the 3000 bytes accepted above, so it is refused for its
    // content, not for its size.
    EXPECT_FALSE(PGApi::sendReq(share(platform::Data(100, 1))));
    EXPECT_FALSE(PGApi::sendReq(nullptr));
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(Pasteboard::general()->string(), "copied");
}

TEST_F(PGApiTest, DirectRequestsOpenTheirURLs) {
    ASSERT_TRUE(PGApi::registerApp(std::string(kAppId)));
    installPigeon();
    const std::string base = "pigeon://app/lo4q2j49i6z03r5b22/";

    // Scope and state are optional so that the table can tell a missing text from an empty one.
    auto auth = [](std::optional<std::string> scope, std::optional<std::string> state) {
        auto r = std::make_shared<SendAuthReq>();
        r->scope = std::move(scope);
        r->state = std::move(state);
        return r;
    };
    // Starts from a complete request and lets the callback alter it, so a refusal can be traced to
    // the one field that was changed.
    auto pay = [](std::function<void(PayReq&)> change) {
        auto r = std::make_shared<PayReq>();
        r->partnerId = "p1";
        // The slash here and the space in the nonce below show that values are escaped: "wx/1"
        // becomes wx%2F1 and "n n" becomes n%20n.
        r->prepayId = "wx/1";
        r->nonceStr = "n n";
        // This is above 2147483647, the largest signed 32-bit number, so it reaches the URL intact
        // only if it is handled as unsigned all the way.
        r->timeStamp = 4000000000u;
        r->package = "Sign=PG";
        r->sign = "abc";
        change(*r);
        return r;
    };
    auto profile = [](std::optional<std::string> username, std::optional<std::string> ext) {
        auto r = std::make_shared<JumpToBizProfileReq>();
        r->username = std::move(username);
        r->extMsg = std::move(ext);
        r->profileType = 1;
        return r;
    };
    auto webview = [](int32_t type, std::optional<std::string> to, std::optional<std::string> ext) {
        auto r = std::make_shared<JumpToBizWebviewReq>();
        r->webType = type;
        r->tousrname = std::move(to);
        r->extMsg = std::move(ext);
        return r;
    };
    auto cards = [](size_t n, std::string id = "c") {
        auto r = std::make_shared<AddCardToPGCardPackageReq>();
        // The array is optional. Creating it first makes cards(0) an empty array rather than a
        // missing one, and push_back below needs it to exist.
        r->cardAry.emplace();
        for (size_t i = 0; i < n; ++i) {
            auto card = std::make_shared<PGCardItem>();
            // The index is appended to the prefix, giving "c0", "c1" and so on. With a prefix of
            // 1024 characters the single id comes out 1025 long.
            card->cardId = id + std::to_string(i);
            r->cardAry->push_back(card);
        }
        return r;
    };

    struct Case {
        const char* name;
        std::shared_ptr<BaseReq> req;
        // An empty text means that the request must be accepted but its URL is not compared here,
        // as for the 40 cards.
        std::optional<std::string> url;  // nullopt: refused
    };
    // Refused lengths and counts include 1025 and 2049 characters and 41 cards, while 40 cards
    // pass. A missing state still leaves "state=" in the URL, whereas an empty extra message drops
    // "extmsg" altogether. The payment query has five names in alphabetical order, then sign, then
    // signType, so sign is not sorted in with the others.
    const Case cases[] = {
        {"auth", auth("snsapi_userinfo", "a b&c"), base + "auth/?scope=snsapi_userinfo&state=a%20b%26c"},
        {"auth without state", auth("s", std::nullopt), base + "auth/?scope=s&state="},
        {"auth empty scope", auth("", "x"), std::nullopt},
        {"auth nil scope", auth(std::nullopt, "x"), std::nullopt},
        {"auth scope 1025", auth(chars(1025), std::nullopt), std::nullopt},
        {"pay", pay([](auto&) {}),
         base + "pay/?nonceStr=n%20n&package=Sign%3DPG&partnerId=p1&prepayId=wx%2F1&timeStamp=4000000000&sign=abc"
                "&signType=SHA1"},
        {"pay without sign", pay([](auto& r) { r.sign.reset(); }), std::nullopt},
        {"pay empty nonce", pay([](auto& r) { r.nonceStr = ""; }), std::nullopt},
        {"profile", profile("gh_1", "hi"), base + "openprofile/?username=gh_1&profiletype=1&extmsg=hi"},
        {"profile without ext", profile("gh_1", ""), base + "openprofile/?username=gh_1&profiletype=1"},
        {"profile username escaped", profile("a&b c", std::nullopt),
         base + "openprofile/?username=a%26b%20c&profiletype=1"},
        {"profile username 1025", profile(chars(1025), std::nullopt), std::nullopt},
        {"profile ext 2049", profile("u", chars(2049)), std::nullopt},
        {"webview", webview(0, "gh_2", "x=1"), base + "jumptobizwebview/?webtype=0&tousername=gh_2&extmsg=x%3D1"},
        {"webview type 1", webview(1, "gh_2", std::nullopt), std::nullopt},
        {"webview empty user", webview(0, "", std::nullopt), std::nullopt},
        {"40 cards", cards(40), std::string()},
        {"41 cards", cards(41), std::nullopt},
        {"no cards", cards(0), std::nullopt},
        {"card id 1025", cards(1, chars(1024)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Application::clearOpenedURLs();
        // The return value and the opened URL are checked apart, so a refusal that still opened
        // something would be noticed.
        EXPECT_EQ(PGApi::sendReq(c.req), c.url.has_value());
        if (!c.url) {
            EXPECT_TRUE(opened().empty());
        } else if (!c.url->empty()) {
            EXPECT_EQ(opened(), std::vector<std::string>{*c.url});
        }
    }

    // The card package travels as pretty-printed JSON in the query; cards
    // without an extra message get "".
    Application::clearOpenedURLs();
    // Only the second card is given an extra message, so one request covers both the filled and
    // the missing case.
    auto two = cards(2);
    (*two->cardAry)[1]->extMsg = "{\"code\":\"中\"}";
    ASSERT_TRUE(PGApi::sendReq(two));
    // The empty text is found on the caller's own card: sendReq changes the request it is given,
    // not just the JSON it sends.
    EXPECT_EQ((*two->cardAry)[0]->extMsg, "");
    // With nothing opened, at() throws and fails the case, where plain indexing would be undefined
    // behaviour.
    auto url = opened().at(0);
    ASSERT_TRUE(platform::hasPrefix(url, base + "cardpackage/?"));
    // Everything after the "?" is one escaped JSON text with no name in front, so the whole rest
    // is decoded at once.
    auto json = platform::percentDecode(url.substr((base + "cardpackage/?").size()));
    ASSERT_TRUE(json);
    EXPECT_TRUE(platform::contains(*json, "\n")) << "pretty printed";
    // Parsing the text first keeps line breaks and key order out of the comparison. Each card adds
    // a numbered pair, id0 with ext0 and id1 with ext1, and an extra message that is itself JSON
    // stays a string instead of becoming a nested dictionary.
    EXPECT_EQ(platform::JSON::read(std::string_view(*json)),
              Value::dictionary({{"id0", "c0"}, {"ext0", ""}, {"id1", "c1"}, {"ext1", "{\"code\":\"中\"}"}}));

    // On older systems the sign-in request goes as a pasteboard message.
    setSystemVersion("6.1");
    Application::clearOpenedURLs();
    ASSERT_TRUE(PGApi::sendReq(auth("snsapi_userinfo", "s")));
    EXPECT_EQ(opened(), std::vector<std::string>{base + "sendreq/?"});
    auto all = content(named("pigeon_data"));
    ASSERT_TRUE(all);
    // The sign-in message has its own command, 1030, where a share has 1010. Both are announced by
    // the same "sendreq/?" URL.
    EXPECT_EQ((*all)[kAppId]["command"], Value("1030"));
    EXPECT_EQ((*all)[kAppId]["scope"], Value("snsapi_userinfo"));
}

TEST_F(PGApiTest, SignInWithoutPigeonGoesToTheWebPage) {
    ASSERT_TRUE(PGApi::registerApp(std::string(kAppId)));
    auto req = std::make_shared<SendAuthReq>();
    req->scope = "snsapi_userinfo";
    auto delegate = std::make_shared<RecordingDelegate>();
    // Pigeon is not installed at this point, which is what sends the request to the web page.
    EXPECT_TRUE(PGApi::sendAuthReq(req, nullptr, delegate)) << "the web sign-in begins";
    // The handler is a shared instance, so ending the flow proves that it was running and also
    // keeps it from reaching into the steps that follow.
    EXPECT_TRUE(WapAuthHandler::shareWapAuthHandlerInstance()->endWapAuth()) << "a flow was running";
    EXPECT_FALSE(PGApi::sendAuthReq(nullptr, nullptr, delegate));
    EXPECT_TRUE(opened().empty());
    installPigeon();
    // The same request now takes the direct URL, since the app is found. The state was never set
    // and goes out as an empty value.
    EXPECT_TRUE(PGApi::sendAuthReq(req, nullptr, delegate));
    EXPECT_EQ(opened(), std::vector<std::string>{"pigeon://app/lo4q2j49i6z03r5b22/auth/?scope=snsapi_userinfo&state="});
}

TEST_F(PGApiTest, ReturningURLsReachTheDelegate) {
    ASSERT_TRUE(PGApi::registerApp(std::string(kAppId)));
    using Dict = Value::Dictionary;
    // These two messages share the command 1010 and differ in objectType: 7 is passed to the
    // delegate, while 5 is refused without any call.
    const Dict appExtend{{"command", Value("1010")}, {"objectType", Value("7")}, {"extInfo", Value("go")},
                         {"openID", Value("o1")}};
    const Dict webPage{{"command", Value("1010")}, {"objectType", Value("5")}, {"mediaUrl", Value("http://a/")}};

    struct Case {
        const char* name;
        const char* url;
        std::optional<Dict> onPasteboard;
        bool taken;
        std::function<void(const RecordingDelegate&)> check;  // nullptr: no call
    };
    // Gives the response only if it is the single thing recorded. In other cases the result is
    // null, the cast in the check gives null too, and ASSERT_TRUE(r) fails, so a check covers both
    // the number and the kind of calls.
    auto resp = [](const RecordingDelegate& d) { return d.resps.size() == 1 && d.reqs.empty() ? d.resps[0] : nullptr; };
    auto req = [](const RecordingDelegate& d) { return d.reqs.size() == 1 && d.resps.empty() ? d.reqs[0] : nullptr; };
    const Case cases[] = {
        {"sign-in with a code", "lo4q2j49i6z03r5b22://oauth?code=C0DE&state=s1&lang=zh_CN&country=CN", std::nullopt,
         true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<SendAuthResp>(resp(d));
             ASSERT_TRUE(r);
             EXPECT_EQ(r->errCode, 0);
             EXPECT_EQ(r->code, "C0DE");
             EXPECT_EQ(r->state, "s1");
             EXPECT_EQ(r->lang, "zh_CN");
             EXPECT_EQ(r->country, "CN");
             EXPECT_EQ(r->type, 0);
         }},
        {"sign-in code holding '='", "lo4q2j49i6z03r5b22://oauth?code=YWJj==&state=a=b", std::nullopt, true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<SendAuthResp>(resp(d));
             ASSERT_TRUE(r);
             // Each pair is split at its first "=" only: "code=YWJj==" keeps both trailing signs,
             // and "state=a=b" gives "a=b".
             EXPECT_EQ(r->code, "YWJj==");
             EXPECT_EQ(r->state, "a=b");
         }},
        {"sign-in without a code", "lo4q2j49i6z03r5b22://oauth?state=s1&flag", std::nullopt, true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<SendAuthResp>(resp(d));
             ASSERT_TRUE(r);
             // A missing code is reported as error -1 and still reaches the delegate. The bare
             // word "flag", which has no "=", does not disturb the parsing.
             EXPECT_EQ(r->errCode, -1);
             EXPECT_FALSE(r->code);
             EXPECT_EQ(r->state, "s1");
         }},
        {"sign-in refused", "lo4q2j49i6z03r5b22://oauth?code=authdeny&reason=no%20way", std::nullopt, true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<SendAuthResp>(resp(d));
             ASSERT_TRUE(r);
             // The code "authdeny" is a marker, not a code to hand on: it turns into error -4, the
             // code stays unset and the reason becomes errStr.
             EXPECT_EQ(r->errCode, -4);
             EXPECT_FALSE(r->code);
             EXPECT_EQ(r->errStr, "no%20way") << "values are kept as they stand";
         }},
        {"payment", "lo4q2j49i6z03r5b22://pay/?returnKey=k1&ret=-2&notifyStr=n", std::nullopt, true,
         [&](const auto& d) {
             // A payment reply needs something after "pay/". The two rows that follow have the
             // bare prefix, which is handled like a pasteboard reply: refused without a message,
             // and answered as a share reply when command 2020 is waiting.
             auto r = std::dynamic_pointer_cast<PayResp>(resp(d));
             ASSERT_TRUE(r);
             EXPECT_EQ(r->returnKey, "k1");
             EXPECT_EQ(r->errCode, -2);
             EXPECT_EQ(r->errStr, "n");
         }},
        {"bare payment prefix falls through", "lo4q2j49i6z03r5b22://pay/", std::nullopt, false, nullptr},
        {"bare payment prefix with a message", "lo4q2j49i6z03r5b22://pay/", Dict{{"command", Value("2020")}}, true,
         [&](const auto& d) { EXPECT_TRUE(std::dynamic_pointer_cast<SendMessageToPGResp>(resp(d))); }},
        {"card package",
         "lo4q2j49i6z03r5b22://cardPackage/?errCode=0&addCardInfo="
         "%5B%7B%22card_id%22%3A%22c1%22%2C%22card_ext%22%3A%22e%22%2C%22is_succ%22%3A1%7D%2C"
         "%7B%22card_id%22%3A%22%22%7D%2C7%5D",
         std::nullopt, true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<AddCardToPGCardPackageResp>(resp(d));
             ASSERT_TRUE(r);
             EXPECT_EQ(r->errCode, 0);
             ASSERT_TRUE(r->cardAry);
             // The escaped list holds a full card, a card with an empty id and the number 7, so
             // just the first one is left.
             ASSERT_EQ(r->cardAry->size(), 1u) << "empty ids and non-dictionaries are dropped";
             EXPECT_EQ((*r->cardAry)[0]->cardId, "c1");
             EXPECT_EQ((*r->cardAry)[0]->extMsg, "e");
             // The reply's is_succ becomes cardState, just as card_ext becomes extMsg.
             EXPECT_EQ((*r->cardAry)[0]->cardState, 1u);
         }},
        {"card package without info", "lo4q2j49i6z03r5b22://cardPackage/?errCode=3", std::nullopt, true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<AddCardToPGCardPackageResp>(resp(d));
             ASSERT_TRUE(r);
             EXPECT_EQ(r->errCode, 3);
             // A reply without addCardInfo gives an array that exists and is empty, so a delegate
             // can loop over it.
             EXPECT_TRUE(r->cardAry && r->cardAry->empty());
         }},
        {"share reply", "lo4q2j49i6z03r5b22://platformId=pigeon",
         Dict{{"command", Value("2020")}, {"result", Value("-2")}, {"language", Value("en")}}, true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<SendMessageToPGResp>(resp(d));
             ASSERT_TRUE(r);
             EXPECT_EQ(r->errCode, -2);
             // The message does hold a language, but for command 2020 it is not passed on. The
             // next row sends 2010, where it is.
             EXPECT_FALSE(r->lang);
         }},
        {"share reply with language", "lo4q2j49i6z03r5b22://platformId=pigeon",
         Dict{{"command", Value("2010")}, {"result", Value("0")}, {"language", Value("en")}}, true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<SendMessageToPGResp>(resp(d));
             ASSERT_TRUE(r);
             EXPECT_EQ(r->errCode, 0);
             EXPECT_EQ(r->lang, "en");
         }},
        {"sign-in reply", "lo4q2j49i6z03r5b22://platformId=pigeon",
         Dict{{"command", Value("2030")}, {"result", Value("0")}}, true,
         [&](const auto& d) { EXPECT_TRUE(std::dynamic_pointer_cast<SendAuthResp>(resp(d))); }},
        {"show an app-extend message", "lo4q2j49i6z03r5b22://platformId=pigeon", appExtend, true,
         [&](const auto& d) {
             // A message that Pigeon wants shown arrives as a request, so it is looked for in
             // reqs, and the objectType decides the class of its media object.
             auto r = std::dynamic_pointer_cast<ShowMessageFromPGReq>(req(d));
             ASSERT_TRUE(r);
             EXPECT_EQ(r->openID, "o1");
             auto extend = std::dynamic_pointer_cast<PGAppExtendObject>(r->message->mediaObject);
             ASSERT_TRUE(extend);
             EXPECT_EQ(extend->extInfo, "go");
         }},
        {"a web page is not shown", "lo4q2j49i6z03r5b22://platformId=pigeon", webPage, false, nullptr},
        {"Pigeon asks for content", "lo4q2j49i6z03r5b22://platformId=pigeon",
         Dict{{"command", Value("2000")}, {"language", Value("zh_CN")}}, true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<GetMessageFromPGReq>(req(d));
             ASSERT_TRUE(r);
             EXPECT_EQ(r->lang, "zh_CN");
         }},
        {"launch", "lo4q2j49i6z03r5b22://platformId=pigeon",
         Dict{{"command", Value("2040")}, {"messageExt", Value("e")}}, true,
         [&](const auto& d) {
             auto r = std::dynamic_pointer_cast<LaunchFromPGReq>(req(d));
             ASSERT_TRUE(r);
             EXPECT_EQ(r->message->messageExt, "e");
         }},
        {"an unknown command is acknowledged", "lo4q2j49i6z03r5b22://platformId=pigeon",
         Dict{{"command", Value("9999")}}, true, nullptr},
        {"no message", "lo4q2j49i6z03r5b22://platformId=pigeon", std::nullopt, false, nullptr},
        {"another app's scheme", "pgeeeeeeeeeeeeeeee://platformId=pigeon", Dict{{"command", Value("2020")}}, false,
         nullptr},
    };
    // The whole table runs once for each system version, since a reply has to come out the same
    // from either pasteboard.
    for (const char* version : {"7.0", "6.1"}) {
        setSystemVersion(version);
        bool newer = std::string(version) == "7.0";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(version) + ": " + c.name);
            // Rows without a message leave the pasteboard empty, which is how "no message" comes
            // to be refused.
            if (c.onPasteboard)
                pigeonLeavesOn(newer ? Pasteboard::general() : Pasteboard::pasteboardWithName("pigeon_data", true),
                               kAppId, *c.onPasteboard);
            // A fresh delegate for each row starts with empty lists, so the counts in the checks
            // speak for that row alone.
            auto delegate = std::make_shared<RecordingDelegate>();
            EXPECT_EQ(PGApi::handleOpenURL(URL::create(c.url), delegate), c.taken);
            if (c.check) {
                // A failed ASSERT inside the check returns from that lambda only, so the clean-up
                // at the end of the row still runs.
                c.check(*delegate);
            } else {
                EXPECT_EQ(delegate->calls(), 0u);
            }
            // A message reached by the reader is consumed, taken or not.
            bool reached = c.onPasteboard && !platform::hasPrefix(c.url, "pgeeee");
            // The URL with a foreign scheme is turned away before the pasteboard is read, so its
            // message may stay. The refused web page, by contrast, is expected to be gone.
            if (reached) {
                EXPECT_FALSE(content(newer ? Pasteboard::general() : named("pigeon_data")));
            }
            // Both places are emptied after each row. A message left lying, such as the one behind
            // the foreign scheme, could otherwise be read by a later step.
            Pasteboard::general()->setItems({});
            Pasteboard::removePasteboardWithName("pigeon_data");
        }
    }

    // A delegate without the methods: the URL is taken, nothing is called.
    pigeonLeavesOn(Pasteboard::general(), kAppId);
    // The loop above ends on "6.1", so the version is set back to have the message looked for on
    // the general pasteboard.
    setSystemVersion("7.0");
    auto silent = std::make_shared<RecordingDelegate>(false);
    EXPECT_TRUE(PGApi::handleOpenURL(URL::create("lo4q2j49i6z03r5b22://platformId=pigeon"), silent));
    EXPECT_TRUE(PGApi::handleOpenURL(URL::create("lo4q2j49i6z03r5b22://oauth?code=1"), silent));
    EXPECT_EQ(silent->calls(), 0u);

    // No delegate: refused without reading the pasteboard.
    pigeonLeavesOn(Pasteboard::general(), kAppId);
    EXPECT_FALSE(PGApi::handleOpenURL(URL::create("lo4q2j49i6z03r5b22://platformId=pigeon"), nullptr));
    // Reading would have consumed the message, so finding it here shows that the missing delegate
    // was noticed first.
    EXPECT_TRUE(content(Pasteboard::general()));
    EXPECT_FALSE(PGApi::handleOpenURL(nullptr, silent));
}

TEST_F(PGApiTest, TheConversationAccountGoesBackWithTheNextMessage) {
    ASSERT_TRUE(PGApi::registerApp(std::string(kAppId)));
    installPigeon();
    // The account arrives with Pigeon's question and is kept inside the library; the answer below
    // never mentions it.
    pigeonLeavesOn(Pasteboard::general(), kAppId, {{"command", Value("2000")}, {"account", Value("conv-7")}});
    auto delegate = std::make_shared<RecordingDelegate>();
    ASSERT_TRUE(PGApi::handleOpenURL(URL::create("lo4q2j49i6z03r5b22://platformId=pigeon"), delegate));
    ASSERT_TRUE(std::dynamic_pointer_cast<GetMessageFromPGReq>(delegate->reqs.at(0)));

    // The answer goes back to that conversation, as a reply.
    auto answer = std::make_shared<GetMessageFromPGResp>();
    answer->bText = true;
    answer->text = "店铺链接";
    answer->errCode = 0;
    ASSERT_TRUE(PGApi::sendResp(answer));
    EXPECT_EQ(opened(), std::vector<std::string>{"pigeon://app/lo4q2j49i6z03r5b22/sendresp/?"});
    Value message = messageOnGeneral();
    // A reply to command 2000 goes out as 1020. The errCode travels as "result" and the text under
    // "title", since bText marks a plain text answer.
    EXPECT_EQ(message["command"], Value("1020"));
    EXPECT_EQ(message["account"], Value("conv-7"));
    EXPECT_EQ(message["returnFromApp"], Value("1"));
    EXPECT_EQ(message["result"], Value("0"));
    EXPECT_EQ(message["title"], Value("店铺链接"));

    // ... and only that one.
    ASSERT_TRUE(PGApi::sendReq(share()));
    // Sending the answer used up the kept account. If it stayed, this unrelated share would be
    // tied to the old conversation.
    EXPECT_TRUE(messageOnGeneral()["account"].isNull());

    // A refused answer sends nothing.
    answer->text = "";
    EXPECT_FALSE(PGApi::sendResp(answer));
    EXPECT_FALSE(PGApi::sendResp(nullptr));
}

TEST(PGApiStringAdditionsTest, EscapingAndUnescaping) {
    // Letters, digits and ~ . _ - stay as they are and the rest is escaped. A space becomes %20,
    // not "+", and 中 becomes its three UTF-8 bytes.
    EXPECT_EQ(pgApi_stringByEscapingForURLArgument("a b&c=d/e?f#g[h]!*'();:@+$,%~._-中"),
              "a%20b%26c%3Dd%2Fe%3Ff%23g%5Bh%5D%21%2A%27%28%29%3B%3A%40%2B%24%2C%25~._-%E4%B8%AD");
    // This variant leaves the characters that structure a URL alone, and "%" as well, so text that
    // is already escaped is not escaped twice. The "%%E4" is the original sign followed by the
    // first byte of 中.
    EXPECT_EQ(pgApi_stringByEscapingForURLArgumentOnly("a b;/?:@=&$-_.+!*'(),%中"),
              "a%20b;/?:@=&$-_.+!*'(),%%E4%B8%AD");
    EXPECT_EQ(pgApi_stringByUnescapingFromURLArgument("a+b%20c%E4%B8%AD"), "a b c中");
    // A "%" without two hex digits after it makes the whole result empty instead of passing
    // through.
    EXPECT_FALSE(pgApi_stringByUnescapingFromURLArgument("%zz"));
    // The input is the text \x41+\X42. Each \x or \X pair becomes the character with that hex code
    // and "+" becomes a space, giving "A B".
    EXPECT_EQ(pgApi_stringByEncodeByJsonAndUrlEncode("\\x41+\\X42"), "A B");
}

}  // namespace
