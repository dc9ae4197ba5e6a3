// Reading the pasteboard items of the Finch transport, which any application
// on the device may have written. Main thread.
#pragma once

#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/device/Pasteboard.h"

namespace finch::transport {

// The pasteboard types of the transport's items.
inline constexpr const char* kTransferObjectType = "transferObject";
inline constexpr const char* kUserInfoType = "userInfo";
inline constexpr const char* kAppType = "app";
inline constexpr const char* kSDKVersionType = "sdkVersion";

// The property-list value a keyed archive in an item holds, decoded securely
// with property-list classes only; none for a value that is not bytes, an
// archive that does not decode or names any other class.
std::optional<platform::Value> unarchivedPropertyList(const platform::Value& archive);
// The keyed archive of a property-list value; none when it cannot be made.
std::optional<platform::Data> archivedPropertyList(const platform::Value& value);

// Whether one of the pasteboard's "transferObject" items is the object whose
// pasteboard name is `pasteboardName` (its kind and identity give that name).
bool pasteboardHoldsObjectNamed(const platform::Pasteboard& pasteboard, const std::string& pasteboardName);

}  // namespace finch::transport
