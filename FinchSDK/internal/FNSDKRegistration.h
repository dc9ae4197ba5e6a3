// The facade's registration state, for the SDK's own records (the app
// record of the running application).
#pragma once

#include <optional>
#include <string>

namespace finch {

// The application key that FinchSDK::registerApp kept; none before.
std::optional<std::string> registeredAppKey();

}  // namespace finch
