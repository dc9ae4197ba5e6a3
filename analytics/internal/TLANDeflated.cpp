#include "analytics/internal/TLANDeflated.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <exception>

namespace analytics {

std::optional<platform::Data> TLANDeflated::deflatedData(const std::optional<platform::Data>& data) {
    return deflatedDataPrefixedWith(std::nullopt, Z_DEFAULT_COMPRESSION, data);
}

std::optional<platform::Data> TLANDeflated::deflatedDataPrefixedWith(const std::optional<platform::Data>& prefix,
                                                                     int level,
                                                                     const std::optional<platform::Data>& source) {
    if (!source) return std::nullopt;
    const size_t prefixLength = prefix ? prefix->size() : 0;
    // The whole source is compressed, in sizes of its own width: a length
    // taken as 32 bits (or the room worked out in 32 bits, which wraps from
    // about 4 MiB on) would leave the stream short of the source.
    // compressBound is the most one call can produce, so a source that
    // does not compress still fits.
    const size_t sourceLength = source->size();
    if (sourceLength > std::numeric_limits<uLong>::max() / 2) return std::nullopt;
    uLongf room = compressBound(static_cast<uLong>(sourceLength));
    if (room > std::numeric_limits<size_t>::max() - prefixLength) return std::nullopt;

    platform::Data out;
    try {
        out.resize(prefixLength + room);
    } catch (const std::exception&) {  // no memory for the room
        return std::nullopt;
    }
    if (prefixLength > 0) std::copy(prefix->begin(), prefix->end(), out.begin());
    // Anything but Z_OK (a level zlib refuses, no memory, no room) leaves a
    // partial stream or none: the result is nothing.
    if (compress2(out.data() + prefixLength, &room, source->data(), static_cast<uLong>(sourceLength), level) != Z_OK)
        return std::nullopt;
    out.resize(prefixLength + room);
    return out;
}

}  // namespace analytics
