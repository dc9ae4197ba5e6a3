// The Finch JSON codec's round trip: the input is decoded strictly; what was
// read is serialized (compact, pretty, with non-ASCII text and slashes
// escaped: the input's length chooses), the output decoded again, and the two
// values compared kind for kind (FNSDKJCSameValue.h: -0.0 is not 0.0, an
// integer not a double, texts byte for byte; an integral double comes back
// as the integer "%.17g" writes for it). From the second writing on nothing
// changes: the value reads back exactly, and pretty output (keys sorted) is
// the same text every time.
#include <cstddef>
#include <cstdint>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "fuzz/FNSDKJCSameValue.h"

using namespace finch;
using fuzzcheck::check;
using fuzzcheck::Numbers;
using fuzzcheck::sameJC;

namespace {

constexpr FNSDKJCSerializeOptionFlags kOptions[] = {
    FNSDKJCSerializeOptionNone,
    FNSDKJCSerializeOptionPretty,
    FNSDKJCSerializeOptionEscapeNonASCII | FNSDKJCSerializeOptionEscapeSlash,
    FNSDKJCSerializeOptionPretty | FNSDKJCSerializeOptionEscapeNonASCII | FNSDKJCSerializeOptionEscapeSlash,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto decoder = FNSDKJSONDecoder::decoder();
    const auto value = decoder->objectWithUTF8String(reinterpret_cast<const char*>(data), size);
    if (!value) return 0;
    const FNSDKJCSerializeOptionFlags options = kOptions[size % std::size(kOptions)];
    const bool pretty = options & FNSDKJCSerializeOptionPretty;

    const auto first = finchsdk_FNSDKJSONStringWithOptions(*value, options);
    check(first.has_value());
    const auto second = decoder->objectWithUTF8String(first->data(), first->size());
    check(second && sameJC(*value, *second, Numbers::AsWritten));

    const auto secondText = finchsdk_FNSDKJSONStringWithOptions(*second, options);
    check(secondText.has_value());
    if (pretty) check(*secondText == *first);
    const auto third = FNSDKJSONDecoder::decoder()->objectWithUTF8String(secondText->data(), secondText->size());
    check(third && sameJC(*second, *third));

    // The data form writes the same bytes as the text form.
    const auto bytes = finchsdk_FNSDKJSONDataWithOptions(*second, options);
    check(bytes && std::string(bytes->begin(), bytes->end()) == *secondText);
    return 0;
}
