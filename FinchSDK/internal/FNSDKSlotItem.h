// The slot pasteboards' item and the process-wide state of the SDK's device
// identifiers (FNSDKSlotUDID and finchsdk_openUniqueIdentifier), for their own
// code, their tests and the fuzz harness.
#pragma once

#include <optional>

#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace finch {

// The dictionary in a slot item's bytes: a keyed archive, decoded with the
// property-list classes only, whose root is a dictionary. Empty for no bytes,
// a malformed archive, a class outside the list anywhere in it, or another
// root.
platform::Value::Dictionary slotDictionaryFromItemData(const std::optional<platform::Data>& data);
// The item's bytes: the keyed archive of the dictionary (a mutable one, as
// apps keep it); nullopt when it cannot be archived.
std::optional<platform::Data> slotItemDataForDictionary(const platform::Value::Dictionary& dict);

// Empties FNSDKSlotUDID's process-wide cache, as a new process starts.
void forgetCachedSlotUDID();
// Forgets the device unique identifier worked out for this process, as a new
// process starts. Only while no other thread asks for it.
void forgetOpenUniqueIdentifier();

}  // namespace finch
