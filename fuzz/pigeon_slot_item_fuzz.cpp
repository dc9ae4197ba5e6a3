// Bytes another app left as a slot pasteboard's "org.SlotUDID" item, read as
// the device identifier's survey reads them: a keyed archive of a dictionary,
// or nothing. What reads as a dictionary is archived again and must read back
// the same.
#include <cstddef>
#include <cstdint>

#include "pigeon/internal/PGStatSlotItem.h"
#include "fuzz/SameValue.h"
#include "platform/core/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data bytes(data, data + size);
    const auto dict = pigeon::slotDictionaryFromItemData(bytes);
    if (dict.empty()) return 0;
    const auto again = pigeon::slotItemDataForDictionary(dict);
    if (!again) return 0;  // a value the archiver refuses (too deep) is not written back
    const platform::Value before(dict), after(pigeon::slotDictionaryFromItemData(*again));
    fuzzcheck::check(fuzzcheck::same(before, after));
    return 0;
}
