// Random JSON documents for checking the Finch JSON codec against another
// reader: the same seed gives the same documents on every machine (the
// generator uses its own 64-bit generator and no library distribution).
//
// Every document is an array or an object nested a few levels, valid for the
// Finch decoder without options and for any reader of standard JSON, with
// texts that exercise the string rules (every short escape, "\u" escapes of
// control characters, of other characters and of surrogate pairs, raw UTF-8
// of two, three and four bytes, the occasional text longer than the decoder's
// token buffer on the stack), integers at the signed and unsigned 64-bit
// limits, doubles with and without exponents, -0.0 in its several spellings,
// white space of every kind between tokens, repeated keys and values (which
// the decoder's value cache shares) and now and then an array longer than
// the decoder's object stack on the stack.
//
// What the document never holds, because the Finch decoder refuses it: a
// "\u0000" escape, non-characters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF), lone
// surrogates, raw control characters in texts, doubles outside the normal
// range (they fail as out of range) and top-level scalars.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fnsdkjctest {

class JCDocumentGenerator {
public:
    explicit JCDocumentGenerator(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}

    // The next document.
    std::string document() {
        std::string out;
        space(out);
        if (chance(50)) {
            array(out, 0);
        } else {
            object(out, 0);
        }
        space(out);
        return out;
    }

    // An array of `count` doubles spelled the hard ways: any finite double,
    // subnormals included, with 1 to 25 significant digits (fewer than its
    // shortest exact text, and more: the reader must round them), and texts
    // within 10^-60 of the midpoint between two neighbouring doubles, where
    // only correct rounding picks the right one.
    std::string doubles(size_t count) {
        std::string out = "[";
        for (size_t i = 0; i < count; ++i) {
            if (i) out += ',';
            uint64_t bits = next();
            const uint64_t exponent = chance(10) ? 0 : 1 + below(2046);  // subnormals now and then
            bits = (bits & 0x800FFFFFFFFFFFFFull) | (exponent << 52);
            if ((bits & 0x7FFFFFFFFFFFFFFFull) == 0) bits |= 1;  // never zero: its spellings are elsewhere
            double d;
            __builtin_memcpy(&d, &bits, sizeof d);
            char text[96];
            if (chance(30)) {
                // Near the midpoint between d and its neighbour away from zero.
                const double neighbour = __builtin_nextafter(d, d < 0 ? -__builtin_inf() : __builtin_inf());
                if (__builtin_isinf(neighbour)) {
                    std::snprintf(text, sizeof text, "%.17g", d);
                } else {
                    const long double midpoint = (static_cast<long double>(d) + neighbour) / 2;
                    std::snprintf(text, sizeof text, "%.60Le", midpoint);
                }
            } else {
                std::snprintf(text, sizeof text, "%.*e", int(below(25)), d);
            }
            out += text;
        }
        return out + "]";
    }

private:
    static constexpr int kMaximumDepth = 5;

    // splitmix64: small, fast and the same everywhere.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    bool chance(int percent) { return below(100) < uint64_t(percent); }
    template <class T, size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

    void space(std::string& out) {
        static const char* const kSpaces[] = {"", "", "", "", " ", "  ", "\t", "\n", "\r\n", "\r", " \n\t ", "\r\n  "};
        out += pick(kSpaces);
    }

    void value(std::string& out, int depth) {
        const uint64_t kind = below(depth >= kMaximumDepth ? 70 : 100);
        if (kind < 25) {
            string(out);
        } else if (kind < 40) {
            integer(out);
        } else if (kind < 55) {
            real(out);
        } else if (kind < 60) {
            out += pick({"true", "false"});
        } else if (kind < 63) {
            out += "null";
        } else if (kind < 70) {
            // A value met before: the value cache hands out the object it keeps.
            out += pick({"\"ok\"", "\"shop\"", "0", "1", "-1", "2.5", "\"\\u00e9t\\u00e9\"", "\"caf\xC3\xA9\""});
        } else if (kind < 85) {
            array(out, depth + 1);
        } else {
            object(out, depth + 1);
        }
    }

    void array(std::string& out, int depth) {
        out += '[';
        // Now and then more values than the object stack holds on the stack.
        const uint64_t count = chance(1) ? 1100 + below(200) : below(9);
        for (uint64_t i = 0; i < count; ++i) {
            if (i) out += ',';
            space(out);
            if (count > 16) {
                integer(out);
            } else {
                value(out, depth);
            }
            space(out);
        }
        if (count == 0) space(out);
        out += ']';
    }

    void object(std::string& out, int depth) {
        out += '{';
        const uint64_t count = below(9);
        std::vector<std::string> keys;
        for (uint64_t i = 0; i < count; ++i) {
            if (i) out += ',';
            space(out);
            std::string key;
            if (!keys.empty() && chance(8)) {
                key = keys[below(keys.size())];  // the same key again: the last value wins
            } else if (chance(50)) {
                key = pick({"\"id\"", "\"name\"", "\"text\"", "\"url\"", "\"count\"", "\"user\"", "\"a\"", "\"\""});
            } else {
                string(key);
            }
            keys.push_back(key);
            out += key;
            space(out);
            out += ':';
            space(out);
            value(out, depth);
            space(out);
        }
        if (count == 0) space(out);
        out += '}';
    }

    // A code point that may stand in a text: no surrogate, no non-character.
    uint32_t codePoint(uint32_t low, uint32_t high) {
        for (;;) {
            const uint32_t c = low + uint32_t(below(uint64_t(high - low) + 1));
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            if (c >= 0xFDD0 && c <= 0xFDEF) continue;
            if ((c & 0xFFFE) == 0xFFFE) continue;
            return c;
        }
    }

    static void utf8(std::string& out, uint32_t c) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    // "\u" and four hex digits, in upper or lower case.
    void escape(std::string& out, uint32_t unit) {
        char hex[8];
        std::snprintf(hex, sizeof hex, chance(50) ? "%04x" : "%04X", unsigned(unit));
        out += "\\u";
        out += hex;
    }

    void string(std::string& out) {
        out += '"';
        // Mostly short texts; now and then one longer than the 2048-byte token buffer.
        const uint64_t pieces = chance(2) ? 400 + below(400) : below(7);
        for (uint64_t i = 0; i < pieces; ++i) {
            switch (below(10)) {
                case 0:
                case 1:
                case 2: {
                    // Printable ASCII (no quote, no backslash), DEL included.
                    static const char kPlain[] =
                        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !#$%&'()*+,-./:;<=>?@[]^_`{|}~\x7f";
                    const uint64_t n = 1 + below(8);
                    for (uint64_t k = 0; k < n; ++k) out += kPlain[below(sizeof kPlain - 1)];
                    break;
                }
                case 3:
                    out += pick({"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"});
                    break;
                case 4:
                    escape(out, uint32_t(1 + below(0x1F)));  // a control character (never U+0000)
                    break;
                case 5:
                    escape(out, codePoint(0x20, 0xFFFD));
                    break;
                case 6: {
                    // A surrogate pair for a character beyond the first plane.
                    const uint32_t c = codePoint(0x10000, 0x10FFFD);
                    escape(out, 0xD800 + ((c - 0x10000) >> 10));
                    escape(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
                    break;
                }
                case 7:
                    utf8(out, codePoint(0x80, 0x7FF));
                    break;
                case 8:
                    utf8(out, codePoint(0x800, 0xFFFD));
                    break;
                default:
                    utf8(out, codePoint(0x10000, 0x10FFFD));
                    break;
            }
        }
        out += '"';
    }

    void integer(std::string& out) {
        char text[32];
        switch (below(8)) {
            case 0:
                out += pick({"9223372036854775807", "-9223372036854775808", "18446744073709551615",
                             "9223372036854775808", "0", "-1", "4294967296", "-4294967297"});
                return;
            case 1:
                std::snprintf(text, sizeof text, "%" PRIu64, uint64_t(0x8000000000000000ull | next()));  // above INT64_MAX
                break;
            case 2:
                std::snprintf(text, sizeof text, "%" PRId64, int64_t(next()));
                break;
            default:
                std::snprintf(text, sizeof text, "%" PRId64, int64_t(below(2000)) - 1000);
                break;
        }
        out += text;
    }

    void real(std::string& out) {
        switch (below(6)) {
            case 0:
                // Negative zero in its several spellings ("-0" alone is a double too).
                out += pick({"-0.0", "-0", "-0e0", "-0E+3", "-0.000e-7", "0.0", "0e0", "1.7976931348623157e308",
                             "2.2250738585072014e-308", "-1.7976931348623157E+308", "1e-300", "1E300"});
                return;
            case 1: {
                // Any normal double, as the shortest exact text would not always be: 17 digits.
                uint64_t bits = next();
                const uint64_t exponent = 1 + below(2046);
                bits = (bits & 0x800FFFFFFFFFFFFFull) | (exponent << 52);
                double d;
                static_assert(sizeof d == sizeof bits);
                __builtin_memcpy(&d, &bits, sizeof d);
                char text[40];
                std::snprintf(text, sizeof text, "%.17g", d);
                out += text;
                // "%.17g" writes integral values without a point: keep them doubles in the text.
                if (!std::strpbrk(text, ".e")) out += ".0";
                return;
            }
            default: {
                // A sign, digits, a fraction, an exponent: decimal texts the
                // two readers must round alike, within the normal range.
                if (chance(30)) out += '-';
                if (chance(30)) {
                    out += '0';
                } else {
                    out += char('1' + below(9));
                    for (uint64_t n = below(6); n; --n) out += char('0' + below(10));
                }
                const bool fraction = chance(70);
                if (fraction) {
                    out += '.';
                    for (uint64_t n = 1 + below(17); n; --n) out += char('0' + below(10));
                }
                if (!fraction || chance(50)) {
                    out += pick({"e", "E"});
                    out += pick({"", "+", "-"});
                    const uint64_t exponent = below(281);
                    if (chance(10)) out += '0';  // a leading zero in the exponent is allowed
                    out += std::to_string(exponent);
                }
                return;
            }
        }
    }

    uint64_t state_;
};

}  // namespace fnsdkjctest
