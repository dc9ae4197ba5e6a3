/*
 * Converts bytes to text and back over an alphabet whose length is a power of two. The factories
 * go through createWithString, which checks the alphabet and builds a table for each direction;
 * synonyms, ignored characters and padding then alter only the reverse table and the padding
 * settings. encode and decode both stream bits through a small integer buffer, taking them out
 * from the top as soon as a whole character or byte is there.
 */
#include "analytics/internal/TLANStringEncoding.h"

#include <numeric>

#include "platform/core/Format.h"
#include "platform/core/Text.h"
#include "platform/core/Value.h"

namespace analytics {

namespace {

// Guards the 128-entry reverse table: a byte above 0x7F would index past its end.
bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c > 0x7F) return false;
    return true;
}

// The encoder must not be null; the callers pass fixed alphabets that createWithString accepts and
// that do not contain "=".
std::shared_ptr<TLANStringEncoding> padded(std::shared_ptr<TLANStringEncoding> encoding) {
    encoding->setDoPad(true);
    encoding->setPaddingChar('=');
    return encoding;
}

}  // namespace

std::shared_ptr<TLANStringEncoding> TLANStringEncoding::binaryStringEncoding() {
    return createWithString("01");
}

std::shared_ptr<TLANStringEncoding> TLANStringEncoding::hexStringEncoding() {
    auto encoding = createWithString("0123456789ABCDEF");
    encoding->addDecodeSynonyms("AaBbCcDdEeFf");
    return encoding;
}

std::shared_ptr<TLANStringEncoding> TLANStringEncoding::rfc4648Base32StringEncoding() {
    return padded(createWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
}

std::shared_ptr<TLANStringEncoding> TLANStringEncoding::rfc4648Base32HexStringEncoding() {
    return padded(createWithString("0123456789ABCDEFGHIJKLMNOPQRSTUV"));
}

std::shared_ptr<TLANStringEncoding> TLANStringEncoding::readableBase32StringEncoding() {
    auto encoding = createWithString("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
    // Each run starts with a character that has a value: 0 hands 0 to o and O, 1 hands 1 to i, I,
    // l and L, and A hands 10 to a.
    encoding->addDecodeSynonyms("0oO1iIlLAaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtVvWwXxYyZz");
    return encoding;
}

std::shared_ptr<TLANStringEncoding> TLANStringEncoding::rfc4648Base64StringEncoding() {
    return padded(createWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
}

std::shared_ptr<TLANStringEncoding> TLANStringEncoding::rfc4648Base64WebsafeStringEncoding() {
    return padded(createWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
}

std::shared_ptr<TLANStringEncoding> TLANStringEncoding::stringEncodingWithString(std::string_view alphabet) {
    return createWithString(alphabet);
}

std::shared_ptr<TLANStringEncoding> TLANStringEncoding::createWithString(std::string_view alphabet) {
    if (!isASCII(alphabet)) return nullptr;
    size_t length = alphabet.size();
    // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and
    // is refused.
    if (length < 2 || length > 128 || (length & (length - 1)) != 0) return nullptr;

    std::shared_ptr<TLANStringEncoding> encoding(new TLANStringEncoding);
    encoding->charMapData_ = platform::dataFromString(alphabet);
    encoding->reverseCharMap_.fill(kUnknownChar);
    for (size_t i = 0; i < length; ++i) {
        auto c = size_t(uint8_t(alphabet[i]));
        if (encoding->reverseCharMap_[c] != kUnknownChar) return nullptr;  // a character twice
        encoding->reverseCharMap_[c] = int32_t(i);
    }
    int32_t shift = 0;
    while ((size_t(1) << shift) < length) ++shift;
    encoding->shift_ = shift;
    encoding->mask_ = (1 << shift) - 1;
    // The smallest number of characters that fills whole bytes: 6 bits give 24 / 6 = 4, 5 bits
    // give 40 / 5 = 8, 4 bits give 8 / 4 = 2.
    encoding->padLen_ = std::lcm(8, shift) / shift;
    return encoding;
}

// Order matters, as a character passes its meaning on to the unknown ones after it; an existing
// meaning is never replaced.
void TLANStringEncoding::addDecodeSynonyms(std::string_view synonyms) {
    int32_t current = kUnknownChar;
    for (unsigned char c : synonyms) {
        if (c > 0x7F) continue;
        if (reverseCharMap_[c] != kUnknownChar)
            current = reverseCharMap_[c];
        else
            reverseCharMap_[c] = current;
    }
}

void TLANStringEncoding::ignoreCharacters(std::string_view characters) {
    // Replaces whatever meaning the character had. One from the alphabet would still be written by
    // encode but skipped by decode.
    for (unsigned char c : characters)
        if (c <= 0x7F) reverseCharMap_[c] = kIgnoreChar;
}

void TLANStringEncoding::setPaddingChar(char c) {
    if (uint8_t(c) > 0x7F) return;
    paddingChar_ = c;
    // Overwrites the character's earlier meaning, so it should lie outside the alphabet; a padding
    // character set before keeps its mark. decode goes by this mark and does not look at doPad_.
    reverseCharMap_[uint8_t(c)] = kPaddingChar;
}

std::string TLANStringEncoding::encode(const platform::Data& data) const {
    if (data.empty()) return {};
    // Rounded up: one byte at 6 bits needs (8 + 5) / 6 = 2 characters, which padding then extends
    // to 4.
    size_t length = (data.size() * 8 + size_t(shift_) - 1) / size_t(shift_);
    size_t outLength = length;
    if (doPad_) outLength = (length + size_t(padLen_) - 1) / size_t(padLen_) * size_t(padLen_);

    // Prefilled with the padding character, so the places the loop does not reach are already
    // right. With padding on but no character set, they are NUL.
    std::string out(outLength, paddingChar_);
    // Bits flow in from the top: the buffer's low `bits` bits are pending.
    uint32_t buffer = data[0];
    int32_t bits = 8;
    size_t next = 1;
    size_t written = 0;
    while (bits > 0 || next < data.size()) {
        // One more byte is always enough, since a character takes at most 7 bits. For the byte 77
        // in Base64, 77 >> 2 gives 19 (T), the pending 1 is shifted by 4 to 16 (Q), and the result
        // is "TQ==".
        if (bits < shift_) {
            if (next < data.size()) {
                buffer = (buffer << 8) | data[next++];
                bits += 8;
            } else {
                buffer <<= (shift_ - bits);  // zero bits fill the last character
                bits = shift_;
            }
        }
        bits -= shift_;
        out[written++] = char(charMapData_[size_t((buffer >> bits) & uint32_t(mask_))]);
        buffer &= (uint32_t(1) << bits) - 1;
    }
    return out;
}

std::string TLANStringEncoding::encodeString(std::string_view text) const {
    return encode(platform::dataFromString(text));
}

std::optional<platform::Data> TLANStringEncoding::decode(std::string_view text) const {
    if (!isASCII(text)) return std::nullopt;
    platform::Data out;
    out.reserve(text.size() * size_t(shift_) / 8);
    uint32_t buffer = 0;
    int32_t bits = 0;
    bool padding = false;
    for (unsigned char c : text) {
        int32_t value = reverseCharMap_[c];
        if (value == kIgnoreChar) continue;
        if (value == kUnknownChar) return std::nullopt;
        if (value == kPaddingChar) {
            padding = true;
            continue;
        }
        if (padding) return std::nullopt;  // a value after the padding began
        buffer = (buffer << shift_) | uint32_t(value);
        bits += shift_;
        // Fewer than 8 bits are pending before each character and it adds at most 7, so no more
        // than one byte comes out per character. "TQ" gives 19 * 64 + 16 = 1232, and 1232 >> 4 is
        // 77.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(buffer >> bits));
            buffer &= (uint32_t(1) << bits) - 1;
        }
    }
    // buffer holds just the bits not yet output, because the loop masks the rest away. "TQ=="
    // leaves 0 and passes; "TR==" leaves 1 and is refused, so 77 has one accepted final character
    // value.
    if (buffer != 0) return std::nullopt;  // spare bits of the last character must be zero
    return out;
}

std::optional<std::string> TLANStringEncoding::stringByDecoding(std::string_view text) const {
    auto data = decode(text);
    if (!data) return std::nullopt;
    // Bytes can decode well and still not be text: "/w==" in Base64 gives the single byte FF,
    // which is not valid UTF-8, so the answer is nullopt.
    std::string decoded = platform::stringFromData(*data);
    if (!platform::isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

std::string TLANStringEncoding::description() const {
    return platform::stringWithFormat("<Base%d StringEncoder: %@>", int32_t(1) << shift_,
                                      platform::Value(charMapData_));
}

}  // namespace analytics
