/*
 * Holds the numbers, values and dictionaries that JSON text is read into and written from. Number
 * text is split into sign, significant digits and a power of ten, and the range check, plain
 * notation and comparison all work on those parts. Arrays and dictionaries sit behind shared
 * pointers, so copying a value shares its container until a mutable accessor asks for one of its
 * own. A dictionary is a vector of members in the order set, joined by a hash index of text keys
 * once it is large; whatever changes the members must keep that index matching or drop it.
 * Conversions to and from platform values walk the tree recursively.
 */
#include "analytics/TLANJsonValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "analytics/internal/TLANHelpers.h"
#include "platform/core/ClassName.h"

namespace analytics {

namespace {

// The parts of a decimal: sign, significant digits without leading or
// trailing zeros (empty for zero), and the power of ten of the last digit.
struct DecimalParts {
    bool negative = false;
    std::string digits;
    // The value is digits times ten to this power: "2.50" becomes digits "25" with exponent -1,
    // and "-3e2" becomes "3" with exponent 2 and the negative flag set.
    int64_t exponent = 0;
};

// The power of ten of the leading digit allowed for a decimal: wide enough
// for every real (down to the smallest subnormal), narrow enough to keep the
// plain text of any decimal short.
constexpr int64_t kMinLeadingPower = -400;
constexpr int64_t kMaxLeadingPower = 400;
// Exponent texts are read up to this size; anything beyond is out of range anyway.
constexpr int64_t kExponentSaturation = 1'000'000'000;

// Splits a text of the JSON number grammar; nullopt when it is not one.
std::optional<DecimalParts> splitDecimal(std::string_view text) {
    DecimalParts parts;
    size_t i = 0;
    const size_t n = text.size();
    if (i < n && text[i] == '-') {
        parts.negative = true;
        ++i;
    }
    if (i >= n || !isDigit(text[i])) return std::nullopt;
    // The dot is left out here and accounted for by fractionDigits, so "12.05" gives "1205" with
    // two fraction digits.
    std::string all;  // integer and fraction digits together
    int64_t fractionDigits = 0;
    if (text[i] == '0') {
        all += '0';
        ++i;
        // A digit after a leading zero is outside the grammar, so "01" is refused while "0", "0.5"
        // and "0e1" go on.
        if (i < n && isDigit(text[i])) return std::nullopt;
    } else {
        while (i < n && isDigit(text[i])) all += text[i++];
    }
    if (i < n && text[i] == '.') {
        ++i;
        if (i >= n || !isDigit(text[i])) return std::nullopt;
        while (i < n && isDigit(text[i])) {
            all += text[i++];
            ++fractionDigits;
        }
    }
    int64_t exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        // The sign is consumed whichever it is; only '-' sets the flag.
        if (i < n && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        if (i >= n || !isDigit(text[i])) return std::nullopt;
        while (i < n && isDigit(text[i])) {
            // Further digits are still consumed but no longer counted once the limit is reached.
            // The exponent therefore never exceeds 9,999,999,999, and no length of exponent text
            // can overflow the 64-bit integer.
            if (exponent < kExponentSaturation) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (negativeExponent) exponent = -exponent;
    }
    // Leftover characters mean that the text only begins like a number, as in "1x" or "1 ".
    if (i != n) return std::nullopt;
    // Significant digits only.
    const size_t first = all.find_first_not_of('0');
    // Zero leaves with empty digits and exponent 0 whatever exponent was written, so "0e999"
    // counts as in range and all spellings of zero compare equal.
    if (first == std::string::npos) {
        parts.negative = false;  // -0 is 0
        return parts;
    }
    const size_t last = all.find_last_not_of('0');
    parts.digits = all.substr(first, last - first + 1);
    // Each fraction digit lowers the power by one and each trailing zero cut off raises it by one.
    // For "2.50", all is "250" and last is 1, so the exponent is 0 - 2 + 1 = -1. Trimming also
    // means that a negative exponent here proves a fraction, which the integer readings rely on.
    parts.exponent = exponent - fractionDigits + int64_t(all.size() - 1 - last);
    return parts;
}

// Judges the leading digit rather than the last one, so long digit strings don't shift the limits.
// "12e400" has its leading digit at 400 + 2 - 1 = 401 and is refused; "2.5e-400" has exponent -401
// and its leading digit at -401 + 2 - 1 = -400, which is just allowed.
bool inRange(const DecimalParts& parts) {
    if (parts.digits.empty()) return true;
    const int64_t leading = parts.exponent + int64_t(parts.digits.size()) - 1;
    return leading >= kMinLeadingPower && leading <= kMaxLeadingPower;
}

// Plain notation of a decimal in range.
std::string plainText(const DecimalParts& parts) {
    // Three layouts follow, chosen by where the decimal point falls. Digits "3" with exponent 2
    // get zeros appended ("300"); "25" with exponent -1 is cut after 2 - 1 = 1 digit ("2.5"); "1"
    // with exponent -3 gets 2 zeros after the point ("0.001"). The exponent must already be in
    // range, since it decides how many zeros are written.
    if (parts.digits.empty()) return "0";
    std::string out;
    if (parts.negative) out += '-';
    const int64_t size = int64_t(parts.digits.size());
    if (parts.exponent >= 0) {
        out += parts.digits;
        out.append(size_t(parts.exponent), '0');
    } else if (size + parts.exponent > 0) {
        const size_t whole = size_t(size + parts.exponent);
        out.append(parts.digits, 0, whole);
        out += '.';
        out.append(parts.digits, whole);
    } else {
        out += "0.";
        out.append(size_t(-(size + parts.exponent)), '0');
        out += parts.digits;
    }
    return out;
}

// Without a format argument to_chars picks the shortest text that reads back as the same double,
// which fits easily in the buffer. For finite values the result follows the JSON number grammar,
// exponent form included, so splitDecimal can take it; callers deal with NaN and the infinities
// first.
std::string shortestReal(double d) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, result.ptr);
}

// Takes the text only when all of it is consumed and the value fits the type, so "12.0" and an
// overflowing number give nullopt. from_chars accepts leading zeros but no plus sign, so a caller
// that needs the JSON grammar has to check for leading zeros itself.
template <class Integer>
std::optional<Integer> readInteger(std::string_view text) {
    Integer value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// A platform value inside a JSON value (dates, data, identifiers).
class PlatformObject final : public TLANJsonObject {
public:
    // Answers no JSON proxy, so the writer refuses it and reports className(); platformValue()
    // hands the wrapped value back for the settings-store form.
    explicit PlatformObject(platform::Value value) : value_(std::move(value)) {}
    std::string className() const override {
        if (const auto* date = value_.asDate()) return platform::classNameOf(*date);
        if (const auto* data = value_.asData()) return platform::classNameOf(*data);
        if (const auto* uid = value_.asUid()) return platform::classNameOf(*uid);
        return platform::classNameOf(value_);
    }
    std::optional<platform::Value> platformValue() const override { return value_; }

private:
    platform::Value value_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TLANJsonNumber

std::optional<TLANJsonNumber> TLANJsonNumber::decimalWithText(std::string_view text) {
    // Plain integers within the signed range (the most common number) are
    // kept as integers: their decimal text is the same.
    if (const auto integer = readInteger<int64_t>(text)) {
        // readInteger also accepts leading zeros, which JSON does not. Only a first digit other
        // than zero, or a lone zero, passes here: "-0" has i = 1 and size 2 and becomes integer 0,
        // while "007" drops through to splitDecimal and is refused there.
        const size_t i = text.starts_with('-') ? 1 : 0;
        if (i < text.size() && (text[i] != '0' || text.size() == i + 1)) return TLANJsonNumber(*integer);
    }
    const auto parts = splitDecimal(text);
    if (!parts || !inRange(*parts)) return std::nullopt;
    TLANJsonNumber number;
    number.v_ = Decimal{std::make_shared<const std::string>(text)};
    return number;
}

bool TLANJsonNumber::isFinite() const {
    if (const double* d = std::get_if<double>(&v_)) return std::isfinite(*d);
    return true;
}

// Gives every finite form one common spelling, so that 1, 1.0 and 10e-1 all come out as "1".
// Integers go through decimalText, which answers them without calling back here.
std::optional<std::string> TLANJsonNumber::canonicalText() const {
    if (const auto* decimal = std::get_if<Decimal>(&v_)) {
        const auto parts = splitDecimal(*decimal->written);
        return parts ? plainText(*parts) : "0";
    }
    if (const auto* d = std::get_if<double>(&v_)) {
        if (!std::isfinite(*d)) return std::nullopt;
        const auto parts = splitDecimal(shortestReal(*d));
        return parts ? plainText(*parts) : "0";
    }
    return decimalText();
}

std::string TLANJsonNumber::decimalText() const {
    if (const auto* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
    if (const auto* u = std::get_if<uint64_t>(&v_)) return std::to_string(*u);
    if (const auto* d = std::get_if<double>(&v_)) {
        if (std::isnan(*d)) return "nan";
        if (std::isinf(*d)) return *d < 0 ? "-inf" : "inf";
        return shortestReal(*d);
    }
    // Only a decimal gets this far, and canonicalText answers nullopt for non-finite reals alone,
    // so the result can be dereferenced. Integers must be handled above: canonicalText calls this
    // method for them, and the two would otherwise recurse without end.
    return *canonicalText();
}

// Integers are formatted in a stack buffer to avoid a temporary string; 24 characters hold any
// 64-bit value with its sign.
void TLANJsonNumber::appendDecimalText(std::string& out) const {
    if (const auto* i = std::get_if<int64_t>(&v_)) {
        char buffer[24];
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, *i).ptr);
    } else if (const auto* u = std::get_if<uint64_t>(&v_)) {
        char buffer[24];
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, *u).ptr);
    } else {
        out += decimalText();
    }
}

std::optional<int64_t> TLANJsonNumber::integerValue() const {
    if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
    if (const auto* u = std::get_if<uint64_t>(&v_)) {
        if (*u > uint64_t(INT64_MAX)) return std::nullopt;
        return int64_t(*u);
    }
    if (const auto* d = std::get_if<double>(&v_)) {
        // Reals from -2^63 up to (not including) 2^63 that have no fraction.
        if (!std::isfinite(*d) || std::trunc(*d) != *d || *d < -9223372036854775808.0 ||
            *d >= 9223372036854775808.0)
            return std::nullopt;
        return int64_t(*d);
    }
    const auto& decimal = std::get<Decimal>(v_);
    const auto parts = splitDecimal(*decimal.written);
    // Trailing zeros were trimmed, so a negative exponent means a true fraction. Otherwise the
    // plain text is parsed again to let readInteger do the range check: "1e3" becomes "1000" and
    // fits, while "1e30" is an integer but too large and gives nullopt.
    if (!parts || parts->exponent < 0) return std::nullopt;
    return readInteger<int64_t>(plainText(*parts));
}

std::optional<uint64_t> TLANJsonNumber::unsignedIntegerValue() const {
    if (const auto* u = std::get_if<uint64_t>(&v_)) return *u;
    if (const auto* d = std::get_if<double>(&v_)) {
        // The upper bound is 2^64 itself and is excluded, because converting a double outside the
        // target's range is undefined in C++.
        if (!std::isfinite(*d) || std::trunc(*d) != *d || *d < 0 || *d >= 18446744073709551616.0)
            return std::nullopt;
        return uint64_t(*d);
    }
    // An integer form always gets a value from integerValue(), so it leaves in this block. Past it
    // only a decimal remains, which makes the std::get below valid; this is where a text such as
    // "18446744073709551615", above the signed range, is read.
    if (const auto i = integerValue()) {
        if (*i < 0) return std::nullopt;
        return uint64_t(*i);
    }
    const auto& decimal = std::get<Decimal>(v_);
    const auto parts = splitDecimal(*decimal.written);
    if (!parts || parts->exponent < 0 || parts->negative) return std::nullopt;
    return readInteger<uint64_t>(plainText(*parts));
}

double TLANJsonNumber::doubleValue() const {
    if (const auto* i = std::get_if<int64_t>(&v_)) return double(*i);
    if (const auto* u = std::get_if<uint64_t>(&v_)) return double(*u);
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    const std::string& written = *std::get<Decimal>(v_).written;
    // The JSON number grammar is a subset of what strtod reads; out-of-range
    // magnitudes give the infinities or zero, as the C library rounds them.
    return std::strtod(written.c_str(), nullptr);
}

platform::Value TLANJsonNumber::platformValue() const {
    // Signed comes first, so the unsigned form appears only above the signed range. A real without
    // a fraction also turns into an integer: 1.0 is stored as 1, whereas 2.5 and the non-finite
    // reals stay real.
    if (const auto i = integerValue()) return platform::Value(*i);
    if (const auto u = unsignedIntegerValue()) return platform::Value(*u);
    return platform::Value(doubleValue());
}

bool TLANJsonNumber::operator==(const TLANJsonNumber& other) const {
    const auto mine = canonicalText();
    const auto theirs = other.canonicalText();
    // Comparing texts rather than doubles keeps large integers exact: 9007199254740993 and
    // 9007199254740992 differ here although both convert to the same double.
    if (mine && theirs) return *mine == *theirs;
    // Non-finite reals: equal when the same (NaN equals nothing).
    return !mine && !theirs && std::get<double>(v_) == std::get<double>(other.v_);
}

// ---------------------------------------------------------------------------
// TLANJsonObject

std::optional<TLANJsonValue> TLANJsonObject::proxyForJson() const { return std::nullopt; }

// ---------------------------------------------------------------------------
// TLANJsonValue

TLANJsonValue::TLANJsonValue(TLANJsonArray a) : v_(std::make_shared<TLANJsonArray>(std::move(a))) {}
TLANJsonValue::TLANJsonValue(TLANJsonDictionary d) : v_(std::make_shared<TLANJsonDictionary>(std::move(d))) {}

TLANJsonValue TLANJsonValue::array(std::initializer_list<TLANJsonValue> items) { return TLANJsonArray(items); }

TLANJsonValue TLANJsonValue::dictionary(std::initializer_list<std::pair<TLANJsonValue, TLANJsonValue>> members) {
    TLANJsonDictionary d;
    // setObject takes the value before the key, the reverse of the pair's order.
    for (const auto& [key, value] : members) d.setObject(value, key);
    return d;
}

const TLANJsonArray* TLANJsonValue::asArray() const {
    const auto* p = std::get_if<ArrayPtr>(&v_);
    return p ? p->get() : nullptr;
}

const TLANJsonDictionary* TLANJsonValue::asDictionary() const {
    const auto* p = std::get_if<DictionaryPtr>(&v_);
    return p ? p->get() : nullptr;
}

const TLANJsonObject* TLANJsonValue::asObject() const {
    const auto* p = std::get_if<std::shared_ptr<const TLANJsonObject>>(&v_);
    return p ? p->get() : nullptr;
}

TLANJsonArray* TLANJsonValue::mutableArray() {
    auto* p = std::get_if<ArrayPtr>(&v_);
    if (!p) return nullptr;
    // Copy on write: a container also held by another value is duplicated before it is handed out,
    // so the other keeps its contents. The copy is one level deep, and nested containers stay
    // shared until they are asked for in turn. Don't keep the returned pointer across a copy of
    // this value, because writes through it would then show in both.
    if (p->use_count() > 1) *p = std::make_shared<TLANJsonArray>(**p);
    return p->get();
}

TLANJsonDictionary* TLANJsonValue::mutableDictionary() {
    auto* p = std::get_if<DictionaryPtr>(&v_);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<TLANJsonDictionary>(**p);
    return p->get();
}

const TLANJsonValue* TLANJsonValue::objectForKey(std::string_view key) const {
    const auto* d = asDictionary();
    return d ? d->objectForKey(key) : nullptr;
}

bool TLANJsonValue::operator==(const TLANJsonValue& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::Null:
            return true;
        case Kind::Boolean:
            return *asBoolean() == *other.asBoolean();
        case Kind::Number:
            return *asNumber() == *other.asNumber();
        case Kind::String:
            return *asString() == *other.asString();
        case Kind::Array:
            return *asArray() == *other.asArray();
        case Kind::Dictionary:
            return *asDictionary() == *other.asDictionary();
        case Kind::Object:
            // Compares addresses. Copies of one value are equal, but two separate conversions of
            // the same date are not, since each makes its own wrapper.
            return asObject() == other.asObject();
    }
    return false;
}

TLANJsonValue TLANJsonValue::fromPlatformValue(const platform::Value& value) {
    using Type = platform::Value::Type;
    switch (value.type()) {
        case Type::Null:
            return {};
        case Type::Boolean:
            return *value.boolean();
        case Type::Integer:
            return TLANJsonNumber(*value.integer());
        case Type::UnsignedInteger:
            return TLANJsonNumber(*value.unsignedInteger());
        case Type::Real:
            return TLANJsonNumber(*value.real());
        case Type::String:
            return *value.asString();
        case Type::Array: {
            TLANJsonArray out;
            out.reserve(value.asArray()->size());
            for (const auto& item : *value.asArray()) out.push_back(fromPlatformValue(item));
            return out;
        }
        case Type::Dictionary: {
            TLANJsonDictionary out;
            out.reserve(value.asDictionary()->size());
            for (const auto& [key, item] : *value.asDictionary()) out.setObject(fromPlatformValue(item), key);
            return out;
        }
        case Type::Data:
        case Type::Date:
        case Type::Uid:
            break;
    }
    // Reached by data, dates and identifiers, which have no JSON form and are carried along whole.
    return TLANJsonValue(std::shared_ptr<const TLANJsonObject>(std::make_shared<PlatformObject>(value)));
}

std::optional<platform::Value> TLANJsonValue::platformValue() const {
    switch (kind()) {
        case Kind::Null:
            return platform::Value();
        case Kind::Boolean:
            return platform::Value(*asBoolean());
        case Kind::Number:
            return asNumber()->platformValue();
        case Kind::String:
            return platform::Value(*asString());
        case Kind::Array: {
            platform::Value::Array out;
            out.reserve(asArray()->size());
            for (const auto& item : *asArray()) {
                auto converted = item.platformValue();
                // One item without a platform form fails the whole container, at whatever depth it
                // lies; nothing is skipped or replaced by null.
                if (!converted) return std::nullopt;
                out.push_back(std::move(*converted));
            }
            return platform::Value(std::move(out));
        }
        case Kind::Dictionary: {
            platform::Value::Dictionary out;
            for (const auto& [key, item] : *asDictionary()) {
                const auto* text = key.asString();
                auto converted = item.platformValue();
                if (!text || !converted) return std::nullopt;
                out.insert_or_assign(*text, std::move(*converted));
            }
            return platform::Value(std::move(out));
        }
        case Kind::Object:
            return asObject()->platformValue();
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// TLANJsonDictionary

namespace {
// Below this many members a key is found by scanning.
constexpr size_t kIndexThreshold = 24;
}  // namespace

TLANJsonDictionary& TLANJsonDictionary::operator=(const TLANJsonDictionary& other) {
    if (this != &other) {
        members_ = other.members_;
        // The index is dropped rather than copied, and find() scans until the next new member
        // brings a fresh one. Keeping the old index would map keys to positions in the previous
        // members.
        index_.reset();
    }
    return *this;
}

std::optional<size_t> TLANJsonDictionary::find(std::string_view key) const {
    // When an index exists its answer is final, with no scan as a fallback, so a text key missing
    // from it would count as absent.
    if (index_) {
        const auto it = index_->find(std::string(key));
        if (it == index_->end()) return std::nullopt;
        return it->second;
    }
    for (size_t i = 0; i < members_.size(); ++i) {
        const auto* text = members_[i].first.asString();
        if (text && *text == key) return i;
    }
    return std::nullopt;
}

void TLANJsonDictionary::buildIndex() {
    index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
    index_->reserve(members_.size() * 2);
    // Keys that are not texts are left out; they are looked up by scanning the members directly.
    for (size_t i = 0; i < members_.size(); ++i)
        if (const auto* text = members_[i].first.asString()) index_->emplace(*text, i);
}

// The pointer leads into the member vector, so adding or removing a member may leave it dangling.
const TLANJsonValue* TLANJsonDictionary::objectForKey(std::string_view key) const {
    const auto at = find(key);
    return at ? &members_[*at].second : nullptr;
}

const TLANJsonValue* TLANJsonDictionary::objectForKey(const TLANJsonValue& key) const {
    if (const auto* text = key.asString()) return objectForKey(std::string_view(*text));
    // Non-text keys are compared by value, so a number key 1 is also found as 1.0.
    for (const auto& member : members_)
        if (member.first == key) return &member.second;
    return nullptr;
}

void TLANJsonDictionary::setObject(TLANJsonValue value, TLANJsonValue key) {
    if (const auto* text = key.asString()) {
        if (const auto at = find(*text)) {
            members_[*at].second = std::move(value);
            return;
        }
        // Must come before the member is added: the current size is the position it will take, and
        // the key's text is moved away by the emplace_back below.
        if (index_) index_->emplace(*text, members_.size());
    } else {
        for (auto& member : members_) {
            if (member.first == key) {
                member.second = std::move(value);
                return;
            }
        }
    }
    members_.emplace_back(std::move(key), std::move(value));
    // The 25th member triggers the first build, which covers all members so far; later additions
    // enter the index one by one above.
    if (!index_ && members_.size() > kIndexThreshold) buildIndex();
}

void TLANJsonDictionary::setObject(TLANJsonValue value, std::string key) {
    setObject(std::move(value), TLANJsonValue(std::move(key)));
}

bool TLANJsonDictionary::removeObjectForKey(std::string_view key) {
    const auto at = find(key);
    if (!at) return false;
    members_.erase(members_.begin() + std::ptrdiff_t(*at));
    // Erasing moves every later member down one place, so the stored positions are wrong until
    // rebuilt. The index is kept even when the count falls back below the threshold.
    if (index_) buildIndex();
    return true;
}

bool TLANJsonDictionary::operator==(const TLANJsonDictionary& other) const {
    // With equal counts and no text key stored twice, finding each member of one side in the other
    // is enough; there is no need to check the reverse direction.
    if (count() != other.count()) return false;
    for (const auto& [key, value] : members_) {
        const TLANJsonValue* theirs = other.objectForKey(key);
        if (!theirs || !(*theirs == value)) return false;
    }
    return true;
}

}  // namespace analytics
