// Decoding of a response body's Content-Encoding, as the phone's URL loading
// does it: gzip (also "x-gzip") and deflate are undone, in the reverse order
// of the header's list; a list that names any other coding ("rc4", "br" ...)
// is handed over as it came, for the app to undo itself. "identity" counts
// as no coding.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/Data.h"

namespace platform::detail {

class ContentDecoder {
public:
    // A decoder for the header's codings; nullptr when the body is to be
    // handed over as it came (no coding, or one the loading doesn't undo).
    static std::unique_ptr<ContentDecoder> forContentEncoding(std::string_view contentEncoding);

    virtual ~ContentDecoder() = default;
    // Appends the decoded form of the next bytes to `out`; false when the
    // stream is broken. Bytes after the end of the encoded stream are ignored.
    virtual bool decode(const unsigned char* data, size_t length, Data& out) = 0;
};

}  // namespace platform::detail
