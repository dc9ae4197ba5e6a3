/*
 * Copies a URL's scheme, host and path into a new decoder, then walks the query with a view that
 * drops one piece from its front per turn.
 */
#include "OtterApi/internal/OtterApiURLDecoder.h"

#include <string_view>

namespace otter {

std::shared_ptr<OtterApiURLDecoder> OtterApiURLDecoder::decoderWithUrl(
    const std::shared_ptr<const platform::URL>& url) {
    if (!url) return nullptr;
    auto decoder = std::make_shared<OtterApiURLDecoder>();
    decoder->scheme = url->scheme();
    decoder->host = url->host();
    decoder->path = url->path();

    const auto query = url->query();
    if (!query) return decoder;
    std::string_view rest = *query;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const size_t eq = piece.find('=');
        if (eq != std::string_view::npos)
            decoder->queryItem_.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
        // Without an "&" left, substr has taken the whole rest, so the last piece is already
        // stored; going on would wrap npos + 1 to 0 and loop forever.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return decoder;
}

}  // namespace otter
