// The SDK's resource bundle "FinchSDK.bundle", which the app carries among
// its own resources: the images of the web pages' error panel
// (FNSDKWebViewErrorView.h), loaded by name from "FinchSDK.bundle/images/":
// the failure picture "empty_failed.png" and the retry button's backgrounds
// "common_button_white.png" and "common_button_white_highlighted.png" (the
// follow button's background too); the follow button's icons
// "timeline_relationship_icon_addattention.png" and
// "timeline_relationship_icon_attention.png" and the comment button's
// "sdk_finch_logo.png" (FNSDKButtons.h).
//
// The images are drawn here, at install time, and written as PNG. Any thread.
#pragma once

#include <map>
#include <string>

#include "platform/core/Data.h"

namespace finch {

// The bundle's folder name among the app's resources.
inline constexpr const char* kFNSDKBundleFolder = "FinchSDK.bundle";

// The bundle's files by path relative to the app's resources
// ("FinchSDK.bundle/images/empty_failed.png"), as an installer writes them.
std::map<std::string, platform::Data> FNSDKBundleResources();

}  // namespace finch
