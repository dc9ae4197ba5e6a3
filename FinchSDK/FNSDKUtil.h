// Stateless helpers on texts and dictionaries that the rest of the Finch SDK
// calls: the MD5 text of request signatures, percent-encoding of URL
// arguments, the weight that limits a share message's text, typed reads of
// server dictionaries, a splice and a trim. Lengths and ranges are counted
// in UTF-16 units, as the platform's strings count them. Nothing here keeps
// state; every function may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCValue.h"
#include "platform/core/Text.h"
#include "platform/core/Value.h"

namespace finch {

class FNSDKUtil {
public:
    FNSDKUtil() = delete;

    // The 32 lower-case hexadecimal digits of the MD5 digest of the text's
    // UTF-8 bytes up to its first NUL byte (the platform hands the digest a
    // C string).
    static std::string md5(const std::string& text);
};

// The weight of a text by the rule that limits a share message: walking the
// UTF-16 units, a space or tab counts as blank, another unit up to U+007F as
// ASCII, any unit above as other; a text of only blanks (or none) weighs 0,
// any other ceil((blanks + ASCII) × 0.5) + other (single precision). So two
// ASCII characters weigh as much as one Chinese character, and a character
// outside the Basic Multilingual Plane weighs 2.
int64_t fn_wordCount(std::string_view text);

// The text percent-encoded as a URL argument in the string encoding (the
// platform's numbers, platform/core/TextConversion.h): every character but
// ASCII letters, digits and "-_.~" becomes the "%XX" (upper-case hex) of its
// bytes in that encoding. Ill-formed UTF-8 counts as U+FFFD. nullopt when a
// character to be escaped has no bytes in the encoding (or the encoding is
// not one the platform converts).
std::optional<std::string> fnsdk_URLEncodedStringWithCFStringEncoding(std::string_view text, uint64_t encoding);
// The same in UTF-8, which never fails.
std::string fnsdk_URLEncodedString(std::string_view text);

// The text with the range (UTF-16 units) replaced: the units before it, all
// units of the replacement, the units after it. An empty range inserts, an
// empty replacement deletes. A range reaching past the end is cut to the
// text (the platform raises there); a surrogate pair the cut splits, and
// that the result does not join again, comes out as U+FFFD.
std::string fnsdk_stringByReplacingRange(std::string_view text, platform::Range range, std::string_view with);

// The text without leading and trailing white space and line breaks.
std::string fnsdk_trimmedString(std::string_view text);

// Typed reads of a dictionary, as the SDK reads server replies field by
// field. The dictionary is a platform value or a value of the SDK's JSON
// codec (its own dictionaries, or a platform value it carries); a receiver
// that is no dictionary reads as one without the key.
//
// stringForKey: a text value as it is; a number's (or boolean's) decimal
// text as the platform's stringValue writes it ("12", "0.5", "1" for true);
// nullopt for a missing key and every other kind of value.
std::optional<std::string> finchsdk_stringForKey(const platform::Value& dictionary, std::string_view key);
std::optional<std::string> finchsdk_stringForKey(const FNSDKJCValue& dictionary, std::string_view key);
// boolForKey: the platform's boolValue of a text or number value (a text is
// true when, after blanks, a sign and zeros, it starts with "Y", "y", "T",
// "t" or a digit 1-9; a number when it is not 0); false for a missing key
// and every other kind of value.
bool finchsdk_boolForKey(const platform::Value& dictionary, std::string_view key);
bool finchsdk_boolForKey(const FNSDKJCValue& dictionary, std::string_view key);

}  // namespace finch
