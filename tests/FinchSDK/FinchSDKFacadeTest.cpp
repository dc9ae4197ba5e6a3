// The Finch SDK's facade on a device: registration on the registered-apps
// pasteboard, the sending engine with its fallbacks and install prompts, and
// the receiving engine, in both system-version branches. The test plays the
// Finch app: it writes what that app writes (pasteboard items, returning
// URLs) and reads what the SDK leaves for it. Answers the SDK makes itself
// reach the SDK's delegate through the application delegate's open-URL
// entry, as in the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "FinchSDK/FNDataTransferObject.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/InstallFinchAppAlert.h"
#include "platform/core/Clock.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/ServerTrust.h"
#include "platform/threads/Dispatch.h"
#include "platform/ui/Alert.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/KeyedArchiveLayout.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"
#include "tests/FinchSDK/FNSDKWebPageTestSupport.h"

using namespace finch;

using platform::AlertView;
using platform::Application;
using platform::Pasteboard;
using platform::URL;
using platform::Value;
using Dictionary = platform::Value::Dictionary;

namespace {

using finchtest::ForwardingAppDelegate;
using finchtest::RecordingSDKDelegate;

using finchtest::kFinchKey;

// Gives the opened URLs as strings in the order the application opened them. Tests compare the
// whole vector, so an extra opening fails them as surely as a wrong one. The list lasts until
// clearOpenedURLs, which SetUp calls and a looping test must call itself if it wants a fresh list.
std::vector<std::string> openedURLs() {
    std::vector<std::string> out;
    for (const auto& opened : Application::openedURLs()) out.push_back(opened.url->absoluteString());
    return out;
}

// The flag chooses between two overloads. With an authorization request and a token the share asks
// for the composer, so without a Finch app the SDK logs CanNotShareInFinchApp. With the message
// alone it logs "Don't use Finch SDK Composer" and goes on to the install prompt.
std::shared_ptr<FNSendMessageToFinchRequest> shareRequest(bool composer) {
    auto message = FNMessageObject::message();
    message->text = "a shop";
    if (composer) return FNSendMessageToFinchRequest::requestWithMessage(message, FNAuthorizeRequest::request(), "tok");
    return FNSendMessageToFinchRequest::requestWithMessage(message);
}

// Sets the redirect URI because sending checks it: a request without one is refused before
// anything is written, as ARefusedObjectIsNeitherWrittenNorSent shows.
std::shared_ptr<FNAuthorizeRequest> authorizeRequest() {
    auto request = FNAuthorizeRequest::request();
    request->redirectURI = "http://shop.example.com/back";
    return request;
}

// What the Finch app writes for an object: its items on the pasteboard the
// object's kind and identity name, with the Finch app's record.
void writeAsTheFinchApp(const std::shared_ptr<FNDataTransferObject>& object) {
    // Replaces the whole app record and then calls writeToPasteboard directly. That way round
    // sendRequest and sendResponse skips their checks, which lets tests leave objects the SDK
    // would refuse to send, such as an authorization response without a userID.
    object->app = std::make_shared<FinchSDK3rdApp>();
    object->app->bundleID = "com.rookery.finch";
    object->writeToPasteboard();
}

// Builds the URL the Finch app opens to come back: host "response" and id "R-junk" give
// fn<key>://response?id=R-junk&sdkversion=003013000. The id goes in unescaped, so pass one that
// needs no escaping in a query.
std::shared_ptr<const URL> returningURL(const std::string& host, const std::string& id) {
    return URL::create(std::string("fn") + kFinchKey + "://" + host + "?id=" + id + "&sdkversion=003013000");
}

// The parameter is the device's system version, so each test body runs once below 7 and once from
// 7 on. Tests whose expectations differ between the two ask privateBoards().
class FinchFacadeTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The version must be in place before registerApp below, so that registration and all that
        // follows it run in the same version branch.
        app.device()->updateFacts([](platform::DeviceFacts& f) { f.systemVersion = GetParam(); });
        // An app for http and https has to exist for the download page to open. The tests that
        // need a Finch app install it themselves, so by default there is none.
        ASSERT_TRUE(app.installApp("com.platform.browser", {"http", "https"}));
        // The sink holds a pointer to this fixture, which is why TearDown must take it out before
        // the fixture is destroyed.
        platform::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
        ASSERT_TRUE(FinchSDK::registerApp(kFinchKey));
        Application::sharedApplication()->setDelegate(appDelegate);
        Application::clearOpenedURLs();
        FinchSDK::enableDebugMode(true);
    }
    // Undoes state that belongs to the process and not to the fixture. A manual clock left in
    // place would stop time for later tests, and an alert left visible would be counted by their
    // onlyAlert().
    void TearDown() override {
        FinchSDK::enableDebugMode(false);
        platform::setLogSink(nullptr);
        platform::Clock::setCurrent(nullptr);
        AlertView::dismissAllVisible();
        Application::sharedApplication()->setDelegate(nullptr);
    }
    // True where transfer objects travel on a pasteboard named after them, false where they share
    // the general one. The comparison is of text: "6.1" sorts before "7", while "7.0" sorts after
    // it because it is the longer string with the same start. This holds for versions with a
    // one-digit major number.
    bool privateBoards() const { return std::string(GetParam()) < "7"; }
    // Compares complete lines, not parts of them. The lines pile up over the whole test, so a loop
    // that wants to tie a line to its own case clears them first.
    bool hasLine(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // Runs what the main queue holds now (and what that queues at once).
    void drainMainQueue() {
        bool ran = false;
        // The main queue runs its blocks in order, so once this marker has run, whatever was
        // queued ahead of it has run too. Tests use this before checking that something did not
        // happen.
        platform::DispatchQueue::main()->async([&] { ran = true; });
        ASSERT_TRUE(testsupport::runUntil([&] { return ran; }));
    }
    // Records a failure unless exactly one alert shows, but does not stop the test. It returns the
    // first alert when there are several and null when there is none.
    std::shared_ptr<AlertView> onlyAlert() {
        auto alerts = AlertView::visibleAlertViews();
        EXPECT_EQ(alerts.size(), 1u);
        return alerts.empty() ? nullptr : alerts[0];
    }

    // Declares the fn<key> scheme for the host app, the scheme of the URLs the tests hand back. As
    // the first member it is built before the delegates and destroyed after them.
    testsupport::AppOnDevice app{"com.tovaran.seller", {std::string("fn") + kFinchKey}};
    std::shared_ptr<RecordingSDKDelegate> sdkDelegate = std::make_shared<RecordingSDKDelegate>();
    // Takes sdkDelegate in its constructor, so it has to stay declared after it.
    std::shared_ptr<ForwardingAppDelegate> appDelegate = std::make_shared<ForwardingAppDelegate>(sdkDelegate);
    std::vector<std::string> lines;
};

// The generator turns the versions into "Below7" and "From7", since a test name in GoogleTest may
// not contain the dot of "6.1".
INSTANTIATE_TEST_SUITE_P(SystemVersions, FinchFacadeTest, ::testing::Values("6.1", "7.0"),
                         [](const auto& info) { return std::string(info.param)[0] == '6' ? "Below7" : "From7"; });

// --- Registration ------------------------------------------------------------

Value appEntry(const std::string& key, const Dictionary& app) {
    // Mirrors the form of a registration entry: an item with the app key as its single type and,
    // as its value, the archived bytes of the app's record.
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(Value(app)));
    return Value(Dictionary{{key, Value(*archive)}});
}

TEST_P(FinchFacadeTest, RegistrationKeepsOneEntryPerAppAndLeavesOtherItemsAlone) {
    // Passing false asks for an existing board without creating one, so a result here shows that
    // the registration in SetUp made it.
    auto board = Pasteboard::pasteboardWithName("finchsdk_registed_apps", false);
    ASSERT_TRUE(board) << "a named pasteboard in both branches";
    EXPECT_TRUE(board->persistent());
    ASSERT_EQ(board->items().size(), 1u);
    auto entry = platform::KeyedUnarchiver::unarchivedValue(*board->items()[0].at(kFinchKey).asData());
    ASSERT_TRUE(entry && entry->isDictionary());
    EXPECT_EQ(entry->find("appKey")->description(), kFinchKey);
    EXPECT_EQ(entry->find("bundleID")->description(), "com.tovaran.seller");
    ASSERT_TRUE(FinchSDK::registerApp(kFinchKey));
    EXPECT_EQ(board->items().size(), 1u) << "registering twice keeps one entry";

    // The "name" field marks this record as the old one. A fresh registration has no such field,
    // so its absence later tells a replaced entry from one left alone.
    const Dictionary oldOne{{"appKey", Value(kFinchKey)}, {"name", Value("old")}};
    const Dictionary other{{"appKey", Value("555")}};
    const Pasteboard::Item foreign{{"x", Value(int64_t(1))}, {"y", Value("two")}};
    const Pasteboard::Item notAnArchive{{"777", Value("not an archive")}};
    // Each case gives the items before registration and the place the new entry must take. In the
    // first, key entries sit at indexes 0 and 3: the one at 3 is replaced, and the one at 0 must
    // come through unchanged.
    const struct {
        const char* what;
        std::vector<Pasteboard::Item> before;
        size_t replaced;  // the index that takes the new entry; npos: inserted first
    } cases[] = {
        {"the last of two entries is replaced",
         {*appEntry(kFinchKey, oldOne).asDictionary(), *appEntry("555", other).asDictionary(), foreign,
          *appEntry(kFinchKey, oldOne).asDictionary()},
         3},
        {"a foreign item is passed over", {foreign, *appEntry(kFinchKey, oldOne).asDictionary(), notAnArchive}, 1},
        {"a new key goes first", {*appEntry("555", other).asDictionary(), foreign, notAnArchive}, std::string::npos},
        {"an empty pasteboard", {}, std::string::npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces all items on the board, so nothing from the previous case or from SetUp is left
        // to be found.
        board->setItems(c.before);
        ASSERT_TRUE(FinchSDK::registerApp(kFinchKey));
        auto after = board->items();
        std::vector<Pasteboard::Item> expected = c.before;
        const size_t at = c.replaced == std::string::npos ? 0 : c.replaced;
        // When the entry is inserted, the rest must move down by one. Copying after[0] into the
        // expectation only makes the indexes line up: three items before become four expected, 1
        // to 3 are compared with the old ones, and 0 is checked separately as the new record.
        if (c.replaced == std::string::npos) expected.insert(expected.begin(), after[0]);
        // Has to be an assertion, because the loop below uses one index for both vectors.
        ASSERT_EQ(after.size(), expected.size());
        for (size_t i = 0; i < after.size(); ++i) {
            if (i == at) {
                // The new item must hold this one key and nothing else, so that an entry is not
                // merged into a foreign item.
                ASSERT_EQ(after[i].size(), 1u);
                auto app = platform::KeyedUnarchiver::unarchivedValue(*after[i].at(kFinchKey).asData());
                ASSERT_TRUE(app && app->isDictionary());
                EXPECT_EQ(app->find("name"), nullptr) << "the new record, not the old one";
                EXPECT_EQ(app->find("bundleID")->description(), "com.tovaran.seller");
            } else {
                // Compares the complete item, covering foreign types and bytes that are not an
                // archive as well as other apps' entries.
                EXPECT_EQ(Value(after[i]), Value(expected[i])) << i;
            }
        }
    }
    // Registration without a key is refused and leaves the key registered before in force.
    EXPECT_FALSE(FinchSDK::registerApp(std::nullopt));
    EXPECT_EQ(FinchSDK::registeredAppKey(), kFinchKey);
}

// --- Sending -------------------------------------------------------------------

TEST_P(FinchFacadeTest, ARefusedObjectIsNeitherWrittenNorSent) {
    // With a Finch app that takes every kind used here, the refusals below must come from the
    // SDK's checks and not from a missing app.
    ASSERT_TRUE(app.installApp("com.rookery.finch", {"finchapp", "finchsdk", "finchsdk2.5"}));
    auto invalid = FNAuthorizeRequest::request();  // no redirectURI
    EXPECT_FALSE(FinchSDK::sendRequest(invalid));
    EXPECT_TRUE(hasLine("FinchSDK send FNAuthorizeRequest error : 认证请求中的redirectURI不能为空且长度不能大于1K"));
    // Finding nothing under the request's identity shows that the checks run before the write.
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(*invalid->requestID), nullptr);

    // Goes in below sendRequest, which would have filled in the app record. The request itself is
    // valid, so the missing record is what refuses it.
    auto withoutApp = authorizeRequest();
    EXPECT_FALSE(FinchSDK::openAppWithTransferObject(withoutApp));
    EXPECT_TRUE(hasLine("FinchSDK send FNAuthorizeRequest error : object.app 不能为空"));
    // The plain base response is not one of the kinds that may be sent, so its type is refused
    // whatever it contains.
    auto notSendable = FNBaseResponse::response();
    EXPECT_FALSE(FinchSDK::sendResponse(notSendable));
    EXPECT_TRUE(hasLine("FinchSDK send FNBaseResponse error : 不允许发送此种类型的数据 FNBaseResponse"));
    EXPECT_TRUE(openedURLs().empty());
}

TEST_P(FinchFacadeTest, WithTheFinchAppTheRequestIsWrittenThenItsURLOpened) {
    // The "finchsdk2.5" scheme is what makes the SDK report 2.5 as the supported version, which
    // the log line checked further down depends on.
    ASSERT_TRUE(app.installApp("com.rookery.finch", {"finchapp", "finchsdk", "finchsdk2.5"}));
    auto share = shareRequest(true);
    share->setUserInfo(Dictionary{{"from", Value("shop")}});
    ASSERT_TRUE(FinchSDK::sendRequest(share));
    // The URL carries the identity and the SDK version but none of the content; the Finch app
    // finds the request on the pasteboard by that identity.
    EXPECT_EQ(openedURLs(), (std::vector<std::string>{"finchsdk://request?id=" + *share->requestID +
                                                      "&sdkversion=003013000"}));
    // Reads as the base class and checks the concrete one, so the stored class name, and not the
    // type asked for, must decide what is built.
    auto written = FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(*share->requestID);
    ASSERT_TRUE(std::dynamic_pointer_cast<FNSendMessageToFinchRequest>(written));
    ASSERT_TRUE(written->app);
    EXPECT_EQ(written->app->appKey, kFinchKey);
    // From 7 on, the user info is kept in this process under the request's identity; below 7 the
    // cache stays empty.
    EXPECT_EQ(FinchSDK::requestUserInfoCache().contains(*share->requestID), !privateBoards());
    EXPECT_TRUE(hasLine("FinchAppSupportSDKVersion 2.5"));
    EXPECT_TRUE(hasLine("FinchSDK sending FNSendMessageToFinchRequest bundleID=(com.tovaran.seller)"));
    // The cache is static and would outlast this fixture, so the entry is taken out by hand.
    FinchSDK::requestUserInfoCache().erase(*share->requestID);
}

// Without a Finch app that takes SDK requests.
TEST_P(FinchFacadeTest, EachFallbackLeavesTheObjectOnThePasteboard) {
    // Prompt means sendRequest returns true and one install alert shows. Refused means it returns
    // false and no alert shows.
    enum class Then { Prompt, Refused };
    const struct {
        const char* what;
        std::shared_ptr<FNBaseRequest> request;
        Then then;
        std::vector<std::string> lines;
    } cases[] = {
        {"sign-in wanting the web page", authorizeRequest(), Then::Prompt,
         {"FinchSDK  CanNotAuthInFinchApp FNAuthorizeRequest", "FinchSDK 将询问是否打开雀博客户端程序的安装页面"}},
        {"sign-in without the web page",
         [] {
             // The lambda is called on the spot, so a request with changed flags can be built
             // inside the table.
             auto r = authorizeRequest();
             r->shouldShowWebViewForAuthIfCannotSSO = false;
             return r;
         }(),
         Then::Prompt, {"FinchSDK Don't use Finch Auth Webview", "FinchSDK 将询问是否打开雀博客户端程序的安装页面"}},
        {"sign-in without page or install",
         [] {
             // Turning off both the web page and the install page leaves no road for the request,
             // which is what makes sendRequest return false.
             auto r = authorizeRequest();
             r->shouldShowWebViewForAuthIfCannotSSO = false;
             r->shouldOpenFinchAppInstallPageIfNotInstalled = false;
             return r;
         }(),
         Then::Refused, {"FinchSDK Don't use Finch Auth Webview"}},
        {"share with the composer", shareRequest(true), Then::Prompt,
         {"FinchSDK  CanNotShareInFinchApp FNSendMessageToFinchRequest"}},
        {"share without the composer", shareRequest(false), Then::Prompt,
         {"FinchSDK Don't use Finch SDK Composer", "FinchSDK 将询问是否打开雀博客户端程序的安装页面"}},
        {"share without composer or install",
         [] {
             auto r = shareRequest(false);
             r->shouldOpenFinchAppInstallPageIfNotInstalled = false;
             return r;
         }(),
         Then::Refused, {"FinchSDK Don't use Finch SDK Composer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases expect the same log lines, so a line left by an earlier case could
        // otherwise satisfy a later one.
        lines.clear();
        EXPECT_EQ(FinchSDK::sendRequest(c.request), c.then == Then::Prompt);
        for (const auto& line : c.lines) EXPECT_TRUE(hasLine(line)) << line;
        // Holds for refused requests as well: a false result from sendRequest does not mean the
        // pasteboard was left untouched.
        EXPECT_TRUE(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(*c.request->requestID))
            << "written before the fallback";
        EXPECT_EQ(AlertView::visibleAlertViews().size(), c.then == Then::Prompt ? 1u : 0u);
        if (c.then == Then::Prompt) {
            auto alert = onlyAlert();
            EXPECT_EQ(alert->message, "未安装雀博客户端，\n是否现在去下载？");
            EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"以后再说", "现在下载"}));
            // Closes the alert on the download index, because the later button answers the
            // delegate with -4 and the check after the loop wants no responses. The alert must
            // also be gone before the next case counts the visible ones.
            alert->dismissWithClickedButtonIndex(1, false);
        }
        // The list is not cleared between cases, so the bound is on the running total: one opening
        // for each of the six cases.
        EXPECT_TRUE(openedURLs().size() <= 6u);
    }
    // Answers reach the delegate through the main queue, so it has to be emptied before their
    // absence means anything.
    drainMainQueue();
    EXPECT_TRUE(sdkDelegate->responses.empty());
}

TEST_P(FinchFacadeTest, LaterAnswersMinusFourThroughTheOpenURLRoad) {
    auto share = shareRequest(false);
    // User info is attached so that its return in the answer can be checked. It must come back in
    // both branches, whether it travelled with the request or waited in the cache.
    share->setUserInfo(Dictionary{{"cart", Value("9")}});
    ASSERT_TRUE(FinchSDK::sendRequest(share));
    auto alert = onlyAlert();
    // The cancel button is the "later" one. Tapping it makes the SDK build a response of the
    // request's kind, queue it, and open it on the application delegate, which hands the URL to
    // the SDK and so to the SDK's delegate.
    ASSERT_TRUE(alert->tapButtonAtIndex(alert->cancelButtonIndex));
    EXPECT_TRUE(appDelegate->urls.empty()) << "not synchronously";
    ASSERT_TRUE(testsupport::runUntil([&] { return !sdkDelegate->responses.empty(); }));
    ASSERT_EQ(appDelegate->urls.size(), 1u);
    // The self-made answer carries the Finch app's bundle ID as its source, so the application
    // delegate sees it as it would see a real one.
    EXPECT_EQ(appDelegate->sources[0], "com.rookery.finch");
    auto response = std::dynamic_pointer_cast<FNSendMessageToFinchResponse>(sdkDelegate->responses[0]);
    ASSERT_TRUE(response);
    EXPECT_EQ(appDelegate->urls[0],
              std::string("fn") + kFinchKey + "://response?id=" + *response->responseID + "&sdkversion=003013000");
    EXPECT_EQ(response->statusCode, -4);
    // The answer names the request it belongs to, which is how a caller with several requests
    // under way can tell them apart.
    EXPECT_EQ(response->requestID, share->requestID);
    EXPECT_EQ(response->requestUserInfo, (Dictionary{{"cart", Value("9")}}));
    // Delivered, then removed with its request.
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID), nullptr);
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(*share->requestID), nullptr);
    EXPECT_TRUE(InstallFinchAppAlert::showingPrompts().empty());
    FinchSDK::requestUserInfoCache().clear();
}

TEST_P(FinchFacadeTest, DownloadOpensTheDownloadPageAndRemovesTheObject) {
    // Puts foreign text on the general pasteboard first, so the request's write and removal run on
    // a board that was already in use.
    Pasteboard::general()->setString("copied by the user");
    auto share = shareRequest(false);
    ASSERT_TRUE(FinchSDK::sendRequest(share));
    auto alert = onlyAlert();
    ASSERT_TRUE(alert->tapButtonAtIndex(1));
    EXPECT_EQ(openedURLs(), (std::vector<std::string>{"http://127.0.0.1:8086/appdetail.php?appID=90104"}));
    // Checked straight after the tap and before the queue is drained: the removal belongs to the
    // button's handling and does not wait for a later block.
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(*share->requestID), nullptr);
    // Gives a wrongly queued answer time to arrive. Choosing the download must not also produce
    // the -4 of the later button.
    drainMainQueue();
    EXPECT_TRUE(sdkDelegate->responses.empty());
    EXPECT_TRUE(InstallFinchAppAlert::showingPrompts().empty());
}

TEST_P(FinchFacadeTest, OverlappingPromptsEachAnswerForTheirOwnRequest) {
    auto first = shareRequest(false);
    auto second = authorizeRequest();
    // Turns the web page off so that this request, like the share before it, ends at the install
    // prompt.
    second->shouldShowWebViewForAuthIfCannotSSO = false;
    ASSERT_TRUE(FinchSDK::sendRequest(first));
    ASSERT_TRUE(FinchSDK::sendRequest(second));
    auto alerts = AlertView::visibleAlertViews();
    ASSERT_EQ(alerts.size(), 2u);
    // The prompts are answered in the order they appeared, and the responses are expected in that
    // same order. A single shared slot for the pending request would give both answers the second
    // request's identity.
    ASSERT_TRUE(alerts[0]->tapButtonAtIndex(0));
    ASSERT_TRUE(alerts[1]->tapButtonAtIndex(0));
    ASSERT_TRUE(testsupport::runUntil([&] { return sdkDelegate->responses.size() == 2; }));
    EXPECT_EQ(sdkDelegate->responses[0]->requestID, first->requestID);
    // The class of the answer follows the class of the request, so each prompt must hold on to its
    // own transfer object and not just to an identity.
    EXPECT_TRUE(std::dynamic_pointer_cast<FNSendMessageToFinchResponse>(sdkDelegate->responses[0]));
    EXPECT_EQ(sdkDelegate->responses[1]->requestID, second->requestID);
    EXPECT_TRUE(std::dynamic_pointer_cast<FNAuthorizeResponse>(sdkDelegate->responses[1]));
    for (const auto& response : sdkDelegate->responses) EXPECT_EQ(response->statusCode, -4);
}

TEST_P(FinchFacadeTest, ARequestKindTheFinchAppDoesNotTakeIsAnsweredMinus99) {
    // Without "finchsdk2.5" the Finch app takes sign-in and sharing but no payments, as the probe
    // table shows. That is the gap this request falls into.
    ASSERT_TRUE(app.installApp("com.rookery.finch", {"finchapp", "finchsdk"}));
    auto order = FNOrderObject::order();
    order->orderString = "o=1";
    auto payment = FNPaymentRequest::requestWithOrder(order);
    // Returns true although the request goes nowhere: the SDK has taken it and will answer it
    // itself.
    ASSERT_TRUE(FinchSDK::sendRequest(payment));
    EXPECT_TRUE(openedURLs().empty()) << "the Finch app is not asked";
    // The -99 answer comes back by the open-URL road and asks to update.
    ASSERT_TRUE(testsupport::runUntil([&] { return !AlertView::visibleAlertViews().empty(); }));
    EXPECT_EQ(appDelegate->urls.size(), 1u);
    EXPECT_TRUE(sdkDelegate->responses.empty()) << "a -99 answer is not delivered";
    auto alert = onlyAlert();
    EXPECT_EQ(alert->message, "雀博客户端版本过低不支持此功能，\n是否现在去更新？");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"以后再说", "现在更新"}));
    auto prompts = InstallFinchAppAlert::showingPrompts();
    ASSERT_EQ(prompts.size(), 1u);
    // The prompt holds the -99 response and not the payment request, so what its buttons do is
    // decided for a response.
    auto kept = std::dynamic_pointer_cast<FNPaymentResponse>(prompts[0]->transferObject);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->statusCode, -99);
    EXPECT_EQ(kept->requestID, payment->requestID);
    // Compares pointers, so the lookup must return the very object the SDK made and not a copy
    // decoded from the pasteboard.
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*kept->responseID), kept)
        << "it stays while the prompt shows";
    ASSERT_TRUE(alert->tapButtonAtIndex(1));
    EXPECT_EQ(openedURLs().back(), "http://127.0.0.1:8086/appdetail.php?appID=90104");
    // The download button removes the object its prompt holds, here the response, just as it
    // removes a request from the install prompt.
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*kept->responseID), nullptr);
}

// The SDK keeps an answer it made itself only while it may still be read:
// once delivered, or once the prompt that shows it is dismissed.
TEST_P(FinchFacadeTest, SelfMadeAnswersAreLetGoOnceDeliveredOrDismissed) {
    // Delivered: the composer's kind of answer, with a token.
    auto share = FNSendMessageToFinchResponse::response();
    // Nests an authorization response with a token in the share response, so the object that must
    // be let go is one that holds credentials.
    share->authResponse = FNAuthorizeResponse::response();
    share->authResponse->userID = "42";
    share->authResponse->accessToken = "secret";
    // Skips the request and the prompt and starts at the last stretch, where a finished response
    // is queued and opened on the current app.
    FinchSDK::directlySendResponseToCurrentApp(share);
    ASSERT_TRUE(testsupport::runUntil([&] { return !sdkDelegate->responses.empty(); }));
    EXPECT_EQ(FNBaseResponse::keptInProcess(*share->responseID), nullptr);

    // Dismissed: a -99 answer whose update prompt is closed with "以后再说".
    ASSERT_TRUE(app.installApp("com.rookery.finch", {"finchapp", "finchsdk"}));
    auto order = FNOrderObject::order();
    order->orderString = "o=1";
    ASSERT_TRUE(FinchSDK::sendRequest(FNPaymentRequest::requestWithOrder(order)));
    ASSERT_TRUE(testsupport::runUntil([&] { return !AlertView::visibleAlertViews().empty(); }));
    // Lets the blocks that brought up the prompt finish, so the kept object is looked up in a
    // settled state and not halfway through delivery.
    drainMainQueue();
    auto prompts = InstallFinchAppAlert::showingPrompts();
    ASSERT_EQ(prompts.size(), 1u);
    auto kept = std::dynamic_pointer_cast<FNBaseResponse>(prompts[0]->transferObject);
    ASSERT_TRUE(kept);
    EXPECT_EQ(FNBaseResponse::keptInProcess(*kept->responseID), kept) << "kept while its prompt shows";
    // The later button drops a response without answering anyone. For a request the same button
    // produces a -4 answer.
    ASSERT_TRUE(onlyAlert()->tapButtonAtIndex(0));
    drainMainQueue();
    EXPECT_EQ(FNBaseResponse::keptInProcess(*kept->responseID), nullptr);
    // The one response counted is the share delivered in the first half, so the dismissed one has
    // added nothing.
    EXPECT_TRUE(sdkDelegate->responses.size() == 1u) << "the dismissed answer reaches nobody";
}

TEST_P(FinchFacadeTest, AResponseIsSentAsItIsWithoutTheNewestFinchApp) {
    // The older set of schemes is chosen on purpose: a payment request would be answered with -99
    // here, while a response is sent on without that test.
    ASSERT_TRUE(app.installApp("com.rookery.finch", {"finchapp", "finchsdk"}));
    auto message = FNMessageObject::message();
    message->text = "from the shop";
    auto response = FNProvideMessageForFinchResponse::responseWithMessage(message);
    // Stands for the identity of a request the Finch app had made earlier; no such request is on
    // the pasteboard.
    response->requestID = "asked-by-finch";
    ASSERT_TRUE(FinchSDK::sendResponse(response));
    EXPECT_EQ(openedURLs(), (std::vector<std::string>{"finchsdk://response?id=" + *response->responseID +
                                                      "&sdkversion=003013000"}));
    EXPECT_TRUE(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID));
}

// --- Receiving -------------------------------------------------------------------

TEST_P(FinchFacadeTest, AnUnsupportedRequestIsAnsweredMinus99HalfASecondLater) {
    ASSERT_TRUE(app.installApp("com.rookery.finch", {"finchapp", "finchsdk", "finchsdk2.5"}));
    // Time moves only when the test advances it, so the half second can be checked on both sides
    // without waiting for it.
    auto clock = std::make_shared<platform::ManualClock>(platform::Date{1000});
    platform::Clock::setCurrent(clock);
    const struct {
        const char* what;
        std::shared_ptr<FNDataTransferObject> written;
    } cases[] = {
        {"a kind this app does not take", authorizeRequest()},
        {"a response under a request URL",
         [] {
             // Filled in completely so that it would pass as a response. What makes it unsupported
             // is then its arrival under a request URL and not a missing field.
             auto r = FNAuthorizeResponse::response();
             r->userID = "1";
             r->accessToken = "t";
             r->expirationDate = platform::Date{5};
             return r;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left its answer in the list, and the check before the half second is
        // up expects an empty one.
        Application::clearOpenedURLs();
        // Written where the request of that identity goes.
        const std::string id = *c.written->objectID();
        c.written->app = std::make_shared<FinchSDK3rdApp>();
        c.written->app->bundleID = "com.rookery.finch";
        // Uses the request's pasteboard name even for the response, because the SDK will look
        // there for a URL with the host "request". Writing the object the usual way would put the
        // response under its own kind's name below 7.
        auto board = privateBoards() ? Pasteboard::pasteboardWithName(FNBaseRequest::pasteboardNameWithID(id), true)
                                     : Pasteboard::general();
        board->setItems(c.written->transferObjectsForPasteboard());
        // The URL counts as handled even though the object is not supported; the result says whose
        // URL it is and not whether a delegate was called.
        EXPECT_TRUE(FinchSDK::handleOpenURL(returningURL("request", id), sdkDelegate));
        EXPECT_TRUE(sdkDelegate->requests.empty());
        // At 0.4 seconds nothing may have been sent. The further 0.1 brings the total to 0.5, and
        // then the answer must appear.
        clock->advance(0.4);
        drainMainQueue();
        EXPECT_TRUE(openedURLs().empty());
        clock->advance(0.1);
        ASSERT_TRUE(testsupport::runUntil([&] { return !openedURLs().empty(); }));
        const std::string url = openedURLs()[0];
        ASSERT_EQ(url.rfind("finchsdk://response?id=", 0), 0u) << url;
        // The identity of the answer is new and known only from the opened URL, so it is read from
        // there to find the answer on the pasteboard.
        auto answerID = FinchSDK::queryValueWithName("id", url);
        auto answer = FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*answerID);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, -99);
        // The answer refers to the identity that came in the URL, also in the case where the
        // object found under it was a response.
        EXPECT_EQ(answer->requestID, id);
        ASSERT_TRUE(answer->app);
        EXPECT_EQ(answer->app->bundleID, "com.rookery.finch");
    }
}

TEST_P(FinchFacadeTest, ARequestFromTheFinchAppReachesTheDelegateAndStays) {
    auto request = FNProvideMessageForFinchRequest::request();
    writeAsTheFinchApp(request);
    EXPECT_TRUE(FinchSDK::handleOpenURL(returningURL("request", *request->requestID), sdkDelegate));
    // The delegate is called before handleOpenURL returns, so no queue has to be run here, unlike
    // for answers the SDK makes itself.
    ASSERT_EQ(sdkDelegate->requests.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<FNProvideMessageForFinchRequest>(sdkDelegate->requests[0]));
    EXPECT_EQ(sdkDelegate->requests[0]->app->bundleID, "com.rookery.finch");
    // Delivery does not remove a request, whereas a response is taken off the pasteboard once it
    // has been handled.
    EXPECT_TRUE(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(*request->requestID));
}

TEST_P(FinchFacadeTest, ResponsesAreDeliveredOrRefusedThenRemoved) {
    auto good = FNAuthorizeResponse::response();
    good->userID = "42";
    good->accessToken = "t";
    good->expirationDate = platform::Date{5};
    auto invalid = FNAuthorizeResponse::response();  // no userID
    const struct {
        const char* what;
        std::shared_ptr<FNBaseResponse> response;
        bool delivered;
    } cases[] = {{"a valid answer", good, true}, {"an answer that fails its checks", invalid, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The count is checked per case, so the valid answer of the first must not be seen in the
        // second.
        sdkDelegate->responses.clear();
        writeAsTheFinchApp(c.response);
        EXPECT_TRUE(FinchSDK::handleOpenURL(returningURL("response", *c.response->responseID), sdkDelegate));
        // The URL is handled in both cases; the delegate's count is what tells an accepted answer
        // from a refused one.
        EXPECT_EQ(sdkDelegate->responses.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*c.response->responseID), nullptr);
    }
    // The log line joins the reason of the failed check with the class of the object.
    EXPECT_TRUE(hasLine("FinchSDK didReceiveUnSupportedResponse error : 认证响应中的userID不能为空 (FNAuthorizeResponse)"));
}

// Archived transfer dictionaries another app may leave under a response's
// identity: none of them is a response this SDK takes.
Value archivedValue(const Value& value) {
    // Gives the value the form a "transferObject" item has on the pasteboard: the bytes of a keyed
    // archive, not the dictionary itself.
    return Value(*platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(value)));
}

// A dictionary of the archive's own layout holding the next one, `depth`
// deep: deeper than any archive the platform writes or reads.
Value deeplyNestedArchive(const std::string& id, size_t depth) {
    // Writes the archive's object table by hand. Indexes start at 1, because place 0 of a keyed
    // archive holds "$null". For a depth of 2, places 1 and 2 are dictionaries, 3 is the key
    // "responseID", 4 the identity and 5 the class record.
    Value::Array objects;
    const uint64_t classIndex = depth + 3, keyIndex = depth + 1, idIndex = depth + 2;
    for (uint64_t i = 1; i <= depth; ++i) {
        // Each dictionary points to the next one in the table, and the last points to the identity
        // string, which ends the chain.
        const uint64_t next = i < depth ? i + 1 : idIndex;
        objects.push_back(Value(Dictionary{{"$class", Value(platform::Uid{classIndex})},
                                           {"NS.keys", Value(Value::Array{Value(platform::Uid{keyIndex})})},
                                           {"NS.objects", Value(Value::Array{Value(platform::Uid{next})})}}));
    }
    // These three must be appended in this order, since the indexes computed at the top already
    // point to them.
    objects.push_back(Value("responseID"));
    objects.push_back(Value(id));
    objects.push_back(Value(Dictionary{{"$classname", Value("NSDictionary")},
                                       {"$classes", Value(Value::Array{Value("NSDictionary"), Value("NSObject")})}}));
    return Value(testsupport::keyedArchiveWithObjects(std::move(objects)));
}

// What the SDK read and refused under a response's URL is cleared, whatever
// it was; the SDK's checks never reach the delegate.
TEST_P(FinchFacadeTest, AnUnsupportedResponseIsRemovedWhateverItHolds) {
    // One fixed identity serves all the cases, as some of the contents cannot supply one of their
    // own.
    const std::string id = "R-junk";
    auto request = FNAuthorizeRequest::request();
    request->requestID = id;
    const struct {
        const char* what;
        Value transferObject;
    } cases[] = {
        {"a request under a response URL", archivedValue(Value(request->dictionary()))},
        {"a class that names no transfer class",
         archivedValue(Value(Dictionary{{"__class", Value("FNNoSuchResponse")}, {"responseID", Value(id)}}))},
        {"an archive that does not decode", Value(platform::Data{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c'})},
        {"a transfer object nested 2,000 deep", deeplyNestedArchive(id, 2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Created through the SDK's own lookup, so the test writes where the SDK will read in
        // either branch: a board of that name below 7, the general one from 7 on.
        auto board = FinchSDK::pasteboardWithName(FNBaseResponse::pasteboardNameWithID(id), true);
        ASSERT_TRUE(board);
        // Lays the items out as the SDK does, the object first and the version after it, so that
        // the content of the first item is what gets refused.
        board->setItems({{{"transferObject", c.transferObject}}, {{"sdkVersion", Value("003013000")}}});
        EXPECT_TRUE(FinchSDK::handleOpenURL(returningURL("response", id), sdkDelegate));
        EXPECT_TRUE(sdkDelegate->responses.empty());
        EXPECT_TRUE(sdkDelegate->requests.empty());
        // Removal differs by branch. A private board disappears altogether, so asking for it
        // without creating it gives null, while the general pasteboard stays and is emptied.
        if (privateBoards())
            EXPECT_EQ(Pasteboard::pasteboardWithName(FNBaseResponse::pasteboardNameWithID(id), false), nullptr);
        else
            EXPECT_TRUE(Pasteboard::general()->items().empty()) << "the general pasteboard is cleared";
    }
}

// Only what was read is removed: what another app (or the user) put on the
// general pasteboard since stays.
TEST_P(FinchFacadeTest, ARemovalLeavesWhatWasWrittenSinceTheRead) {
    const std::string id = "R-later";
    auto board = FinchSDK::pasteboardWithName(FNBaseResponse::pasteboardNameWithID(id), true);
    board->setItems({{{"transferObject", archivedValue(Value(Dictionary{{"__class", Value("FNNoSuchResponse")}}))}}});
    // A class name that matches nothing still yields an object, and that object passes its own
    // checks, so the removal below acts on something that was really read.
    auto read = FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(id);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->validateAfterReceive());
    // Replaces the content of the general pasteboard after the read. From 7 on that is the board
    // the object came from, and clearing it blindly would lose the user's text.
    Pasteboard::general()->setString("copied later");
    read->removeFromPasteboard();
    EXPECT_EQ(Pasteboard::general()->string(), "copied later");
}

// A "userInfo" item is refused by its length before it is decoded: bytes
// that decode to nothing but are longer than the 10 MiB an archive may have
// make the response fail its checks, as an archive of that length would.
TEST_P(FinchFacadeTest, AUserInfoItemIsRefusedByItsLengthBeforeDecoding) {
    // The limit is 10 * 1024 * 1024 = 10485760 bytes and is inclusive: exactly that many are
    // accepted, one more is refused. The bytes decode to nothing in both cases, so the length
    // alone makes the difference.
    const struct {
        size_t bytes;
        bool delivered;
    } cases[] = {{10485760, true}, {10485761, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        sdkDelegate->responses.clear();
        lines.clear();
        auto response = FNSendMessageToFinchResponse::response();
        // Written normally first and then altered, so that apart from the added item the response
        // is one the SDK accepts.
        writeAsTheFinchApp(response);
        auto board = FinchSDK::pasteboardWithName(response->pasteboardName(), false);
        ASSERT_TRUE(board);
        auto items = board->items();
        // Goes in directly behind the transfer object, with the other items kept after it.
        items.insert(items.begin() + 1, {{"userInfo", Value(platform::Data(c.bytes, 'x'))}});
        board->setItems(items);
        EXPECT_TRUE(FinchSDK::handleOpenURL(returningURL("response", *response->responseID), sdkDelegate));
        EXPECT_EQ(sdkDelegate->responses.size(), c.delivered ? 1u : 0u);
        // The message must appear exactly when delivery fails, so an accepted length may not log
        // it and a refused one may not fail for some other reason.
        EXPECT_EQ(hasLine("FinchSDK didReceiveUnSupportedResponse error : userInfo中的数据序列化后必须小于10M "
                          "(FNSendMessageToFinchResponse)"),
                  !c.delivered);
        EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID), nullptr)
            << "removed either way";
    }
}

TEST_P(FinchFacadeTest, AMinus99ResponseAsksToUpdateAndIsNotDelivered) {
    auto response = FNSendMessageToFinchResponse::response();
    response->statusCode = -99;
    writeAsTheFinchApp(response);
    // The status code alone sends this response to the update prompt; otherwise it is written and
    // returned like any other.
    EXPECT_TRUE(FinchSDK::handleOpenURL(returningURL("response", *response->responseID), sdkDelegate));
    EXPECT_TRUE(sdkDelegate->responses.empty());
    EXPECT_EQ(onlyAlert()->message, "雀博客户端版本过低不支持此功能，\n是否现在去更新？");
    EXPECT_TRUE(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID))
        << "it stays on the pasteboard";
    // Answering a prompt that holds a response must not create a further response, so the delegate
    // still has nothing once the queue is empty.
    ASSERT_TRUE(onlyAlert()->tapButtonAtIndex(0));
    drainMainQueue();
    EXPECT_TRUE(sdkDelegate->responses.empty()) << "a response is dropped by the later button";
}

TEST_P(FinchFacadeTest, URLsWithoutAnIdOrOnAnotherSchemeDoNothing) {
    auto response = FNAuthorizeResponse::response();
    writeAsTheFinchApp(response);
    // A URL on the app's own scheme counts as handled even when it has no id and nothing can be
    // looked up.
    EXPECT_TRUE(FinchSDK::handleOpenURL(URL::create(std::string("fn") + kFinchKey + "://response?sdkversion=1"),
                                        sdkDelegate));
    // The id is valid here and the scheme is not, so the false result depends on the scheme alone.
    // This is how an application delegate can tell that a URL is meant for someone else.
    EXPECT_FALSE(FinchSDK::handleOpenURL(URL::create("fn1111://response?id=" + *response->responseID), sdkDelegate));
    // The remaining two are an unknown host with a valid id and a known host with an id nobody
    // wrote. Both are on the right scheme, so both return true.
    EXPECT_TRUE(FinchSDK::handleOpenURL(returningURL("other", *response->responseID), sdkDelegate));
    EXPECT_TRUE(FinchSDK::handleOpenURL(returningURL("response", "nobody"), sdkDelegate));
    EXPECT_TRUE(sdkDelegate->responses.empty());
    // The response written at the start must still be there: none of the four URLs may read it,
    // deliver it or remove it.
    EXPECT_TRUE(FNDataTransferObject::objectFromPasteboardWithID<FNBaseResponse>(*response->responseID));
}

// --- Probes ------------------------------------------------------------------------

TEST_P(FinchFacadeTest, ProbesFollowTheSchemesTheFinchAppOpens) {
    // Each row adds or changes the schemes of the Finch app. Without one there is no version; an
    // app scheme alone means 1.0, "finchsdk" raises it to 2.1, and "finchsdk2.5" to 2.5 and also
    // turns on payment and quick sign-in.
    const struct {
        std::vector<std::string> schemes;
        bool installed, sdk, pay;
        std::optional<std::string> version;
        // The URL openFinchApp is expected to use. It prefers "finchsdk" when that is there, and
        // is compared only in rows where the opening succeeds.
        std::string opened;
        bool openResult;
    } cases[] = {
        {{}, false, false, false, std::nullopt, "finchapp://", false},
        {{"finchapp"}, true, false, false, "1.0", "finchapp://", true},
        {{"finchapphd"}, true, false, false, "1.0", "finchapphd://", true},
        {{"finchapp", "finchsdk"}, true, true, false, "2.1", "finchsdk://", true},
        {{"finchapp", "finchsdk", "finchsdk2.5"}, true, true, true, "2.5", "finchsdk://", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // Every row gets a bundle ID of its own and uninstalls it at the end, so the schemes of
        // one row cannot answer for the next.
        const std::string id = "com.rookery.finch" + std::to_string(n++);
        if (!c.schemes.empty()) ASSERT_TRUE(app.installApp(id, c.schemes));
        Application::clearOpenedURLs();
        EXPECT_EQ(FinchSDK::isFinchAppInstalled(), c.installed);
        EXPECT_EQ(FinchSDK::isCanSSOAndShareInFinchApp(), c.sdk);
        EXPECT_EQ(FinchSDK::isCanSSOInFinchApp(), c.sdk);
        EXPECT_EQ(FinchSDK::isCanShareInFinchAPP(), c.sdk);
        EXPECT_EQ(FinchSDK::isCanPayInFinchApp(), c.pay);
        EXPECT_EQ(FinchSDK::isFinchAppFullSupportQuickAuth(), c.pay);
        EXPECT_EQ(FinchSDK::getFinchAppSupportMaxSDKVersion(), c.version);
        EXPECT_EQ(FinchSDK::openFinchApp(), c.openResult);
        if (c.openResult) EXPECT_EQ(openedURLs(), std::vector<std::string>{c.opened});
        if (!c.schemes.empty()) ASSERT_TRUE(app.device()->uninstallApp(id));
    }
    EXPECT_EQ(FinchSDK::getFinchAppInstallUrl(), "https://127.0.0.1:8086/cn/app/id900000103?mt=8");
    EXPECT_EQ(FinchSDK::registedAppsPasteboardName(), "finchsdk_registed_apps");
    // Reports success, yet the key stays registered in this process, so code that runs afterwards
    // can still read it.
    EXPECT_TRUE(FinchSDK::unregisterApp());
    EXPECT_EQ(FinchSDK::registeredAppKey(), kFinchKey);
}

}  // namespace

// --- Sign-out and invitation -----------------------------------------------------

class FinchAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes the test authority a trusted root, without which the SDK's HTTPS requests to the
        // loopback server would fail on its certificate.
        platform::ServerTrust::setAdditionalSystemAnchors(
            {platform::Certificate::createWithData(testsupport::TestCertificates::shared().ca.certificateDER)});
        // One route answers every method and path with success. The tests look at what the server
        // received, so a wrong path shows up in their checks and not as a failed request.
        server.route("*", "/*", {.body = R"({"result":true})"});
        server.start();
        // The open API and the messages API on the loopback TLS server.
        auto info = testsupport::appBundleInfo("com.tovaran.seller", {std::string("fn") + kFinchKey});
        // The port is known only once the server has started, so the host string has to be built
        // after start().
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        // The SDK's hosts are taken from the app's bundle info. The bundle is therefore written
        // again, into a second sandbox with both hosts pointing to the test server, and that
        // sandbox is made the current one.
        info.extraKeys[kFinchOpenApiHostInfoKey] = Value(host);
        info.extraKeys[kFinchMessagesHostInfoKey] = Value(host);
        auto sandbox = platform::Sandbox::create((app.folder() / "configured").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
        // The cookie storage is shared by the process, so it is emptied before each test as well
        // as after it.
        platform::HTTPCookieStorage::sharedHTTPCookieStorage()->removeAllCookies();
    }
    void TearDown() override {
        platform::HTTPCookieStorage::sharedHTTPCookieStorage()->removeAllCookies();
        platform::ServerTrust::setAdditionalSystemAnchors({});
    }
    // The value is the same for all cookies, because sign-out selects them by domain and path and
    // the tests identify them by name.
    static std::shared_ptr<platform::HTTPCookie> cookie(const std::string& name, const std::string& domain,
                                                        const std::string& path) {
        return platform::HTTPCookie::cookieWithProperties({{platform::kHTTPCookieName, Value(name)},
                                                           {platform::kHTTPCookieValue, Value("v")},
                                                           {platform::kHTTPCookieDomain, Value(domain)},
                                                           {platform::kHTTPCookiePath, Value(path)}});
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {std::string("fn") + kFinchKey}};
    testsupport::TestServer server = testsupport::TestServer::https(testsupport::TestCertificates::shared());
};

TEST_F(FinchAccountTest, SignOutDeletesTheCookiesOfTheFinchPagesThenRevokesTheToken) {
    auto store = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
    // The host alone does not decide: a cookie for "/shop" on the same host is kept, while one for
    // "/" goes because that path covers the Finch pages too. A cookie for "/" on another host is
    // kept as well.
    const struct {
        const char* name;
        const char* domain;
        const char* path;
        bool kept;
    } cases[] = {
        {"signin", "127.0.0.1", "/oauth2/authorize", false},
        {"comments", "127.0.0.1", "/distribution/socail_comments_sdk.php", false},
        {"follow", "127.0.0.1", "/relationship/followsdk.php", false},
        {"share", "127.0.0.1", "/share/mobilesdk.php", false},
        {"site", "127.0.0.1", "/", false},
        {"elsewhere", "127.0.0.1", "/shop", true},
        {"other-host", "shop.example.com", "/", true},
    };
    for (const auto& c : cases) store->setCookie(cookie(c.name, c.domain, c.path));
    // Makes sure every cookie was stored, since one the storage had turned away would later look
    // as if sign-out had deleted it.
    ASSERT_EQ(store->cookies().size(), std::size(cases));

    FinchSDK::logOutWithToken("tok-1", nullptr, "logout");
    // Read straight after the call and before waiting for the server, so the deletion must not
    // depend on the revocation's answer.
    std::vector<std::string> left;
    for (const auto& kept : store->cookies()) left.push_back(kept->name());
    // The order in which the storage lists its cookies is not part of what is checked, so the
    // names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"elsewhere", "other-host"}));

    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/oauth2/revokeoauth2");
    // Looks for the token inside the query and does not compare the whole, which leaves room for
    // other parameters.
    EXPECT_NE(request.query.find("access_token=tok-1"), std::string::npos) << request.query;
}

TEST_F(FinchAccountTest, AnInvitationPostsTheUidAndTheData) {
    FinchSDK::inviteFriend(R"({"text":"come"})", "1234", "tok-2", nullptr, "invite");
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(30)));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/2/messages/invite.json");
    // Collects the parameters from the query and from the form parts, so the test fixes their
    // names and values but not which of the two carries them. If a name occurs in both, the form
    // part wins.
    std::map<std::string, std::string> sent;
    for (const auto& [name, value] : request.queryItems) sent[name] = value;
    for (const auto& part : request.formParts) sent[part.name] = part.content;
    EXPECT_EQ(sent["uid"], "1234") << request.target << "\n" << request.body;
    // The JSON text must arrive character for character, with its quotes and braces intact after
    // encoding and decoding.
    EXPECT_EQ(sent["data"], R"({"text":"come"})");
    EXPECT_EQ(sent["access_token"], "tok-2");
}
