// The image cache on the road a seller takes: the orders page's pictures are
// fetched once, written to the cache folder in the background and served
// from there the next time, until the page's "clearcache" empties the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/CenterPageContentViewController.h"
#include "app/Util.h"
#include "platform/ui/GestureRecognizer.h"
#include "tests/app/ShellTestSupport.h"
#include "tools/devserver/Images.h"

using namespace platform;

using namespace tovaran;
using namespace shelltest;

namespace {

class ImageCacheRoadTest : public ShellTest {
protected:
    // Taps the personal centre's orders tile and waits for the orders page
    // with all its pictures.
    std::shared_ptr<CommonViewController> openOrders() {
        auto centre = topAs<CenterPageContentViewController>();
        EXPECT_TRUE(centre);
        if (!centre) return nullptr;
        auto tap = std::dynamic_pointer_cast<TapGestureRecognizer>(centre->bt2ImageView->gestureRecognizers().at(0));
        EXPECT_TRUE(tap && tap->fire());
        settle();
        auto page = waitForPage(kStockOrderListPath);
        if (page) {
            EXPECT_EQ(page->navigationItem()->title, "我的订单");
            EXPECT_EQ(page->webView->loadedImageURLs().size(), size_t(devserver::kProductImageCount));
        }
        return page;
    }
    void backToCentre() {
        topPage()->Back();
        settle();
        ASSERT_TRUE(topAs<CenterPageContentViewController>());
    }

    // Requests the server had for the product pictures.
    size_t pictureHits() const {
        size_t hits = 0;
        for (int n = 1; n <= devserver::kProductImageCount; ++n)
            hits += server.hitCount("img/" + devserver::productImageName(n));
        return hits;
    }
    // The pictures' data files in the cache folder.
    static size_t cachedPictures(const std::vector<std::string>& urls) {
        size_t files = 0;
        for (const auto& url : urls)
            if (std::filesystem::is_regular_file(imageCacheFolder() + "/" + Util::md5Hash(url))) ++files;
        return files;
    }
};

TEST_F(ImageCacheRoadTest, OrdersPicturesComeFromTheFolderUntilTheCacheIsCleared) {
    signedIn("13800000001", "tovaran1", "1");
    launch();

    auto orders = openOrders();
    ASSERT_TRUE(orders);
    const auto urls = orders->webView->loadedImageURLs();
    EXPECT_TRUE(runUntil([&] { return cachedPictures(urls) == urls.size(); }));
    ASSERT_TRUE(waitForImageFills());
    const size_t fetched = pictureHits();
    EXPECT_GE(fetched, urls.size());

    // Again: every picture from the folder, none from the server.
    backToCentre();
    ASSERT_TRUE(openOrders());
    ASSERT_TRUE(waitForImageFills());
    EXPECT_EQ(pictureHits(), fetched);

    // The page empties the cache; the next visit fetches and fills again.
    bridge("function%3Dclearcache", [] { return !std::filesystem::exists(imageCacheFolder()); });
    backToCentre();
    ASSERT_TRUE(openOrders());
    EXPECT_GE(pictureHits(), fetched + urls.size());
    EXPECT_TRUE(runUntil([&] { return cachedPictures(urls) == urls.size(); }));
    ASSERT_TRUE(waitForImageFills());
}

}  // namespace
