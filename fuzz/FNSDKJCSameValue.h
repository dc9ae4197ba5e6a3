// Value comparison for the Finch JSON codec's harnesses: kind for kind (a
// boolean is not the number 1, a signed integer not an unsigned one, an
// integer not a double), doubles bit for bit (-0.0 is not 0.0), texts byte
// for byte, dictionaries by their keys whatever their table order. The
// codec's own equality is looser: it compares numbers by value across kinds.
//
// What the serializer's output reads back as: it writes doubles as "%.17g",
// which spells an integral double without a point or an exponent (1.0 as
// "1", 1e16 as "10000000000000000"); such a double reads back as the integer
// of that text. Numbers::AsWritten allows exactly that change and no other.
#pragma once

#include <cstdint>
#include <string>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCValue.h"
#include "fuzz/SameValue.h"
#include "tests/support/WrittenDouble.h"

namespace fuzzcheck {

enum class Numbers {
    Exact,      // both values came from the same text
    AsWritten,  // `b` was read from what the serializer wrote of `a`
};

inline bool sameJC(const finch::FNSDKJCValue& a, const finch::FNSDKJCValue& b, Numbers numbers = Numbers::Exact) {
    using K = finch::FNSDKJCValue::Kind;
    if (numbers == Numbers::AsWritten && a.kind() == K::Real && b.kind() != K::Real) {
        std::string text;
        if (!testsupport::writtenAsInteger(*a.real(), &text)) return false;
        if (b.kind() == K::Integer) return std::to_string(*b.integer()) == text;
        if (b.kind() == K::UnsignedInteger) return std::to_string(*b.unsignedInteger()) == text;
        return false;
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::Null:
            return true;
        case K::Boolean:
            return *a.boolean() == *b.boolean();
        case K::Integer:
            return *a.integer() == *b.integer();
        case K::UnsignedInteger:
            return *a.unsignedInteger() == *b.unsignedInteger();
        case K::Real:
            return sameBits(*a.real(), *b.real());
        case K::String:
            return *a.asString() == *b.asString();
        case K::Array: {
            const auto &x = **a.asArray(), &y = **b.asArray();
            if (x.count() != y.count()) return false;
            for (size_t i = 0; i < x.count(); ++i)
                if (!sameJC(x.objectAtIndex(i), y.objectAtIndex(i), numbers)) return false;
            return true;
        }
        case K::Dictionary: {
            const auto &x = **a.asDictionary(), &y = **b.asDictionary();
            if (x.count() != y.count()) return false;
            const finch::FNSDKJCHashTableEntry* entries = x.entries();
            size_t seen = 0;
            for (size_t slot = 0; slot < x.capacity(); ++slot) {
                if (entries[slot].isFree()) continue;
                ++seen;
                const std::string* key = entries[slot].key.asString();
                if (!key) return false;  // the decoder's keys are texts
                const finch::FNSDKJCValue* other = y.objectForKey(*key);
                if (!other || !sameJC(entries[slot].object, *other, numbers)) return false;
            }
            return seen == x.count();
        }
        case K::Platform:
            return false;  // never made by the decoder
    }
    return false;
}

// Whether every collection of the tree is mutable (or every one immutable).
inline bool collectionsAre(const finch::FNSDKJCValue& v, bool mutableCollections) {
    if (const auto* array = v.asArray()) {
        if ((*array)->isMutable() != mutableCollections) return false;
        for (size_t i = 0; i < (*array)->count(); ++i)
            if (!collectionsAre((*array)->objectAtIndex(i), mutableCollections)) return false;
    } else if (const auto* dictionary = v.asDictionary()) {
        if ((*dictionary)->isMutable() != mutableCollections) return false;
        const finch::FNSDKJCHashTableEntry* entries = (*dictionary)->entries();
        for (size_t slot = 0; slot < (*dictionary)->capacity(); ++slot)
            if (!entries[slot].isFree() && !collectionsAre(entries[slot].object, mutableCollections)) return false;
    }
    return true;
}

}  // namespace fuzzcheck
