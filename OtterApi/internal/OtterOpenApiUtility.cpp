/*
 * Forwards the question to the shared application object, after answering false itself for a
 * missing URL.
 */
#include "OtterApi/internal/OtterOpenApiUtility.h"

#include "platform/device/Application.h"

namespace otter {

bool OtterOpenApiUtility::canOpenURL(const std::shared_ptr<const platform::URL>& url) {
    if (!url) return false;
    return platform::Application::sharedApplication()->canOpenURL(url);
}

}  // namespace otter
