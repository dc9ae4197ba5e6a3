#include "HeronOpenApi_IOS/Common/HRUiKit.h"

namespace otter {

HRUiKit::HRUiKit(const std::optional<std::string>& appId) : appId(appId) {}
HRUiKit::~HRUiKit() = default;

bool HRUiKit::setViewControllerData(const std::optional<platform::Value::Dictionary>& data) {
    (void)data;
    return false;
}

bool HRUiKit::setViewControllerResponse(const std::shared_ptr<APIResponse>& response) {
    (void)response;
    return false;
}

}  // namespace otter
