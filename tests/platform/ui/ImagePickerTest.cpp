/*
 * Exercises the image picker and the saved-photos album against a temporary device that the
 * fixture makes current before every test. A test presents a picker over a plain host controller,
 * calls a pick or cancel on it as a user's tap would, and turns the run loop until the recording
 * delegate has heard the answer. Album saves follow the same pattern, with a completion callback
 * in place of the delegate. The checks made before the run loop turns matter as much as those
 * after it, since they prove that answers are not delivered inside the call.
 */
#include "platform/ui/ImagePicker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/Files.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

using testsupport::runUntil;

// Red encodes the column and green the row, so comparing one pixel shows where a crop was taken.
// The bytes wrap from x = 52 (260) and y = 37 (259); the 40 x 20 and 12 x 9 images used here stay
// below that, so each pixel is unique.
std::shared_ptr<Image> photoGradient(int32_t width, int32_t height) {
    std::vector<uint8_t> rgba;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) rgba.insert(rgba.end(), {uint8_t(x * 5), uint8_t(y * 7), 0x40, 0xff});
    return Image::create(width, height, std::move(rgba));
}

class PickerDelegate : public ImagePickerControllerDelegate {
public:
    // Reported through the responds-to query below; when false, the picker is expected to close
    // itself on cancel rather than call the delegate.
    bool answersCancel = false;
    bool dismissOnFinish = true;
    std::vector<MediaInfo> picked;
    int cancels = 0;
    void didFinishPickingMediaWithInfo(ImagePickerController& picker, const MediaInfo& info) override {
        picked.push_back(info);
        if (dismissOnFinish) picker.dismissViewControllerAnimated(true);
    }
    void imagePickerControllerDidCancel(ImagePickerController&) override { ++cancels; }
    bool respondsToImagePickerControllerDidCancel() const override { return answersCancel; }
};

class ImagePickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        device = Device::createTemporary();
        // A failed assertion leaves SetUp here, before the null device is made current or a window
        // is built on it.
        ASSERT_TRUE(device);
        Device::setCurrent(device);
        window = std::make_shared<Window>(Screen::mainScreen()->bounds());
        host = std::make_shared<ViewController>();
        window->setRootViewController(host);
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        // Lets running animations end while the window and its views still exist.
        runUntil([] { return View::animationsInFlight() == 0; });
        // The failure is set through a free function, not on the fixture, so it is cleared here to
        // keep it from reaching the next test.
        setSavedPhotosAlbumFailure(std::nullopt);
        window.reset();
        host.reset();
        Application::resetSharedApplication();
        Device::setCurrent(nullptr);
    }

    std::shared_ptr<ImagePickerController> presentPicker(const std::shared_ptr<PickerDelegate>& delegate) {
        auto picker = std::make_shared<ImagePickerController>();
        picker->delegate = delegate;
        // Presented without animation, so the host reports the picker as soon as this returns.
        host->presentViewController(picker, false);
        return picker;
    }

    std::shared_ptr<Device> device;
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> host;
};

TEST_F(ImagePickerTest, SourcesFollowTheDevice) {
    using Source = ImagePickerControllerSourceType;
    EXPECT_TRUE(ImagePickerController::isSourceTypeAvailable(Source::Camera));
    EXPECT_TRUE(ImagePickerController::isCameraDeviceAvailable(ImagePickerControllerCameraDevice::Front));
    // Changes the facts of the device already in use; the static queries must read them afresh on
    // each call.
    device->updateFacts([](DeviceFacts& f) {
        f.cameraAvailable = false;
        f.frontCameraAvailable = false;
    });
    EXPECT_FALSE(ImagePickerController::isSourceTypeAvailable(Source::Camera));
    EXPECT_TRUE(ImagePickerController::isSourceTypeAvailable(Source::PhotoLibrary));
    EXPECT_TRUE(ImagePickerController::isSourceTypeAvailable(Source::SavedPhotosAlbum));
    EXPECT_TRUE(ImagePickerController::availableMediaTypesForSourceType(Source::Camera).empty());
    EXPECT_FALSE(ImagePickerController::isCameraDeviceAvailable(ImagePickerControllerCameraDevice::Front));

    // Asking for the missing camera is refused and leaves the library.
    ImagePickerController picker;
    EXPECT_FALSE(picker.setSourceType(Source::Camera));
    EXPECT_EQ(picker.sourceType(), Source::PhotoLibrary);
    EXPECT_TRUE(picker.setSourceType(Source::SavedPhotosAlbum));
    EXPECT_EQ(picker.sourceType(), Source::SavedPhotosAlbum);
}

TEST_F(ImagePickerTest, PickedImageReachesTheDelegateOnTheRunLoop) {
    auto delegate = std::make_shared<PickerDelegate>();
    auto photo = photoGradient(40, 20);
    {
        ImagePickerController unshown;
        // A picker that nobody presented refuses the pick.
        EXPECT_FALSE(unshown.pickImage(photo));
    }
    auto picker = presentPicker(delegate);
    EXPECT_EQ(host->presentedViewController(), picker);
    EXPECT_FALSE(picker->pickImage(nullptr));
    EXPECT_TRUE(picker->pickImage(photo));
    // The pick was accepted, yet the delegate has heard nothing until the run loop turns.
    EXPECT_TRUE(delegate->picked.empty());
    EXPECT_TRUE(runUntil([&] { return !delegate->picked.empty(); }));
    // Refers into the delegate's vector, so it must not be used after the clear() further down.
    const MediaInfo& info = delegate->picked.front();
    EXPECT_EQ(info.string(kImagePickerControllerMediaType), kMediaTypeImage);
    EXPECT_EQ(info.image(kImagePickerControllerOriginalImage), photo);
    EXPECT_FALSE(info.contains(kImagePickerControllerEditedImage));
    // The delegate dismissed the picker.
    EXPECT_TRUE(runUntil([&] { return host->presentedViewController() == nullptr; }));

    // With editing, the crop (the centred square by default) and its image.
    delegate->picked.clear();
    picker = presentPicker(delegate);
    picker->allowsEditing = true;
    // Both picks are queued before the loop turns. The delegate dismisses the picker on the first,
    // and the second must still arrive, in order.
    picker->pickImage(photo);
    picker->pickImage(photo, Rect{4, 2, 8, 6});
    EXPECT_TRUE(runUntil([&] { return delegate->picked.size() == 2; }));
    // The side is the shorter edge, 20, and the crop starts at x = (40 - 20) / 2 = 10, y = 0.
    EXPECT_EQ(delegate->picked[0].rect(kImagePickerControllerCropRect), (Rect{10, 0, 20, 20}));
    auto edited = delegate->picked[0].image(kImagePickerControllerEditedImage);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->size(), (Size{20, 20}));
    EXPECT_EQ(edited->pixel(0, 0), photo->pixel(10, 0));
    auto cut = delegate->picked[1].image(kImagePickerControllerEditedImage);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), (Size{8, 6}));
    // The source pixel has red 4 * 5 = 20 and green 2 * 7 = 14, so a shifted crop would not match.
    EXPECT_EQ(cut->pixel(0, 0), photo->pixel(4, 2));
}

TEST_F(ImagePickerTest, CancelGoesToTheDelegateOrClosesThePicker) {
    auto answering = std::make_shared<PickerDelegate>();
    answering->answersCancel = true;
    auto picker = presentPicker(answering);
    EXPECT_TRUE(picker->cancelPicking());
    EXPECT_TRUE(runUntil([&] { return answering->cancels == 1; }));
    EXPECT_EQ(host->presentedViewController(), picker);  // the delegate decides
    // Clears the host at once, so that it can present the second picker.
    host->dismissViewControllerAnimated(false);

    auto silent = std::make_shared<PickerDelegate>();
    picker = presentPicker(silent);
    picker->cancelPicking();
    EXPECT_TRUE(runUntil([&] { return host->presentedViewController() == nullptr; }));
    EXPECT_EQ(silent->cancels, 0);
    // The picker is no longer presented, so there is nothing to cancel.
    EXPECT_FALSE(picker->cancelPicking());
}

TEST_F(ImagePickerTest, AlbumSavesAreFilesOfTheDeviceAndCanBeMadeToFail) {
    auto photo = photoGradient(12, 9);
    std::vector<std::optional<Error>> results;
    // Captures the local results by reference, so the test waits for every completion before it
    // returns.
    auto note = [&](const std::optional<Error>& e) { results.push_back(e); };

    writeImageToSavedPhotosAlbum(photo, note);
    EXPECT_TRUE(results.empty());  // the completion comes on the run loop
    writeImageToSavedPhotosAlbum(photo, note);
    EXPECT_TRUE(runUntil([&] { return results.size() == 2; }));
    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(results[1]);
    const auto files = savedPhotosAlbumFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], device->folder() + "/Photos/IMG_0001.PNG");
    EXPECT_EQ(files[1], device->folder() + "/Photos/IMG_0002.PNG");
    auto data = readFile(files[0]);
    ASSERT_TRUE(data);
    auto decoded = Image::imageWithData(*data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), (Size{12, 9}));
    // The last pixel of the last row; PNG is lossless, so it must come back exactly.
    EXPECT_EQ(decoded->pixel(11, 8), photo->pixel(11, 8));

    setSavedPhotosAlbumFailure(Error::make(kPhotoAlbumErrorDomain, PhotoAlbumError::AccessDenied, "denied"));
    writeImageToSavedPhotosAlbum(photo, note);
    // Cleared before the loop turns, yet the save above must still report AccessDenied: the
    // failure is taken when the save is called, not when it completes.
    setSavedPhotosAlbumFailure(std::nullopt);
    writeImageToSavedPhotosAlbum(nullptr, note);
    EXPECT_TRUE(runUntil([&] { return results.size() == 4; }));
    ASSERT_TRUE(results[2]);
    EXPECT_TRUE(results[2]->is(kPhotoAlbumErrorDomain, PhotoAlbumError::AccessDenied));
    ASSERT_TRUE(results[3]);
    EXPECT_TRUE(results[3]->is(kPhotoAlbumErrorDomain, PhotoAlbumError::InvalidImage));
    // Neither failed save added a file to the two written before.
    EXPECT_EQ(savedPhotosAlbumFiles().size(), 2u);
}

}  // namespace
