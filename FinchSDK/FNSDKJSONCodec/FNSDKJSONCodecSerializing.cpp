// The encoding entry points of FNSDKJSONCodec.h: each passes its receiver,
// its serialize options, the encode option of its form and its formatter (if
// any) to FNSDKJCSerializer.
#include <utility>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"

namespace finch {

namespace {

// Texts: a text object, as bytes or text, with or without its quotes.
FNSDKJCEncodeOptionType textEncodeOption(FNSDKJCEncodeOptionType resultType, bool includeQuotes) {
    // Exactly one form bit comes in as resultType, and the receiver bit is added here. With
    // FNSDKJCEncodeOptionAsData and includeQuotes false the mask is AsData, StringObj and
    // StringObjTrimQuotes together; with includeQuotes true the last term is 0 and adds nothing.
    return resultType | FNSDKJCEncodeOptionStringObj | (includeQuotes ? 0 : FNSDKJCEncodeOptionStringObjTrimQuotes);
}
// The form bit here must match the function that unwraps the answer: kCollectionAsData goes with
// dataResult, kCollectionAsString with stringResult. A mismatched pair would end as nil, because
// the unwrapping function finds no payload of its own kind.
constexpr FNSDKJCEncodeOptionType kCollectionAsData = FNSDKJCEncodeOptionAsData | FNSDKJCEncodeOptionCollectionObj;
constexpr FNSDKJCEncodeOptionType kCollectionAsString = FNSDKJCEncodeOptionAsString | FNSDKJCEncodeOptionCollectionObj;

// The result is taken out of the serializer's value, which is this
// function's own (not const): its bytes are moved, not copied.
std::optional<platform::Data> dataResult(std::optional<platform::Value> result) {
    // Nil covers both a failed serialization and a value that holds no data. No error is written
    // at this step, so what the caller learns about a failure comes from the serializer.
    if (!result || result->asData() == nullptr) return std::nullopt;
    // The cast is allowed only because the parameter is a non-const object taken by value. If it
    // became a const reference, this line would still compile but would empty the caller's value.
    return std::move(*const_cast<platform::Data*>(result->asData()));
}

// Text counterpart of dataResult, under the same by-value rule. Only an absent value or a null
// text pointer gives nil, so an empty text from the serializer is still a result.
std::optional<std::string> stringResult(std::optional<platform::Value> result) {
    if (!result || result->asString() == nullptr) return std::nullopt;
    return std::move(*const_cast<std::string*>(result->asString()));
}

// The one path from the entry points to the serializer. The error comes before the formatter
// arguments so that callers without a formatter can leave those at their defaults. The entry
// points pass a block or a delegate with its selector, but not both.
std::optional<platform::Value> serialize(const FNSDKJCValue& object, FNSDKJCSerializeOptionFlags options,
                                         FNSDKJCEncodeOptionType encodeOption, platform::Error* error,
                                         const FNSDKJCFormatterBlock& block = nullptr,
                                         const std::shared_ptr<FNSDKJCFormatterDelegate>& delegate = nullptr,
                                         const std::optional<std::string>& selector = std::nullopt) {
    // The order changes here: the serializer takes block, delegate and selector first and the
    // error last.
    return FNSDKJCSerializer::serializeObject(object, options, encodeOption, block, delegate, selector, error);
}

}  // namespace

// Plain form: default options, quotes kept and no error pointer, so a failure shows only as nil.
// The text abc becomes five bytes, the three letters between two double quotes.
std::optional<platform::Data> finchsdk_FNSDKJSONData(const std::string& string) {
    return finchsdk_FNSDKJSONDataWithOptions(string, FNSDKJCSerializeOptionNone, true, nullptr);
}

std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(const std::string& string,
                                                                FNSDKJCSerializeOptionFlags serializeOptions,
                                                                bool includeQuotes, platform::Error* error) {
    // The serializer takes an FNSDKJCValue, so the text is wrapped first. The temporary lives
    // until the end of the full expression, hence through the whole serialization.
    return dataResult(serialize(FNSDKJCValue::string(string), serializeOptions,
                                textEncodeOption(FNSDKJCEncodeOptionAsData, includeQuotes), error));
}

std::optional<std::string> finchsdk_FNSDKJSONString(const std::string& string) {
    return finchsdk_FNSDKJSONStringWithOptions(string, FNSDKJCSerializeOptionNone, true, nullptr);
}

std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(const std::string& string,
                                                               FNSDKJCSerializeOptionFlags serializeOptions,
                                                               bool includeQuotes, platform::Error* error) {
    return stringResult(serialize(FNSDKJCValue::string(string), serializeOptions,
                                  textEncodeOption(FNSDKJCEncodeOptionAsString, includeQuotes), error));
}

std::optional<platform::Data> finchsdk_FNSDKJSONData(const FNSDKJCValue& collection) {
    // Overload resolution takes this nullptr as the platform::Error pointer, a built-in
    // conversion, ahead of the block overload, which would need a user-defined one.
    return finchsdk_FNSDKJSONDataWithOptions(collection, FNSDKJCSerializeOptionNone, nullptr);
}

std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(const FNSDKJCValue& collection,
                                                                FNSDKJCSerializeOptionFlags serializeOptions,
                                                                platform::Error* error) {
    return dataResult(serialize(collection, serializeOptions, kCollectionAsData, error));
}

std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(
    const FNSDKJCValue& collection, FNSDKJCSerializeOptionFlags serializeOptions,
    const std::shared_ptr<FNSDKJCFormatterDelegate>& serializeUnsupportedClassesUsingDelegate,
    const std::optional<std::string>& selector, platform::Error* error) {
    // The nullptr fills the block's position; without it the delegate would land in the wrong
    // parameter.
    return dataResult(serialize(collection, serializeOptions, kCollectionAsData, error, nullptr,
                                serializeUnsupportedClassesUsingDelegate, selector));
}

std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(
    const FNSDKJCValue& collection, FNSDKJCSerializeOptionFlags serializeOptions,
    const FNSDKJCFormatterBlock& serializeUnsupportedClassesUsingBlock, platform::Error* error) {
    // Delegate and selector keep their defaults, null and nullopt, so the block is the only
    // formatter passed on.
    return dataResult(
        serialize(collection, serializeOptions, kCollectionAsData, error, serializeUnsupportedClassesUsingBlock));
}

std::optional<std::string> finchsdk_FNSDKJSONString(const FNSDKJCValue& collection) {
    return finchsdk_FNSDKJSONStringWithOptions(collection, FNSDKJCSerializeOptionNone, nullptr);
}

std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(const FNSDKJCValue& collection,
                                                               FNSDKJCSerializeOptionFlags serializeOptions,
                                                               platform::Error* error) {
    // Same route as the data form; only the form bit and the unwrapping function differ, and they
    // have to change together.
    return stringResult(serialize(collection, serializeOptions, kCollectionAsString, error));
}

std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(
    const FNSDKJCValue& collection, FNSDKJCSerializeOptionFlags serializeOptions,
    const std::shared_ptr<FNSDKJCFormatterDelegate>& serializeUnsupportedClassesUsingDelegate,
    const std::optional<std::string>& selector, platform::Error* error) {
    return stringResult(serialize(collection, serializeOptions, kCollectionAsString, error, nullptr,
                                  serializeUnsupportedClassesUsingDelegate, selector));
}

std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(
    const FNSDKJCValue& collection, FNSDKJCSerializeOptionFlags serializeOptions,
    const FNSDKJCFormatterBlock& serializeUnsupportedClassesUsingBlock, platform::Error* error) {
    return stringResult(
        serialize(collection, serializeOptions, kCollectionAsString, error, serializeUnsupportedClassesUsingBlock));
}

std::optional<platform::Data> finchsdk_FNSDKJSONData(const platform::Value& collection) {
    return finchsdk_FNSDKJSONDataWithOptions(collection, FNSDKJCSerializeOptionNone, nullptr);
}

std::optional<platform::Data> finchsdk_FNSDKJSONDataWithOptions(const platform::Value& collection,
                                                                FNSDKJCSerializeOptionFlags serializeOptions,
                                                                platform::Error* error) {
    // A platform value is first converted to the codec's own representation, so both kinds of
    // collection share one serializer path. The converted value is a temporary that outlasts the
    // call.
    return dataResult(serialize(FNSDKJCValue::fromValue(collection), serializeOptions, kCollectionAsData, error));
}

std::optional<std::string> finchsdk_FNSDKJSONString(const platform::Value& collection) {
    return finchsdk_FNSDKJSONStringWithOptions(collection, FNSDKJCSerializeOptionNone, nullptr);
}

std::optional<std::string> finchsdk_FNSDKJSONStringWithOptions(const platform::Value& collection,
                                                               FNSDKJCSerializeOptionFlags serializeOptions,
                                                               platform::Error* error) {
    return stringResult(serialize(FNSDKJCValue::fromValue(collection), serializeOptions, kCollectionAsString, error));
}

}  // namespace finch
