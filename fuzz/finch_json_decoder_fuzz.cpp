// The Finch JSON decoder with each set of parse options: the first input byte
// chooses the options (0..15), the rest is the document. Checked, beyond
// surviving the input:
//   - a failed parse answers an error of the codec's domain, with a message,
//     a byte index within the input and a line from 1;
//   - a successful one answers an array or a dictionary, immutable all the
//     way down; the mutable form reads the same value, mutable all the way
//     down; a second parse with the same decoder (its value cache now filled)
//     and a parse through the category function (a fresh decoder) answer the
//     same value, or the same error;
//   - a document the strict decoder reads is read alike with any options;
//   - what was read serializes, and the output decodes strictly to the same
//     value (FNSDKJCSameValue.h: as the serializer's number format writes it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "fuzz/FNSDKJCSameValue.h"

using namespace finch;
using fuzzcheck::check;
using fuzzcheck::sameJC;

namespace {

// A failed parse's error: the codec's domain and code, a message, where.
void checkError(const platform::Error& error, size_t length) {
    check(error.domain == FNSDKJCErrorDomain && error.code == -1);
    const auto message = error.userInfo.find(platform::kLocalizedDescriptionKey);
    check(message != error.userInfo.end() && message->second.asString() && !message->second.asString()->empty());
    auto number = [&](const char* key) -> std::optional<uint64_t> {
        const auto found = error.userInfo.find(key);
        if (found == error.userInfo.end()) return std::nullopt;
        if (const auto u = found->second.unsignedInteger()) return *u;
        if (const auto i = found->second.integer(); i && *i >= 0) return uint64_t(*i);
        return std::nullopt;
    };
    const auto index = number(FNSDKJCAtIndexKey);
    const auto line = number(FNSDKJCLineNumberKey);
    check(index && *index <= length);
    check(line && *line >= 1 && *line <= length + 1);
}

std::string message(const platform::Error& error) {
    const auto found = error.userInfo.find(platform::kLocalizedDescriptionKey);
    return found != error.userInfo.end() && found->second.asString() ? *found->second.asString() : std::string();
}

bool isCollection(const FNSDKJCValue& v) { return v.isArray() || v.isDictionary(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const FNSDKJCParseOptionFlags options = data[0] % 16;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    auto decoder = FNSDKJSONDecoder::decoderWithParseOptions(options);
    check(decoder != nullptr);
    platform::Error error;
    const auto value = decoder->objectWithUTF8String(text, length, &error);

    platform::Error mutableError;
    const auto mutableValue = decoder->mutableObjectWithUTF8String(text, length, &mutableError);
    platform::Error againError;
    const auto again = decoder->objectWithUTF8String(text, length, &againError);
    platform::Error categoryError;
    const platform::Data bytes(data + 1, data + size);
    const auto category = finchsdk_objectFromFNSDKJSONDataWithParseOptions(bytes, options, &categoryError);

    if (!value) {
        checkError(error, length);
        check(!mutableValue && !again);
        check(message(mutableError) == message(error) && message(againError) == message(error));
        // The category function answers nil without an error for empty input.
        check(!category && (length == 0 || message(categoryError) == message(error)));
    } else {
        check(isCollection(*value) && fuzzcheck::collectionsAre(*value, false));
        check(mutableValue && sameJC(*value, *mutableValue) && fuzzcheck::collectionsAre(*mutableValue, true));
        check(again && sameJC(*value, *again) && fuzzcheck::collectionsAre(*again, false));
        check(category && sameJC(*value, *category));
    }

    // Options only widen what is read: a strict document reads alike with any.
    if (options != FNSDKJCParseOptionStrict) {
        const auto strict = FNSDKJSONDecoder::decoder()->objectWithUTF8String(text, length);
        if (strict) check(value && sameJC(*strict, *value));
    }

    if (!value) return 0;
    platform::Error writeError;
    const auto written = finchsdk_FNSDKJSONStringWithOptions(*value, FNSDKJCSerializeOptionNone, &writeError);
    check(written.has_value());
    platform::Error rereadError;
    const auto reread = FNSDKJSONDecoder::decoder()->objectWithUTF8String(written->data(), written->size(), &rereadError);
    check(reread && sameJC(*value, *reread, fuzzcheck::Numbers::AsWritten));
    return 0;
}
