// Builds the URLs of the Otter schemes that carry a message to the Otter app:
// scheme://host/path?key=value&... . The whole text is escaped once, after the
// pairs are joined, with the legacy URL escaping: only characters that may not
// stand in a URL are escaped, so "&", "=", "+", "/", "?" and ":" stay as they
// are (base64 values keep their "+", "/" and "="; a value holding "&" or "="
// is not protected, which is why the values the Otter app reads travel as
// base64). Stateless; any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/URL.h"

namespace otter {

class OtterApiURLEncoder {
public:
    OtterApiURLEncoder() = delete;

    // The URL of scheme + "://" + host + path (nothing put between host and
    // path; an empty host or path adds nothing), followed, when the query has
    // pairs, by "?" and "key=value" pairs joined by "&" in key order, the
    // whole text then percent-escaped. Without pairs nothing is escaped.
    // nullptr for no scheme, for text that is not valid UTF-8, or when the
    // result is not a valid URL.
    static std::shared_ptr<const platform::URL> urlWithScheme(const std::optional<std::string>& scheme,
                                                              std::string_view host, std::string_view path,
                                                              const std::map<std::string, std::string>& queryItem);
};

}  // namespace otter
