/*
 * Runs APIBase calls against a local test server and checks their life from numbering and
 * parameters through sending, retrying and decoding to delivery, cancellation and destruction. A
 * call is created with a target and a selector, filed by its owner under its sequence number, and
 * then opened with a URL. The request does not keep the call alive, so somebody has to hold it
 * until the answer arrives. Targets of two kinds appear: a plain owner that collects answers, and
 * a sign-in object that may also be asked for further permissions.
 */
#include "HeronOpenApi_IOS/Common/APIBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "platform/core/TextConversion.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

using namespace otter;

using platform::Value;
using testsupport::runUntil;
using testsupport::TestServer;

namespace {

// An owner of calls, as the configuration manager is: it files each call
// under its sequence number and drops it when the answer arrives.
class Owner : public APIBaseTarget {
public:
    // Holds the strong reference that keeps a call alive while its request is on the way, keyed by
    // the sequence number in decimal.
    std::map<std::string, std::shared_ptr<APIBase>> calls;
    std::vector<std::shared_ptr<APIResponse>> answers;

    // Erasing the entry may drop the last reference to the call that is delivering this very
    // answer, so delivery has to survive the loss of its owner's reference.
    void answered(const std::shared_ptr<APIResponse>& response) {
        calls.erase(std::to_string(response->seq));  // the call is still delivering
        answers.push_back(response);
    }
    // The call must be filed before it is opened: the answer looks it up by the same key, and
    // callers that discard the returned pointer rely on the map alone.
    std::shared_ptr<APIBase> file(std::shared_ptr<APIBase> call) {
        calls[std::to_string(call->seq)] = call;
        return call;
    }
};

// The sign-in object's side of a call.
class SignIn : public APIBaseSignInTarget {
public:
    // The reply given when a call asks for more permissions. Each case sets it before opening its
    // call.
    bool allow = true;
    std::vector<std::vector<std::string>> asked;
    std::vector<std::string> deleted;
    std::vector<std::shared_ptr<APIResponse>> answers;

    // Records the permission list of every question, so a case can check both whether it was asked
    // and for what.
    bool heronNeedPerformIncrAuth(const std::shared_ptr<HeronOAuth>& oauth,
                                  const std::vector<std::string>& permissions) override {
        EXPECT_EQ(oauth, nullptr);
        asked.push_back(permissions);
        return allow;
    }
    void deleteAPIRequestBySeq(const std::string& key) override { deleted.push_back(key); }
    void answered(const std::shared_ptr<APIResponse>& response) { answers.push_back(response); }
};

// Keeps only the latest totals and not the size of each step, so once a call is done they describe
// the finished upload.
class Progress : public APIBaseDelegate {
public:
    int64_t written = 0, expected = 0;
    void didSendBodyData(const std::shared_ptr<APIBase>&, int64_t, int64_t total, int64_t totalExpected) override {
        written = total;
        expected = totalExpected;
    }
    bool respondsToDidSendBodyData() const override { return true; }
};

class APIBaseTest : public ::testing::Test {
protected:
    // The server has to be running before a case asks it for a URL or opens a call.
    void SetUp() override { server.start(); }

    // The default call has no user data and reports to the fixture's owner, which already holds it
    // when this returns.
    std::shared_ptr<APIBase> makeCall(const std::string& method = "GET") {
        return owner->file(APIBase::create(owner, APIBase::makeSelector(&Owner::answered), method, std::any()));
    }
    // Counts all answers since the list was last cleared, not new ones. A case that makes several
    // calls therefore passes a running total, and the latest answer is returned. If the wait runs
    // out, the expectation fails and the result is null or an older answer.
    std::shared_ptr<APIResponse> waitForAnswer(size_t count = 1) {
        EXPECT_TRUE(runUntil([&] { return owner->answers.size() >= count; }));
        return owner->answers.empty() ? nullptr : owner->answers.back();
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"heron1187430265"}};
    TestServer server;
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
};

// The sequence counter is process-wide from the program's start, with no
// way back: each case of this suite runs in a process of its own (CTest), so
// this is the process's first call.
TOVARAN_EACH_CASE_APART(APIBaseSeqTest);

// Creating a call takes a number even if it is never opened. The two calls take 1001 and 1002, so
// getApiBaseSeq gives 1003 next. Any earlier call in the same process would shift all three.
TEST(APIBaseSeqTest, CallsAreNumberedFrom1001) {
    auto owner = std::make_shared<Owner>();
    auto first = APIBase::create(owner, nullptr, "GET", std::any());
    auto second = APIBase::create(owner, nullptr, "GET", std::any());
    EXPECT_EQ(first->seq, 1001);
    EXPECT_EQ(second->seq, 1002);
    EXPECT_EQ(APIBase::getApiBaseSeq(), 1003);
    EXPECT_EQ(first->needTriedCounts(), 1);
    EXPECT_EQ(first->hasTriedCounts, 0);
}

// The limit applies when the number is set, not when sending: 4 and 5 are both stored as 3. Zero
// is stored as given.
TEST(APIBaseCallTest, TriesAreCappedAtThree) {
    auto call = APIBase::create(nullptr, nullptr, "GET", std::any());
    const struct {
        int32_t given, stored;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 3}};
    for (const auto& c : cases) {
        call->setNeedTriedCounts(c.given);
        EXPECT_EQ(call->needTriedCounts(), c.stored) << c.given;
    }
}

// Slashes and white space at the end are dropped before the last component is taken, so
// "/photo/list_album//" gives "list_album". A text without any slash has no permission, and
// neither has one made up of separators alone.
TEST(APIBaseCallTest, PermissionIsTheLastPathComponent) {
    const struct {
        const char* url;
        std::optional<std::string> permission;
    } cases[] = {
        {"https://openapi.example/user/get_simple_userinfo", "get_simple_userinfo"},
        {"https://openapi.example/user/get_simple_userinfo/ \n", "get_simple_userinfo"},
        {"/photo/list_album//", "list_album"},
        {"get_simple_userinfo", std::nullopt},
        {" / \t/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(APIBase::parsePermissionFromURL(c.url), c.permission) << c.url;
}

// openUrl takes the parameters by reference and changes them: the "userData" entry moves out to
// the answer and must not reach the server, while the common values are added to the caller's own
// map.
TEST_F(APIBaseTest, SendsTheCommonQueryValuesAndTakesOutTheUserData) {
    server.route("GET", "/user/get_simple_userinfo", TestServer::Response{.body = R"({"ret":0,"nickname":"n"})"});
    auto call = makeCall();
    HeronParams params = {{"userData", std::any(std::string("mine"))}, {"a", std::string("1")},
                          {"sdkv", std::string("replaced")}};
    auto request = call->openUrl(server.url("/user/get_simple_userinfo"), "TOKEN", std::string(), "1187430265", params);
    EXPECT_EQ(request, call->request());
    // The try is counted when the request goes out, so the count is already 1 before the answer is
    // waited for.
    EXPECT_EQ(call->hasTriedCounts, 1);
    EXPECT_FALSE(params.contains("userData"));
    EXPECT_EQ(std::get<std::string>(params.at("format")), "json") << "the caller's parameters change in place";

    auto answer = waitForAnswer();
    ASSERT_TRUE(answer);
    // The owner has let go of the call by now. The local pointer keeps it alive, which is why its
    // number can still be read below.
    EXPECT_TRUE(owner->calls.empty());
    EXPECT_EQ(answer->retCode, 0);
    EXPECT_EQ(answer->seq, call->seq);
    EXPECT_EQ(std::any_cast<std::string>(answer->userData), "mine");
    EXPECT_EQ(answer->jsonResponse, (Value::Dictionary{{"ret", Value(0)}, {"nickname", Value("n")}}));
    EXPECT_EQ(answer->message, R"({"ret":0,"nickname":"n"})");

    ASSERT_EQ(server.requestCount(), 1u);
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.queryValue("a"), "1");
    EXPECT_EQ(seen.queryValue("format"), "json");
    EXPECT_EQ(seen.queryValue("oauth_consumer_key"), "1187430265");
    EXPECT_EQ(seen.queryValue("access_token"), "TOKEN");
    // Searched in the raw query because the following "&" proves that the item is there with
    // nothing after its "=". An empty openid is sent, whereas an absent one adds no item, as the
    // next case shows.
    EXPECT_NE(seen.query.find("openid=&"), std::string::npos) << "an empty openid is sent empty: " << seen.query;
    // The expected values come from the tool's own table, so the check follows along when an entry
    // is added there.
    for (const auto& [key, value] : HrApiTool::SDKInfo()) EXPECT_EQ(seen.queryValue(key), value.stringValue()) << key;
    EXPECT_EQ(seen.query.find("userData"), std::string::npos);
    EXPECT_FALSE(seen.hasHeader("Cookie"));
}

TEST_F(APIBaseTest, AbsentValuesAddNoEntriesAndTheSessionKeyFormSendsACookie) {
    server.route("*", "/api/photo/list_album", TestServer::Response{.body = R"({"ret":0})"});
    HeronParams params;
    // The temporary pointer is gone at the end of this statement, and the owner's map alone
    // carries the call through to its answer.
    makeCall()->openUrl(server.url("/api/photo/list_album"), std::nullopt, std::nullopt, std::nullopt, params);
    waitForAnswer(1);
    for (auto key : {"access_token", "openid", "oauth_consumer_key", "skey", "uin"})
        EXPECT_FALSE(params.contains(key)) << key;

    HeronParams keyed;
    // Here the session key comes first, then the uin, then the app id. The same two values must
    // turn up twice, as they are in the cookie and percent-encoded in the body, where "@" becomes
    // "%40".
    makeCall("POST")->openUrlBySkey(server.url("/api/photo/list_album"), "@SK", "o42", "100", keyed);
    waitForAnswer(2);
    ASSERT_EQ(server.requestCount(), 2u);
    const auto seen = server.requests()[1];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.header("Cookie"), "_uin=o42;_oskey=@SK;uin=o42;skey=@SK;");
    EXPECT_NE(seen.body.find("skey=%40SK"), std::string::npos) << seen.body;
    EXPECT_NE(seen.body.find("uin=o42"), std::string::npos) << seen.body;
    EXPECT_FALSE(keyed.contains("access_token"));
}

// Against a server that fails the first N sends: a call sends at most
// needTriedCounts times and delivers once.
TEST_F(APIBaseTest, FailedSendsAreRetriedWhileTriesRemain) {
    enum class Failure { dropped, errorBody, array };
    const struct {
        const char* name;
        Failure failure;
        int32_t tries, failures;
        size_t sends;
        int32_t retCode;
        std::string errorMsg;
    } cases[] = {
        {"one try, dropped", Failure::dropped, 1, 1, 1, 1, ""},
        {"two tries, one dropped", Failure::dropped, 2, 1, 2, 0, ""},
        {"two tries, all dropped", Failure::dropped, 2, 9, 2, 1, ""},
        {"five asked, three made", Failure::dropped, 5, 9, 3, 1, ""},
        {"three tries, two dropped", Failure::dropped, 3, 2, 3, 0, ""},
        // The error's own description: the platform's generic text of its domain and code.
        {"error bodies", Failure::errorBody, 2, 9, 2, 1, platform::Error(kHeronErrDomain, 5).localizedDescription()},
        {"arrays are sent again", Failure::array, 3, 2, 3, 0, ""},
        {"arrays until the tries end", Failure::array, 2, 9, 2, 1, "服务器返回内容不正确"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has a server of its own, so the request count belongs to that row alone.
        TestServer failing;
        std::atomic<int> seen{0};
        failing.route("GET", "/api", [&, c](const TestServer::Request&) {
            // The counter goes up before the comparison: with one failure the first send gives 1 >
            // 1, which is false, and the second gives 2 > 1 and is answered properly.
            if (++seen > c.failures) return TestServer::Response{.body = R"({"ret":0})"};
            switch (c.failure) {
                case Failure::dropped: return TestServer::Response{.closeWithoutAnswer = true};
                case Failure::errorBody: return TestServer::Response{.body = R"({"error_code":5})"};
                case Failure::array: return TestServer::Response{.body = "[]"};
            }
            return TestServer::Response{};
        });
        failing.start();
        // waitForAnswer counts from the start of the list, so an answer left from the previous row
        // would end the wait too early.
        owner->answers.clear();
        auto call = makeCall();
        call->setNeedTriedCounts(c.tries);
        HeronParams params = {{"n", std::string("1")}};
        call->openUrl(failing.url("/api"), "T", "O", "1", params);
        auto answer = waitForAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(failing.requestCount(), c.sends);
        EXPECT_EQ(call->hasTriedCounts, int32_t(c.sends));
        EXPECT_EQ(answer->retCode, c.retCode);
        if (!c.errorMsg.empty()) EXPECT_EQ(answer->errorMsg, c.errorMsg);
        // Each repeated send must carry the token again, not only the first one.
        for (const auto& request : failing.requests()) EXPECT_EQ(request.queryValue("access_token"), "T");
        // Exactly one answer, however many sends.
        failing.stop();
        EXPECT_EQ(owner->answers.size(), 1u);
    }
}

// retCode tells whether the body could be used, not what the server said: {"ret":1} gives 0,
// because it is a proper object. An empty object, an array and plain text all give 1 with the same
// message. The message field keeps the body's text even then, decoded from GB 18030 where needed.
// A bare true is wrapped as a dictionary with the text "true" under "result".
TEST_F(APIBaseTest, AnswersBecomeRecords) {
    const std::string gb18030Text = "中文回答";
    const auto gbBytes = platform::encodeText(gb18030Text, platform::StringEncoding::GB18030);
    ASSERT_TRUE(gbBytes);
    const struct {
        const char* name;
        std::string body;
        int32_t retCode;
        std::optional<std::string> errorMsg;
        std::optional<Value::Dictionary> json;
        std::optional<std::string> message;
    } cases[] = {
        {"an object", R"({"ret":1,"msg":"m"})", 0, std::nullopt,
         Value::Dictionary{{"ret", Value(1)}, {"msg", Value("m")}}, R"({"ret":1,"msg":"m"})"},
        {"an empty object", "{}", 1, "服务器返回内容不正确", std::nullopt, "{}"},
        {"an array", "[1]", 1, "服务器返回内容不正确", std::nullopt, "[1]"},
        {"not JSON, GB 18030 text", std::string(gbBytes->begin(), gbBytes->end()), 1, "服务器返回内容不正确",
         std::nullopt, gb18030Text},
        {"true", "true", 0, std::nullopt, Value::Dictionary{{"result", Value("true")}}, "true"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets its own path, because the routes of earlier rows stay on the shared
        // server.
        const std::string path = "/answer" + std::to_string(++n);
        server.route("GET", path, TestServer::Response{.body = c.body});
        HeronParams params;
        makeCall()->openUrl(server.url(path), std::nullopt, std::nullopt, std::nullopt, params);
        // Answers pile up over the rows, so row n waits until there are n of them and then takes
        // the last.
        auto answer = waitForAnswer(n);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->retCode, c.retCode);
        EXPECT_EQ(answer->errorMsg, c.errorMsg);
        EXPECT_EQ(answer->jsonResponse, c.json);
        EXPECT_EQ(answer->message, c.message);
        EXPECT_EQ(answer->detailRetCode, 0) << "server codes are mapped by the receivers";
    }
    EXPECT_EQ(server.requestCount(), size_t(n)) << "only arrays and bodies that are not JSON are sent again";
}

// A reply with ret 100030 makes the call ask its target before delivering, and the permission
// asked for is the last path component of its URL. A refusal ends in deleteAPIRequestBySeq instead
// of an answer. A call without a selector has nobody to deliver to and is deleted the same way
// once the reply is in.
TEST_F(APIBaseTest, MissingPermissionsAskTheSignInObject) {
    server.route("GET", "/user/get_simple_userinfo", TestServer::Response{.body = R"({"ret":100030})"});
    server.route("GET", "/user/get_vip_info", TestServer::Response{.body = R"({"ret":0})"});
    auto signIn = std::make_shared<SignIn>();
    const struct {
        const char* name;
        std::string path;
        bool allow, withSelector;
        size_t answers;
        bool asked, deleted;
    } cases[] = {
        {"refused: no answer, dropped", "/user/get_simple_userinfo", false, true, 0, true, true},
        {"allowed: answered", "/user/get_simple_userinfo", true, true, 1, true, false},
        {"another ret: not asked", "/user/get_vip_info", false, true, 1, false, false},
        {"no selector: dropped after the answer", "/user/get_vip_info", true, false, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *signIn = SignIn();
        signIn->allow = c.allow;
        // No owner files this call, so the local pointer is what keeps it alive while the server
        // answers.
        auto call = APIBase::create(signIn, c.withSelector ? APIBase::makeSelector(&SignIn::answered) : nullptr,
                                    "GET", std::any());
        HeronParams params;
        server.clearLog();
        call->openUrl(server.url(c.path), "T", "O", "1", params);
        // Waits for either outcome, since a row ends in an answer or in a deletion. Waiting for an
        // answer alone would run out of time in the two rows without one.
        ASSERT_TRUE(runUntil([&] { return !signIn->answers.empty() || !signIn->deleted.empty(); }));
        EXPECT_EQ(signIn->answers.size(), c.answers);
        EXPECT_EQ(signIn->asked, c.asked ? std::vector<std::vector<std::string>>{{"get_simple_userinfo"}}
                                         : std::vector<std::vector<std::string>>{});
        EXPECT_EQ(signIn->deleted,
                  c.deleted ? std::vector<std::string>{std::to_string(call->seq)} : std::vector<std::string>{});
    }
}

TEST_F(APIBaseTest, CancelledOrDroppedCallsDeliverNothing) {
    server.route("GET", "/slow", TestServer::Response{.body = R"({"ret":0})", .delay = 0.2});
    server.route("GET", "/slower", TestServer::Response{.body = R"({"ret":0})", .delay = 0.4});
    HeronParams params;
    auto cancelled = makeCall();
    cancelled->openUrl(server.url("/slow"), "T", "O", "1", params);
    auto dropped = makeCall();
    dropped->openUrl(server.url("/slow"), "T", "O", "1", params);
    // Watches the call without holding it. Both the owner's entry and the local pointer must go
    // before it can expire.
    std::weak_ptr<APIBase> droppedCall = dropped;
    owner->calls.erase(std::to_string(dropped->seq));
    dropped.reset();
    EXPECT_TRUE(droppedCall.expired()) << "the request does not keep its call";
    // Both requests have to be at the server before the cancel, so that it hits a request under
    // way and not one still waiting to be sent.
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));
    cancelled->cancel();

    // A call answered after both would have been.
    auto control = makeCall();
    control->openUrl(server.url("/slower"), "T", "O", "1", params);
    auto answer = waitForAnswer();
    ASSERT_EQ(owner->answers.size(), 1u);
    EXPECT_EQ(answer->seq, control->seq);
}

TEST_F(APIBaseTest, TheParameterRecordIsResetOnCancelAndForgetsTheCallOnDestruction) {
    struct Receiver : HRAPIRequestDelegate {};
    // Held for the whole case. An expired callback below therefore means that the record was
    // reset, not that the receiver went away.
    auto receiver = std::make_shared<Receiver>();
    // Ties record and call together as a real request would: the call holds the record, and the
    // record knows the call by its sequence number.
    auto attach = [&](const std::shared_ptr<APIBase>& call) {
        auto record = std::make_shared<HRAPIRequest>("https://open.example/api", "GET");
        record->setCallback(receiver);
        record->setRequestKey(std::to_string(call->seq));
        call->cgiRequest = record;
        return record;
    };
    // Cancelling resets the record (its callback, key and sign-in object go)
    // and detaches it.
    auto cancelled = makeCall();
    auto first = attach(cancelled);
    // The local pointer keeps the record alive after the call has let go of it, so its emptied
    // fields can be examined.
    cancelled->cancel();
    EXPECT_EQ(cancelled->cgiRequest, nullptr);
    EXPECT_TRUE(first->callback.expired());
    EXPECT_EQ(first->requestKey, std::nullopt);

    // A call that goes away leaves its record without a key; the record's
    // answer receiver stays.
    auto dropped = makeCall();
    auto second = attach(dropped);
    // The map entry and the local pointer are the two owners of this call, and its destructor runs
    // only when both are gone.
    owner->calls.erase(std::to_string(dropped->seq));
    dropped.reset();
    EXPECT_EQ(second->requestKey, std::nullopt);
    EXPECT_FALSE(second->callback.expired());
}

// The user data is handed over at creation here, not as a "userData" parameter, and must reach the
// answer all the same.
TEST_F(APIBaseTest, UploadProgressReachesTheDelegate) {
    server.route("POST", "/photo/upload_pic", TestServer::Response{.body = R"({"ret":0})"});
    auto progress = std::make_shared<Progress>();
    auto call = owner->file(
        APIBase::create(owner, APIBase::makeSelector(&Owner::answered), "POST", progress, std::string("user")));
    // Binary data among the parameters makes the body a form of several parts instead of a plain
    // list of values.
    HeronParams params = {{"picture", platform::Data(50000, 1)}};
    call->openUrl(server.url("/photo/upload_pic"), "T", "O", "1", params);
    auto answer = waitForAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::any_cast<std::string>(answer->userData), "user");
    // The total is larger than the picture's 50000 bytes because the other parts and the form's
    // separators are sent with it.
    EXPECT_GT(progress->written, 50000);
    EXPECT_EQ(progress->written, progress->expected);
    ASSERT_EQ(server.requestCount(), 1u);
    // One part for the picture, one for each SDKInfo entry, and four for format, access_token,
    // openid and oauth_consumer_key.
    ASSERT_EQ(server.requests()[0].formParts.size(), 1u + HrApiTool::SDKInfo().size() + 4u);
}

}  // namespace
