#include "HeronOpenApi_IOS/HRLoginViewKit.h"

namespace otter {

HRLoginViewKit::HRLoginViewKit(const std::optional<std::string>& appId, const std::optional<std::string>& redirectURI,
                               const std::optional<std::vector<std::string>>& permissions,
                               const std::shared_ptr<HRLoginViewDelegate>& loginDelegate)
    : appId(appId), redirectURI(redirectURI), permissions(permissions), loginDelegate(loginDelegate) {}

void HRLoginViewKit::setAuthorData(const std::optional<std::string>& appId_,
                                   const std::optional<std::string>& redirectURI_,
                                   const std::optional<std::vector<std::string>>& permissions_) {
    appId = appId_;
    redirectURI = redirectURI_;
    permissions = permissions_;
}

void HRLoginViewKit::clearData() {
    accessToken_.reset();
    openId_.reset();
    expirationDate_.reset();
    newloginDelegate.reset();
    permissions.reset();
    redirectURI.reset();
}

bool HRLoginViewKit::openWithExtraParams(const std::optional<platform::Value::Dictionary>& extraParams_) {
    (void)extraParams_;
    return false;
}

bool HRLoginViewKit::canHandleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    (void)url;
    return false;
}

bool HRLoginViewKit::handleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    (void)url;
    return false;
}

}  // namespace otter
