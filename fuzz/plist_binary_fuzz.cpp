// The binary property-list reader, fed bytes behind the format's magic so
// that the fuzzer spends its time in the trailer, offset table and object
// graph checks. What reads must write back as binary and read again the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/core/PropertyList.h"

namespace {

// Equal values, where reals that are not a number match each other and
// dates match to the microsecond (libplist writes dates no finer; two dates
// closer than that in one file cannot both be restored exactly).
bool same(const platform::Value& a, const platform::Value& b) {
    using T = platform::Value::Type;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::Real:
            return (std::isnan(*a.real()) && std::isnan(*b.real())) || *a.real() == *b.real();
        case T::Date: {
            const double x = a.asDate()->timeIntervalSinceReferenceDate, y = b.asDate()->timeIntervalSinceReferenceDate;
            return std::fabs(x - y) <= (std::fabs(x) < 2147483648.0 ? 2e-6 : 1.0);
        }
        case T::Array: {
            const auto &x = *a.asArray(), &y = *b.asArray();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], y[i])) return false;
            return true;
        }
        case T::Dictionary: {
            const auto &x = *a.asDictionary(), &y = *b.asDictionary();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !same(i->second, j->second)) return false;
            return true;
        }
        default:
            return a == b;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform;
    static const char kMagic[] = "bplist00";
    Data bytes;
    if (size < 8 || std::memcmp(data, kMagic, 8) != 0) bytes.assign(kMagic, kMagic + 8);
    bytes.insert(bytes.end(), data, data + size);

    Error error;
    const std::optional<Value> value = PropertyList::read(bytes, nullptr, &error);
    if (!value) {
        if (!error.is(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt)) __builtin_trap();
        return 0;
    }
    if (const std::optional<Data> written = PropertyList::write(*value, PropertyListFormat::Binary)) {
        const std::optional<Value> again = PropertyList::read(*written);
        if (!again) __builtin_trap();
        if (!same(*again, *value)) __builtin_trap();
    }
    return 0;
}
