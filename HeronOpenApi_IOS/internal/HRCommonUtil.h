// Small helpers that several sources of the sign-in half share: the time
// stamps they take, the head picture screens' numeric reports (sent as
// HRDataReport sends them), and how the web views know the page shipped in
// the SDK bundle.
#pragma once

#include <optional>
#include <string>

#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "platform/core/Date.h"
#include "platform/core/URL.h"

namespace otter {

// Seconds since 1970 by the replaceable clock.
inline double nowSince1970() { return platform::Date::now().timeIntervalSince1970(); }

// A numeric report of the action for the app id (HRDataReport::reportData,
// never suppressed, with the default version).
inline void reportUiAction(const char* action, const std::optional<std::string>& appId) {
    HRDataReport::reportData(0, platform::Value(action), appId, std::nullopt);
}

// The page shipped in the SDK bundle is "local.html" on the host "localhost".
inline constexpr const char* kHRLocalPageHost = "localhost";
inline constexpr const char* kHRLocalPageName = "local.html";

// Whether the URL is that page: its host and its last path component.
inline bool isHRLocalPage(const platform::URL& url) {
    return url.host() == kHRLocalPageHost && url.lastPathComponent() == kHRLocalPageName;
}

}  // namespace otter
