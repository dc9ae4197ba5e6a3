// Reading a page's call of the SDK web view kit. A page calls a kit method
// by navigating to
//
//   HRWebViewKit://<selector>/<argument 1>/<argument 2>...
//
// (the scheme in any case). The selector is the URL's host with every "-"
// standing for a ":" of the method's name ("setNavigationTitle-" is
// "setNavigationTitle:"); each argument is one percent-escaped path
// component, decoded once as UTF-8. The components are split on the path as
// written, so an escaped "/" ("%2F") stays inside its argument. Empty
// components are skipped; a component whose escapes do not decode to UTF-8
// gives a missing argument (nullopt).
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {
class URL;
}

namespace otter {

// The scheme of page calls; compared without regard to case.
inline constexpr const char* kHRWebViewKitBridgeScheme = "HRWebViewKit";

struct HRWebViewKitBridgeCall {
    // The method name, ":" in place of each "-" of the host ("" when the
    // URL has no host).
    std::string selector;
    std::vector<std::optional<std::string>> arguments;
};

// Whether the URL's scheme is the bridge's.
bool isHRWebViewKitBridgeURL(const platform::URL& url);

// The call the URL makes; nullopt when it is not a bridge URL.
std::optional<HRWebViewKitBridgeCall> parseHRWebViewKitBridgeCall(const platform::URL& url);

// The number of parameters a method of that name takes: one per ":".
size_t HRWebViewKitSelectorArgumentCount(const std::string& selector);

}  // namespace otter
