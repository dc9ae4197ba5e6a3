/*
 * Expands printf-style formats, including "%@" and numbered arguments, over a span of typed
 * FormatArg values. The main loop copies literal text, parses each directive into flags, width,
 * precision, length and conversion, picks its argument and hands both to appendConversion. There
 * the argument's own kind decides how it is read: it is coerced to an integer or a double and
 * given to snprintf, or printed as text when it isn't a number. Since the format never dictates
 * how memory is read, a mismatched or absent argument changes the output only.
 */
#include "platform/core/Format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/core/Text.h"

namespace platform {

namespace {

// Width and precision beyond this are cut down to it, so that no format can
// ask for gigabytes of padding.
constexpr int kMaxFieldWidth = 10000;

// Decides how far an integer is narrowed before printing: Char to 8 bits, Short to 16, None to 32;
// the others keep 64.
enum class Length { None, Char, Short, Long, LongLong, LongDouble };

// One parsed "%" directive. A width or precision of -1 means none was given, which differs from 0:
// a precision of 0 cuts a text to nothing.
struct Directive {
    std::string flags;
    int width = -1;
    int precision = -1;
    Length length = Length::None;
    char conversion = 0;
    bool leftAlign() const { return flags.find('-') != std::string::npos; }
};

// The kind is tested first, so value() is read only from an argument that holds a Value.
bool isNumericValue(const FormatArg& a) { return a.kind() == FormatArg::Kind::Value && a.value().isNumber(); }

// The text "%@" prints for an argument.
std::string objectText(const FormatArg& a) {
    char buf[32];
    switch (a.kind()) {
        case FormatArg::Kind::Null: return "(null)";
        // Numbers go through Value, so "%@" prints a plain number just as it prints the same
        // number held in a Value.
        case FormatArg::Kind::Signed: return Value(static_cast<long long>(a.signedValue())).description();
        case FormatArg::Kind::Unsigned:
            return Value(static_cast<unsigned long long>(a.unsignedValue())).description();
        case FormatArg::Kind::Real: return Value(a.realValue()).description();
        case FormatArg::Kind::Text:
        case FormatArg::Kind::Object: return a.text();
        case FormatArg::Kind::Value: return a.value().description();
        case FormatArg::Kind::Pointer:
            std::snprintf(buf, sizeof buf, "%p", a.pointer());
            return buf;
    }
    return {};
}

// The argument as a 64-bit integer pattern; false when it is a text, to be
// printed as such.
bool integerBits(const FormatArg& a, uint64_t& bits) {
    switch (a.kind()) {
        case FormatArg::Kind::Null: bits = 0; return true;
        case FormatArg::Kind::Signed: bits = uint64_t(a.signedValue()); return true;
        case FormatArg::Kind::Unsigned: bits = a.unsignedValue(); return true;
        // Converting an out-of-range double to an integer is undefined in C++, so the limits are
        // handled first: NaN gives 0, 1e300 gives INT64_MAX, and 3.9 is cut to 3. The literal in
        // the upper test rounds to 2^63 as a double, so that value is caught too.
        case FormatArg::Kind::Real: {
            const double d = a.realValue();
            if (std::isnan(d)) bits = 0;
            else if (d >= 9223372036854775807.0) bits = uint64_t(INT64_MAX);
            else if (d <= -9223372036854775808.0) bits = uint64_t(INT64_MIN);
            else bits = uint64_t(int64_t(d));
            return true;
        }
        case FormatArg::Kind::Pointer:
        case FormatArg::Kind::Object: bits = uint64_t(reinterpret_cast<uintptr_t>(a.pointer())); return true;
        case FormatArg::Kind::Value:
            if (!isNumericValue(a)) return false;
            // Unsigned numbers are read in their own type, so those above INT64_MAX keep their
            // bits.
            if (a.value().type() == Value::Type::UnsignedInteger) bits = a.value().unsignedIntegerValue();
            else bits = uint64_t(a.value().integerValue());
            return true;
        case FormatArg::Kind::Text: return false;
    }
    return false;
}

// The counterpart of integerBits for floating-point conversions, with the same contract: false
// means the argument is to be printed as text.
bool realValue(const FormatArg& a, double& d) {
    switch (a.kind()) {
        case FormatArg::Kind::Null: d = 0; return true;
        case FormatArg::Kind::Signed: d = double(a.signedValue()); return true;
        case FormatArg::Kind::Unsigned: d = double(a.unsignedValue()); return true;
        case FormatArg::Kind::Real: d = a.realValue(); return true;
        case FormatArg::Kind::Value:
            if (!isNumericValue(a)) return false;
            d = a.value().doubleValue();
            return true;
        case FormatArg::Kind::Pointer:
        case FormatArg::Kind::Object: d = double(reinterpret_cast<uintptr_t>(a.pointer())); return true;
        case FormatArg::Kind::Text: return false;
    }
    return false;
}

// Pads or cuts a text by the field's width and precision, in UTF-16 units.
void appendText(std::string& out, std::string_view text, const Directive& directive) {
    std::string cut(text);
    // The precision counts UTF-16 units but the text is UTF-8, so the cut is mapped to a byte
    // offset: "%.3@" with "héllo" keeps "hél", 3 units in 4 bytes.
    if (directive.precision >= 0 && utf16Length(text) > size_t(directive.precision))
        cut = std::string(text.substr(0, utf8OffsetOfUTF16Index(text, size_t(directive.precision))));
    const size_t len = utf16Length(cut);
    // Padding is always spaces, and of the flags only "-" matters here: "%-6s" with "abc" gives
    // "abc" and three spaces.
    const size_t pad = directive.width > 0 && size_t(directive.width) > len ? size_t(directive.width) - len : 0;
    if (!directive.leftAlign()) out.append(pad, ' ');
    out += cut;
    if (directive.leftAlign()) out.append(pad, ' ');
}

// printf itself for one numeric conversion, with the directive's flags, width and
// precision.
template <class T>
void appendPrintf(std::string& out, const Directive& directive, const char* lengthModifier, char conversion, T value) {
    // The directive is rebuilt for snprintf from its parsed parts, with the caller's length
    // modifier in place of the one in the format: "%05d" becomes "%05lld".
    std::string f = "%" + directive.flags;
    if (directive.width >= 0) f += std::to_string(directive.width);
    if (directive.precision >= 0) f += "." + std::to_string(directive.precision);
    f += lengthModifier;
    f += conversion;
    // The first call only measures. Its result leaves out the terminating zero, hence the extra
    // byte in buf and the resize after the second call. Nothing is appended on failure or for
    // empty output, such as "%.0d" with 0.
    const int n = std::snprintf(nullptr, 0, f.c_str(), value);
    if (n <= 0) return;
    std::string buf(size_t(n) + 1, '\0');
    std::snprintf(buf.data(), buf.size(), f.c_str(), value);
    buf.resize(size_t(n));
    out += buf;
}

// Arguments arrive as 64 bits, so narrowing must happen here to match C's types: 300 under "%hhu"
// prints 44.
uint64_t truncateUnsigned(uint64_t bits, Length length) {
    switch (length) {
        case Length::Char: return uint8_t(bits);
        case Length::Short: return uint16_t(bits);
        case Length::None: return uint32_t(bits);
        default: return bits;
    }
}

// Cuts first, then reinterprets the sign: 200 under "%hhd" prints -56, and 4294967295 under "%d"
// prints -1.
int64_t truncateSigned(uint64_t bits, Length length) {
    switch (length) {
        case Length::Char: return int8_t(uint8_t(bits));
        case Length::Short: return int16_t(uint16_t(bits));
        case Length::None: return int32_t(uint32_t(bits));
        default: return int64_t(bits);
    }
}

void appendConversion(std::string& out, const Directive& directive, const FormatArg& arg) {
    const char c = directive.conversion;
    switch (c) {
        case '@':
            appendText(out, objectText(arg), directive);
            return;
        case 's':
        case 'S':
            appendText(out, objectText(arg), directive);
            return;
        case 'c':
        case 'C': {
            uint64_t bits;
            // A text argument is printed whole, not just its first character.
            if (!integerBits(arg, bits)) {
                appendText(out, objectText(arg), directive);
                return;
            }
            // %c is a byte of the legacy 8-bit set (Latin-1 here), %C a UTF-16 unit.
            const char32_t cp = c == 'c' ? char32_t(uint8_t(bits)) : char32_t(uint16_t(bits));
            std::string ch;
            // Code 0 adds no character, so no zero byte enters the output; a width still pads.
            if (cp != 0) appendUTF8(ch, cp);
            appendText(out, ch, directive);
            return;
        }
        case 'p': {
            uint64_t bits = 0;
            // Values and texts have no address to show and print as "0x0".
            if (arg.kind() == FormatArg::Kind::Value || arg.kind() == FormatArg::Kind::Text ||
                !integerBits(arg, bits))
                bits = 0;
            Directive s = directive;
            // The precision is dropped because appendText would cut digits off the address.
            s.precision = -1;
            std::string text = "0x";
            char buf[24];
            std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(bits));
            text += buf;
            appendText(out, text, s);
            return;
        }
        case 'd':
        case 'i': {
            uint64_t bits;
            // A text under a numeric conversion prints as it is, with width and precision applied
            // in the text manner: "%.2d" with "abc" gives "ab".
            if (!integerBits(arg, bits)) return appendText(out, objectText(arg), directive);
            // The value is narrowed first and then always passed as long long, so the "ll"
            // modifier matches it whatever length the format asked for.
            appendPrintf(out, directive, "ll", 'd', static_cast<long long>(truncateSigned(bits, directive.length)));
            return;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t bits;
            if (!integerBits(arg, bits)) return appendText(out, objectText(arg), directive);
            appendPrintf(out, directive, "ll", c, static_cast<unsigned long long>(truncateUnsigned(bits, directive.length)));
            return;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            double d;
            if (!realValue(arg, d)) return appendText(out, objectText(arg), directive);
            // The modifier is empty because the value is always a double; an "L" in the format has
            // no effect.
            appendPrintf(out, directive, "", c, d);
            return;
        }
        default: return;
    }
}

// Includes "D", "U", "O" and "n", which formatWithArguments deals with before appendConversion is
// called.
bool isConversion(char c) {
    return std::string_view("@dDiuUxXoOcCsSpfFeEgGaAn").find(c) != std::string_view::npos;
}

}  // namespace

std::string formatWithArguments(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    // Advanced only by unnumbered arguments, including those taken for "*"; a numbered one leaves
    // it alone.
    size_t nextArg = 0;
    const FormatArg missing;
    // An index past the end yields the default-constructed argument, so a format asking for too
    // many arguments never reads outside the span.
    auto argAt = [&](size_t index) -> const FormatArg& { return index < args.size() ? args[index] : missing; };
    // Reads a decimal number at format[i]; cut down to kMaxFieldWidth.
    auto readNumber = [&](size_t& i) {
        long long n = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            // The limit is applied at each digit, so a long run of digits can't overflow n.
            n = std::min<long long>(n * 10 + (format[i] - '0'), kMaxFieldWidth);
            ++i;
        }
        return int(n);
    };
    // An int from the arguments, for "*" width and precision.
    auto intArgument = [&](size_t index) {
        uint64_t bits = 0;
        if (!integerBits(argAt(index), bits)) bits = 0;
        const int64_t v = int32_t(uint32_t(bits));
        return int(std::clamp<int64_t>(v, -kMaxFieldWidth, kMaxFieldWidth));
    };
    // "n$" at format[i]: the argument index it names, advancing past it.
    auto readPosition = [&](size_t& i) -> std::optional<size_t> {
        // Works on a copy of i, since the digits may turn out to be flags or a width. In "%2$s" it
        // answers index 1 and moves past "$"; in "%05d" no "$" follows, so i stays put and the
        // digits are read again as flag "0" and width 5.
        size_t j = i;
        const int n = readNumber(j);
        if (j > i && j < format.size() && format[j] == '$' && n > 0) {
            i = j + 1;
            return size_t(n - 1);
        }
        return std::nullopt;
    };

    for (size_t i = 0; i < format.size();) {
        const size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, percent - i));
        i = percent + 1;
        if (i >= format.size()) break;  // a lone "%" at the end prints nothing
        if (format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Directive directive;
        const std::optional<size_t> position = readPosition(i);
        while (i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos)
            directive.flags += format[i++];
        if (i < format.size() && format[i] == '*') {
            ++i;
            const std::optional<size_t> p = readPosition(i);
            directive.width = intArgument(p ? *p : nextArg++);
            // As in C, a negative "*" width means left alignment: -8 becomes the flag "-" with
            // width 8. The clamp in intArgument makes the negation free of overflow.
            if (directive.width < 0) directive.flags += '-', directive.width = -directive.width;
        } else if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            directive.width = readNumber(i);
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (i < format.size() && format[i] == '*') {
                ++i;
                const std::optional<size_t> p = readPosition(i);
                directive.precision = intArgument(p ? *p : nextArg++);
                // A negative "*" precision counts as none given, as in C.
                if (directive.precision < 0) directive.precision = -1;
            } else {
                // A "." without digits reads as 0, so "%.f" with 2.7 prints "3".
                directive.precision = readNumber(i);
            }
        }
        while (i < format.size()) {
            const char m = format[i];
            // A second "h" narrows Short to Char, and below a second "l" turns Long into LongLong,
            // so the loop takes one letter at a time.
            if (m == 'h') directive.length = directive.length == Length::Short ? Length::Char : Length::Short;
            else if (m == 'l') directive.length = directive.length == Length::Long ? Length::LongLong : Length::Long;
            else if (m == 'q' || m == 'j' || m == 'z' || m == 't') directive.length = Length::LongLong;
            else if (m == 'L') directive.length = Length::LongDouble;
            else break;
            ++i;
        }
        // The offending character isn't consumed: for "%5y" this copies "%5", and the next pass
        // copies "y" as ordinary text.
        if (i >= format.size() || !isConversion(format[i])) {
            // Not a conversion: copied as written.
            out.append(format.substr(percent, i - percent));
            continue;
        }
        directive.conversion = format[i++];
        // The old upper-case long forms.
        if (directive.conversion == 'D' || directive.conversion == 'U' || directive.conversion == 'O') {
            directive.conversion = char(directive.conversion - 'A' + 'a');
            // Long keeps 64 bits, so "%D" prints what "%ld" does.
            directive.length = Length::Long;
        }
        // The value is taken after any "*" arguments, as in C: "%*.*f" with 8, 2 and 3.14159 uses
        // them in that order and prints "3.14" padded to 8.
        const FormatArg& arg = argAt(position ? *position : nextArg++);
        // "%n" stores nothing and prints nothing, but its argument has been taken, so the
        // following directives still meet their own.
        if (directive.conversion == 'n') continue;
        appendConversion(out, directive, arg);
    }
    return out;
}

}  // namespace platform
