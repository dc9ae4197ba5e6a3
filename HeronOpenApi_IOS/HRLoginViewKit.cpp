#include "HeronOpenApi_IOS/HRLoginViewKit.h"

namespace otter {

HRLoginViewKit::HRLoginViewKit(const std::optional<std::string>& appId, const std::optional<std::string>& redirectURI,
                               const std::optional<std::vector<std::string>>& permissions,
                               const std::shared_ptr<HRLoginViewDelegate>& loginDelegate)
    : appId(appId), redirectURI(redirectURI), permissions(permissions), loginDelegate(loginDelegate) {}

bool HRLoginViewKit::canHandleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    (void)url;
    return false;
}

bool HRLoginViewKit::handleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    (void)url;
    return false;
}

}  // namespace otter
