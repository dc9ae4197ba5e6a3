// The slot pasteboards' item and the process-wide cache of TLANSlotUDID, for
// its own code, its tests and the fuzz harness.
#pragma once

#include <optional>

#include "platform/core/Data.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Value.h"

namespace analytics {

// The classes a slot item may be made of: dictionaries, strings, numbers,
// dates and data.
const platform::ClassList& slotItemClasses();
// The dictionary in a slot item's bytes: a keyed archive, decoded securely
// with slotItemClasses() only, whose root is a dictionary. Empty for no bytes,
// a malformed archive, any other class anywhere in it, or another root.
platform::Value::Dictionary slotDictionaryFromItemData(const std::optional<platform::Data>& data);
// The item's bytes: the keyed archive of the dictionary (a mutable one, as
// apps keep it); nullopt when it cannot be archived.
std::optional<platform::Data> slotItemDataForDictionary(const platform::Value::Dictionary& dict);

// Empties TLANSlotUDID's process-wide cache, as a new process starts.
void forgetCachedSlotUDID();

}  // namespace analytics
