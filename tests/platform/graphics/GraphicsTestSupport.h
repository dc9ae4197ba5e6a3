// What the graphics tests share: the turn constant, the clear pixel and
// every orientation.
#pragma once

#include <numbers>

#include "platform/graphics/Image.h"

namespace graphicstest {

inline constexpr double kPi = std::numbers::pi;

inline constexpr platform::PixelRGBA8 kClear{0, 0, 0, 0};

inline constexpr platform::ImageOrientation kAllOrientations[] = {
    platform::ImageOrientation::Up,           platform::ImageOrientation::Down,
    platform::ImageOrientation::Left,         platform::ImageOrientation::Right,
    platform::ImageOrientation::UpMirrored,   platform::ImageOrientation::DownMirrored,
    platform::ImageOrientation::LeftMirrored, platform::ImageOrientation::RightMirrored,
};

}  // namespace graphicstest
