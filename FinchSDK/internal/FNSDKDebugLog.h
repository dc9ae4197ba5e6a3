// The SDK's trace lines: written to the platform log only while the debug
// mode of FinchSDK::enableDebugMode is on. Any thread.
#pragma once

#include <string>

namespace finch {

void FNSDKDebugLog(const std::string& line);

}  // namespace finch
