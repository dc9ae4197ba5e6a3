// The image picker and the saved-photos album.
//
// The picker is a navigation controller the app presents. The user's side is
// played by tests: pickImage hands an image over (as the camera or the library
// would) and cancelPicking cancels; the picker then tells its delegate on the
// next turn of the main run loop. The delegate is the navigation controller's
// delegate, which answers the picker's operations when it is an
// ImagePickerControllerDelegate. didFinishPickingMediaWithInfo is always
// called; the delegate dismisses the picker. A cancel goes to
// imagePickerControllerDidCancel when the delegate says it answers it;
// otherwise the picker dismisses itself (animated).
//
// Sources: the photo library and the saved-photos album are always there;
// the camera only where the device has one (DeviceFacts::cameraAvailable,
// frontCameraAvailable for the front one). Choosing a source that isn't
// available is refused (logged) and leaves the previous one.
//
// The album is the folder <device>/Photos of the current device: saving
// writes the image there as a PNG file named IMG_0001.PNG, IMG_0002.PNG, ...
// (the next free number) and calls the completion on the main run loop. Tests
// can make every save fail with an error of their choice.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/ui/ViewController.h"

namespace platform {

class ImagePickerController;

enum class ImagePickerControllerSourceType : int64_t { PhotoLibrary = 0, Camera = 1, SavedPhotosAlbum = 2 };
enum class ImagePickerControllerCameraDevice : int64_t { Rear = 0, Front = 1 };
enum class ImagePickerControllerCameraCaptureMode : int64_t { Photo = 0, Video = 1 };

// Media types.
inline constexpr const char* kMediaTypeImage = "platform.image";
inline constexpr const char* kMediaTypeMovie = "platform.movie";

// Keys of the picked media's info.
inline constexpr const char* kImagePickerControllerMediaType = "ImagePickerControllerMediaType";  // string
inline constexpr const char* kImagePickerControllerOriginalImage = "ImagePickerControllerOriginalImage";  // image
inline constexpr const char* kImagePickerControllerEditedImage = "ImagePickerControllerEditedImage";  // image
inline constexpr const char* kImagePickerControllerCropRect = "ImagePickerControllerCropRect";  // Rect
inline constexpr const char* kImagePickerControllerMediaURL = "ImagePickerControllerMediaURL";  // string
inline constexpr const char* kImagePickerControllerReferenceURL = "ImagePickerControllerReferenceURL";  // string

// What was picked, by key: images as std::shared_ptr<const Image>, texts as
// std::string, the crop rect as Rect.
class MediaInfo {
public:
    std::map<std::string, std::any> entries;

    std::shared_ptr<const Image> image(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Rect> rect(std::string_view key) const;
    bool contains(std::string_view key) const { return entries.find(std::string(key)) != entries.end(); }
};

// The picker's delegate: also a navigation controller delegate, as the
// picker is a navigation controller.
class ImagePickerControllerDelegate : public NavigationControllerDelegate {
public:
    virtual void didFinishPickingMediaWithInfo(ImagePickerController& picker, const MediaInfo& info) {
        (void)picker, (void)info;
    }
    virtual void imagePickerControllerDidCancel(ImagePickerController& picker) { (void)picker; }
    // Whether imagePickerControllerDidCancel is answered (else the picker
    // dismisses itself).
    virtual bool respondsToImagePickerControllerDidCancel() const { return false; }
};

class ImagePickerController : public NavigationController {
public:
    ImagePickerController();

    static bool isSourceTypeAvailable(ImagePickerControllerSourceType sourceType);
    static std::vector<std::string> availableMediaTypesForSourceType(ImagePickerControllerSourceType sourceType);
    static bool isCameraDeviceAvailable(ImagePickerControllerCameraDevice cameraDevice);

    ImagePickerControllerSourceType sourceType() const { return sourceType_; }
    // Answers whether the source was taken.
    bool setSourceType(ImagePickerControllerSourceType sourceType);
    std::vector<std::string> mediaTypes{kMediaTypeImage};
    bool allowsEditing = false;
    ImagePickerControllerCameraDevice cameraDevice = ImagePickerControllerCameraDevice::Rear;
    ImagePickerControllerCameraCaptureMode cameraCaptureMode = ImagePickerControllerCameraCaptureMode::Photo;
    bool showsCameraControls = true;
    std::shared_ptr<View> cameraOverlayView;
    AffineTransform cameraViewTransform;

    // The delegate when it is a picker delegate.
    std::shared_ptr<ImagePickerControllerDelegate> pickerDelegate() const;

    // --- The user's side -----------------------------------------------------------
    // The user picks the image. The info holds the media type and the image
    // as the original; with editing allowed also the crop rect (in the upright
    // image's pixels; the centred square of the shorter side when none is
    // given) and the edited image cut from it. False (logged) when the picker
    // isn't presented or there is no image.
    bool pickImage(std::shared_ptr<const Image> image, std::optional<Rect> cropRect = std::nullopt);
    // The user cancels. False when the picker isn't presented.
    bool cancelPicking();

private:
    ImagePickerControllerSourceType sourceType_ = ImagePickerControllerSourceType::PhotoLibrary;
};

// --- The saved-photos album ------------------------------------------------------------

inline constexpr const char* kPhotoAlbumErrorDomain = "PhotoAlbumErrorDomain";
namespace PhotoAlbumError {
inline constexpr int64_t InvalidImage = 1;   // no image, or one that doesn't encode
inline constexpr int64_t WriteFailed = 2;    // the file couldn't be written
inline constexpr int64_t AccessDenied = 3;   // the user didn't allow access
}  // namespace PhotoAlbumError

// Saves the image in the album; the completion (optional) gets nullopt or
// the error, on the main run loop.
void writeImageToSavedPhotosAlbum(const std::shared_ptr<const Image>& image,
                                  std::function<void(const std::optional<Error>& error)> completion = {});
// <device>/Photos of the current device.
std::string savedPhotosAlbumFolder();
// The album's files, by name (full paths), oldest first.
std::vector<std::string> savedPhotosAlbumFiles();
// Makes every later save fail with the error (nullopt: saves work again).
void setSavedPhotosAlbumFailure(std::optional<Error> error);

}  // namespace platform
