// The values the analytics SDK's JSON reader makes and its writer takes:
// null, booleans, decimal numbers, texts, arrays, dictionaries, and objects of
// the caller's own (which the writer takes only through their JSON proxy).
//
// Numbers are kept as written: the reader keeps the decimal text of a number
// (base-10 digits and exponent, nothing rounded), and answers both its integer
// reading (when it is exactly an integer) and its real reading. Numbers made
// in code hold the integer or the real they were made from.
//
// Dictionaries keep their members in the order they were set (the writer
// writes them in that order unless it sorts the keys); setting a key that is
// already there replaces its value in place. Keys are values too: the writer
// refuses a key that is not a text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/Value.h"

namespace analytics {

class TLANJsonValue;
class TLANJsonDictionary;
using TLANJsonArray = std::vector<TLANJsonValue>;

// A JSON number: a decimal read from text, or an integer or real made in code.
class TLANJsonNumber {
public:
    TLANJsonNumber() : TLANJsonNumber(int64_t(0)) {}
    TLANJsonNumber(int64_t i) : v_(i) {}
    TLANJsonNumber(uint64_t u) : v_(u) {}
    TLANJsonNumber(double d) : v_(d) {}

    // The decimal written as `text`, which must follow the JSON number
    // grammar; nullopt when it does not or when its magnitude lies beyond the
    // decimal's range (a leading digit's power of ten outside -400 to 400,
    // which holds every real; zero is always in range). Digits are never
    // rounded.
    static std::optional<TLANJsonNumber> decimalWithText(std::string_view text);

    // False for a real that is not a number or infinite; decimals and
    // integers are always finite.
    bool isFinite() const;

    // The number's own decimal text, as the writer writes it: a decimal in
    // plain notation without exponent and without superfluous zeros ("-3e2" is
    // "-300", "2.50" is "2.5", "-0" is "0", "1e-3" is "0.001"); an integer in
    // its digits; a real in the shortest text that reads back as the same
    // real ("0.1", "1e+20"); "nan", "inf" or "-inf" for reals without one.
    std::string decimalText() const;
    // Appends decimalText() to `out`.
    void appendDecimalText(std::string& out) const;
    // The exact integer reading: the value when it is an integer within the
    // range of the type, else nullopt (2.5, 1e30, reals with a fraction).
    std::optional<int64_t> integerValue() const;
    std::optional<uint64_t> unsignedIntegerValue() const;
    // The real reading: the nearest real.
    double doubleValue() const;

    // The settings-store form: an integer when the number reads exactly as
    // one (signed 64-bit, or unsigned 64-bit above the signed range), else a
    // real (its nearest real).
    platform::Value platformValue() const;

    // Equal values, whatever their form (1, 1.0, 1e0 and 10e-1 are equal).
    bool operator==(const TLANJsonNumber& other) const;

private:
    // A decimal read from text that is not a plain integer within the signed
    // 64-bit range (those are kept as integers: their text is the same).
    struct Decimal {
        std::string written;  // the text as read (the JSON grammar)
    };
    std::variant<int64_t, uint64_t, double, Decimal> v_;

    // The canonical decimal text of any finite form (a real through its
    // shortest text); nullopt for non-finite reals.
    std::optional<std::string> canonicalText() const;
};

// An object of the caller's own inside a value (a date, data, a record). The
// writer writes it only through its proxy; otherwise it fails naming the
// object's class.
class TLANJsonObject {
public:
    virtual ~TLANJsonObject() = default;
    // The class name that write failures give.
    virtual std::string className() const = 0;
    // Whether the object answers a JSON proxy at all.
    virtual bool answersProxyForJson() const { return false; }
    // The value to write in its place (nullopt: it answers nothing).
    virtual std::optional<TLANJsonValue> proxyForJson() const;
    // The settings-store form, when it has one (platform values do).
    virtual std::optional<platform::Value> platformValue() const { return std::nullopt; }
};

class TLANJsonValue {
public:
    enum class Kind { Null, Boolean, Number, String, Array, Dictionary, Object };

    TLANJsonValue() = default;  // null
    TLANJsonValue(std::nullptr_t) {}
    TLANJsonValue(bool b) : v_(b) {}
    TLANJsonValue(int i) : v_(TLANJsonNumber(int64_t(i))) {}
    TLANJsonValue(long i) : v_(TLANJsonNumber(int64_t(i))) {}
    TLANJsonValue(long long i) : v_(TLANJsonNumber(int64_t(i))) {}
    TLANJsonValue(unsigned u) : v_(TLANJsonNumber(int64_t(u))) {}
    TLANJsonValue(unsigned long u) : v_(TLANJsonNumber(uint64_t(u))) {}
    TLANJsonValue(unsigned long long u) : v_(TLANJsonNumber(uint64_t(u))) {}
    TLANJsonValue(double d) : v_(TLANJsonNumber(d)) {}
    TLANJsonValue(TLANJsonNumber n) : v_(std::move(n)) {}
    TLANJsonValue(const char* s) : v_(std::string(s ? s : "")) {}
    TLANJsonValue(std::string s) : v_(std::move(s)) {}
    TLANJsonValue(std::string_view s) : v_(std::string(s)) {}
    TLANJsonValue(TLANJsonArray a);
    TLANJsonValue(TLANJsonDictionary d);
    TLANJsonValue(std::shared_ptr<const TLANJsonObject> object) : v_(std::move(object)) {}

    static TLANJsonValue array(std::initializer_list<TLANJsonValue> items = {});
    // Members in the order given; a later duplicate key replaces the earlier value.
    static TLANJsonValue dictionary(std::initializer_list<std::pair<TLANJsonValue, TLANJsonValue>> members = {});

    // The JSON form of a platform value: its numbers as integers or reals,
    // its dictionaries' members in key order; dates, data and identifiers
    // become objects (TLANJsonObject) that the writer refuses.
    static TLANJsonValue fromPlatformValue(const platform::Value& value);
    // The settings-store form (numbers as TLANJsonNumber::platformValue says);
    // nullopt when a dictionary key is not a text or an object has no
    // platform form.
    std::optional<platform::Value> platformValue() const;

    Kind kind() const { return Kind(v_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBoolean() const { return kind() == Kind::Boolean; }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isObject() const { return kind() == Kind::Object; }

    // Typed access; nullptr when the value is of another kind.
    const bool* asBoolean() const { return std::get_if<bool>(&v_); }
    const TLANJsonNumber* asNumber() const { return std::get_if<TLANJsonNumber>(&v_); }
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const TLANJsonArray* asArray() const;
    const TLANJsonDictionary* asDictionary() const;
    const TLANJsonObject* asObject() const;
    // Mutable containers (copied first when shared with another value).
    TLANJsonArray* mutableArray();
    TLANJsonDictionary* mutableDictionary();

    // Dictionary member by text key; nullptr when absent or not a dictionary.
    const TLANJsonValue* objectForKey(std::string_view key) const;

    // Deep equality; numbers by value, dictionaries whatever their order,
    // objects by identity.
    bool operator==(const TLANJsonValue& other) const;

private:
    using ArrayPtr = std::shared_ptr<TLANJsonArray>;
    using DictionaryPtr = std::shared_ptr<TLANJsonDictionary>;
    // In the order of Kind.
    std::variant<std::monostate, bool, TLANJsonNumber, std::string, ArrayPtr, DictionaryPtr,
                 std::shared_ptr<const TLANJsonObject>>
        v_;
};

// A dictionary keeping its members in the order they were first set.
class TLANJsonDictionary {
public:
    using Member = std::pair<TLANJsonValue, TLANJsonValue>;  // key, value

    TLANJsonDictionary() = default;
    TLANJsonDictionary(const TLANJsonDictionary& other) : members_(other.members_) {}
    TLANJsonDictionary(TLANJsonDictionary&&) noexcept = default;
    TLANJsonDictionary& operator=(const TLANJsonDictionary& other);
    TLANJsonDictionary& operator=(TLANJsonDictionary&&) noexcept = default;

    size_t count() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    const std::vector<Member>& members() const { return members_; }
    std::vector<Member>::const_iterator begin() const { return members_.begin(); }
    std::vector<Member>::const_iterator end() const { return members_.end(); }
    void reserve(size_t n) { members_.reserve(n); }

    const TLANJsonValue* objectForKey(std::string_view key) const;
    const TLANJsonValue* objectForKey(const TLANJsonValue& key) const;
    // Sets the key's value: in place when the key is there, else at the end.
    void setObject(TLANJsonValue value, TLANJsonValue key);
    // The same for a text key.
    void setObject(TLANJsonValue value, std::string key);
    bool removeObjectForKey(std::string_view key);

    // Same members, whatever their order.
    bool operator==(const TLANJsonDictionary& other) const;

private:
    std::vector<Member> members_;
    // Text keys to positions, kept once the dictionary is large enough for
    // scanning its keys to cost more than hashing them.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index_;

    std::optional<size_t> find(std::string_view key) const;
    void buildIndex();
};

}  // namespace analytics
