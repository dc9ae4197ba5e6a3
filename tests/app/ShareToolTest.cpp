// The share tool screen: its thumbnail fitting, and a share chosen in its
// action sheet reaching the stand-in Pigeon app with the scene and a
// thumbnail within Pigeon's limit, downloaded from a loopback server.
#include "app/ui/ShareToolViewController.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/ShareTargets.h"
#include "platform/graphics/Image.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/TestServer.h"
#include "tools/standin/PigeonApp.h"

using namespace platform;

using namespace tovaran;
using namespace shelltest;

namespace {

std::shared_ptr<Image> solidHalves(int32_t width, int32_t height) {
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
            const bool left = x < width / 2;
            p[0] = left ? 255 : 0;
            p[2] = left ? 0 : 255;
            p[3] = 255;
        }
    return Image::create(width, height, std::move(rgba));
}

// Noise: its JPEG at quality 1.0 is far larger than Pigeon's limit.
std::shared_ptr<Image> shareToolNoise(int32_t width, int32_t height) {
    std::mt19937 random(7);
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 255 : uint8_t(random());
    return Image::create(width, height, std::move(rgba), 1, ImageOrientation::Up, false);
}

TEST(ShareToolThumbnailTest, FitsIntoTheLimitKeepingProportions) {
    struct Case {
        int32_t width, height;
        int32_t expectedWidth, expectedHeight;  // pixels, at one pixel per point
        bool unchanged;
    } cases[] = {
        {300, 150, 150, 75, false},
        {100, 400, 38, 150, false},  // 37.5 points wide, rounded out to 38 pixels
        {120, 120, 120, 120, true},
        {150, 150, 150, 150, true},  // at the limit
        {160, 150, 150, 141, false},  // 150 x 140.625, rounded out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto image = solidHalves(c.width, c.height);
        auto thumb = ShareToolViewController::thumbImageWithImage(image, {kShareToolThumbSide, kShareToolThumbSide});
        ASSERT_TRUE(thumb);
        EXPECT_EQ(thumb == image, c.unchanged);
        EXPECT_EQ(thumb->pixelWidth(), c.expectedWidth);
        EXPECT_EQ(thumb->pixelHeight(), c.expectedHeight);
        // Drawn whole and upright: red on the left, blue on the right.
        const auto left = thumb->pixel(1, thumb->pixelHeight() / 2);
        const auto right = thumb->pixel(thumb->pixelWidth() - 3, thumb->pixelHeight() / 2);
        EXPECT_EQ(left.r, 255);
        EXPECT_EQ(left.b, 0);
        EXPECT_EQ(right.r, 0);
        EXPECT_EQ(right.b, 255);
    }
    EXPECT_FALSE(ShareToolViewController::thumbImageWithImage(nullptr, {150, 150}));
}

class ShareToolTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure()) return;
        pigeon = std::make_shared<standin::PigeonApp>();
        ASSERT_TRUE(pigeon->launch());
        auto png = PNGRepresentation(shareToolNoise(300, 300));
        ASSERT_TRUE(png);
        pictures.route("GET", "/noise.png",
                       {.headers = {{"Content-Type", "image/png"}}, .body = std::string(png->begin(), png->end())});
        pictures.start();
    }

    // A share tool over the personal centre, its sheet shown.
    std::shared_ptr<ShareToolViewController> showTool(const std::string& imageURL) {
        auto host = top();
        auto tool = std::make_shared<ShareToolViewController>();
        host->addChildViewController(tool);
        host->view()->addSubview(tool->view());
        tool->didMoveToParentViewController(host);
        tool->initWithTitle("小林的店", "新品上架", nullptr, imageURL, "http://shop.example/p?id=1");
        return tool;
    }

    static std::shared_ptr<ActionSheet> visibleSheet() {
        auto sheets = ActionSheet::visibleActionSheets();
        return sheets.empty() ? nullptr : sheets.back();
    }

    std::vector<OpenedURL> pigeonOpens() const {
        std::vector<OpenedURL> opens;
        for (const auto& opened : Application::openedURLs())
            if (opened.url->scheme() == "pigeon") opens.push_back(opened);
        return opens;
    }

    // Whether Pigeon's answer has been delivered to the client.
    static bool answerDelivered() {
        for (const auto& opened : Application::openedURLs())
            if (opened.url->scheme() == kPigeonAppId && opened.delivered) return true;
        return false;
    }

    std::shared_ptr<standin::PigeonApp> pigeon;
    testsupport::TestServer pictures;
};

TEST_F(ShareToolTest, TheChosenShareReachesPigeon) {
    // The thumbnail at quality 1.0 would be refused by Pigeon.
    auto fitted = ShareToolViewController::thumbImageWithImage(shareToolNoise(300, 300), {150, 150});
    auto full = JPEGRepresentation(fitted, 1.0);
    ASSERT_TRUE(full);
    ASSERT_GT(full->size(), kPigeonThumbDataLimit);

    struct Case {
        int64_t button;
        int32_t scene;
        std::string picture;
        bool thumbnail;
    } cases[] = {
        {0, 0, "/noise.png", true},
        {1, 1, "/noise.png", true},
        {0, 0, "/missing.png", false},  // a 404: sent without a thumbnail
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("button " + std::to_string(c.button) + " " + c.picture);
        pigeon->clearReceived();
        Application::clearOpenedURLs();
        launchWithShop();
        auto tool = showTool(pictures.url(c.picture));
        auto sheet = visibleSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->title, "");
        EXPECT_EQ(sheet->buttonTitles(),
                  (std::vector<std::string>{"通过鸽信好友分享", "通过鸽信鸽友圈分享", "取消"}));
        EXPECT_EQ(sheet->cancelButtonIndex, 2);
        EXPECT_EQ(sheet->shownInView(), tool->view());
        ASSERT_TRUE(sheet->tapButtonAtIndex(c.button));
        ASSERT_TRUE(runUntil([&] { return !pigeon->received().empty(); }));

        const auto message = pigeon->received().back();
        EXPECT_EQ(message.appId, kPigeonAppId);
        EXPECT_EQ(message.scene, c.scene);
        EXPECT_FALSE(message.isText());
        EXPECT_EQ(message.title, "小林的店");
        EXPECT_EQ(message.description, "新品上架");
        EXPECT_EQ(message.webpageUrl(), "http://shop.example/p?id=1");
        if (c.thumbnail) {
            ASSERT_TRUE(message.thumbData);
            EXPECT_LE(message.thumbData->size(), kPigeonThumbDataLimit);
            auto thumb = Image::imageWithData(*message.thumbData);
            ASSERT_TRUE(thumb);
            EXPECT_EQ(thumb->pixelWidth(), 150);
            EXPECT_EQ(thumb->pixelHeight(), 150);
        } else {
            EXPECT_FALSE(message.thumbData);
        }
        // Done: the texts and the picture address cleared, the page address
        // kept, and the tool gone from the screen.
        EXPECT_EQ(tool->shareTitle, "");
        EXPECT_EQ(tool->detailInfo, "");
        EXPECT_EQ(tool->shareImageURL, "");
        EXPECT_EQ(tool->sharePageURL, "http://shop.example/p?id=1");
        EXPECT_FALSE(tool->parentViewController());
        EXPECT_FALSE(tool->view()->superview());
        // Pigeon's answer reaches the client before the next launch.
        EXPECT_TRUE(runUntil([&] { return answerDelivered(); }));
        tearDownLaunch();
    }
}

TEST_F(ShareToolTest, CancelSendsNothingAndKeepsTheTool) {
    Application::clearOpenedURLs();
    launchWithShop();
    auto tool = showTool(pictures.url("/noise.png"));
    auto sheet = visibleSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->tapButtonAtIndex(sheet->cancelButtonIndex));
    EXPECT_TRUE(runUntil([&] { return ActionSheet::visibleActionSheets().empty(); }));
    // A share opens the Pigeon app as it is sent; nothing was opened.
    EXPECT_TRUE(pigeonOpens().empty());
    EXPECT_TRUE(pigeon->received().empty());
    EXPECT_EQ(pictures.requests().size(), 0u);
    EXPECT_EQ(tool->parentViewController(), top());
    EXPECT_TRUE(tool->view()->superview());
    EXPECT_EQ(tool->shareTitle, "小林的店");
    EXPECT_EQ(tool->view()->frame(), Screen::mainScreen()->bounds());
}

}  // namespace
