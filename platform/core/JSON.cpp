/*
 * Converts between JSON bytes and Value trees in both directions. Reading settles the byte
 * encoding, turns UTF-16 or UTF-32 into UTF-8 and feeds the text to nlohmann's event parser, whose
 * events build the tree on an explicit stack. When parsing stops early, the recorded kind of
 * failure decides the error's wording and byte offset. Writing walks the tree recursively,
 * appending to one output string, and ends at the first value it cannot write. Both directions
 * share one nesting limit, which bounds the stack when reading and the recursion when writing.
 */
#include "platform/core/JSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/Text.h"
#include "platform/core/internal/ReadFailedText.h"

namespace platform {

namespace {

// ---------------------------------------------------------------------------
// Encodings

enum class Encoding { UTF8, UTF16LE, UTF16BE, UTF32LE, UTF32BE };

// The encoding of JSON bytes, from a byte-order mark or, without one, from
// the pattern of zero bytes that ASCII first characters leave; *bomLength is
// the length of the mark.
Encoding detectEncoding(const uint8_t* p, size_t n, size_t* bomLength) {
    struct Mark {
        std::string_view bytes;
        Encoding encoding;
    };
    // The order matters: the UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the
    // longer one has to be tried first. The lengths are given explicitly because two of the marks
    // contain zero bytes, where a plain C string would end.
    static constexpr Mark marks[] = {
        {std::string_view("\x00\x00\xFE\xFF", 4), Encoding::UTF32BE},
        {std::string_view("\xFF\xFE\x00\x00", 4), Encoding::UTF32LE},
        {std::string_view("\xEF\xBB\xBF", 3), Encoding::UTF8},
        {std::string_view("\xFE\xFF", 2), Encoding::UTF16BE},
        {std::string_view("\xFF\xFE", 2), Encoding::UTF16LE},
    };
    const std::string_view s(reinterpret_cast<const char*>(p), n);
    for (const Mark& mark : marks) {
        if (s.starts_with(mark.bytes)) {
            *bomLength = mark.bytes.size();
            return mark.encoding;
        }
    }
    *bomLength = 0;
    // The four-byte patterns come before the two-byte ones for the same reason as above: "[" in
    // UTF-32LE is 5B 00 00 00, which would also pass the UTF-16LE test on its first two bytes.
    // Input too short for a pattern, or matching none, is taken as UTF-8.
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] != 0) return Encoding::UTF32BE;
    if (n >= 4 && p[0] != 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) return Encoding::UTF32LE;
    if (n >= 2 && p[0] == 0 && p[1] != 0) return Encoding::UTF16BE;
    if (n >= 2 && p[0] != 0 && p[1] == 0) return Encoding::UTF16LE;
    return Encoding::UTF8;
}

// UTF-16 or UTF-32 bytes to UTF-8; false for a cut-off unit, an unpaired
// surrogate or a value outside Unicode.
bool transcode(const uint8_t* p, size_t n, Encoding enc, std::string& out) {
    const bool wide = enc == Encoding::UTF32LE || enc == Encoding::UTF32BE;
    const bool little = enc == Encoding::UTF16LE || enc == Encoding::UTF32LE;
    const size_t unit = wide ? 4 : 2;
    if (n % unit != 0) return false;
    auto read = [&](size_t i) {
        uint32_t v = 0;
        // Byte k is shifted by its place in the unit. The bytes 3D D8 read as little-endian UTF-16
        // give 0x3D | 0xD8 << 8 = 0xD83D; big-endian input has the same bytes swapped and reverses
        // the shifts.
        for (size_t k = 0; k < unit; ++k) v |= uint32_t(p[i + k]) << (8 * (little ? k : unit - 1 - k));
        return v;
    };
    out.reserve(n);
    for (size_t i = 0; i < n; i += unit) {
        uint32_t cp = read(i);
        // A high surrogate must be joined with the low one after it. For D83D DE00 the sum is
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. UTF-32 has no pairs, so there a surrogate
        // falls through to the refusal below, as does a low surrogate that no high one precedes.
        if (!wide && cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate in the last unit has no partner, and reading one would run past the
            // end of the input.
            if (i + unit >= n) return false;
            const uint32_t low = read(i + unit);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // Steps over the low surrogate, which is already used; the loop's own step then passes
            // the high one.
            i += unit;
        } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        appendUTF8(out, char32_t(cp));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reading

std::string asciiOnly(std::string_view s) {
    std::string out;
    for (char c : s) {
        const auto b = uint8_t(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            // A byte such as 0xC3 becomes the four characters "<C3>", which fit the buffer with
            // their terminator. This keeps error texts printable even when the parser quotes
            // broken input.
            char buf[8];
            std::snprintf(buf, sizeof buf, "<%02X>", unsigned(b));
            out += buf;
        }
    }
    return out;
}

Error jsonReadError(std::string_view text, size_t offset, std::string_view reason) {
    offset = std::min(offset, text.size());
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') ++line, lineStart = i + 1;
    const size_t column = offset - lineStart + 1;
    Error e = Error::make(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt, detail::kReadFailedText);
    e.userInfo[kLocalizedFailureReasonErrorKey] = Value("JSON text is malformed around line " + std::to_string(line) +
                                                        ", column " + std::to_string(column) + " (byte " +
                                                        std::to_string(offset) + "): " + asciiOnly(reason) + ".");
    e.userInfo[kErrorOffsetKey] = Value(uint64_t(offset));
    return e;
}

// The reason part of one of the parser's messages, without its identifier
// and position.
std::string parserReason(const char* what) {
    std::string_view m = what;
    if (m.starts_with("[json.exception.")) {
        const size_t close = m.find("] ");
        if (close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    if (m.starts_with("parse error")) {
        const size_t colon = m.find(": ");
        if (colon != std::string_view::npos) m.remove_prefix(colon + 2);
    }
    return std::string(m);
}

// The offset of the bracket that opens nesting level kMaxNestingDepth + 1.
// Only called once the parser stopped there, so the text before it is
// well-formed and strings are delimited as the scan assumes.
size_t offsetOfTooDeepBracket(std::string_view text) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that the quote in \" does not end the string and
            // brackets after it are not counted by mistake.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The count goes up before the comparison, so with a limit of 512 this returns at the
            // 513th open bracket, the same one at which ValueBuilder::open refuses. The parser's
            // open events carry no text position, hence this second scan.
            if (++depth > JSON::kMaxNestingDepth) return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return text.size();
}

// Builds the Value from the parser's events, with an explicit stack of the
// open containers.
class ValueBuilder {
public:
    using json = nlohmann::json;

    explicit ValueBuilder(JSONReadingOptions options) : options_(options) {}

    // An event that returns false stops the parser, and parseUTF8 then reads failure() to learn
    // why.
    bool null() { return put(Value()); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(json::number_integer_t i) { return put(Value(int64_t(i))); }
    bool number_unsigned(json::number_unsigned_t u) { return put(Value(uint64_t(u))); }
    bool number_float(json::number_float_t d, const json::string_t&) { return put(Value(double(d))); }
    bool string(json::string_t& s) { return put(Value(std::move(s))); }
    bool binary(json::binary_t&) { return false; }  // not produced by the text parser

    bool start_object(std::size_t) { return open(Value(Value::Dictionary{})); }
    bool key(json::string_t& k) {
        // Each open container has its own key slot, so the key waiting in an outer dictionary
        // survives while a nested container is read.
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value(Value::Array{})); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        failure_ = Failure::Syntax;
        position_ = position;
        reason_ = parserReason(ex.what());
        return false;
    }

    enum class Failure { None, Syntax, TooDeep, Fragment };
    Failure failure() const { return failure_; }
    size_t position() const { return position_; }
    const std::string& reason() const { return reason_; }
    std::optional<Value>& result() { return root_; }

private:
    // Takes a finished value, either a scalar or a container that close() has just taken off the
    // stack. With nothing open it is the root; otherwise it goes into the innermost open
    // container. insert_or_assign makes the last of several equal keys win.
    bool put(Value v) {
        if (stack_.empty()) {
            if (!options_.allowFragments && !v.isArray() && !v.isDictionary()) {
                failure_ = Failure::Fragment;
                return false;
            }
            root_ = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (Value::Array* a = top.mutableArray())
            a->push_back(std::move(v));
        else
            top.mutableDictionary()->insert_or_assign(std::move(keys_.back()), std::move(v));
        return true;
    }

    bool open(Value container) {
        // The size is the number of containers already open, so the one that would be number 513
        // is refused before it is pushed.
        if (stack_.size() >= JSON::kMaxNestingDepth) {
            failure_ = Failure::TooDeep;
            return false;
        }
        if (options_.mutableContainers) container.setMutableContainer(true);
        stack_.push_back(std::move(container));
        // Arrays get a slot too, though they have no keys. This keeps keys_ as long as stack_, so
        // keys_.back() belongs to the innermost container.
        keys_.emplace_back();
        return true;
    }

    // Both stacks are popped before put() runs: the finished container must go into its parent,
    // and keys_.back() must be the parent's pending key again. For {"a":[1]}, closing the array
    // uncovers "a", under which put() stores it.
    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return put(std::move(done));
    }

    JSONReadingOptions options_;
    std::vector<Value> stack_;
    std::vector<std::string> keys_;  // the pending key of each open dictionary
    std::optional<Value> root_;
    Failure failure_ = Failure::None;
    size_t position_ = 0;
    std::string reason_;
};

std::optional<Value> parseUTF8(std::string_view text, JSONReadingOptions options, Error* error) {
    ValueBuilder builder(options);
    bool ok = false;
    // Syntax errors arrive through the parse_error event. An exception that is thrown instead,
    // such as a failed allocation, has no position and is reported at offset 0.
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
    } catch (const std::exception& ex) {
        if (error) *error = jsonReadError(text, 0, ex.what());
        return std::nullopt;
    }
    if (ok && builder.result()) return std::move(builder.result());

    if (error) {
        switch (builder.failure()) {
            case ValueBuilder::Failure::TooDeep:
                *error = jsonReadError(text, offsetOfTooDeepBracket(text),
                                       "arrays and dictionaries nested more than " +
                                           std::to_string(JSON::kMaxNestingDepth) + " deep");
                break;
            case ValueBuilder::Failure::Fragment: {
                // The builder records no position for a refused top-level scalar, so the error
                // points at the first character that is not JSON white space.
                const size_t start = text.find_first_not_of(" \t\r\n");
                *error = jsonReadError(text, start == std::string_view::npos ? 0 : start,
                                       "JSON text did not start with array or object and option to allow "
                                       "fragments not set");
                break;
            }
            // In "[1,]" the parser fails on the "]" after reading 4 characters, so the reported
            // offset is 3. A position of 0 stays 0 instead of wrapping around.
            default:
                // The parser counts the character it failed on as read.
                *error = jsonReadError(text, builder.position() > 0 ? builder.position() - 1 : 0,
                                       builder.reason().empty() ? "no value" : builder.reason());
                break;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Writing

class Writer {
public:
    Writer(JSONWritingOptions options, Error* error) : options_(options), error_(error) {}

    // Appends one value; depth is the number of containers open around it, 0 for the root. False
    // means that fail() has been called and that the output holds an unfinished text, which the
    // caller must drop.
    bool value(const Value& v, size_t depth) {
        switch (v.type()) {
            case Value::Type::Null: out_ += "null"; return true;
            case Value::Type::Boolean: out_ += *v.boolean() ? "true" : "false"; return true;
            case Value::Type::Integer: out_ += std::to_string(*v.integer()); return true;
            case Value::Type::UnsignedInteger: out_ += std::to_string(*v.unsignedInteger()); return true;
            case Value::Type::Real: return real(*v.real());
            case Value::Type::String: return string(*v.asString());
            case Value::Type::Array: return array(*v.asArray(), depth);
            case Value::Type::Dictionary: return dictionary(*v.asDictionary(), depth);
            // Data, dates and UIDs have no JSON form and are refused, not turned into strings
            // behind the caller's back.
            case Value::Type::Data:
            case Value::Type::Date:
            case Value::Type::Uid: return fail("Invalid type in JSON write");
        }
        return fail("Invalid type in JSON write");
    }

    std::string& output() { return out_; }

    // Returns false in each case, with or without an error to fill, so that callers can write
    // "return fail(...)".
    bool fail(const std::string& reason) {
        if (error_) {
            *error_ = Error::make(kFoundationErrorDomain, FoundationError::PropertyListWriteInvalid, reason);
        }
        return false;
    }

private:
    bool real(double d) {
        if (std::isnan(d)) return fail("Invalid number value (NaN) in JSON write");
        if (std::isinf(d)) return fail("Invalid number value (infinite) in JSON write");
        char buf[32];
        // Without a format argument, to_chars gives the shortest text that reads back to the same
        // double. That is at most 24 characters, so the buffer cannot overflow. As 1.0 becomes
        // "1", reading the text again gives an Integer, not a Real.
        const auto res = std::to_chars(buf, buf + sizeof buf, d);
        out_.append(buf, res.ptr);
        return true;
    }

    bool string(std::string_view s) {
        if (!isValidUTF8(s)) return fail("Invalid string (not UTF-8) in JSON write");
        out_ += '"';
        for (char c : s) {
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '/': out_ += options_.withoutEscapingSlashes ? "/" : "\\/"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    if (uint8_t(c) < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(uint8_t(c)));
                        out_ += buf;
                    } else {
                        out_ += c;
                    }
            }
        }
        out_ += '"';
        return true;
    }

    // Writes nothing in compact form. In pretty form, level 2 gives a line break and four spaces.
    void newline(size_t level) {
        if (!options_.prettyPrinted) return;
        out_ += '\n';
        out_.append(2 * level, ' ');
    }

    // Reports the failure itself, so callers only return false. The container about to open at
    // depth 512 would be the 513th level.
    bool tooDeep(size_t depth) {
        if (depth < JSON::kMaxNestingDepth) return false;
        fail("Arrays and dictionaries nested more than " + std::to_string(JSON::kMaxNestingDepth) +
             " deep in JSON write");
        return true;
    }

    bool array(const Value::Array& a, size_t depth) {
        if (tooDeep(depth)) return false;
        out_ += '[';
        // With the line break from newline(depth) below, an empty pretty-printed array at the top
        // level comes out as "[", a blank line and "]". Empty dictionaries are written alike.
        if (a.empty() && options_.prettyPrinted) out_ += '\n';
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) out_ += ',';
            newline(depth + 1);
            if (!value(a[i], depth + 1)) return false;
        }
        newline(depth);
        out_ += ']';
        return true;
    }

    bool dictionary(const Value::Dictionary& d, size_t depth) {
        if (tooDeep(depth)) return false;
        std::vector<const Value::Dictionary::value_type*> entries;
        entries.reserve(d.size());
        for (const auto& entry : d) {
            // Keys are checked before any of the dictionary is written. The conversion to UTF-16
            // for sorting works on checked text, and the string() call further down can ignore its
            // result because it cannot fail for these keys.
            if (!isValidUTF8(entry.first)) return fail("Invalid string (not UTF-8) in JSON write");
            entries.push_back(&entry);
        }
        if (options_.sortedKeys) {
            // The platform orders keys by their UTF-16 units, which differs
            // from the map's byte order for characters above U+FFFF.
            std::vector<std::pair<std::u16string, const Value::Dictionary::value_type*>> keyed;
            keyed.reserve(entries.size());
            for (const auto* entry : entries) keyed.emplace_back(toUTF16(entry->first), entry);
            // For example U+FF5E comes before U+1F600 in byte order (EF against F0), but after it
            // here, since U+1F600 starts with the unit D83D, which is below FF5E.
            std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            for (size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].second;
        }
        out_ += '{';
        if (d.empty() && options_.prettyPrinted) out_ += '\n';
        bool first = true;
        for (const auto* entry : entries) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            string(entry->first);
            out_ += options_.prettyPrinted ? " : " : ":";
            if (!value(entry->second, depth + 1)) return false;
        }
        newline(depth);
        out_ += '}';
        return true;
    }

    JSONWritingOptions options_;
    Error* error_;
    std::string out_;
};

}  // namespace

JSONReadingOptions JSONReadingOptions::fromRawValue(uint64_t bits) {
    JSONReadingOptions o;
    // Bits 5 set mutableContainers and allowFragments. Bits without a field are lost, so 13 comes
    // back from rawValue() as 5.
    o.mutableContainers = bits & 1;
    o.mutableLeaves = bits & 2;
    o.allowFragments = bits & 4;
    return o;
}

uint64_t JSONReadingOptions::rawValue() const {
    return (mutableContainers ? 1 : 0) | (mutableLeaves ? 2 : 0) | (allowFragments ? 4 : 0);
}

JSONWritingOptions JSONWritingOptions::fromRawValue(uint64_t bits) {
    JSONWritingOptions o;
    o.prettyPrinted = bits & 1;
    o.sortedKeys = bits & 2;
    o.fragmentsAllowed = bits & 4;
    o.withoutEscapingSlashes = bits & 8;
    return o;
}

uint64_t JSONWritingOptions::rawValue() const {
    return (prettyPrinted ? 1 : 0) | (sortedKeys ? 2 : 0) | (fragmentsAllowed ? 4 : 0) |
           (withoutEscapingSlashes ? 8 : 0);
}

std::optional<Value> JSON::read(const Data& bytes, JSONReadingOptions options, Error* error) {
    size_t bom = 0;
    const Encoding enc = detectEncoding(bytes.data(), bytes.size(), &bom);
    const uint8_t* p = bytes.data() + bom;
    const size_t n = bytes.size() - bom;
    // UTF-8 input is parsed where it lies; only the other encodings need a converted copy.
    if (enc == Encoding::UTF8) return parseUTF8(std::string_view(reinterpret_cast<const char*>(p), n), options, error);
    std::string text;
    // A conversion failure has no position in a UTF-8 text, so the error gives offset 0.
    if (!transcode(p, n, enc, text)) {
        if (error) {
            *error =
                Error::make(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt, detail::kReadFailedText);
            error->userInfo[kLocalizedFailureReasonErrorKey] =
                Value("Unable to convert data to a string using the detected encoding.");
            error->userInfo[kErrorOffsetKey] = Value(0);
        }
        return std::nullopt;
    }
    return parseUTF8(text, options, error);
}

// Takes the text as UTF-8, with no detection of its encoding.
std::optional<Value> JSON::read(std::string_view text, JSONReadingOptions options, Error* error) {
    return parseUTF8(text, options, error);
}

std::optional<Data> JSON::write(const Value& value, JSONWritingOptions options, Error* error) {
    Writer writer(options, error);
    // The top-level rule is checked here and not in Writer::value, which also handles nested
    // scalars, where they are allowed.
    if (!options.fragmentsAllowed && !value.isArray() && !value.isDictionary()) {
        writer.fail("Invalid top-level type in JSON write");
        return std::nullopt;
    }
    if (!writer.value(value, 0)) return std::nullopt;
    return dataFromString(writer.output());
}

// Does a complete write and throws the text away, so it costs as much as writing. Testing a value
// before writing it doubles the work.
bool JSON::isValidJSONObject(const Value& value) { return write(value, {}, nullptr).has_value(); }

}  // namespace platform
