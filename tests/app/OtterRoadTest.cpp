// The client's Otter road end to end, against the development Otter server,
// the stand-in Otter app and the stand-in browser: every page container's
// sign-in object registering the client and asking for the configuration;
// shares to Otter friends and Otter Zone through the preview task to the
// Otter app and its answer back to the client; a title over the limit; no
// Otter app, or one too old for Otter Zone (the browser's share page); and
// the SDK's own share page when the configuration asks for it, ended on the
// page or cancelled there, with its picture upload answered well or badly.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OtterApi/OtterApi.h"
#include "OtterApi/OtterApiObject.h"
#include "app/ui/ButtonView.h"
#include "app/ui/ShareActivityView.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"
#include "platform/graphics/Image.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/Alert.h"
#include "platform/web/WebView.h"
#include "tests/app/OtterRoadTestHelpers.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/OtterServer.h"
#include "tools/standin/Browser.h"
#include "tools/standin/OtterApp.h"

using namespace platform;

using namespace tovaran;
using namespace shelltest;
using devserver::OtterServer;

namespace {

// Each case in a process of its own: the client's SDKs are one per process.
TOVARAN_EACH_CASE_APART(OtterRoadTest);

constexpr const char* kShopName = "小林的店";
// The orders page's share title when the page doesn't know the seller.
constexpr const char* kShareTitle = "Tovaran小店";
using otterroadtest::kHeronScheme;
using otterroadtest::valueOf;

// Texts escaped as a query value (all but ASCII letters and digits).
std::string queryValue(const std::string& text) {
    return percentEncode(text, CharacterSet::fromRanges({{'a', 'z'}, {'A', 'Z'}, {'0', '9'}}));
}

std::shared_ptr<WebView> findWebView(const std::shared_ptr<View>& view) {
    if (!view) return nullptr;
    if (auto web = std::dynamic_pointer_cast<WebView>(view)) return web;
    for (const auto& subview : view->subviews())
        if (auto web = findWebView(subview)) return web;
    return nullptr;
}

class OtterRoadTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(otter.start()) << otter.error();
        // Installed again with every Otter host pointing at the Otter server.
        ASSERT_TRUE(installClient(*device, server.hostPort(), otter.hostPort()));
        ASSERT_TRUE(enterClient(device));
        browser = standin::installBrowser();
        ASSERT_TRUE(browser);
        signedIn("13800000001", "tovaran1", "1");
    }

    void TearDown() override {
        ShellTest::TearDown();
        otter.stop();
    }

    void installOtterApp(std::vector<std::string> schemes = standin::otterAppProbeSchemes()) {
        otterApp = standin::installOtterApp(std::move(schemes));
        ASSERT_TRUE(otterApp);
    }

    // Calls share() on the page and taps the panel's target with the label.
    void tapTarget(const std::shared_ptr<CommonViewController>& page, const std::string& label) {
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
            if (button->text == label) target = button;
        ASSERT_TRUE(target) << label;
        ASSERT_TRUE(target->imageButton->tap());
    }

    // The first URL handed to the client after `from` (an index of
    // Application::openedURLs()) whose text starts with `prefix`.
    static std::optional<std::string> deliveredToClient(size_t from, const std::string& prefix) {
        const auto opened = Application::openedURLs();
        for (size_t i = from; i < opened.size(); ++i)
            if (opened[i].delivered && opened[i].application == kClientBundleIdentifier && opened[i].url &&
                opened[i].url->absoluteString().rfind(prefix, 0) == 0)
                return opened[i].url->absoluteString();
        return std::nullopt;
    }

    std::vector<OtterServer::Report> reports(OtterServer::ReportKind kind, size_t from = 0) const {
        std::vector<OtterServer::Report> found;
        const auto all = otter.reports();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].kind == kind) found.push_back(all[i]);
        return found;
    }

    std::vector<OtterServer::Request> requestsTo(std::string_view path) const {
        std::vector<OtterServer::Request> found;
        for (const auto& request : otter.requests())
            if (request.path == path) found.push_back(request);
        return found;
    }

    // The SDK's "SDKWebViewOtterShare" setting as its file holds it (-1 when
    // absent): 1 web share on, 2 off.
    static int64_t storedWebShareSetting() {
        auto config = PropertyList::readFile(Sandbox::current()->documentsDirectory() + "/HRSdkConfig.plist");
        const Value* value = config && config->isDictionary() ? config->find("SDKWebViewOtterShare") : nullptr;
        return value ? value->intValue() : -1;
    }

    // The web view of a window showing over the client's (the SDK's share
    // page), or nullptr.
    std::shared_ptr<WebView> sdkWebView() const {
        for (const auto& window : Application::sharedApplication()->windows()) {
            if (delegate && window == delegate->window) continue;
            if (auto web = findWebView(window)) return web;
        }
        return nullptr;
    }

    // Launches with the web share switched on by the configuration and
    // returns an orders page whose sign-in object has read it.
    std::shared_ptr<CommonViewController> launchInWebMode() {
        otter.setLimitSubcode(0);
        launch();
        auto page = openServerPage(kStockOrderListPath);
        EXPECT_TRUE(runUntil([] { return storedWebShareSetting() == 1; }));
        return page;
    }

    OtterServer otter;
    std::shared_ptr<standin::OtterApp> otterApp;
    std::shared_ptr<standin::Browser> browser;
};

TEST_F(OtterRoadTest, EveryPageContainerRegistersTheClientAndAsksForTheConfiguration) {
    installOtterApp();
    launch();
    for (int pages = 1; pages <= 2; ++pages) {
        SCOPED_TRACE(pages);
        const size_t policies = otter.hitCount(devserver::kOtterPolicyPath);
        const size_t limits = otter.hitCount(devserver::kOtterLimitPath);
        ASSERT_TRUE(openServerPage(kStockOrderListPath));
        EXPECT_TRUE(runUntil([&] {
            return otter.hitCount(devserver::kOtterPolicyPath) == policies + 1 &&
                   otter.hitCount(devserver::kOtterLimitPath) == limits + 1;
        }));
    }
    for (const auto& request : requestsTo(devserver::kOtterPolicyPath))
        EXPECT_EQ(valueOf(request.queryValues, "client_id"), kOtterAppId);
    for (const auto& request : requestsTo(devserver::kOtterLimitPath))
        EXPECT_EQ(valueOf(request.queryValues, "appid"), kOtterAppId);
    // The default limit reply (subcode 1) keeps the web share off.
    EXPECT_TRUE(runUntil([] { return storedWebShareSetting() == 2; }));

    // One record of the client on the Otter app's registration board, under
    // the plug-in scheme its Info.plist declares.
    size_t records = 0;
    for (const auto& record : standin::OtterApp::registrations()) {
        if (record.bundleIdentifier != kClientBundleIdentifier) continue;
        ++records;
        EXPECT_EQ(record.scheme, otterPluginScheme());
        EXPECT_EQ(record.scheme, "OT46C6BF79");
    }
    EXPECT_EQ(records, 1u);
}

TEST_F(OtterRoadTest, FriendAndZoneSharesGoThroughThePreviewTaskToTheOtterAppAndItsAnswerComesBack) {
    struct Case {
        const char* label;
        const char* shareType;
        const char* way;
    } cases[] = {
        {"Otter好友", "0", "way=3"},
        {"Otter空间", "1", "way=4"},
    };
    installOtterApp();
    launch();
    auto page = openServerPage(kStockOrderListPath);
    ASSERT_TRUE(page);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t received = otterApp->received().size();
        const size_t opened = Application::openedURLs().size();
        const size_t reportsBefore = otter.reports().size();
        tapTarget(page, c.label);
        // The link's picture is only a URL: the send answered 7 (no alert),
        // and nothing reaches the Otter app before the picture is in.
        EXPECT_EQ(otterApp->received().size(), received);
        EXPECT_TRUE(AlertView::visibleAlertViews().empty());

        ASSERT_TRUE(runUntil([&] { return otterApp->received().size() > received; }));
        const auto share = otterApp->received().at(received);
        EXPECT_TRUE(share.isShare) << share.url;
        EXPECT_EQ(share.sourceApplication, kClientBundleIdentifier);
        EXPECT_TRUE(share.undecodable.empty());
        EXPECT_EQ(share.value("callback_name"), otterPluginScheme());
        ASSERT_TRUE(share.caller);
        EXPECT_EQ(share.caller->bundleIdentifier, kClientBundleIdentifier);
        EXPECT_EQ(share.value("shareType"), c.shareType);
        EXPECT_EQ(share.value("title"), kShareTitle);
        EXPECT_EQ(share.value("description"), "新品上架，欢迎光临小店！");
        ASSERT_TRUE(share.value("url"));
        EXPECT_NE(share.value("url")->find(c.way), std::string::npos) << *share.value("url");
        // The fetched picture travels as large data.
        ASSERT_TRUE(share.largeData);
        auto preview = share.largeData->find("previewimagedata");
        ASSERT_NE(preview, share.largeData->end());
        ASSERT_TRUE(preview->second.isData());
        EXPECT_TRUE(Image::imageWithData(*preview->second.asData()));

        // The Otter app's answer reaches the client on the plug-in scheme.
        EXPECT_EQ(share.answeredError, standin::OtterApp::kErrorSuccess);
        EXPECT_TRUE(share.answerOpened);
        EXPECT_TRUE(runUntil([&] {
            return deliveredToClient(opened, otterPluginScheme() + "://response_from_otter?error=0").has_value();
        }));
        // The share report; a send answered 7 makes no check report.
        EXPECT_TRUE(runUntil([&] { return !reports(OtterServer::ReportKind::Statistics, reportsBefore).empty(); }));
        for (const auto& report : reports(OtterServer::ReportKind::Statistics, reportsBefore)) {
            EXPECT_EQ(valueOf(report.query, "result"), "0");
            EXPECT_EQ(valueOf(report.query, "app_id"), kOtterAppId);
        }
        EXPECT_TRUE(reports(OtterServer::ReportKind::Check, reportsBefore).empty());
        EXPECT_TRUE(AlertView::visibleAlertViews().empty());
    }
}

TEST_F(OtterRoadTest, ATitleOverOneHundredAndTwentyEightUnitsIsRefusedWithAnAlert) {
    std::string atLimit;
    while (utf16Length(atLimit) < 128) atLimit += kShopName;
    ASSERT_EQ(utf16Length(atLimit), 128u);
    struct Case {
        std::string title;
        bool refused;
    } cases[] = {
        {atLimit, false},
        {atLimit + "!", true},
    };
    installOtterApp();
    launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(utf16Length(c.title));
        auto page = openServerPage(kStockOrderListPath, "shareTitle=" + queryValue(c.title));
        ASSERT_TRUE(page);
        const size_t received = otterApp->received().size();
        const size_t reportsBefore = otter.reports().size();
        tapTarget(page, "Otter好友");
        if (!c.refused) {
            ASSERT_TRUE(runUntil([&] { return otterApp->received().size() > received; }));
            EXPECT_EQ(otterApp->received().back().value("title"), c.title);
            EXPECT_TRUE(AlertView::visibleAlertViews().empty());
            continue;
        }
        // Refused at once: the alert, and the check report with code 5.
        auto alerts = AlertView::visibleAlertViews();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->message, "发送参数错误");
        ASSERT_TRUE(runUntil([&] { return !reports(OtterServer::ReportKind::Check, reportsBefore).empty(); }));
        const auto check = reports(OtterServer::ReportKind::Check, reportsBefore).front();
        EXPECT_EQ(valueOf(check.record, "code"), "5");
        EXPECT_EQ(valueOf(check.record, "result"), "1");
        EXPECT_EQ(valueOf(check.record, "share_type"), "0");
        EXPECT_EQ(otterApp->received().size(), received);
        alerts[0]->tapButtonAtIndex(0);
    }
}

TEST_F(OtterRoadTest, WithoutTheOtterAppTheBrowserPageSendsTheResultBackToTheClient) {
    struct Case {
        const char* label;
        std::string_view page;
        const char* shareType;
    } cases[] = {
        {"Otter好友", devserver::kOtterFriendBrowserPagePath, "0"},
        {"Otter空间", devserver::kOtterZoneBrowserPagePath, "4"},
    };
    launch();
    auto page = openServerPage(kStockOrderListPath);
    ASSERT_TRUE(page);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t visits = browser->visits().size();
        const size_t opened = Application::openedURLs().size();
        const size_t reportsBefore = otter.reports().size();
        tapTarget(page, c.label);
        ASSERT_TRUE(runUntil([&] { return browser->visits().size() > visits; }));
        const auto visit = browser->visits().at(visits);
        EXPECT_EQ(visit.sourceApplication, kClientBundleIdentifier);
        const auto pageURL = URL::create(visit.pageAddress);
        ASSERT_TRUE(pageURL) << visit.pageAddress;
        EXPECT_EQ(pageURL->path(), c.page);

        // The page's script goes to the client's "heron" scheme at once.
        std::optional<std::string> result;
        ASSERT_TRUE(runUntil([&] { return (result = deliveredToClient(opened, kHeronScheme + "://")).has_value(); }));
        EXPECT_NE(result->find("action=share"), std::string::npos) << *result;
        EXPECT_NE(result->find("result=complete"), std::string::npos) << *result;
        const auto served = requestsTo(c.page);
        ASSERT_FALSE(served.empty());
        EXPECT_EQ(valueOf(served.back().queryValues, "title"), kShareTitle);
        EXPECT_EQ(valueOf(served.back().queryValues, "appId"), kOtterAppId);

        // The send answered 0: reported as a successful check, no alert.
        ASSERT_TRUE(runUntil([&] { return !reports(OtterServer::ReportKind::Check, reportsBefore).empty(); }));
        const auto check = reports(OtterServer::ReportKind::Check, reportsBefore).front();
        EXPECT_EQ(valueOf(check.record, "code"), "0");
        EXPECT_EQ(valueOf(check.record, "share_type"), c.shareType);
        EXPECT_TRUE(AlertView::visibleAlertViews().empty());
    }
}

TEST_F(OtterRoadTest, AnOtterAppWithoutTheZoneSchemeTakesFriendSharesButZoneSharesGoToTheBrowser) {
    std::vector<std::string> schemes;
    for (const auto& scheme : standin::otterAppProbeSchemes())
        if (scheme != "motteropensdkapiV2") schemes.push_back(scheme);
    installOtterApp(schemes);
    launch();
    auto page = openServerPage(kStockOrderListPath);
    ASSERT_TRUE(page);

    tapTarget(page, "Otter好友");
    ASSERT_TRUE(runUntil([&] { return !otterApp->received().empty(); }));
    EXPECT_EQ(otterApp->received().back().value("shareType"), "0");
    // That share's report is in before the next share.
    ASSERT_TRUE(runUntil([&] { return !reports(OtterServer::ReportKind::Statistics).empty(); }));

    const size_t received = otterApp->received().size();
    const size_t opened = Application::openedURLs().size();
    const size_t reportsBefore = otter.reports().size();
    tapTarget(page, "Otter空间");
    ASSERT_TRUE(runUntil([&] { return !browser->visits().empty(); }));
    const auto pageURL = URL::create(browser->visits().back().pageAddress);
    ASSERT_TRUE(pageURL);
    EXPECT_EQ(pageURL->path(), devserver::kOtterZoneBrowserPagePath);
    EXPECT_TRUE(runUntil([&] { return deliveredToClient(opened, kHeronScheme + "://").has_value(); }));
    // Reported as a share that went to the web.
    EXPECT_TRUE(runUntil([&] { return !reports(OtterServer::ReportKind::Statistics, reportsBefore).empty(); }));
    const auto share = reports(OtterServer::ReportKind::Statistics, reportsBefore).front();
    EXPECT_EQ(valueOf(share.query, "act_type"), "3");
    EXPECT_EQ(valueOf(share.query, "report_type"), "11");
    EXPECT_EQ(valueOf(share.query, "call_source"), "2");
    EXPECT_EQ(otterApp->received().size(), received);
}

TEST_F(OtterRoadTest, InWebModeTheSDKPageEndsTheShareOrCancelsItAndTheClientGetsTheResult) {
    struct Case {
        const char* name;
        bool cancel;
        const char* result;
    } cases[] = {
        {"completed", false, "result=complete"},
        {"cancelled on the page", true, "result=cancel"},
    };
    installOtterApp();
    auto page = launchInWebMode();
    ASSERT_TRUE(page);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtterServer::ShareScript script;
        script.cancel = c.cancel;
        otter.setShareScript(script);
        const size_t pages = requestsTo(devserver::kOtterFriendSharePagePath).size();
        const size_t opened = Application::openedURLs().size();
        tapTarget(page, "Otter好友");
        EXPECT_TRUE(runUntil([&] { return sdkWebView() != nullptr; }));
        std::optional<std::string> result;
        ASSERT_TRUE(runUntil([&] { return (result = deliveredToClient(opened, kHeronScheme + "://")).has_value(); }));
        EXPECT_NE(result->find("action=shareToOtter"), std::string::npos) << *result;
        EXPECT_NE(result->find(c.result), std::string::npos) << *result;
        EXPECT_TRUE(runUntil([&] { return sdkWebView() == nullptr; }));

        // The page was the friend page for the link, with its picture by
        // URL: it asked for no upload.
        const auto served = requestsTo(devserver::kOtterFriendSharePagePath);
        ASSERT_EQ(served.size(), pages + 1);
        EXPECT_EQ(valueOf(served.back().queryValues, "shareType"), "3");
        EXPECT_EQ(served.back().queryValues.count("uploadid"), 0u);
        EXPECT_EQ(valueOf(served.back().queryValues, "title"), kShareTitle);
        EXPECT_TRUE(otterApp->received().empty());
        EXPECT_TRUE(otter.uploads().empty());
        EXPECT_TRUE(AlertView::visibleAlertViews().empty());
    }
}

TEST_F(OtterRoadTest, InWebModeThePictureUploadAnswersThePageWellOrBadly) {
    // The shell's links carry their picture by URL, which the page shows
    // itself; a link whose picture is given as bytes makes the page ask the
    // client to upload it. Such a link goes straight to the SDK here.
    struct Case {
        const char* name;
        std::optional<std::string> reply;
        const char* pageGets;
        const char* reportResult;
    } cases[] = {
        {"accepted", std::nullopt, "\"retcode\":0", "0"},
        {"refused by the server", R"({"retcode":-1,"msg":"upload failed"})", "\"retcode\":-1", "1"},
        {"answered with no JSON", "<html>busy</html>", "\"retcode\":\"-8003\"", "1"},
    };
    installOtterApp();
    auto page = launchInWebMode();
    ASSERT_TRUE(page);
    auto picture =
        URLConnection::sendSynchronousRequest(URLRequest(URL::create(otter.url("/otter/preview/140x140.png"))));
    ASSERT_TRUE(picture);
    OtterServer::ShareScript script;
    script.waitForUser = true;
    otter.setShareScript(script);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        otter.setShareUploadReplyBody(c.reply);
        const size_t uploads = otter.uploads().size();
        const size_t opened = Application::openedURLs().size();
        const size_t reportsBefore = otter.reports().size();
        auto news = otter::OtterApiNewsObject::objectWithURL(URL::create(serverLink("html/shop/ios/category.html")),
                                                            std::string(kShopName), std::string("新品"),
                                                            otter::OptionalData(*picture));
        EXPECT_EQ(otter::OtterApiInterface::sendReq(otter::SendMessageToOtterReq::reqWithContent(news)),
                  otter::OtterApiSendResultOK);

        ASSERT_TRUE(runUntil([&] { return otter.uploads().size() > uploads; }));
        const auto upload = otter.uploads().back();
        EXPECT_FALSE(upload.file.empty());
        EXPECT_TRUE(Image::imageWithData(Data(upload.file.begin(), upload.file.end())));
        EXPECT_EQ(valueOf(upload.fields, "appid"), kOtterAppId);
        const auto served = requestsTo(devserver::kOtterFriendSharePagePath);
        ASSERT_FALSE(served.empty());
        const std::string uploadId = valueOf(served.back().queryValues, "uploadid");

        // The page hears the upload's result through uploadImageCallback.
        std::string heard;
        ASSERT_TRUE(runUntil([&] {
            auto web = sdkWebView();
            heard = web ? web->stringByEvaluatingJavaScriptFromString("otterShare.uploadResultText") : "";
            return !heard.empty();
        }));
        EXPECT_NE(heard.find(c.pageGets), std::string::npos) << heard;
        EXPECT_NE(heard.find("\"context\":\"" + uploadId + "\""), std::string::npos) << heard;
        EXPECT_TRUE(runUntil([&] {
            for (const auto& report : reports(OtterServer::ReportKind::Statistics, reportsBefore))
                if (valueOf(report.query, "report_type") == "24") return true;
            return false;
        }));
        for (const auto& report : reports(OtterServer::ReportKind::Statistics, reportsBefore))
            if (valueOf(report.query, "report_type") == "24") EXPECT_EQ(valueOf(report.query, "result"), c.reportResult);

        // The user ends the share on the page; the result reaches the client.
        sdkWebView()->stringByEvaluatingJavaScriptFromString("completeShare()");
        EXPECT_TRUE(runUntil([&] { return deliveredToClient(opened, kHeronScheme + "://").has_value(); }));
        EXPECT_TRUE(runUntil([&] { return sdkWebView() == nullptr; }));
    }
}

}  // namespace
