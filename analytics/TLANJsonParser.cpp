/*
 * Reads JSON text by recursive descent, with one cursor, c_, moving up to end_. objectWithString
 * runs fragmentWithString and then insists on a container; below them scanValue picks a scan by
 * the first character, and the container scans call it again for their contents. Finished children
 * wait on the shared stacks elements_ and members_ until their container closes. A failing scan
 * records an error and returns false, and callers may add their own on the way out, so the trace
 * runs from the cause outwards.
 */
#include "analytics/TLANJsonParser.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "analytics/internal/TLANHelpers.h"
#include "platform/core/Text.h"

namespace analytics {

namespace {

// Built once: the bytes that end a run of plain string bytes (double quote,
// backslash and the control characters, NUL included), and white space (the
// C library's space class in the ASCII range).
struct Tables {
    // Both tables are indexed by the byte as uint8_t; a plain char may be signed, and bytes from
    // 0x80 up would then give a negative index.
    bool stop[256] = {};
    bool space[256] = {};
    Tables() {
        stop[uint8_t('"')] = stop[uint8_t('\\')] = true;
        for (int b = 0; b < 0x20; ++b) stop[b] = true;
        for (char ch : {' ', '\t', '\n', '\v', '\f', '\r'}) space[uint8_t(ch)] = true;
    }
};
const Tables kTables;

// The format must take exactly one unsigned argument; text beyond 63 characters is cut. A raw tab
// is reported as '0x9'.
std::string hexDescription(const char* format, unsigned byte) {
    char text[64];
    std::snprintf(text, sizeof text, format, byte);
    return text;
}

// Whether [p, end) is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool validUtf8(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        // Eight ASCII bytes at a time.
        while (end - p >= 8) {
            // Copied rather than read through a cast pointer, since p need not be aligned. The
            // mask tests the top bit of all eight bytes, so one non-ASCII byte hands over to the
            // byte-wise path.
            uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        size_t n;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII
        // characters.
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            // Below 0xA0 the sequence would be an overlong form of something under U+0800; after
            // 0xED, a second byte above 0x9F would encode a surrogate.
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            // The same idea for four bytes: below 0x90 is overlong for something under U+10000,
            // and after 0xF4 anything above 0x8F passes U+10FFFF.
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The length test must come first, or a sequence cut off by the end would be read past it.
        if (size_t(end - p) < n || p[1] < low || p[1] > high) return false;
        for (size_t i = 2; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n;
    }
    return true;
}

}  // namespace

// A missing text gives code 12, whereas an empty one goes through scanValue and gives code 11.
std::optional<TLANJsonValue> TLANJsonParser::fragmentWithString(std::optional<std::string_view> text) {
    clearErrorTrace();
    if (!text) {
        addErrorWithCode(TLANJsonError::NoInput, "Input was 'nil'");
        return std::nullopt;
    }
    // A failed run returns from inside its containers without counting back down, so the depth has
    // to be reset here.
    depth_ = 0;
    c_ = text->data();
    end_ = c_ + text->size();
    TLANJsonValue value;
    const bool scanned = scanValue(value);
    // scanIsAtEnd also moves c_ over trailing white space, which the atEnd() test on the next line
    // relies on: "1 " succeeds, "1 x" does not.
    if (scanned && !scanIsAtEnd()) addErrorWithCode(TLANJsonError::Garbage, "Garbage after JSON");
    const bool done = scanned && atEnd();
    // The pointers lead into the caller's text, so they are not kept beyond the run. The stacks
    // are cleared because a failure leaves behind the children of containers that never closed.
    c_ = end_ = nullptr;
    elements_.clear();
    members_.clear();
    if (!done) return std::nullopt;
    return value;
}

std::optional<TLANJsonValue> TLANJsonParser::objectWithString(std::optional<std::string_view> text) {
    auto value = fragmentWithString(text);
    // A successful scan leaves no trace, so for "42" this is the only error. A failed scan falls
    // through to the last return with its own trace intact.
    if (value && !value->isDictionary() && !value->isArray()) {
        addErrorWithCode(TLANJsonError::NotContainer, "Valid fragment, but not JSON");
        return std::nullopt;
    }
    return value;
}

// May stop at end_, so callers test atEnd() before they read *c_.
void TLANJsonParser::skipWhitespace() {
    while (c_ != end_ && kTables.space[uint8_t(*c_)]) ++c_;
}

bool TLANJsonParser::scanIsAtEnd() {
    skipWhitespace();
    return atEnd();
}

bool TLANJsonParser::scanValue(TLANJsonValue& out) {
    skipWhitespace();
    if (atEnd()) {
        addErrorWithCode(TLANJsonError::EndOfInput, "Unexpected end of string");
        return false;
    }
    // The leading character is consumed here, so each scanRestOf function starts just after it.
    // scanNumber needs the sign or first digit as part of its text, hence the step back.
    switch (*c_++) {
        case '"':
            return scanStringValue(out);
        case '[':
            return scanRestOfArray(out);
        case '{':
            return scanRestOfDictionary(out);
        case 't':
            return scanRestOfTrue(out);
        case 'f':
            return scanRestOfFalse(out);
        case 'n':
            return scanRestOfNull(out);
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            --c_;
            return scanNumber(out);
        case '+':
            addErrorWithCode(TLANJsonError::Number, "Leading + disallowed in number");
            return false;
        default:
            addErrorWithCode(TLANJsonError::Grammar, "Unrecognised leading character");
            return false;
    }
}

// Leaves c_ where it was on a mismatch. What follows the literal is not looked at: for "truex" the
// value is true, and fragmentWithString reports the "x" as garbage.
bool TLANJsonParser::scanRestOfLiteral(std::string_view rest) {
    if (size_t(end_ - c_) < rest.size() || std::memcmp(c_, rest.data(), rest.size()) != 0) return false;
    c_ += rest.size();
    return true;
}

bool TLANJsonParser::scanRestOfTrue(TLANJsonValue& out) {
    if (!scanRestOfLiteral("rue")) {
        addErrorWithCode(TLANJsonError::Grammar, "Expected 'true'");
        return false;
    }
    out = TLANJsonValue(true);
    return true;
}

bool TLANJsonParser::scanRestOfFalse(TLANJsonValue& out) {
    if (!scanRestOfLiteral("alse")) {
        addErrorWithCode(TLANJsonError::Grammar, "Expected 'false'");
        return false;
    }
    out = TLANJsonValue(false);
    return true;
}

bool TLANJsonParser::scanRestOfNull(TLANJsonValue& out) {
    if (!scanRestOfLiteral("ull")) {
        addErrorWithCode(TLANJsonError::Grammar, "Expected 'null'");
        return false;
    }
    out = TLANJsonValue();
    return true;
}

// The steps below are kept out of the frames of scanValue and the container
// scans, which recurse once per nesting level: the fewer locals these hold,
// the deeper a thread's stack lets a document nest.

bool TLANJsonParser::scanStringValue(TLANJsonValue& out) {
    std::string text;
    if (!scanRestOfString(text)) return false;
    out = TLANJsonValue(std::move(text));
    return true;
}

// Moves the elements from index first to the end into a new array and cuts the stack back to
// first, leaving the elements of enclosing arrays in place.
void TLANJsonParser::closeArray(size_t first, TLANJsonValue& out) {
    const auto begin = elements_.begin() + std::ptrdiff_t(first);
    out = TLANJsonValue(TLANJsonArray(std::make_move_iterator(begin), std::make_move_iterator(elements_.end())));
    elements_.erase(begin, elements_.end());
}

void TLANJsonParser::closeDictionary(size_t first, TLANJsonValue& out) {
    TLANJsonDictionary dictionary;
    dictionary.reserve(members_.size() - first);
    // A later duplicate key replaces the earlier value.
    for (size_t i = first; i < members_.size(); ++i)
        dictionary.setObject(std::move(members_[i].second), std::move(members_[i].first));
    members_.erase(members_.begin() + std::ptrdiff_t(first), members_.end());
    out = TLANJsonValue(std::move(dictionary));
}

// Always returns false, so that the caller can return its result directly.
bool TLANJsonParser::failValueForKey(const std::string& key) {
    addErrorWithCode(TLANJsonError::Grammar, "Object value expected for key: " + key);
    return false;
}

bool TLANJsonParser::scanRestOfArray(TLANJsonValue& out) {
    if (!enterContainer()) return false;
    // Marks where this array's elements begin on the shared stack. In "[1,[2,3],4]" the inner
    // array starts at 1, takes 2 and 3 off again when it closes, and is then pushed as the outer
    // array's second element.
    const size_t first = elements_.size();
    while (!atEnd()) {
        skipWhitespace();
        if (!atEnd() && *c_ == ']') {
            ++c_;
            // Undoes enterContainer; only this successful exit does so, since any failure ends the
            // whole run.
            --depth_;
            closeArray(first, out);
            return true;
        }
        TLANJsonValue item;
        if (!scanValue(item)) {
            // Each enclosing level adds its own error: "[[x]]" leaves three, the unrecognised
            // character first and then one for each array.
            addErrorWithCode(TLANJsonError::Grammar, "Expected value while parsing array");
            return false;
        }
        elements_.push_back(std::move(item));
        // No comma: the next element follows after white space alone.
        skipWhitespace();
        if (!atEnd() && *c_ == ',') {
            ++c_;
            skipWhitespace();
            // Has to be checked here: at the top of the loop the "]" of "[1, ]" would pass for an
            // ordinary close.
            if (!atEnd() && *c_ == ']') {
                addErrorWithCode(TLANJsonError::TrailingComma, "Trailing comma disallowed in array");
                return false;
            }
        }
    }
    // Reached when the text ends before the bracket, as in "[1" or "[1,". For "[ " scanValue meets
    // the end first, and the error above is added to its own.
    addErrorWithCode(TLANJsonError::EndOfInput, "End of input while parsing array");
    return false;
}

bool TLANJsonParser::scanRestOfDictionary(TLANJsonValue& out) {
    if (!enterContainer()) return false;
    const size_t first = members_.size();
    while (!atEnd()) {
        skipWhitespace();
        if (!atEnd() && *c_ == '}') {
            ++c_;
            --depth_;
            closeDictionary(first, out);
            return true;
        }
        std::string key;
        // The comma expression steps over the opening quote, because scanRestOfString expects c_
        // just after it. The end is tested first, so *c_ is not read there; "{ " therefore reports
        // a missing key.
        if (atEnd() || *c_ != '"' || (++c_, !scanRestOfString(key))) {
            addErrorWithCode(TLANJsonError::Grammar, "Object key string expected");
            return false;
        }
        skipWhitespace();
        if (atEnd() || *c_ != ':') {
            addErrorWithCode(TLANJsonError::Grammar, "Expected ':' separating key and value");
            return false;
        }
        ++c_;
        TLANJsonValue value;
        if (!scanValue(value)) {
            // The key is still whole here for the message; it is moved from only once the value
            // has been read.
            return failValueForKey(key);
        }
        members_.emplace_back(TLANJsonValue(std::move(key)), std::move(value));
        // No comma: the next member follows after white space alone.
        skipWhitespace();
        if (!atEnd() && *c_ == ',') {
            ++c_;
            skipWhitespace();
            if (!atEnd() && *c_ == '}') {
                addErrorWithCode(TLANJsonError::TrailingComma, "Trailing comma disallowed in object");
                return false;
            }
        }
    }
    addErrorWithCode(TLANJsonError::EndOfInput, "End of input while parsing object");
    return false;
}

// Expects c_ just after the opening quote and leaves it just after the closing one. The decoded
// text is appended to out, which may hold a partial string after a failure.
bool TLANJsonParser::scanRestOfString(std::string& out) {
    for (;;) {
        // The longest run of plain bytes, appended in one step.
        const char* start = c_;
        while (c_ != end_ && !kTables.stop[uint8_t(*c_)]) ++c_;
        if (c_ != start) {
            // Checking run by run is enough: the bytes that end a run are all ASCII and never
            // occur inside a multi-byte character, so no valid character is split between two
            // runs.
            if (!validUtf8(reinterpret_cast<const unsigned char*>(start), reinterpret_cast<const unsigned char*>(c_))) {
                addErrorWithCode(TLANJsonError::UnicodeEscape, "Broken unicode character");
                return false;
            }
            out.append(start, c_);
        }
        if (atEnd()) break;
        const char ch = *c_;
        if (ch == '"') {
            ++c_;
            return true;
        }
        if (ch != '\\') {
            // A control character, NUL included: the text goes on after it.
            addErrorWithCode(TLANJsonError::ControlCharacter,
                             hexDescription("Unescaped control character '0x%x'", uint8_t(ch)));
            return false;
        }
        ++c_;
        // A backslash as the last byte leaves nothing to read, so it ends in the same error as a
        // missing closing quote.
        if (atEnd()) break;
        const char escape = *c_++;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                out += escape;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                if (!scanUnicodeChar(out)) {
                    addErrorWithCode(TLANJsonError::UnicodeEscape, "Broken unicode character");
                    return false;
                }
                break;
            default:
                addErrorWithCode(TLANJsonError::IllegalEscape,
                                 hexDescription("Illegal escape sequence '0x%x'", uint8_t(escape)));
                return false;
        }
    }
    // Both breaks out of the loop lead here, each for text that ended before the closing quote.
    addErrorWithCode(TLANJsonError::EndOfInput, "Unexpected EOF while parsing string");
    return false;
}

bool TLANJsonParser::scanHexQuad(uint16_t& out) {
    uint16_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // The end of the text becomes -1, which matches no digit range and so fails like any other
        // non-hex character.
        const int ch = atEnd() ? -1 : uint8_t(*c_);
        int digit;
        if (ch >= '0' && ch <= '9') {
            digit = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            digit = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            digit = ch - 'A' + 10;
        } else {
            addErrorWithCode(TLANJsonError::UnicodeEscape, "Missing hex digit in quad");
            return false;
        }
        // Most significant digit first: "00e9" goes 0, 0, 14, 233, which is U+00E9. Four digits
        // fill 16 bits exactly, so nothing overflows.
        value = uint16_t(value * 16 + digit);
        ++c_;
    }
    out = value;
    return true;
}

bool TLANJsonParser::scanUnicodeChar(std::string& out) {
    uint16_t high;
    if (!scanHexQuad(high)) {
        addErrorWithCode(TLANJsonError::UnicodeEscape, "Missing hex quad");
        return false;
    }
    uint32_t character = high;
    // A low surrogate has no meaning without a high one before it.
    if (high >= 0xDC00 && high <= 0xDFFF) {
        addErrorWithCode(TLANJsonError::UnicodeEscape, "Invalid high character in surrogate pair");
        return false;
    }
    if (high >= 0xD800 && high <= 0xDBFF) {
        uint16_t low;
        // The order matters: two bytes must remain before they are compared, and they are skipped
        // before the quad is read. low is set only if scanHexQuad succeeds, and it is not used
        // otherwise.
        if (end_ - c_ < 2 || c_[0] != '\\' || c_[1] != 'u' || (c_ += 2, !scanHexQuad(low))) {
            addErrorWithCode(TLANJsonError::UnicodeEscape, "Missing low character in surrogate pair");
            return false;
        }
        if (low < 0xDC00 || low > 0xDFFF) {
            addErrorWithCode(TLANJsonError::UnicodeEscape, "Invalid low surrogate char");
            return false;
        }
        character = 0x10000 + ((uint32_t(high) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
    }
    platform::appendUTF8(out, char32_t(character));
    return true;
}

bool TLANJsonParser::scanNumber(TLANJsonValue& out) {
    // c_ stands on a "-" or a digit, put back by scanValue, so the first read needs no end test.
    // start keeps the beginning of the text for the conversions below.
    const char* start = c_;
    if (*c_ == '-') ++c_;
    if (!atEnd() && *c_ == '0') {
        ++c_;
        // "0", "0.5" and "0e1" pass, while "01" is refused.
        if (!atEnd() && isDigit(*c_)) {
            addErrorWithCode(TLANJsonError::Number, "Leading 0 disallowed in number");
            return false;
        }
    } else if (!atEnd() && isDigit(*c_)) {
        while (!atEnd() && isDigit(*c_)) ++c_;
    } else {
        addErrorWithCode(TLANJsonError::Number, "No digits after initial minus");
        return false;
    }
    bool plainInteger = true;
    if (!atEnd() && *c_ == '.') {
        ++c_;
        plainInteger = false;
        if (atEnd() || !isDigit(*c_)) {
            addErrorWithCode(TLANJsonError::Number, "No digits after decimal point");
            return false;
        }
        while (!atEnd() && isDigit(*c_)) ++c_;
    }
    if (!atEnd() && (*c_ == 'e' || *c_ == 'E')) {
        ++c_;
        // Any exponent rules out the integer path, even where the value is whole: "1e5" becomes a
        // decimal.
        plainInteger = false;
        if (!atEnd() && (*c_ == '+' || *c_ == '-')) ++c_;
        if (atEnd() || !isDigit(*c_)) {
            addErrorWithCode(TLANJsonError::Number, "No digits after exponent");
            return false;
        }
        while (!atEnd() && isDigit(*c_)) ++c_;
    }
    // Plain integers within the signed range are kept as integers: their
    // decimal text is the same ("-0" reads as 0).
    if (plainInteger) {
        int64_t integer;
        const auto result = std::from_chars(start, c_, integer);
        // from_chars reports an error when the value does not fit, so 9223372036854775808, one
        // above the signed maximum, goes on to the decimal below.
        if (result.ec == std::errc() && result.ptr == c_) {
            out = TLANJsonValue(TLANJsonNumber(integer));
            return true;
        }
    }
    auto number = TLANJsonNumber::decimalWithText(std::string_view(start, size_t(c_ - start)));
    if (!number) {
        addErrorWithCode(TLANJsonError::Number, "Failed creating decimal instance");
        return false;
    }
    out = TLANJsonValue(std::move(*number));
    return true;
}

}  // namespace analytics
