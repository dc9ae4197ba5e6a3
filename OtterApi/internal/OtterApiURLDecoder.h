// Splits a URL that comes back from the Otter app (or its web share page)
// into scheme, host, path and query pairs. The query is split raw: keys and
// values keep their percent escapes and "+" signs; decoding is the caller's.
// A decoder belongs to its caller; any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/URL.h"

namespace otter {

class OtterApiURLDecoder {
public:
    // nullptr for no URL. Scheme, host and path are the URL's own (the path
    // decoded and without a trailing "/"; "" when the URL has none). The query
    // text is split at every "&"; a piece with "=" gives the key before its
    // first "=" and the value after it (which may be empty or hold more "=");
    // pieces without "=" are skipped, and a later piece replaces an earlier
    // one with the same key.
    static std::shared_ptr<OtterApiURLDecoder> decoderWithUrl(const std::shared_ptr<const platform::URL>& url);

    OtterApiURLDecoder() = default;

    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::string> path;

    const std::map<std::string, std::string>& queryItem() const { return queryItem_; }

private:
    std::map<std::string, std::string> queryItem_;
};

}  // namespace otter
