// HRUiKit: the SDK's window manager. It shows the SDK's own screens for the
// sign-in object: the head-picture screen (in a window of its own or as a
// controller handed to the app) and the web dialogs.
//
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace otter {

class APIResponse;

class HRUiKit : public std::enable_shared_from_this<HRUiKit> {
public:
    explicit HRUiKit(const std::optional<std::string>& appId);
    virtual ~HRUiKit();

    std::optional<std::string> appId;

    // Hand data ({"nick": name}) or an upload answer to the head-picture
    // screen; false when no screen took it.
    bool setViewControllerData(const std::optional<platform::Value::Dictionary>& data);
    bool setViewControllerResponse(const std::shared_ptr<APIResponse>& response);
};

}  // namespace otter
