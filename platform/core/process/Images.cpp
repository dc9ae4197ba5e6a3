// Placeholder bodies: the loader's list is not read yet.
#include "platform/core/process/Images.h"

namespace platform {

void addImageCallback(ImageAddedCallback) {}

bool loadImage(const std::string&, Error*) { return false; }

std::optional<LoadedImage> imageContainingAddress(const void*) { return std::nullopt; }

}  // namespace platform
