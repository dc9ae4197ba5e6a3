// Reads the input as JSON and writes back what was read: anything read must
// be writable, and must read back equal.
#include <cstddef>
#include <cstdint>

#include "platform/core/JSON.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data bytes(data, data + size);
    platform::Error error;
    const auto strict = platform::JSON::read(bytes, {}, &error);
    if (!strict) check(error.code == platform::FoundationError::PropertyListReadCorrupt);

    const auto value =
        platform::JSON::read(bytes, platform::JSONReadingOptions{.mutableContainers = true, .allowFragments = true});
    check(!strict || (value && *value == *strict));
    if (!value) return 0;

    auto options = platform::JSONWritingOptions::fromRawValue(size % 16);
    options.fragmentsAllowed = true;
    const auto written = platform::JSON::write(*value, options, &error);
    check(written.has_value());
    const auto reread = platform::JSON::read(*written, platform::JSONReadingOptions{.allowFragments = true});
    check(reread && *reread == *value);

    // From the second writing on the text is stable.
    const auto second = platform::JSON::write(*reread, options);
    check(second.has_value());
    const auto secondValue = platform::JSON::read(*second, platform::JSONReadingOptions{.allowFragments = true});
    check(secondValue.has_value());
    const auto third = platform::JSON::write(*secondValue, options);
    check(third && *third == *second);
    return 0;
}
