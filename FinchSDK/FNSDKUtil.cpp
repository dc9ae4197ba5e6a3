#include "FinchSDK/FNSDKUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "platform/core/Crypto.h"
#include "platform/core/TextConversion.h"

namespace finch {

namespace {

// Escaped on top of what may never stand in a URL: the object replacement
// character and every character with a meaning in a URL's syntax, so that
// an encoded value can go anywhere in a URL or a form body.
constexpr std::string_view kLegalURLCharactersToBeEscaped = "\xEF\xBF\xBC=,!$&'()*+;@?\n\"<>#\t :/";

// The typed reads' rules on one value (nullptr: no value).
std::optional<std::string> stringOf(const platform::Value* value) {
    if (!value) return std::nullopt;
    if (const std::string* text = value->asString()) return *text;
    if (value->isNumber()) return value->stringValue();
    return std::nullopt;
}

bool boolOf(const platform::Value* value) { return value && value->answersNumericValue() && value->boolValue(); }

// The text, number or carried platform value under the key of a codec
// dictionary, as a platform value; nullopt for a missing key, null and the
// codec's collections (which no typed read takes).
std::optional<platform::Value> scalarForKey(const FNSDKJCValue& dictionary, std::string_view key) {
    const auto* table = dictionary.asDictionary();
    if (!table) return std::nullopt;
    const FNSDKJCValue* value = (*table)->objectForKey(key);
    if (!value || !(value->isString() || value->isNumber() || value->isPlatformValue())) return std::nullopt;
    return value->toValue();
}

}  // namespace

std::string FNSDKUtil::md5(const std::string& text) {
    return platform::Digest::md5Hex(std::string_view(text.c_str(), std::strlen(text.c_str())));
}

int64_t fn_wordCount(std::string_view text) {
    int64_t blanks = 0, ascii = 0, other = 0;
    for (const char16_t unit : platform::toUTF16(text)) {
        if (unit == u' ' || unit == u'\t')
            ++blanks;
        else if (unit <= 0x7F)
            ++ascii;
        else
            ++other;
    }
    if (ascii == 0 && other == 0) return 0;
    return int64_t(std::ceil(float(blanks + ascii) * 0.5f)) + other;
}

std::optional<std::string> fnsdk_URLEncodedStringWithCFStringEncoding(std::string_view text, uint64_t encoding) {
    return platform::percentEscapeInEncoding(text, {}, kLegalURLCharactersToBeEscaped, encoding);
}

std::string fnsdk_URLEncodedString(std::string_view text) {
    return *fnsdk_URLEncodedStringWithCFStringEncoding(text, platform::StringEncoding::UTF8);
}

std::string fnsdk_stringByReplacingRange(std::string_view text, platform::Range range, std::string_view with) {
    std::u16string units = platform::toUTF16(text);
    const size_t location = std::min(range.location, units.size());
    const size_t length = std::min(range.length, units.size() - location);
    units.replace(location, length, platform::toUTF16(with));
    return platform::fromUTF16(units);
}

std::string fnsdk_trimmedString(std::string_view text) { return platform::trimWhitespaceAndNewlines(text); }

std::optional<std::string> finchsdk_stringForKey(const platform::Value& dictionary, std::string_view key) {
    return stringOf(dictionary.find(key));
}

std::optional<std::string> finchsdk_stringForKey(const FNSDKJCValue& dictionary, std::string_view key) {
    if (const platform::Value* carried = dictionary.asPlatformValue()) return finchsdk_stringForKey(*carried, key);
    const std::optional<platform::Value> value = scalarForKey(dictionary, key);
    return stringOf(value ? &*value : nullptr);
}

bool finchsdk_boolForKey(const platform::Value& dictionary, std::string_view key) {
    return boolOf(dictionary.find(key));
}

bool finchsdk_boolForKey(const FNSDKJCValue& dictionary, std::string_view key) {
    if (const platform::Value* carried = dictionary.asPlatformValue()) return finchsdk_boolForKey(*carried, key);
    const std::optional<platform::Value> value = scalarForKey(dictionary, key);
    return boolOf(value ? &*value : nullptr);
}

}  // namespace finch
