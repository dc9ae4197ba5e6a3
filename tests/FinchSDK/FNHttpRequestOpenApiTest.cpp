// The open API's ready-made requests against the development Finch server
// over HTTPS loopback: every operation's method, host, path and parameters
// as the server saw them, signed (the server checks "oauth_sign" with its own
// computation); the four ways of sharing a status; the invitation's "data"
// read by Python's json; the token renewal; error replies reaching the
// caller without a result; the results handed to the caller's closure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNAidManager.h"
#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNMessageObject.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/FinchSDK3rdApp.h"
#include "FinchSDK/FinchUser.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/ServerTrust.h"
#include "platform/threads/OperationQueue.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/FinchOpenApi.h"
#include "tools/devserver/FinchServer.h"

using namespace finch;

using devserver::FinchOpenApi;
using devserver::FinchServer;
using platform::Value;
using testsupport::runUntil;

namespace {

// The key has to agree in four places: the server's options, the "fn3920175846" entry of the
// bundle, registerApp, and the client_id expected of a token renewal.
constexpr const char* kAppKey = "3920175846";
// pointHostsAt writes this id into the app's settings and expectSigned looks for it in the sent
// "aid", so a match shows that the signing took the stored id.
constexpr const char* kAid = "01AnOpenApiTestAid7c2QxZ";
constexpr const char* kToken = "2.00FnTok3nOpenApi";
// An address nothing listens on: the host keys an operation must not use.
constexpr const char* kDeadHost = "127.0.0.1:1";

using Values = std::map<std::string, std::string>;

// Everything one operation handed its caller.
struct OpenApiOutcome {
    // Set last by the closures and polled by run() on the main loop. It is atomic because a
    // closure may run on another queue's thread: once run() reads true, the fields written before
    // it are complete and can be read without a lock.
    std::atomic<bool> ran{false};
    // The request the closure was handed, which run() compares with the one the operation
    // returned.
    std::shared_ptr<FNHttpRequest> request;
    std::optional<platform::Error> error;
    std::shared_ptr<platform::OperationQueue> queue;  // the queue the closure ran on
    // Exactly one of these is filled, by the closure of the operation's kind.
    std::optional<Value> parsed;
    std::optional<FNUserListResult> userList;
    std::shared_ptr<FinchUser> user;
    std::optional<FNSenderRecipientResult> senderRecipient;

    // Asks whether a slot was filled, not what it holds: a parsed value of null or false would
    // still count as a result. The failure tests use it to show that no kind of result came with
    // the error.
    bool hasResult() const { return parsed || userList || user || senderRecipient; }

    // One body serves the three handler kinds whose result is an optional, with Result deduced
    // from the slot passed in. The slot has to be a member of this same outcome.
    template <class Result>
    auto record(std::optional<Result>& slot) {
        // The closure keeps a pointer to this outcome and a reference to its slot, so the outcome
        // must stay in place and live until the closure has run. The tests declare it before
        // calling run(), which waits for the closure.
        return [this, &slot](const std::shared_ptr<FNHttpRequest>& r, const std::optional<Result>& result,
                             const std::optional<platform::Error>& e) {
            done(r, e);
            slot = result;
            // Has to stay the last statement: run() returns as soon as it sees true, and a slot
            // filled afterwards could be read too early.
            ran = true;
        };
    }
    FNHttpRequest::CompletionHandler asParsed() { return record(parsed); }
    FNHttpRequest::UserListHandler asUserList() { return record(userList); }
    FNHttpRequest::SenderRecipientHandler asSenderRecipient() { return record(senderRecipient); }
    FNHttpRequest::UserHandler asUser() {
        // A user arrives as a shared_ptr, where null means no user, and not as an optional, so
        // record() cannot take this handler. The closure keeps the same order: request and error,
        // then the result, then the flag.
        return [this](const std::shared_ptr<FNHttpRequest>& r, const std::shared_ptr<FinchUser>& result,
                      const std::optional<platform::Error>& e) {
            done(r, e);
            user = result;
            ran = true;
        };
    }

private:
    void done(const std::shared_ptr<FNHttpRequest>& r, const std::optional<platform::Error>& e) {
        request = r;
        error = e;
        // Asked here because the answer depends on where the code is running. Read later from the
        // test body, it would name the test's own queue and not the one the closure was run on.
        queue = platform::OperationQueue::currentQueue();
    }
};

// Tells the table test which slot of the outcome belongs to the operation, and so which checks
// apply to what the caller got.
enum class Kind { AsParsed, UserList, User, SenderRecipient };

// One operation started with the given closure's recorder.
using Start = std::function<std::shared_ptr<FNHttpRequest>(OpenApiOutcome&)>;

// The request's values as the server read them, without the signing's own.
Values withoutSigning(Values values) {
    // Works on its own copy, so the caller still has the full map for expectSigned. Erasing a key
    // that is not there does nothing, which lets unsigned requests go through the same comparison.
    for (const char* key : {"aid", "oauth_timestamp", "oauth_sign"}) values.erase(key);
    return values;
}

// A test gets a server and an installed app of its own, but the aid status, the cookies, the trust
// anchors and the current sandbox are shared by the whole process. SetUp and pointHostsAt replace
// what the test needs, and TearDown puts back the status and clears cookies and anchors for the
// next test.
class FNHttpRequestOpenApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // exchange() sets the new status and returns the old one in a single step. It comes before
        // the assertions because TearDown runs even when SetUp fails, and would otherwise write
        // back the member's initial value instead of the real status.
        sharedAidStatus = FNAidManager::sharedInstance()->aidStatus.exchange(kFNAidStatusKnown);
        std::string reason;
        auto certificates = devserver::DevCertificates::generateTrusted(&reason);
        ASSERT_TRUE(certificates) << reason;
        server = std::make_unique<FinchServer>(
            FinchServer::Options{certificates->certificatePEM, certificates->keyPEM, "", kAppKey});
        ASSERT_TRUE(server->start()) << server->error();
        // Comes after the server's start because the server's host and port are written into the
        // bundle. Tests that do not call pointHostsAt themselves run with this installation, where
        // each HTTPS host key leads to the server.
        pointHostsAt(nullptr);
    }
    void TearDown() override {
        FNAidManager::sharedInstance()->aidStatus = sharedAidStatus;
        platform::HTTPCookieStorage::sharedHTTPCookieStorage()->removeAllCookies();
        // There is no server when SetUp stopped at the certificates, and TearDown is still called
        // then.
        if (server) server->stop();
        platform::ServerTrust::setAdditionalSystemAnchors({});
    }

    // The app installed again, in a sandbox of its own, with `liveKey` on the
    // server's HTTPS listener and the other HTTPS host keys on a dead address,
    // so that a request sent to the wrong host never reaches the server.
    // nullptr: every key on the server; kDeadHost: none. The install id is
    // stored in its settings: signing reads it and starts no fetch of its own.
    void pointHostsAt(const char* liveKey) {
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {std::string("fn") + kAppKey});
        for (const char* key : kFinchHttpsHostInfoKeys) {
            const bool live = !liveKey || std::string_view(key) == liveKey;
            info.extraKeys[key] = Value(live ? server->httpsHostPort() : kDeadHost);
        }
        // The counter gives each installation a new folder: SetUp makes "app0", and the first case
        // of a loop that calls this again gets "app1". No bundle or settings file of an earlier
        // case is reused within the test.
        auto sandbox = platform::Sandbox::create((app.folder() / ("app" + std::to_string(installs++))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // Has to come before the settings are written, so that the aid lands in the new sandbox
        // and not in the one used before.
        platform::Sandbox::setCurrent(sandbox);
        platform::UserDefaults::standardUserDefaults()->setObject(Value(kAid), "FINCHSDKAID");
        const bool openApiLive = !liveKey || std::string_view(liveKey) == kFinchOpenApiHostInfoKey;
        ASSERT_EQ(finchHost(kFinchOpenApiHostInfoKey), openApiLive ? server->httpsHostPort() : kDeadHost);
    }

    // Signing needs the registered key, so the tests of this suite begin with it. The unregistered
    // suite below leaves it out and sees its request go unsigned.
    static void registerKey() { ASSERT_TRUE(FinchSDK::registerApp(kAppKey)); }

    // Starts the operation and runs the main loop until its closure ran.
    void run(OpenApiOutcome& outcome, const Start& start) {
        // The operation must return a request here. A renewal without a refresh token returns null
        // and starts nothing, so its test calls the SDK directly and does not come through this
        // method.
        auto request = start(outcome);
        ASSERT_TRUE(request);
        ASSERT_TRUE(runUntil([&] { return outcome.ran.load(); }));
        // The closure must be handed the very object the caller got back, not a copy: the two
        // shared pointers are compared by address.
        EXPECT_EQ(outcome.request, request);
    }

    // The one request the server got to `path`.
    FinchServer::Request onlyRequestTo(std::string_view path) {
        // Counts everything logged for the path since the last server->clear(), so a loop that
        // sends to one path several times has to clear the log before each case.
        auto requests = server->requestsTo(path);
        EXPECT_EQ(requests.size(), 1u) << path;
        // A wrong count does not stop the test, so an empty list must still give something to
        // return. The default request makes the checks that follow fail without calling back() on
        // an empty vector.
        return requests.empty() ? FinchServer::Request{} : requests.back();
    }

    // Signed as the server computes it: the stored aid, a timestamp of now
    // in whole seconds, and a sign the server found valid.
    static void expectSigned(const FinchServer::Request& seen, const Values& values) {
        EXPECT_EQ(seen.signature, FinchServer::Signature::Valid);
        // Looks the key up before reading it, here and below, because at() throws when the key is
        // absent. A request without a sign then fails as length 0 against 7 instead of ending the
        // test with an exception.
        EXPECT_EQ(values.count("oauth_sign") ? values.at("oauth_sign").size() : 0u, 7u);
        EXPECT_EQ(values.count("aid") ? values.at("aid") : "", kAid);
        const std::string timestamp = values.count("oauth_timestamp") ? values.at("oauth_timestamp") : "";
        // Needed besides the digit check: an empty text has no character that is not a digit, so
        // it would pass there, and std::stod throws on it.
        ASSERT_FALSE(timestamp.empty());
        // Must come before std::stod, which would also accept a fraction: "1700000000.5" is
        // stopped here by its point, while "1700000000" goes on.
        ASSERT_EQ(timestamp.find_first_not_of("0123456789"), std::string::npos) << timestamp;
        // The allowance is 300 seconds either way, so a slow run still passes, while a timestamp
        // in milliseconds would be far outside it.
        EXPECT_NEAR(std::stod(timestamp), platform::Date::now().timeIntervalSince1970(), 300);
    }

    // What the SDK sent: a GET's query; a POST's form fields, which must
    // equal its query (the SDK writes text parameters into both).
    static Values sentValues(const FinchServer::Request& seen) {
        if (seen.method != "POST") return seen.queryValues;
        // This also holds for the multipart upload of a picture: its text parts are the form
        // fields, and the file part is not among them.
        EXPECT_EQ(seen.formFields, seen.queryValues);
        return seen.formFields;
    }

    // Its folder holds the sandboxes that pointHostsAt creates, so it has to live as long as the
    // test.
    testsupport::AppOnDevice app{"com.tovaran.seller", {std::string("fn") + kAppKey}};
    std::unique_ptr<FinchServer> server;
    // The process-wide status as it was before this test, kept for TearDown.
    int64_t sharedAidStatus = kFNAidStatusNone;
    int installs = 0;
};

// ---------------------------------------------------------------------------
// Every operation as the server saw it
// ---------------------------------------------------------------------------

TEST_F(FNHttpRequestOpenApiTest, EveryOperationSendsItsSignedRequestToItsHostAndPath) {
    // Once is enough although the loop below installs the app again for each case, since a
    // registered key stays for the rest of the process.
    registerKey();
    // The same two parameters are written twice, here in the type the SDK takes and below in the
    // type the server reports. A change to one list needs the same change in the other.
    const FNHttpParams further{{"count", "5"}, {"trim_status", "1"}};
    const Values furtherSeen{{"count", "5"}, {"trim_status", "1"}};
    // Builds the full set of parameters expected of an operation that takes further ones.
    // with({{"uid", "5820000001"}}) gives four entries: uid, count=5, trim_status=1 and the access
    // token. insert() keeps an entry that is already there, so a case's own value would win over a
    // further one of the same name.
    auto with = [&](Values values) {
        values.insert(furtherSeen.begin(), furtherSeen.end());
        values["access_token"] = kToken;
        return values;
    };
    // A text the query escapes.
    const std::string text = "上新 & 打折 = 100% +1?";
    struct Case {
        const char* name;
        Start start;
        // The one host key that leads to the server while this case runs. An operation that used
        // another key would end in a connection error, and the server would see no request.
        const char* hostKey;
        const char* method;
        std::string_view path;
        // Compared as a whole map, so a parameter too many fails the case just as a lacking or
        // wrong one does.
        Values expected;  // besides aid, oauth_timestamp and oauth_sign
        Kind kind;
    };
    // The starters hold references to text and further, which outlive the table. They pass nullptr
    // as the queue, which the loop expects to mean the main queue.
    const Case cases[] = {
        {"repost", [&](OpenApiOutcome& o) {
             // The text has to be escaped in both the query and the form. An unescaped '&' would
             // end the value after "上新 ", and a bare '+' would be read as a space, so the
             // comparison with the whole text catches either slip.
             return FNHttpRequest::requestForRepostAStatus("4000000000000009", text, kToken, further, nullptr,
                                                           o.asParsed());
         },
         kFinchOpenApiHostInfoKey, "POST", devserver::kFinchRepostPath,
         with({{"id", "4000000000000009"}, {"status", text}}), Kind::AsParsed},
        {"status ids", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForStatusIDsFromCurrentUser("5820000001", kToken, further, nullptr,
                                                                      o.asParsed());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchStatusIDsPath, with({{"uid", "5820000001"}}),
         Kind::AsParsed},
        {"share a text", [&](OpenApiOutcome& o) {
             // With neither picture nor URL, the share is a plain update. The other ways of
             // sharing are covered in AStatusIsSharedFourWays.
             return FNHttpRequest::requestForShareAStatus(text, nullptr, std::nullopt, kToken, further, nullptr,
                                                          o.asParsed());
         },
         kFinchOpenApiHostInfoKey, "POST", devserver::kFinchUpdatePath, with({{"status", text}}), Kind::AsParsed},
        {"friends", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForFriendsListOfUser("5820000001", kToken, further, nullptr,
                                                               o.asUserList());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchFriendsPath, with({{"uid", "5820000001"}}), Kind::UserList},
        {"friends' ids", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForFriendsUserIDListOfUser("5820000001", kToken, further, nullptr,
                                                                     o.asParsed());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchFriendsIDsPath, with({{"uid", "5820000001"}}),
         Kind::AsParsed},
        {"common friends", [&](OpenApiOutcome& o) {
             // The order of the two users matters: the first goes out as "uid" and the second as
             // "suid".
             return FNHttpRequest::requestForCommonFriendsListBetweenUser("5820000001", "5820000002", kToken, further,
                                                                          nullptr, o.asUserList());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchCommonFriendsPath,
         with({{"uid", "5820000001"}, {"suid", "5820000002"}}), Kind::UserList},
        {"bilateral friends", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForBilateralFriendsListOfUser("5820000001", kToken, further, nullptr,
                                                                        o.asUserList());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchBilateralFriendsPath, with({{"uid", "5820000001"}}),
         Kind::UserList},
        {"followers", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForFollowersListOfUser("5820000001", kToken, further, nullptr,
                                                                 o.asUserList());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchFollowersPath, with({{"uid", "5820000001"}}),
         Kind::UserList},
        {"followers' ids", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForFollowersUserIDListOfUser("5820000001", kToken, further, nullptr,
                                                                       o.asParsed());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchFollowersIDsPath, with({{"uid", "5820000001"}}),
         Kind::AsParsed},
        {"active followers", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForActiveFollowersListOfUser("5820000001", kToken, further, nullptr,
                                                                       o.asUserList());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchActiveFollowersPath, with({{"uid", "5820000001"}}),
         Kind::UserList},
        {"bilateral followers", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForBilateralFollowersListOfUser("5820000001", kToken, further, nullptr,
                                                                          o.asUserList());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchBilateralFollowersPath, with({{"uid", "5820000001"}}),
         Kind::UserList},
        {"friendship detail", [&](OpenApiOutcome& o) {
             // The target comes first in the arguments and the source second. Different ids are
             // used so that swapping target_id and source_id would be noticed.
             return FNHttpRequest::requestForFriendshipDetailBetweenTargetUser("5820000102", "5820000001", kToken,
                                                                               further, nullptr, o.asParsed());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchFriendshipShowPath,
         with({{"target_id", "5820000102"}, {"source_id", "5820000001"}}), Kind::AsParsed},
        {"follow", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForFollowAUser("5820000102", kToken, further, nullptr, o.asUser());
         },
         kFinchOpenApiHostInfoKey, "POST", devserver::kFinchFollowPath, with({{"uid", "5820000102"}}), Kind::User},
        {"unfollow", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForCancelFollowAUser("5820000102", kToken, further, nullptr, o.asUser());
         },
         kFinchOpenApiHostInfoKey, "POST", devserver::kFinchUnfollowPath, with({{"uid", "5820000102"}}), Kind::User},
        {"remove a follower", [&](OpenApiOutcome& o) {
             // Answers with a user list although it names a single user, unlike follow and
             // unfollow, which answer with a user.
             return FNHttpRequest::requestForRemoveFollowerUser("5820000103", kToken, further, nullptr,
                                                                o.asUserList());
         },
         kFinchOpenApiHostInfoKey, "POST", devserver::kFinchRemoveFollowerPath, with({{"uid", "5820000103"}}),
         Kind::UserList},
        {"invitation (no further parameters)", [&](OpenApiOutcome& o) {
             // The one operation in this table that goes to the messages host. It takes no further
             // parameters, so the expected set is written out without with(). The URL and logo not
             // given leave no keys in "data", which is compared here as exact compact text.
             return FNHttpRequest::requestForInviteBilateralFriend("5820000104", kToken, "来雀博", std::nullopt,
                                                                   std::nullopt, nullptr, o.asSenderRecipient());
         },
         kFinchMessagesHostInfoKey, "POST", devserver::kFinchInvitePath,
         {{"access_token", kToken}, {"uid", "5820000104"}, {"data", R"({"text":"来雀博"})"}}, Kind::SenderRecipient},
        {"user profile", [&](OpenApiOutcome& o) {
             return FNHttpRequest::requestForUserProfile("5820000105", kToken, further, nullptr, o.asUser());
         },
         kFinchOpenApiHostInfoKey, "GET", devserver::kFinchUserShowPath, with({{"uid", "5820000105"}}), Kind::User},
        {"token renewal (signed with the refresh token)", [&](OpenApiOutcome& o) {
             // Carries no access token: the refresh token takes its place, and the client_id must
             // be the registered app key. The expected set is therefore written out in full.
             return FNHttpRequest::requestForRenewAccessTokenWithRefreshToken("2.00FnRefr3sh", nullptr, o.asParsed());
         },
         kFinchOpenApiHostInfoKey, "POST", devserver::kFinchAccessTokenPath,
         {{"refresh_token", "2.00FnRefr3sh"}, {"client_id", kAppKey}, {"grant_type", "refresh_token"}},
         Kind::AsParsed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests of the case before. The update, follow and other paths are then
        // counted from zero for this case.
        server->clear();
        pointHostsAt(c.hostKey);
        // A new outcome for each case, because nothing resets the flag or the slots. A reused one
        // would let run() return at once with the last case's result.
        OpenApiOutcome outcome;
        run(outcome, c.start);
        // The text after << is evaluated only when the check fails, which is just when there is an
        // error to read from.
        EXPECT_FALSE(outcome.error) << outcome.error->domain << " " << outcome.error->code;
        EXPECT_EQ(outcome.queue, platform::OperationQueue::mainQueue());

        const FinchServer::Request seen = onlyRequestTo(c.path);
        EXPECT_TRUE(seen.https);
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.headers.count("Host") ? seen.headers.at("Host") : "", server->httpsHostPort());
        const Values sent = sentValues(seen);
        EXPECT_EQ(withoutSigning(sent), c.expected);
        expectSigned(seen, sent);

        // What the caller got: the parsed reply as it is; the converted
        // kinds are checked in ConvertedResultsReachTheCaller.
        switch (c.kind) {
            case Kind::AsParsed:
                // Has to be the stopping kind of check, since the next two lines read through the
                // optional.
                ASSERT_TRUE(outcome.parsed);
                EXPECT_TRUE(outcome.parsed->isDictionary());
                EXPECT_FALSE(outcome.parsed->find("error"));
                break;
            case Kind::UserList: EXPECT_FALSE(outcome.parsed || outcome.user || outcome.senderRecipient); break;
            case Kind::User: EXPECT_FALSE(outcome.parsed || outcome.userList || outcome.senderRecipient); break;
            case Kind::SenderRecipient: EXPECT_FALSE(outcome.parsed || outcome.userList || outcome.user); break;
        }
    }
}

// Runs on the user profile because it is a GET: the query shows the complete set of parameters. An
// argument wins over a further parameter of the same name, so "222" replaces "111"; an absent one
// leaves "111" alone, and with neither no "uid" is sent at all, not an empty one.
TEST_F(FNHttpRequestOpenApiTest, AnArgumentNotGivenLeavesTheFurtherParameterAndAGivenOneReplacesIt) {
    registerKey();
    const struct {
        const char* name;
        std::optional<std::string> uid;
        std::optional<std::string> token;
        FNHttpParams further;
        Values expected;
        // True when a token reached the request, whether from the argument or from the further
        // parameters. The sign does not depend on which of the two it came from.
        bool signedRequest;
    } cases[] = {
        {"both given", "222", kToken, {{"uid", "111"}}, {{"uid", "222"}, {"access_token", kToken}}, true},
        {"user not given", std::nullopt, kToken, {{"uid", "111"}}, {{"uid", "111"}, {"access_token", kToken}}, true},
        {"no user at all", std::nullopt, kToken, {}, {{"access_token", kToken}}, true},
        {"the token from the further parameters", "222", std::nullopt, {{"access_token", "2.00Further"}},
         {{"uid", "222"}, {"access_token", "2.00Further"}}, true},
        {"no token: unsigned", "222", std::nullopt, {}, {{"uid", "222"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        OpenApiOutcome outcome;
        run(outcome, [&](OpenApiOutcome& o) {
            return FNHttpRequest::requestForUserProfile(c.uid, c.token, c.further, nullptr, o.asUser());
        });
        const FinchServer::Request seen = onlyRequestTo(devserver::kFinchUserShowPath);
        EXPECT_EQ(withoutSigning(seen.queryValues), c.expected);
        // Checked for the unsigned case too: the timestamp is sent even when no sign is.
        EXPECT_EQ(seen.queryValues.count("oauth_timestamp"), 1u);
        if (c.signedRequest) {
            expectSigned(seen, seen.queryValues);
        } else {
            // Absent and not merely invalid: without a token the SDK must leave the sign out
            // instead of sending a wrong one.
            EXPECT_EQ(seen.signature, FinchServer::Signature::Absent);
        }
    }
}

TEST_F(FNHttpRequestOpenApiTest, TheClosureRunsOnTheQueueGiven) {
    registerKey();
    auto queue = std::make_shared<platform::OperationQueue>();
    OpenApiOutcome outcome;
    run(outcome, [&](OpenApiOutcome& o) {
        return FNHttpRequest::requestForFriendshipDetailBetweenTargetUser("5820000102", "5820000001", kToken, {},
                                                                          queue, o.asParsed());
    });
    // The same queue object, compared by address. The closure recorded it while running, and run()
    // kept polling on the main loop in the meantime.
    EXPECT_EQ(outcome.queue, queue);
    EXPECT_TRUE(outcome.parsed);
}

// ---------------------------------------------------------------------------
// Sharing a status
// ---------------------------------------------------------------------------

TEST_F(FNHttpRequestOpenApiTest, AStatusIsSharedFourWays) {
    registerKey();
    // Bytes a text form would spoil: NUL, CR LF, a delimiter-like line, high bytes.
    const char head[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR--\r\n--not-the-boundary\r\n\xff\xfe";
    // The length is given because the bytes contain NULs: built from the pointer alone, the string
    // would end after the first 8 bytes. The 1 taken off is the literal's own closing NUL.
    std::string picture(head, sizeof head - 1);
    // The cast keeps the low 8 bits, so i = 37 gives 259 and thus byte 3. As 7 and 256 share no
    // factor, any 256 steps in a row produce each byte value once, and 3000 steps cover all of
    // them at least 11 times.
    for (int i = 0; i < 3000; ++i) picture.push_back(char(i * 7));
    auto image = FNImageObject::object();
    image->imageData = platform::Data(picture.begin(), picture.end());
    const std::string pictureURL = "https://shop.example/p/1.jpg?w=640&h=480";
    // The '#' tests the escaping as well: left bare in the query, it would start the URL's
    // fragment, and the rest would not reach the server.
    const std::string status = "新到亚麻 #上新#";

    // The cases fix the order of choice. Picture bytes decide first and lead to the upload host,
    // with or without a URL; then a URL leads to the URL path on the open API host; otherwise the
    // status goes out as plain text. A picture object counts only through its bytes, so an empty
    // one changes nothing.
    const struct {
        const char* name;
        std::shared_ptr<FNImageObject> picture;
        std::optional<std::string> url;
        const char* hostKey;
        std::string_view path;
    } cases[] = {
        {"text", nullptr, std::nullopt, kFinchOpenApiHostInfoKey, devserver::kFinchUpdatePath},
        {"picture URL", nullptr, pictureURL, kFinchOpenApiHostInfoKey, devserver::kFinchUploadURLTextPath},
        {"picture bytes", image, std::nullopt, kFinchUploadHostInfoKey, devserver::kFinchUploadPath},
        {"both: the upload, with the URL", image, pictureURL, kFinchUploadHostInfoKey, devserver::kFinchUploadPath},
        {"a picture object without bytes: text", FNImageObject::object(), std::nullopt, kFinchOpenApiHostInfoKey,
         devserver::kFinchUpdatePath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        pointHostsAt(c.hostKey);
        // The number of new posts is taken as a difference, so the check below does not rely on
        // server->clear() emptying this list too.
        const size_t postsBefore = server->openApi().statusPosts().size();
        OpenApiOutcome outcome;
        run(outcome, [&](OpenApiOutcome& o) {
            return FNHttpRequest::requestForShareAStatus(status, c.picture, c.url, kToken, {}, nullptr, o.asParsed());
        });
        ASSERT_FALSE(outcome.error) << outcome.error->domain;
        const FinchServer::Request seen = onlyRequestTo(c.path);
        EXPECT_TRUE(seen.https);
        EXPECT_EQ(seen.method, "POST");
        Values expected{{"access_token", kToken}, {"status", status}};
        // Expected whichever path is used: an upload that was also given a URL still carries it as
        // a text field.
        if (c.url) expected["url"] = *c.url;
        const Values sent = sentValues(seen);
        EXPECT_EQ(withoutSigning(sent), expected);
        expectSigned(seen, sent);

        const auto posts = server->openApi().statusPosts();
        // Stops the case when nothing was stored, because back() below needs at least one post.
        ASSERT_EQ(posts.size(), postsBefore + 1);
        const auto& post = posts.back();
        ASSERT_TRUE(outcome.parsed && outcome.parsed->isDictionary());
        EXPECT_EQ(outcome.parsed->find("text")->stringValue(), status);
        // Both parts are needed: in the last case the object exists but has no bytes, and it must
        // count as no upload.
        const bool uploaded = c.picture && c.picture->imageData;
        // The upload is checked from two sides, in what the server stored and, on the next line,
        // in what its reply told the caller. Both stop the case on a mismatch, since the branch
        // below reads through them.
        ASSERT_EQ(post.pic.has_value(), uploaded);
        ASSERT_EQ(bool(outcome.parsed->find("uploaded_pic")), uploaded);
        if (uploaded) {
            // The file part as the SDK writes bytes, read back byte for byte.
            EXPECT_EQ(*post.pic, picture);
            // The SDK does not look at the picture: the bytes start with a PNG signature, yet the
            // part goes out under this general type and a fixed file name.
            EXPECT_EQ(post.picContentType, "content/unknown");
            EXPECT_EQ(post.picFilename, "file");
            EXPECT_TRUE(seen.headers.at("Content-Type").starts_with("multipart/form-data; boundary="));
            const Value& read = *outcome.parsed->find("uploaded_pic");
            EXPECT_EQ(read.find("size")->integerValue(), int64_t(picture.size()));
            EXPECT_EQ(read.find("md5")->stringValue(), platform::Digest::md5Hex(picture));
        } else {
            // The header may be absent or name another type; it just must not be multipart when
            // there is no file to send.
            EXPECT_FALSE(seen.headers.count("Content-Type") &&
                         seen.headers.at("Content-Type").starts_with("multipart/"));
        }
        // A missing "original_pic" reads as an empty text. For "picture URL" and "both" the reply
        // must give the URL back, and for the three other cases the expected text is empty.
        EXPECT_EQ(outcome.parsed->find("original_pic") ? outcome.parsed->find("original_pic")->stringValue() : "",
                  c.url && c.path != devserver::kFinchUpdatePath ? *c.url : "");
    }
}

// ---------------------------------------------------------------------------
// The invitation's data
// ---------------------------------------------------------------------------

TEST_F(FNHttpRequestOpenApiTest, TheInvitationsDataIsJSONThatPythonReadsAndIsSentEvenWhenEmpty) {
    registerKey();
    // Python reads the text sent and writes it again with sorted keys.
    const char* script =
        "import json, sys\n"
        "value = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
        "assert isinstance(value, dict), type(value)\n"
        "sys.stdout.write(json.dumps(value, sort_keys=True, ensure_ascii=False))\n";
    const struct {
        const char* name;
        // Not given and given but empty are different things: std::nullopt leaves the key out,
        // while "" must arrive as {"text": ""}.
        std::optional<std::string> text, url, logo;
        std::string python;  // what Python read, written again
    } cases[] = {
        {"nothing given: an empty object", std::nullopt, std::nullopt, std::nullopt, "{}"},
        {"all three", "来雀博看看我的小店", "https://shop.example/s/1?a=1&b=2", "https://shop.example/logo.png",
         R"({"invite_logo": "https://shop.example/logo.png", "text": "来雀博看看我的小店", )"
         R"("url": "https://shop.example/s/1?a=1&b=2"})"},
        {"a text JSON must escape", "say \"hi\"\\\n\ttab \x01 end", std::nullopt, std::nullopt,
         R"({"text": "say \"hi\"\\\n\ttab \u0001 end"})"},
        {"logo only", std::nullopt, std::nullopt, "https://shop.example/l.png",
         R"({"invite_logo": "https://shop.example/l.png"})"},
        {"an empty text is still given", "", std::nullopt, std::nullopt, R"({"text": ""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        OpenApiOutcome outcome;
        run(outcome, [&](OpenApiOutcome& o) {
            return FNHttpRequest::requestForInviteBilateralFriend("5820000104", kToken, c.text, c.url, c.logo,
                                                                  nullptr, o.asSenderRecipient());
        });
        EXPECT_FALSE(outcome.error);
        const FinchServer::Request seen = onlyRequestTo(devserver::kFinchInvitePath);
        const Values sent = sentValues(seen);
        // The parameter must be there even when nothing was given, as "{}". The check stops the
        // case because at() below would throw.
        ASSERT_EQ(sent.count("data"), 1u);
        // The text goes in through standard input, so no quoting can alter it. Python's json
        // refuses raw control characters inside a string, so an unescaped tab or newline ends the
        // script with an error, whose message is shown by the next check. The machine needs
        // python3 to run this.
        const auto python = testsupport::runProcess({"python3", "-c", script}, sent.at("data"));
        ASSERT_EQ(python.exitCode, 0) << python.err << "\n" << sent.at("data");
        EXPECT_EQ(python.out, c.python);
        expectSigned(seen, sent);
    }
}

// ---------------------------------------------------------------------------
// Token renewal
// ---------------------------------------------------------------------------

TEST_F(FNHttpRequestOpenApiTest, RenewalWithoutARefreshTokenStartsNothing) {
    registerKey();
    // Looked at only after the second renewal has finished: the main loop has run by then, so a
    // closure called late by the first renewal would have had its chance to show up.
    bool called = false;
    EXPECT_EQ(FNHttpRequest::requestForRenewAccessTokenWithRefreshToken(
                  std::nullopt, nullptr,
                  [&](const std::shared_ptr<FNHttpRequest>&, const std::optional<Value>&,
                      const std::optional<platform::Error>&) { called = true; }),
              nullptr);
    // A renewal made after it is the only one the server gets.
    OpenApiOutcome outcome;
    run(outcome, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForRenewAccessTokenWithRefreshToken("2.00FnRefr3sh", nullptr, o.asParsed());
    });
    EXPECT_EQ(server->requestsTo(devserver::kFinchAccessTokenPath).size(), 1u);
    // Counts requests to any path, so the refused renewal cannot have gone somewhere else
    // unnoticed.
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_FALSE(called);
    ASSERT_TRUE(outcome.parsed && outcome.parsed->isDictionary());
    EXPECT_FALSE(outcome.parsed->find("access_token")->stringValue().empty());
    // The reply gives the user id as text, so the server's numeric constant is converted before
    // the comparison.
    EXPECT_EQ(outcome.parsed->find("uid")->stringValue(), std::to_string(devserver::kFinchTokenOwnerID));
}

// The registered key lives for the rest of the process, with no way back:
// each case of this suite runs in a process of its own, so no key was
// registered before it.
class FNHttpRequestOpenApiUnregisteredTest : public FNHttpRequestOpenApiTest {};
TOVARAN_EACH_CASE_APART(FNHttpRequestOpenApiUnregisteredTest);

TEST_F(FNHttpRequestOpenApiUnregisteredTest, RenewalWithoutAnAppKeySendsNoClientIDAndGoesUnsigned) {
    // Guards the test's premise: neither the SDK nor the current app object may hold a key, or the
    // renewal would be signed and carry a client_id.
    ASSERT_FALSE(FinchSDK::registeredAppKey());
    ASSERT_FALSE(FinchSDK3rdApp::currentApp()->appKey);
    OpenApiOutcome outcome;
    run(outcome, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForRenewAccessTokenWithRefreshToken("2.00FnRefr3sh", nullptr, o.asParsed());
    });
    const FinchServer::Request seen = onlyRequestTo(devserver::kFinchAccessTokenPath);
    const Values sent = sentValues(seen);
    // The whole map is compared, so a client_id sent with an empty value would fail as well.
    EXPECT_EQ(withoutSigning(sent), (Values{{"refresh_token", "2.00FnRefr3sh"}, {"grant_type", "refresh_token"}}));
    EXPECT_EQ(sent.count("oauth_timestamp"), 1u);
    // The refresh token that signs the other renewals is given here too. A token alone is
    // therefore not enough; the sign also needs the app key.
    EXPECT_EQ(seen.signature, FinchServer::Signature::Absent);
}

// ---------------------------------------------------------------------------
// Error replies and results
// ---------------------------------------------------------------------------

TEST_F(FNHttpRequestOpenApiTest, AnErrorReplyGivesTheErrorAndNoResult) {
    registerKey();
    // Covers the four kinds of handler, and the renewal besides, since the result has to be held
    // back separately for each kind.
    const struct {
        const char* name;
        std::string_view path;
        Start start;
    } cases[] = {
        {"as parsed", devserver::kFinchFriendshipShowPath,
         [](OpenApiOutcome& o) {
             return FNHttpRequest::requestForFriendshipDetailBetweenTargetUser("1", "2", kToken, {}, nullptr,
                                                                               o.asParsed());
         }},
        {"user list", devserver::kFinchFriendsPath,
         [](OpenApiOutcome& o) {
             return FNHttpRequest::requestForFriendsListOfUser("1", kToken, {}, nullptr, o.asUserList());
         }},
        {"one user", devserver::kFinchFollowPath,
         [](OpenApiOutcome& o) { return FNHttpRequest::requestForFollowAUser("1", kToken, {}, nullptr, o.asUser()); }},
        {"sender and recipient", devserver::kFinchInvitePath,
         [](OpenApiOutcome& o) {
             return FNHttpRequest::requestForInviteBilateralFriend("1", kToken, std::nullopt, std::nullopt,
                                                                   std::nullopt, nullptr, o.asSenderRecipient());
         }},
        {"token renewal", devserver::kFinchAccessTokenPath,
         [](OpenApiOutcome& o) {
             return FNHttpRequest::requestForRenewAccessTokenWithRefreshToken("2.00R", nullptr, o.asParsed());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The failure is set for this path alone and stays until clearScripts(). The cases use
        // different paths, so one left in place does not touch the next.
        server->openApi().setFailure(c.path, "expired_token", 21);
        OpenApiOutcome outcome;
        run(outcome, c.start);
        ASSERT_TRUE(outcome.error);
        // The reply's "error" text becomes the error's domain and its "error_code" the code, so a
        // caller can tell these from the platform's own errors by the domain.
        EXPECT_EQ(outcome.error->domain, "expired_token");
        EXPECT_EQ(outcome.error->code, 21);
        // The caller also keeps the whole reply in userInfo, with the code still a number and
        // nothing added or dropped.
        EXPECT_EQ(Value(outcome.error->userInfo),
                  Value::dictionary({{"error", "expired_token"}, {"error_code", 21}}));
        EXPECT_FALSE(outcome.hasResult());
    }
    // The same paths answer again once the script is cleared.
    server->openApi().clearScripts();
    OpenApiOutcome outcome;
    run(outcome, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForFriendshipDetailBetweenTargetUser("1", "2", kToken, {}, nullptr,
                                                                          o.asParsed());
    });
    EXPECT_FALSE(outcome.error);
}

TEST_F(FNHttpRequestOpenApiTest, AFailedTransferGivesThePlatformsErrorAndNoResult) {
    registerKey();
    // Turns each HTTPS host key to the dead address, the messages host used by the invitation
    // included. The connection fails, and no reply is there to be parsed.
    pointHostsAt(kDeadHost);
    OpenApiOutcome outcome;
    run(outcome, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForInviteBilateralFriend("1", kToken, "hi", std::nullopt, std::nullopt, nullptr,
                                                              o.asSenderRecipient());
    });
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, platform::kURLErrorDomain);
    // Worth checking with the invitation in particular: for a reply it cannot use, that operation
    // still hands over an empty pair, but after a failed transfer there must be no pair at all.
    EXPECT_FALSE(outcome.hasResult());
}

TEST_F(FNHttpRequestOpenApiTest, TheFriendshipDetailIsHandedOverAsParsed) {
    registerKey();
    const struct {
        const char* name;
        // The three flags are, in order: the source follows the target, the target follows the
        // source, and the reply includes the source.
        FinchOpenApi::FriendshipScript script;
    } cases[] = {
        {"source follows target", {true, false, true}},
        {"target follows source", {false, true, true}},
        {"both", {true, true, true}},
        {"no source", {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->openApi().setFriendshipScript(c.script);
        OpenApiOutcome outcome;
        run(outcome, [](OpenApiOutcome& o) {
            return FNHttpRequest::requestForFriendshipDetailBetweenTargetUser("5820000102", "5820000001", kToken, {},
                                                                              nullptr, o.asParsed());
        });
        ASSERT_TRUE(outcome.parsed && outcome.parsed->isDictionary());
        const Value* source = outcome.parsed->find("source");
        const Value* target = outcome.parsed->find("target");
        ASSERT_TRUE(target);
        // The id is larger than 32 bits can hold (5820000102 against 4294967295), so this also
        // shows that it is not cut on the way.
        EXPECT_EQ(target->find("id")->integerValue(), 5820000102);
        // One relation appears at both ends: the source following the target is "followed_by" in
        // the target and "following" in the source. With {true, false, true} the target reads
        // followed_by true and following false, and the source the reverse.
        EXPECT_EQ(target->find("followed_by")->boolValue(), c.script.sourceFollowsTarget);
        EXPECT_EQ(target->find("following")->boolValue(), c.script.targetFollowsSource);
        // Without a source in the script the key must be absent from the parsed reply too; the SDK
        // adds nothing of its own.
        ASSERT_EQ(bool(source), c.script.withSource);
        if (source) {
            EXPECT_EQ(source->find("id")->integerValue(), 5820000001);
            EXPECT_EQ(source->find("following")->boolValue(), c.script.sourceFollowsTarget);
            EXPECT_EQ(source->find("followed_by")->boolValue(), c.script.targetFollowsSource);
        }
    }
}

// The users made from the replies reach the caller (the conversions of
// FNHttpRequestResults.cpp, run by the operations' closures).
TEST_F(FNHttpRequestOpenApiTest, ConvertedResultsReachTheCaller) {
    registerKey();
    // Used for the list cases and again at the end for the reply that is no dictionary.
    auto friends = [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForFriendsListOfUser("5820000001", kToken, {}, nullptr, o.asUserList());
    };
    // User lists: N users in order; a reply without "users" gives none.
    const struct {
        const char* name;
        FinchOpenApi::ListScript script;
        // The ids expected from the start of the list, in order. Left empty where only the number
        // of users is checked, as for "fifty".
        std::vector<std::string> ids;
    } lists[] = {
        {"three", {3, false, false}, {"5820000101", "5820000102", "5820000103"}},
        {"fifty", {50, false, false}, {}},
        {"none", {0, false, false}, {}},
        {"no \"users\"", {4, true, false}, {}},
        {"unusable elements left out", {3, false, true}, {"5820000101", "5820000102", "5820000103"}},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.name);
        server->openApi().setListScript(c.script);
        OpenApiOutcome outcome;
        run(outcome, friends);
        ASSERT_FALSE(outcome.error);
        ASSERT_TRUE(outcome.userList);
        // {4, true, false} expects 0 because the reply has no "users", while {3, false, true}
        // still expects 3: the unusable elements come on top of the three and must not show up as
        // empty entries.
        const size_t expected = c.script.withoutUsers ? 0 : c.script.users;
        // Stops the case on a wrong count, since the next line indexes the list by the expected
        // ids.
        ASSERT_EQ(outcome.userList->users.size(), expected);
        for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(outcome.userList->users[i]->userID, c.ids[i]);
        for (const auto& user : outcome.userList->users) EXPECT_TRUE(user && user->userID);
        // The reply's other values travel with the list, so a caller can read the total even when
        // no users came.
        EXPECT_EQ(outcome.userList->reply.count("total_number"), 1u);
    }
    // One user.
    OpenApiOutcome followed;
    run(followed, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForFollowAUser("5820000102", kToken, {}, nullptr, o.asUser());
    });
    ASSERT_TRUE(followed.user);
    EXPECT_EQ(followed.user->userID, "5820000102");
    // Shows that the user is made from the reply to the follow, which already counts the caller as
    // a follower.
    EXPECT_TRUE(followed.user->isFollowingByMe);
    OpenApiOutcome profile;
    run(profile, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForUserProfile("5820000105", kToken, {}, nullptr, o.asUser());
    });
    ASSERT_TRUE(profile.user);
    EXPECT_EQ(profile.user->userID, "5820000105");
    // A removed follower comes back as a list of one.
    OpenApiOutcome removed;
    run(removed, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForRemoveFollowerUser("5820000103", kToken, {}, nullptr, o.asUserList());
    });
    ASSERT_TRUE(removed.userList);
    ASSERT_EQ(removed.userList->users.size(), 1u);
    EXPECT_EQ(removed.userList->users[0]->userID, "5820000103");
    // Sender and recipient.
    OpenApiOutcome invited;
    run(invited, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForInviteBilateralFriend("5820000104", kToken, "hi", std::nullopt, std::nullopt,
                                                              nullptr, o.asSenderRecipient());
    });
    ASSERT_TRUE(invited.senderRecipient);
    ASSERT_TRUE(invited.senderRecipient->sender && invited.senderRecipient->recipient);
    // The request names just the recipient; the sender is the owner of the token, as the server
    // knows it.
    EXPECT_EQ(invited.senderRecipient->sender->userID, std::to_string(devserver::kFinchTokenOwnerID));
    EXPECT_EQ(invited.senderRecipient->recipient->userID, "5820000104");
    EXPECT_EQ(invited.senderRecipient->reply.count("result"), 1u);
    // A reply that is no dictionary: no user list, no user, empty sender and recipient.
    server->openApi().setReplyBody(devserver::kFinchFriendsPath, "[1,2]");
    // "[1,2]" is valid JSON, so these replies get past the parser and test what the conversions do
    // with a value that is not a dictionary.
    server->openApi().setReplyBody(devserver::kFinchUserShowPath, "[1,2]");
    server->openApi().setReplyBody(devserver::kFinchInvitePath, "[1,2]");
    OpenApiOutcome notList, notUser, notPair;
    run(notList, friends);
    run(notUser, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForUserProfile("5820000105", kToken, {}, nullptr, o.asUser());
    });
    run(notPair, [](OpenApiOutcome& o) {
        return FNHttpRequest::requestForInviteBilateralFriend("5820000104", kToken, "hi", std::nullopt, std::nullopt,
                                                              nullptr, o.asSenderRecipient());
    });
    EXPECT_FALSE(notList.userList);
    EXPECT_FALSE(notUser.user);
    // The pair differs from the other two kinds: it is handed over even when nothing could be
    // read, with an empty reply and null users. A caller has to check sender and recipient
    // themselves, not just the pair.
    ASSERT_TRUE(notPair.senderRecipient);
    EXPECT_TRUE(notPair.senderRecipient->reply.empty());
    EXPECT_FALSE(notPair.senderRecipient->sender || notPair.senderRecipient->recipient);
}

}  // namespace
