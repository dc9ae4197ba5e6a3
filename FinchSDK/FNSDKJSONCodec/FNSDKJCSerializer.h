// The Finch JSON codec's serializer: a tree of texts, numbers, booleans,
// null, arrays and dictionaries (the codec's own collections or platform
// ones) written as JSON text, as UTF-8 bytes or as text.
//
// Output starts in a buffer on the stack and moves to the heap when it
// outgrows it; a text or number object met again (the same object) is copied
// from where it was first written. Values the serializer can't write (dates,
// data, ...) go to the caller's formatter, a closure or a delegate and
// selector, which may return a writable replacement.
//
// Errors: bad data never raises; the call answers nil and, when asked, its
// first error (domain "FNSDKJCErrorDomain", code -1, the message as the
// localized description). Caller errors raise FNSDKJCException: a delegate
// without selector, a delegate that doesn't answer the selector, and the
// consistency checks on the encode options (InternalInconsistency "Invalid
// parameter not satisfying: ..."). Collections nest at most
// kFNSDKJCMaximumDepth levels deep; a collection that holds itself fails
// with the depth error.
//
// Threads: each call has its own state; calls on different threads don't
// meet. The formatter runs on the calling thread, inside the call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCValue.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace finch {

using FNSDKJCSerializeOptionFlags = unsigned long;
inline constexpr FNSDKJCSerializeOptionFlags FNSDKJCSerializeOptionNone = 0;
// Line breaks, two-space indentation, ": " after keys, keys sorted.
inline constexpr FNSDKJCSerializeOptionFlags FNSDKJCSerializeOptionPretty = 1;
// Every non-ASCII character as a "\u" escape.
inline constexpr FNSDKJCSerializeOptionFlags FNSDKJCSerializeOptionEscapeNonASCII = 2;
// "/" as "\/".
inline constexpr FNSDKJCSerializeOptionFlags FNSDKJCSerializeOptionEscapeSlash = 16;

using FNSDKJCEncodeOptionType = unsigned long;
inline constexpr FNSDKJCEncodeOptionType FNSDKJCEncodeOptionAsData = 1;
inline constexpr FNSDKJCEncodeOptionType FNSDKJCEncodeOptionAsString = 2;
inline constexpr FNSDKJCEncodeOptionType FNSDKJCEncodeOptionAsTypeMask = 7;
inline constexpr FNSDKJCEncodeOptionType FNSDKJCEncodeOptionCollectionObj = 8;
inline constexpr FNSDKJCEncodeOptionType FNSDKJCEncodeOptionStringObj = 16;
inline constexpr FNSDKJCEncodeOptionType FNSDKJCEncodeOptionStringObjTrimQuotes = 32;

// A formatter closure: the object the serializer can't write, and its
// replacement (none to fail).
using FNSDKJCFormatterBlock = std::function<std::optional<FNSDKJCValue>(const FNSDKJCValue& object)>;

// A formatter delegate: answers a selector by name, taking the object the
// serializer can't write and returning its replacement (none to fail).
class FNSDKJCFormatterDelegate {
public:
    virtual ~FNSDKJCFormatterDelegate() = default;
    virtual bool respondsToSelector(const std::string& selector) const = 0;
    virtual std::optional<FNSDKJCValue> performSelector(const std::string& selector, const FNSDKJCValue& object) = 0;
};

struct FNSDKJCEncodeState;

class FNSDKJCSerializer {
public:
    // Writes `object` and answers the JSON as platform::Value data
    // (FNSDKJCEncodeOptionAsData) or text (FNSDKJCEncodeOptionAsString), or
    // nil with the error. `block` and `delegate` exclude each other; a
    // delegate needs a selector.
    static std::optional<platform::Value> serializeObject(const FNSDKJCValue& object,
                                                          FNSDKJCSerializeOptionFlags options,
                                                          FNSDKJCEncodeOptionType encodeOption,
                                                          const FNSDKJCFormatterBlock& block,
                                                          const std::shared_ptr<FNSDKJCFormatterDelegate>& delegate,
                                                          const std::optional<std::string>& selector,
                                                          platform::Error* error = nullptr);

    FNSDKJCSerializer() = default;
    ~FNSDKJCSerializer();
    FNSDKJCSerializer(const FNSDKJCSerializer&) = delete;
    FNSDKJCSerializer& operator=(const FNSDKJCSerializer&) = delete;

    // The instance operation behind serializeObject.
    std::optional<platform::Value> serialize(const FNSDKJCValue& object, FNSDKJCSerializeOptionFlags options,
                                             FNSDKJCEncodeOptionType encodeOption, const FNSDKJCFormatterBlock& block,
                                             const std::shared_ptr<FNSDKJCFormatterDelegate>& delegate,
                                             const std::optional<std::string>& selector, platform::Error* error);

    // Frees the encode state and its buffers' heap blocks.
    void releaseState();

private:
    FNSDKJCEncodeState* encodeState_ = nullptr;  // owned, during a call
};

}  // namespace finch
