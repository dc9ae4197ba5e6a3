// zlib compression of the analytics log body. Stateless: any thread.
#pragma once

#include <optional>

#include "platform/core/Data.h"

namespace analytics {

class TLANDeflated {
public:
    TLANDeflated() = delete;

    // deflatedDataPrefixedWith with no prefix at zlib's default level (-1).
    static std::optional<platform::Data> deflatedData(const std::optional<platform::Data>& data);

    // The prefix (none for an absent one) followed by the zlib stream (header,
    // deflate data, Adler-32) of the whole source, compressed in one call at
    // the level (-1 to 9). Nothing for an absent source, a level zlib refuses
    // or any other compression failure: never a partial stream.
    static std::optional<platform::Data> deflatedDataPrefixedWith(const std::optional<platform::Data>& prefix,
                                                                  int level,
                                                                  const std::optional<platform::Data>& source);
};

}  // namespace analytics
