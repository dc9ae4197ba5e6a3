/*
 * Plays a user's choice in an image picker and keeps a photo album as numbered PNG files in a
 * folder of the current device. pickImage() and cancelPicking() check that the picker is
 * presented, then queue the answer on the main run loop, so true means queued, not delivered.
 * Album saves work on the calling thread and report through the same loop; a mutex guards the
 * preset failure and the choice of file names.
 */
#include "platform/ui/ImagePicker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/threads/RunLoop.h"

namespace platform {

namespace fs = std::filesystem;

// --- MediaInfo ------------------------------------------------------------------------

std::shared_ptr<const Image> MediaInfo::image(std::string_view key) const {
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return nullptr;
    // std::any matches the exact stored type, so pointers to const and non-const Image are tried
    // separately. A wrong type gives nullptr, just like a missing key.
    if (auto p = std::any_cast<std::shared_ptr<const Image>>(&it->second)) return *p;
    if (auto p = std::any_cast<std::shared_ptr<Image>>(&it->second)) return *p;
    return nullptr;
}

std::optional<std::string> MediaInfo::string(std::string_view key) const {
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    if (auto p = std::any_cast<std::string>(&it->second)) return *p;
    return std::nullopt;
}

std::optional<Rect> MediaInfo::rect(std::string_view key) const {
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::nullopt;
    if (auto p = std::any_cast<Rect>(&it->second)) return *p;
    return std::nullopt;
}

// --- ImagePickerController -------------------------------------------------------------

ImagePickerController::ImagePickerController() : NavigationController(std::make_shared<ViewController>()) {}

bool ImagePickerController::isSourceTypeAvailable(ImagePickerControllerSourceType sourceType) {
    switch (sourceType) {
        case ImagePickerControllerSourceType::Camera: return Device::current()->facts().cameraAvailable;
        case ImagePickerControllerSourceType::PhotoLibrary:
        case ImagePickerControllerSourceType::SavedPhotosAlbum: return true;
    }
    return false;
}

std::vector<std::string> ImagePickerController::availableMediaTypesForSourceType(
    ImagePickerControllerSourceType sourceType) {
    if (!isSourceTypeAvailable(sourceType)) return {};
    return {kMediaTypeImage, kMediaTypeMovie};
}

bool ImagePickerController::isCameraDeviceAvailable(ImagePickerControllerCameraDevice cameraDevice) {
    const auto facts = Device::current()->facts();
    return cameraDevice == ImagePickerControllerCameraDevice::Front ? facts.frontCameraAvailable
                                                                    : facts.cameraAvailable;
}

bool ImagePickerController::setSourceType(ImagePickerControllerSourceType sourceType) {
    if (!isSourceTypeAvailable(sourceType)) {
        logFormat("ImagePickerController: source type %lld is not available", (long long)sourceType);
        return false;
    }
    sourceType_ = sourceType;
    return true;
}

// Null when the inherited delegate is gone or doesn't implement the picker's interface.
std::shared_ptr<ImagePickerControllerDelegate> ImagePickerController::pickerDelegate() const {
    return std::dynamic_pointer_cast<ImagePickerControllerDelegate>(delegate.lock());
}

bool ImagePickerController::pickImage(std::shared_ptr<const Image> image, std::optional<Rect> cropRect) {
    if (!presentingViewController()) {
        log("ImagePickerController: picking in a picker that isn't shown");
        return false;
    }
    if (!image) {
        log("ImagePickerController: no image to pick");
        return false;
    }
    MediaInfo info;
    // Stored as std::string because MediaInfo::string() finds no other type.
    info.entries[kImagePickerControllerMediaType] = std::string(kMediaTypeImage);
    info.entries[kImagePickerControllerOriginalImage] = image;
    if (allowsEditing) {
        auto upright = image->uprightImage();
        const double w = upright->pixelWidth(), h = upright->pixelHeight();
        const double side = std::min(w, h);
        // The default crop is the largest centred square in pixels of the upright image, its
        // origin rounded down: 400 by 301 gives side 301 at x = floor(49.5) = 49, y = 0.
        const Rect crop = cropRect ? *cropRect : Rect{std::floor((w - side) / 2), std::floor((h - side) / 2), side, side};
        info.entries[kImagePickerControllerCropRect] = crop;
        // When cropping yields no image, the crop rectangle is still reported but the edited image
        // is left out.
        if (auto edited = upright->imageByCroppingToRect(crop))
            info.entries[kImagePickerControllerEditedImage] = std::shared_ptr<const Image>(std::move(edited));
    }
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The weak pointer means that a picker destroyed before the loop gets here receives no call.
    // The delegate is looked up at that point, so one set after pickImage() counts. Dismissing the
    // picker is left to the delegate.
    RunLoop::main()->perform([weak, info = std::move(info)] {
        auto picker = std::static_pointer_cast<ImagePickerController>(weak.lock());
        if (!picker) return;
        if (auto d = picker->pickerDelegate()) d->didFinishPickingMediaWithInfo(*picker, info);
    });
    return true;
}

bool ImagePickerController::cancelPicking() {
    if (!presentingViewController()) {
        log("ImagePickerController: cancelling a picker that isn't shown");
        return false;
    }
    std::weak_ptr<ViewController> weak = weak_from_this();
    RunLoop::main()->perform([weak] {
        auto picker = std::static_pointer_cast<ImagePickerController>(weak.lock());
        if (!picker) return;
        auto d = picker->pickerDelegate();
        // A delegate that responds takes over the dismissal; otherwise the picker closes itself.
        if (d && d->respondsToImagePickerControllerDidCancel())
            d->imagePickerControllerDidCancel(*picker);
        else
            picker->dismissViewControllerAnimated(true);
    });
    return true;
}

// --- The album ------------------------------------------------------------------------------

namespace {

struct AlbumState {
    std::mutex mutex;
    std::optional<Error> failure;
};

// Never destroyed: photos may be saved from any thread until the process has ended.
AlbumState& album() {
    static auto& state = *new AlbumState;
    return state;
}

}  // namespace

std::string savedPhotosAlbumFolder() { return Device::current()->folder() + "/Photos"; }

// A missing folder sets ec and gives an empty list. No lock is taken, which lets
// writeImageToSavedPhotosAlbum() call this while it holds the album's mutex. The order is textual,
// so IMG_10000.PNG comes before IMG_9999.PNG.
std::vector<std::string> savedPhotosAlbumFiles() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(savedPhotosAlbumFolder(), ec))
        if (entry.is_regular_file(ec)) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The failure applies to each later save until std::nullopt is set.
void setSavedPhotosAlbumFailure(std::optional<Error> error) {
    std::lock_guard lock(album().mutex);
    album().failure = std::move(error);
}

void writeImageToSavedPhotosAlbum(const std::shared_ptr<const Image>& image,
                                  std::function<void(const std::optional<Error>&)> completion) {
    std::optional<Error> result;
    {
        // Held just long enough to copy the failure, so the PNG is encoded without blocking other
        // threads.
        std::lock_guard lock(album().mutex);
        result = album().failure;
    }
    if (!result) {
        Error error;
        auto png = image ? PNGRepresentation(image, &error) : std::nullopt;
        if (!png) {
            result = Error::make(kPhotoAlbumErrorDomain, PhotoAlbumError::InvalidImage, "The image can't be saved.");
        } else {
            // Held from listing to writing, so that two threads can't choose the same number. The
            // earlier lock has to be released by now, since one thread can't lock a std::mutex
            // twice.
            std::lock_guard lock(album().mutex);
            const std::string folder = savedPhotosAlbumFolder();
            // Made below the device's folder, never the folder itself.
            makeFoldersBelow(fs::path(folder).parent_path().string(), "Photos");
            int number = 1;
            for (const auto& path : savedPhotosAlbumFiles()) {
                int n = 0;
                // Takes one above the highest number, so gaps aren't refilled: 1 and 3 give 4.
                // sscanf counts only the converted number, so IMG_7.txt also raises it to 8.
                if (std::sscanf(fs::path(path).filename().c_str(), "IMG_%d.PNG", &n) == 1) number = std::max(number, n + 1);
            }
            char name[32];
            // The width pads but doesn't cut: 7 gives IMG_0007.PNG, 12345 gives IMG_12345.PNG.
            std::snprintf(name, sizeof name, "/IMG_%04d.PNG", number);
            if (!writeFileAtomically(folder + name, *png, &error)) {
                Error e = Error::make(kPhotoAlbumErrorDomain, PhotoAlbumError::WriteFailed, "The image couldn't be written.");
                e.underlyingError = std::make_shared<Error>(error);
                result = std::move(e);
            }
        }
    }
    if (!completion) return;
    // Success and failure both arrive through the main loop, even for a save made on another
    // thread; an empty result means the image was written.
    RunLoop::main()->perform([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

}  // namespace platform
