// The SDK's resource bundle "HeronOpenApi_IOS_Bundle.bundle", which the app
// carries among its own resources: the head-picture screen's images
// ("ottericon", "success", "error"), the web windows' navigation-bar image
// ("heronSDKNavigationBar") and every file of the SDK's resource folder
// (HeronOpenApi_IOS/Resources/HeronOpenApi_IOS_Bundle, hidden files left
// out), such as the local dialog page.
//
// The images are drawn here, at install time, and written as PNG; a file of
// the resource folder with the same name wins over a drawn one. Any thread.
#pragma once

#include <map>
#include <string>

#include "platform/core/Data.h"

namespace otter {

// The bundle's folder name among the app's resources.
inline constexpr const char* kHRSDKBundleFolder = "HeronOpenApi_IOS_Bundle.bundle";

// The bundle's files by path relative to the app's resources
// ("HeronOpenApi_IOS_Bundle.bundle/success.png"), as an installer writes them.
std::map<std::string, platform::Data> HRSDKBundleResources();

}  // namespace otter
