// The binary property-list reader, fed bytes behind the format's magic so
// that the fuzzer spends its time in the trailer, offset table and object
// graph checks. Our reader must agree with libplist's: where libplist's path
// (the same check, libplist's parser and its tree) reads a value, ours reads
// the same value; where it refuses the bytes, ours refuses them with the same
// error. What reads must write back as binary and read again the same, and
// writing that again gives the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/SameValue.h"
#include "platform/core/PropertyList.h"
#include "platform/core/internal/BinaryPropertyList.h"

namespace {

using platform::Value;

// Equal values, where reals that are not a number match each other and
// dates match to the microsecond, or to the second beyond 32-bit seconds
// (libplist writes dates no finer; two dates closer than that in one file
// cannot both be restored exactly). Dates libplist read may also have lost
// their sign between -1 and 0: its reading recovers the exact date only when
// a single date of the file fits, where ours reads every date exactly.
bool sameDate(double x, double y, bool readByLibplist) {
    const double window = std::fabs(x) < 2147483648.0 ? 2e-6 : 1.0;
    if (std::fabs(x - y) <= window) return true;
    return readByLibplist && std::fabs(x) < 1 && std::fabs(x + y) <= window;
}

bool same(const Value& a, const Value& b, bool readByLibplist = false) {
    using T = Value::Type;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::Real:
            return (std::isnan(*a.real()) && std::isnan(*b.real())) || *a.real() == *b.real();
        case T::Date:
            return sameDate(a.asDate()->timeIntervalSinceReferenceDate, b.asDate()->timeIntervalSinceReferenceDate,
                            readByLibplist);
        case T::Array: {
            const auto &x = *a.asArray(), &y = *b.asArray();
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); ++i)
                if (!same(x[i], y[i], readByLibplist)) return false;
            return true;
        }
        case T::Dictionary: {
            const auto &x = *a.asDictionary(), &y = *b.asDictionary();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !same(i->second, j->second, readByLibplist)) return false;
            return true;
        }
        default:
            return a == b;
    }
}

bool sameError(const platform::Error& a, const platform::Error& b) {
    return a.domain == b.domain && a.code == b.code && a.localizedDescription() == b.localizedDescription() &&
           a.userInfo == b.userInfo;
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
    Error libplistError;
    const std::optional<Value> libplistValue = detail::readBinaryPropertyListWithLibplist(bytes, &libplistError);
    if (value.has_value() != libplistValue.has_value()) __builtin_trap();
    if (!value) {
        if (!error.is(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt)) __builtin_trap();
        if (!sameError(error, libplistError)) __builtin_trap();
        return 0;
    }
    if (!same(*value, *libplistValue, true)) __builtin_trap();
    if (const std::optional<Data> written = PropertyList::write(*value, PropertyListFormat::Binary)) {
        const std::optional<Value> again = PropertyList::read(*written);
        if (!again) __builtin_trap();
        if (!fuzzcheck::same(*again, *value, {.dates = fuzzcheck::Dates::Microseconds})) __builtin_trap();
        // Writing what was read back gives the same bytes (equal data values
        // aside, see SameValue.h).
        const std::optional<Data> rewritten = PropertyList::write(*again, PropertyListFormat::Binary);
        if (!rewritten) __builtin_trap();
        if (!fuzzcheck::holdsEqualData(*value) && *rewritten != *written) __builtin_trap();
    }
    return 0;
}
