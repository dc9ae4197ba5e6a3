// The codec's entry points for the rest of the SDK.
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"

namespace finch {

// ---- decoding ------------------------------------------------------------
//
// Each call makes a private decoder and frees its parse state, buffers and
// value cache as soon as its one parse is done. Empty input answers nil
// without an error (an empty buffer may have no byte pointer, which the
// decoder would take for a missing argument).

namespace {

std::optional<FNSDKJCValue> decodeOnce(const char* bytes, size_t length, FNSDKJCParseOptionFlags parseOptionFlags,
                                       bool mutableCollections, platform::Error* error) {
    if (length == 0) return std::nullopt;
    const auto decoder = FNSDKJSONDecoder::decoderWithParseOptions(parseOptionFlags);
    if (!decoder) return std::nullopt;
    auto result = mutableCollections ? decoder->mutableObjectWithUTF8String(bytes, length, error)
                                     : decoder->objectWithUTF8String(bytes, length, error);
    decoder->releaseParseState();
    return result;
}

const char* charsOf(const platform::Data& data) { return reinterpret_cast<const char*>(data.data()); }

}  // namespace

// Texts are UTF-8 already: their bytes are parsed as they are.
std::optional<FNSDKJCValue> finchsdk_objectFromFNSDKJSONString(const std::string& string) {
    return finchsdk_objectFromFNSDKJSONStringWithParseOptions(string, FNSDKJCParseOptionStrict, nullptr);
}

std::optional<FNSDKJCValue> finchsdk_objectFromFNSDKJSONStringWithParseOptions(
    const std::string& string, FNSDKJCParseOptionFlags parseOptionFlags, platform::Error* error) {
    return decodeOnce(string.data(), string.size(), parseOptionFlags, false, error);
}

std::optional<FNSDKJCValue> finchsdk_mutableObjectFromFNSDKJSONString(const std::string& string) {
    return finchsdk_mutableObjectFromFNSDKJSONStringWithParseOptions(string, FNSDKJCParseOptionStrict, nullptr);
}

std::optional<FNSDKJCValue> finchsdk_mutableObjectFromFNSDKJSONStringWithParseOptions(
    const std::string& string, FNSDKJCParseOptionFlags parseOptionFlags, platform::Error* error) {
    return decodeOnce(string.data(), string.size(), parseOptionFlags, true, error);
}

std::optional<FNSDKJCValue> finchsdk_objectFromFNSDKJSONData(const platform::Data& data) {
    return finchsdk_objectFromFNSDKJSONDataWithParseOptions(data, FNSDKJCParseOptionStrict, nullptr);
}

std::optional<FNSDKJCValue> finchsdk_objectFromFNSDKJSONDataWithParseOptions(const platform::Data& data,
                                                                             FNSDKJCParseOptionFlags parseOptionFlags,
                                                                             platform::Error* error) {
    return decodeOnce(charsOf(data), data.size(), parseOptionFlags, false, error);
}

std::optional<FNSDKJCValue> finchsdk_mutableObjectFromFNSDKJSONData(const platform::Data& data) {
    return finchsdk_mutableObjectFromFNSDKJSONDataWithParseOptions(data, FNSDKJCParseOptionStrict, nullptr);
}

std::optional<FNSDKJCValue> finchsdk_mutableObjectFromFNSDKJSONDataWithParseOptions(
    const platform::Data& data, FNSDKJCParseOptionFlags parseOptionFlags, platform::Error* error) {
    return decodeOnce(charsOf(data), data.size(), parseOptionFlags, true, error);
}

}  // namespace finch
