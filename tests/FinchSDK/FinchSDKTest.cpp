/*
 * Drives the static entry points of FinchSDK through registration, returning URLs, query lookup,
 * app detection and sending, and checks the defaults and identities of its transfer objects. The
 * key and debug mode belong to the process rather than to an object, so the order of registering,
 * enabling and calling decides what each case sees. The fixture supplies a simulated device and
 * gathers log lines, while a counting delegate shows whether a taken URL also led to a callback.
 * No case here expects a send to succeed or a delegate to be called.
 */
#include "FinchSDK/FinchSDK.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FinchSDK/FNHttpRequest.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "tests/FinchSDK/FNTestAppKey.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/TestSupport.h"

using namespace finch;

using platform::URL;

namespace {

using finchtest::kFinchKey;

// Both callbacks raise the same counter, so one check against zero rules out a request and a
// response alike.
class RecordingDelegate : public FinchSDKDelegate {
public:
    int calls = 0;
    void didReceiveFinchRequest(const std::shared_ptr<FNBaseRequest>&) override { ++calls; }
    void didReceiveFinchResponse(const std::shared_ptr<FNBaseResponse>&) override { ++calls; }
};

// The log sink holds a pointer to this fixture. It is installed in SetUp and removed in TearDown,
// both within the lifetime of the members it writes to.
class FinchSDKTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each view is copied into a string, because the text it points to need not outlive the
        // sink call.
        platform::setLogSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // Debug mode and the sink outlast the fixture. Left in place, the sink would write into a
    // destroyed vector and debug mode would add trace lines to a later case.
    void TearDown() override {
        FinchSDK::enableDebugMode(false);
        platform::setLogSink(nullptr);
    }

    // The app declares "fn" plus the key as its own URL scheme, the same text that
    // callbackSchemePrefix gives after registration, less the "://".
    testsupport::AppOnDevice app{"com.tovaran.seller", {std::string("fn") + kFinchKey}};
    std::vector<std::string> lines;
};

// The registered key lives for the rest of the process, with no way back:
// each case of this suite runs in a process of its own, so no key was
// registered before it.
class FinchSDKUnregisteredTest : public FinchSDKTest {};
TOVARAN_EACH_CASE_APART(FinchSDKUnregisteredTest);

TEST_F(FinchSDKUnregisteredTest, BeforeRegistrationAnyFnURLIsAcknowledgedAndNothingIsSent) {
    // Stops the case at once if the process already holds a key, since every expectation below
    // depends on there being none.
    ASSERT_FALSE(FinchSDK::registeredAppKey());
    // Must come before the refused registrations, whose error lines are the first two entries of
    // the trace compared below.
    FinchSDK::enableDebugMode(true);
    EXPECT_FALSE(FinchSDK::registerApp(std::nullopt));
    EXPECT_FALSE(FinchSDK::registerApp(""));
    EXPECT_EQ(FinchSDK::callbackSchemePrefix(), "fn");

    auto request = FNSendMessageToFinchRequest::requestWithMessage(FNMessageObject::message(), nullptr, std::nullopt);
    EXPECT_FALSE(FinchSDK::sendRequest(request));
    // Comparing the whole list fixes order and number: one line for each refused registration,
    // then two for the send, the call itself and its error.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "FinchSDK registerApp error : appKey不能为空", "FinchSDK registerApp error : appKey不能为空",
                         "FinchSDK openAppWithTransferObject",
                         "FinchSDK send FNSendMessageToFinchRequest error : "
                         "尚未注册第三方应用，请先调用 [FinchSDK registerApp:] 方法注册"}));

    auto delegate = std::make_shared<RecordingDelegate>();
    // True means only that the URL was taken as the SDK's own. The delegate's count stays at zero
    // all the same.
    EXPECT_TRUE(FinchSDK::handleOpenURL(URL::create("fn1111://response?id=1"), delegate));
    EXPECT_FALSE(FinchSDK::handleOpenURL(URL::create("pigeon://response?id=1"), delegate));
    EXPECT_EQ(delegate->calls, 0);
}

// The URL is matched by its beginning against the registered prefix, including "://". What follows
// does not matter: an unknown host such as "other" or a missing query is still taken, while
// "fn3920175846:response" fails for want of the slashes.
TEST_F(FinchSDKTest, ReturningURLsAreTakenOnlyOnTheRegisteredScheme) {
    ASSERT_TRUE(FinchSDK::registerApp(kFinchKey));
    EXPECT_EQ(FinchSDK::callbackSchemePrefix(), "fn3920175846://");
    auto delegate = std::make_shared<RecordingDelegate>();
    const struct {
        const char* url;
        bool taken;
    } cases[] = {
        {"fn3920175846://response?id=6F9619FF-8B86-D011-B42D-00C04FC964FF&sdkversion=003013000", true},
        {"fn3920175846://request?id=abc&sdkversion=003013000", true},
        {"fn3920175846://response?sdkversion=003013000", true},
        {"fn3920175846://response", true},
        {"fn3920175846://other?id=1", true},
        {"fn1111111111://response?id=1", false},
        {"fn3920175846:response?id=1", false},
        // The key anywhere but at the start is not the SDK's returning URL.
        {"lo4q2j49i6z03r5b22://x?back=fn3920175846://response", false},
        {"http://example.com/fn3920175846://response?id=1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FinchSDK::handleOpenURL(URL::create(c.url), delegate), c.taken) << c.url;
    EXPECT_FALSE(FinchSDK::handleOpenURL(nullptr, delegate));
    EXPECT_EQ(delegate->calls, 0) << "no object waits on the pasteboard";

    // A second registration replaces the key.
    ASSERT_TRUE(FinchSDK::registerApp("1234567890"));
    EXPECT_FALSE(FinchSDK::handleOpenURL(URL::create("fn3920175846://response?id=1"), delegate));
    EXPECT_TRUE(FinchSDK::handleOpenURL(URL::create("fn1234567890://response?id=1"), delegate));
}

// An item begins at the start of the text, after "?" or after "&". Names match without regard to
// case and may carry their own "=", and a fragment is cut off. A name first met inside another
// gives nothing: for "xid=1&id=2" the lookup of "id" is none although "id=2" follows. An empty
// value is an empty string, while an escape that cannot be decoded, "%zz", is none.
TEST_F(FinchSDKTest, QueryValuesAreFoundOnlyAtTheStartOfAnItem) {
    const struct {
        const char* name;
        const char* url;
        std::optional<std::string> value;
    } cases[] = {
        {"id", "fn1://response?id=A%20B&sdkversion=003013000", "A B"},
        {"id=", "fn1://response?id=A%20B#frag", "A B"},
        {"id", "fn1://response?xid=1&id=2", std::nullopt},
        {"id", "fn1://response?ID=Value", "Value"},
        {"sdkversion", "fn1://response?id=1&sdkversion=003013000", "003013000"},
        {"id", "id=first&id=second", "first"},
        {"id", "fn1://response?id=", ""},
        {"id", "fn1://response?id=%zz", std::nullopt},
        {"id", "fn1://response", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FinchSDK::queryValueWithName(c.name, c.url), c.value) << c.name << " in " << c.url;
}

// Each app is tested alone. The first is uninstalled before the second arrives, so the last check
// cannot be met by the "finchapphd" scheme left from before.
TEST_F(FinchSDKTest, TheFinchAppIsFoundByEitherScheme) {
    EXPECT_FALSE(FinchSDK::isFinchAppInstalled());
    ASSERT_TRUE(app.installApp("com.rookery.finch.hd", {"finchapphd"}));
    EXPECT_TRUE(FinchSDK::isFinchAppInstalled());
    ASSERT_TRUE(app.device()->uninstallApp("com.rookery.finch.hd"));
    ASSERT_TRUE(app.installApp("com.rookery.finch", {"finchapp", "finchsdk"}));
    EXPECT_TRUE(FinchSDK::isFinchAppInstalled());
}

TEST_F(FinchSDKTest, RegisteredSendsOfAnEmptyMessageAreRefusedSilentlyWithoutDebugMode) {
    // With a key in place, the refusals below cannot come from the missing registration that the
    // unregistered suite covers.
    ASSERT_TRUE(FinchSDK::registerApp(kFinchKey));
    auto request = FNSendMessageToFinchRequest::requestWithMessage(FNMessageObject::message(),
                                                                   FNAuthorizeRequest::request(), "token");
    EXPECT_FALSE(FinchSDK::sendRequest(request));
    EXPECT_FALSE(FinchSDK::sendRequest(nullptr));
    EXPECT_FALSE(FinchSDK::sendRequest(request));
    EXPECT_TRUE(lines.empty()) << "no trace lines without debug mode";
    // A refused send leaves nothing on the pasteboard under the request's id. The dereference
    // relies on the factory having given the request an id.
    EXPECT_EQ(FNDataTransferObject::objectFromPasteboardWithID<FNBaseRequest>(*request->requestID), nullptr);
}

TEST_F(FinchSDKTest, TransferObjectsKeepTheirKindAndDefaults) {
    auto auth = FNAuthorizeRequest::request();
    EXPECT_TRUE(auth->shouldShowWebViewForAuthIfCannotSSO);
    EXPECT_TRUE(auth->shouldOpenFinchAppInstallPageIfNotInstalled);
    EXPECT_EQ(auth->sdkVersion, "003013000");

    auto page = FNWebpageObject::object();
    page->webpageUrl = "http://shop.example.com/?way=5";
    auto message = FNMessageObject::message();
    message->mediaObject = page;
    // The composer fallback depends on the factory used: requestWithMessage turns it on, while the
    // plain request() checked below leaves it off.
    auto share = FNSendMessageToFinchRequest::requestWithMessage(message, auth, std::nullopt);
    EXPECT_TRUE(share->shouldShowComposerIfCannotShareInFNApp);
    EXPECT_EQ(share->message, message);
    EXPECT_EQ(share->authRequest, auth);
    EXPECT_FALSE(share->access_token);
    EXPECT_FALSE(FNSendMessageToFinchRequest::request()->shouldShowComposerIfCannotShareInFNApp);

    // Every object has an identity of its own, kept as its request or response id.
    auto other = FNAuthorizeRequest::request();
    ASSERT_TRUE(auth->objectID());
    EXPECT_EQ(auth->objectID(), auth->requestID);
    EXPECT_NE(auth->requestID, other->requestID);
    auto response = FNSendMessageToFinchResponse::response();
    EXPECT_EQ(response->objectID(), response->responseID);
    EXPECT_EQ(response->statusCode, 0);
    // The object id and the request id are one value under two names, so setting the first shows
    // through the second.
    share->setObjectID("abc");
    EXPECT_EQ(share->requestID, "abc");

    // What the application delegate tells apart.
    const std::vector<std::shared_ptr<FNBaseResponse>> responses = {
        response, FNAuthorizeResponse::response(), FNPaymentResponse::response(), FNBaseResponse::response()};
    EXPECT_TRUE(std::dynamic_pointer_cast<FNSendMessageToFinchResponse>(responses[0]));
    // Starts at 1 because entry 0 is the send response. The last entry is a plain FNBaseResponse,
    // which must not pass for the derived kind either.
    for (size_t i = 1; i < responses.size(); ++i)
        EXPECT_FALSE(std::dynamic_pointer_cast<FNSendMessageToFinchResponse>(responses[i])) << i;
    EXPECT_TRUE(std::dynamic_pointer_cast<FNAuthorizeResponse>(responses[1]));
    EXPECT_TRUE(std::dynamic_pointer_cast<FNPaymentResponse>(responses[2]));

    share->setUserInfo(platform::Value::Dictionary{{"ShareMessageFrom", "tovaranseller"}});
    ASSERT_TRUE(share->userInfo());
    EXPECT_EQ(share->userInfo()->at("ShareMessageFrom"), platform::Value("tovaranseller"));
}

}  // namespace
