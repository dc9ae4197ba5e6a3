// How a double written with the C format "%.17g" reads back: an integral
// value spelled without a point or an exponent ("1", "10000000000000000")
// comes back as an integer; "-0" stays a double for a reader that keeps the
// sign of zero.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport {

// Whether "%.17g" writes `d` as an integer; `text` gets what it writes.
inline bool writtenAsInteger(double d, std::string* text) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", d);
    *text = buffer;
    return !std::strpbrk(buffer, ".en") && *text != "-0";
}

}  // namespace testsupport
