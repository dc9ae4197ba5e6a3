// The failure reason that the readers of JSON, property lists and keyed
// archives give for bytes that are not in their format; used by those readers
// only.
#pragma once

namespace platform::detail {

inline constexpr const char* kReadFailedText =
    "The data couldn\u2019t be read because it isn\u2019t in the correct format.";

}  // namespace platform::detail
