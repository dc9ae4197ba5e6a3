// Property-list reading on arbitrary bytes, in whatever format they look
// like. What reads must write back in both formats, and what we write must
// read again.
#include <cstddef>
#include <cstdint>

#include "platform/core/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform;
    const Data bytes(data, data + size);
    Error error;
    PropertyListFormat format{};
    const std::optional<Value> value = PropertyList::read(bytes, &format, &error);
    if (!value) {
        if (error.domain != kFoundationErrorDomain) __builtin_trap();
        return 0;
    }
    for (auto out : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        // Strings holding NUL characters and dates past year 9999 cannot be
        // written; everything written must read again.
        if (const std::optional<Data> written = PropertyList::write(*value, out)) {
            const std::optional<Value> again = PropertyList::read(*written);
            if (!again) __builtin_trap();
            if (out == PropertyListFormat::Binary && again->count() != value->count()) __builtin_trap();
        }
    }
    return 0;
}
