// Feeds the input to the SDK request's answer parser, with and without an
// error slot, and checks that the two agree, that errors belong to the
// request's domain and carry the answer, and that every result is a JSON
// array or object that writes and reads back to itself.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "HeronOpenApi_IOS/Common/HeronRequest.h"
#include "platform/core/JSON.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data body(data, data + size);

    std::optional<platform::Error> error;
    const auto result = otter::HeronRequest::parseJsonResponse(body, &error);
    const auto withoutSlot = otter::HeronRequest::parseJsonResponse(body, nullptr);

    // Without a slot the result is the same, except that an error answer that
    // is also returned (one with "error_msg" or "error_reason") stays so.
    check(withoutSlot == result);
    if (error) {
        check(error->domain == otter::kHeronErrDomain);
        if (result) check(result->isDictionary() && platform::Value(error->userInfo) == *result);
    }

    if (result) {
        check(result->isArray() || result->isDictionary());
        auto written = platform::JSON::write(*result);
        check(written.has_value());
        platform::JSONReadingOptions options;
        options.mutableContainers = true;
        auto reread = platform::JSON::read(*written, options);
        check(reread && *reread == *result);
    }
    return 0;
}
