// The pictures the development server's pages show: small PNG and JPEG files
// drawn with the platform's bitmap contexts and encoded once per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace devserver {

struct ImageFile {
    std::string contentType;  // "image/png" or "image/jpeg"
    std::string bytes;
};

// Product pictures are "p1.png", "p2.jpg", ... "p20.jpg": odd numbers PNG,
// even numbers JPEG.
inline constexpr int kProductImageCount = 20;
std::string productImageName(int number);

// The file of that name ("p1.png", "avatar.png", "banner.jpg", "logo.png"),
// or nullptr.
const ImageFile* findImage(std::string_view name);
// Every name findImage knows, sorted.
std::vector<std::string> imageNames();

}  // namespace devserver
