// Bytes another app left as a slot pasteboard's "org.SlotUDID" item, read as
// the analytics SDK's device-identifier survey reads them: a keyed archive of
// a dictionary made of dictionaries, strings, numbers, dates and data, or
// nothing. What reads as a dictionary holds nothing else, and is archived
// again and must read back the same.
#include <cstddef>
#include <cstdint>

#include "analytics/internal/TLANSlotItem.h"
#include "fuzz/SameValue.h"
#include "platform/core/Value.h"

namespace {

bool madeOfAllowedClasses(const platform::Value& value) {
    if (value.isDictionary()) {
        for (const auto& [key, item] : *value.asDictionary())
            if (!madeOfAllowedClasses(item)) return false;
        return true;
    }
    return value.isString() || value.isNumber() || value.isDate() || value.isData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data bytes(data, data + size);
    const auto dict = analytics::slotDictionaryFromItemData(bytes);
    if (dict.empty()) return 0;
    const platform::Value before(dict);
    fuzzcheck::check(madeOfAllowedClasses(before));
    const auto again = analytics::slotItemDataForDictionary(dict);
    if (!again) return 0;  // a value the archiver refuses (too deep) is not written back
    const platform::Value after(analytics::slotDictionaryFromItemData(*again));
    fuzzcheck::check(fuzzcheck::same(before, after));
    return 0;
}
