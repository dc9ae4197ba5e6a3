#include "HeronOpenApi_IOS/HRSDKBundle.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/core/Files.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Path.h"

#ifndef HERON_SDK_BUNDLE_SOURCE
#error "HERON_SDK_BUNDLE_SOURCE names the folder of the SDK bundle's files"
#endif

namespace otter {

namespace {

using platform::Color;
using platform::GraphicsContext;
using platform::Path;
using platform::Point;
using platform::Rect;

// Draws into a transparent image context of `width` × `height` pixels (one
// pixel per point, y down) and answers the PNG bytes; none when it fails.
std::optional<platform::Data> drawPNG(int width, int height, const std::function<void(GraphicsContext&)>& draw) {
    auto context = platform::BitmapContext::createForImage({double(width), double(height)}, false, 1);
    if (!context) return std::nullopt;
    draw(*context);
    return platform::PNGRepresentation(context->makeImage());
}

// The Otter mark beside the nick name: a round brown head with two ears, a
// lighter muzzle and dark eyes, 18 × 20.
void drawOtterIcon(GraphicsContext& c) {
    const Color fur = Color::fromRGBA8(0x8b, 0x5a, 0x2b);
    c.setFillColor(fur);
    c.fillEllipseInRect({1, 1, 5, 5});
    c.fillEllipseInRect({12, 1, 5, 5});
    c.fillEllipseInRect({1, 3, 16, 16});
    c.setFillColor(Color::fromRGBA8(0xe8, 0xd2, 0xb0));
    c.fillEllipseInRect({5, 10, 8, 7});
    c.setFillColor(Color::fromRGBA8(0x20, 0x14, 0x0a));
    c.fillEllipseInRect({5, 7, 2.5, 2.5});
    c.fillEllipseInRect({10.5, 7, 2.5, 2.5});
    c.fillEllipseInRect({7.5, 11, 3, 2});
}

// A round badge with a white mark stroked over it, 40 × 40 (shown at 20 × 20).
void drawBadge(GraphicsContext& c, const Color& colour, const std::vector<std::vector<Point>>& strokes) {
    c.setFillColor(colour);
    c.fillEllipseInRect({2, 2, 36, 36});
    c.setStrokeColor(Color::whiteColor());
    c.setLineWidth(4);
    c.setLineCap(platform::LineCap::Round);
    for (const auto& stroke : strokes) {
        Path path;
        path.moveTo(stroke.front());
        for (size_t i = 1; i < stroke.size(); ++i) path.lineTo(stroke[i]);
        c.strokePath(path);
    }
}

void drawSuccess(GraphicsContext& c) {
    drawBadge(c, Color::fromRGBA8(0x2e, 0xa0, 0x4f), {{{11, 21}, {17, 27}, {29, 14}}});
}

void drawError(GraphicsContext& c) {
    drawBadge(c, Color::fromRGBA8(0xd9, 0x3b, 0x30), {{{13, 13}, {27, 27}}, {{27, 13}, {13, 27}}});
}

// The web windows' navigation bar: a dark blue band, lighter at the top,
// with a thin line at its foot; 320 × 44, stretched over the bar.
void drawNavigationBar(GraphicsContext& c) {
    for (int row = 0; row < 44; ++row) {
        const double t = row / 43.0;
        c.setFillColor(Color(0.16 - 0.08 * t, 0.30 - 0.12 * t, 0.52 - 0.16 * t));
        c.fillRect({0, double(row), 320, 1});
    }
    c.setFillColor(Color::fromWhite(0, 0.35));
    c.fillRect({0, 43, 320, 1});
}

struct DrawnImage {
    const char* file;
    int width;
    int height;
    void (*draw)(GraphicsContext&);
};

constexpr DrawnImage kDrawnImages[] = {
    {"ottericon.png", 18, 20, drawOtterIcon},
    {"success.png", 40, 40, drawSuccess},
    {"error.png", 40, 40, drawError},
    {"heronSDKNavigationBar.png", 320, 44, drawNavigationBar},
};

}  // namespace

std::map<std::string, platform::Data> HRSDKBundleResources() {
    std::map<std::string, platform::Data> files;
    const std::string prefix = std::string(kHRSDKBundleFolder) + "/";
    for (const auto& image : kDrawnImages)
        if (auto png = drawPNG(image.width, image.height, image.draw)) files[prefix + image.file] = std::move(*png);

    // The resource folder's files, sub-folders included, as they lie.
    const std::filesystem::path source = HERON_SDK_BUNDLE_SOURCE;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(source, error), end; !error && it != end;
         it.increment(error)) {
        const auto relative = it->path().lexically_relative(source);
        const bool hidden = !relative.empty() && relative.filename().string().starts_with('.');
        if (hidden) {
            if (it->is_directory(error)) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(error)) continue;
        if (auto data = platform::readFile(it->path().string())) files[prefix + relative.generic_string()] = *data;
    }
    return files;
}

}  // namespace otter
