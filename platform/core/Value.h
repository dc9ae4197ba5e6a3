// The property-list value: the one dynamic value type of the platform, used for
// settings, pasteboard items, property-list files, JSON and keyed archives.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Date.h"

namespace platform {

// A keyed-archive object reference, as stored in binary property lists.
struct Uid {
    uint64_t value = 0;
    bool operator==(const Uid&) const = default;
};

class Value {
public:
    enum class Type {
        Null,
        Boolean,
        Integer,          // signed 64-bit
        UnsignedInteger,  // unsigned 64-bit (only values above INT64_MAX need it)
        Real,
        String,
        Data,
        Date,
        Array,
        Dictionary,
        Uid,
    };

    using Array = std::vector<Value>;
    // Keys are strings; the order is the map's (sorted), which callers must not
    // rely on beyond determinism.
    using Dictionary = std::map<std::string, Value, std::less<>>;

    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t(i)) {}
    Value(long i) : v_(int64_t(i)) {}
    Value(long long i) : v_(int64_t(i)) {}
    Value(unsigned u) : v_(int64_t(u)) {}
    Value(unsigned long u);
    Value(unsigned long long u);
    Value(double d) : v_(d) {}
    Value(float f) : v_(double(f)) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(platform::Data d) : v_(std::move(d)) {}
    Value(platform::Date d) : v_(d) {}
    Value(platform::Uid u) : v_(u) {}
    Value(Array a);
    Value(Dictionary d);

    static Value array(std::initializer_list<Value> items = {});
    static Value dictionary(std::initializer_list<std::pair<const std::string, Value>> items = {});

    Type type() const;
    bool isNull() const { return type() == Type::Null; }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isInteger() const { return type() == Type::Integer || type() == Type::UnsignedInteger; }
    bool isReal() const { return type() == Type::Real; }
    // A number in the platform's sense: boolean, integer or real.
    bool isNumber() const { return isBoolean() || isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isUid() const { return type() == Type::Uid; }

    // Containers read from JSON with the mutable-containers option carry this
    // mark; it survives copies and takes no part in equality.
    bool isMutableContainer() const { return mutable_; }
    void setMutableContainer(bool m) { mutable_ = m; }

    // Typed access; nullptr when the value is of another type.
    const std::string* asString() const;
    const platform::Data* asData() const;
    const platform::Date* asDate() const;
    const Array* asArray() const;
    const Dictionary* asDictionary() const;
    const platform::Uid* asUid() const;
    // Mutable access to containers (copy-on-write); nullptr for other types.
    Array* mutableArray();
    Dictionary* mutableDictionary();

    // Exact getters: the value itself when it has that type.
    std::optional<bool> boolean() const;
    std::optional<int64_t> integer() const;      // Integer, or UnsignedInteger that fits
    std::optional<uint64_t> unsignedInteger() const;  // UnsignedInteger, or non-negative Integer
    std::optional<double> real() const;

    // The platform's conversions, answered by numbers and strings (0, false or
    // empty for everything else), with the platform's rules: strings are read
    // from their start, skipping leading blanks, up to the first character
    // that doesn't fit; integer overflow saturates.
    int32_t intValue() const;
    int64_t integerValue() const;
    int64_t longLongValue() const { return integerValue(); }
    uint64_t unsignedIntegerValue() const;
    uint64_t unsignedLongLongValue() const { return unsignedIntegerValue(); }
    double doubleValue() const;
    float floatValue() const { return float(doubleValue()); }
    // Numbers: non-zero. Strings: after blanks, an optional sign and zeros,
    // the first character is one of "YyTt" or a digit 1-9.
    bool boolValue() const;
    // Whether intValue/boolValue mean anything here (strings and numbers).
    bool answersNumericValue() const { return isNumber() || isString(); }
    // A number's text ("1", "0.5", "1" for true), a string itself; empty else.
    std::string stringValue() const;

    // Dictionary lookup; nullptr when this isn't a dictionary or has no such key.
    const Value* find(std::string_view key) const;
    // Dictionary lookup yielding null for a missing key or a non-dictionary.
    const Value& operator[](std::string_view key) const;
    // Array element, null when out of range or not an array.
    const Value& operator[](size_t index) const;
    // Number of elements of an array or dictionary, bytes of data, else 0.
    size_t count() const;

    // Set a dictionary entry, turning a null value into an empty dictionary first.
    void set(std::string_view key, Value v);
    bool remove(std::string_view key);
    // Append to an array, turning a null value into an empty array first.
    void push(Value v);

    // Deep equality. Numbers compare by value across integer, unsigned and
    // real (as the platform's isEqual: does); booleans equal 0 and 1.
    bool operator==(const Value& other) const;

    // The platform's text form: strings as they are, numbers as stringValue,
    // data as "<0a1b2c3d 4e5f>", dates as "2001-01-01 00:00:00 +0000",
    // containers in the old-style property-list layout, "(null)" for null.
    std::string description() const;
    // The indented form used for nested containers (level = indentation depth).
    std::string descriptionWithIndent(int level) const;

    // How many values share this container's storage (copies share it until
    // one of them is changed); 0 for other types.
    long storageUseCount() const;

private:
    using ArrayPtr = std::shared_ptr<Array>;
    using DictPtr = std::shared_ptr<Dictionary>;
    struct Unsigned {
        uint64_t v;
    };
    std::variant<std::monostate, bool, int64_t, Unsigned, double, std::string, platform::Data, platform::Date,
                 ArrayPtr, DictPtr, platform::Uid>
        v_;
    bool mutable_ = false;
};

// A process-wide replacement of description() for arrays that carry the
// mutable-container mark; nullptr (the default) keeps the platform's form.
// Only the top-level description is replaced: containers nested in another
// keep the platform's layout. Installed once, when a library is loaded, by
// the subsystem that asks for it; thread-safe.
using MutableArrayDescriptionHook = std::string (*)(const Value& array);
void setMutableArrayDescriptionHook(MutableArrayDescriptionHook hook);
MutableArrayDescriptionHook mutableArrayDescriptionHook();

// The description of a dictionary some of whose entries are objects of the
// caller's own rather than values (an error's underlying error, say): the
// text under each key of `objects` prints as it stands, unquoted and
// unescaped, as such an object prints its own description in a container.
// An entry of `objects` takes the place of a value under the same key.
std::string describeDictionary(const Value::Dictionary& values,
                               const std::map<std::string, std::string, std::less<>>& objects);

// The object description as a "%@" format shows it: "(null)" for a missing value.
std::string describe(const Value* v);
std::string describe(const std::optional<Value>& v);

}  // namespace platform
