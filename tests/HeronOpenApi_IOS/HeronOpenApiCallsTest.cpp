// The open-API calls of the sign-in object against the development Otter
// server (token form over HTTPS with the test authority, session-key form over
// plain HTTP), the open id fetch and the raw-request answer against a loopback
// server, and the text helpers.
#include "HeronOpenApi_IOS/HeronOAuth.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/HRUiKit.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Log.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/net/ServerTrust.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/OtterOpenApiRoutes.h"
#include "tools/devserver/OtterServer.h"

using namespace otter;

using devserver::OtterOpenApiRoutes;
using devserver::OtterServer;
using platform::Value;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

// The id serves twice: prefixed with "heron" it is the scheme the app bundle registers, and bare
// it is the oauth_consumer_key the server has to see. A change here therefore reaches the device
// setup and the checks together; the bodies that script "client_id" spell the number out and need
// the same change.
constexpr const char* kCallsAppId = "1187430265";
constexpr const char* kCallsToken = "5F3A0C2B9D8E7F6A5B4C3D2E1F0A9B8C";
constexpr const char* kCallsOpenId = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
// The uin and the key below make up the session-key form. They travel both as request parameters
// and inside the Cookie header, so the header check is built on the same values.
constexpr const char* kUin = "10001";
constexpr const char* kSkey = "@Kx9Qw2Lp";

// The page container: records every answer it hears, by callback name.
class Recorder : public HeronSessionDelegate {
public:
    // The name is the callback's own method name, such as "getListAlbumResponse"; the response is
    // shared, so it stays readable after the call that produced it has gone.
    struct Answer {
        std::string name;
        std::shared_ptr<APIResponse> response;
    };
    // Kept in order of arrival. find() hands out pointers into this vector, so an answer held by a
    // test is good only until the next clear or the next recorded answer.
    std::vector<Answer> answers;
    // One switch for the fourteen API answer callbacks. The sign-in, progress and authorisation
    // callbacks have their own respondsTo answers and are not affected by it.
    bool responds = true;
    // Called inside each answer callback, while the call delivers.
    std::function<void()> onAnswer;

    int logins = 0;
    // One entry for each refused sign-in, holding the "cancelled" flag. The tests compare with
    // {false}, which checks in one step that there was exactly one failure and that it was not a
    // cancellation.
    std::vector<bool> notLogins;
    struct Progress {
        int64_t written, total, expected;
        std::any userData;
    };
    std::vector<Progress> progress;

    // Three states: empty makes respondsToHeronNeedPerformIncrAuth return false, while true or
    // false makes it return true and becomes the delegate's reply.
    std::optional<bool> allowIncrAuth;  // none: does not answer
    std::vector<std::vector<std::string>> incrAuthAsked;

    // Returns the first match, not the latest. A test that sends the same operation again has to
    // clear the answers first, or it would be handed the earlier one.
    const Answer* find(const std::string& name) const {
        for (const auto& answer : answers)
            if (answer.name == name) return &answer;
        return nullptr;
    }

// The macro turns the method name into the recorded text, so the name a test waits for cannot
// drift from the callback that was overridden. The answer is stored before onAnswer runs, which
// lets the hook destroy the sign-in object without losing the record.
#define RECORD(Name)                                                           \
    void Name(const std::shared_ptr<APIResponse>& response) override {        \
        answers.push_back({#Name, response});                                 \
        if (onAnswer) onAnswer();                                             \
    }
    // Each name used here needs a matching respondsTo method below. The last one,
    // setUserHeadpicResponse, is overridden too, although no row of the table leads to it.
    RECORD(getUserInfoResponse)
    RECORD(getListAlbumResponse)
    RECORD(getListPhotoResponse)
    RECORD(addShareResponse)
    RECORD(uploadPicResponse)
    RECORD(addAlbumResponse)
    RECORD(addOneBlogResponse)
    RECORD(checkPageFansResponse)
    RECORD(addTopicResponse)
    RECORD(getVipInfoResponse)
    RECORD(getVipRichInfoResponse)
    RECORD(matchNickTipsResponse)
    RECORD(getIntimateFriendsResponse)
    RECORD(setUserHeadpicResponse)
#undef RECORD
    bool respondsToGetUserInfoResponse() const override { return responds; }
    bool respondsToGetListAlbumResponse() const override { return responds; }
    bool respondsToGetListPhotoResponse() const override { return responds; }
    bool respondsToAddShareResponse() const override { return responds; }
    bool respondsToUploadPicResponse() const override { return responds; }
    bool respondsToAddAlbumResponse() const override { return responds; }
    bool respondsToAddOneBlogResponse() const override { return responds; }
    bool respondsToCheckPageFansResponse() const override { return responds; }
    bool respondsToAddTopicResponse() const override { return responds; }
    bool respondsToGetVipInfoResponse() const override { return responds; }
    bool respondsToGetVipRichInfoResponse() const override { return responds; }
    bool respondsToMatchNickTipsResponse() const override { return responds; }
    bool respondsToGetIntimateFriendsResponse() const override { return responds; }
    bool respondsToSetUserHeadpicResponse() const override { return responds; }

    void heronDidLogin() override { ++logins; }
    bool respondsToHeronDidLogin() const override { return true; }
    void heronDidNotLogin(bool cancelled) override { notLogins.push_back(cancelled); }
    bool respondsToHeronDidNotLogin() const override { return true; }

    void didSendBodyData(const std::shared_ptr<HeronOAuth>&, int64_t written, int64_t total, int64_t expected,
                         const std::any& userData) override {
        // The caller's object is kept together with the byte counts, so a test can check
        // afterwards that each stage of the upload carried the same object.
        progress.push_back({written, total, expected, userData});
    }
    bool respondsToDidSendBodyData() const override { return true; }

    bool heronNeedPerformIncrAuth(const std::shared_ptr<HeronOAuth>&,
                                  const std::vector<std::string>& permissions) override {
        // Recorded before the reply is formed, so a refused request counts as asked just like an
        // allowed one.
        incrAuthAsked.push_back(permissions);
        // With no value set the method is announced as not implemented, so the fallback of true
        // matters only if it is called all the same.
        return allowIncrAuth.value_or(true);
    }
    bool respondsToHeronNeedPerformIncrAuth() const override { return allowIncrAuth.has_value(); }
    bool respondsToHeronDidUpdate() const override { return allowIncrAuth.has_value(); }
};

// A sign-in waiting for its open id.
class Waiter : public HeronLoginDelegate {
public:
    int logins = 0;
    std::vector<bool> notLogins;
    void heronDidLogin() override { ++logins; }
    bool respondsToHeronDidLogin() const override { return true; }
    void heronDidNotLogin(bool cancelled) override { notLogins.push_back(cancelled); }
    bool respondsToHeronDidNotLogin() const override { return true; }
};

// A plain 16 by 16 picture of four bytes per pixel, 1024 bytes in all, each 0x80. Its content is
// never compared; the upload only needs an image it can encode.
std::shared_ptr<const platform::Image> picture() {
    std::vector<uint8_t> rgba(16 * 16 * 4, 0x80);
    return platform::Image::create(16, 16, std::move(rgba));
}

// The client app on its device, the Otter server with an HTTPS listener of
// the test authority, and a sign-in object whose configuration goes to the
// server's plain listener.
class HeronOpenApiCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A sink that discards its input keeps log output out of the test run. It is a
        // process-wide setting, so TearDown puts it back.
        platform::setLogSink([](std::string_view) {});
        const auto& certificates = testsupport::TestCertificates::shared();
        // The server's certificate is issued by the test authority, which no system store knows.
        // Without this anchor the HTTPS calls would fail in the trust check before any request
        // reached the routes.
        platform::ServerTrust::setAdditionalSystemAnchors(
            {platform::Certificate::createWithData(certificates.ca.certificateDER)});
        server = std::make_unique<OtterServer>(
            OtterServer::Options{certificates.server.certificatePEM, certificates.server.keyPEM});
        ASSERT_TRUE(server->start()) << server->error();
        // The bundle has to name the server before the sign-in object is built, because that
        // object asks for its configuration without waiting for a call: the refresh test sees one
        // such request before it has sent anything.
        useOpenApiHost(server->httpsHostPort());
        oauth = std::make_shared<HeronOAuth>(std::string(kCallsAppId), delegate);
        ASSERT_TRUE(oauth->appId);
    }
    void TearDown() override {
        // The sign-in object goes first, while the server it talks to is still running. In the
        // test whose delegate drops the object during delivery this pointer is already empty, and
        // resetting it again does nothing.
        oauth.reset();
        server->stop();
        // Anchors and log sink belong to the process, not to the fixture, so leaving them set
        // would carry over into whichever test runs next.
        platform::ServerTrust::setAdditionalSystemAnchors({});
        platform::setLogSink(nullptr);
    }

    // Makes the app's bundle name `hostPort` as the open-API host (one
    // "host:port" serves one scheme, so each form gets its listener).
    void useOpenApiHost(const std::string& hostPort) {
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {std::string("heron") + kCallsAppId});
        // The configuration host stays on the plain listener whatever the argument is. Only the
        // open-API host moves, so a test can point the calls at a dead port and leave the
        // configuration requests working.
        info.extraKeys[kOtterConfigHostInfoKey] = Value(server->hostPort());
        info.extraKeys[kOtterOpenApiHostInfoKey] = Value(hostPort);
        // Each call makes a new folder, sandbox1, sandbox2 and so on, so switching the host in the
        // middle of a test writes a fresh bundle and leaves the earlier one untouched.
        auto sandbox = platform::Sandbox::create((app.folder() / ("sandbox" + std::to_string(++sandboxes))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // Making the new sandbox current is what puts the switch into effect. Tests do this after
        // the sign-in object exists and expect its next call to go to the new host.
        platform::Sandbox::setCurrent(sandbox);
    }

    // All three values are needed for a valid token session: a token, an end date in the future
    // and an open id. Leaving out the open id or letting the date pass makes the calls return
    // false.
    void signInWithToken() {
        oauth->setAccessToken(std::string(kCallsToken));
        oauth->expirationDate = platform::Date::now().addingTimeInterval(3600);
        oauth->setOpenId(std::string(kCallsOpenId));
    }
    // Besides setting the two credentials this moves the open-API host to the plain listener,
    // since this form goes out over HTTP and the HTTPS port would not understand it.
    void signInWithSessionKey() {
        oauth->setUin(std::string(kUin));
        oauth->skey = kSkey;
        useOpenApiHost(server->hostPort());
    }

    OtterOpenApiRoutes& api() { return server->openApi(); }

    // Waits until the delegate has recorded the named callback. If it does not come, the failure
    // is reported with the name and null is returned, which is why callers assert on the pointer
    // before using it.
    const Recorder::Answer* waitForAnswer(const std::string& name) {
        EXPECT_TRUE(runUntil([&] { return delegate->find(name) != nullptr; })) << name;
        return delegate->find(name);
    }

    // Declared before the server and the sign-in object, so it is destroyed after them and its
    // folder outlasts everything that was set up inside it.
    testsupport::AppOnDevice app{"com.tovaran.seller", {std::string("heron") + kCallsAppId}};
    std::unique_ptr<OtterServer> server;
    // Created with the fixture, before SetUp, because the sign-in object takes it in its
    // constructor. The fixture keeps its own share, so the recorded answers can still be read
    // after the sign-in object has gone.
    std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
    std::shared_ptr<HeronOAuth> oauth;
    int sandboxes = 0;
};

// One row of the table: how the operation is called, what the server must
// see and which callback hears the answer.
struct Row {
    const char* path;
    const char* method;
    const char* answer;
    // Returns what the operation returns: true when the call was accepted and filed, false when it
    // was refused on the spot. It says nothing about the server's answer.
    std::function<bool(HeronOAuth&)> send;
    // A subset to look for, not the full parameter list: the common keys and the credentials are
    // checked separately, and rows without own keys leave it empty.
    std::map<std::string, std::string> sent;  // the record's own keys
};

// Thirteen operations, each building its record inside the lambda. That matters because a call
// leaves its credentials in the caller's record: one shared by both passes would bring the access
// token of the first into the session-key pass.
std::vector<Row> tableRows() {
    return {
        {"user/get_simple_userinfo", "GET", "getUserInfoResponse", [](HeronOAuth& o) { return o.getUserInfo(); }, {}},
        {"photo/list_album", "GET", "getListAlbumResponse", [](HeronOAuth& o) { return o.getListAlbum(); }, {}},
        {"photo/list_photo", "GET", "getListPhotoResponse",
         [](HeronOAuth& o) {
             auto record = HRListPhotoDic::dictionary();
             record->setParamAlbumid(std::string("V10aGn1"));
             return o.getListPhotoWithParams(record);
         },
         {{"albumid", "V10aGn1"}}},
        {"share/add_share", "POST", "addShareResponse",
         [](HeronOAuth& o) {
             auto record = HRAddShareDic::dictionary();
             record->setParamTitle(std::string("小店上新"));
             // The address contains "?", "=" and "&" on purpose. Were it written into the form
             // unescaped, "&x=2" would end the value early and the server would see a separate key
             // x instead of the whole text.
             record->setParamUrl(std::string("http://127.0.0.1/shop?id=1&x=2"));
             return o.addShareWithParams(record);
         },
         {{"title", "小店上新"}, {"url", "http://127.0.0.1/shop?id=1&x=2"}}},
        {"photo/upload_pic", "POST", "uploadPicResponse",
         [](HeronOAuth& o) {
             auto record = HRUploadPicDic::dictionary();
             record->setParamTitle(std::string("p1"));
             // The picture does not appear among the expected keys, since those are compared as
             // text. Its effect on the body, the multipart content type, is checked in the upload
             // test.
             record->setParamPicture(picture());
             return o.uploadPicWithParams(record);
         },
         {{"title", "p1"}}},
        {"photo/add_album", "POST", "addAlbumResponse",
         [](HeronOAuth& o) {
             auto record = HRAddAlbumDic::dictionary();
             record->setParamAlbumname(std::string("旅行"));
             return o.addAlbumWithParams(record);
         },
         {{"albumname", "旅行"}}},
        {"blog/add_one_blog", "POST", "addOneBlogResponse",
         [](HeronOAuth& o) {
             auto record = HRAddOneBlogDic::dictionary();
             record->setParamTitle(std::string("t"));
             // As with the shared address, "a=b&c" arrives whole only if the body is escaped;
             // otherwise it would split into content "a=b" and a key named c.
             record->setParamContent(std::string("a=b&c"));
             return o.addOneBlogWithParams(record);
         },
         {{"title", "t"}, {"content", "a=b&c"}}},
        {"user/check_page_fans", "GET", "checkPageFansResponse",
         [](HeronOAuth& o) {
             auto record = HRCheckPageFansDic::dictionary();
             record->setParamPage_id(std::string("973751369"));
             return o.checkPageFansWithParams(record);
         },
         {{"page_id", "973751369"}}},
        {"murmur/add_topic", "POST", "addTopicResponse",
         [](HeronOAuth& o) {
             auto record = HRAddTopicDic::dictionary();
             // Chinese text checks that the value survives encoding on the client and decoding on
             // the server byte for byte.
             record->setParamCon(std::string("你好"));
             return o.addTopicWithParams(record);
         },
         {{"con", "你好"}}},
        {"user/get_vip_info", "GET", "getVipInfoResponse", [](HeronOAuth& o) { return o.getVipInfo(); }, {}},
        {"user/get_vip_rich_info", "GET", "getVipRichInfoResponse", [](HeronOAuth& o) { return o.getVipRichInfo(); },
         {}},
        {"friends/match_nick_tips_hblog", "GET", "matchNickTipsResponse",
         [](HeronOAuth& o) {
             auto record = HRMatchNickTipsDic::dictionary();
             record->setParamMatch(std::string("xiao"));
             record->setParamReqnum(std::string("5"));
             return o.matchNickTips(record);
         },
         {{"match", "xiao"}, {"reqnum", "5"}}},
        {"friends/get_intimate_friends_hblog", "GET", "getIntimateFriendsResponse",
         [](HeronOAuth& o) {
             auto record = HRGetIntimateFriendsDic::dictionary();
             record->setParamReqnum(std::string("10"));
             return o.getIntimateFriends(record);
         },
         {{"reqnum", "10"}}},
    };
}

// Every row in both forms, as the server saw it.
TEST_F(HeronOpenApiCallsTest, EveryCallReachesTheServerInBothForms) {
    // Token first, session key second, on one and the same object. The second pass thus starts
    // after a token sign-in and still expects neither access_token in the parameters nor the HTTPS
    // listener to be used.
    for (const bool sessionKey : {false, true}) {
        if (sessionKey)
            signInWithSessionKey();
        else
            signInWithToken();
        for (const Row& row : tableRows()) {
            SCOPED_TRACE(std::string(row.path) + (sessionKey ? " (session key)" : " (token)"));
            // Both logs are emptied for each row, so that the counts of one below speak about this
            // call alone and find() cannot return an answer from an earlier pass.
            api().clear();
            delegate->answers.clear();
            ASSERT_TRUE(row.send(*oauth));
            // The call is filed before the operation returns, and its answer is not delivered
            // inside it. An empty table here would mean that nothing keeps the call, or that it
            // had already finished.
            EXPECT_EQ(oauth->apiRequests.size(), 1u);
            const auto* answer = waitForAnswer(row.answer);
            ASSERT_TRUE(answer);
            EXPECT_EQ(delegate->answers.size(), 1u);
            // By the time the callback has been heard the entry is gone, so a finished call does
            // not pile up in the table.
            EXPECT_TRUE(oauth->apiRequests.empty());
            // Two codes are in play: retCode tells whether the transfer worked, while "ret" in the
            // JSON is the server's verdict. Here both are 0, but later tests have retCode 0 beside
            // a failing "ret".
            EXPECT_EQ(answer->response->retCode, 0);
            ASSERT_TRUE(answer->response->jsonResponse);
            EXPECT_EQ((*answer->response->jsonResponse)["ret"], Value(0));

            const auto calls = api().calls();
            ASSERT_EQ(calls.size(), 1u);
            const auto& call = calls[0];
            EXPECT_EQ(call.apiPath, row.path);
            EXPECT_EQ(call.method, row.method);
            EXPECT_EQ(call.sessionKey, sessionKey);
            // The scheme follows from the form: token calls must have come through the HTTPS
            // listener, session-key calls through the plain one.
            EXPECT_EQ(call.https, !sessionKey);
            EXPECT_EQ(call.ret, 0);
            // GET carries everything in the query, POST in the body.
            EXPECT_EQ(call.form.empty(), std::string(row.method) == "GET");
            EXPECT_EQ(call.query.empty(), std::string(row.method) == "POST");
            const auto& params = call.params;
            // A missing key reads as "(none)" rather than throwing, so the same helper can assert
            // that a credential was not sent, and a failure message shows which key was absent.
            auto value = [&](const std::string& key) { return params.count(key) ? params.at(key) : "(none)"; };
            EXPECT_EQ(value("format"), "json");
            EXPECT_EQ(value("oauth_consumer_key"), kCallsAppId);
            for (const auto& [key, sent] : row.sent) EXPECT_EQ(value(key), sent) << key;
            if (sessionKey) {
                EXPECT_EQ(value("skey"), kSkey);
                EXPECT_EQ(value("uin"), kUin);
                EXPECT_EQ(value("access_token"), "(none)");
                // The header repeats both credentials under two names each, in a fixed order and
                // with a semicolon after the last pair:
                // "_uin=10001;_oskey=@Kx9Qw2Lp;uin=10001;skey=@Kx9Qw2Lp;". The comparison is
                // exact, so the key has to go out unescaped and without spaces between the pairs.
                EXPECT_EQ(call.cookie, std::string("_uin=10001;_oskey=") + kSkey + ";uin=10001;skey=" + kSkey + ";");
            } else {
                EXPECT_EQ(value("access_token"), kCallsToken);
                EXPECT_EQ(value("openid"), kCallsOpenId);
                EXPECT_EQ(value("skey"), "(none)");
                EXPECT_EQ(call.cookie, "");
            }
        }
    }
}

// The last key of the table: only the rows that say so convert the server's
// "ret" of a successful answer; the others forward the record as built.
TEST_F(HeronOpenApiCallsTest, OnlyTheMarkedRowsConvertTheServerCode) {
    signInWithToken();
    // The first three rows convert, the two for list_album do not. Code 100014 appears on both
    // sides: for get_vip_rich_info it becomes detail code 3 with a message, for list_album the
    // detail stays 0 and there is no message. The match_nick_tips row also passes a null record,
    // which the operation accepts.
    const struct {
        const char* path;
        std::function<bool(HeronOAuth&)> send;
        const char* answer;
        int ret;
        int32_t detailRetCode;
        std::optional<std::string> errorMsg;
    } cases[] = {
        {"user/get_vip_info", [](HeronOAuth& o) { return o.getVipInfo(); }, "getVipInfoResponse", 0, 0, "操作成功"},
        {"user/get_vip_rich_info", [](HeronOAuth& o) { return o.getVipRichInfo(); }, "getVipRichInfoResponse", 100014,
         3, "请重新登录"},
        {"friends/match_nick_tips_hblog", [](HeronOAuth& o) { return o.matchNickTips(nullptr); },
         "matchNickTipsResponse", 100001, 8, "传入参数有误"},
        {"photo/list_album", [](HeronOAuth& o) { return o.getListAlbum(); }, "getListAlbumResponse", 0, 0,
         std::nullopt},
        {"photo/list_album", [](HeronOAuth& o) { return o.getListAlbum(); }, "getListAlbumResponse", 100014, 0,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " ret " + std::to_string(c.ret));
        delegate->answers.clear();
        // Set for each case before sending, because the code stays with the path: the second
        // list_album case has to replace the 0 that the first one left there.
        api().setRet(c.path, c.ret);
        ASSERT_TRUE(c.send(*oauth));
        const auto* answer = waitForAnswer(c.answer);
        ASSERT_TRUE(answer);
        // Stays 0 even when the server answers with an error, because the transfer itself went
        // through. Callers have to look at detailRetCode or at "ret" to see the refusal.
        EXPECT_EQ(answer->response->retCode, 0);
        EXPECT_EQ(answer->response->detailRetCode, c.detailRetCode);
        EXPECT_EQ(answer->response->errorMsg, c.errorMsg);
        // Conversion adds fields to the record and leaves the parsed answer alone: the server's
        // own number is still there, for instance 100001 beside detail code 8.
        EXPECT_EQ((*answer->response->jsonResponse)["ret"], Value(c.ret));
    }
}

// A transfer failure reaches the delegate as a record with retCode 1, also
// on a converting row, which leaves it as it is.
TEST_F(HeronOpenApiCallsTest, AFailedTransferIsForwardedUnconverted) {
    signInWithToken();
    useOpenApiHost("127.0.0.1:1");  // nothing listens there
    // The call is accepted although the host is dead, since connecting happens later; the failure
    // comes only through the callback.
    ASSERT_TRUE(oauth->getVipInfo());
    const auto* answer = waitForAnswer("getVipInfoResponse");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->response->retCode, 1);
    // Compare with the converting rows above, where a refused get_vip_rich_info gives detail code
    // 3. Without an answer from the server there is no "ret" to convert, so the detail stays 0
    // while errorMsg is filled.
    EXPECT_EQ(answer->response->detailRetCode, 0);
    EXPECT_TRUE(answer->response->errorMsg);
    EXPECT_TRUE(oauth->apiRequests.empty());
}

// The API report refreshes the SDK's configuration when it is due: only the
// rows that report ask the configuration host again.
TEST_F(HeronOpenApiCallsTest, TheReportingRowsRefreshTheConfiguration) {
    // The sign-in object already exists when the clock is swapped. Starting the manual clock at
    // the present moment keeps its first configuration request from looking old or ahead of time.
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::now());
    platform::Clock::setCurrent(clock);
    signInWithToken();
    // The usual hour would run out in the first round. Five rounds of 25 hours add up to 450,000
    // seconds, so a session of a million seconds is still valid in the last one.
    oauth->expirationDate = clock->now().addingTimeInterval(1e6);
    const auto policy = std::string(devserver::kOtterPolicyPath);
    // The object fetches the configuration once by itself. Waiting for that hit gives the rounds a
    // known starting count of 1.
    ASSERT_TRUE(runUntil([&] { return server->hitCount(policy) == 1; }));

    const struct {
        const char* answer;
        std::function<bool(HeronOAuth&)> send;
        bool reports;
    } cases[] = {
        {"getListAlbumResponse", [](HeronOAuth& o) { return o.getListAlbum(); }, false},
        {"addShareResponse", [](HeronOAuth& o) { return o.addShareWithParams(HRAddShareDic::dictionary()); }, true},
        {"getVipInfoResponse", [](HeronOAuth& o) { return o.getVipInfo(); }, false},
        {"uploadPicResponse", [](HeronOAuth& o) { return o.uploadPicWithParams(HRUploadPicDic::dictionary()); }, true},
        {"addTopicResponse", [](HeronOAuth& o) { return o.addTopicWithParams(HRAddTopicDic::dictionary()); }, true},
    };
    // The running total of configuration requests. Over the five rows it goes 1, 2, 2, 3, 4: it
    // rises for add_share, upload_pic and add_topic and stands still for the other two.
    size_t expected = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // A day and more later, the configuration is due again.
        clock->advance(25 * 3600);
        // A row that does not report leaves the configuration overdue, so the reporting row after
        // it still causes one refresh, not one for each day missed.
        ASSERT_TRUE(c.send(*oauth));
        ASSERT_TRUE(waitForAnswer(c.answer));
        if (c.reports) ++expected;
        ASSERT_TRUE(runUntil([&] { return server->hitCount(policy) >= expected; }));
        // Every report's refresh has been answered before the next round.
        ASSERT_TRUE(runUntil([&] { return server->hitCount(devserver::kOtterLimitPath) == expected; }));
        EXPECT_EQ(server->hitCount(policy), expected);
    }
    // The clock is process-wide too, and TearDown does not touch it, so the real one is put back
    // here.
    platform::Clock::setCurrent(nullptr);
}

// "ret" 100030: the sign-in object asks its session delegate whether to
// deliver the answer (incremental authorisation), with the API's name.
TEST_F(HeronOpenApiCallsTest, AMissingPermissionAsksForIncrementalAuthorisation) {
    signInWithToken();
    api().setRet("photo/list_album", devserver::kOpenApiRetNeedsPermission);

    // Refused: the call is dropped unanswered.
    delegate->allowIncrAuth = false;
    ASSERT_TRUE(oauth->getListAlbum());
    // A refused call gives no answer to wait for, so the recorded question serves as the sign that
    // the reply has been processed.
    ASSERT_TRUE(runUntil([&] { return !delegate->incrAuthAsked.empty(); }));
    // The permission is named by the last part of the path: "photo/list_album" is asked for as
    // "list_album", and it is the only entry in the list.
    EXPECT_EQ(delegate->incrAuthAsked[0], std::vector<std::string>{"list_album"});
    EXPECT_TRUE(oauth->apiRequests.empty());

    // Allowed: the answer is delivered as it came.
    delegate->allowIncrAuth = true;
    ASSERT_TRUE(oauth->getListAlbum());
    const auto* answer = waitForAnswer("getListAlbumResponse");
    ASSERT_TRUE(answer);
    // The question is put again for each reply; neither the earlier refusal nor the new consent is
    // remembered between calls.
    EXPECT_EQ(delegate->incrAuthAsked.size(), 2u);
    EXPECT_EQ((*answer->response->jsonResponse)["ret"], Value(devserver::kOpenApiRetNeedsPermission));
    // Counted over both calls, because the answers were not cleared in between: the single entry
    // belongs to the allowed call, so the refused one left nothing behind.
    EXPECT_EQ(delegate->answers.size(), 1u);
    EXPECT_TRUE(oauth->apiRequests.empty());
}

TEST_F(HeronOpenApiCallsTest, CancelledCallsAreDroppedAndTellNobody) {
    signInWithToken();
    // By key: the call loses its target and leaves the table; its record is
    // detached.
    auto record = HRListPhotoDic::dictionary();
    ASSERT_TRUE(oauth->getListPhotoWithParams(record));
    ASSERT_EQ(oauth->apiRequests.size(), 1u);
    const std::string key = oauth->apiRequests.begin()->first;
    // A weak pointer, so that the test does not keep the call alive itself and can see whether
    // cancelling really releases it.
    std::weak_ptr<APIBase> cancelled = oauth->apiRequests.begin()->second;
    // Neither a missing key nor one that is not in the table may disturb other calls: the entry
    // filed above has to be there still.
    oauth->cancelWithRequestKey(std::nullopt);
    oauth->deleteAPIRequestBySeq("1");
    EXPECT_EQ(oauth->apiRequests.size(), 1u);
    oauth->cancelWithRequestKey(key);
    EXPECT_TRUE(oauth->apiRequests.empty());
    // The table holds the last owner of an unfinished call, so taking it out there destroys it at
    // once, with its request still under way.
    EXPECT_TRUE(cancelled.expired());

    // By the caller's object.
    auto userData = std::make_shared<int>(7);
    auto withUserData = HRCheckPageFansDic::dictionary();
    withUserData->setParamUserData(userData);
    ASSERT_TRUE(oauth->checkPageFansWithParams(withUserData));
    // The match is by identity, not by value: another object that also holds 7 cancels nothing and
    // gives false. Only the pointer that was put into the record finds the call.
    EXPECT_FALSE(oauth->cancel(std::make_shared<int>(7)));
    EXPECT_TRUE(oauth->cancel(userData));
    EXPECT_TRUE(oauth->apiRequests.empty());
    // A second cancel with the same object finds no call any more and says so with false, so
    // callers can tell whether anything was stopped.
    EXPECT_FALSE(oauth->cancel(userData));

    // Deleted: filed no more, the answer still arrives.
    ASSERT_TRUE(oauth->getVipInfo());
    oauth->deleteAPIRequestBySeq(oauth->apiRequests.begin()->first);
    EXPECT_TRUE(oauth->apiRequests.empty());

    // A later call's answer arrives; the cancelled ones never do.
    ASSERT_TRUE(oauth->getListAlbum());
    // This answer also marks the time: it was asked for after the cancellations, so once it is in,
    // the two checks below look at a delegate that has already been hearing answers.
    ASSERT_TRUE(waitForAnswer("getListAlbumResponse"));
    EXPECT_FALSE(delegate->find("getListPhotoResponse"));
    EXPECT_FALSE(delegate->find("checkPageFansResponse"));
}

TEST_F(HeronOpenApiCallsTest, WithoutAValidSessionNothingIsSent) {
    const struct {
        const char* name;
        std::function<void()> prepare;
    } sessions[] = {
        {"nothing", [] {}},
        {"token without open id",
         [&] {
             oauth->setAccessToken(std::string(kCallsToken));
             oauth->expirationDate = platform::Date::now().addingTimeInterval(3600);
         }},
        {"expired token",
         [&] {
             signInWithToken();
             oauth->expirationDate = platform::Date::now().addingTimeInterval(-1);
         }},
        {"open id alone",
         [&] {
             oauth->setAccessToken(std::nullopt);
             oauth->setOpenId(std::string(kCallsOpenId));
         }},
    };
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.name);
        session.prepare();
        for (const Row& row : tableRows()) EXPECT_FALSE(row.send(*oauth)) << row.path;
        // The SDK's own nick-name request is refused too, and stays pending.
        oauth->userGetUserInfo = false;
        EXPECT_FALSE(oauth->getUserInfo());
        EXPECT_FALSE(oauth->userGetUserInfo);
        oauth->userGetUserInfo = true;
    }
    EXPECT_TRUE(oauth->apiRequests.empty());
    // The configuration requests are all the server saw.
    for (const auto& request : server->requests()) EXPECT_EQ(request.path.find("/api/"), std::string::npos);
    EXPECT_TRUE(api().calls().empty());
}

// What the call adds stays in the caller's record; the upload's progress and
// the caller's object reach the session delegate.
TEST_F(HeronOpenApiCallsTest, AnUploadLeavesItsKeysInTheRecordAndReportsProgress) {
    signInWithToken();
    auto userData = std::make_shared<int>(3);
    auto record = HRUploadPicDic::dictionary();
    record->setParamTitle(std::string("p1"));
    record->setParamPicture(picture());
    record->setParamUserData(userData);
    ASSERT_TRUE(oauth->uploadPicWithParams(record));

    // Reads a key as text from a record whose values can have several types. A missing key and a
    // value of another type both give "(none)", so a wrong type shows up as a failed comparison
    // and not as an exception.
    auto text = [&](const char* key) -> std::string {
        const auto* value = record->objectForKey(key);
        const auto* held = value ? std::get_if<std::string>(value) : nullptr;
        return held ? *held : "(none)";
    };
    // Checked right after sending, before any answer: the common keys and the credentials are
    // written into the caller's own record, not into a copy. Reusing a record therefore carries
    // them along.
    EXPECT_EQ(text("format"), "json");
    EXPECT_EQ(text("oauth_consumer_key"), kCallsAppId);
    EXPECT_EQ(text("access_token"), kCallsToken);
    EXPECT_EQ(text("openid"), kCallsOpenId);
    EXPECT_EQ(text("title"), "p1");
    // The call took the caller's object out into its own user data.
    EXPECT_EQ(record->objectForKey("userData"), nullptr);

    const auto* answer = waitForAnswer("uploadPicResponse");
    ASSERT_TRUE(answer);
    // The cast has to name shared_ptr<void>, the type the object is held as; asking for
    // shared_ptr<int> would throw. Comparing the pointers then proves that it is the same object
    // and not an equal one.
    EXPECT_EQ(std::any_cast<std::shared_ptr<void>>(answer->response->userData), userData);
    ASSERT_FALSE(delegate->progress.empty());
    // The last report is the one that counts: its total matching the expected size means the whole
    // body was handed over. How many reports come before it depends on the transfer, so only their
    // existence is required.
    const auto& last = delegate->progress.back();
    EXPECT_GT(last.total, 0);
    EXPECT_EQ(last.total, last.expected);
    EXPECT_EQ(std::any_cast<std::shared_ptr<void>>(last.userData), userData);
    const auto calls = api().calls();
    ASSERT_EQ(calls.size(), 1u);
    // The picture makes this a multipart body. Only the start is compared, because the header goes
    // on with a boundary that is not fixed.
    EXPECT_TRUE(calls[0].contentType.starts_with("multipart/form-data")) << calls[0].contentType;
    EXPECT_EQ(calls[0].form.at("title"), "p1");
}

// End to end: a signed-in object asks for the user's information; the
// delegate gets the nick name, which the object keeps.
TEST_F(HeronOpenApiCallsTest, GetUserInfoKeepsTheNickName) {
    signInWithToken();
    ASSERT_TRUE(oauth->getUserInfo());
    const auto* answer = waitForAnswer("getUserInfoResponse");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer->response->jsonResponse)["nickname"], Value("开发者小欧"));
    // The delegate receives the parsed answer, and the object keeps the name for itself as well;
    // both have to hold once the callback has been heard.
    EXPECT_EQ(oauth->userNick, "开发者小欧");

    // Escapes of the platform are undone; a failed answer keeps the nick.
    const struct {
        std::string body;
        std::optional<std::string> nick;
    } cases[] = {
        {R"({"ret":0,"nickname":"a&lt;b&gt; &quot;c&quot; &#39;d&#39; \\n"})", "a<b> \"c\" 'd' \n"},
        {R"({"ret":0,"nickname":7})", "a<b> \"c\" 'd' \n"},
        {"not json", "a<b> \"c\" 'd' \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        delegate->answers.clear();
        api().setReplyBody("user/get_simple_userinfo", c.body);
        ASSERT_TRUE(oauth->getUserInfo());
        // Even the body that is not JSON leads to a callback; it is only the stored name that
        // stays unchanged.
        ASSERT_TRUE(waitForAnswer("getUserInfoResponse"));
        EXPECT_EQ(oauth->userNick, c.nick);
    }
}

// The SDK's own request for the nick name (userGetUserInfo cleared) keeps it
// without telling the delegate.
TEST_F(HeronOpenApiCallsTest, TheSDKsOwnUserInfoRequestTellsOnlyTheWindowManager) {
    signInWithSessionKey();
    for (const bool withKit : {false, true}) {
        SCOPED_TRACE(withKit ? "with window manager" : "without window manager");
        // Emptied in each pass, so the name found at the end must come from this request and not
        // from the pass before.
        oauth->userNick.reset();
        // The first pass runs without this object, so keeping the name must not depend on it; the
        // second repeats the same checks with it in place.
        if (withKit) oauth->hrUiKit = std::make_shared<HRUiKit>(oauth->appId);
        oauth->userGetUserInfo = false;
        const size_t before = api().calls().size();
        ASSERT_TRUE(oauth->getUserInfo());
        // The flag is back to true as soon as the call is accepted, not when the answer comes, so
        // a getUserInfo by the app right afterwards counts as the app's own again.
        EXPECT_TRUE(oauth->userGetUserInfo);
        // With no callback to wait for, the emptied table is the sign that the answer has been
        // handled.
        ASSERT_TRUE(runUntil([&] { return oauth->apiRequests.empty(); }));
        EXPECT_EQ(api().calls().size(), before + 1);
        EXPECT_EQ(oauth->userNick, "开发者小欧");
        EXPECT_TRUE(delegate->answers.empty());
    }
}

// A delegate without the callback hears nothing; the call is dropped all
// the same.
TEST_F(HeronOpenApiCallsTest, ADelegateWithoutTheCallbackHearsNothing) {
    signInWithToken();
    delegate->responds = false;
    ASSERT_TRUE(oauth->getVipInfo());
    ASSERT_TRUE(oauth->getListAlbum());
    // Both conditions are needed: the count shows that the two requests really reached the server,
    // and the empty table that their answers were dealt with, which the missing callbacks would
    // otherwise have shown.
    ASSERT_TRUE(runUntil([&] { return api().calls().size() == 2 && oauth->apiRequests.empty(); }));
    EXPECT_TRUE(delegate->answers.empty());
}

// The table drops a call while the call delivers its answer: the call and its
// request live on until the delivery returns, and so does the sign-in object
// when the delegate lets it go.
TEST_F(HeronOpenApiCallsTest, ACallOutlivesItsDeliveryEvenWhenTheDelegateLetsEverythingGo) {
    signInWithToken();
    ASSERT_TRUE(oauth->getListAlbum());
    // Weak pointers to the call, its request and the sign-in object watch their lifetimes without
    // prolonging them; a strong one here would defeat the checks.
    std::weak_ptr<APIBase> call = oauth->apiRequests.begin()->second;
    std::weak_ptr<HeronRequest> request = call.lock()->request();
    std::weak_ptr<HeronOAuth> signIn = oauth;
    bool checked = false;
    // Runs inside the delivery, below the frames of the call and the sign-in object. The table has
    // already dropped the call, yet call and request must still exist. Resetting the fixture's
    // pointer then removes the test's own share of the sign-in object while its code is still on
    // the stack.
    delegate->onAnswer = [&] {
        EXPECT_TRUE(oauth->apiRequests.empty());
        EXPECT_FALSE(call.expired());
        EXPECT_FALSE(request.expired());
        oauth.reset();  // the page container goes away
        checked = true;
    };
    ASSERT_TRUE(waitForAnswer("getListAlbumResponse"));
    // Shows that the hook really ran; without it, the checks inside could be skipped unnoticed.
    EXPECT_TRUE(checked);
    // Once the delivery has returned, sign-in object and call are both gone. If either still
    // existed, something would be holding on to it, such as a cycle between the two.
    EXPECT_TRUE(signIn.expired());
    EXPECT_TRUE(call.expired());
}

// --- The open id of a web sign-in -------------------------------------------------

// The open id fetch and raw requests against a loopback HTTPS server that
// answers "/oauth2.0/m_me" as scripted.
class HeronOpenIdTest : public HeronOpenApiCallsTest {
protected:
    void SetUp() override {
        HeronOpenApiCallsTest::SetUp();
        // The handler reads the scripted body when a request comes in, so a test can change the
        // answer between requests without a new route. The lock is shared with setBody because the
        // server's side and the test's side both use the text.
        openId.route("GET", "/oauth2.0/m_me", [this](const TestServer::Request&) {
            std::lock_guard lock(mutex);
            return TestServer::Response{.body = body};
        });
        openId.start();
        // The port is known only after the start, so the bundle is rewritten last. The
        // configuration still goes to the Otter server of the base fixture.
        useOpenApiHost("127.0.0.1:" + std::to_string(openId.port()));
    }
    void setBody(std::string text) {
        std::lock_guard lock(mutex);
        body = std::move(text);
    }

    TestServer openId = TestServer::https(testsupport::TestCertificates::shared());
    std::mutex mutex;
    std::string body;
};

TEST_F(HeronOpenIdTest, TheFetchNeedsASessionAndASerial) {
    EXPECT_FALSE(oauth->getOpenId(std::string("12")));  // no session
    oauth->setAccessToken(std::string(kCallsToken));
    oauth->expirationDate = platform::Date::now().addingTimeInterval(3600);
    // None of these gives a usable number: a missing or empty text, "abc" and zero itself are
    // refused, and " 0x1" reads as 0 because reading stops at the x.
    for (const auto& serial : std::vector<std::optional<std::string>>{std::nullopt, "0", "", "abc", " 0x1"})
        EXPECT_FALSE(oauth->getOpenId(serial)) << serial.value_or("(none)");
    // The refusals happen before anything is sent, the one without a session as well as those for
    // the serial.
    EXPECT_EQ(openId.requestCount(), 0u);

    // " 12abc" reads as 12, as the platform reads a number from a text.
    setBody(R"(callback( {"client_id":"1187430265","openid":"OPENID12"} );)");
    auto waiter = std::make_shared<Waiter>();
    // Filed under "12", although the serial passed below is " 12abc". The waiter is found only
    // because the number read from the text, not the text itself, is used as the key.
    oauth->loginDict["12"] = {waiter, nullptr};
    ASSERT_TRUE(oauth->getOpenId(std::string(" 12abc")));
    ASSERT_TRUE(runUntil([&] { return waiter->logins == 1; }));
    ASSERT_EQ(openId.requestCount(), 1u);
    const auto request = openId.requests()[0];
    EXPECT_EQ(request.queryValue("format"), "json");
    EXPECT_EQ(request.queryValue("oauth_consumer_key"), kCallsAppId);
    EXPECT_EQ(request.queryValue("access_token"), kCallsToken);
    // Without an open id none is sent.
    EXPECT_FALSE(request.hasHeader("Cookie"));
    // The token session has no open id yet; it is what this request is fetching. The check on the
    // raw query also rules out an empty "openid=" being sent.
    EXPECT_EQ(request.query.find("openid="), std::string::npos);
    EXPECT_EQ(oauth->openId(), "OPENID12");
    EXPECT_TRUE(oauth->loginDict.empty());
    EXPECT_TRUE(oauth->apiRequests.empty());
}

TEST_F(HeronOpenIdTest, TheAnswerTellsTheWaitingSignIn) {
    signInWithToken();
    // Three outcomes: a non-empty text as open id signs in, with or without the callback wrapper;
    // an object without one reports a failure that is not a cancellation; anything that is not an
    // object tells nobody. In the last two the open id already held stays.
    const struct {
        const char* body;
        int logins;
        std::vector<bool> notLogins;
        std::optional<std::string> openId;
    } cases[] = {
        {R"(callback( {"client_id":"1187430265","openid":"OPENID1"} );)", 1, {}, "OPENID1"},
        {R"({"client_id":"1187430265","openid":"OPENID2"})", 1, {}, "OPENID2"},
        {R"(callback( {"client_id":"1187430265"} );)", 0, {false}, kCallsOpenId},
        {R"(callback( {"openid":""} );)", 0, {false}, kCallsOpenId},
        {R"(callback( {"openid":42} );)", 0, {false}, kCallsOpenId},
        {R"(callback( {"error":100016,"error_description":"token invalid"} );)", 0, {false}, kCallsOpenId},
        // No keys: nobody is told, but the sign-in stops waiting.
        {R"(callback( [1] );)", 0, {}, kCallsOpenId},
        {"callback", 0, {}, kCallsOpenId},
        {"", 0, {}, kCallsOpenId},
    };
    int serial = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Put back before each case, since a successful one replaces it; otherwise a later failure
        // would be compared with "OPENID2" rather than with the known value.
        oauth->setOpenId(std::string(kCallsOpenId));
        setBody(c.body);
        // The serials run from 101 upwards, a new one for each case, so an entry left behind by
        // one case could not be mistaken for the next one's.
        const std::string key = std::to_string(++serial);
        // The waiter is owned by the table alone, as a repeated sign-in's is.
        auto waiter = std::make_shared<Waiter>();
        std::weak_ptr<Waiter> watch = waiter;
        oauth->loginDict[key] = {{}, waiter};
        waiter.reset();
        const size_t before = openId.requestCount();
        ASSERT_TRUE(oauth->getOpenId(key));
        // Waiting for the entry to disappear works for all outcomes, including those in which the
        // waiter is told nothing.
        ASSERT_TRUE(runUntil([&] { return !oauth->loginDict.count(key); }));
        EXPECT_EQ(openId.requestCount(), before + 1);
        // With the entry gone nothing owns the waiter any more. Had the call or its request kept a
        // share, it would still be alive here.
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(oauth->openId(), c.openId);
        EXPECT_TRUE(oauth->apiRequests.empty());
    }
    // The waiters' answers, through a waiter the test keeps.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        setBody(c.body);
        auto waiter = std::make_shared<Waiter>();
        // One serial is enough in this round, because each case waits until its entry has been
        // removed before the next one files its own.
        oauth->loginDict["7"] = {waiter, nullptr};
        ASSERT_TRUE(oauth->getOpenId(std::string("7")));
        ASSERT_TRUE(runUntil([&] { return !oauth->loginDict.count("7"); }));
        EXPECT_EQ(waiter->logins, c.logins);
        EXPECT_EQ(waiter->notLogins, c.notLogins);
    }
}

// A raw request answered to the sign-in object: only an answer naming the
// user signs in; an error body, wrapped or not, does not.
TEST_F(HeronOpenIdTest, ARawRequestSignsInOnlyWithAnOpenId) {
    signInWithToken();
    const struct {
        const char* body;
        bool login;
        std::optional<std::string> openId;
    } cases[] = {
        {R"(callback( {"client_id":"1187430265","openid":"OPENID5"} );)", true, "OPENID5"},
        {R"(callback( {"error":100016,"error_description":"token invalid"} );)", false, kCallsOpenId},
        {R"(callback( {"client_id":"1187430265","openid":""} );)", false, kCallsOpenId},
        {R"(callback( [] );)", false, kCallsOpenId},
        {"callback(x);", false, kCallsOpenId},
        {"", false, kCallsOpenId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        oauth->setOpenId(std::string(kCallsOpenId));
        delegate->logins = 0;
        delegate->notLogins.clear();
        setBody(c.body);
        HeronParams params{{"access_token", std::string(kCallsToken)}};
        // The sign-in object is passed as the receiver of its own request, so the reply comes to
        // its didLoad. The outcome goes to the session delegate, not to a waiter, and unlike the
        // open id fetch an array or an unreadable body is reported as a failure here.
        oauth->requestWithGraphPath("m_me", params, oauth);
        ASSERT_TRUE(runUntil([&] { return delegate->logins + delegate->notLogins.size() > 0; }));
        EXPECT_EQ(delegate->logins, c.login ? 1 : 0);
        // A failure is reported exactly once and with "cancelled" false; a success must not leave
        // a failure beside it.
        EXPECT_EQ(delegate->notLogins, c.login ? std::vector<bool>{} : std::vector<bool>{false});
        EXPECT_EQ(oauth->openId(), c.openId);
    }
    // Bytes that are not UTF-8 are no answer either.
    delegate->notLogins.clear();
    // didLoad is called directly, with neither a request nor a server: "call" followed by 0xff and
    // 0xfe, two bytes that cannot occur in UTF-8. The text cannot be read, and that has to end as
    // a failed sign-in.
    oauth->didLoad(nullptr, std::nullopt, platform::Data{'c', 'a', 'l', 'l', 0xff, 0xfe});
    EXPECT_EQ(delegate->notLogins, std::vector<bool>{false});
}

// --- Text helpers ----------------------------------------------------------------------

TEST(HeronOAuthTextTest, TheCallbackWrapperIsStrippedWithinBounds) {
    // The wrapper counts as 13 units, ten in front ("callback( ") and three behind (" );"). From
    // "callback( 12 );" with 15 units the middle two remain. The closing part is cut by length and
    // not compared: "callback( 12 " has exactly 13 units and becomes empty.
    const struct {
        std::optional<std::string> text;
        std::optional<std::string> stripped;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"callback", "callback"},
        {"callback(", "callback("},
        // 12 units cannot hold the wrapper; 13 leave nothing between.
        {"callback(12)", "callback(12)"},
        {"callback( 12 ", ""},
        {"callback( 12 );", "12"},
        {R"(callback( {"openid":"A"} );)", R"({"openid":"A"})"},
        {R"(callback( {"n":"小欧😀"} );)", R"({"n":"小欧😀"})"},
        // Only a text that begins with the name is a wrapper.
        {R"( callback( {"a":1} );)", R"( callback( {"a":1} );)"},
        {R"({"callback":1})", R"({"callback":1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HeronOAuth::stripCallbackWrapper(c.text), c.stripped) << c.text.value_or("(none)");
    }
    // Any length from 0 to 40 of a wrapper-like text stays in bounds.
    std::string text = "callback";
    // The text grows by one letter a round, from 8 units in the first to 39 in the last. It begins
    // with the name throughout, so only its length decides what happens.
    for (int i = 0; i < 32; ++i, text += char('a' + i % 26)) {
        const auto stripped = HeronOAuth::stripCallbackWrapper(text);
        ASSERT_TRUE(stripped);
        // Below 13 units the text comes back unchanged, from there on it is 13 shorter: 12 stays
        // 12, 13 gives 0 and 20 gives 7. Subtracting without the first branch would wrap around,
        // as sizes are unsigned.
        EXPECT_EQ(stripped->size(), text.size() < 13 ? text.size() : text.size() - 13);
    }
}

TEST(HeronOAuthTextTest, JSONValueParsesObjectsAndArraysOnly) {
    // Single values such as 1 or "text" are valid JSON and are still refused, as is the unfinished
    // "{". An empty object counts as a result, so callers must tell "no value" from "nothing in
    // it".
    const struct {
        std::optional<std::string> text;
        std::optional<Value> value;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"{", std::nullopt},
        {"1", std::nullopt},
        {R"("text")", std::nullopt},
        {"{}", Value::dictionary({})},
        {R"({"openid":"A","n":[1,2]})", Value::dictionary({{"openid", "A"}, {"n", Value::array({1, 2})}})},
        {"[true]", Value::array({true})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        const auto value = HeronOAuth::JSONValue(c.text);
        EXPECT_EQ(value, c.value);
        // A parsed result has to be a container that can be changed in place, checked for objects
        // and arrays alike.
        if (value) EXPECT_TRUE(value->isMutableContainer());
    }
}

}  // namespace
