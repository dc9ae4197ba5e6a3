/*
 * Draws a fixed set of small pictures in memory and hands them out by name as encoded bytes with a
 * content type. The first call to findImage or imageNames draws and encodes the whole set; later
 * calls only read the finished map. Each picture follows from its size and an integer seed alone,
 * and its name's extension picks the encoding.
 */
#include "tools/devserver/Images.h"

#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"

namespace devserver {

namespace {

// A colour of the wheel, by an angle in turns (0...1).
platform::Color hue(double turns, double light) {
    auto channel = [&](double offset) {
        const double v = 0.5 + 0.5 * std::cos(2 * M_PI * (turns + offset));
        // The result stays between light and light + 0.8 * (1 - light): 0.1 to 0.82 for the
        // ground, 0.5 to 0.9 for the disc.
        return light + (1 - light) * v * 0.8;
    };
    return platform::Color(channel(0), channel(1.0 / 3), channel(2.0 / 3));
}

// A card: a coloured ground, a lighter disc and a dark band, placed by the seed.
std::shared_ptr<platform::Image> drawCard(platform::Size size, int seed) {
    auto context = platform::BitmapContext::createForImage(size, true, 1);
    if (!context) return nullptr;
    const double t = seed / 23.0;
    context->setFillColor(hue(t, 0.1));
    context->fillRect(platform::Rect({0, 0}, size));
    const double side = std::min(size.width, size.height);
    context->setFillColor(hue(t + 0.5, 0.5));
    // The factor is at most 0.99, so the disc stays inside the card: seed 37 at 320 by 120 gives
    // 0.69 * (320 - 72), about 171.
    const double x = (seed * 37 % 100) / 100.0 * (size.width - side * 0.6);
    context->fillEllipseInRect(platform::Rect(x, side * 0.15, side * 0.6, side * 0.6));
    context->setFillColor(platform::Color::fromWhite(0.15, 0.8));
    context->fillRect(platform::Rect(0, size.height * 0.8, size.width, size.height * 0.12));
    return context->makeImage();
}

std::optional<ImageFile> encode(const std::shared_ptr<platform::Image>& image, bool png) {
    if (!image) return std::nullopt;
    auto data = png ? platform::PNGRepresentation(image) : platform::JPEGRepresentation(image, 0.85);
    if (!data) return std::nullopt;
    return ImageFile{png ? "image/png" : "image/jpeg", std::string(data->begin(), data->end())};
}

// Never destroyed: the server's threads may serve images while the process exits.
const std::map<std::string, ImageFile, std::less<>>& allImages() {
    static const auto& images = *new std::map<std::string, ImageFile, std::less<>>([] {
        std::map<std::string, ImageFile, std::less<>> made;
        auto add = [&](const std::string& name, platform::Size size, int seed) {
            const bool png = name.ends_with(".png");
            // A picture that can't be drawn or encoded is left out, so findImage answers nullptr
            // for it.
            if (auto file = encode(drawCard(size, seed), png)) made.emplace(name, std::move(*file));
        };
        for (int n = 1; n <= kProductImageCount; ++n) add(productImageName(n), {120, 120}, n);
        add("avatar.png", {80, 80}, 31);
        add("banner.jpg", {320, 120}, 37);
        add("logo.png", {96, 96}, 41);
        return made;
    }());
    return images;
}

}  // namespace

std::string productImageName(int number) {
    return "p" + std::to_string(number) + (number % 2 == 1 ? ".png" : ".jpg");
}

const ImageFile* findImage(std::string_view name) {
    // The map never changes once built, so the returned pointer stays valid until the process
    // ends.
    const auto& images = allImages();
    auto found = images.find(name);
    return found == images.end() ? nullptr : &found->second;
}

std::vector<std::string> imageNames() {
    std::vector<std::string> names;
    // Order is by character, so "p10.jpg" comes before "p2.jpg".
    for (const auto& [name, file] : allImages()) names.push_back(name);
    return names;
}

}  // namespace devserver
