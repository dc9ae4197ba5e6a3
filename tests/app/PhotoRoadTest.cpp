// The photo road end to end from the development server's settings page:
// "upload" shows the sheet; the camera or the library picker hands a picture
// to the crop screen; "选择" saves a 100-pixel-wide PNG in Documents and the
// page's previewImage2 gets its path. Also: cancel, a device without camera,
// a Documents path with a space (and a quote), two saves, and the roads that
// save nothing (a file that can't be written, a crop off the picture, a
// picker that gives no picture).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/ICKImageCropViewController.h"
#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ImagePicker.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/Subprocess.h"

using namespace platform;
using namespace tovaran;
using namespace shelltest;

namespace {

// A smooth opaque picture (so that two resamplers agree closely).
std::shared_ptr<Image> gradient(int32_t width, int32_t height, ImageOrientation orientation = ImageOrientation::Up) {
    std::vector<uint8_t> rgba;
    rgba.reserve(size_t(width) * size_t(height) * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            rgba.insert(rgba.end(), {uint8_t(x * 255 / width), uint8_t(y * 255 / height), uint8_t((x + y) * 255 / (width + height)), 255});
    return Image::create(width, height, std::move(rgba), 1, orientation, false);
}

// Opens the saved PNG and the crop, resizes the crop to the saved width with
// PIL (area averaging), and prints the saved size and the mean and largest
// difference of the channels.
constexpr const char* kCompareScript = R"PY(
import sys
from PIL import Image, ImageChops, ImageStat
saved = Image.open(sys.argv[1])
saved.load()
crop = Image.open(sys.argv[2]).convert('RGB')
height = -(-crop.height * saved.width // crop.width)
theirs = crop.resize((saved.width, height), Image.Resampling.BOX)
ours = saved.convert('RGB')
if ours.size != theirs.size:
    print(saved.format, saved.width, saved.height, 999, 999)
    sys.exit(0)
diff = ImageChops.difference(ours, theirs)
mean = sum(ImageStat.Stat(diff).mean) / 3
largest = max(high for low, high in diff.getextrema())
print(saved.format, saved.width, saved.height, mean, largest)
)PY";

class PhotoRoadTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (HasFatalFailure()) return;
        launchWithShop();
        base = openServerPage(kSetUpPath, {}, "设置");
        ASSERT_TRUE(base && base->webView);
    }
    void TearDown() override {
        base.reset();
        ShellTest::TearDown();
    }

    std::shared_ptr<ActionSheet> openSheet() {
        js("uploadAvatar();");
        EXPECT_TRUE(runUntil([] { return !ActionSheet::visibleActionSheets().empty(); }));
        auto sheets = ActionSheet::visibleActionSheets();
        return sheets.empty() ? nullptr : sheets.front();
    }

    std::shared_ptr<ImagePickerController> shownPicker() const {
        return std::dynamic_pointer_cast<ImagePickerController>(base->presentedViewController());
    }

    // The sheet's button, then the picker that opens.
    std::shared_ptr<ImagePickerController> openPicker(int64_t button) {
        auto sheet = openSheet();
        if (!sheet) return nullptr;
        EXPECT_TRUE(sheet->tapButtonAtIndex(button));
        EXPECT_TRUE(runUntil([&] { return shownPicker() && !shownPicker()->isBeingPresented(); }));
        return shownPicker();
    }

    // Picks the picture in the picker and waits for the crop screen with it.
    std::shared_ptr<ICKImageCropViewController> pick(const std::shared_ptr<ImagePickerController>& picker,
                                                     const std::shared_ptr<const Image>& image) {
        if (!picker) return nullptr;
        EXPECT_TRUE(picker->pickImage(image));
        std::shared_ptr<ICKImageCropViewController> screen;
        EXPECT_TRUE(runUntil([&] {
            screen = topAs<ICKImageCropViewController>();
            return screen && screen->imageScrollView()->zoomView && !navigation()->isTransitioning() &&
                   !shownPicker();
        }));
        return screen;
    }

    // "选择"; waits until the screen has gone.
    void choose(const std::shared_ptr<ICKImageCropViewController>& screen) {
        ASSERT_TRUE(screen->chooseButton()->tap());
        ASSERT_TRUE(runUntil([&] { return top() == base; }));
        settle();
    }

    // What the page's previewImage2 received, in order.
    std::vector<std::string> previews() const {
        std::vector<std::string> out;
        for (const auto& entry : split(pageLog(base), "|"))
            if (entry.rfind("previewImage2:", 0) == 0) out.push_back(entry.substr(14));
        return out;
    }

    // The pictures in Documents (the client keeps other files there too).
    static std::vector<std::string> documentsFiles() {
        std::vector<std::string> out;
        const std::string folder = Sandbox::current()->documentsDirectory();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.path().extension() == ".png") out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The whole road from the library with the picture zoomed to 1 and moved
    // to the offset; answers the crop the screen made of it.
    std::shared_ptr<const Image> saveFromLibrary(const std::shared_ptr<const Image>& image, Point offset = {50, 40}) {
        auto screen = pick(openPicker(1), image);
        if (!screen) return nullptr;
        screen->imageScrollView()->setZoomScale(1);
        screen->imageScrollView()->setContentOffset(offset);
        auto crop = ICKImageCropViewController::croppedImage(image, screen->cropRect());
        choose(screen);
        return crop;
    }

    std::shared_ptr<CommonViewController> base;
};

TEST_F(PhotoRoadTest, CancelInTheSheetDoesNothing) {
    auto sheet = openSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->tapButtonAtIndex(sheet->cancelButtonIndex));
    bridgeThenVersion("function%3Dnothing");
    EXPECT_FALSE(base->presentedViewController());
    EXPECT_TRUE(AlertView::visibleAlertViews().empty());
    EXPECT_EQ(top(), base);
    EXPECT_TRUE(previews().empty());
    EXPECT_TRUE(documentsFiles().empty());
}

TEST_F(PhotoRoadTest, TheLibrarySavesA100PixelPNGAndTellsThePage) {
    auto picker = openPicker(1);
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->sourceType(), ImagePickerControllerSourceType::PhotoLibrary);
    EXPECT_FALSE(picker->allowsEditing);
    EXPECT_EQ(picker->pickerDelegate().get(), static_cast<ImagePickerControllerDelegate*>(base->webView.get()));
    auto image = gradient(600, 400);
    auto screen = pick(picker, image);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->originalImage, image);
    EXPECT_EQ(screen->delegate.lock().get(), static_cast<ICKImageCropViewControllerDelegate*>(base->webView.get()));
    screen->imageScrollView()->setZoomScale(1);
    screen->imageScrollView()->setContentOffset({50, 40});
    auto crop = ICKImageCropViewController::croppedImage(image, screen->cropRect());
    ASSERT_TRUE(crop);
    ASSERT_EQ(crop->pixelWidth(), 290);
    choose(screen);

    // One file "<UUID>.png" in Documents, its path handed to the page.
    const auto files = documentsFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.png")))
        << files[0];
    const std::string path = Sandbox::current()->documentsDirectory() + "/" + files[0];
    EXPECT_EQ(base->webView->lastSavedImagePath, path);
    EXPECT_EQ(previews(), std::vector<std::string>{path});

    // PIL reads it: 100 x 100, close to its own resize of the crop.
    const std::string cropFile = Sandbox::current()->temporaryDirectory() + "crop.png";
    ASSERT_TRUE(writeFileAtomically(cropFile, *PNGRepresentation(crop)));
    auto result = testsupport::runProcess({"/usr/bin/python3", "-c", kCompareScript, path, cropFile});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string format;
    int width = 0, height = 0;
    double mean = 0, largest = 0;
    std::istringstream(result.out) >> format >> width >> height >> mean >> largest;
    EXPECT_EQ(format, "PNG");
    EXPECT_EQ(width, 100);
    EXPECT_EQ(height, 100);
    EXPECT_LT(mean, 1.0) << largest;
    EXPECT_LE(largest, 8) << mean;
}

TEST_F(PhotoRoadTest, TheCameraWithAndWithoutOne) {
    // Without a camera: an alert says so, and no picker opens.
    device->updateFacts([](DeviceFacts& f) { f.cameraAvailable = false; });
    auto sheet = openSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(sheet->tapButtonAtIndex(0));
    ASSERT_TRUE(runUntil([] { return !AlertView::visibleAlertViews().empty(); }));
    auto alert = AlertView::visibleAlertViews().front();
    EXPECT_EQ(alert->message, kNoCameraMessage);
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"确定"});
    EXPECT_FALSE(base->presentedViewController());
    EXPECT_TRUE(alert->tapButtonAtIndex(0));
    EXPECT_TRUE(runUntil([] { return AlertView::visibleAlertViews().empty(); }));
    // The library still works.
    EXPECT_TRUE(saveFromLibrary(gradient(400, 400)));
    EXPECT_EQ(previews().size(), 1u);

    // With one: the camera's picture (taken upright: orientation right) is
    // saved upright.
    device->updateFacts([](DeviceFacts& f) { f.cameraAvailable = true; });
    auto picker = openPicker(0);
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->sourceType(), ImagePickerControllerSourceType::Camera);
    auto photo = gradient(480, 360, ImageOrientation::Right);
    auto screen = pick(picker, photo);
    ASSERT_TRUE(screen);
    screen->imageScrollView()->setZoomScale(1);
    screen->imageScrollView()->setContentOffset({10, 20});
    auto crop = ICKImageCropViewController::croppedImage(photo, screen->cropRect());
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->orientation(), ImageOrientation::Up);
    EXPECT_EQ(crop->pixel(0, 0), photo->uprightImage()->pixel(10, 20));
    choose(screen);
    ASSERT_EQ(previews().size(), 2u);
    auto saved = Image::imageWithContentsOfFile(base->webView->lastSavedImagePath);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pixelWidth(), 100);
    EXPECT_EQ(saved->pixelHeight(), 100);
}

TEST_F(PhotoRoadTest, ADocumentsPathWithASpaceReachesThePageWithPercent20) {
    // The app's home moved under a folder whose name has a space and a quote.
    auto original = Sandbox::current();
    auto moved = Sandbox::create(original->temporaryDirectory() + "my docs's home", original->bundlePath());
    ASSERT_TRUE(moved);
    Sandbox::setCurrent(moved);
    ASSERT_TRUE(saveFromLibrary(gradient(500, 400)));
    const std::string path = base->webView->lastSavedImagePath;
    Sandbox::setCurrent(original);
    ASSERT_NE(path.find("my docs's home/Documents/"), std::string::npos) << path;
    EXPECT_TRUE(std::filesystem::exists(path));
    // The page gets the text as a string literal: the quote intact, the space "%20".
    EXPECT_EQ(previews(), std::vector<std::string>{replaceAll(path, " ", "%20")});
}

TEST_F(PhotoRoadTest, TwoSavesGiveTwoFilesAndThePageTheNewerPath) {
    ASSERT_TRUE(saveFromLibrary(gradient(500, 400)));
    const std::string first = base->webView->lastSavedImagePath;
    ASSERT_TRUE(saveFromLibrary(gradient(400, 500), {20, 30}));
    const std::string second = base->webView->lastSavedImagePath;
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_EQ(documentsFiles().size(), 2u);
    EXPECT_EQ(previews(), (std::vector<std::string>{first, second}));
}

TEST_F(PhotoRoadTest, RoadsThatSaveNothingDoNotCallThePage) {
    // Cancel on the crop screen: back to the page.
    auto screen = pick(openPicker(1), gradient(300, 300));
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->cancelButton()->tap());
    ASSERT_TRUE(runUntil([&] { return top() == base; }));
    settle();

    // The crop misses the picture: nothing saved, the screen goes.
    ASSERT_TRUE(saveFromLibrary(gradient(300, 300), {5000, 5000}) == nullptr);

    // The file can't be written (Documents is a file): nothing recorded.
    const std::string documents = Sandbox::current()->documentsDirectory();
    std::filesystem::remove_all(documents);
    ASSERT_TRUE(writeFileAtomically(documents, Data{1}));
    ASSERT_TRUE(saveFromLibrary(gradient(300, 300)));
    EXPECT_TRUE(base->webView->lastSavedImagePath.empty());
    std::filesystem::remove(documents);

    // A picker that gives no picture: it closes and no crop screen opens.
    auto picker = openPicker(1);
    ASSERT_TRUE(picker);
    base->webView->didFinishPickingMediaWithInfo(*picker, MediaInfo{});
    ASSERT_TRUE(runUntil([&] { return !shownPicker(); }));
    settle();
    EXPECT_EQ(top(), base);

    bridgeThenVersion("function%3Dnothing");
    EXPECT_TRUE(previews().empty());
    EXPECT_TRUE(documentsFiles().empty());
}

}  // namespace
