// The loader's image list: the main executable first (its path read through
// /proc/self/exe, its header an ELF header), every image once to each
// callback, images loaded later announced once, and lookup by address.
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/process/Images.h"
#include "tests/support/TestSupport.h"

#ifndef TOVARAN_TEST_IMAGE
#error "TOVARAN_TEST_IMAGE names the built shared object"
#endif

namespace {

int functionOfTheExecutable() { return 7; }

bool isElfHeader(const void* header) {
    return header && std::memcmp(header, ELFMAG, SELFMAG) == 0;
}

std::string executablePath() { return std::filesystem::canonical("/proc/self/exe").string(); }

// A loaded image stays loaded, and a callback stays added, for the rest of
// the process: each case of this suite runs in a process of its own, so the
// test image is loaded here first.
TOVARAN_EACH_CASE_APART(ProcessImagesTest);

TEST(ProcessImagesTest, CallbackSeesEveryLoadedImageOnceMainExecutableFirst) {
    std::vector<platform::LoadedImage> seen;
    platform::addImageCallback([&seen](const platform::LoadedImage& image) { seen.push_back(image); });
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front().mainExecutable);
    EXPECT_EQ(seen.front().path, executablePath());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].path);
        EXPECT_TRUE(isElfHeader(seen[i].header));
        EXPECT_EQ(seen[i].mainExecutable, i == 0);
        EXPECT_EQ(seen[i].path.front(), '/');
        for (size_t j = 0; j < i; ++j) EXPECT_NE(seen[i].header, seen[j].header);
    }

    // A new image is announced once, to every callback, with its path; a
    // second load and a failed one announce nothing.
    std::vector<platform::LoadedImage> later;
    platform::addImageCallback([&later](const platform::LoadedImage& image) { later.push_back(image); });
    const size_t before = seen.size();
    const size_t laterBefore = later.size();
    platform::Error loadError;
    ASSERT_TRUE(platform::loadImage(TOVARAN_TEST_IMAGE, &loadError)) << loadError.localizedDescription();
    ASSERT_EQ(seen.size(), before + 1);
    ASSERT_EQ(later.size(), laterBefore + 1);
    EXPECT_EQ(std::filesystem::canonical(seen.back().path), std::filesystem::canonical(TOVARAN_TEST_IMAGE));
    EXPECT_TRUE(isElfHeader(seen.back().header));
    EXPECT_FALSE(seen.back().mainExecutable);
    EXPECT_EQ(later.back().header, seen.back().header);

    ASSERT_TRUE(platform::loadImage(TOVARAN_TEST_IMAGE));
    EXPECT_EQ(seen.size(), before + 1);
    platform::Error error;
    EXPECT_FALSE(platform::loadImage("/nonexistent/libnothing.so", &error));
    EXPECT_FALSE(error.localizedDescription().empty());
    EXPECT_EQ(seen.size(), before + 1);

    // The loaded image holds its function; the executable holds its own.
    void* handle = ::dlopen(TOVARAN_TEST_IMAGE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    void* function = ::dlsym(handle, "tovaranTestImageFunction");
    ASSERT_NE(function, nullptr);
    auto holder = platform::imageContainingAddress(function);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->header, seen.back().header);
    auto main = platform::imageContainingAddress(reinterpret_cast<const void*>(&functionOfTheExecutable));
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->mainExecutable);
    EXPECT_EQ(main->path, executablePath());
    EXPECT_EQ(main->header, seen.front().header);
    int onTheStack = 0;
    EXPECT_FALSE(platform::imageContainingAddress(&onTheStack));
}

}  // namespace
