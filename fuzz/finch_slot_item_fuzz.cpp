// Bytes another app left as a slot pasteboard's "org.FNSDKSlotUDID" item,
// read as the Finch SDK's device-identifier survey reads them: a keyed archive
// of a dictionary made of property-list values, or nothing. What reads as a
// dictionary holds property-list values only (texts, numbers, data, dates,
// arrays, dictionaries and nulls, never an archive's object reference), and
// is archived again and must read back the same.
#include <cstddef>
#include <cstdint>

#include "FinchSDK/internal/FNSDKSlotItem.h"
#include "fuzz/SameValue.h"
#include "platform/core/Value.h"

namespace {

bool madeOfPropertyListValues(const platform::Value& value) {
    if (const auto* dictionary = value.asDictionary()) {
        for (const auto& [key, item] : *dictionary)
            if (!madeOfPropertyListValues(item)) return false;
        return true;
    }
    if (const auto* array = value.asArray()) {
        for (const auto& item : *array)
            if (!madeOfPropertyListValues(item)) return false;
        return true;
    }
    return value.isString() || value.isNumber() || value.isDate() || value.isData() || value.isNull();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data bytes(data, data + size);
    const auto dict = finch::slotDictionaryFromItemData(bytes);
    if (dict.empty()) return 0;
    const platform::Value before(dict);
    fuzzcheck::check(madeOfPropertyListValues(before));
    const auto again = finch::slotItemDataForDictionary(dict);
    if (!again) return 0;  // a value the archiver refuses (too deep) is not written back
    const platform::Value after(finch::slotDictionaryFromItemData(*again));
    fuzzcheck::check(fuzzcheck::same(before, after));
    return 0;
}
