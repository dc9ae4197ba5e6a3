// What the URL loading tests share: a body as text and a response's status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Data.h"
#include "platform/net/URLResponse.h"

namespace nettest {

inline std::string text(const platform::Data& d) { return platform::stringFromData(d); }

// The HTTP status code, or -1 for a missing or non-HTTP response.
inline int64_t statusOf(const std::shared_ptr<const platform::URLResponse>& r) {
    auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(r);
    return http ? http->statusCode() : -1;
}

}  // namespace nettest
