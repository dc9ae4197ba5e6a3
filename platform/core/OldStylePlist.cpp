/*
 * Turns old-style property-list or .strings text into Values with a recursive-descent parser that
 * works straight on the characters, without a token stage. Each entry point first brings the input
 * to UTF-8, runs a fresh Parser over it, and hands out the parser's error when no result came
 * back. The parse methods share one cursor, pos_, and on success leave it just past what they
 * read. An empty optional or a false from them means the failure is already recorded, so callers
 * simply pass it up.
 */
#include "platform/core/OldStylePlist.h"

#include <string>

#include "platform/core/Text.h"

namespace platform {

namespace {

// The text as UTF-8: UTF-16 with a byte-order mark (or, without one, when
// the first character's high or low byte is zero) is converted, a UTF-8
// byte-order mark is dropped.
std::string_view decodeText(std::string_view bytes, std::string& storage) {
    // Plain char may be signed, and a byte such as 0xEF would then compare as a negative number.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return bytes.substr(3);
    bool bigEndian;
    size_t start = 0;
    if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
        bigEndian = false, start = 2;
    } else if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
        bigEndian = true, start = 2;
    } else if (bytes.size() >= 2 && bytes.size() % 2 == 0 && (byte(0) == 0) != (byte(1) == 0)) {
        // An ASCII character in UTF-16 has one zero byte, which comes first in big-endian order:
        // 00 7B is "{" in big-endian text, 7B 00 in little-endian.
        bigEndian = byte(0) == 0;
    } else {
        return bytes;
    }
    std::u16string units;
    units.reserve((bytes.size() - start) / 2);
    // An odd last byte cannot be a code unit; it is dropped.
    for (size_t i = start; i + 1 < bytes.size(); i += 2)
        units += bigEndian ? char16_t(byte(i) << 8 | byte(i + 1)) : char16_t(byte(i + 1) << 8 | byte(i));
    // The returned view points into storage, so the caller has to keep storage alive and unchanged
    // for as long as it uses the view.
    storage = fromUTF16(units);
    return storage;
}

bool isUnquotedChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test the sign before they use
// the value.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Serves one parse: neither the cursor nor the recorded failure is ever reset.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Reads one value and then decides by what follows it. For `a = b;` the value is "a" and the
    // next character is "=", so the cursor goes back to the start and the whole text is read again
    // as table content.
    std::optional<Value> parseTopLevel() {
        if (!skipBlanks()) return std::nullopt;
        if (atEnd()) return fail("The text holds no property list");
        const size_t start = pos_;
        std::optional<Value> v = parseValue(0);
        if (!v || !skipBlanks()) return std::nullopt;
        if (atEnd()) return v;
        // A string followed by "=" or ";" starts a table without braces.
        if (v->isString() && (peek() == '=' || peek() == ';')) {
            // The string just read is the first key, which parseDictionaryContent has to see
            // itself.
            pos_ = start;
            Value::Dictionary d;
            if (!parseDictionaryContent(d, false, 0)) return std::nullopt;
            return Value(std::move(d));
        }
        return fail("Unexpected text after the property list");
    }

    std::optional<Value::Dictionary> parseStringsTable() {
        if (!skipBlanks()) return std::nullopt;
        Value::Dictionary d;
        if (!atEnd() && peek() == '{') {
            std::optional<Value> v = parseValue(0);
            if (!v || !skipBlanks()) return std::nullopt;
            if (!atEnd()) return failOpt<Value::Dictionary>("Unexpected text after the table");
            // A value that starts with "{" can only come back as a dictionary, so the pointer is
            // not null here.
            return std::move(*v->mutableDictionary());
        }
        if (!parseDictionaryContent(d, false, 0)) return std::nullopt;
        return d;
    }

    // Meaningful only after a parse method has returned no value.
    Error error;

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    // Needs !atEnd(): there is no bounds check here.
    char peek() const { return text_[pos_]; }

    // Lines count from 1. The scan from the start of the text is affordable because fail() asks
    // for it just once per parse.
    int lineAt(size_t offset) const {
        int line = 1;
        for (size_t i = 0; i < offset && i < text_.size(); ++i)
            if (text_[i] == '\n') ++line;
        return line;
    }

    // Records the first failure; always answers "no value".
    std::nullopt_t fail(const std::string& what, std::optional<size_t> at = std::nullopt) {
        if (!failed_) {
            failed_ = true;
            const size_t offset = at.value_or(pos_);
            error = Error::make(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt,
                                what + " on line " + std::to_string(lineAt(offset)));
            // Offsets count within text_, which begins after a byte-order mark that decodeText
            // dropped.
            error.userInfo[kErrorOffsetKey] = Value(int64_t(offset));
            error.userInfo[kLocalizedFailureReasonErrorKey] =
                Value("The data couldn\u2019t be read because it isn\u2019t in the correct format.");
        }
        return std::nullopt;
    }
    template <class T>
    std::optional<T> failOpt(const std::string& what) {
        return fail(what);
    }
    bool failBool(const std::string& what, std::optional<size_t> at = std::nullopt) {
        fail(what, at);
        return false;
    }

    // Skips blanks and comments; false on an unterminated comment.
    bool skipBlanks() {
        while (!atEnd()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (!atEnd() && peek() != '\n' && peek() != '\r') ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
                const size_t end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return failBool("Unterminated comment");
                pos_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // Picks the reader from the first character, with the cursor on it; callers skip blanks
    // beforehand. depth is the number of containers already open around this value.
    std::optional<Value> parseValue(int depth) {
        if (atEnd()) return fail("Unexpected end of text");
        const char c = peek();
        if (c == '{' || c == '(') {
            // The outermost container arrives with depth 0, so 512 levels are accepted and the
            // 513th is refused, which bounds the recursion.
            if (depth >= kOldStylePlistMaxDepth) return fail("Containers are nested too deeply");
            ++pos_;
            if (c == '(') return parseArray(depth + 1);
            Value::Dictionary d;
            if (!parseDictionaryContent(d, true, depth + 1)) return std::nullopt;
            return Value(std::move(d));
        }
        if (c == '<') return parseData();
        if (c == '"' || c == '\'') return parseQuoted();
        if (isUnquotedChar(c)) {
            const size_t start = pos_;
            while (!atEnd() && isUnquotedChar(peek())) ++pos_;
            return Value(std::string(text_.substr(start, pos_ - start)));
        }
        // A byte of 0x80 or more is only a piece of a UTF-8 character and would leave the message
        // ill-formed, so "?" stands in for it.
        return fail(std::string("Unexpected character '") + (static_cast<unsigned char>(c) < 0x80 ? c : '?') + "'");
    }

    // Starts just past the "(".
    std::optional<Value> parseArray(int depth) {
        Value::Array items;
        if (!skipBlanks()) return std::nullopt;
        while (true) {
            if (atEnd()) return fail("Unterminated array");
            // Tested before each element, which admits both the empty array and a trailing comma:
            // "(a,)" gives one element. "(,)" still fails, since "," starts no value.
            if (peek() == ')') break;
            std::optional<Value> v = parseValue(depth);
            if (!v) return std::nullopt;
            items.push_back(std::move(*v));
            if (!skipBlanks()) return std::nullopt;
            if (atEnd()) return fail("Unterminated array");
            if (peek() == ')') break;
            if (peek() != ',') return fail("Missing ',' between array elements");
            ++pos_;
            if (!skipBlanks()) return std::nullopt;
        }
        ++pos_;  // ')'
        return Value(std::move(items));
    }

    // Entries up to the closing brace (braced) or the end of the text.
    bool parseDictionaryContent(Value::Dictionary& d, bool braced, int depth) {
        while (true) {
            if (!skipBlanks()) return false;
            // Without braces the end of the text is the regular end, so an empty text yields an
            // empty table.
            if (atEnd()) {
                if (braced) return failBool("Unterminated dictionary");
                return true;
            }
            if (braced && peek() == '}') {
                ++pos_;
                return true;
            }
            const char c = peek();
            // With these first characters parseValue returns a string or fails, which is what
            // makes the unchecked asString() below valid.
            if (c != '"' && c != '\'' && !isUnquotedChar(c)) return failBool("Expected a string as dictionary key");
            std::optional<Value> key = parseValue(depth);
            if (!key || !skipBlanks()) return false;
            if (atEnd()) return failBool("Unexpected end of text after a dictionary key");
            std::string keyText = *key->asString();
            if (peek() == ';') {
                // "key;" alone maps the key to itself.
                ++pos_;
                d.insert_or_assign(keyText, Value(keyText));
                continue;
            }
            if (peek() != '=') return failBool("Missing '=' after a dictionary key");
            ++pos_;
            if (!skipBlanks()) return false;
            std::optional<Value> value = parseValue(depth);
            if (!value || !skipBlanks()) return false;
            // The ";" is required after the last entry too, even right before "}".
            if (atEnd() || peek() != ';') return failBool("Missing ';' after a dictionary entry");
            ++pos_;
            // A repeated key keeps its last value: "a = 1; a = 2;" maps a to "2".
            d.insert_or_assign(std::move(keyText), std::move(*value));
        }
    }

    std::optional<Value> parseData() {
        const size_t start = pos_;
        ++pos_;  // '<'
        Data bytes;
        // The first digit of an unfinished byte, or -1 between bytes. It survives blanks, so "<4
        // a>" is the single byte 0x4A.
        int high = -1;
        while (true) {
            // Reported at the "<", which helps more than the end of the text would.
            if (atEnd()) return fail("Unterminated data", start);
            const char c = peek();
            ++pos_;
            if (c == '>') break;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
            const int v = hexDigit(c);
            // The cursor is already past the bad character, hence the step back.
            if (v < 0) return fail("Malformed data", pos_ - 1);
            if (high < 0) {
                high = v;
            } else {
                bytes.push_back(uint8_t(high << 4 | v));
                high = -1;
            }
        }
        if (high >= 0) return fail("Data with an odd number of hex digits", start);
        return Value(std::move(bytes));
    }

    // Either quote character opens a string and only the same one closes it, so the other may
    // stand inside unescaped.
    std::optional<Value> parseQuoted() {
        const size_t start = pos_;
        const char quote = peek();
        ++pos_;
        // Collected as UTF-16 because \U escapes give code units: two of them may form one
        // character, which can be joined only once both are there.
        std::u16string units;
        auto appendCodePoint = [&](char32_t cp) {
            if (cp >= 0x10000) {
                // Splits into a surrogate pair: U+1F600 leaves 0xF600 after the subtraction,
                // giving 0xD83D and 0xDE00.
                units += char16_t(0xD800 + ((cp - 0x10000) >> 10));
                units += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                units += char16_t(cp);
            }
        };
        while (true) {
            if (atEnd()) return fail("Unterminated quoted string", start);
            const char c = peek();
            if (c == quote) {
                ++pos_;
                break;
            }
            if (c != '\\') {
                // Ill-formed UTF-8 becomes U+FFFD.
                appendCodePoint(decodeUTF8(text_, pos_));
                continue;
            }
            ++pos_;
            if (atEnd()) return fail("Unterminated quoted string", start);
            const char e = peek();
            if (e == 'U') {
                ++pos_;
                unsigned v = 0;
                int n = 0;
                // Stops at four digits or at the first character that is no hex digit, so v fits
                // one code unit: \U41 followed by a blank gives "A".
                for (; n < 4 && !atEnd() && hexDigit(peek()) >= 0; ++n, ++pos_) v = v * 16 + unsigned(hexDigit(peek()));
                // "\U" without digits stands for the letter itself.
                units += n ? char16_t(v) : u'U';
            } else if (e >= '0' && e <= '7') {
                unsigned v = 0;
                // The cursor is still on the first digit, so at least one is read: \101 is 65,
                // "A".
                for (int n = 0; n < 3 && !atEnd() && peek() >= '0' && peek() <= '7'; ++n, ++pos_)
                    v = v * 8 + unsigned(peek() - '0');
                // The legacy 8-bit set: ASCII below 0x80; read as Latin-1 above.
                units += char16_t(v & 0xFF);
            } else {
                ++pos_;
                switch (e) {
                    case 'a': units += u'\a'; break;
                    case 'b': units += u'\b'; break;
                    case 'f': units += u'\f'; break;
                    case 'n': units += u'\n'; break;
                    case 'r': units += u'\r'; break;
                    case 't': units += u'\t'; break;
                    case 'v': units += u'\v'; break;
                    default:
                        // Steps back to decode the whole character, which may be several bytes
                        // long. An escaped quote or backslash also comes through here and is taken
                        // as content.
                        --pos_;
                        appendCodePoint(decodeUTF8(text_, pos_));
                        break;
                }
            }
        }
        // Surrogates written as \U escapes join here; lone ones become U+FFFD.
        return Value(fromUTF16(units));
    }

    // Not owned; the decoded text has to outlive the parser.
    std::string_view text_;
    size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace

std::optional<Value> parseOldStylePropertyList(std::string_view text, Error* error) {
    // Declared before the parser, which may hold a view into it. The result owns its strings and
    // does not depend on it.
    std::string storage;
    Parser parser(decodeText(text, storage));
    std::optional<Value> v = parser.parseTopLevel();
    if (!v && error) *error = parser.error;
    return v;
}

std::optional<Value::Dictionary> parseStringsFile(std::string_view text, Error* error) {
    std::string storage;
    Parser parser(decodeText(text, storage));
    std::optional<Value::Dictionary> d = parser.parseStringsTable();
    // *error is written only on failure and keeps its old content otherwise.
    if (!d && error) *error = parser.error;
    return d;
}

}  // namespace platform
