// The whole road of one share: a page's "share", the panel, Pigeon friends,
// the thumbnail from the development server, the message through the
// pasteboard to the stand-in Pigeon app, its answer through the client's
// returning URL, onResp, and the share-result report on the server; and
// several shares in one launch of the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui/ButtonView.h"
#include "app/ui/ShareActivityView.h"
#include "app/ui/ShareToolViewController.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Alert.h"
#include "tests/app/ShellTestSupport.h"
#include "tools/standin/PigeonApp.h"

using namespace platform;

using namespace tovaran;
using namespace shelltest;

namespace {

class ShareRoadTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure()) return;
        pigeon = std::make_shared<standin::PigeonApp>();
        ASSERT_TRUE(pigeon->launch());
        signedIn("13800000001", "tovaran1", "1");
    }

    static std::shared_ptr<ShareActivityView> panelOf(const std::shared_ptr<CommonViewController>& page) {
        for (const auto& view : page->webView->subviews())
            if (auto panel = std::dynamic_pointer_cast<ShareActivityView>(view)) return panel;
        return nullptr;
    }

    // Shares the orders page to Pigeon friends and waits until the Pigeon app
    // has the message (and, unless it says nothing, the client has its
    // answer).
    std::optional<standin::PigeonMessage> shareToPigeonFriends() {
        auto page = openServerPage(kStockOrderListPath, "showOtter=0&showFinch=0");
        if (!page) return std::nullopt;
        js("share();");
        if (!runUntil([&] { return panelOf(page) != nullptr; })) return std::nullopt;
        auto panel = panelOf(page);
        const size_t before = pigeon->received().size();
        const size_t answersBefore = deliveredAnswers();
        for (const auto& button : panel->buttonArray)
            if (button->text == "鸽信好友") button->imageButton->tap();
        if (!runUntil([&] { return pigeon->received().size() > before; })) return std::nullopt;
        auto message = pigeon->received().back();
        if (pigeon->mode() != standin::PigeonApp::Mode::Nothing) {
            // The answer comes back through the client's returning URL.
            runUntil([&] { return deliveredAnswers() > answersBefore; });
        }
        return message;
    }

    // The returning URLs the running client has been handed so far.
    static size_t deliveredAnswers() {
        size_t count = 0;
        for (const auto& opened : Application::openedURLs())
            if (opened.url->absoluteString().rfind(std::string(kPigeonAppId) + "://", 0) == 0 && opened.delivered)
                ++count;
        return count;
    }

    std::vector<std::string> reportedCodes() const {
        std::vector<std::string> codes;
        for (const auto& request : server.requests())
            if (request.path.find(kShareResultPath) != std::string::npos) codes.push_back(request.queryValues.at("code"));
        return codes;
    }

    std::shared_ptr<standin::PigeonApp> pigeon;
};

TEST_F(ShareRoadTest, ASuccessfulShareIsReportedWhenTheServerAsks) {
    server.setLoginReplyValue("statistic", "1");
    launch();
    auto message = shareToPigeonFriends();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->appId, kPigeonAppId);
    EXPECT_EQ(message->scene, 0);
    EXPECT_FALSE(message->isText());
    ASSERT_TRUE(message->webpageUrl());
    EXPECT_NE(message->webpageUrl()->find("way=1"), std::string::npos) << *message->webpageUrl();
    ASSERT_TRUE(message->title);
    // The thumbnail came from the page's picture on the server and fits.
    ASSERT_TRUE(message->thumbData);
    EXPECT_LE(message->thumbData->size(), 32u * 1024);
    auto thumb = Image::imageWithData(*message->thumbData);
    ASSERT_TRUE(thumb);
    EXPECT_LE(thumb->size().width, 100);
    EXPECT_LE(thumb->size().height, 100);
    EXPECT_GE(server.hitCount("img/p1.png"), 1u);
    // The answer reached onResp, which reported the share with its code.
    EXPECT_TRUE(runUntil([&] { return !reportedCodes().empty(); }));
    EXPECT_EQ(reportedCodes(), std::vector<std::string>{"0"});
    for (const auto& request : server.requests())
        if (request.path.find(kShareResultPath) != std::string::npos) {
            EXPECT_EQ(request.queryValues.at("phoneNum"), "13800000001");
            EXPECT_EQ(request.queryValues.at("password"), "tovaran1");
        }
}

TEST_F(ShareRoadTest, EveryShareOfOneLaunchReachesPigeonAndIsReported) {
    server.setLoginReplyValue("statistic", "1");
    launch();
    auto first = shareToPigeonFriends();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->dictionary);
    EXPECT_EQ(first->answeredResult, standin::PigeonApp::kResultSuccess);

    // As soon as the client has Pigeon's answer, the same page goes to Pigeon
    // again through the share tool, whose sheet sends as it is tapped.
    auto page = topPage();
    ASSERT_TRUE(page);
    const ShareContent content = page->webView->shareContent();
    auto tool = std::make_shared<ShareToolViewController>();
    page->addChildViewController(tool);
    page->view()->addSubview(tool->view());
    tool->didMoveToParentViewController(page);
    tool->initWithTitle(content.title, content.description, nullptr, content.imageLink, content.link);
    auto sheets = ActionSheet::visibleActionSheets();
    ASSERT_FALSE(sheets.empty());
    ASSERT_TRUE(sheets.back()->tapButtonAtIndex(0));
    ASSERT_TRUE(runUntil([&] { return pigeon->received().size() == 2; }));
    const auto second = pigeon->received().back();
    ASSERT_TRUE(second.dictionary) << "Pigeon found no message for the second share";
    EXPECT_EQ(second.appId, kPigeonAppId);
    EXPECT_EQ(second.command, 1010u);
    EXPECT_EQ(second.webpageUrl(), content.link);
    EXPECT_EQ(second.title, content.title);
    EXPECT_TRUE(second.thumbData);
    EXPECT_TRUE(second.answerOpened);
    EXPECT_TRUE(runUntil([&] { return reportedCodes().size() == 2; }));

    // And once more from the panel.
    auto third = shareToPigeonFriends();
    ASSERT_TRUE(third);
    ASSERT_TRUE(third->dictionary) << "Pigeon found no message for the third share";
    ASSERT_TRUE(third->webpageUrl());
    EXPECT_NE(third->webpageUrl()->find("way=1"), std::string::npos) << *third->webpageUrl();
    EXPECT_TRUE(runUntil([&] { return reportedCodes().size() == 3; }));
    EXPECT_EQ(reportedCodes(), (std::vector<std::string>{"0", "0", "0"}));
}

TEST_F(ShareRoadTest, NothingIsReportedWithoutStatisticsOrASuccess) {
    struct Case {
        const char* name;
        const char* statistic;
        standin::PigeonApp::Mode mode;
    } cases[] = {
        {"statistics off", "0", standin::PigeonApp::Mode::Success},
        {"the user cancelled", "1", standin::PigeonApp::Mode::UserCancel},
        {"Pigeon failed", "1", standin::PigeonApp::Mode::Failure},
        {"Pigeon said nothing", "1", standin::PigeonApp::Mode::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setLoginReplyValue("statistic", c.statistic);
        pigeon->setMode(c.mode);
        launch();
        auto message = shareToPigeonFriends();
        ASSERT_TRUE(message);
        if (c.mode != standin::PigeonApp::Mode::Nothing) {
            // The answer was delivered (onResp runs as the client takes it).
            EXPECT_TRUE(message->answerOpened);
        }
        EXPECT_TRUE(reportedCodes().empty());
        tearDownLaunch();
    }
}

TEST_F(ShareRoadTest, OlderSystemsGoThroughTheNamedPasteboards) {
    device->updateFacts([](DeviceFacts& f) { f.systemVersion = "6.1"; });
    server.setLoginReplyValue("statistic", "1");
    launch();
    auto message = shareToPigeonFriends();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->olderSystem);
    EXPECT_TRUE(message->webpageUrl());
    EXPECT_TRUE(runUntil([&] { return reportedCodes() == std::vector<std::string>{"0"}; }));
}

}  // namespace
