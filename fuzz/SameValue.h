// Value comparison for the harnesses that check a round trip: type for type
// (a boolean is not the number 1, an unsigned integer not a signed one),
// reals bit for bit (a NaN matches any NaN), and dates as exactly as the
// format in between keeps them. Value's own equality is looser: it compares
// numbers by value across types.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "platform/core/Value.h"

namespace fuzzcheck {

// How exactly the format in between keeps dates.
enum class Dates {
    Exact,
    // Binary property lists: to the microsecond, or to the second beyond
    // 32-bit seconds (libplist writes dates no finer; the writer restores the
    // exact value when a single date of the file fits).
    Microseconds,
    // XML property lists: whole seconds.
    Seconds,
};

struct Compare {
    Dates dates = Dates::Exact;
    // Whether the mutable mark of containers must match (keyed archives keep it).
    bool mutableMarks = false;
    // XML property lists: a dictionary whose one entry is an integer under
    // "CF$UID" reads back as that UID (the format cannot tell them apart).
    bool uidDictionaries = false;
};

inline bool isUidDictionary(const platform::Value& v, const platform::Uid& uid) {
    const auto* d = v.asDictionary();
    if (!d || d->size() != 1 || d->begin()->first != "CF$UID") return false;
    const platform::Value& n = d->begin()->second;
    if (const auto u = n.unsignedInteger()) return *u == uid.value;
    if (const auto i = n.integer()) return uint64_t(*i) == uid.value;
    return false;
}

inline bool sameBits(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

inline bool sameDate(double x, double y, Dates dates) {
    switch (dates) {
        case Dates::Exact:
            return sameBits(x, y);
        case Dates::Microseconds:
            return std::fabs(x - y) <= (std::fabs(x) < 2147483648.0 ? 2e-6 : 1.0);
        case Dates::Seconds:
            return std::fabs(x - y) < 1.0;
    }
    return false;
}

inline bool same(const platform::Value& a, const platform::Value& b, Compare how = {}) {
    using T = platform::Value::Type;
    if (how.uidDictionaries && b.isUid() && isUidDictionary(a, *b.asUid())) return true;
    if (a.type() != b.type()) return false;
    if (how.mutableMarks && a.isMutableContainer() != b.isMutableContainer()) return false;
    switch (a.type()) {
        case T::Null:
            return true;
        case T::Boolean:
            return *a.boolean() == *b.boolean();
        case T::Integer:
            return *a.integer() == *b.integer();
        case T::UnsignedInteger:
            return *a.unsignedInteger() == *b.unsignedInteger();
        case T::Real:
            return sameBits(*a.real(), *b.real());
        case T::Date:
            return sameDate(a.asDate()->timeIntervalSinceReferenceDate, b.asDate()->timeIntervalSinceReferenceDate,
                            how.dates);
        case T::Array: {
            const auto &x = *a.asArray(), &y = *b.asArray();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], y[i], how)) return false;
            return true;
        }
        case T::Dictionary: {
            const auto &x = *a.asDictionary(), &y = *b.asDictionary();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !same(i->second, j->second, how)) return false;
            return true;
        }
        default:
            return a == b;
    }
}

// Whether two data values of the tree are equal. libplist's binary writer
// stores such values once or twice depending on where their nodes lie in
// memory (it shares equal data objects only when their hash slots meet), so
// the bytes written for them are not always the same; every reader reads the
// same value from either.
inline bool holdsEqualData(const platform::Value& v) {
    std::set<platform::Data> seen;
    std::vector<const platform::Value*> pending{&v};
    while (!pending.empty()) {
        const platform::Value* next = pending.back();
        pending.pop_back();
        if (const auto* d = next->asData()) {
            if (!seen.insert(*d).second) return true;
        } else if (const auto* a = next->asArray()) {
            for (const auto& item : *a) pending.push_back(&item);
        } else if (const auto* m = next->asDictionary()) {
            for (const auto& [key, item] : *m) pending.push_back(&item);
        }
    }
    return false;
}

// Stops the run: the input shows a fault.
inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace fuzzcheck
