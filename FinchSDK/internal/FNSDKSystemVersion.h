// The system-version branches of the SDK's screens, read from the current
// device's facts. Any thread.
#pragma once

#include "platform/device/Device.h"

namespace finch {

// Whether the device runs system version 7.0 or later (the version text's
// floating-point value, as the platform reads it).
inline bool fnsdk_systemVersionIsAtLeast7() { return platform::Device::current()->systemVersionValue() >= 7.0; }

}  // namespace finch
