#include "FinchSDK/FNSDKBundle.h"

#include <functional>
#include <optional>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Path.h"

namespace finch {

namespace {

using platform::Color;
using platform::GraphicsContext;
using platform::Path;

// Draws into a transparent image context of `width` × `height` pixels (one
// pixel per point, y down) and answers the PNG bytes; none when it fails.
std::optional<platform::Data> drawPNG(int width, int height, const std::function<void(GraphicsContext&)>& draw) {
    auto context = platform::BitmapContext::createForImage({double(width), double(height)}, false, 1);
    if (!context) return std::nullopt;
    draw(*context);
    return platform::PNGRepresentation(context->makeImage());
}

// The failure picture: a grey cloud with a broken link under it, 120 × 90.
void drawEmptyFailed(GraphicsContext& c) {
    c.setFillColor(Color::fromWhite(0.80));
    c.fillEllipseInRect({18, 22, 40, 34});
    c.fillEllipseInRect({40, 8, 48, 46});
    c.fillEllipseInRect({70, 24, 34, 30});
    c.fillRect({36, 38, 52, 18});
    c.setStrokeColor(Color::fromWhite(0.62));
    c.setLineWidth(4);
    c.setLineCap(platform::LineCap::Round);
    Path left;
    left.moveTo({38, 72});
    left.lineTo({54, 72});
    c.strokePath(left);
    Path right;
    right.moveTo({66, 72});
    right.lineTo({82, 72});
    c.strokePath(right);
    Path crack;
    crack.moveTo({58, 64});
    crack.lineTo({62, 80});
    c.strokePath(crack);
}

// A button background: a rounded rectangle with a one-point grey border,
// 20 × 41, stretched about its centre over the button.
void drawButton(GraphicsContext& c, const Color& fill) {
    Path body;
    body.addRoundedRect({0.5, 0.5, 19, 40}, 5);
    c.setFillColor(fill);
    c.fillPath(body);
    c.setStrokeColor(Color::fromWhite(0.78));
    c.setLineWidth(1);
    c.strokePath(body);
}

void drawButtonWhite(GraphicsContext& c) { drawButton(c, Color::whiteColor()); }
void drawButtonWhiteHighlighted(GraphicsContext& c) { drawButton(c, Color::fromWhite(0.88)); }

// The follow button's icons, 16 × 16: an orange plus (not following yet)
// and a grey tick (following).
void drawAddAttention(GraphicsContext& c) {
    c.setStrokeColor(Color::fromRGBA8(255, 130, 0));
    c.setLineWidth(2);
    c.setLineCap(platform::LineCap::Round);
    Path plus;
    plus.moveTo({8, 3});
    plus.lineTo({8, 13});
    plus.moveTo({3, 8});
    plus.lineTo({13, 8});
    c.strokePath(plus);
}

void drawAttention(GraphicsContext& c) {
    c.setStrokeColor(Color::fromRGBA8(120, 120, 120));
    c.setLineWidth(2);
    c.setLineCap(platform::LineCap::Round);
    Path tick;
    tick.moveTo({3, 8});
    tick.lineTo({7, 12});
    tick.lineTo({13, 4});
    c.strokePath(tick);
}

// The comment button's Finch logo, 16 × 16: an orange disc with a white eye.
void drawFinchLogo(GraphicsContext& c) {
    c.setFillColor(Color::fromRGBA8(255, 82, 0));
    c.fillEllipseInRect({1, 1, 14, 14});
    c.setFillColor(Color::whiteColor());
    c.fillEllipseInRect({9, 5, 3, 3});
}

struct DrawnImage {
    const char* file;
    int width;
    int height;
    void (*draw)(GraphicsContext&);
};

constexpr DrawnImage kDrawnImages[] = {
    {"images/empty_failed.png", 120, 90, drawEmptyFailed},
    {"images/common_button_white.png", 20, 41, drawButtonWhite},
    {"images/common_button_white_highlighted.png", 20, 41, drawButtonWhiteHighlighted},
    {"images/timeline_relationship_icon_addattention.png", 16, 16, drawAddAttention},
    {"images/timeline_relationship_icon_attention.png", 16, 16, drawAttention},
    {"images/sdk_finch_logo.png", 16, 16, drawFinchLogo},
};

}  // namespace

std::map<std::string, platform::Data> FNSDKBundleResources() {
    std::map<std::string, platform::Data> files;
    const std::string prefix = std::string(kFNSDKBundleFolder) + "/";
    for (const auto& image : kDrawnImages)
        if (auto png = drawPNG(image.width, image.height, image.draw)) files[prefix + image.file] = std::move(*png);
    return files;
}

}  // namespace finch
