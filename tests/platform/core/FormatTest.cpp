/*
 * Checks stringWithFormat against literal expected text. Each test builds a table of finished
 * strings paired with the text wanted, and a shared helper compares them row by row, naming a
 * failing row by its zero-based index in that table. The tables cover printf conversions, the
 * object conversion %@, flags and positions, integer widths, and arguments that do not suit their
 * conversion. All rows are formatted while the table is being built, before the first comparison
 * runs.
 */
#include "platform/core/Format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "platform/core/Error.h"

using namespace platform;

namespace {

// Has no base class and no conversion to Value, so %@ can print it only through description(),
// whether it is passed directly or in a shared_ptr.
struct Described {
    std::string description() const { return "<Described>"; }
};

// Uses the C library's own %p text, so expectations follow the platform. The null row expects a
// literal 0x0 instead, because libraries differ there: glibc prints (nil).
std::string pointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

struct Case {
    std::string got;
    std::string want;
};

void check(const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

}  // namespace

// Five percent signs before @ are two escaped signs and then %@, so "x" gives %%x. A precision on
// an integer is a minimum digit count (%.4d), and %02hhx keeps only the low byte of 0x1ff, giving
// ff.
TEST(Format, TheClientsFormats) {
    const std::string phone = "13800000000";
    const std::optional<std::string> nothing;
    check({
        {stringWithFormat("%@('%@')", "callback", "{\"a\":1}"), "callback('{\"a\":1}')"},
        {stringWithFormat("Request failed: %@ (%ld)", "Not Found", 404L), "Request failed: Not Found (404)"},
        {stringWithFormat("phoneNum=%@&password=%@&ver=%@", phone, nothing, Value("1.0")),
         "phoneNum=13800000000&password=(null)&ver=1.0"},
        {stringWithFormat("Boundary+%08X%08X", 0xABCDu, 0x12345678u), "Boundary+0000ABCD12345678"},
        {stringWithFormat("%02x%02x", 10, 255), "0aff"},
        {stringWithFormat("%02X:%02X", 0xA, 0xB), "0A:0B"},
        {stringWithFormat("%@;q=%0.1g", "en", 0.9f), "en;q=0.9"},
        {stringWithFormat("%.fx%.f", 640.0, 1136.4), "640x1136"},
        {stringWithFormat("%.4d-%.2d-%.2d:%.3d", 2015, 6, 1, 7), "2015-06-01:007"},
        {stringWithFormat("%@%@%qi%@", "k", "v", int64_t(1) << 40, "g"), "kv1099511627776g"},
        {stringWithFormat("%zu %zd %lu %llu %lld", size_t(7), ptrdiff_t(-7), 8UL, 9ULL, -10LL), "7 -7 8 9 -10"},
        {stringWithFormat("%02hhx%02hhx", 0x1ff, 0x0a), "ff0a"},
        {stringWithFormat("[%s(%5d)] - ", "12:00", 42), "[12:00(   42)] - "},
        {stringWithFormat("plugkit&cli%%%%%@", "x"), "plugkit&cli%%x"},
        {stringWithFormat("%.17g", 0.1), "0.10000000000000001"},
        {stringWithFormat("%040x", 255u), std::string(38, '0') + "ff"},
        {stringWithFormat("%c%c %s", 'W', '-', "ok"), "W- ok"},
        {stringWithFormat("%#ld %i %u %o %E", 5L, -3, 3u, 8, 1.5), "5 -3 3 10 1.500000E+00"},
    });
}

// Rows compared with description() check that %@ takes that route, not how the text looks. The
// dictionary row pins the key order too: url comes before user_id because r sorts before s.
TEST(Format, ObjectsAndPointers) {
    Described d;
    auto shared = std::make_shared<Described>();
    std::shared_ptr<Described> none;
    const Value dict = Value::dictionary({{"a", 1}, {"b", Value::array({"x y"})}});
    const Error error = Error::make("Domain", 7, "Broken");
    const int local = 0;
    check({
        {stringWithFormat("%@", dict), dict.description()},
        {stringWithFormat("%@", &dict), dict.description()},
        {stringWithFormat("%@|%@", static_cast<const Value*>(nullptr), std::optional<Value>()), "(null)|(null)"},
        {stringWithFormat("%@", Value(Data{1, 2, 3, 4, 5})), "<01020304 05>"},
        // Only ASCII letters and digits go unquoted in a container.
        {stringWithFormat("%@", Value::dictionary({{"id", "com.tovaran.app"},
                                                    {"user_id", "abc123"},
                                                    {"url", "//x"},
                                                    {"n", 2.5}})),
         "{\n    id = \"com.tovaran.app\";\n    n = 2.5;\n    url = \"//x\";\n    \"user_id\" = abc123;\n}"},
        {stringWithFormat("%@ %@ %@", Value(true), 2.5, -4), "1 2.5 -4"},
        {stringWithFormat("%@", error), error.description()},
        {stringWithFormat("%@ %@ %@", d, shared, none), "<Described> <Described> (null)"},
        {stringWithFormat("<%@: %p>", "RLHTTPClient", shared), "<RLHTTPClient: " + pointerText(shared.get()) + ">"},
        {stringWithFormat("%p %p", &local, nullptr), pointerText(&local) + " 0x0"},
        {stringWithFormat("%s|%s", static_cast<const char*>(nullptr), std::string("s")), "(null)|s"},
    });
}

// A star takes its width or precision from the arguments before the value, so 4, 7 prints 7 in
// four columns. U+1F600 needs two UTF-16 units, so a precision of 1 prints nothing rather than
// half a pair.
TEST(Format, FlagsWidthPrecisionAndPositions) {
    check({
        {stringWithFormat("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42), "   42|42   |-0042|+42| 42"},
        {stringWithFormat("%#x %#o %X", 255, 8, 0xbeefu), "0xff 010 BEEF"},
        {stringWithFormat("%8.3f|%-8.2e|%g", 3.14159, 31415.9, 0.0001), "   3.142|3.14e+04|0.0001"},
        {stringWithFormat("%*d|%-*d|%.*f", 4, 7, 3, 7, 2, 1.005), "   7|7  |1.00"},
        {stringWithFormat("%2$@ %1$@ %2$@", "a", "b"), "b a b"},
        {stringWithFormat("%1$d-%1$x", 255), "255-ff"},
        {stringWithFormat("%6@|%-6@|%.2@", "ab", "ab", "abcdef"), "    ab|ab    |ab"},
        // Text widths count UTF-16 units.
        {stringWithFormat("%-3@|%.1@|", "\u4e2d", "\U0001F600"), "\u4e2d  ||"},
        {stringWithFormat("%C%C", 0x4e2d, 0x41), "\u4e2dA"},
        {stringWithFormat("%c", 0xe9), "\u00e9"},
        {stringWithFormat("100%%"), "100%"},
    });
}

// The modifier, not the argument's type, sets the width: 5000000000 - 4294967296 leaves 705032704
// for %d, and 65537 - 65536 leaves 1 for %hd.
TEST(Format, IntegerWidthFollowsTheLengthModifier) {
    const int64_t big = 5000000000;  // above 32 bits
    check({
        {stringWithFormat("%d", big), "705032704"},
        {stringWithFormat("%ld %lld %qi %zd", big, big, big, big), "5000000000 5000000000 5000000000 5000000000"},
        {stringWithFormat("%u", -1), "4294967295"},
        {stringWithFormat("%lu", -1L), "18446744073709551615"},
        {stringWithFormat("%x", -1), "ffffffff"},
        {stringWithFormat("%hd %hhd", 65537, 255), "1 -1"},
        {stringWithFormat("%d %d", true, uint64_t(UINT64_MAX)), "1 -1"},
        {stringWithFormat("%llu", UINT64_MAX), "18446744073709551615"},
    });
}

// Missing arguments print as null or zero. %n prints nothing but still uses up its argument, so
// the %@ after it gets "x".
TEST(Format, MismatchesPrintSensibly) {
    check({
        {stringWithFormat("%d", "text"), "text"},
        {stringWithFormat("%f", Value("2.5")), "2.5"},
        {stringWithFormat("%d|%ld", Value(7), Value(2.9)), "7|2"},
        {stringWithFormat("%f", 3), "3.000000"},
        {stringWithFormat("%d", 3.9), "3"},
        {stringWithFormat("%d", 1e300), "-1"},
        {stringWithFormat("%ld", std::nan("")), "0"},
        {stringWithFormat("%s", 12), "12"},
        {stringWithFormat("%c", "xy"), "xy"},
        {stringWithFormat("%p", "text"), "0x0"},
        {stringWithFormat("%@ %d %s %p|", "only"), "only 0 (null) 0x0|"},
        {stringWithFormat("%3$@", "a"), "(null)"},
        {stringWithFormat("a%kb%"), "a%kb"},
        {stringWithFormat("%n%@", 1, "x"), "x"},
        {stringWithFormat("%", "x"), ""},
        {stringWithFormat("%0$@", "x"), "%0$@"},
    });
    // Absurd widths are cut down rather than filling memory.
    EXPECT_LE(stringWithFormat("%999999999999d", 1).size(), 10001u);
    // The bound is slightly larger here to leave room for the digit and point before the decimals.
    EXPECT_LE(stringWithFormat("%.999999999f", 1.0).size(), 10010u);
    // A negative star width means left-justify by its magnitude, and the magnitude of INT32_MIN
    // does not fit in 32 bits.
    EXPECT_LE(stringWithFormat("%*d", INT32_MIN, 1).size(), 10001u);
}
