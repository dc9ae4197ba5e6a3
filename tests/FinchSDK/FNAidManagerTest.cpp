/*
 * Drives FNAidManager against a local HTTP server that plays the aid host, and checks what it
 * requests, stores and notifies and how its fingerprint decrypts. The fixture installs an app
 * bundle that names the server, scripts the replies and collects the notifications; a typical test
 * starts a fetch, runs the loop until the status leaves fetching, then compares the records. The
 * shared manager's status, the network state and the retry count outlive a test: the fixture
 * restores the first two, while the count carries on, which the retry test traces row by row.
 */
#include "FinchSDK/FNAidManager.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNSDKHelpers.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/FinchSDK3rdApp.h"
#include "platform/core/Files.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/Reachability.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/FinchSDK/FNTestAppKey.h"
#include "tests/FinchSDK/FNTestRSAKey.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"

using namespace finch;

using platform::Data;
using platform::Value;
using testsupport::runUntil;
using testsupport::TestServer;

using fntest::key1024;
using fntest::key2048;

namespace {

using finchtest::kFinchKey;
constexpr const char* kBundleID = "com.tovaran.seller";

TestServer::Response reply(std::string body) { return {.body = std::move(body)}; }
// Headers and then the connection dropped: the request fails.
TestServer::Response broken() { return {.body = "{\"aid\":\"never\"}", .closeAfterBodyBytes = 0}; }

// The fingerprint's JSON: "01", then Base64 (read by the platform's decoder)
// of blocks that the private key decrypts.
std::optional<Value> readFingerprint(const std::string& mfp, const fntest::TestRSAKey& key) {
    if (mfp.rfind("01", 0) != 0) return std::nullopt;
    auto blocks = platform::base64Decode(mfp.substr(2), true);
    // The bytes must be whole blocks: with a block size of 128, 256 bytes pass as two blocks and
    // 200 are refused, as are none at all.
    if (!blocks || blocks->empty() || blocks->size() % key.blockSize() != 0) return std::nullopt;
    Data json;
    for (size_t at = 0; at < blocks->size(); at += key.blockSize()) {
        auto chunk = key.decryptBlock(Data(blocks->begin() + long(at), blocks->begin() + long(at + key.blockSize())));
        if (!chunk) return std::nullopt;
        // The text is cut at block ends without regard to JSON, so the pieces are joined in order
        // and parsed once at the end.
        json.insert(json.end(), chunk->begin(), chunk->end());
    }
    return platform::JSON::read(json);
}

// Gives every test a running server, a fresh bundle and sandbox, and two observers that note the
// notifications. Tests work mostly on managers from newManager(), so that what one learns does not
// stay in the process's shared one.
class FNAidManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", kFNAidFetchPath, [this](const TestServer::Request&) {
            // The test body changes the same queue through script(), so both sides take the lock.
            std::lock_guard lock(repliesMutex);
            // A test that scripted nothing still gets a valid reply, one with neither aid nor
            // error.
            if (replies.empty()) return reply("{}");
            TestServer::Response next = replies.front();
            // The last reply stays in the queue. With two scripted, the first request gets the
            // first and every later one the second, so a table row need not know how many retries
            // follow.
            if (replies.size() > 1) replies.pop_front();
            return next;
        });
        // The server starts before the bundle is installed, because installBundle() writes
        // server.port() into the bundle's information.
        server.start();
        installBundle(key1024().certificateDER);

        auto center = platform::NotificationCenter::defaultCenter();
        tokens.push_back(center->addObserver(kFinchSDKGetAidSucessNotification, nullptr,
                                             [this](const platform::Notification& n) {
                                                 const std::string* aid = n.payloadAs<std::string>();
                                                 // A payload of another type is noted as a marker
                                                 // text, so the comparison in the test fails visibly
                                                 // instead of reading through null.
                                                 successes.push_back(aid ? *aid : "<no text>");
                                             }));
        tokens.push_back(center->addObserver(kFinchSDKGetAidFailNotification, nullptr,
                                             [this](const platform::Notification& n) {
                                                 const platform::Error* error = n.payloadAs<platform::Error>();
                                                 failures.push_back(error ? *error : platform::Error("<no error>", 0));
                                             }));
        // The process's manager fetches nothing during these tests (signing a
        // request may look the aid up through it).
        sharedStatus = FNAidManager::sharedInstance()->aidStatus;
        FNAidManager::sharedInstance()->aidStatus = kFNAidStatusKnown;
        // Kept for TearDown(), since the fingerprint test changes this process-wide state.
        networkState = platform::Reachability::networkState();
    }
    void TearDown() override {
        // The observers hold the fixture's this pointer. Left registered, they would write into a
        // destroyed fixture when a later test's fetch ends.
        for (auto token : tokens) platform::NotificationCenter::defaultCenter()->removeObserver(token);
        FNAidManager::sharedInstance()->aidStatus = sharedStatus;
        platform::Reachability::setNetworkState(networkState);
    }

    // Makes the main bundle one that names the test server as the aid host
    // and holds the certificate (none: without it), with fresh settings.
    void installBundle(const std::optional<Data>& certificate) {
        auto info = testsupport::appBundleInfo(kBundleID, {std::string("fn") + kFinchKey});
        info.extraKeys[kFinchAidHostInfoKey] = Value("127.0.0.1:" + std::to_string(server.port()));
        if (certificate) info.resources["FinchSDK.bundle/others/mfp.cer"] = *certificate;
        // The counter gives each installation its own folder, app0, app1 and so on, so a second
        // one within a test does not meet the first one's files or settings.
        auto sandbox = platform::Sandbox::create((app.folder() / ("app" + std::to_string(bundles++))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // Made current last, once the bundle is written, so that a failed step above leaves the
        // previous sandbox in place.
        platform::Sandbox::setCurrent(sandbox);
    }
    void script(std::vector<TestServer::Response> answers) {
        std::lock_guard lock(repliesMutex);
        // Replaces the whole queue, so the reply left over from an earlier row cannot answer this
        // one.
        replies.assign(answers.begin(), answers.end());
    }
    static std::shared_ptr<platform::UserDefaults> defaults() {
        return platform::UserDefaults::standardUserDefaults();
    }
    // Removes both the aid and the sub. Table tests call it before newManager(), because a manager
    // built while an aid is stored starts as known rather than with no aid.
    static void forgetStored() {
        defaults()->removeObjectForKey(kFNAidSettingsKey);
        defaults()->removeObjectForKey(kFNSubSettingsKey);
    }
    // Returns the raw value with its type, so a comparison also tells a text from a number.
    static std::optional<Value> stored(const char* key) { return defaults()->objectForKey(key); }

    // A manager of its own (not the process's), with the record of this app.
    std::shared_ptr<FNAidManager> newManager() {
        // The constructor takes the first status from the settings, so whatever a test wants
        // stored or forgotten must be so before this call. The app record is filled by hand; its
        // aid stays empty until the manager sets it.
        auto manager = std::make_shared<FNAidManager>();
        manager->app = std::make_shared<FinchSDK3rdApp>();
        manager->app->appKey = kFinchKey;
        manager->app->bundleID = kBundleID;
        return manager;
    }
    // Runs the loop until the manager's fetches (retries included) ended.
    static void runFetches(const std::shared_ptr<FNAidManager>& manager) {
        // The status stays at fetching between a failed try and its retry, so one wait covers the
        // whole chain. If no fetch is running, the condition holds at once and just the main queue
        // is drained.
        ASSERT_TRUE(runUntil([&] { return manager->aidStatus != kFNAidStatusFetching; }));
        drainMainQueue();
    }
    // Runs what the main queue holds now.
    static void drainMainQueue() {
        // The main queue runs its blocks in order, so once this marker block has run, everything
        // queued before it has run too. Tests that expect nothing to happen use this to give stray
        // work its chance first.
        bool ran = false;
        platform::DispatchQueue::main()->async([&] { ran = true; });
        ASSERT_TRUE(runUntil([&] { return ran; }));
    }
    // Clears what was observed, not what is scripted or stored; rows that need those reset call
    // script() and forgetStored() as well.
    void clearRecords() {
        successes.clear();
        failures.clear();
        server.clearLog();
    }

    // Declared first, so it is built before the other members and destroyed after them; the
    // bundles of installBundle() lie in its folder.
    testsupport::AppOnDevice app{kBundleID, {std::string("fn") + kFinchKey}};
    TestServer server;
    int bundles = 0;
    std::mutex repliesMutex;
    std::deque<TestServer::Response> replies;  // the last one answers every further request
    std::vector<platform::NotificationObserverToken> tokens;
    std::vector<std::string> successes;
    std::vector<platform::Error> failures;
    int64_t sharedStatus = kFNAidStatusNone;
    platform::ReachabilityFlags networkState = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// A stored aid
// ---------------------------------------------------------------------------

TEST_F(FNAidManagerTest, StoredAidSendsNothingAndCurrentAppCarriesIt) {
    defaults()->setObject(Value("AID-STORED"), kFNAidSettingsKey);
    auto manager = FNAidManager::sharedInstance();
    // With the status at none, the stored aid alone must keep the manager from fetching.
    manager->aidStatus = kFNAidStatusNone;  // even a manager that knows of no aid yet
    auto registering = FinchSDK3rdApp::currentApp();
    manager->fetchAidIfNeededWithApp(registering);
    // Compares pointers: the manager keeps the very record it was given, so an aid it sets later
    // shows up in the caller's record.
    EXPECT_EQ(manager->app, registering);
    EXPECT_EQ(registering->aid, "AID-STORED");
    EXPECT_EQ(manager->advertisementIdentifier(), "AID-STORED");
    // Lets a wrongly started fetch show itself before the counts of zero are checked.
    drainMainQueue();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(successes.empty());
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(manager->aidStatus, kFNAidStatusNone) << "nothing was started";
}

TEST_F(FNAidManagerTest, CurrentAppReadsTheStoredAidWithoutFetching) {
    // Each row stores one value, or nothing, and names the aid to be read back. A value that is
    // not text must read as no aid and must not be converted: the number 42 does not become "42".
    const struct {
        const char* name;
        std::optional<Value> stored;
        std::optional<std::string> aid;
    } cases[] = {
        {"a text", Value("AID-1"), "AID-1"},
        {"nothing stored", std::nullopt, std::nullopt},
        {"a number is no aid", Value(int64_t(42)), std::nullopt},
        {"nor is a list", Value(Value::Array{Value("AID-1")}), std::nullopt},
    };
    // Set to none so that the status does not hide a fetch: were reading the aid to start one, the
    // request count and the status at the end would show it.
    FNAidManager::sharedInstance()->aidStatus = kFNAidStatusNone;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forgetStored();
        if (c.stored) defaults()->setObject(*c.stored, kFNAidSettingsKey);
        EXPECT_EQ(FinchSDK3rdApp::currentApp()->aid, c.aid);
        // aid() merely reads the settings, unlike advertisementIdentifier(), which starts a fetch
        // when it finds nothing.
        EXPECT_EQ(FNAidManager::sharedInstance()->aid(), c.aid);
    }
    drainMainQueue();
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(FNAidManager::sharedInstance()->aidStatus, kFNAidStatusNone);
}

TEST_F(FNAidManagerTest, SettersStoreTextsAndIgnoreNone) {
    auto manager = newManager();
    manager->setAid("A");
    manager->setSub("S");
    // Passing none is not a way to delete: "A" and "S" must still be stored after these two calls.
    manager->setAid(std::nullopt);
    manager->setSub(std::nullopt);
    EXPECT_EQ(stored(kFNAidSettingsKey), Value("A"));
    EXPECT_EQ(stored(kFNSubSettingsKey), Value("S"));
    EXPECT_EQ(std::make_shared<FNAidManager>()->aidStatus, kFNAidStatusKnown) << "a stored aid is known from the start";
    forgetStored();
    EXPECT_EQ(std::make_shared<FNAidManager>()->aidStatus, kFNAidStatusNone);
}

// ---------------------------------------------------------------------------
// Fetching
// ---------------------------------------------------------------------------

TEST_F(FNAidManagerTest, LookupWithoutAnAidStartsOneFetchAndThenAnswersIt) {
    script({reply(R"({"aid":"AID-9","sub":"SUB-9"})")});
    auto manager = newManager();
    // The lookup does not wait. It returns none at once and moves the status to fetching before it
    // returns, which is how the calls below know that a fetch is running.
    EXPECT_EQ(manager->advertisementIdentifier(), std::nullopt);
    EXPECT_EQ(manager->aidStatus, kFNAidStatusFetching);
    EXPECT_EQ(manager->advertisementIdentifier(), std::nullopt) << "a second lookup while the first runs";
    // Even a direct fetch, and one tagged for retries, joins the running one; a second request
    // would make the count below 2.
    manager->fetchAid(true);
    runFetches(manager);
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(manager->aidStatus, kFNAidStatusKnown);
    EXPECT_EQ(manager->advertisementIdentifier(), "AID-9");
    EXPECT_EQ(manager->app->aid, "AID-9");
    EXPECT_EQ(successes, std::vector<std::string>{"AID-9"});
}

TEST_F(FNAidManagerTest, RegistrationFetchesOnceWithoutRetrying) {
    // This one reply answers every request, so a retry would fail as well and show as a request
    // count above 1.
    script({broken()});
    auto manager = newManager();
    auto registering = std::make_shared<FinchSDK3rdApp>();
    // Differs from the key and bundle ID that newManager() fills in, so the query checks below
    // prove that the request is built from the record handed over here.
    registering->appKey = "5550001";
    registering->bundleID = "com.tovaran.other";
    manager->fetchAidIfNeededWithApp(registering);
    EXPECT_EQ(manager->app, registering);
    runFetches(manager);
    EXPECT_EQ(server.requestCount(), 1u) << "the registration's fetch is the lookup's, without retries";
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(manager->aidStatus, kFNAidStatusNone);
    EXPECT_EQ(registering->aid, std::nullopt);
    // Stops the test before the indexing below if there is no request to look at.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].queryValue("appkey"), "5550001");
    EXPECT_EQ(server.requests()[0].queryValue("packagename"), "com.tovaran.other");
}

TEST_F(FNAidManagerTest, TheFetchCarriesTheFingerprintKeyHashAndTheAppsIdentity) {
    const struct {
        const char* name;
        bool certificate;
    } cases[] = {
        {"with the certificate: an encrypted fingerprint", true},
        {"without it the fetch goes without \"mfp\"", false},
    };
    // Scripted once for both rows, as the last reply stays in the queue. With neither aid nor
    // error the fetch ends as a failure, which does not matter here: the request is what gets
    // checked.
    script({reply("{}")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installBundle(c.certificate ? std::optional<Data>(key1024().certificateDER) : std::nullopt);
        // Without this the second row would find two requests in the log, the first being the
        // earlier row's.
        clearRecords();
        auto manager = newManager();
        manager->fetchAid(false);
        runFetches(manager);
        ASSERT_EQ(server.requests().size(), 1u);
        const auto request = server.requests()[0];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/oauth2/getaid.json");
        EXPECT_EQ(request.queryValue("appkey"), kFinchKey);
        EXPECT_EQ(request.queryValue("packagename"), kBundleID);
        EXPECT_EQ(request.queryValue("key_hash"), FinchSDK::hashKey());
        EXPECT_FALSE(request.queryValue("oauth_timestamp").empty()) << "the request is signed";
        const std::string mfp = request.queryValue("mfp");
        if (c.certificate) {
            auto fingerprint = readFingerprint(mfp, key1024());
            ASSERT_TRUE(fingerprint) << mfp;
            EXPECT_TRUE(fingerprint->find("1")) << "the system";
        } else {
            // Searches the raw target, because a parameter sent with an empty value must fail here
            // too and an empty text from queryValue() would not tell the two apart.
            EXPECT_EQ(request.target.find("mfp="), std::string::npos);
        }
    }
}

// Every kind of reply ends the fetch: with the aid (status 2), or as a
// failure (status 0, or 2 when an aid is stored), told by one notification.
TEST_F(FNAidManagerTest, EachKindOfReplyEndsTheFetch) {
    constexpr int64_t kError = kFNAidReplyErrorCode;
    constexpr int64_t kUnexpected = kFNAidUnexpectedReplyErrorCode;
    constexpr int64_t kTooLong = platform::URLError::DataLengthExceedsMaximum;
    const std::string kDomain = kFNAidManagerErrorDomain;
    const std::string kURLDomain = platform::kURLErrorDomain;
    // A reply of the fetch's bound, and one a byte longer: its sub makes up the length.
    const std::string subAtBound(size_t(kFNAidMaxReplySize) - std::string(R"({"aid":"A","sub":""})").size(), 's');
    // The text around the sub is 20 characters long, so a sub of kFNAidMaxReplySize - 20 letters
    // makes the reply exactly the bound. The extra s in the next text makes it one byte longer,
    // which must fail.
    const std::string replyAtBound = R"({"aid":"A","sub":")" + subAtBound + R"("})";
    const std::string replyPastBound = R"({"aid":"A","sub":")" + subAtBound + R"(s"})";
    // A row with a success text expects one success notification and no failure; a row without one
    // expects the reverse, and then its failure domain must be set, since it is read without a
    // check. An empty aid or sub means that nothing may be stored under that key.
    const struct {
        const char* name;
        TestServer::Response response;
        std::optional<std::string> aidStoredMeanwhile;  // stored while the fetch runs
        int64_t status;
        std::optional<std::string> aid, sub;  // stored afterwards
        std::optional<std::string> success;   // the aid told
        std::optional<std::string> failureDomain;
        std::optional<int64_t> failureCode;  // none: not checked
    } cases[] = {
        {"aid and sub", reply(R"({"aid":"A","sub":"S"})"), {}, 2, "A", "S", "A", {}, {}},
        {"aid alone", reply(R"({"aid":"A"})"), {}, 2, "A", {}, "A", {}, {}},
        {"aid beside an error", reply(R"({"aid":"A","error":"x"})"), {}, 2, "A", {}, "A", {}, {}},
        {"an error text names the domain", reply(R"({"error":"x"})"), {}, 0, {}, {}, {}, "x", kError},
        {"an error with a sub keeps the sub", reply(R"({"error":"x","sub":"S"})"), {}, 0, {}, "S", {}, "x", kError},
        {"an error while an aid was stored", reply(R"({"error":"x"})"), "OLD", 2, "OLD", {}, {}, "x", kError},
        {"an error that is no text: the fixed domain", reply(R"({"error":42})"), {}, 0, {}, {}, {}, kDomain, kError},
        {"an error that is a dictionary", reply(R"({"error":{"m":1}})"), {}, 0, {}, {}, {}, kDomain, kError},
        {"an aid that is no text is none", reply(R"({"aid":12345,"sub":"S"})"), {}, 0, {}, "S", {}, kDomain,
         kUnexpected},
        {"an aid that is no text beside an error", reply(R"({"aid":true,"error":"x"})"), {}, 0, {}, {}, {}, "x",
         kError},
        {"a sub that is no text is none", reply(R"({"aid":"A","sub":7})"), {}, 2, "A", {}, "A", {}, {}},
        {"a null error is none", reply(R"({"error":null})"), {}, 0, {}, {}, {}, kDomain, kUnexpected},
        {"neither key", reply(R"({"msg":"busy"})"), {}, 0, {}, {}, {}, kDomain, kUnexpected},
        {"neither key while an aid was stored", reply("{}"), "OLD", 2, "OLD", {}, {}, kDomain, kUnexpected},
        {"an empty body", reply(""), {}, 0, {}, {}, {}, kDomain, kUnexpected},
        {"not JSON", reply("<html>busy</html>"), {}, 0, {}, {}, {}, kDomain, kUnexpected},
        {"a list, not a dictionary", reply(R"(["aid","A"])"), {}, 0, {}, {}, {}, kDomain, kUnexpected},
        {"not UTF-8", reply("{\"aid\":\"\xff\"}"), {}, 0, {}, {}, {}, kDomain, kUnexpected},
        {"the connection fails", broken(), {}, 0, {}, {}, {}, platform::kURLErrorDomain, {}},
        {"a reply at the bound", reply(replyAtBound), {}, 2, "A", subAtBound, "A", {}, {}},
        {"a reply a byte past the bound", reply(replyPastBound), {}, 0, {}, {}, {}, kURLDomain, kTooLong},
        {"a reply of 8 MiB without a length",
         {.body = std::string(8u << 20, ' '), .framing = TestServer::Framing::chunked}, {}, 0, {}, {}, {},
         kURLDomain, kTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comes before newManager(): an aid left by the previous row would make the new manager
        // start as known.
        forgetStored();
        clearRecords();
        script({c.response});
        auto manager = newManager();
        manager->fetchAid(false);
        // The status must have changed before any reply is handled; otherwise runFetches() would
        // return at once and the checks would run too early.
        ASSERT_EQ(manager->aidStatus, kFNAidStatusFetching);
        // Stored while the request is under way. With "OLD" and an error reply, the failure is
        // still notified, but the status goes to 2 instead of 0 and "OLD" stays stored.
        if (c.aidStoredMeanwhile) manager->setAid(c.aidStoredMeanwhile);
        runFetches(manager);
        EXPECT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(manager->aidStatus, c.status);
        EXPECT_EQ(manager->aid(), c.aid);
        EXPECT_EQ(manager->sub(), c.sub);
        if (c.success) {
            EXPECT_EQ(successes, std::vector<std::string>{*c.success});
            EXPECT_EQ(manager->app->aid, c.success);
            EXPECT_TRUE(failures.empty());
        } else {
            EXPECT_TRUE(successes.empty());
            // Holds for the "OLD" rows too: a failed fetch does not copy a stored aid into the app
            // record.
            EXPECT_EQ(manager->app->aid, std::nullopt);
            EXPECT_EQ(failures.size(), 1u);
            // The size check above does not end the test, so an empty list has to skip the row
            // before failures[0] is read.
            if (failures.empty()) continue;
            EXPECT_EQ(failures[0].domain, *c.failureDomain);
            // The row with the dropped connection leaves the code open and checks just the domain.
            if (c.failureCode) EXPECT_EQ(failures[0].code, *c.failureCode);
        }
    }
}

TEST_F(FNAidManagerTest, AnErrorReplyCarriesTheWholeReply) {
    script({reply(R"({"error":"invalid_app","error_code":21301,"request":"/oauth2/getaid.json"})")});
    auto manager = newManager();
    manager->fetchAid(false);
    runFetches(manager);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].domain, "invalid_app");
    // Written as a number, so a change of the constant's value is noticed here. The reply's own
    // error_code, 21301, does not become the error's code; it is kept in userInfo.
    EXPECT_EQ(failures[0].code, 10008);
    // Compares the whole dictionary, so both a lost key and an added one fail.
    EXPECT_EQ(Value(failures[0].userInfo),
              Value(Value::Dictionary{{"error", Value("invalid_app")},
                                      {"error_code", Value(int64_t(21301))},
                                      {"request", Value("/oauth2/getaid.json")}}));
}

// The rows run in order: the retry count is one for the whole process.
TEST_F(FNAidManagerTest, RetryTaggedFetchesAreRepeatedAtMostThreeTimesInARow) {
    // The aid row makes two requests, the second being retry one, and its success does not reset
    // the count. The next row therefore has two retries left: 1 + 2 = 3 requests and 3 failures.
    // Giving up resets the count, so the last row is back at 1 + 3 = 4. Rows added or moved shift
    // these numbers, and so would an earlier test in the same process that left the count partly
    // used.
    const struct {
        const char* name;
        bool retry;
        std::vector<TestServer::Response> replies;  // the last one answers the rest
        size_t requests;
        size_t failures;
        int64_t status;
    } rows[] = {
        {"the no-retry tag: one request", false, {broken()}, 1, 1, 0},
        {"failures: the fetch and three retries", true, {broken()}, 4, 4, 0},
        {"the count started again after giving up", true, {reply(R"({"error":"x"})")}, 4, 4, 0},
        {"replies with neither key are retried too", true, {reply("{}")}, 4, 4, 0},
        {"replies that are not JSON as well", true, {reply("busy")}, 4, 4, 0},
        {"a retry that brings the aid ends it", true, {broken(), reply(R"({"aid":"A"})")}, 2, 1, 2},
        {"that retry still counts: two are left", true, {broken()}, 3, 3, 0},
        {"and then three again", true, {broken()}, 4, 4, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        forgetStored();
        clearRecords();
        script(row.replies);
        // Every row has a new manager, which shows that the count does not live in the manager.
        auto manager = newManager();
        manager->fetchAid(row.retry);
        runFetches(manager);
        EXPECT_EQ(server.requestCount(), row.requests);
        // Each failed try is notified, not just the last one, so four failed requests give four
        // failures.
        EXPECT_EQ(failures.size(), row.failures);
        EXPECT_EQ(manager->aidStatus, row.status);
    }
}

TEST_F(FNAidManagerTest, RequestsWithOtherTagsAreNotTheManagers) {
    auto manager = newManager();
    // Set by hand, with no request sent, so that an accepted callback would have a visible effect:
    // the result would store "A" and the error would end the fetch.
    manager->aidStatus = kFNAidStatusFetching;
    for (std::optional<std::string> tag : {std::optional<std::string>(), std::optional<std::string>("other")}) {
        // Built directly and just handed to the callbacks. Its tag is what the manager goes by,
        // and neither a missing tag nor a foreign one may match.
        auto request = std::make_shared<FNHttpRequest>(FNHttpRequest::Private{});
        request->tag = tag;
        manager->didFinishLoadingWithResult(request, R"({"aid":"A"})");
        manager->didFailWithError(request, platform::Error(platform::kURLErrorDomain, -1004));
    }
    EXPECT_EQ(manager->aidStatus, kFNAidStatusFetching);
    EXPECT_EQ(manager->aid(), std::nullopt);
    EXPECT_TRUE(successes.empty());
    EXPECT_TRUE(failures.empty());
}

// ---------------------------------------------------------------------------
// The fingerprint
// ---------------------------------------------------------------------------

TEST_F(FNAidManagerTest, FingerprintFollowsTheSystemVersionAndTheDevice) {
    using State = platform::Reachability::NetworkState;
    // The flags tell which entries a row expects: "8" below version 7, "11" when the advertising
    // framework is there, "12" from version 6 on. 5.1.1 and 6.9.9 lie on either side of 6 and both
    // below 7. For the link, WiFi gives "wifi", while Cellular and None both give "mobile".
    const struct {
        const char* name;
        const char* version;
        bool advertisingFramework;
        State network;
        bool has8, has11, has12;
        const char* link;
    } cases[] = {
        {"6.1: the unique identifier and the vendor's", "6.1", true, State::WiFi, true, true, true, "wifi"},
        {"7.0: no unique identifier", "7.0", true, State::Cellular, false, true, true, "mobile"},
        {"6.9.9: still below 7", "6.9.9", true, State::WiFi, true, true, true, "wifi"},
        {"5.1.1: no vendor identifier", "5.1.1", true, State::WiFi, true, true, false, "wifi"},
        {"8.1 without the advertising framework", "8.1", false, State::None, false, false, true, "mobile"},
    };
    auto device = app.device();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->updateFacts([&](platform::DeviceFacts& f) {
            f.systemVersion = c.version;
            f.advertisingFrameworkAvailable = c.advertisingFramework;
            // The fractions show that the size is cut, not rounded: 375.9 by 667.2 must come out
            // as "375*667", where rounding would give 376.
            f.screenBounds = {375.9, 667.2};
            f.model = "Phone";
            // Characters of several bytes each may be split between two encrypted blocks, so the
            // name also checks that the text comes back whole.
            f.name = "卖家的手机";
        });
        platform::Reachability::setNetworkState(c.network);
        auto mfp = newManager()->generateMFPString();
        ASSERT_TRUE(mfp);
        EXPECT_EQ(mfp->substr(0, 2), "01");
        auto fingerprint = readFingerprint(*mfp, key1024());
        ASSERT_TRUE(fingerprint);

        Value::Dictionary expected{
            {"1", Value(std::string("PhoneOS,") + c.version)},
            {"14", Value("Phone")},
            {"16", Value("375*667")},
            {"18", Value("卖家的手机")},
            {"19", Value(c.link)},
        };
        // Added by the row's flags alone. As the comparison below is of whole dictionaries, an
        // entry that should be absent for this version fails the row just as a missing one does.
        if (c.has8) expected["8"] = Value(finchsdk_openUniqueIdentifier(*device));
        if (c.has11) expected["11"] = Value(device->advertisingIdentifier()->UUIDString());
        if (c.has12) expected["12"] = Value(device->identifierForVendor()->UUIDString());
        EXPECT_EQ(*fingerprint, Value(expected));
    }
}

TEST_F(FNAidManagerTest, NoCertificateNoFingerprint) {
    // Takes the place of the bundle from SetUp(), which has the certificate. The result must be
    // none as a whole, not a text with the "01" prefix and nothing after it.
    installBundle(std::nullopt);
    EXPECT_EQ(newManager()->generateMFPString(), std::nullopt);
}

// The private key, outside the program, decrypts every block of the
// fingerprint into the JSON text.
TEST_F(FNAidManagerTest, OpensslDecryptsEachBlockOfTheFingerprint) {
    if (testsupport::runProcess({"openssl", "version"}).exitCode != 0) GTEST_SKIP() << "no openssl program";
    // A version below 7 brings in entry "8", which is checked at the end.
    app.device()->updateFacts([](platform::DeviceFacts& f) { f.systemVersion = "6.1"; });
    // PKCS #1 padding takes at least 11 bytes of a block, so a 1024-bit key carries up to 128 - 11
    // = 117 bytes of text and a 2048-bit key 256 - 11 = 245. The smaller key must need two blocks
    // or more, so that the splitting is really exercised.
    const struct {
        const fntest::TestRSAKey* key;
        size_t blocks;  // at least
    } cases[] = {{&key1024(), 2}, {&key2048(), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key->blockSize());
        // The bundle's certificate has to belong to the private key of this row, or no block would
        // decrypt.
        installBundle(c.key->certificateDER);
        // The block size keeps the two key files apart: key128.pem and key256.pem.
        const std::string keyPath = (app.folder() / ("key" + std::to_string(c.key->blockSize()) + ".pem")).string();
        const std::string& pem = c.key->privateKeyPEM;
        ASSERT_TRUE(platform::writeFileAtomically(keyPath, Data(pem.begin(), pem.end())));

        auto mfp = newManager()->generateMFPString();
        ASSERT_TRUE(mfp);
        ASSERT_EQ(mfp->substr(0, 2), "01");
        auto blocks = platform::base64Decode(mfp->substr(2), true);
        ASSERT_TRUE(blocks);
        ASSERT_EQ(blocks->size() % c.key->blockSize(), 0u);
        EXPECT_GE(blocks->size() / c.key->blockSize(), c.blocks);
        std::string json;
        // One openssl run decrypts one block, so the program is started anew for each, with the
        // block on its standard input, and the outputs are joined in order.
        for (size_t at = 0; at < blocks->size(); at += c.key->blockSize()) {
            const std::string block(blocks->begin() + long(at), blocks->begin() + long(at + c.key->blockSize()));
            auto run = testsupport::runProcess(
                {"openssl", "pkeyutl", "-decrypt", "-inkey", keyPath, "-pkeyopt", "rsa_padding_mode:pkcs1"}, block);
            // Ends the test at the first block that does not decrypt; the JSON joined from the
            // rest would be of no use.
            ASSERT_EQ(run.exitCode, 0) << run.err;
            json += run.out;
        }
        auto parsed = platform::JSON::read(std::string_view(json));
        ASSERT_TRUE(parsed) << json;
        // find() gives a null pointer for a missing key, so an empty Value stands in and the
        // comparison fails instead of crashing.
        EXPECT_EQ(parsed->find("1") ? *parsed->find("1") : Value(), Value("PhoneOS,6.1"));
        EXPECT_TRUE(parsed->find("8"));
        // Also checks readFingerprint() itself, on which the other fingerprint tests rely: its
        // result must equal what openssl produced.
        EXPECT_EQ(parsed, readFingerprint(*mfp, *c.key));
    }
}
