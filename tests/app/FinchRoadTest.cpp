// The client's Finch road end to end, against the development Finch server
// (plain and TLS) and the stand-in Finch app: registration and the install id
// at start-up; shares through the Finch app with each of its answers; without
// the Finch app, the SDK's web share composer and its web sign-in page, whose
// answers reach the client by the same open-URL road.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNAidManager.h"
#include "FinchSDK/FinchSDK.h"
#include "app/ShareTargets.h"
#include "app/ui/ButtonView.h"
#include "app/ui/ShareActivityView.h"
#include "platform/core/Files.h"
#include "platform/core/JSON.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/net/ServerTrust.h"
#include "platform/threads/Dispatch.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/FinchServer.h"
#include "tools/standin/FinchApp.h"

using namespace platform;
using namespace tovaran;
using namespace shelltest;
using devserver::FinchServer;

namespace {

constexpr const char* kFinchTarget = "鸟舍雀博";
const std::string kReturningPrefix = std::string("fn") + kFinchAppKey + "://response?id=";

// The client's application delegate, recording the URLs it is handed (by
// the platform, or by the Finch SDK for its own answers) and the Finch
// responses it is given, before it acts on them.
class FinchRoadRecordingDelegate : public AppDelegate {
public:
    bool openURL(Application& application, const std::shared_ptr<const URL>& url,
                 const std::optional<std::string>& sourceApplication, const Value& annotation) override {
        if (url) urls.push_back({url->absoluteString(), sourceApplication.value_or("")});
        return AppDelegate::openURL(application, url, sourceApplication, annotation);
    }
    struct Opened {
        std::string url;
        std::string source;
    };
    std::vector<Opened> urls;

    void didReceiveFinchResponse(const std::shared_ptr<finch::FNBaseResponse>& response) override {
        responses.push_back(response);
        AppDelegate::didReceiveFinchResponse(response);
    }
    std::vector<std::shared_ptr<finch::FNBaseResponse>> responses;
};

class FinchRoadTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure()) return;
        std::string reason;
        auto certificates = devserver::DevCertificates::generateTrusted(&reason);
        ASSERT_TRUE(certificates) << reason;
        auto key = devserver::FingerprintKey::generate(1024, &reason);
        ASSERT_TRUE(key) << reason;
        finch = std::make_unique<FinchServer>(
            FinchServer::Options{certificates->certificatePEM, certificates->keyPEM, key->privateKeyPEM, kFinchAppKey});
        ASSERT_TRUE(finch->start()) << finch->error();
        // Installed again with the Finch hosts on the Finch server and the
        // fingerprint key's certificate in the SDK's bundle.
        auto bundle = clientBundleInfo(server.hostPort(), std::nullopt,
                                       FinchServerHosts{finch->hostPort(), finch->httpsHostPort()});
        bundle.resources["FinchSDK.bundle/others/mfp.cer"] = Data(key->certificateDER.begin(), key->certificateDER.end());
        ASSERT_TRUE(device->installApp(bundle));
        ASSERT_TRUE(enterClient(device));
        finchApp = standin::installFinchApp();
        ASSERT_TRUE(finchApp);
        // The device is new, so is the install id: the keeper lives for the
        // process, as it does in the app, and starts again here as it would
        // in a new process.
        finch::FNAidManager::sharedInstance()->aidStatus = finch::kFNAidStatusNone;
        signedIn("13800000001", "tovaran1", "1");
    }

    void TearDown() override {
        if (finchApp) finchApp->terminate();
        ShellTest::TearDown();
        finch->stop();
        ServerTrust::setAdditionalSystemAnchors({});
    }

    // Calls share() on the page and taps the Finch target of the panel.
    void shareToFinch(const std::shared_ptr<CommonViewController>& page) {
        ASSERT_TRUE(page);
        page->webView->stringByEvaluatingJavaScriptFromString("share();");
        std::shared_ptr<ShareActivityView> panel;
        ASSERT_TRUE(runUntil([&] {
            for (const auto& view : page->webView->subviews())
                if (auto shown = std::dynamic_pointer_cast<ShareActivityView>(view); shown && shown->isShowing())
                    panel = shown;
            return panel != nullptr;
        }));
        std::shared_ptr<ButtonView> target;
        for (const auto& button : panel->buttonArray)
            if (button->text == kFinchTarget) target = button;
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->imageButton->tap());
    }

    // The returning URLs handed to the client's delegate after the first
    // `from`, all from the Finch app's bundle id (the SDK's own answers say
    // they come from there too).
    std::vector<std::string> returnedToClient(size_t from) const {
        std::vector<std::string> found;
        for (size_t i = from; i < recorder->urls.size(); ++i) {
            const auto& opened = recorder->urls[i];
            if (opened.url.rfind(kReturningPrefix, 0) != 0) continue;
            EXPECT_EQ(opened.source, standin::kFinchAppBundleIdentifier) << opened.url;
            found.push_back(opened.url);
        }
        return found;
    }

    // The SDK's page presented over the client's window (a navigation
    // controller holding it), or nullptr.
    std::shared_ptr<NavigationController> presentedPage() const {
        auto root = delegate && delegate->window ? delegate->window->rootViewController() : nullptr;
        return std::dynamic_pointer_cast<NavigationController>(root ? root->presentedViewController() : nullptr);
    }

    // Runs the main loop until the main queue has run what was queued now
    // and what that queued in turn: the SDK's deferred answers have gone by.
    static void drainMainQueue() {
        bool done = false;
        DispatchQueue::main()->async([&] { DispatchQueue::main()->async([&] { done = true; }); });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }

    void launchRecording() {
        recorder = std::make_shared<FinchRoadRecordingDelegate>();
        launch(recorder);
    }
    // The responses the client's delegate was handed from index `from` on.
    std::vector<std::shared_ptr<finch::FNBaseResponse>> deliveries(size_t from) const {
        const auto& all = recorder->responses;
        return {all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end()};
    }

    std::unique_ptr<FinchServer> finch;
    std::shared_ptr<standin::FinchApp> finchApp;
    std::shared_ptr<FinchRoadRecordingDelegate> recorder;
};

TEST_F(FinchRoadTest, StartUpRegistersTheClientAndFetchesTheInstallIdOnceWithTheFingerprint) {
    launchRecording();
    const auto registered = standin::FinchApp::registeredApps();
    ASSERT_EQ(registered.apps.size(), 1u);
    EXPECT_EQ(registered.skipped, 0u);
    EXPECT_EQ(registered.apps[0].first, kFinchAppKey);
    EXPECT_EQ(registered.apps[0].second.appKey, std::string(kFinchAppKey));
    EXPECT_EQ(registered.apps[0].second.bundleID, std::string(kClientBundleIdentifier));

    ASSERT_TRUE(runUntil([&] { return stored("FINCHSDKAID") == finch->aidScript().aid; }));
    EXPECT_EQ(stored("FINCHSDKSUB"), finch->aidScript().sub);
    const auto fetches = finch->aidFetches();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].query.at("appkey"), kFinchAppKey);
    EXPECT_EQ(fetches[0].query.at("packagename"), kClientBundleIdentifier);
    EXPECT_EQ(fetches[0].query.at("key_hash"), finch::FinchSDK::hashKey());
    ASSERT_TRUE(fetches[0].fingerprint) << fetches[0].fingerprintError;
    auto fingerprint = JSON::read(std::string_view(*fetches[0].fingerprint));
    ASSERT_TRUE(fingerprint && fingerprint->isDictionary()) << *fetches[0].fingerprint;
    for (const char* key : {"1", "12", "14", "16", "18", "19"}) EXPECT_TRUE(fingerprint->find(key)) << key;
    EXPECT_FALSE(fingerprint->find("8")) << "the device identifier goes only below system 7";
    const auto requests = finch->requestsTo(devserver::kFinchAidPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].https);
    // Signed without a token: a timestamp, no signature.
    EXPECT_TRUE(requests[0].queryValues.count("oauth_timestamp"));
    EXPECT_EQ(requests[0].signature, FinchServer::Signature::Absent);

    // The next start finds the stored id: the client registers again, and
    // asks for nothing (a fetch would have left the known state).
    tearDownLaunch();
    launchRecording();
    EXPECT_EQ(standin::FinchApp::registeredApps().apps.size(), 1u);
    drainMainQueue();
    EXPECT_EQ(finch::FNAidManager::sharedInstance()->aidStatus, finch::kFNAidStatusKnown);
    EXPECT_EQ(finch->aidFetches().size(), 1u);
}

TEST_F(FinchRoadTest, SharesThroughTheFinchAppAnswerTheClientByEachRoad) {
    struct Case {
        const char* name;
        standin::FinchApp::Mode mode;
        bool delivered;       // the response reaches the client's delegate
        bool keepsToken;      // the client keeps the app's sign-in
        bool updatePrompt;    // -99: the SDK offers to update the Finch app instead
    } cases[] = {
        {"success", standin::FinchApp::Mode::Success, true, true, false},
        {"failure", standin::FinchApp::Mode::Failure, true, false, false},
        {"unsupported", standin::FinchApp::Mode::Unsupported, false, false, true},
        {"nothing", standin::FinchApp::Mode::Nothing, false, false, false},
    };
    launchRecording();
    auto page = openServerPage(kStockOrderListPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->fntoken.reset();
        delegate->fnCurrentUserID.reset();
        finchApp->setMode(c.mode);
        finchApp->clearReceived();
        const size_t delivered = recorder->responses.size();
        const size_t opened = recorder->urls.size();
        shareToFinch(page);
        ASSERT_TRUE(runUntil([&] { return !finchApp->received().empty(); }));
        const auto request = finchApp->received().front();
        EXPECT_EQ(request.className, "FNSendMessageToFinchRequest");
        EXPECT_TRUE(request.identityMatches);
        EXPECT_FALSE(request.olderSystem);
        ASSERT_TRUE(request.userInfo);
        EXPECT_EQ(request.userInfo->at("ShareMessageFrom"), Value("tovaranseller"));
        ASSERT_TRUE(request.app);
        EXPECT_EQ(request.app->appKey, std::string(kFinchAppKey));
        EXPECT_EQ(request.sdkVersion, std::string("003013000"));

        if (c.mode == standin::FinchApp::Mode::Nothing) {
            // The app answers while it takes the URL, or not at all.
            EXPECT_FALSE(request.answer);
            EXPECT_TRUE(returnedToClient(opened).empty());
            EXPECT_FALSE(delegate->fntoken);
            continue;
        }
        ASSERT_TRUE(runUntil([&] { return !returnedToClient(opened).empty(); }));
        if (c.delivered) {
            ASSERT_TRUE(runUntil([&] { return !deliveries(delivered).empty(); }));
            ASSERT_TRUE(std::dynamic_pointer_cast<finch::FNSendMessageToFinchResponse>(deliveries(delivered).front()));
            // Delivered answers leave the general pasteboard.
            EXPECT_TRUE(Pasteboard::general()->items().empty());
        }
        if (c.keepsToken) {
            EXPECT_EQ(delegate->fntoken, std::string("finch-access-token"));
            EXPECT_EQ(delegate->fnCurrentUserID, std::string("finch-user"));
        } else {
            EXPECT_FALSE(delegate->fntoken);
        }
        if (c.updatePrompt) {
            ASSERT_TRUE(runUntil([] { return !AlertView::visibleAlertViews().empty(); }));
            auto alert = AlertView::visibleAlertViews().front();
            EXPECT_EQ(alert->message, "雀博客户端版本过低不支持此功能，\n是否现在去更新？");
            EXPECT_TRUE(deliveries(delivered).empty());
            EXPECT_FALSE(Pasteboard::general()->items().empty()) << "a -99 answer stays on the pasteboard";
            ASSERT_TRUE(alert->tapButtonAtIndex(alert->cancelButtonIndex));
            runUntil([] { return AlertView::visibleAlertViews().empty(); });
        }
    }
}

TEST_F(FinchRoadTest, WithoutTheFinchAppTheComposerSharesAndItsSignInReachesTheClient) {
    struct Case {
        const char* name;
        std::optional<std::string> code;
        int64_t status;
    } cases[] = {
        {"code 0", "0", 0},
        {"a failed share", "21332", -8},
        {"no code", std::nullopt, -8},
        {"a code that is no number", "abc", -8},
    };
    ASSERT_TRUE(finchApp->uninstall());
    launchRecording();
    ASSERT_TRUE(runUntil([&] { return stored("FINCHSDKAID").has_value(); }));
    auto page = openServerPage(kStockOrderListPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate->fntoken.reset();
        FinchServer::ShareScript script;
        script.code = c.code;
        finch->setShareScript(script);
        const size_t delivered = recorder->responses.size();
        const size_t opened = recorder->urls.size();
        const size_t shown = finch->requestsTo(devserver::kFinchSharePagePath).size();
        shareToFinch(page);
        ASSERT_TRUE(runUntil([&] { return presentedPage() != nullptr; }));
        ASSERT_TRUE(runUntil([&] { return !returnedToClient(opened).empty(); }));
        ASSERT_TRUE(runUntil([&] { return presentedPage() == nullptr; }));
        ASSERT_TRUE(runUntil([&] { return !deliveries(delivered).empty(); }));
        auto answer = std::dynamic_pointer_cast<finch::FNSendMessageToFinchResponse>(deliveries(delivered).front());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, c.status);

        const auto requests = finch->requestsTo(devserver::kFinchSharePagePath);
        ASSERT_EQ(requests.size(), shown + 1);
        const auto& sharePage = requests.back();
        EXPECT_EQ(sharePage.queryValues.at("source"), kFinchAppKey);
        EXPECT_EQ(sharePage.queryValues.at("packagename"), kClientBundleIdentifier);
        EXPECT_EQ(sharePage.queryValues.at("aid"), *stored("FINCHSDKAID"));
        EXPECT_EQ(sharePage.queryValues.at("version"), "003013000");
        EXPECT_TRUE(sharePage.headers.count("X-User-Agent"));
        // The answer always carries the page's sign-in, which the client
        // keeps whatever the share's status.
        EXPECT_EQ(delegate->fntoken, script.accessToken);
        EXPECT_EQ(delegate->fnCurrentUserID, script.uid);
        // The SDK's own answer never went onto the general pasteboard.
        for (const auto& item : Pasteboard::general()->items()) EXPECT_FALSE(item.count("transferObject"));
    }
}

// A photo of the size, as PNG bytes.
Data photo(int32_t width, int32_t height) {
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = uint8_t(i / 4 % 251);
        rgba[i + 1] = 90;
        rgba[i + 2] = 200;
        rgba[i + 3] = 255;
    }
    return *PNGRepresentation(Image::create(width, height, std::move(rgba)));
}

// Reads an upload as another program would: Python's email parser takes the
// multipart body apart, and PIL opens the "img" field's Base64. Prints
// "<field names, sorted>|<parts without a name>|<format> <width>x<height>".
// A form of text fields only ends after a delimiter line, as the Finch
// servers take it, which the parser reads as one more, empty part.
constexpr const char* kUploadReader = R"PY(
import base64, email, io, sys
from email import policy
from PIL import Image
content_type, body = sys.argv[1], open(sys.argv[2], 'rb').read()
message = email.message_from_bytes(b'Content-Type: ' + content_type.encode() + b'\r\n\r\n' + body,
                                   policy=policy.HTTP)
fields, unnamed = {}, 0
for part in message.iter_parts():
    name = part.get_param('name', header='content-disposition')
    if name is None:
        unnamed += 1
    else:
        fields[name] = part.get_payload(decode=True)
picture = Image.open(io.BytesIO(base64.b64decode(b''.join(fields['img'].split()))))
print(','.join(sorted(fields)) + '|' + str(unnamed) + '|' + picture.format + ' ' + str(picture.width) + 'x' +
      str(picture.height))
)PY";

TEST_F(FinchRoadTest, WithoutTheFinchAppAPhotoIsUploadedForTheComposerOrItsFailureAnswersMinusEight) {
    struct Case {
        const char* name;
        FinchServer::UploadReply reply;
        int64_t status;
        int32_t width, height;  // the photo's
    } cases[] = {
        {"the upload answers a reference", FinchServer::UploadReply::Data, 0, 2000, 1000},
        {"an answer without a reference", FinchServer::UploadReply::NoData, -8, 40, 20},
        {"the upload fails", FinchServer::UploadReply::ServerError, -8, 40, 20},
    };
    ASSERT_TRUE(finchApp->uninstall());
    launchRecording();
    ASSERT_TRUE(runUntil([&] { return stored("FINCHSDKAID").has_value(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        finch->setUploadReply(c.reply);
        const size_t delivered = recorder->responses.size();
        const size_t uploads = finch->uploads().size();
        const size_t pages = finch->requestsTo(devserver::kFinchSharePagePath).size();
        auto message = finch::FNMessageObject::message();
        message->text = "小林的店上新了";
        message->imageObject = finch::FNImageObject::object();
        message->imageObject->imageData = photo(c.width, c.height);
        auto authorize = finch::FNAuthorizeRequest::request();
        authorize->redirectURI = kFinchRedirectURI;
        ASSERT_TRUE(finch::FinchSDK::sendRequest(
            finch::FNSendMessageToFinchRequest::requestWithMessage(message, authorize, std::nullopt)));
        ASSERT_TRUE(runUntil([&] { return !deliveries(delivered).empty(); }));
        auto answer = std::dynamic_pointer_cast<finch::FNSendMessageToFinchResponse>(deliveries(delivered).front());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->statusCode, c.status);
        ASSERT_TRUE(runUntil([&] { return presentedPage() == nullptr; }));

        const auto all = finch->uploads();
        ASSERT_EQ(all.size(), uploads + 1);
        const auto& upload = all.back();
        EXPECT_EQ(upload.fields.at("title"), "小林的店上新了");
        const auto shared = finch->requestsTo(devserver::kFinchSharePagePath);
        if (c.status != 0) {
            EXPECT_EQ(shared.size(), pages) << "no share page after a failed upload";
            continue;
        }
        ASSERT_EQ(shared.size(), pages + 1);
        EXPECT_EQ(shared.back().queryValues.at("picinfo"), upload.reference);
        EXPECT_EQ(shared.back().queryValues.at("title"), "小林的店上新了");

        const auto file = std::filesystem::path(Sandbox::current()->temporaryDirectory()) / "upload.body";
        ASSERT_TRUE(writeFileAtomically(file.string(), Data(upload.body.begin(), upload.body.end())));
        const auto read = testsupport::runProcess({testsupport::kPython, "-c", kUploadReader, upload.contentType,
                                                   file.string()});
        if (read.exitCode != 0 && read.err.find("No module named 'PIL'") != std::string::npos)
            GTEST_SKIP() << "Python's PIL is not installed";
        ASSERT_EQ(read.exitCode, 0) << read.err;
        EXPECT_EQ(read.out, "aid,img,key_hash,packagename,source,title,version|1|JPEG 1600x800\n");
    }
}

TEST_F(FinchRoadTest, WithoutTheFinchAppTheSignInPageAnswersTheClientOrNothingWhenClosed) {
    struct Case {
        const char* name;
        FinchServer::SignInEnd end;
        bool answered;
        bool closeButton;
    } cases[] = {
        {"token in the fragment", FinchServer::SignInEnd::Fragment, true, false},
        {"token in the query", FinchServer::SignInEnd::Query, true, false},
        {"error pair", FinchServer::SignInEnd::Error, true, false},
        {"closed by the user", FinchServer::SignInEnd::Wait, false, true},
    };
    ASSERT_TRUE(finchApp->uninstall());
    launchRecording();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinchServer::SignInScript script;
        script.end = c.end;
        finch->setSignInScript(script);
        const size_t delivered = recorder->responses.size();
        const size_t opened = recorder->urls.size();
        const size_t pages = finch->requestsTo(devserver::kFinchAuthorizePath).size();
        auto request = finch::FNAuthorizeRequest::request();
        request->redirectURI = kFinchRedirectURI;
        request->scope = "all";
        ASSERT_TRUE(finch::FinchSDK::sendRequest(request));
        ASSERT_TRUE(runUntil([&] { return finch->requestsTo(devserver::kFinchAuthorizePath).size() > pages; }));
        const auto signIn = finch->requestsTo(devserver::kFinchAuthorizePath).back();
        EXPECT_TRUE(signIn.https);
        EXPECT_EQ(signIn.queryValues.at("client_id"), kFinchAppKey);
        EXPECT_EQ(signIn.queryValues.at("redirect_uri"), kFinchRedirectURI);
        EXPECT_EQ(signIn.queryValues.at("response_type"), "code");
        if (c.closeButton) {
            auto nav = presentedPage();
            ASSERT_TRUE(nav);
            auto close = nav->topViewController()->navigationItem()->leftBarButtonItem();
            ASSERT_TRUE(close);
            EXPECT_EQ(close->title, "关闭");
            ASSERT_TRUE(close->tap());
        }
        ASSERT_TRUE(runUntil([&] { return presentedPage() == nullptr; }));
        if (c.answered) {
            ASSERT_TRUE(runUntil([&] { return !deliveries(delivered).empty(); }));
            auto answer = std::dynamic_pointer_cast<finch::FNAuthorizeResponse>(deliveries(delivered).front());
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->statusCode, c.end == FinchServer::SignInEnd::Error ? -3 : 0);
            if (c.end != FinchServer::SignInEnd::Error) {
                EXPECT_EQ(answer->accessToken, script.accessToken);
                EXPECT_EQ(answer->userID, script.uid);
                EXPECT_EQ(answer->refreshToken, script.refreshToken);
            }
            EXPECT_EQ(returnedToClient(opened).size(), 1u);
        } else {
            drainMainQueue();
            EXPECT_TRUE(returnedToClient(opened).empty());
            EXPECT_TRUE(deliveries(delivered).empty());
        }
    }
}

}  // namespace
