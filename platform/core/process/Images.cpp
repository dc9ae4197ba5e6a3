// The loader's list of images, read with dl_iterate_phdr. The list is read
// afresh each time it is needed (the loader may have mapped objects since);
// what the image callbacks were told about is remembered by header address,
// so that each image is announced once.
#include "platform/core/process/Images.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace platform {

namespace {

// The main executable's path: /proc/self/exe read through.
std::string mainExecutablePath() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return {};
    path.resize(static_cast<size_t>(length));
    return path;
}

// The header of an image: its load bias plus the address of the loadable
// segment that starts at the file's first byte.
const void* headerAddress(const dl_phdr_info& info) {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && segment.p_offset == 0)
            return reinterpret_cast<const void*>(info.dlpi_addr + segment.p_vaddr);
    }
    return nullptr;
}

bool containsAddress(const dl_phdr_info& info, uintptr_t address) {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t start = info.dlpi_addr + segment.p_vaddr;
        if (address >= start && address - start < segment.p_memsz) return true;
    }
    return false;
}

struct Listing {
    std::vector<LoadedImage> images;
    // For imageContainingAddress: the address looked for and what held it.
    std::optional<uintptr_t> address;
    std::optional<LoadedImage> found;
    bool first = true;
};

LoadedImage describe(const dl_phdr_info& info, bool first) {
    LoadedImage image;
    image.header = headerAddress(info);
    image.loadBias = info.dlpi_addr;
    // The loader's first entry is the main executable, named "".
    image.mainExecutable = first;
    image.path = first ? mainExecutablePath() : std::string(info.dlpi_name ? info.dlpi_name : "");
    return image;
}

int visit(dl_phdr_info* info, size_t, void* data) {
    auto& listing = *static_cast<Listing*>(data);
    const bool first = std::exchange(listing.first, false);
    if (listing.address) {
        if (!containsAddress(*info, *listing.address)) return 0;
        listing.found = describe(*info, first);
        return 1;
    }
    // Objects without a file (the kernel's virtual shared object) are no
    // images of the process's files.
    if (!first && (!info->dlpi_name || info->dlpi_name[0] != '/')) return 0;
    LoadedImage image = describe(*info, first);
    if (image.header) listing.images.push_back(std::move(image));
    return 0;
}

std::vector<LoadedImage> loadedImages() {
    Listing listing;
    dl_iterate_phdr(&visit, &listing);
    return std::move(listing.images);
}

// The callbacks and what they were told, under one lock held while they run,
// so that they run one at a time (a callback that loads an image itself takes
// it again on its own thread).
struct ImageCallbackRegistry {
    std::recursive_mutex mutex;
    std::vector<std::shared_ptr<ImageAddedCallback>> callbacks;
    std::set<const void*> announced;
};

ImageCallbackRegistry& imageCallbackRegistry() {
    // Never destroyed: images may be loaded while the process exits.
    static auto* shared = new ImageCallbackRegistry;
    return *shared;
}

}  // namespace

void addImageCallback(ImageAddedCallback callback) {
    if (!callback) return;
    auto& shared = imageCallbackRegistry();
    std::lock_guard lock(shared.mutex);
    auto held = std::make_shared<ImageAddedCallback>(std::move(callback));
    for (const LoadedImage& image : loadedImages()) {
        shared.announced.insert(image.header);
        (*held)(image);
    }
    shared.callbacks.push_back(std::move(held));
}

bool loadImage(const std::string& path, Error* error) {
    auto& shared = imageCallbackRegistry();
    std::lock_guard lock(shared.mutex);
    if (!::dlopen(path.c_str(), RTLD_NOW)) {
        if (error) {
            const char* message = ::dlerror();
            *error = Error::make(kFoundationErrorDomain, FoundationError::FileReadUnknown,
                                 message ? message : "the image could not be loaded");
        }
        return false;
    }
    // Whatever the loader mapped with it (its dependencies too) is new once.
    for (const LoadedImage& image : loadedImages()) {
        if (!shared.announced.insert(image.header).second) continue;
        for (const auto& callback : shared.callbacks) (*callback)(image);
    }
    return true;
}

std::optional<LoadedImage> imageContainingAddress(const void* address) {
    Listing listing;
    listing.address = reinterpret_cast<uintptr_t>(address);
    dl_iterate_phdr(&visit, &listing);
    return listing.found;
}

}  // namespace platform
