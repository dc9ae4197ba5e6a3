// The slot pasteboards' item and process cache of PGStatSlotUDID, for its own
// code, its tests and the fuzz harness.
#pragma once

#include <optional>

#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace pigeon {

// The dictionary in a slot item's bytes (a keyed archive whose root is a
// dictionary); empty for no bytes or anything else.
platform::Value::Dictionary slotDictionaryFromItemData(const std::optional<platform::Data>& data);
// The item's bytes: the keyed archive of the dictionary (a mutable one, as
// apps keep it); nullopt when it cannot be archived.
std::optional<platform::Data> slotItemDataForDictionary(const platform::Value::Dictionary& dict);

// Empties the process-wide cache of the identifier, as a new process starts.
void forgetCachedSlotUDID();

}  // namespace pigeon
