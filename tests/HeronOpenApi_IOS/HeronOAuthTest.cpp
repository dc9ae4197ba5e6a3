/*
 * Tests the sign-in object HeronOAuth from its construction to its destruction: how an app id is
 * turned into the two ids it registers, what it leaves in the shared OtterApiDatastore, OpenApi
 * and ConfigManager, and how sessions, returning URLs, dialog pages and API records behave
 * afterwards. HeronOAuthTest covers what can be checked by calling in directly, while
 * HeronOAuthServerTest points the SDK at a loopback server through the app bundle's info, which
 * has to be in place before a sign-in object is made. Network answers arrive only while the run
 * loop turns, so those cases wait with runUntil and can check what is pending before they do. Two
 * recording delegates collect the callbacks for comparison.
 */
#include "HeronOpenApi_IOS/HeronOAuth.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/ConfigManager.h"
#include "HeronOpenApi_IOS/OpenApi.h"
#include "HeronOpenApi_IOS/internal/HRAppidConvert.h"
#include "OtterApi/OtterApi.h"
#include "OtterApi/OtterHosts.h"
#include "OtterApi/internal/OtterApiDatastore.h"
#include "OtterApi/internal/OtterDataArray.h"
#include "OtterApi/internal/OtterPasteboard.h"
#include "OtterApi/internal/OtterPluginMetadata.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/device/Pasteboard.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/ui/View.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/KeyedArchiveLayout.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace otter;

using platform::URL;

namespace {

// Each case in a process of its own: the SDK's registration (its data store and configuration) is one per process, and the open-API call numbers count from the program's start.
TOVARAN_EACH_CASE_APART(HeronOAuthTest);
TOVARAN_EACH_CASE_APART(HeronOAuthServerTest);

// The number is repeated in the URL scheme "heron1187430265" that both fixtures put in the app
// bundle and, as hex 46C6BF79, in the expected plug-in ids, so all of them change together.
constexpr const char* kOAuthAppId = "1187430265";

// A page container: every callback empty.
class OAuthPageDelegate : public HeronSessionDelegate {};

// The connection id is the number without leading zeros, and the plug-in id is "OT" plus the same
// number as eight upper-case hex digits: "0000100" gives "100" and, since 100 is 0x64,
// "OT00000064". An empty string counts as 0, whereas a missing one is refused. The largest id is
// 4294967295, which fills all eight digits.
TEST(HRAppidConvertTest, ValidIdsBecomeConnectionAndPlugInIds) {
    // The listed id 100393032 would come out as OT05FBE048 by plain hex, so its row shows that the
    // list takes precedence. The row with a NUL inside passes the length 5 explicitly, because a
    // plain C string would end after "12" and be valid; its literal is split so that \0 and 34 do
    // not join into one octal escape.
    const struct {
        std::optional<std::string> appId;
        std::optional<std::string> connection;
        std::optional<std::string> plugIn;
    } cases[] = {
        {kOAuthAppId, "1187430265", "OT46C6BF79"},
        {"0000100", "100", "OT00000064"},
        {"", "0", "OT00000000"},
        // Listed apps have a plug-in id of their own.
        {"100393032", "100393032", "OT25397024"},
        {"4294967295", "4294967295", "OTFFFFFFFF"},
        // Invalid: too long, not digits, missing; ten digits beyond 32 bits.
        {"11874302651", std::nullopt, std::nullopt},
        {"11874a0265", std::nullopt, std::nullopt},
        {" 1187430265", std::nullopt, std::nullopt},
        {std::string("12\0" "34", 5), std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"4294967296", std::nullopt, std::nullopt},
    };
    HRAppidConvert convert;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appId.value_or("(null)"));
        // A failed conversion also clears what an earlier one left.
        ASSERT_TRUE(convert.InitWithAppId("42"));
        // The return value and the two ids must agree: a refused id leaves both of them missing,
        // not just one.
        EXPECT_EQ(convert.InitWithAppId(c.appId), c.connection.has_value());
        EXPECT_EQ(convert.GetConnectionAppId(), c.connection);
        EXPECT_EQ(convert.GetMOtterAppId(), c.plugIn);
    }
}

class HeronOAuthTest : public ::testing::Test {
protected:
    // Runs after the app member is constructed, so the simulated device already exists when the
    // ids are reset. Both start as missing, which lets a case attribute a registered id to the
    // object it makes.
    void SetUp() override {
        OtterApi::registerOtterConnectAppId(std::nullopt);
        OtterApi::registerPluginWithId(std::nullopt);
        platform::setLogSink([](std::string_view) {});
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
    }

    // The scheme in the bundle is "heron" plus the app id, the one that the returning URLs in the
    // cases below use.
    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
};

TEST_F(HeronOAuthTest, MakingTheSignInObjectRegistersTheAppForOtterShares) {
    // With the Otter app installed, the refusal of the first send can only be checked as a matter
    // of registration, not of a missing app.
    ASSERT_TRUE(app.installApp("com.heron.motter", {"motter", "motterapi"}));
    auto req = SendMessageToOtterReq::reqWithContent(OtterApiNewsObject::objectWithURL(
        URL::create("http://shop.example.com/"), "Title", "Description", nullptr));
    // The same request is sent before and after the sign-in object is made, so the changed result
    // comes from the construction alone. The second check only rules out this one refusal and
    // leaves open how the send ends.
    ASSERT_EQ(OtterApiInterface::sendReq(req), OtterApiSendResultAppNotRegistered);

    auto delegate = std::make_shared<OAuthPageDelegate>();
    HeronOAuth oauth(kOAuthAppId, delegate);
    EXPECT_EQ(oauth.appId, "1187430265");
    EXPECT_EQ(oauth.sessionDelegate(), delegate);
    EXPECT_EQ(OtterApiDatastore::instance()->appId, "1187430265");
    EXPECT_EQ(OtterApiDatastore::instance()->scheme, "OT46C6BF79");
    EXPECT_NE(OtterApiInterface::sendReq(req), OtterApiSendResultAppNotRegistered);

    // The delegate is not owned.
    delegate.reset();
    // The object was given a shared pointer but keeps no share in it, so the delegate is gone once
    // the local pointer lets go. A caller has to keep the delegate alive for as long as it wants
    // callbacks.
    EXPECT_FALSE(oauth.sessionDelegate());
}

TEST_F(HeronOAuthTest, AnInvalidAppIdRegistersNothing) {
    auto delegate = std::make_shared<OAuthPageDelegate>();
    // One id is a digit too long and the other is missing. The object is still constructed in both
    // cases, but it drops the delegate as well as the id.
    for (std::optional<std::string> appId : {std::optional<std::string>("11874302651"), std::optional<std::string>()}) {
        HeronOAuth oauth(appId, delegate);
        EXPECT_FALSE(oauth.appId);
        EXPECT_FALSE(oauth.sessionDelegate());
        EXPECT_FALSE(OtterApiDatastore::instance()->appId);
        EXPECT_FALSE(OtterApiDatastore::instance()->scheme);
    }
}

TEST_F(HeronOAuthTest, NoReturningURLIsTakenYet) {
    // The delegate is a temporary that ends with this statement, because the sign-in object does
    // not own it. The URLs below are therefore offered while no delegate is alive; a case that
    // expects callbacks keeps its delegate in a variable.
    HeronOAuth oauth(kOAuthAppId, std::make_shared<OAuthPageDelegate>());
    for (const char* text : {"com.heron.motter", "heron1187430265://qzapp/mqzone/0?generalpastboard=1"})
        EXPECT_FALSE(HeronOAuth::HandleOpenURL(URL::create(text))) << text;
    EXPECT_FALSE(HeronOAuth::HandleOpenURL(nullptr));
}


using platform::Value;
using Response = testsupport::TestServer::Response;

Response jsonReply(std::string body) { return Response{.headers = {{"Content-Type", "application/json"}}, .body = body}; }

// A page container that keeps what the session tells it.
class SessionRecordingDelegate : public HeronSessionDelegate {
public:
    // The respondsTo methods announce which callbacks the delegate offers, and the session asks
    // them to choose one. Only the answer for the story callback can be switched, so that a case
    // can send a story's result down the general path.
    bool respondsToResponseDidReceived() const override { return true; }
    bool respondsToSendStoryResponse() const override { return offersSendStory; }
    bool respondsToHeronDidLogout() const override { return true; }

    void responseDidReceived(const std::shared_ptr<APIResponse>& response,
                             const std::optional<std::string>& forMessage) override {
        // Both lists grow together, so messages[i] belongs to responses[i]. Story answers carry no
        // message and go to their own list.
        responses.push_back(response);
        messages.push_back(forMessage);
    }
    void sendStoryResponse(const std::shared_ptr<APIResponse>& response) override { stories.push_back(response); }
    void heronDidLogout() override { ++logouts; }

    bool offersSendStory = true;
    std::vector<std::shared_ptr<APIResponse>> responses;
    std::vector<std::optional<std::string>> messages;
    std::vector<std::shared_ptr<APIResponse>> stories;
    int logouts = 0;
};

// The receiver of a parameter record's answer.
class RecordCallback : public HRAPIRequestDelegate {
public:
    // Without this the record's answer would have no announced receiver, and the cases that wait
    // for an answer rely on it.
    bool respondsToDidResponse() const override { return true; }
    void didResponse(const std::shared_ptr<HRAPIRequest>&, const std::shared_ptr<APIResponse>& response) override {
        answers.push_back(response);
    }
    std::vector<std::shared_ptr<APIResponse>> answers;
};

// The client's app with a loopback server as the configuration host and the
// open-API host.
class HeronOAuthServerTest : public ::testing::Test {
protected:
    // The order matters: the routes are set before the server starts, the port is known only after
    // it has started, and the bundle that names the port must be current before a case makes its
    // sign-in object. A fatal failure here makes the test framework skip the case body.
    void SetUp() override {
        platform::setLogSink([](std::string_view) {});
        server.route("*", kConfigPolicyPath, jsonReply(R"({"ret":0,"DataReportEnable":1})"));
        server.route("*", kConfigShareLimitPath, jsonReply(R"({"ret":0,"limit":0})"));
        server.route("GET", "/api/ok", jsonReply(R"({"ret":0,"nickname":"n"})"));
        // The delay keeps a call to this path in flight long enough for a case to cancel it or to
        // destroy its owner.
        server.route("GET", "/api/slow", Response{.body = R"({"ret":0})", .delay = 30});
        server.start();
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {"heron1187430265"});
        // Both hosts get the same value, so configuration requests and API calls end up in one
        // request list. Cases tell them apart by path.
        const Value host("127.0.0.1:" + std::to_string(server.port()));
        info.extraKeys[kOtterConfigHostInfoKey] = host;
        info.extraKeys[kOtterOpenApiHostInfoKey] = host;
        // A second sandbox under the app's folder takes the place of the one the app member set
        // up, as the extra host keys have to be in the bundle that the SDK reads.
        auto sandbox = platform::Sandbox::create((app.folder() / "configured").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
    }
    void TearDown() override { platform::setLogSink(nullptr); }

    // A session valid by Otter number and session key.
    static void signIn(HeronOAuth& oauth) {
        // An Otter number with a session key makes a valid session without a token or an expiry
        // date, so these cases do not depend on the clock.
        oauth.setUin("10001");
        oauth.skey = "@k";
    }

    // Builds an unsent record for a path on the loopback server. The method is given in lower case
    // on purpose or not, it is accepted and reaches the "GET" routes; the user data travels beside
    // the parameters and is not one of them.
    std::shared_ptr<HRAPIRequest> record(const std::string& path, std::shared_ptr<void> userData = nullptr) {
        auto request = std::make_shared<HRAPIRequest>(server.url(path), "get");
        request->setObject("q", std::string("1"));
        request->setParamUserData(userData);
        return request;
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    testsupport::TestServer server;
};

TEST_F(HeronOAuthServerTest, MakingTheObjectRegistersTheAppAndFetchesTheConfiguration) {
    // State 2 is one that the application becoming active leaves alone, so the 0 expected further
    // down has to come from the construction.
    OpenApi::setHeronAuthorizeState(2);
    auto delegate = std::make_shared<OAuthPageDelegate>();
    // Leading zeros: the configuration keeps the id as given, the rest the
    // normalised one.
    auto oauth = std::make_shared<HeronOAuth>(std::string("0000100"), delegate);

    EXPECT_EQ(oauth->appId, "100");
    EXPECT_EQ(OtterApiDatastore::instance()->appId, "100");
    EXPECT_EQ(OtterApiDatastore::instance()->scheme, "OT00000064");
    // The Otter app finds the app's plug-in record on the registration board.
    auto board = OtterPasteboardMgr::instance().getArrayPasteboardByName(kOtterRegisterAppPluginBoard);
    ASSERT_TRUE(board);
    auto records = board->objectArray();
    ASSERT_TRUE(records);
    // One sign-in object leaves exactly one record on the board, even though the board is read
    // back from its stored form here.
    ASSERT_EQ(records->size(), 1u);
    auto record = (*records)[0].as<OtterPluginMetadata>();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->scheme, "OT00000064");
    EXPECT_EQ(record->bundleIdentifier, "com.tovaran.seller");
    EXPECT_EQ(OpenApi::ownScheme(), "heron100");
    EXPECT_EQ(OpenApi::sessionDelegate(), delegate);
    EXPECT_EQ(OpenApi::loginDelegate(), delegate);
    EXPECT_EQ(OpenApi::oldApi(), oauth);
    EXPECT_EQ(OpenApi::heronAuhorizeState(), 0);
    EXPECT_EQ(oauth->redirectURI, kOtterDefaultHost);
    EXPECT_EQ(ConfigManager::GetInstance()->appid, "0000100");

    // Both requests are started by the construction but are received only while the run loop
    // turns. Waiting for the two counts also guarantees that the loop over the requests below has
    // something to check.
    ASSERT_TRUE(testsupport::runUntil([&] {
        return server.requestCount(kConfigPolicyPath) == 1 && server.requestCount(kConfigShareLimitPath) == 1;
    }));
    for (const auto& request : server.requests()) {
        // The two configuration calls name the app id differently: "client_id" for the policy and
        // "appid" for the share limit. Both carry the zeros as given.
        const bool policy = request.path == kConfigPolicyPath;
        EXPECT_EQ(request.queryValue(policy ? "client_id" : "appid"), "0000100") << request.path;
    }
    // The server having received a request does not mean that its answer has been handled. The
    // table empties only when both calls are finished.
    EXPECT_TRUE(testsupport::runUntil([] { return ConfigManager::GetInstance()->apiRequests.empty(); }));

    // Going away leaves the single sign-on layer's slots empty; the
    // delegate lives on.
    oauth.reset();
    // The local variable still holds the delegate, so an empty slot shows that the destruction
    // cleared it and not that a weak reference ran out.
    EXPECT_FALSE(OpenApi::sessionDelegate());
    EXPECT_FALSE(OpenApi::loginDelegate());
    EXPECT_FALSE(OpenApi::oldApi());
}

// Another app left a registration record that is costly to decode: its 200
// icons all refer to one 64 KiB buffer. The first sign-in object's
// registration refuses it and keeps it on the board; the next sign-in objects
// decode only the app's own record.
TEST_F(HeronOAuthServerTest, AForeignRecordThatFailedIsNotDecodedForEverySignInObject) {
    // Failures are remembered for the process: bytes of their own for every
    // run of the test in it.
    static size_t run = 0;
    OtterDataArray foreign;
    // The buffer has 65536 bytes plus the run number, 65537 in the first run, so a repeated run in
    // the same process brings bytes that have not failed before. With 200 references the icons
    // would amount to 13,107,400 bytes if each were expanded.
    foreign.dataArray = {testsupport::keyedArchiveSharingOneValue("OtterPluginMetadata", {{"ApiVersion", 1}},
                                                                  "iconFiles", (64 << 10) + ++run, 200)};
    // The record is put on the board as archived bytes before any sign-in object exists, so the
    // first registration is the first to meet it.
    auto named = platform::Pasteboard::pasteboardWithName(kOtterRegisterAppPluginBoard, true);
    named->setData(*platform::KeyedArchiver::archivedDataWithRootObject(
                       platform::Object(std::make_shared<OtterDataArray>(foreign))),
                   kOtterRegisterAppPluginBoard);

    // The counter belongs to the process, so the case compares differences. The first object tries
    // the foreign record, the second and the third decode one own record each, which gives 1, 2
    // and 3. Were the foreign record tried again, the second object would already bring the count
    // to 3.
    const uint64_t start = OtterArrayPasteboard::elementDecodeCount();
    auto delegate = std::make_shared<OAuthPageDelegate>();
    for (uint64_t made = 1; made <= 3; ++made) {
        auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), delegate);
        EXPECT_EQ(OtterApiDatastore::instance()->scheme, "OT46C6BF79");
        EXPECT_EQ(OtterArrayPasteboard::elementDecodeCount() - start, made) << "sign-in object " << made;
    }
    auto records = OtterPasteboardMgr::instance().getArrayPasteboardByName(kOtterRegisterAppPluginBoard)->objectArray();
    ASSERT_TRUE(records);
    // Three registrations leave one record of the app's own, because a later one does not add
    // another. The refused record keeps its place as a nil element at index 0, which is why the
    // own record is at index 1.
    ASSERT_EQ(records->size(), 2u);
    EXPECT_TRUE((*records)[0].isNil());
    auto own = (*records)[1].as<OtterPluginMetadata>();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->scheme, "OT46C6BF79");
    EXPECT_TRUE(testsupport::runUntil([] { return ConfigManager::GetInstance()->apiRequests.empty(); }));
}

TEST_F(HeronOAuthServerTest, AnInvalidIdSendsAndObservesNothing) {
    // The first id has eleven digits; the second has ten but is one more than 32 bits can hold.
    for (const char* appId : {"11874302651", "4294967296"}) {
        SCOPED_TRACE(appId);
        auto oauth = std::make_shared<HeronOAuth>(std::string(appId), std::make_shared<OAuthPageDelegate>());
        EXPECT_FALSE(oauth->appId);
        EXPECT_FALSE(OtterApiDatastore::instance()->appId);
        EXPECT_FALSE(OtterApiDatastore::instance()->scheme);
        EXPECT_FALSE(OpenApi::oldApi());
        EXPECT_FALSE(OpenApi::sessionDelegate());
        EXPECT_FALSE(ConfigManager::GetInstance()->appid);
        EXPECT_TRUE(ConfigManager::GetInstance()->apiRequests.empty()) << "no configuration request";
        // State 1 is the one an observing sign-in object would turn into 0 on the notification, so
        // its survival shows that no observer was added.
        OpenApi::setHeronAuthorizeState(1);
        platform::NotificationCenter::defaultCenter()->post(platform::kApplicationDidBecomeActiveNotification);
        EXPECT_EQ(OpenApi::heronAuhorizeState(), 1) << "nothing observes the application";
        EXPECT_FALSE(oauth->isSessionValid());
        EXPECT_FALSE(oauth->isOpenIdValid());
    }
    // The loop is not run for requests in this case. The empty request tables checked above are
    // what show that nothing was waiting to be sent.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HeronOAuthTest, BecomingActiveEndsAHandOverToTheOtterApp) {
    auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), std::make_shared<OAuthPageDelegate>());
    // Only state 1 is ended by the notification; state 2 stays. The result is read right after the
    // post, so the observer has to act within it.
    const struct {
        int32_t before, after;
    } cases[] = {{0, 0}, {1, 0}, {2, 2}};
    for (const auto& c : cases) {
        OpenApi::setHeronAuthorizeState(c.before);
        platform::NotificationCenter::defaultCenter()->post(platform::kApplicationDidBecomeActiveNotification);
        EXPECT_EQ(HeronOAuth::authorizeState(), c.after) << c.before;
    }
    // A sign-in object that went away observes nothing.
    oauth.reset();
    // The state is set to 1 again because the loop above left it at 2, which would survive even
    // with an observer still in place.
    OpenApi::setHeronAuthorizeState(1);
    platform::NotificationCenter::defaultCenter()->post(platform::kApplicationDidBecomeActiveNotification);
    EXPECT_EQ(HeronOAuth::authorizeState(), 1);
}

TEST_F(HeronOAuthTest, SessionValidity) {
    constexpr double kNow = 1000.0;
    // A clock that stands still lets the row with an expiry of exactly now be checked without a
    // race against real time.
    auto clock = std::make_shared<platform::ManualClock>(platform::Date{kNow});
    platform::Clock::setCurrent(clock);
    auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), std::make_shared<OAuthPageDelegate>());
    // A session is valid with both uin and skey, or with a token whose expiry is later than now:
    // 1001 passes at time 1000, but 1000 does not. The open id is valid with the same uin and
    // skey, or with a token and an open id, whatever the expiry. Values count as present even when
    // empty.
    const struct {
        const char* name;
        std::optional<std::string> uin, skey, token, openId;
        std::optional<double> expiry;  // seconds from now
        bool sessionValid, openIdValid;
    } cases[] = {
        {"empty", {}, {}, {}, {}, {}, false, false},
        {"uin and skey", "10001", "@k", {}, {}, {}, true, true},
        {"empty uin and skey count", "", "", {}, {}, {}, true, true},
        {"uin only", "10001", {}, "t", {}, {}, false, false},
        {"token expiring later", {}, {}, "t", "o", 1.0, true, true},
        {"token expiring now", {}, {}, "t", "o", 0.0, false, true},
        {"token expired", {}, {}, "t", {}, -1.0, false, false},
        {"token without expiry", {}, {}, "t", "o", {}, false, true},
        {"expiry without token", {}, {}, {}, {}, 60.0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row sets all five values, including the missing ones, so nothing carries over from
        // the row before.
        oauth->setUin(c.uin);
        oauth->skey = c.skey;
        oauth->setAccessToken(c.token);
        oauth->setOpenId(c.openId);
        oauth->expirationDate = c.expiry ? std::optional(platform::Date{kNow + *c.expiry}) : std::nullopt;
        EXPECT_EQ(oauth->isSessionValid(), c.sessionValid);
        EXPECT_EQ(oauth->isOpenIdValid(), c.openIdValid);
    }
    // The current clock is shared by the process, so the manual one is taken out before the case
    // ends.
    platform::Clock::setCurrent(nullptr);
}

TEST_F(HeronOAuthTest, SessionValuesReachTheMessagingHalf) {
    auto delegate = std::make_shared<SessionRecordingDelegate>();
    auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), delegate);
    auto store = OtterApiDatastore::instance();

    // Each setter writes through to the shared store at once: the token goes to webviewToken, the
    // other two to fields of their own name.
    oauth->setOpenId("OPENID");
    oauth->setAccessToken("tok");
    oauth->setUin("10001");
    EXPECT_EQ(store->openId, "OPENID");
    EXPECT_EQ(store->webviewToken, "tok");
    EXPECT_EQ(store->uin, "10001");
    EXPECT_EQ(oauth->getUserOpenID(), "OPENID");
    EXPECT_EQ(oauth->getServerSideCode(), "tok");
    EXPECT_EQ(oauth->localEncrytedToken(), "effc1083a4b53cc3a84d2a81c682e0bb");

    // No Otter number is not passed on; no open id is.
    oauth->setUin(std::nullopt);
    EXPECT_EQ(store->uin, "10001");
    oauth->setOpenId(std::nullopt);
    EXPECT_FALSE(store->openId);

    // Signing out clears the token too, empties the sign-on slots and tells
    // the session delegate once.
    oauth->setOpenId("OPENID");
    // The open id was set again just before, since it had already been cleared above and the check
    // after signing out would otherwise prove nothing.
    oauth->logout(delegate);
    EXPECT_FALSE(store->openId);
    EXPECT_FALSE(store->webviewToken);
    EXPECT_FALSE(OpenApi::sessionDelegate());
    EXPECT_FALSE(OpenApi::oldApi());
    EXPECT_EQ(delegate->logouts, 1);
    // Missing values are written "(null)" into the salted text.
    EXPECT_EQ(oauth->localEncrytedToken(), "574a415a7e2398d5dfc8156d900c11ef");
}

TEST_F(HeronOAuthTest, TextHelpers) {
    auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), std::make_shared<OAuthPageDelegate>());
    // The base URL is the app's own scheme followed by the current redirectURI, so changing that
    // field changes the next result without any other call.
    EXPECT_EQ(oauth->getOwnBaseUrl(), std::string("heron1187430265://") + kOtterDefaultHost);
    oauth->redirectURI = "portal.example";
    EXPECT_EQ(oauth->getOwnBaseUrl(), "heron1187430265://portal.example");

    // Later duplicates win, and a part without "=" is dropped. "c=2=3" keeps only the text between
    // the first two signs, giving "2". A plus sign stays a plus sign, and a pair whose percent
    // escape cannot be decoded is left out while its neighbours survive.
    const struct {
        const char* query;
        Value::Dictionary params;
    } queries[] = {
        {"a=1&b=%E4%BD%A0+x", {{"a", Value("1")}, {"b", Value("你+x")}}},
        {"a=1&a=2", {{"a", Value("2")}}},
        {"a=1&b&c=2=3", {{"a", Value("1")}, {"c", Value("2")}}},
        {"bad=%zz&ok=%41", {{"ok", Value("A")}}},
        {"", {}},
    };
    for (const auto& q : queries) EXPECT_EQ(HeronOAuth::parseURLParams(q.query), q.params) << q.query;

    // The two characters backslash and n become a line break before the entities are replaced, so
    // "&#92;n" ends as a backslash and an n. "&amp;" is not among the replaced entities, and
    // "&amp;lt;" holds no "&lt;" to match, so it comes back unchanged. A missing text stays
    // missing.
    const struct {
        std::optional<std::string> text, result;
    } escapes[] = {
        {"a\\nb", "a\nb"},
        // Replaced in order: a backslash made from "&#92;" is not read again.
        {"&#92;n", "\\n"},
        {"&#39;&quot;&lt;b&gt;", "'\"<b>"},
        {"&amp;lt;", "&amp;lt;"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& e : escapes)
        EXPECT_EQ(HeronOAuth::stringByHROSDKReplacingHtmlEscapes(e.text), e.result) << e.text.value_or("(none)");
}

TEST_F(HeronOAuthTest, DialogPagesReturningToTheAppAnswerTheDelegate) {
    auto delegate = std::make_shared<SessionRecordingDelegate>();
    auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), delegate);
    auto kit = std::make_shared<HRWebViewKit>();
    // Asks the sign-in object directly, with a kit that has not been opened, so only the decision
    // and the callbacks are checked here.
    const auto decide = [&](const std::string& url) {
        return oauth->shouldStartLoadWithRequest(kit, platform::URLRequest(platform::URL::create(url)),
                                                 platform::WebViewNavigationType::Other);
    };

    // A URL with the app's own scheme is never loaded. Its host is the message and its path the
    // outcome: success gives 0/0, cancel 1/2 and fail 1/12, while another path tells nobody. The
    // query is read more strictly than by parseURLParams: "z=1=2" is dropped whole here, whereas
    // the helper would keep "1".
    const struct {
        const char* url;
        bool offersSendStory;
        bool loads;
        bool toStory;  // else to responseDidReceived, when told at all
        bool told;
        int32_t retCode, detailRetCode;
        const char* errorMsg;
        Value::Dictionary json;
        const char* message;
    } cases[] = {
        {"https://open.example/page?x=1", true, true, false, false, 0, 0, "", {}, ""},
        {"heron1187430265://SendStory/success?a=1", true, false, true, true, 0, 0, "操作成功", {{"a", Value("1")}}, ""},
        {"heron1187430265://SendStory/cancel", true, false, true, true, 1, 2, "用户取消", {}, ""},
        {"heron1187430265://SendStory/success?a=1", false, false, false, true, 0, 0, "操作成功", {{"a", Value("1")}},
         "SendStory"},
        {"heron1187430265://Invite/fail?x=%E4%BD%A0&y&z=1=2", true, false, false, true, 1, 12, "服务器端错误",
         {{"x", Value("你")}}, "Invite"},
        {"heron1187430265://Invite/other?x=1", true, false, false, false, 0, 0, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        delegate->offersSendStory = c.offersSendStory;
        delegate->responses.clear();
        delegate->messages.clear();
        delegate->stories.clear();
        EXPECT_EQ(decide(c.url), c.loads);
        const auto& told = c.toStory ? delegate->stories : delegate->responses;
        // Counting both lists together catches an answer that goes to both callbacks, or to the
        // wrong one, before the chosen list is read.
        ASSERT_EQ(delegate->stories.size() + delegate->responses.size(), c.told ? 1u : 0u);
        if (!c.told) continue;
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0]->retCode, c.retCode);
        EXPECT_EQ(told[0]->detailRetCode, c.detailRetCode);
        EXPECT_EQ(told[0]->errorMsg, c.errorMsg);
        EXPECT_EQ(told[0]->jsonResponse, c.json);
        if (!c.toStory) EXPECT_EQ(delegate->messages[0], c.message);
    }
}

TEST_F(HeronOAuthServerTest, ADialogReturningToTheAppIsClosed) {
    server.route("GET", "/dialog", {.headers = {{"Content-Type", "text/html"}},
                                    .body = "<html><head><title>Story</title></head><body>x</body></html>"});
    auto appWindow = std::make_shared<platform::Window>(platform::Screen::mainScreen()->bounds());
    appWindow->makeKeyAndVisible();
    auto delegate = std::make_shared<SessionRecordingDelegate>();
    auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), delegate);
    auto kit = std::make_shared<HRWebViewKit>(server.url("/dialog"), "Story", oauth);
    ASSERT_TRUE(kit->open());
    // The script below needs a loaded page to run in. The controller and its web view may not
    // exist yet on early turns of the loop, hence the checks in front of the request.
    ASSERT_TRUE(testsupport::runUntil([&] {
        const auto page = kit->webViewController;
        return page && page->webview && page->webview->request().has_value() && !page->webview->isLoading();
    }));

    // Setting the location starts a real navigation, which the web view offers to the sign-in
    // object through the kit. Refusing it is what leads to the answer and the closing.
    kit->webViewController->webview->stringByEvaluatingJavaScriptFromString(
        "location.href = \"heron1187430265://SendStory/success?a=1\";");
    // Waits for both effects at once, so the case does not depend on whether the window closes
    // before or after the delegate is told.
    ASSERT_TRUE(testsupport::runUntil([&] { return !kit->window && !delegate->stories.empty(); }));
    EXPECT_EQ(delegate->stories[0]->jsonResponse, (Value::Dictionary{{"a", Value("1")}}));
    EXPECT_TRUE(delegate->responses.empty());
}

TEST_F(HeronOAuthTest, NoDelegateNoURLTaken) {
    // The app id is valid, so the refusals below come from the missing delegate even though the
    // URLs carry the app's own scheme.
    HeronOAuth oauth(kOAuthAppId, nullptr);
    EXPECT_FALSE(HeronOAuth::CanHandleOpenURL(URL::create("heron1187430265://ozapp/mqzone/0?generalpastboard=1")));
    EXPECT_FALSE(oauth.handleOpenURL(URL::create("heron1187430265://anything")));
    EXPECT_FALSE(oauth.oldCanhandleOpenURL(URL::create("heron1187430265://anything")));
    EXPECT_EQ(HeronOAuth::sendRespMessageToHeronApp(nullptr), -1);
}

TEST_F(HeronOAuthServerTest, RecordsAreSentOnceAndAnswered) {
    auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), std::make_shared<OAuthPageDelegate>());
    auto callback = std::make_shared<RecordCallback>();

    // Refusals, each leaving the record unsent.
    auto unsent = record("/api/ok");
    // The record is otherwise in order and only the session is missing. Its state is checked again
    // further down, after the sign-in, to show that a refusal does not queue it for later.
    EXPECT_FALSE(oauth->sendAPIRequest(unsent, callback)) << "no session";
    signIn(*oauth);
    // The session is valid from here on, so each refusal comes from its row: a method that is not
    // supported, no method, an empty URL and no URL.
    for (const auto& [url, method] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {server.url("/api/ok"), "PUT"}, {server.url("/api/ok"), std::nullopt}, {"", "GET"}, {std::nullopt, "GET"}}) {
        auto refused = std::make_shared<HRAPIRequest>(url, method);
        EXPECT_FALSE(oauth->sendAPIRequest(refused, callback)) << url.value_or("(none)") << method.value_or("(none)");
        EXPECT_EQ(refused->state(), HRAPIRequest::kIdle);
    }
    EXPECT_EQ(unsent->state(), HRAPIRequest::kIdle);

    auto userData = std::make_shared<int>(7);
    auto sent = record("/api/ok", userData);
    ASSERT_TRUE(oauth->sendAPIRequest(sent, callback));
    // The run loop has not turned since the first send, so the record is still in flight and the
    // table must hold one call, filed under the record's requestKey.
    EXPECT_FALSE(oauth->sendAPIRequest(sent, callback)) << "a record is sent once";
    EXPECT_EQ(oauth->apiRequests.size(), 1u);
    EXPECT_EQ(sent->requestKey, oauth->apiRequests.begin()->first);

    ASSERT_TRUE(testsupport::runUntil([&] { return !callback->answers.empty(); }));
    const auto& answer = callback->answers[0];
    EXPECT_EQ(answer->retCode, 0);
    EXPECT_EQ(answer->detailRetCode, 0);
    EXPECT_EQ(answer->errorMsg, "操作成功");
    // The answer holds the user data as std::any, and the cast succeeds only for exactly
    // std::shared_ptr<void>; a null result would mean another type was stored. Comparing the
    // pointers shows that the caller's own object came back.
    const auto* held = std::any_cast<std::shared_ptr<void>>(&answer->userData);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->get(), userData.get());
    EXPECT_EQ(sent->state(), HRAPIRequest::kAnswered);
    // Answering clears the key and removes the call from the table together, so a key is present
    // only while the call is in flight.
    EXPECT_FALSE(sent->requestKey);
    EXPECT_TRUE(oauth->apiRequests.empty());

    // The configuration requests of the construction arrive in any order
    // beside it.
    std::optional<testsupport::TestServer::Request> request;
    for (const auto& received : server.requests())
        if (received.path == "/api/ok") request = received;
    ASSERT_TRUE(request);
    EXPECT_EQ(request->queryValue("q"), "1");
    // The sign-in object adds its app id to the caller's parameters.
    EXPECT_EQ(request->queryValue("oauth_consumer_key"), "1187430265");
    EXPECT_FALSE(request->queryValue("userData").size());
}

TEST_F(HeronOAuthServerTest, CancellingByUserDataOrRecord) {
    auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), std::make_shared<OAuthPageDelegate>());
    signIn(*oauth);
    auto callback = std::make_shared<RecordCallback>();
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    auto firstRecord = record("/api/slow", first);
    auto secondRecord = record("/api/slow", second);
    ASSERT_TRUE(oauth->sendAPIRequest(firstRecord, callback));
    ASSERT_TRUE(oauth->sendAPIRequest(secondRecord, callback));
    // Keeps the call alive beyond its removal from the table, so that its request can still be
    // examined after the cancelling.
    auto firstCall = oauth->apiRequests.at(*firstRecord->requestKey);

    // User data is matched by identity: this object also holds 1 but is a different one, so
    // nothing is cancelled. A null pointer matches no call either.
    EXPECT_FALSE(oauth->cancel(std::make_shared<int>(1))) << "another object";
    EXPECT_FALSE(oauth->cancel(nullptr));
    EXPECT_EQ(oauth->apiRequests.size(), 2u);

    EXPECT_TRUE(oauth->cancel(first));
    EXPECT_EQ(oauth->apiRequests.size(), 1u);
    EXPECT_FALSE(firstCall->request()->delegate()) << "no answer can arrive";

    // A record cancelled in flight drops its call from the table.
    secondRecord->cancel();
    // Cancelling through the record reaches the owner's table as well, and the callback is not
    // told about it.
    EXPECT_EQ(secondRecord->state(), HRAPIRequest::kCancelled);
    EXPECT_TRUE(oauth->apiRequests.empty());
    EXPECT_FALSE(secondRecord->requestKey);
    EXPECT_TRUE(callback->answers.empty());
}

TEST_F(HeronOAuthServerTest, GoingAwayCancelsTheCallsInFlight) {
    auto oauth = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), std::make_shared<OAuthPageDelegate>());
    signIn(*oauth);
    auto callback = std::make_shared<RecordCallback>();
    auto slow = record("/api/slow");
    ASSERT_TRUE(oauth->sendAPIRequest(slow, callback));
    // The request has to be at the server before the owner goes away, so that a transfer under way
    // is cancelled and not one that was still to start.
    ASSERT_TRUE(testsupport::runUntil([&] { return server.requestCount("/api/slow") == 1; }));
    // Holds the call itself, since the table that owns it disappears with the sign-in object.
    auto call = oauth->apiRequests.begin()->second;

    oauth.reset();
    EXPECT_FALSE(call->request()->delegate()) << "the transfer was cancelled";
    EXPECT_FALSE(slow->heronOAuth.lock());

    // The server lets go of the cancelled connection; a later call on the
    // same run loop is answered while the cancelled one stays unheard.
    server.closeConnections();
    auto later = std::make_shared<HeronOAuth>(std::string(kOAuthAppId), std::make_shared<OAuthPageDelegate>());
    signIn(*later);
    auto laterCallback = std::make_shared<RecordCallback>();
    // The answer to this call shows that the run loop did turn after the cancelling, which gives
    // the empty list of the first callback its meaning.
    ASSERT_TRUE(later->sendAPIRequest(record("/api/ok"), laterCallback));
    ASSERT_TRUE(testsupport::runUntil([&] { return !laterCallback->answers.empty(); }));
    EXPECT_TRUE(callback->answers.empty());
    // Destroying the owner stops the transfer but does not move the record on: it stays loading,
    // unlike a record cancelled by its own cancel(), which ends as kCancelled.
    EXPECT_EQ(slow->state(), HRAPIRequest::kLoading);
}

}  // namespace
