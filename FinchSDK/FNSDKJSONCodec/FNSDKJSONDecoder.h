// The Finch SDK's JSON decoder: a one-pass byte parser over UTF-8 input.
//
// A parse takes the input in place (no copy): texts without escapes are made
// straight from the input bytes, escaped ones through a token buffer that
// starts on the stack; the values of open arrays and objects wait on an
// object stack that also starts on the stack, and each collection is made
// once, at its closing bracket, at its final size. Texts and numbers go
// through a value cache of 1024 items kept for the decoder's life, so equal
// keys and values share one object, within a document and across documents.
//
// The top-level value must be an array or an object. Arrays and objects nest
// at most kFNSDKJCMaximumDepth levels deep.
//
// Errors: bad data never raises. A parse that fails answers nil and, when
// asked, its first error: domain "FNSDKJCErrorDomain", code -1, the message
// as the localized description, the byte index under "FNSDKJCAtIndexKey" and
// the line (from 1) under "FNSDKJCLineNumberKey". Caller errors raise
// FNSDKJCException: options of 16 or more ("Invalid parse options."), a null
// byte pointer ("The string argument is NULL."), a nil byte buffer ("The
// jsonData argument is NULL."), a decoder whose parse state was torn down
// ("parseState is NULL.").
//
// Threads: a decoder is used by one thread at a time (its buffers and cache
// are unguarded); the category functions of FNSDKJSONCodec.h make a decoder
// per call and may run on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCValue.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"

namespace finch {

using FNSDKJCParseOptionFlags = unsigned long;
inline constexpr FNSDKJCParseOptionFlags FNSDKJCParseOptionNone = 0;
inline constexpr FNSDKJCParseOptionFlags FNSDKJCParseOptionStrict = 0;
// "//" and "/* */" comments count as white space.
inline constexpr FNSDKJCParseOptionFlags FNSDKJCParseOptionAllowComments = 1;
// U+0085, U+2028 and U+2029 count as newlines.
inline constexpr FNSDKJCParseOptionFlags FNSDKJCParseOptionUnicodeNewlines = 2;
// Malformed UTF-8 and illegal "\u" escapes in texts become U+FFFD.
inline constexpr FNSDKJCParseOptionFlags FNSDKJCParseOptionReplaceInvalidUnicode = 4;
// Text after the top-level value is ignored.
inline constexpr FNSDKJCParseOptionFlags FNSDKJCParseOptionAllowTrailingText = 8;
inline constexpr FNSDKJCParseOptionFlags FNSDKJCParseOptionValidFlags = 15;

// The codec's error domain and detail keys.
inline constexpr const char* FNSDKJCErrorDomain = "FNSDKJCErrorDomain";
inline constexpr const char* FNSDKJCAtIndexKey = "FNSDKJCAtIndexKey";
inline constexpr const char* FNSDKJCLineNumberKey = "FNSDKJCLineNumberKey";

// How deep arrays and objects may nest, in the decoder and the serializer.
inline constexpr size_t kFNSDKJCMaximumDepth = 512;

struct FNSDKJCParseState;

class FNSDKJSONDecoder {
public:
    // A decoder with options 0.
    static std::shared_ptr<FNSDKJSONDecoder> decoder();
    // A decoder with the given options; raises for options of 16 or more;
    // nullptr when its state can't be allocated.
    static std::shared_ptr<FNSDKJSONDecoder> decoderWithParseOptions(FNSDKJCParseOptionFlags parseOptionFlags);
    ~FNSDKJSONDecoder();
    FNSDKJSONDecoder(const FNSDKJSONDecoder&) = delete;
    FNSDKJSONDecoder& operator=(const FNSDKJSONDecoder&) = delete;

    FNSDKJCParseOptionFlags parseOptionFlags() const;

    // Empties the value cache.
    void clearCache();

    // Parses `length` bytes at `string` into immutable collections; nil and
    // the error when the data is bad. The error is written only then.
    std::optional<FNSDKJCValue> objectWithUTF8String(const char* string, size_t length,
                                                     platform::Error* error = nullptr);
    // The same, building mutable collections.
    std::optional<FNSDKJCValue> mutableObjectWithUTF8String(const char* string, size_t length,
                                                            platform::Error* error = nullptr);
    // The same over a byte buffer (nullptr raises).
    std::optional<FNSDKJCValue> objectWithData(const platform::Data* jsonData, platform::Error* error = nullptr);
    std::optional<FNSDKJCValue> mutableObjectWithData(const platform::Data* jsonData,
                                                      platform::Error* error = nullptr);
    // Other names of objectWithUTF8String and objectWithData.
    std::optional<FNSDKJCValue> parseUTF8String(const char* string, size_t length, platform::Error* error = nullptr) {
        return objectWithUTF8String(string, length, error);
    }
    std::optional<FNSDKJCValue> parseFNSDKJSONData(const platform::Data* jsonData, platform::Error* error = nullptr) {
        return objectWithData(jsonData, error);
    }

    // Frees the parse state, its buffers and the cache at once (the category
    // functions do this right after their single parse); a later parse
    // raises "parseState is NULL.".
    void releaseParseState();

private:
    struct Token {};

public:
    FNSDKJSONDecoder(Token, FNSDKJCParseOptionFlags parseOptionFlags);

private:
    std::optional<FNSDKJCValue> parse(const char* string, size_t length, bool mutableCollections,
                                      platform::Error* error);

    FNSDKJCParseState* parseState_ = nullptr;  // owned
};

}  // namespace finch
