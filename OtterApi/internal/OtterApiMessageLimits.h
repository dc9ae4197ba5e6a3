// The lengths a shared message's title, description and link address may
// have, in UTF-16 units, as both the send checks (OtterApi) and the URL
// converter (OtterApiMessageAndUrlConverter) apply them. Group tribe shares
// (message type 8) need a title and a description within bounds of their own.
#pragma once

#include <cstddef>

namespace otter {

inline constexpr size_t kOtterApiMaxTitleLength = 128;
inline constexpr size_t kOtterApiMaxDescriptionLength = 512;
inline constexpr size_t kOtterApiMaxURLLength = 1024;

inline constexpr size_t kOtterApiGroupTribeTitleMin = 4, kOtterApiGroupTribeTitleMax = 25;
inline constexpr size_t kOtterApiGroupTribeDescriptionMin = 10, kOtterApiGroupTribeDescriptionMax = 700;

}  // namespace otter
