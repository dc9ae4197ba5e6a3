// The Finch JSON codec's values: what the decoder hands out, what its
// collections hold and what the serializer writes.
//
// A value is null, a boolean, a number (signed 64-bit, unsigned 64-bit or
// double), a text, one of the codec's own collections (FNSDKJCArray,
// FNSDKJCDictionary) or a platform value (platform::Value) that a caller
// hands to the serializer. Texts and collections are shared objects: copying
// a value copies a reference, so two places of one document may hold the
// very same text object (the decoder's value cache does that), and a
// mutable collection changed through one reference is changed for all.
//
// Equality and hashing are the platform's: texts compare by their bytes,
// numbers by value across their kinds (1, 1u and 1.0 are equal; a boolean
// equals 0 or 1), collections element by element.
//
// Values may be read from several threads while no thread changes a
// collection they reach; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/Value.h"

namespace finch {

class FNSDKJCArray;
class FNSDKJCDictionary;

// A text object: immutable UTF-8, shared by reference.
using FNSDKJCString = std::shared_ptr<const std::string>;

class FNSDKJCValue {
public:
    enum class Kind : uint8_t {
        Null,
        Boolean,
        Integer,          // signed 64-bit
        UnsignedInteger,  // unsigned 64-bit
        Real,             // double
        String,
        Array,       // FNSDKJCArray
        Dictionary,  // FNSDKJCDictionary
        Platform,    // a platform::Value of any type, kept as it is
    };

    // The shared null object.
    FNSDKJCValue() noexcept = default;
    static FNSDKJCValue null() { return FNSDKJCValue(); }
    static FNSDKJCValue boolean(bool b);
    static FNSDKJCValue integer(int64_t i);
    static FNSDKJCValue unsignedInteger(uint64_t u);
    static FNSDKJCValue real(double d);
    static FNSDKJCValue string(std::string s);
    FNSDKJCValue(FNSDKJCString s);  // a null pointer makes the empty text
    FNSDKJCValue(std::shared_ptr<FNSDKJCArray> array);
    FNSDKJCValue(std::shared_ptr<FNSDKJCDictionary> dictionary);
    // A platform value, kept as a platform object (the serializer walks its
    // arrays and dictionaries; dates, data and uids are classes it can only
    // write through a formatter).
    static FNSDKJCValue fromValue(platform::Value value);

    Kind kind() const;
    bool isNull() const { return kind() == Kind::Null; }
    bool isBoolean() const { return kind() == Kind::Boolean; }
    // A number in the platform's sense: boolean, integer or double.
    bool isNumber() const;
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isPlatformValue() const { return kind() == Kind::Platform; }

    // Exact reads: the value when it has that kind.
    std::optional<bool> boolean() const;
    std::optional<int64_t> integer() const;
    std::optional<uint64_t> unsignedInteger() const;
    std::optional<double> real() const;
    // The text's bytes; nullptr for other kinds.
    const std::string* asString() const;
    // The shared text object itself (its address is the text's identity).
    const FNSDKJCString* stringObject() const;
    const std::shared_ptr<FNSDKJCArray>* asArray() const;
    const std::shared_ptr<FNSDKJCDictionary>* asDictionary() const;
    const platform::Value* asPlatformValue() const;

    // The address of the object behind a text, collection or platform value;
    // nullptr for null, booleans and numbers, which the codec keeps inline.
    const void* objectIdentity() const;

    // The platform's equality and hash (see the file comment).
    bool isEqual(const FNSDKJCValue& other) const;
    bool operator==(const FNSDKJCValue& other) const { return isEqual(other); }
    size_t hash() const;

    // The platform's class name of the value, as error messages show it:
    // "NSNull", "NSNumber", "NSString", "FNSDKJCArray", "FNSDKJCDictionary";
    // a platform value shows its own type ("NSDate", "NSData", "NSArray",
    // "NSDictionary", ...).
    std::string className() const;

    // The value as a platform value, deeply: the codec's collections become
    // platform arrays and dictionaries (mutable ones marked mutable), a key
    // that is not text becomes its description.
    platform::Value toValue() const;

private:
    friend class FNSDKJCDictionary;
    friend struct FNSDKJCHashTableEntry;
    struct Absent {};
    struct NullTag {};
    struct Unsigned {
        uint64_t v;
    };
    // The free state of a hash-table slot; never seen outside the codec.
    static FNSDKJCValue absent();
    bool isAbsent() const { return std::holds_alternative<Absent>(v_); }

    std::variant<NullTag, Absent, bool, int64_t, Unsigned, double, FNSDKJCString, std::shared_ptr<FNSDKJCArray>,
                 std::shared_ptr<FNSDKJCDictionary>, std::shared_ptr<const platform::Value>>
        v_;
};

// Inline: every slot of a new hash table starts with two of these.
inline FNSDKJCValue FNSDKJCValue::absent() {
    FNSDKJCValue v;
    v.v_ = Absent{};
    return v;
}

// The platform's hash of a text (what a dictionary keyed by text uses).
size_t FNSDKJCStringHash(std::string_view bytes);

}  // namespace finch
