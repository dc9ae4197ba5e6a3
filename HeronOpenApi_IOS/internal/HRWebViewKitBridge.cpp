#include "HeronOpenApi_IOS/internal/HRWebViewKitBridge.h"

#include <algorithm>
#include <string_view>

#include "platform/core/Text.h"
#include "platform/core/URL.h"

namespace otter {

bool isHRWebViewKitBridgeURL(const platform::URL& url) {
    const auto scheme = url.scheme();
    return scheme && platform::equalsIgnoringCase(*scheme, kHRWebViewKitBridgeScheme);
}

std::optional<HRWebViewKitBridgeCall> parseHRWebViewKitBridgeCall(const platform::URL& url) {
    if (!isHRWebViewKitBridgeURL(url)) return std::nullopt;
    HRWebViewKitBridgeCall call;
    call.selector = url.host().value_or(std::string());
    std::replace(call.selector.begin(), call.selector.end(), '-', ':');

    // The path as written, escapes kept. A ";" belongs to the argument it is
    // in: a script argument such as "a();b()" stays whole.
    const auto parts = platform::URL::parse(url.absoluteString());
    if (!parts) return call;
    std::string path = parts->path;
    if (parts->params) path += ";" + *parts->params;

    // The first component is the leading "/"; the arguments follow it.
    std::string_view rest(path);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty()) continue;
        call.arguments.push_back(platform::percentDecode(component));
    }
    return call;
}

size_t HRWebViewKitSelectorArgumentCount(const std::string& selector) {
    return size_t(std::count(selector.begin(), selector.end(), ':'));
}

}  // namespace otter
