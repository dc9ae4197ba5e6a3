// The analytics SDK's string encodings: the first byte picks the encoding, the
// rest is decoded as text (never a crash); what decodes encodes back to a text
// that decodes to the same bytes, and the raw bytes round-trip through an
// encode and a decode.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "analytics/internal/TLANStringEncoding.h"

using analytics::TLANStringEncoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::shared_ptr<TLANStringEncoding> encodings[] = {
        TLANStringEncoding::binaryStringEncoding(),
        TLANStringEncoding::hexStringEncoding(),
        TLANStringEncoding::rfc4648Base32StringEncoding(),
        TLANStringEncoding::rfc4648Base32HexStringEncoding(),
        TLANStringEncoding::readableBase32StringEncoding(),
        TLANStringEncoding::rfc4648Base64StringEncoding(),
        TLANStringEncoding::rfc4648Base64WebsafeStringEncoding(),
    };
    const auto& encoding = encodings[data[0] % std::size(encodings)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (auto decoded = encoding->decode(text)) {
        if (encoding->decode(encoding->encode(*decoded)) != decoded) __builtin_trap();
    }
    (void)encoding->stringByDecoding(text);

    const platform::Data raw(data + 1, data + size);
    std::string encoded = encoding->encode(raw);
    if (encoding->decode(encoded) != raw) __builtin_trap();
    // Without its padding the text still decodes to the same bytes.
    if (encoding->doPad()) {
        encoded.erase(encoded.find_last_not_of('=') + 1);
        if (encoding->decode(encoded) != raw) __builtin_trap();
    }
    return 0;
}
