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
#include <new>
#include <optional>
#include <string>
#include <string_view>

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
    FNSDKJCValue() noexcept : tag_(Tag::Null) {}
    static FNSDKJCValue null() { return FNSDKJCValue(); }
    static FNSDKJCValue boolean(bool b) {
        FNSDKJCValue v(Tag::Boolean);
        v.payload_.boolean = b;
        return v;
    }
    static FNSDKJCValue integer(int64_t i) {
        FNSDKJCValue v(Tag::Integer);
        v.payload_.integer = i;
        return v;
    }
    static FNSDKJCValue unsignedInteger(uint64_t u) {
        FNSDKJCValue v(Tag::UnsignedInteger);
        v.payload_.unsignedInteger = u;
        return v;
    }
    static FNSDKJCValue real(double d) {
        FNSDKJCValue v(Tag::Real);
        v.payload_.real = d;
        return v;
    }
    static FNSDKJCValue string(std::string s);
    FNSDKJCValue(FNSDKJCString s) noexcept;  // a null pointer makes the empty text
    FNSDKJCValue(std::shared_ptr<FNSDKJCArray> array) noexcept;
    FNSDKJCValue(std::shared_ptr<FNSDKJCDictionary> dictionary) noexcept;
    // A platform value, kept as a platform object (the serializer walks its
    // arrays and dictionaries; dates, data and uids are classes it can only
    // write through a formatter).
    static FNSDKJCValue fromValue(platform::Value value);

    FNSDKJCValue(const FNSDKJCValue& other) noexcept { copyFrom(other); }
    FNSDKJCValue(FNSDKJCValue&& other) noexcept { takeFrom(other); }
    // Both assignments take hold of the new contents before the old ones are
    // released: the old contents may own the object the new value lives in.
    FNSDKJCValue& operator=(const FNSDKJCValue& other) noexcept {
        if (this != &other) {
            FNSDKJCValue copy(other);
            release();
            takeFrom(copy);
        }
        return *this;
    }
    FNSDKJCValue& operator=(FNSDKJCValue&& other) noexcept {
        if (this != &other) {
            FNSDKJCValue taken(std::move(other));
            release();
            takeFrom(taken);
        }
        return *this;
    }
    ~FNSDKJCValue() { release(); }

    Kind kind() const { return Kind(uint8_t(tag_) - (tag_ != Tag::Absent ? 1 : 0)); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBoolean() const { return tag_ == Tag::Boolean; }
    // A number in the platform's sense: boolean, integer or double.
    bool isNumber() const { return tag_ >= Tag::Boolean && tag_ <= Tag::Real; }
    bool isString() const { return tag_ == Tag::String; }
    bool isArray() const { return tag_ == Tag::Array; }
    bool isDictionary() const { return tag_ == Tag::Dictionary; }
    bool isPlatformValue() const { return tag_ == Tag::Platform; }

    // Exact reads: the value when it has that kind.
    std::optional<bool> boolean() const {
        if (tag_ == Tag::Boolean) return payload_.boolean;
        return std::nullopt;
    }
    std::optional<int64_t> integer() const {
        if (tag_ == Tag::Integer) return payload_.integer;
        if (tag_ == Tag::UnsignedInteger && payload_.unsignedInteger <= uint64_t(INT64_MAX)) {
            return int64_t(payload_.unsignedInteger);
        }
        return std::nullopt;
    }
    std::optional<uint64_t> unsignedInteger() const {
        if (tag_ == Tag::UnsignedInteger) return payload_.unsignedInteger;
        if (tag_ == Tag::Integer && payload_.integer >= 0) return uint64_t(payload_.integer);
        return std::nullopt;
    }
    std::optional<double> real() const {
        if (tag_ == Tag::Real) return payload_.real;
        return std::nullopt;
    }
    // The text's bytes; nullptr for other kinds.
    const std::string* asString() const { return tag_ == Tag::String ? payload_.string.get() : nullptr; }
    // The shared text object itself (its address is the text's identity).
    const FNSDKJCString* stringObject() const { return tag_ == Tag::String ? &payload_.string : nullptr; }
    const std::shared_ptr<FNSDKJCArray>* asArray() const { return tag_ == Tag::Array ? &payload_.array : nullptr; }
    const std::shared_ptr<FNSDKJCDictionary>* asDictionary() const {
        return tag_ == Tag::Dictionary ? &payload_.dictionary : nullptr;
    }
    const platform::Value* asPlatformValue() const {
        return tag_ == Tag::Platform ? payload_.platform.get() : nullptr;
    }

    // The address of the object behind a text, collection or platform value;
    // nullptr for null, booleans and numbers, which the codec keeps inline.
    const void* objectIdentity() const;

    // The platform's equality and hash (see the file comment).
    bool isEqual(const FNSDKJCValue& other) const {
        // Texts are what dictionary lookups compare: the same object, or the same bytes.
        if (tag_ == Tag::String && other.tag_ == Tag::String) {
            const std::string* a = payload_.string.get();
            const std::string* b = other.payload_.string.get();
            return a == b || *a == *b;
        }
        return isEqualOtherwise(other);
    }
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

    // What the value holds. Absent, the free state of a hash-table slot
    // (never seen outside the codec), is 0, so that a zeroed slot is free;
    // it reads as null. The others follow Kind's order, one above it.
    enum class Tag : uint8_t {
        Absent,
        Null,
        Boolean,
        Integer,
        UnsignedInteger,
        Real,
        String,
        Array,
        Dictionary,
        Platform,
    };
    // The scalar, or the one shared object of the tag's type; `words` spans
    // the whole payload, so that a scalar's copy carries it all.
    union Payload {
        uint64_t words[2];
        bool boolean;
        int64_t integer;
        uint64_t unsignedInteger;
        double real;
        FNSDKJCString string;
        std::shared_ptr<FNSDKJCArray> array;
        std::shared_ptr<FNSDKJCDictionary> dictionary;
        std::shared_ptr<const platform::Value> platform;
        Payload() noexcept : words{0, 0} {}
        ~Payload() {}
    };

    explicit FNSDKJCValue(Tag tag) noexcept : tag_(tag) {}
    // The free state of a hash-table slot.
    static FNSDKJCValue absent() noexcept { return FNSDKJCValue(Tag::Absent); }
    bool isAbsent() const { return tag_ == Tag::Absent; }
    bool holdsObject() const { return tag_ >= Tag::String; }
    static FNSDKJCValue fromPlatformObject(std::shared_ptr<const platform::Value> value) noexcept;

    bool isEqualOtherwise(const FNSDKJCValue& other) const;

    // Constructs this (raw) value as a copy of `other`: one more reference to
    // its object.
    void copyFrom(const FNSDKJCValue& other) noexcept {
        tag_ = other.tag_;
        switch (tag_) {
            case Tag::String: ::new (&payload_.string) FNSDKJCString(other.payload_.string); break;
            case Tag::Array: ::new (&payload_.array) std::shared_ptr<FNSDKJCArray>(other.payload_.array); break;
            case Tag::Dictionary:
                ::new (&payload_.dictionary) std::shared_ptr<FNSDKJCDictionary>(other.payload_.dictionary);
                break;
            case Tag::Platform:
                ::new (&payload_.platform) std::shared_ptr<const platform::Value>(other.payload_.platform);
                break;
            default:
                payload_.words[0] = other.payload_.words[0];
                payload_.words[1] = other.payload_.words[1];
                break;
        }
    }
    // Constructs this (raw) value from `other`'s contents, no reference
    // counted; `other` is left null.
    void takeFrom(FNSDKJCValue& other) noexcept {
        tag_ = other.tag_;
        switch (tag_) {
            case Tag::String: ::new (&payload_.string) FNSDKJCString(std::move(other.payload_.string)); break;
            case Tag::Array:
                ::new (&payload_.array) std::shared_ptr<FNSDKJCArray>(std::move(other.payload_.array));
                break;
            case Tag::Dictionary:
                ::new (&payload_.dictionary) std::shared_ptr<FNSDKJCDictionary>(std::move(other.payload_.dictionary));
                break;
            case Tag::Platform:
                ::new (&payload_.platform) std::shared_ptr<const platform::Value>(std::move(other.payload_.platform));
                break;
            default:
                payload_.words[0] = other.payload_.words[0];
                payload_.words[1] = other.payload_.words[1];
                break;
        }
        other.release();
        other.tag_ = Tag::Null;
        other.payload_.words[0] = 0;
        other.payload_.words[1] = 0;
    }
    // Drops the reference to the object, if any (the value is then raw).
    void release() noexcept {
        switch (tag_) {
            case Tag::String: payload_.string.~FNSDKJCString(); break;
            case Tag::Array: payload_.array.~shared_ptr(); break;
            case Tag::Dictionary: payload_.dictionary.~shared_ptr(); break;
            case Tag::Platform: payload_.platform.~shared_ptr(); break;
            default: break;
        }
    }

    Payload payload_;
    Tag tag_;
};

// The platform's hash of a text (what a dictionary keyed by text uses).
size_t FNSDKJCStringHash(std::string_view bytes);

}  // namespace finch
