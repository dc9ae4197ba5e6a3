/*
 * Builds the codec's values, compares and hashes them, names their classes and converts them to
 * platform values. Equality and hashing first reduce a value to a borrowed Ref, codec or platform,
 * and then sort it into a Category, so that texts, numbers and collections compare alike whichever
 * side they come from. refsEqual drives the comparison and calls itself on array elements and,
 * through pairsContained and dictionaryLookup, on dictionary values. hashOf has to keep in step
 * with it: two values that refsEqual calls equal must hash the same, or a hash table keyed by them
 * would miss entries.
 */
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCValue.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"

namespace finch {

namespace {

// The shared empty text; never destroyed, since values may be read on other
// threads while the process exits.
const FNSDKJCString& emptyText() {
    static const FNSDKJCString& text = *new FNSDKJCString(std::make_shared<const std::string>());
    return text;
}

// A number reduced to what equality needs: an exact integer (with its sign,
// as the two's complement of a negative value), or a double that is not an
// integer in the 64-bit ranges.
struct Number {
    // Selects the field that counts: `bits` and `negative` when true, `real` when false.
    bool integral = false;
    bool negative = false;  // integral only: `bits` holds a signed value below 0
    uint64_t bits = 0;      // integral: the value's 64 bits
    double real = 0;        // not integral
};

// -1 gives all 64 bits set with `negative` true; the unsigned 18446744073709551615 gives the same
// bits with `negative` false, so the flag is what tells the two apart.
Number numberFromSigned(int64_t i) { return Number{true, i < 0, uint64_t(i), 0}; }
Number numberFromUnsigned(uint64_t u) { return Number{true, false, u, 0}; }

// Brings doubles to the same form as integers: 2.0 becomes the integer 2, while 1.5, 1e20, NaN and
// the infinities stay real.
Number numberFromDouble(double d) {
    // An integral double inside [-2^63, 2^64) equals the integer of that value.
    if (std::isfinite(d) && d == std::trunc(d)) {
        // The upper bound is 2^64 and is excluded, since casting a double that large to uint64_t
        // is undefined. Negative zero passes `d >= 0` and becomes plain 0, so it equals and hashes
        // like 0.
        if (d >= 0 && d < 18446744073709551616.0) return numberFromUnsigned(uint64_t(d));
        // -2^63 itself is included because int64_t can hold it.
        if (d < 0 && d >= -9223372036854775808.0) return numberFromSigned(int64_t(d));
    }
    return Number{false, false, 0, d};
}

// Integers are compared by their bits and not as doubles, so 9007199254740993 differs from
// 9007199254740992.0, although converting the first to double would round it to the second. An
// integral and a real Number can't be equal, because numberFromDouble has already turned each
// double with an integer value in range into an integral one.
bool numbersEqual(const Number& a, const Number& b) {
    if (a.integral != b.integral) return false;
    if (a.integral) return a.negative == b.negative && a.bits == b.bits;
    return a.real == b.real;  // NaN equals nothing, as the platform's numbers
}

// The sign is left out, so -1 and 18446744073709551615 collide; that costs a comparison but no
// correctness, since numbersEqual separates them. What matters is that 1, 1u, 1.0 and true reach
// the same `bits` and so the same hash.
size_t numberHash(const Number& n) {
    return n.integral ? std::hash<uint64_t>{}(n.bits) : std::hash<double>{}(n.real);
}

// The platform's hashes of collections are their counts; arrays and
// dictionaries are kept apart by a constant.
constexpr size_t kArrayHashSeed = 0x9E3779B97F4A7C15ull;
constexpr size_t kDictionaryHashSeed = 0xC2B2AE3D27D4EB4Full;
// Shared by the codec's null and a platform null, which refsEqual treats as equal.
constexpr size_t kNullHash = 0x27D4EB2F165667C5ull;

// What equality and hashing see of a value, whether it is one of the codec's
// own or a platform value: platform scalars compare like the codec's.
enum class Category { Null, Number, String, Array, Dictionary, Data, Date, Uid };

// A borrowed view of a value: at most one pointer is set, and both null means "not found" in the
// dictionary lookups. It owns nothing, so the value it points to must outlive it.
struct Ref {
    const FNSDKJCValue* codec = nullptr;
    const platform::Value* plat = nullptr;
};

// Unwraps a platform value held by a codec value, so the functions below need to test just which
// pointer is set and don't meet a codec Ref of kind Platform.
Ref comparedRefOf(const FNSDKJCValue& v) {
    if (const platform::Value* p = v.asPlatformValue()) return Ref{nullptr, p};
    return Ref{&v, nullptr};
}

// Booleans fall under Number on both sides, which is what lets true equal 1. Data, Date and Uid
// arise from platform values alone. The Ref must have a pointer set, as the platform branch
// dereferences `plat` without a test.
Category categoryOf(const Ref& r) {
    if (r.codec != nullptr) {
        switch (r.codec->kind()) {
            case FNSDKJCValue::Kind::Null: return Category::Null;
            case FNSDKJCValue::Kind::Boolean:
            case FNSDKJCValue::Kind::Integer:
            case FNSDKJCValue::Kind::UnsignedInteger:
            case FNSDKJCValue::Kind::Real: return Category::Number;
            case FNSDKJCValue::Kind::String: return Category::String;
            case FNSDKJCValue::Kind::Array: return Category::Array;
            case FNSDKJCValue::Kind::Dictionary: return Category::Dictionary;
            case FNSDKJCValue::Kind::Platform: break;  // unwrapped by comparedRefOf
        }
        return Category::Null;
    }
    switch (r.plat->type()) {
        case platform::Value::Type::Null: return Category::Null;
        case platform::Value::Type::Boolean:
        case platform::Value::Type::Integer:
        case platform::Value::Type::UnsignedInteger:
        case platform::Value::Type::Real: return Category::Number;
        case platform::Value::Type::String: return Category::String;
        case platform::Value::Type::Data: return Category::Data;
        case platform::Value::Type::Date: return Category::Date;
        case platform::Value::Type::Array: return Category::Array;
        case platform::Value::Type::Dictionary: return Category::Dictionary;
        case platform::Value::Type::Uid: return Category::Uid;
    }
    return Category::Null;
}

// Expects a Ref of category Number. Booleans become the unsigned 1 or 0, so true and 1.0 both end
// as integral with bits 1.
Number numberOf(const Ref& r) {
    if (r.codec != nullptr) {
        if (auto b = r.codec->boolean()) return numberFromUnsigned(*b ? 1 : 0);
        if (r.codec->kind() == FNSDKJCValue::Kind::Integer) return numberFromSigned(*r.codec->integer());
        if (r.codec->kind() == FNSDKJCValue::Kind::UnsignedInteger) {
            return numberFromUnsigned(*r.codec->unsignedInteger());
        }
        return numberFromDouble(r.codec->real().value_or(0));
    }
    if (auto b = r.plat->boolean()) return numberFromUnsigned(*b ? 1 : 0);
    if (auto i = r.plat->integer()) return numberFromSigned(*i);
    if (auto u = r.plat->unsignedInteger()) return numberFromUnsigned(*u);
    return numberFromDouble(r.plat->real().value_or(0));
}

// The view borrows the text's bytes and lasts as long as the value behind the Ref; a value without
// text gives an empty view.
std::string_view comparedTextOf(const Ref& r) {
    const std::string* s = r.codec != nullptr ? r.codec->asString() : r.plat->asString();
    return s != nullptr ? std::string_view(*s) : std::string_view();
}

// Takes the same category and the same reduced number or text as refsEqual, so a codec text and a
// platform text with equal bytes hash alike. A change to what counts as equal there needs the
// matching change here.
size_t hashOf(const Ref& r) {
    switch (categoryOf(r)) {
        case Category::Null: return kNullHash;
        case Category::Number: return numberHash(numberOf(r));
        case Category::String: return FNSDKJCStringHash(comparedTextOf(r));
        case Category::Array:
            // The elements don't take part: [1,2] and [3,4] both hash to the seed combined with 2.
            // This stays cheap for large arrays, and leaves equality to tell arrays of one length
            // apart.
            return kArrayHashSeed ^ (r.codec != nullptr ? (*r.codec->asArray())->count() : r.plat->count());
        case Category::Dictionary:
            return kDictionaryHashSeed ^
                   (r.codec != nullptr ? (*r.codec->asDictionary())->count() : r.plat->count());
        case Category::Data: {
            const platform::Data& d = *r.plat->asData();
            return FNSDKJCStringHash(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
        }
        case Category::Date: return std::hash<double>{}(r.plat->asDate()->timeIntervalSinceReferenceDate);
        case Category::Uid: return std::hash<uint64_t>{}(r.plat->asUid()->value);
    }
    return 0;
}

bool refsEqual(const Ref& a, const Ref& b);

// Element i of an array, codec or platform.
Ref arrayElement(const Ref& r, size_t i) {
    // An element of a codec array may itself wrap a platform value, so it is unwrapped again;
    // elements of a platform array are platform values already.
    if (r.codec != nullptr) return comparedRefOf((*r.codec->asArray())->objectAtIndex(i));
    return Ref{nullptr, &(*r.plat->asArray())[i]};
}

// The value of `dict` for a key given as a reference; an empty Ref (both
// pointers null) when it has none.
Ref dictionaryLookup(const Ref& dict, const Ref& key) {
    if (dict.codec != nullptr) {
        const FNSDKJCDictionary& d = **dict.codec->asDictionary();
        const FNSDKJCValue* found = nullptr;
        if (key.codec != nullptr) {
            found = d.objectForKey(*key.codec);
        } else {
            // objectForKey takes a codec value, so the platform key is copied into a temporary
            // one. The lookup still matches a codec key of equal value, since hash and equality
            // look through the wrapper.
            found = d.objectForKey(FNSDKJCValue::fromValue(*key.plat));
        }
        return found != nullptr ? comparedRefOf(*found) : Ref{};
    }
    // Platform dictionaries are keyed by text only.
    if (categoryOf(key) != Category::String) return Ref{};
    // A key that isn't text, such as the number 1, has been answered as not found above; it
    // doesn't match the text "1".
    const platform::Value* found = dict.plat->find(comparedTextOf(key));
    return found != nullptr ? Ref{nullptr, found} : Ref{};
}

// Whether every pair of `a` is in `b` with an equal value (the counts being
// equal, that is equality).
bool pairsContained(const Ref& a, const Ref& b) {
    if (a.codec != nullptr) {
        const FNSDKJCDictionary& d = **a.codec->asDictionary();
        const FNSDKJCHashTableEntry* entries = d.entries();
        // Walks the table's slots, not its pairs: used entries lie scattered over the whole
        // capacity, so stopping at the count would miss some.
        for (size_t i = 0; i < d.capacity(); ++i) {
            if (entries[i].isFree()) continue;
            Ref other = dictionaryLookup(b, comparedRefOf(entries[i].key));
            // The missing key is told by both pointers being null; a key whose value is null gives
            // a Ref with a pointer set and goes on to the comparison.
            if (other.codec == nullptr && other.plat == nullptr) return false;
            if (!refsEqual(comparedRefOf(entries[i].object), other)) return false;
        }
        return true;
    }
    // Keys of a platform dictionary are text, so each can be looked up by its bytes on either side
    // without wrapping it in a value.
    for (const auto& [key, value] : *a.plat->asDictionary()) {
        Ref other;
        if (b.codec != nullptr) {
            const FNSDKJCValue* found = (*b.codec->asDictionary())->objectForKey(std::string_view(key));
            if (found != nullptr) other = comparedRefOf(*found);
        } else if (const platform::Value* found = b.plat->find(key)) {
            other = Ref{nullptr, found};
        }
        if (other.codec == nullptr && other.plat == nullptr) return false;
        if (!refsEqual(Ref{nullptr, &value}, other)) return false;
    }
    return true;
}

// `c` must be Array or Dictionary: for a codec value, anything but Array is read as a dictionary.
size_t countOf(const Ref& r, Category c) {
    if (r.codec != nullptr) {
        return c == Category::Array ? (*r.codec->asArray())->count() : (*r.codec->asDictionary())->count();
    }
    return r.plat->count();
}

// For a platform collection this is the address of the container inside the value, not that of the
// value as objectIdentity gives.
const void* collectionIdentity(const Ref& r) {
    if (r.codec != nullptr) return r.codec->objectIdentity();
    const platform::Value& v = *r.plat;
    if (v.isArray()) return v.asArray();
    if (v.isDictionary()) return v.asDictionary();
    return nullptr;
}

// Compares by category first, so a text "1" and the number 1 are unequal without a look at their
// contents. Both Refs must have a pointer set.
bool refsEqual(const Ref& a, const Ref& b) {
    const Category ca = categoryOf(a);
    if (ca != categoryOf(b)) return false;
    switch (ca) {
        case Category::Null: return true;
        case Category::Number: return numbersEqual(numberOf(a), numberOf(b));
        case Category::String: return comparedTextOf(a) == comparedTextOf(b);
        case Category::Array: {
            // The same object is equal to itself without a walk. This also decides for an array
            // holding NaN: it equals itself here, while a separate array with the same elements
            // doesn't, since NaN equals nothing.
            if (collectionIdentity(a) == collectionIdentity(b)) return true;
            const size_t n = countOf(a, ca);
            if (n != countOf(b, ca)) return false;
            for (size_t i = 0; i < n; ++i) {
                if (!refsEqual(arrayElement(a, i), arrayElement(b, i))) return false;
            }
            return true;
        }
        case Category::Dictionary:
            if (collectionIdentity(a) == collectionIdentity(b)) return true;
            // The counts come first because pairsContained looks one way: {a:1} is contained in
            // {a:1,b:2}, and just the counts 1 and 2 show that they differ.
            return countOf(a, ca) == countOf(b, ca) && pairsContained(a, b);
        case Category::Data: return *a.plat->asData() == *b.plat->asData();
        case Category::Date: return *a.plat->asDate() == *b.plat->asDate();
        case Category::Uid: return *a.plat->asUid() == *b.plat->asUid();
    }
    return false;
}

}  // namespace

// The one text hash for codec texts, platform texts and data bytes; values that must be found by
// each other's hash have to go through it.
size_t FNSDKJCStringHash(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

FNSDKJCValue FNSDKJCValue::string(std::string s) {
    // An empty string passes a null pointer, which the constructor replaces by the shared empty
    // text, so empty texts made here need no allocation and have the same identity.
    if (s.empty()) return FNSDKJCValue(FNSDKJCString());
    return FNSDKJCValue(FNSDKJCString(std::make_shared<const std::string>(std::move(s))));
}

// Keeps the rule that a String value holds a non-null pointer, which hash relies on when it
// dereferences the payload untested.
FNSDKJCValue::FNSDKJCValue(FNSDKJCString s) noexcept : tag_(Tag::String) {
    ::new (&payload_.string) FNSDKJCString(s ? std::move(s) : emptyText());
}

// Starts as null and takes the Array tag after the pointer is in place, so a null pointer yields
// the null value and not an array without an object.
FNSDKJCValue::FNSDKJCValue(std::shared_ptr<FNSDKJCArray> array) noexcept : tag_(Tag::Null) {
    if (array) {
        ::new (&payload_.array) std::shared_ptr<FNSDKJCArray>(std::move(array));
        tag_ = Tag::Array;
    }
}

// Follows the array constructor: a null pointer yields the null value, so code that sees the
// Dictionary tag can dereference the payload.
FNSDKJCValue::FNSDKJCValue(std::shared_ptr<FNSDKJCDictionary> dictionary) noexcept : tag_(Tag::Null) {
    if (dictionary) {
        ::new (&payload_.dictionary) std::shared_ptr<FNSDKJCDictionary>(std::move(dictionary));
        tag_ = Tag::Dictionary;
    }
}

// Shares the caller's object without copying it. The pointer must not be null, since className and
// toValue dereference it.
FNSDKJCValue FNSDKJCValue::fromPlatformObject(std::shared_ptr<const platform::Value> value) noexcept {
    FNSDKJCValue v(Tag::Platform);
    ::new (&v.payload_.platform) std::shared_ptr<const platform::Value>(std::move(value));
    return v;
}

FNSDKJCValue FNSDKJCValue::fromValue(platform::Value value) {
    // Each call makes a new object, so wrapping the same platform value twice gives two equal
    // values with different identities.
    return fromPlatformObject(std::make_shared<const platform::Value>(std::move(value)));
}

const void* FNSDKJCValue::objectIdentity() const {
    switch (tag_) {
        case Tag::String: return payload_.string.get();
        case Tag::Array: return payload_.array.get();
        case Tag::Dictionary: return payload_.dictionary.get();
        case Tag::Platform: return payload_.platform.get();
        default: return nullptr;
    }
}

bool FNSDKJCValue::isEqualOtherwise(const FNSDKJCValue& other) const {
    // An absent slot equals just another absent slot. It is settled before refsEqual, whose
    // categories have no place for it and so couldn't tell it from a real value.
    if (isAbsent() || other.isAbsent()) return isAbsent() && other.isAbsent();
    return refsEqual(comparedRefOf(*this), comparedRefOf(other));
}

size_t FNSDKJCValue::hash() const {
    // A shortcut for text keys that must give what hashOf gives for Category::String; both call
    // FNSDKJCStringHash on the same bytes.
    if (tag_ == Tag::String) return FNSDKJCStringHash(*payload_.string);
    if (isAbsent()) return 0;
    return hashOf(comparedRefOf(*this));
}

std::string FNSDKJCValue::className() const {
    switch (kind()) {
        case Kind::Null: return "NSNull";
        case Kind::Boolean:
        case Kind::Integer:
        case Kind::UnsignedInteger:
        case Kind::Real: return "NSNumber";
        case Kind::String: return "NSString";
        case Kind::Array: return "FNSDKJCArray";
        case Kind::Dictionary: return "FNSDKJCDictionary";
        case Kind::Platform: break;
    }
    // Reached for Kind::Platform, where the name comes from the wrapped value's own type.
    const platform::Value& p = *asPlatformValue();
    switch (p.type()) {
        case platform::Value::Type::Null: return "NSNull";
        case platform::Value::Type::Boolean:
        case platform::Value::Type::Integer:
        case platform::Value::Type::UnsignedInteger:
        case platform::Value::Type::Real: return "NSNumber";
        case platform::Value::Type::String: return "NSString";
        case platform::Value::Type::Data: return "NSData";
        case platform::Value::Type::Date: return "NSDate";
        case platform::Value::Type::Array: return p.isMutableContainer() ? "NSMutableArray" : "NSArray";
        case platform::Value::Type::Dictionary:
            return p.isMutableContainer() ? "NSMutableDictionary" : "NSDictionary";
        case platform::Value::Type::Uid: return "NSKeyedArchiverUID";
    }
    return "NSObject";
}

// Recurses through the codec's collections and builds new platform ones, so later changes to the
// codec's collections don't show in the result.
platform::Value FNSDKJCValue::toValue() const {
    switch (kind()) {
        case Kind::Null: return platform::Value();
        case Kind::Boolean: return platform::Value(*boolean());
        case Kind::Integer: return platform::Value(int64_t(payload_.integer));
        // uint64_t is unsigned long on some platforms, a type distinct from unsigned long long;
        // the cast fixes the argument's type whichever it is.
        case Kind::UnsignedInteger: return platform::Value((unsigned long long)payload_.unsignedInteger);
        case Kind::Real: return platform::Value(payload_.real);
        case Kind::String: return platform::Value(*asString());
        case Kind::Array: {
            const FNSDKJCArray& array = **asArray();
            platform::Value::Array elements;
            elements.reserve(array.count());
            for (size_t i = 0; i < array.count(); ++i) elements.push_back(array.objectAtIndex(i).toValue());
            platform::Value result(std::move(elements));
            // Each level carries its own mark, so a mutable array inside an immutable one keeps
            // its mutability.
            result.setMutableContainer(array.isMutable());
            return result;
        }
        case Kind::Dictionary: {
            const FNSDKJCDictionary& dictionary = **asDictionary();
            platform::Value::Dictionary pairs;
            const FNSDKJCHashTableEntry* entries = dictionary.entries();
            for (size_t i = 0; i < dictionary.capacity(); ++i) {
                // Free slots hold no pair and must be skipped before their key is read.
                if (entries[i].isFree()) continue;
                const FNSDKJCValue& key = entries[i].key;
                // Text keys are taken as they are; another key, such as a number, is converted
                // first and named by its description, because platform dictionaries are keyed by
                // text.
                std::string name = key.asString() != nullptr ? *key.asString() : key.toValue().description();
                pairs.emplace(std::move(name), entries[i].object.toValue());
            }
            platform::Value result(std::move(pairs));
            result.setMutableContainer(dictionary.isMutable());
            return result;
        }
        case Kind::Platform: return *asPlatformValue();
    }
    return platform::Value();
}

}  // namespace finch
