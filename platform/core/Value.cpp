/*
 * Stores property-list data in a variant and converts between its alternatives. Construction
 * normalises what is stored, type() maps the variant's index to an enum, and the conversions,
 * lookups and comparison branch on that type. Arrays and dictionaries sit behind shared pointers:
 * copying a value shares the storage, and changes pass through mutableArray() or
 * mutableDictionary(), which detach it first. Text is converted by the scanners at the top, which
 * read a leading prefix and give zero or false when nothing fits.
 */
#include "platform/core/Value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace platform {

namespace {

// Never destroyed: lookups on other threads may answer it while the process exits.
const Value& nullValue() {
    static const Value& v = *new Value;
    return v;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads an optionally signed run of decimal digits from the start of s (after
// blanks), saturating at the limits of the target type.
template <typename T>
T scanInteger(std::string_view s) {
    // The magnitude is gathered unsigned so that the most negative value, whose magnitude is one
    // more than the largest positive one, can be held before the sign is applied.
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Accumulate as a magnitude in unsigned 64-bit, saturating.
    uint64_t mag = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        unsigned d = unsigned(s[i] - '0');
        // Tests mag * 10 + d against the limit without computing it, as the product could wrap.
        // With mag 1844674407370955161, a digit 5 just fits and a 6 overflows. The flag stays set,
        // so later digits can't bring the result back into range.
        if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) {
            overflow = true;
        } else {
            mag = mag * 10 + d;
        }
    }
    if constexpr (std::is_signed_v<T>) {
        const uint64_t maxPos = uint64_t(std::numeric_limits<T>::max());
        if (negative) {
            if (overflow || mag > maxPos + 1) return std::numeric_limits<T>::min();
            // The minimum is returned by name because its magnitude has no positive counterpart in
            // T. For int32_t, "-2147483648" takes this branch, while "-2147483647" is negated
            // normally.
            return mag == maxPos + 1 ? std::numeric_limits<T>::min() : T(-int64_t(mag));
        }
        if (overflow || mag > maxPos) return std::numeric_limits<T>::max();
        return T(mag);
    } else {
        if (overflow || mag > uint64_t(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        // A negative text wraps as the platform's unsigned conversion does.
        return negative ? T(-mag) : T(mag);
    }
}

double scanDouble(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    std::string tail(s.substr(i));
    // strtod also accepts hexadecimal floats and "inf"/"nan"; the platform's
    // scanner reads decimals only, so cut the text at the first character that
    // cannot belong to a decimal number.
    size_t j = 0;
    if (j < tail.size() && (tail[j] == '+' || tail[j] == '-')) ++j;
    while (j < tail.size() && ((tail[j] >= '0' && tail[j] <= '9') || tail[j] == '.')) ++j;
    // The exponent is taken only when at least one digit follows it: "1.5e3kg" is cut to "1.5e3",
    // but "2e+" is cut to "2".
    if (j < tail.size() && (tail[j] == 'e' || tail[j] == 'E')) {
        size_t k = j + 1;
        if (k < tail.size() && (tail[k] == '+' || tail[k] == '-')) ++k;
        if (k < tail.size() && tail[k] >= '0' && tail[k] <= '9') {
            while (k < tail.size() && tail[k] >= '0' && tail[k] <= '9') ++k;
            j = k;
        }
    }
    tail.resize(j);
    if (tail.empty()) return 0;
    // strtod needs a terminated string, which the copy in tail provides and a string_view would
    // not. It stops by itself at a second dot, so "1.2.3" reads as 1.2.
    return std::strtod(tail.c_str(), nullptr);
}

// Decides on the first character after blanks, one sign and any zeros: "-007" is true because of
// the 7, "0.5" is false because it stops at the dot, and "no", "000" and the empty string are
// false.
bool scanBool(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Converting an out-of-range double to an integer is undefined in C++, so the limits are tested
// before the cast. NaN fails every ordered comparison and needs its own test.
template <typename T>
T saturatingFromDouble(double d) {
    if (std::isnan(d)) return 0;
    // Must be >=, not >: double(INT64_MAX) rounds up to 2^63, which is itself outside int64_t.
    if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return T(d);
}

}  // namespace

Value::Value(unsigned long u) : Value(static_cast<unsigned long long>(u)) {}

// Keeps the rule that Unsigned holds only values above INT64_MAX, so that each integer has one
// representation. integer(), boolValue() and operator== rely on it.
Value::Value(unsigned long long u) {
    if (u <= uint64_t(std::numeric_limits<int64_t>::max()))
        v_ = int64_t(u);
    else
        v_ = Unsigned{uint64_t(u)};
}

Value::Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
Value::Value(Dictionary d) : v_(std::make_shared<Dictionary>(std::move(d))) {}

Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }

Value Value::dictionary(std::initializer_list<std::pair<const std::string, Value>> items) {
    Dictionary d;
    // For a repeated key the last entry wins: {"a", 1}, {"a", 2} leaves 2.
    for (const auto& [k, v] : items) d.insert_or_assign(k, v);
    return Value(std::move(d));
}

Value::Type Value::type() const {
    // The case numbers are positions in the variant declared in the header, so adding or
    // reordering alternatives there means changing this switch as well.
    switch (v_.index()) {
        case 0: return Type::Null;
        case 1: return Type::Boolean;
        case 2: return Type::Integer;
        case 3: return Type::UnsignedInteger;
        case 4: return Type::Real;
        case 5: return Type::String;
        case 6: return Type::Data;
        case 7: return Type::Date;
        case 8: return Type::Array;
        case 9: return Type::Dictionary;
        default: return Type::Uid;
    }
}

const std::string* Value::asString() const { return std::get_if<std::string>(&v_); }
const Data* Value::asData() const { return std::get_if<platform::Data>(&v_); }
const Date* Value::asDate() const { return std::get_if<platform::Date>(&v_); }
const Uid* Value::asUid() const { return std::get_if<platform::Uid>(&v_); }

const Value::Array* Value::asArray() const {
    auto p = std::get_if<ArrayPtr>(&v_);
    return p ? p->get() : nullptr;
}

const Value::Dictionary* Value::asDictionary() const {
    auto p = std::get_if<DictPtr>(&v_);
    return p ? p->get() : nullptr;
}

// Clones the storage when another value shares it, so a change doesn't show through in copies. The
// clone is shallow: nested containers stay shared until they are changed in turn. Fetch the
// pointer again after copying this value, since an earlier one would write into storage the copy
// now shares.
Value::Array* Value::mutableArray() {
    auto p = std::get_if<ArrayPtr>(&v_);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<Array>(**p);
    return p->get();
}

Value::Dictionary* Value::mutableDictionary() {
    auto p = std::get_if<DictPtr>(&v_);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<Dictionary>(**p);
    return p->get();
}

std::optional<bool> Value::boolean() const {
    if (auto b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<int64_t> Value::integer() const {
    if (auto i = std::get_if<int64_t>(&v_)) return *i;
    return std::nullopt;  // Unsigned values never fit: they are stored only above INT64_MAX
}

std::optional<uint64_t> Value::unsignedInteger() const {
    if (auto u = std::get_if<Unsigned>(&v_)) return u->v;
    // A negative integer has no unsigned form and yields nullopt here, whereas
    // unsignedIntegerValue() wraps it.
    if (auto i = std::get_if<int64_t>(&v_); i && *i >= 0) return uint64_t(*i);
    return std::nullopt;
}

std::optional<double> Value::real() const {
    if (auto d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

int64_t Value::integerValue() const {
    switch (type()) {
        case Type::Boolean: return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer: return std::get<int64_t>(v_);
        case Type::UnsignedInteger: return int64_t(std::get<Unsigned>(v_).v);  // wraps, as the platform does
        case Type::Real: return saturatingFromDouble<int64_t>(std::get<double>(v_));
        case Type::String: return scanInteger<int64_t>(std::get<std::string>(v_));
        default: return 0;
    }
}

// Strings and reals are converted straight to 32 bits so that they saturate there. The string
// "4294967297" gives 2147483647, while the stored integer 4294967297 is truncated to 1.
int32_t Value::intValue() const {
    switch (type()) {
        case Type::String: return scanInteger<int32_t>(std::get<std::string>(v_));
        case Type::Real: return saturatingFromDouble<int32_t>(std::get<double>(v_));
        default: return int32_t(integerValue());  // numbers truncate to 32 bits
    }
}

uint64_t Value::unsignedIntegerValue() const {
    switch (type()) {
        case Type::UnsignedInteger: return std::get<Unsigned>(v_).v;
        case Type::String: return scanInteger<uint64_t>(std::get<std::string>(v_));
        case Type::Real: {
            double d = std::get<double>(v_);
            // Negative reals go through int64_t so that they wrap as negative integers do: -1.0
            // gives 18446744073709551615. Converting directly to uint64_t would clamp them to 0.
            if (d < 0) return uint64_t(saturatingFromDouble<int64_t>(d));
            return saturatingFromDouble<uint64_t>(d);
        }
        default: return uint64_t(integerValue());
    }
}

double Value::doubleValue() const {
    switch (type()) {
        case Type::Boolean: return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer: return double(std::get<int64_t>(v_));
        case Type::UnsignedInteger: return double(std::get<Unsigned>(v_).v);
        case Type::Real: return std::get<double>(v_);
        case Type::String: return scanDouble(std::get<std::string>(v_));
        default: return 0;
    }
}

bool Value::boolValue() const {
    switch (type()) {
        case Type::Boolean: return std::get<bool>(v_);
        case Type::Integer: return std::get<int64_t>(v_) != 0;
        // An Unsigned is above INT64_MAX by construction, so it can't be zero.
        case Type::UnsignedInteger: return true;
        case Type::Real: return std::get<double>(v_) != 0;
        case Type::String: return scanBool(std::get<std::string>(v_));
        default: return false;
    }
}

std::string Value::stringValue() const {
    switch (type()) {
        case Type::Boolean: return std::get<bool>(v_) ? "1" : "0";
        case Type::Integer: return std::to_string(std::get<int64_t>(v_));
        case Type::UnsignedInteger: return std::to_string(std::get<Unsigned>(v_).v);
        case Type::Real: {
            double d = std::get<double>(v_);
            if (std::isnan(d)) return "nan";
            if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
            // Also catches negative zero, which would otherwise print as "-0".
            if (d == 0) return "0";
            // Shortest text that reads back as the same double, in %g style.
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general);
            // to_chars writes no terminator, so the end of the text comes from r.ptr.
            return std::string(buf, r.ptr);
        }
        case Type::String: return std::get<std::string>(v_);
        default: return {};
    }
}

const Value* Value::find(std::string_view key) const {
    const Dictionary* d = asDictionary();
    if (!d) return nullptr;
    // The map's transparent comparator (std::less<>) lets a string_view be looked up without
    // building a std::string. The pointer returned refers into the dictionary's storage and lasts
    // only as long as that entry.
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

const Value& Value::operator[](std::string_view key) const {
    const Value* v = find(key);
    // Answering a shared null instead of failing lets lookups be chained: v["a"]["b"] is null when
    // "a" is missing or isn't a dictionary.
    return v ? *v : nullValue();
}

const Value& Value::operator[](size_t index) const {
    const Array* a = asArray();
    if (!a || index >= a->size()) return nullValue();
    return (*a)[index];
}

size_t Value::count() const {
    if (auto a = asArray()) return a->size();
    if (auto d = asDictionary()) return d->size();
    if (auto b = asData()) return b->size();
    return 0;
}

// On a value that is neither null nor a dictionary this does nothing. As v arrives by value,
// storing a dictionary inside itself makes no cycle: the argument shares the old storage, so
// mutableDictionary() clones it before the insertion.
void Value::set(std::string_view key, Value v) {
    if (isNull()) v_ = std::make_shared<Dictionary>();
    if (Dictionary* d = mutableDictionary()) d->insert_or_assign(std::string(key), std::move(v));
}

bool Value::remove(std::string_view key) {
    // Storage is detached before the search because the iterator passed to erase() must belong to
    // the map being changed.
    Dictionary* d = asDictionary() ? mutableDictionary() : nullptr;
    if (!d) return false;
    auto it = d->find(key);
    if (it == d->end()) return false;
    d->erase(it);
    return true;
}

// Like set(), leaves a value of another type as it was and drops the argument.
void Value::push(Value v) {
    if (isNull()) v_ = std::make_shared<Array>();
    if (Array* a = mutableArray()) a->push_back(std::move(v));
}

bool Value::operator==(const Value& other) const {
    if (isNumber() && other.isNumber()) {
        const Type a = type(), b = other.type();
        if (a == Type::Real || b == Type::Real) {
            // Compare as reals unless both are exact integers.
            return doubleValue() == other.doubleValue();
        }
        if (a == Type::UnsignedInteger || b == Type::UnsignedInteger) {
            // Compared as unsigned because integerValue() would wrap: 18446744073709551615 would
            // become -1 and equal a stored -1. Here the negative side yields nullopt, and the two
            // are unequal.
            auto x = unsignedInteger(), y = other.unsignedInteger();
            return x && y && *x == *y;
        }
        // Booleans and signed integers meet here, so true equals 1 but not 2.
        return integerValue() == other.integerValue();
    }
    // Only matching types pass, which is what makes the unchecked dereferences below valid.
    if (type() != other.type()) return false;
    switch (type()) {
        case Type::Null: return true;
        case Type::String: return *asString() == *other.asString();
        case Type::Data: return *asData() == *other.asData();
        case Type::Date: return *asDate() == *other.asDate();
        case Type::Uid: return *asUid() == *other.asUid();
        case Type::Array: {
            const Array *x = asArray(), *y = other.asArray();
            // Copies that still share storage are equal by pointer, which spares the
            // element-by-element comparison. Otherwise the vectors compare in order, coming back
            // to this operator for each pair of elements.
            return x == y || *x == *y;
        }
        case Type::Dictionary: {
            const Dictionary *x = asDictionary(), *y = other.asDictionary();
            return x == y || *x == *y;
        }
        default: return false;
    }
}

// Accepts the result of find() directly, so a missing key prints as "(null)".
std::string describe(const Value* v) { return v ? v->description() : "(null)"; }
std::string describe(const std::optional<Value>& v) { return v ? v->description() : "(null)"; }

}  // namespace platform
