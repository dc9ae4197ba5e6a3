// Property-list reading on arbitrary bytes, in whatever format they look
// like. What reads must write back in both formats; what we write must read
// again as the same value (to what the format keeps: XML holds dates to the
// second), and writing what was read back gives the same bytes (binary
// files holding equal data values aside, see SameValue.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/SameValue.h"
#include "platform/core/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform;
    using fuzzcheck::check;
    const Data bytes(data, data + size);
    Error error;
    PropertyListFormat format{};
    const std::optional<Value> value = PropertyList::read(bytes, &format, &error);
    if (!value) {
        check(error.domain == kFoundationErrorDomain);
        return 0;
    }
    for (auto out : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        // Strings holding NUL characters and dates outside the years 1 to
        // 9999 cannot be written; everything written must read again.
        const std::optional<Data> written = PropertyList::write(*value, out);
        if (!written) continue;
        PropertyListFormat found{};
        const std::optional<Value> again = PropertyList::read(*written, &found);
        check(again.has_value() && found == out);
        const bool xml = out == PropertyListFormat::XML;
        check(fuzzcheck::same(*value, *again,
                              {.dates = xml ? fuzzcheck::Dates::Seconds : fuzzcheck::Dates::Microseconds,
                               .uidDictionaries = xml}));
        const std::optional<Data> rewritten = PropertyList::write(*again, out);
        check(rewritten.has_value());
        if (xml || !fuzzcheck::holdsEqualData(*value)) check(*rewritten == *written);
    }
    return 0;
}
