// The old-style property-list and .strings parsers on arbitrary bytes. What
// parses must read back the same from its own description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/core/OldStylePlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    Error error;
    if (const std::optional<Value> v = parseOldStylePropertyList(text, &error)) {
        // A bare top-level string prints without quotes; containers print in
        // the old-style layout itself.
        if (v->isArray() || v->isDictionary()) {
            const std::optional<Value> again = parseOldStylePropertyList(v->description());
            if (!again || *again != *v) __builtin_trap();
        }
    } else if (!error.is(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt)) {
        __builtin_trap();
    }

    if (const std::optional<Value::Dictionary> table = parseStringsFile(text)) {
        const std::optional<Value> again = parseOldStylePropertyList(Value(*table).description());
        if (!again || *again != Value(*table)) __builtin_trap();
    }
    return 0;
}
