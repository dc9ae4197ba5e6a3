// The process's loaded binary images, as the stand-in's dynamic loader knows
// them: the main executable first, then every shared object the loader has
// mapped, then what the stand-in loads later (loadImage).
//
// An image is described by the address of its header in memory (for an ELF
// image, its ELF header: the start of its first loadable segment), its load
// bias and its file path (the main executable's path is /proc/self/exe read
// through, not the empty name the loader gives it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/core/Error.h"

namespace platform {

struct LoadedImage {
    const void* header = nullptr;  // the image's header, mapped
    uintptr_t loadBias = 0;        // what the image's addresses are moved by
    std::string path;              // absolute file path
    bool mainExecutable = false;
};

// Called once for every image already loaded, in the loader's order, on the
// calling thread before addImageCallback returns; then once for each image
// loadImage maps later, on the thread that loads it. A callback stays for the
// process (the loader keeps no way to remove one either); the callbacks run
// one at a time.
using ImageAddedCallback = std::function<void(const LoadedImage& image)>;
void addImageCallback(ImageAddedCallback callback);

// Maps the shared object at the path (as dlopen with RTLD_NOW) and tells the
// image callbacks about it when it is new to the process; false (and the
// loader's message in the error) when it cannot be loaded. The image stays
// loaded for the process.
bool loadImage(const std::string& path, Error* error = nullptr);

// The loaded image holding the address (code or data), or nothing.
std::optional<LoadedImage> imageContainingAddress(const void* address);

}  // namespace platform
