// TLANStringEncoding: bytes as text over an alphabet of 2, 4, ..., 128 ASCII
// characters, and back. Factories give binary, hexadecimal, the three
// 32-character alphabets (Base32, Base32 with the extended-hex alphabet, a
// readable Base32) and the two 64-character ones (Base64 and its URL- and
// file-name-safe form). Each character carries log2(alphabet length) bits,
// most significant first; the last character is filled with zero bits.
//
// Failures: an unusable alphabet gives no encoder (nullptr); decoding gives
// nullopt for non-ASCII input, an invalid character, a value character after
// padding or non-zero spare bits at the end. Nothing logs or throws.
//
// Threads: an encoder does not change while encoding or decoding; once set up
// (synonyms, ignored characters, padding) it may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"

namespace analytics {

class TLANStringEncoding {
public:
    // "01", no padding.
    static std::shared_ptr<TLANStringEncoding> binaryStringEncoding();
    // "0123456789ABCDEF", no padding; lower-case digits decode too.
    static std::shared_ptr<TLANStringEncoding> hexStringEncoding();
    // "A-Z2-7", padded with "=".
    static std::shared_ptr<TLANStringEncoding> rfc4648Base32StringEncoding();
    // "0-9A-V", padded with "=".
    static std::shared_ptr<TLANStringEncoding> rfc4648Base32HexStringEncoding();
    // "0-9" and the letters without I, L, O, U, no padding; decoding takes
    // lower case too, and o, O as 0 and i, I, l, L as 1.
    static std::shared_ptr<TLANStringEncoding> readableBase32StringEncoding();
    // "A-Za-z0-9+/", padded with "=".
    static std::shared_ptr<TLANStringEncoding> rfc4648Base64StringEncoding();
    // "A-Za-z0-9-_", padded with "=".
    static std::shared_ptr<TLANStringEncoding> rfc4648Base64WebsafeStringEncoding();
    // Any alphabet, no padding; nullptr as createWithString.
    static std::shared_ptr<TLANStringEncoding> stringEncodingWithString(std::string_view alphabet);

    // An encoder over the alphabet: pure ASCII, a power of two from 2 to 128
    // characters long, no character twice; nullptr otherwise. Padding off, the
    // padding character NUL.
    static std::shared_ptr<TLANStringEncoding> createWithString(std::string_view alphabet);

    // Extra characters that decode to an existing value: walking the ASCII
    // characters in order, a character that already has a meaning (a value,
    // padding or ignored) becomes the current meaning, one without is given
    // the current meaning (invalid at first). "AaBb": a as A, b as B.
    void addDecodeSynonyms(std::string_view synonyms);
    // Each ASCII character of the text is skipped by decode.
    void ignoreCharacters(std::string_view characters);

    bool doPad() const { return doPad_; }
    void setDoPad(bool doPad) { doPad_ = doPad; }
    // The character that fills out the last group when padding is on; decode
    // takes it as the start of padding. A byte above 0x7F is not ASCII and is
    // ignored.
    void setPaddingChar(char c);

    // The data as text (ASCII): ceil(8 * bytes / bits) characters, with
    // padding on rounded up to whole groups. No line breaks.
    std::string encode(const platform::Data& data) const;
    // The encoding of the text's UTF-8 bytes.
    std::string encodeString(std::string_view text) const;
    // The bytes of the text. Padding is optional and may be any amount.
    std::optional<platform::Data> decode(std::string_view text) const;
    // The decoded bytes read as UTF-8 text; nullopt when decoding fails or the
    // bytes are not valid UTF-8.
    std::optional<std::string> stringByDecoding(std::string_view text) const;

    // "<Base%d StringEncoder: %@>" with the alphabet length and the alphabet's
    // bytes, e.g. "<Base16 StringEncoder: <30313233 ...>>".
    std::string description() const;

private:
    TLANStringEncoding() = default;

    // reverseCharMap_ marks besides values.
    static constexpr int32_t kUnknownChar = -1;
    static constexpr int32_t kPaddingChar = -2;
    static constexpr int32_t kIgnoreChar = -3;

    platform::Data charMapData_;            // the alphabet: value -> character
    std::array<int32_t, 128> reverseCharMap_{};  // ASCII character -> value or mark
    int32_t shift_ = 0;                     // bits per character
    int32_t mask_ = 0;                      // (1 << shift_) - 1
    bool doPad_ = false;
    char paddingChar_ = '\0';
    int32_t padLen_ = 0;                    // characters per padded group: lcm(8, shift_) / shift_
};

}  // namespace analytics
