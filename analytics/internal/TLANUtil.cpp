/*
 * Stateless helpers for hashing, cutting, testing and escaping text and for compressing data.
 * Digests come from the platform library, with the upper-case MD5 text, percent escapes and JSON
 * handed to TLANUtils and compression to TLANDeflated. The cutting, blank test and unit shift are
 * worked out here. No call leaves state behind, so order does not matter.
 */
#include "analytics/internal/TLANUtil.h"

#include <algorithm>

#include "analytics/internal/TLANDeflated.h"
#include "analytics/internal/TLANUtils.h"
#include "platform/core/Crypto.h"
#include "platform/core/Text.h"

namespace analytics {

std::array<uint8_t, 16> TLANUtil::md5BytesWithString(std::string_view text) {
    platform::Data digest = platform::Digest::md5(text);
    std::array<uint8_t, 16> bytes{};
    // The smaller of the two sizes bounds the copy; after a shorter digest the remaining bytes
    // keep the zeros set above.
    std::copy_n(digest.begin(), std::min(digest.size(), bytes.size()), bytes.begin());
    return bytes;
}

platform::Data TLANUtil::md5DataWithData(const platform::Data& data) {
    return platform::Digest::md5(data);
}

std::string TLANUtil::bytesToHexString(const uint8_t* bytes, int64_t length) {
    // Tested before the end pointer is formed, since a null pointer or a negative length would
    // make that arithmetic undefined.
    if (!bytes || length < 1) return {};
    return platform::Digest::hexString(platform::Data(bytes, bytes + length));
}

std::string TLANUtil::md5(std::string_view text) {
    // Hashing stops at the first NUL here, while md5BytesWithString takes the whole view, so the
    // two disagree on text that holds one.
    return TLANUtils::md5Value(text);
}

std::string TLANUtil::sha1WithString(std::string_view text) {
    // All the UTF-8 bytes: a count of characters would cut non-ASCII text short.
    return sha1WithData(platform::dataFromString(text));
}

std::string TLANUtil::sha1WithData(const platform::Data& data) {
    return platform::Digest::hexString(platform::Digest::sha1(data));
}

std::string TLANUtil::getString(const std::string& text, int64_t bytesLength) {
    if (bytesLength < 0 || text.size() <= uint64_t(bytesLength)) return text;
    // Whole characters up to the limit (an ill-formed byte counts as one).
    size_t end = 0;
    while (end < text.size()) {
        size_t next = end;
        platform::decodeUTF8(text, next);
        if (next > uint64_t(bytesLength)) break;
        end = next;
    }
    return text.substr(0, end);
}

bool TLANUtil::isEmptyString(const std::optional<std::string>& text) {
    if (!text) return true;
    const auto& blank = platform::CharacterSet::whitespaceAndNewlines();
    // A text that starts with an ASCII character other than white space is
    // not blank (the common case, decided without a scan); others are
    // blank when nothing is left after trimming.
    if (!text->empty() && static_cast<unsigned char>(text->front()) < 0x80 && !blank.contains(text->front()))
        return false;
    return platform::trimView(*text, blank).empty();
}

std::string TLANUtil::returnCheck(const std::optional<std::string>& text) {
    return text.value_or(std::string());
}

std::string TLANUtil::urlEncode(std::string_view text) {
    return TLANUtils::urlEncode(text);
}

std::optional<std::string> TLANUtil::JSONFragment(const TLANJsonValue& value) {
    return TLANUtils::JSONFragment(value);
}

std::optional<TLANJsonValue> TLANUtil::JSONValue(std::optional<std::string_view> text) {
    return TLANUtils::JSONValue(text);
}

std::string TLANUtil::tlStringDecode(std::string_view text) {
    std::u16string units = platform::toUTF16(text);
    // The subtraction is done in a wider type and cast back, so 0 wraps to 0xFFFF. "Ifmmp" becomes
    // "Hello".
    for (char16_t& unit : units) unit = char16_t(unit - 1);
    return platform::fromUTF16(units);
}

std::optional<platform::Data> TLANUtil::deflatedData(const std::optional<platform::Data>& data) {
    return TLANDeflated::deflatedData(data);
}

std::optional<platform::Data> TLANUtil::deflatedDataPrefixedWith(const std::optional<platform::Data>& prefix, int level,
                                                                 const std::optional<platform::Data>& source) {
    return TLANDeflated::deflatedDataPrefixedWith(prefix, level, source);
}

}  // namespace analytics
