// Colours: red, green, blue and alpha as doubles in 0...1 (straight, not
// premultiplied), in the device's RGB space. A value type.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace platform {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    constexpr Color() = default;
    constexpr Color(double red, double green, double blue, double alpha = 1)
        : red(red), green(green), blue(blue), alpha(alpha) {}

    // A grey level with an alpha.
    static constexpr Color fromWhite(double white, double alpha = 1) { return {white, white, white, alpha}; }
    static constexpr Color fromRGBA(double red, double green, double blue, double alpha = 1) {
        return {red, green, blue, alpha};
    }
    // 8-bit components (0xff is 1.0).
    static constexpr Color fromRGBA8(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 255) {
        return {red / 255.0, green / 255.0, blue / 255.0, alpha / 255.0};
    }

    static constexpr Color blackColor() { return fromWhite(0); }
    static constexpr Color darkGrayColor() { return fromWhite(1.0 / 3); }
    static constexpr Color grayColor() { return fromWhite(0.5); }
    static constexpr Color lightGrayColor() { return fromWhite(2.0 / 3); }
    static constexpr Color whiteColor() { return fromWhite(1); }
    static constexpr Color clearColor() { return fromWhite(0, 0); }
    static constexpr Color redColor() { return {1, 0, 0}; }
    static constexpr Color greenColor() { return {0, 1, 0}; }
    static constexpr Color blueColor() { return {0, 0, 1}; }
    static constexpr Color cyanColor() { return {0, 1, 1}; }
    static constexpr Color yellowColor() { return {1, 1, 0}; }
    static constexpr Color magentaColor() { return {1, 0, 1}; }
    static constexpr Color orangeColor() { return {1, 0.5, 0}; }
    static constexpr Color purpleColor() { return {0.5, 0, 0.5}; }
    static constexpr Color brownColor() { return {0.6, 0.4, 0.2}; }

    constexpr Color withAlpha(double a) const { return {red, green, blue, a}; }
    bool isOpaque() const { return alpha >= 1; }

    // A component as a byte: clamped to 0...1 and rounded.
    static uint8_t toByte(double v) {
        if (!(v > 0)) return 0;  // also NaN
        if (v >= 1) return 255;
        return uint8_t(std::lround(v * 255));
    }

    bool operator==(const Color&) const = default;
};

}  // namespace platform
