// The Finch JSON codec's entry points for the rest of the SDK: decoding text
// and byte buffers (each call makes a private decoder and tears it down right
// after its parse), and encoding texts, arrays and dictionaries. The
// receiver comes first, as with the platform's categories. Any thread.
//
// Decoding answers the top-level array or dictionary, or nil with the error
// when asked (see FNSDKJSONDecoder.h); empty input answers nil without an
// error. Encoding answers the JSON text or bytes, or nil with the error (see
// FNSDKJCSerializer.h); a text is written as a JSON string, an array or
// dictionary as itself, anything else fails.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCSerializer.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCValue.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONDecoder.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace finch {

// Decoding texts (UTF-8) into immutable or mutable collections.
std::optional<FNSDKJCValue> finchsdk_objectFromFNSDKJSONString(const std::string& string);
std::optional<FNSDKJCValue> finchsdk_objectFromFNSDKJSONStringWithParseOptions(
    const std::string& string, FNSDKJCParseOptionFlags parseOptionFlags, platform::Error* error = nullptr);
std::optional<FNSDKJCValue> finchsdk_mutableObjectFromFNSDKJSONString(const std::string& string);
std::optional<FNSDKJCValue> finchsdk_mutableObjectFromFNSDKJSONStringWithParseOptions(
    const std::string& string, FNSDKJCParseOptionFlags parseOptionFlags, platform::Error* error = nullptr);

// Decoding byte buffers.
std::optional<FNSDKJCValue> finchsdk_objectFromFNSDKJSONData(const platform::Data& data);
std::optional<FNSDKJCValue> finchsdk_objectFromFNSDKJSONDataWithParseOptions(
    const platform::Data& data, FNSDKJCParseOptionFlags parseOptionFlags, platform::Error* error = nullptr);
std::optional<FNSDKJCValue> finchsdk_mutableObjectFromFNSDKJSONData(const platform::Data& data);
std::optional<FNSDKJCValue> finchsdk_mutableObjectFromFNSDKJSONDataWithParseOptions(
    const platform::Data& data, FNSDKJCParseOptionFlags parseOptionFlags, platform::Error* error = nullptr);

// Encoding a text as a JSON string (in quotes unless includeQuotes is false).
std::optional<platform::Data> finchsdk_FNSDKJSONData(const std::string& string);
std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(const std::string& string,
                                                               FNSDKJCSerializeOptionFlags serializeOptions,
                                                               bool includeQuotes, platform::Error* error = nullptr);
std::optional<std::string> finchsdk_FNSDKJSONString(const std::string& string);
std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(const std::string& string,
                                                              FNSDKJCSerializeOptionFlags serializeOptions,
                                                              bool includeQuotes, platform::Error* error = nullptr);

// Encoding an array or a dictionary: the codec's own (FNSDKJCValue) or a
// platform one (platform::Value).
std::optional<platform::Data> finchsdk_FNSDKJSONData(const FNSDKJCValue& collection);
std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(const FNSDKJCValue& collection,
                                                               FNSDKJCSerializeOptionFlags serializeOptions,
                                                               platform::Error* error = nullptr);
std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(
    const FNSDKJCValue& collection, FNSDKJCSerializeOptionFlags serializeOptions,
    const std::shared_ptr<FNSDKJCFormatterDelegate>& serializeUnsupportedClassesUsingDelegate,
    const std::optional<std::string>& selector, platform::Error* error = nullptr);
std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(
    const FNSDKJCValue& collection, FNSDKJCSerializeOptionFlags serializeOptions,
    const FNSDKJCFormatterBlock& serializeUnsupportedClassesUsingBlock, platform::Error* error = nullptr);
std::optional<std::string> finchsdk_FNSDKJSONString(const FNSDKJCValue& collection);
std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(const FNSDKJCValue& collection,
                                                              FNSDKJCSerializeOptionFlags serializeOptions,
                                                              platform::Error* error = nullptr);
std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(
    const FNSDKJCValue& collection, FNSDKJCSerializeOptionFlags serializeOptions,
    const std::shared_ptr<FNSDKJCFormatterDelegate>& serializeUnsupportedClassesUsingDelegate,
    const std::optional<std::string>& selector, platform::Error* error = nullptr);
std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(
    const FNSDKJCValue& collection, FNSDKJCSerializeOptionFlags serializeOptions,
    const FNSDKJCFormatterBlock& serializeUnsupportedClassesUsingBlock, platform::Error* error = nullptr);

std::optional<platform::Data> finchsdk_FNSDKJSONData(const platform::Value& collection);
std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(const platform::Value& collection,
                                                               FNSDKJCSerializeOptionFlags serializeOptions,
                                                               platform::Error* error = nullptr);
std::optional<std::string> finchsdk_FNSDKJSONString(const platform::Value& collection);
std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(const platform::Value& collection,
                                                              FNSDKJCSerializeOptionFlags serializeOptions,
                                                              platform::Error* error = nullptr);

}  // namespace finch
