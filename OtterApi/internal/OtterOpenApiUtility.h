// The one place where the Otter messaging half asks the device about other
// apps' URLs.
#pragma once

#include <memory>

#include "platform/core/URL.h"

namespace otter {

class OtterOpenApiUtility {
public:
    OtterOpenApiUtility() = delete;

    // False for no URL; else whether some app of the device can open it.
    static bool canOpenURL(const std::shared_ptr<const platform::URL>& url);
};

}  // namespace otter
