#include "FinchSDK/FNSDKJSONCodec/FNSDKJCSerializer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONDecoder.h"
#include "FinchSDK/FNSDKJSONCodec/internal/FNSDKJCCommon.h"

namespace finch {

namespace {

constexpr size_t kOutputStackSize = 4096;
constexpr size_t kOutputQuantum = 32768;
constexpr size_t kConversionStackSize = 16384;
constexpr size_t kConversionQuantum = 4096;
constexpr size_t kEncodeCacheSlots = 1024;
// A mutable collection of at most this many elements (or pairs) is written
// as it was when its walk began; a longer one is walked batch by batch and
// raises when it changes during the walk.
constexpr size_t kFetchAtOnce = 1020;

// A caller error found by a consistency check on the arguments.
#define FNSDKJC_PARAMETER_ASSERT(condition)                                                         \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            throw FNSDKJCException(FNSDKJCException::Name::InternalInconsistency,                   \
                                   std::string("Invalid parameter not satisfying: ") + #condition); \
        }                                                                                           \
    } while (0)

// What the serializer makes of an object.
enum class WriteKind : uint8_t { Unsupported, Text, Number, Dictionary, Array, Null };

// An object being written: a codec value or a platform value (a codec value
// that holds a platform value is unwrapped to it, so that both have the same
// identity).
struct ObjectRef {
    const FNSDKJCValue* codec = nullptr;
    const platform::Value* platform = nullptr;
};

ObjectRef refOf(const FNSDKJCValue& value) {
    if (value.isPlatformValue()) return ObjectRef{nullptr, value.asPlatformValue()};
    return ObjectRef{&value, nullptr};
}
ObjectRef refOf(const platform::Value& value) { return ObjectRef{nullptr, &value}; }

std::string classNameOf(ObjectRef ref) {
    if (ref.platform != nullptr) return FNSDKJCValue::fromValue(*ref.platform).className();
    return ref.codec->className();
}

const std::string* textOf(ObjectRef ref) {
    return ref.platform != nullptr ? ref.platform->asString() : ref.codec->asString();
}

// The kind of an object asked of the object itself, in the order text,
// number, dictionary, array, null.
WriteKind askKind(ObjectRef ref) {
    if (ref.platform != nullptr) {
        const platform::Value& v = *ref.platform;
        if (v.isString()) return WriteKind::Text;
        if (v.isNumber()) return WriteKind::Number;
        if (v.isDictionary()) return WriteKind::Dictionary;
        if (v.isArray()) return WriteKind::Array;
        if (v.isNull()) return WriteKind::Null;
        return WriteKind::Unsupported;
    }
    const FNSDKJCValue& v = *ref.codec;
    if (v.isString()) return WriteKind::Text;
    if (v.isNumber()) return WriteKind::Number;
    if (v.isDictionary()) return WriteKind::Dictionary;
    if (v.isArray()) return WriteKind::Array;
    if (v.isNull()) return WriteKind::Null;
    return WriteKind::Unsupported;
}

// The well-formed UTF-8 sequence at `at` (lead byte 0x80 or more): its length,
// or 0 when it is malformed. Noncharacters are well formed here: they are
// text like any other and are written raw.
inline size_t wellFormedUTF8Length(const unsigned char* at, const unsigned char* end) {
    const FNSDKJCUTF8Lead lead = FNSDKJCUTF8LeadOf(*at);
    if (lead.length == 0 || size_t(end - at) < lead.length) return 0;
    if (at[1] < lead.low || at[1] > lead.high) return 0;
    for (size_t i = 2; i < lead.length; ++i) {
        if ((at[i] & 0xC0) != 0x80) return 0;
    }
    return lead.length;
}

// Copies a text to `out` as well-formed UTF-8: each malformed sequence (its
// lead and the continuation bytes that follow it, at most as many as the lead
// announces) becomes one "?". The result is never longer than the text.
// Answers the bytes written; `consumed` gets the text bytes read.
size_t convertToUTF8(const unsigned char* in, size_t length, unsigned char* out, size_t capacity, size_t* consumed) {
    const unsigned char* p = in;
    const unsigned char* const end = in + length;
    unsigned char* o = out;
    unsigned char* const oend = out + capacity;
    while (p < end && o < oend) {
        if (*p < 0x80) {
            *o++ = *p++;
            continue;
        }
        size_t n = wellFormedUTF8Length(p, end);
        if (n != 0) {
            if (size_t(oend - o) < n) break;
            std::memcpy(o, p, n);
            o += n;
            p += n;
            continue;
        }
        // The malformed sequence, as the code-point reader delimits it.
        *o++ = '?';
        p = ConvertSingleCodePointInUTF8(p, end).next;
    }
    *consumed = size_t(p - in);
    return size_t(o - out);
}

}  // namespace

class FNSDKJCMutableWalk;

// An object already written and where its text lies in the output. Slots
// are left unset when the state is made (the state's bitmap tells which
// ones hold an entry), so that a call doesn't clear the whole cache first.
struct FNSDKJCEncodeCache {
    const void* object;
    size_t offset;
    size_t length;
};

// The output: the stack area first; past it, a heap block of the result's
// own type (text or bytes), which becomes the result without a copy.
struct FNSDKJCOutputBuffer {
    FNSDKJCPtrRange bytes;  // where the output is written
    bool asData = false;    // the heap block is `data`, else `text`
    bool onHeap = false;
    std::string text;
    platform::Data data;
};

struct FNSDKJCEncodeState {
    // Made without clearing the cache's slots.
    FNSDKJCEncodeState() {}

    FNSDKJCManagedBuffer utf8ConversionBuffer;
    FNSDKJCOutputBuffer stringBuffer;
    size_t atIndex = 0;
    FNSDKJCEncodeCache cache[kEncodeCacheSlots];
    // One bit per slot of the cache: set once the slot holds an entry.
    uint64_t cacheSlotsSet[kEncodeCacheSlots / 64] = {};
    FNSDKJCSerializeOptionFlags serializeOptionFlags = 0;
    FNSDKJCEncodeOptionType encodeOption = 0;
    size_t depth = 0;
    std::optional<platform::Error> error;
    std::shared_ptr<FNSDKJCFormatterDelegate> delegate;
    std::string selector;
    FNSDKJCFormatterBlock classFormatterBlock;
    // The innermost walk of a mutable codec collection in progress (each
    // knows the one around it).
    FNSDKJCMutableWalk* mutableWalks = nullptr;
    // Every replacement the formatter returned, kept until the call ends: the
    // output cache knows objects by their addresses, and a freed replacement's
    // address could come back as another object's.
    std::vector<FNSDKJCValue> replacements;
    // Levels of arrays and dictionaries entered (compact output too).
    size_t nesting = 0;
    // The top-level text is written without its quotes.
    bool trimTopLevelQuotes = false;
};

namespace {

using State = FNSDKJCEncodeState;

// Stores the call's first error; later ones are dropped. Always false, so
// that failures read `return encodeError(...)`.
bool encodeError(State* s, const std::string& message) {
    if (!s->error) s->error = FNSDKJCMakeError(message);
    return false;
}

// Moves the output to a heap block of at least `length` bytes (rounded up to
// the quantum), and at least half as long again as the output was, so that a
// long output is copied a few times rather than at each growth. The block
// is a new one: only the bytes written are copied.
template <class Block>
bool moveOutputTo(State* s, Block* block, size_t length) {
    FNSDKJCOutputBuffer& out = s->stringBuffer;
    size_t grown = 0, rounded = 0;
    if (!FNSDKJCAddSizes(out.bytes.length, out.bytes.length / 2, &grown)) grown = SIZE_MAX;
    length = std::max(length, grown);
    if (!FNSDKJCAddSizes(length, kOutputQuantum - 1, &rounded)) return false;
    length = rounded - rounded % kOutputQuantum;
    try {
        Block bigger(length, 0);
        std::memcpy(bigger.data(), out.bytes.ptr, s->atIndex);
        *block = std::move(bigger);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    out.bytes.ptr = reinterpret_cast<char*>(block->data());
    out.bytes.length = length;
    out.onHeap = true;
    return true;
}

[[gnu::noinline]] bool growOutput(State* s, size_t required, size_t slack) {
    size_t target = 0;
    FNSDKJCOutputBuffer& out = s->stringBuffer;
    if (!FNSDKJCAddSizes(required, slack, &target) ||
        !(out.asData ? moveOutputTo(s, &out.data, target) : moveOutputTo(s, &out.text, target))) {
        return encodeError(s, "Unable to resize temporary buffer.");
    }
    return true;
}

// Makes sure `need` bytes are free after atIndex; when they aren't, the
// output grows to atIndex + need + `slack` at least.
inline bool makeRoom(State* s, size_t need, size_t slack) {
    size_t required = 0;
    if (!FNSDKJCAddSizes(s->atIndex, need, &required)) return encodeError(s, "Unable to resize temporary buffer.");
    if (required <= s->stringBuffer.bytes.length) return true;
    return growOutput(s, required, slack);
}

// 2 × a + b, false on overflow.
bool twicePlus(size_t a, size_t b, size_t* out) {
    size_t twice = 0;
    return FNSDKJCMultiplySizes(a, 2, &twice) && FNSDKJCAddSizes(twice, b, out);
}

bool appendBytes(State* s, const char* bytes, size_t n) {
    if (!makeRoom(s, n + 4, 4092)) return false;
    std::memcpy(s->stringBuffer.bytes.ptr + s->atIndex, bytes, n);
    s->atIndex += n;
    return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

char* writeUnicodeEscape(char* out, uint32_t unit) {
    out[0] = '\\';
    out[1] = 'u';
    out[2] = kHexDigits[(unit >> 12) & 0xF];
    out[3] = kHexDigits[(unit >> 8) & 0xF];
    out[4] = kHexDigits[(unit >> 4) & 0xF];
    out[5] = kHexDigits[unit & 0xF];
    return out + 6;
}

// What a byte needs when it is written inside a JSON string.
enum ByteClass : uint8_t {
    kPlainByte = 0,
    kControlByte = 1,           // below 0x20: a two-letter or "\u" escape
    kQuoteOrBackslashByte = 2,  // '"' and '\': a backslash before it
    kSlashByte = 4,             // '/': a backslash before it when asked
    kNonASCIIByte = 8,          // 0x80 and above: part of a UTF-8 sequence
};

constexpr std::array<uint8_t, 256> kByteClasses = [] {
    std::array<uint8_t, 256> classes{};
    for (unsigned c = 0; c < 0x20; ++c) classes[c] = kControlByte;
    classes['"'] = kQuoteOrBackslashByte;
    classes['\\'] = kQuoteOrBackslashByte;
    classes['/'] = kSlashByte;
    for (unsigned c = 0x80; c < 256; ++c) classes[c] = kNonASCIIByte;
    return classes;
}();

// The letter of the two-byte escape of an ASCII byte ('"', '\\', '/' and
// five controls); 0 for the controls written as "\u" escapes. Other bytes
// never reach it.
constexpr std::array<char, 128> kEscapeLetters = [] {
    std::array<char, 128> letters{};
    letters['"'] = '"';
    letters['\\'] = '\\';
    letters['/'] = '/';
    letters[0x08] = 'b';
    letters[0x09] = 't';
    letters[0x0A] = 'n';
    letters[0x0C] = 'f';
    letters[0x0D] = 'r';
    return letters;
}();

constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kEachHighBit = 0x8080808080808080ULL;

// The high bit of each byte of `word` (read little-endian) whose class is in
// `mask`, and maybe of bytes after it: the lowest bit set is always the
// first such byte's, and no bit is set when there is none.
inline uint64_t bytesOfClass(uint64_t word, unsigned mask) {
    auto zeroBytes = [](uint64_t v) { return (v - kEachByte) & ~v; };
    uint64_t found = (word - kEachByte * 0x20) & ~word;  // bytes below 0x20
    found |= zeroBytes(word ^ (kEachByte * '"')) | zeroBytes(word ^ (kEachByte * '\\'));
    if ((mask & kSlashByte) != 0) found |= zeroBytes(word ^ (kEachByte * '/'));
    if ((mask & kNonASCIIByte) != 0) found |= word;
    return found & kEachHighBit;
}

// Whether [p, p + length) is well-formed UTF-8 in wellFormedUTF8Length's
// sense, eight bytes at a time: each byte's class goes to the high bit of its
// byte of the word, and the continuation bytes the leads ask for (carried
// over to the next word when they lie past this one) must be exactly the
// continuation bytes there are. The leads whose second byte has a narrower
// range (E0, ED, F0, F4) are rare: their words get the closer check.
class FNSDKJCUTF8Check {
public:
    // Checks the next eight bytes (a word read little-endian; past the
    // text's end, zero bytes).
    void word(uint64_t word) {
        if (((word & kEachHighBit) | continuations_ | afterE0_ | afterED_ | afterF0_ | afterF4_) == 0) return;
        auto bit = [word](int n) { return (word << (7 - n)) & kEachHighBit; };
        const uint64_t b7 = bit(7), b6 = bit(6), b5 = bit(5), b4 = bit(4), b3 = bit(3), b2 = bit(2), b1 = bit(1),
                       b0 = bit(0);
        const uint64_t continuation = b7 & ~b6, lead = b7 & b6;
        const uint64_t lead2 = lead & ~b5, lead3 = lead & b5 & ~b4, lead4 = lead & b5 & b4;
        bad_ |= lead4 & (b3 | (b2 & (b1 | b0)));  // F5..FF
        bad_ |= lead2 & ~(b4 | b3 | b2 | b1);      // C0, C1
        bad_ |= ((lead << 8) | ((lead3 | lead4) << 16) | (lead4 << 24) | continuations_) ^ continuation;
        continuations_ = (lead >> 56) | ((lead3 | lead4) >> 48) | (lead4 >> 40);
        const uint64_t lowZero = ~(b3 | b2 | b1 | b0);
        const uint64_t e0 = lead3 & lowZero, ed = lead3 & b3 & b2 & ~b1 & b0;
        const uint64_t f0 = lead4 & lowZero, f4 = lead4 & ~b3 & b2 & ~b1 & ~b0;
        if ((e0 | ed | f0 | f4 | afterE0_ | afterED_ | afterF0_ | afterF4_) == 0) return;
        // Second bytes: A0 and above after E0, below A0 after ED, 90 and
        // above after F0, below 90 after F4.
        const uint64_t e0Next = (e0 << 8) | afterE0_, edNext = (ed << 8) | afterED_;
        const uint64_t f0Next = (f0 << 8) | afterF0_, f4Next = (f4 << 8) | afterF4_;
        bad_ |= (e0Next & ~b5) | (edNext & b5) | (f0Next & ~(b5 | b4)) | (f4Next & (b5 | b4));
        afterE0_ = e0 >> 56;
        afterED_ = ed >> 56;
        afterF0_ = f0 >> 56;
        afterF4_ = f4 >> 56;
    }
    bool wellFormed() const { return bad_ == 0 && continuations_ == 0; }

private:
    // What the sequences begun in the previous word ask of the next one:
    // its continuation bytes, and second bytes of a narrower range.
    uint64_t continuations_ = 0, afterE0_ = 0, afterED_ = 0, afterF0_ = 0, afterF4_ = 0;
    uint64_t bad_ = 0;
};

bool isWellFormedUTF8(const unsigned char* p, size_t length) {
    FNSDKJCUTF8Check check;
    const unsigned char* const end = p + length;
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        check.word(word);
    }
    uint64_t last = 0;
    for (size_t i = 0; p + i < end; ++i) last |= uint64_t(p[i]) << (8 * i);
    check.word(last);
    return check.wellFormed();
}

enum class EscapeResult { Done, Malformed, Failed };

// Escapes the bytes [p, end) into the output at atIndex. On entry at least
// 2 × (end − p) + 1 bytes are free; that much room for what remains (and the
// closing quote) is kept throughout: plain runs and two-byte escapes stay
// within it, and each "\u" escape first makes room for itself on top of it.
// A malformed UTF-8 sequence answers Malformed (the caller then takes the
// converting way, which leaves none).
EscapeResult escapeBytes(State* s, const unsigned char* p, const unsigned char* const end) {
    const bool escapeSlash = (s->serializeOptionFlags & FNSDKJCSerializeOptionEscapeSlash) != 0;
    const bool escapeNonASCII = (s->serializeOptionFlags & FNSDKJCSerializeOptionEscapeNonASCII) != 0;
    unsigned mask = kControlByte | kQuoteOrBackslashByte | kNonASCIIByte | (escapeSlash ? kSlashByte : 0);
    char* out = s->stringBuffer.bytes.ptr + s->atIndex;
    // Makes room for an escape of `produced` bytes standing for `consumed`
    // bytes at p; the buffer may move.
    auto roomForEscape = [&](size_t produced, size_t consumed) {
        s->atIndex = size_t(out - s->stringBuffer.bytes.ptr);
        size_t need = 0;
        if (!twicePlus(size_t(end - p) - consumed, produced + 1, &need)) {
            return encodeError(s, "Unable to resize temporary buffer.");
        }
        if (!makeRoom(s, need, 1024)) return false;
        out = s->stringBuffer.bytes.ptr + s->atIndex;
        return true;
    };
    for (;;) {
        // The run of bytes written as they are, eight at a time: each word is
        // stored whole (the room kept covers it) and the output advances past
        // its plain bytes.
        for (;;) {
            if (end - p < 8) {
                while (p < end && (kByteClasses[*p] & mask) == 0) *out++ = char(*p++);
                break;
            }
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            std::memcpy(out, &word, sizeof word);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            const uint64_t found = bytesOfClass(word, mask);
            if (found == 0) {
                p += 8;
                out += 8;
                continue;
            }
            const size_t plain = size_t(__builtin_ctzll(found)) / 8;
            p += plain;
            out += plain;
            break;
        }
        if (p == end) break;

        const unsigned char c = *p;
        if (c < 0x80) {
            const char letter = kEscapeLetters[c];
            if (letter != 0) {
                out[0] = '\\';
                out[1] = letter;
                out += 2;
            } else {
                if (!roomForEscape(6, 1)) return EscapeResult::Failed;
                out = writeUnicodeEscape(out, c);
            }
            ++p;
            continue;
        }
        if (!escapeNonASCII) {
            // The rest of the text is checked at once; well formed, its UTF-8
            // sequences are plain bytes from here on.
            if (!isWellFormedUTF8(p, size_t(end - p))) {
                s->atIndex = size_t(out - s->stringBuffer.bytes.ptr);
                return EscapeResult::Malformed;
            }
            mask &= ~unsigned(kNonASCIIByte);
            continue;
        }
        const FNSDKJCCodePoint cp = ConvertSingleCodePointInUTF8(p, end);
        if (cp.result != FNSDKJCUTF8Result::Ok) {
            s->atIndex = size_t(out - s->stringBuffer.bytes.ptr);
            // Malformed text takes the converting way; a well-formed
            // noncharacter can't be escaped.
            if (wellFormedUTF8Length(p, end) == 0) return EscapeResult::Malformed;
            encodeError(s, "Error converting UTF8.");
            return EscapeResult::Failed;
        }
        const size_t consumed = size_t(cp.next - p);
        if (!roomForEscape(12, consumed)) return EscapeResult::Failed;
        if (cp.codePoint <= 0xFFFF) {
            out = writeUnicodeEscape(out, cp.codePoint);
        } else {
            out = writeUnicodeEscape(out, 0xD7C0 + (cp.codePoint >> 10));
            out = writeUnicodeEscape(out, 0xDC00 | (cp.codePoint & 0x3FF));
        }
        p = cp.next;
    }
    s->atIndex = size_t(out - s->stringBuffer.bytes.ptr);
    return EscapeResult::Done;
}

// Writes a text as a JSON string (without its quotes when `quotes` is false).
bool encodeText(State* s, const std::string& text, bool quotes) {
    const size_t startingAtIndex = s->atIndex;
    const size_t length = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());

    // Well-formed text is escaped straight from the text's bytes.
    size_t need = 0;
    if (!twicePlus(length, 256, &need)) return encodeError(s, "Unable to resize temporary buffer.");
    if (!makeRoom(s, need, 768)) return false;
    if (quotes) s->stringBuffer.bytes.ptr[s->atIndex++] = '"';
    EscapeResult result = escapeBytes(s, bytes, bytes + length);
    if (result == EscapeResult::Failed) return false;

    if (result == EscapeResult::Malformed) {
        // The converting way: the text as well-formed UTF-8 in the conversion
        // buffer, escaped from there.
        s->atIndex = startingAtIndex;
        const size_t maximum = length;  // the conversion never lengthens a text
        size_t convertNeed = 0, convertSize = 0;
        if (!FNSDKJCAddSizes(maximum, 32, &convertNeed) || !FNSDKJCAddSizes(maximum, 1056, &convertSize)) {
            return encodeError(s, "Unable to resize temporary buffer.");
        }
        if (s->utf8ConversionBuffer.bytes.length < convertNeed &&
            !FNSDKJCManagedBufferResize(&s->utf8ConversionBuffer, convertSize)) {
            return encodeError(s, "Unable to resize temporary buffer.");
        }
        auto* converted = reinterpret_cast<unsigned char*>(s->utf8ConversionBuffer.bytes.ptr);
        size_t consumed = 0;
        const size_t convertedLength =
            convertToUTF8(bytes, length, converted, s->utf8ConversionBuffer.bytes.length - 16, &consumed);
        if (consumed < length)
            return encodeError(s, "An error occurred converting the contents of a NSString to UTF8.");
        size_t outputNeed = 0;
        if (!twicePlus(maximum + 32, 256, &outputNeed)) return encodeError(s, "Unable to resize temporary buffer.");
        if (!makeRoom(s, outputNeed, 768)) return false;
        if (quotes) s->stringBuffer.bytes.ptr[s->atIndex++] = '"';
        if (escapeBytes(s, converted, converted + convertedLength) != EscapeResult::Done) return false;
    }
    if (quotes) s->stringBuffer.bytes.ptr[s->atIndex++] = '"';
    return true;
}

bool appendUnsigned(State* s, uint64_t value, bool negative) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) *--p = '-';
    return appendBytes(s, p, size_t(end - p));
}

bool appendSigned(State* s, int64_t value) {
    return appendUnsigned(s, value < 0 ? 0 - uint64_t(value) : uint64_t(value), value < 0);
}

bool appendReal(State* s, double value) {
    if (!std::isfinite(value)) {
        return encodeError(s, "Floating point values must be finite.  FNSDKJSON does not support NaN or Infinity.");
    }
    // The bytes of printf's "%.17g", without its formatting machinery: in
    // the general format with 17 digits, to_chars writes the very same.
    char digits[32];
    const std::to_chars_result written =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 17);
    if (written.ec != std::errc()) return encodeError(s, "vsnprintf failed unexpectedly.");
    return appendBytes(s, digits, size_t(written.ptr - digits));
}

bool appendBoolean(State* s, bool value) { return value ? appendBytes(s, "true", 4) : appendBytes(s, "false", 5); }

// What a number without a type of its own gets.
bool unknownNumberType(State* s) { return encodeError(s, "NSNumber conversion error, unknown type.  Type: ''"); }

// Booleans, integers and doubles, by the number's own type: signed integers
// as themselves, unsigned ones too (above INT64_MAX as well).
bool encodeNumber(State* s, const FNSDKJCValue& v) {
    switch (v.kind()) {
        case FNSDKJCValue::Kind::Boolean: return appendBoolean(s, *v.boolean());
        case FNSDKJCValue::Kind::Integer: return appendSigned(s, *v.integer());
        case FNSDKJCValue::Kind::UnsignedInteger: return appendUnsigned(s, *v.unsignedInteger(), false);
        case FNSDKJCValue::Kind::Real: return appendReal(s, *v.real());
        default: return unknownNumberType(s);
    }
}

bool encodeNumber(State* s, const platform::Value& v) {
    switch (v.type()) {
        case platform::Value::Type::Boolean: return appendBoolean(s, *v.boolean());
        case platform::Value::Type::Integer: return appendSigned(s, *v.integer());
        case platform::Value::Type::UnsignedInteger: return appendUnsigned(s, *v.unsignedInteger(), false);
        case platform::Value::Type::Real: return appendReal(s, *v.real());
        default: return unknownNumberType(s);
    }
}

// A piece of the structure: compact, one byte; pretty, with line feeds and
// indentation.
enum class Piece { OpenArray, OpenDictionary, Comma, Colon, CloseArray, CloseDictionary };

bool appendPrettyPiece(State* s, Piece piece) {
    // depth is at most kFNSDKJCMaximumDepth here: no overflow.
    if (!makeRoom(s, 2 * s->depth + 18, 4080)) return false;
    char* out = s->stringBuffer.bytes.ptr + s->atIndex;
    auto newline = [&]() {
        *out++ = '\n';
        std::memset(out, ' ', 2 * s->depth);
        out += 2 * s->depth;
    };
    switch (piece) {
        case Piece::OpenArray:
        case Piece::OpenDictionary:
            *out++ = piece == Piece::OpenArray ? '[' : '{';
            ++s->depth;
            newline();
            break;
        case Piece::Comma:
            *out++ = ',';
            newline();
            break;
        case Piece::Colon:
            *out++ = ':';
            *out++ = ' ';
            break;
        case Piece::CloseArray:
        case Piece::CloseDictionary:
            --s->depth;
            newline();
            *out++ = piece == Piece::CloseArray ? ']' : '}';
            break;
    }
    s->atIndex = size_t(out - s->stringBuffer.bytes.ptr);
    return true;
}

inline bool appendPiece(State* s, Piece piece) {
    if ((s->serializeOptionFlags & FNSDKJCSerializeOptionPretty) != 0) return appendPrettyPiece(s, piece);
    if (!makeRoom(s, 5, 1020)) return false;
    static constexpr char kBytes[] = {'[', '{', ',', ':', ']', '}'};
    s->stringBuffer.bytes.ptr[s->atIndex++] = kBytes[int(piece)];
    return true;
}

bool encodeObject(State* s, const FNSDKJCValue& value);
bool encodeObject(State* s, const platform::Value& value);

inline uint32_t cacheSlot(const void* identity) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(identity);
    return ((uint32_t((address >> 21) & 0x7FF) ^ uint32_t(address >> 9)) + uint32_t(address >> 4)) &
           uint32_t(kEncodeCacheSlots - 1);
}

// When the slot records this very object, its earlier text is copied to the
// end of the output (`hit` set).
inline bool copyFromCache(State* s, const void* identity, uint32_t slot, bool* hit) {
    const FNSDKJCEncodeCache& entry = s->cache[slot];
    *hit = (s->cacheSlotsSet[slot / 64] & (uint64_t(1) << (slot % 64))) != 0 && entry.object == identity;
    if (!*hit) return true;
    size_t need = 0;
    if (!FNSDKJCAddSizes(entry.length, 256, &need)) return encodeError(s, "Unable to resize temporary buffer.");
    if (!makeRoom(s, need, 768)) return false;
    std::memcpy(s->stringBuffer.bytes.ptr + s->atIndex, s->stringBuffer.bytes.ptr + entry.offset, entry.length);
    s->atIndex += entry.length;
    return true;
}

inline void recordInCache(State* s, const void* identity, uint32_t slot, size_t offset) {
    if (identity == nullptr) return;
    s->cache[slot] = FNSDKJCEncodeCache{identity, offset, s->atIndex - offset};
    s->cacheSlotsSet[slot / 64] |= uint64_t(1) << (slot % 64);
}

// The top-level text loses its quotes when asked.
inline bool textQuotes(const State* s) { return !(s->trimTopLevelQuotes && s->nesting == 0); }

// A text object, through the output cache under its identity.
bool encodeCachedText(State* s, const void* identity, const std::string& text) {
    const uint32_t slot = cacheSlot(identity);
    bool hit = false;
    if (!copyFromCache(s, identity, slot, &hit)) return false;
    if (hit) return true;
    const size_t offset = s->atIndex;
    if (!encodeText(s, text, textQuotes(s))) return false;
    recordInCache(s, identity, slot, offset);
    return true;
}

// A key must be text; it is written like any text, through the cache.
bool encodeKey(State* s, const FNSDKJCValue& key) {
    if (key.kind() == FNSDKJCValue::Kind::String) {
        const std::string* text = key.asString();
        return encodeCachedText(s, text, *text);
    }
    if (askKind(refOf(key)) != WriteKind::Text) return encodeError(s, "Key must be a string object.");
    return encodeObject(s, key);
}

bool encodePair(State* s, bool first, const FNSDKJCValue& key, const FNSDKJCValue& object) {
    return (first || appendPiece(s, Piece::Comma)) && encodeKey(s, key) && appendPiece(s, Piece::Colon) &&
           encodeObject(s, object);
}

}  // namespace

// A walk of a mutable codec collection, in place. The formatter is the only
// caller code that runs during a call, and it may change the collection:
// before each formatter call, every walk still in place copies what it has
// yet to write, the element being written included, and goes on from the
// copies. The collection is thus written as it was when its walk began, and
// nothing it held is freed while it is written (the collection itself is
// held by what holds it: the call's object, an immutable collection or the
// copies of an outer walk). Immutable collections never change: their walks
// need none of this.
class FNSDKJCMutableWalk {
public:
    // An array's elements, a dictionary's slots, or a dictionary's pairs in
    // the order given.
    FNSDKJCMutableWalk(FNSDKJCEncodeState* s, const FNSDKJCArray* array, const FNSDKJCHashTableEntry* slots,
                       const FNSDKJCHashTableEntry* const* pairs, size_t end)
        : state_(s),
          outer_(s->mutableWalks),
          array_(array),
          slots_(slots),
          pairs_(pairs),
          end_(end) {
        s->mutableWalks = this;
    }
    ~FNSDKJCMutableWalk() { state_->mutableWalks = outer_; }
    FNSDKJCMutableWalk(const FNSDKJCMutableWalk&) = delete;
    FNSDKJCMutableWalk& operator=(const FNSDKJCMutableWalk&) = delete;

    // The next element (arrays) or pair (dictionaries); false at the end.
    bool next(const FNSDKJCValue** element, const FNSDKJCValue** key) {
        if (copied_) {
            if (nextCopy_ >= rest_.size()) return false;
            if (array_ != nullptr) {
                *element = &rest_[nextCopy_++];
            } else {
                *key = &rest_[nextCopy_];
                *element = &rest_[nextCopy_ + 1];
                nextCopy_ += 2;
            }
            return true;
        }
        if (started_) ++position_;
        started_ = true;
        if (slots_ != nullptr) {
            while (position_ < end_ && slots_[position_].isFree()) ++position_;
        }
        if (position_ >= end_) return false;
        if (array_ != nullptr) {
            // The array is as it was when the walk began: no formatter has
            // run since.
            *element = &array_->objectAtIndex(position_);
        } else {
            const FNSDKJCHashTableEntry& entry = slots_ != nullptr ? slots_[position_] : *pairs_[position_];
            *key = &entry.key;
            *element = &entry.object;
        }
        return true;
    }

    // Copies what is left, the element or pair being written first.
    void keepTheRest() {
        if (copied_) return;
        const size_t from = started_ ? position_ : 0;
        if (array_ != nullptr) {
            rest_.resize(end_ - from);
            array_->getObjects(rest_.data(), FNSDKJCRange{from, end_ - from});
        } else {
            for (size_t i = from; i < end_; ++i) {
                const FNSDKJCHashTableEntry& entry = slots_ != nullptr ? slots_[i] : *pairs_[i];
                if (entry.isFree()) continue;
                rest_.push_back(entry.key);
                rest_.push_back(entry.object);
            }
        }
        // The element or pair being written is the first copy: the walk goes
        // on after it.
        nextCopy_ = !started_ ? 0 : array_ != nullptr ? 1 : 2;
        copied_ = true;
    }

    FNSDKJCMutableWalk* outer() const { return outer_; }

private:
    FNSDKJCEncodeState* state_;
    FNSDKJCMutableWalk* outer_;
    const FNSDKJCArray* array_;
    const FNSDKJCHashTableEntry* slots_;
    const FNSDKJCHashTableEntry* const* pairs_;
    size_t end_;
    size_t position_ = 0;
    bool started_ = false;
    bool copied_ = false;
    std::vector<FNSDKJCValue> rest_;
    size_t nextCopy_ = 0;
};

namespace {

bool encodeCodecArray(State* s, const FNSDKJCArray& array) {
    if (!appendPiece(s, Piece::OpenArray)) return false;
    const size_t count = array.count();
    bool ok = true;
    if (!array.isMutable()) {
        // Nobody can change it: walked in place.
        size_t i = 0;
        for (const FNSDKJCValue& element : array) {
            if (!((i++ == 0 || appendPiece(s, Piece::Comma)) && encodeObject(s, element))) return false;
        }
    } else if (count <= kFetchAtOnce) {
        FNSDKJCMutableWalk walk(s, &array, nullptr, nullptr, count);
        const FNSDKJCValue* element = nullptr;
        const FNSDKJCValue* unused = nullptr;
        for (size_t i = 0; ok && walk.next(&element, &unused); ++i) {
            ok = (i == 0 || appendPiece(s, Piece::Comma)) && encodeObject(s, *element);
        }
    } else {
        size_t i = 0;
        // The walk hands out copies: the formatter may change the array,
        // which raises at the next element.
        FNSDKJCForEach(array, [&](const FNSDKJCValue& element) {
            if (!ok) return;
            ok = (i++ == 0 || appendPiece(s, Piece::Comma)) && encodeObject(s, element);
        });
    }
    return ok && appendPiece(s, Piece::CloseArray);
}

bool encodeCodecDictionary(State* s, const FNSDKJCDictionary& dictionary) {
    if (!appendPiece(s, Piece::OpenDictionary)) return false;
    const size_t count = dictionary.count();
    const bool pretty = (s->serializeOptionFlags & FNSDKJCSerializeOptionPretty) != 0;
    const FNSDKJCHashTableEntry* const slots = dictionary.entries();
    const size_t capacity = dictionary.capacity();
    bool ok = true;
    if (!pretty && !dictionary.isMutable()) {
        // Nobody can change it: its slots are walked in place.
        bool first = true;
        for (size_t slot = 0; slot < capacity; ++slot) {
            const FNSDKJCHashTableEntry& entry = slots[slot];
            if (entry.isFree()) continue;
            if (!encodePair(s, first, entry.key, entry.object)) return false;
            first = false;
        }
    } else if (pretty) {
        // Sorted ascending with the keys' own compare, which only texts have.
        std::vector<const FNSDKJCHashTableEntry*> pairs;
        pairs.reserve(count);
        for (size_t slot = 0; slot < capacity; ++slot) {
            if (!slots[slot].isFree()) pairs.push_back(&slots[slot]);
        }
        for (const FNSDKJCHashTableEntry* pair : pairs) {
            if (askKind(refOf(pair->key)) != WriteKind::Text) return encodeError(s, "Key must be a string object.");
        }
        std::sort(pairs.begin(), pairs.end(), [](const FNSDKJCHashTableEntry* a, const FNSDKJCHashTableEntry* b) {
            return *textOf(refOf(a->key)) < *textOf(refOf(b->key));
        });
        if (!dictionary.isMutable()) {
            for (size_t i = 0; ok && i < pairs.size(); ++i) ok = encodePair(s, i == 0, pairs[i]->key, pairs[i]->object);
        } else {
            FNSDKJCMutableWalk walk(s, nullptr, nullptr, pairs.data(), pairs.size());
            const FNSDKJCValue* key = nullptr;
            const FNSDKJCValue* object = nullptr;
            for (size_t i = 0; ok && walk.next(&object, &key); ++i) ok = encodePair(s, i == 0, *key, *object);
        }
    } else if (count <= kFetchAtOnce) {
        FNSDKJCMutableWalk walk(s, nullptr, slots, nullptr, capacity);
        const FNSDKJCValue* key = nullptr;
        const FNSDKJCValue* object = nullptr;
        for (size_t i = 0; ok && walk.next(&object, &key); ++i) ok = encodePair(s, i == 0, *key, *object);
    } else {
        bool first = true;
        FNSDKJCForEach(dictionary, [&](const FNSDKJCValue& key) {
            if (!ok) return;
            const FNSDKJCValue* found = dictionary.objectForKey(key);
            if (found == nullptr) return;
            const FNSDKJCValue object = *found;
            ok = encodePair(s, first, key, object);
            first = false;
        });
    }
    return ok && appendPiece(s, Piece::CloseDictionary);
}

// Platform collections are values that nobody can change while they are
// written: they are walked in place.
bool encodePlatformArray(State* s, const platform::Value::Array& array) {
    if (!appendPiece(s, Piece::OpenArray)) return false;
    bool first = true;
    for (const platform::Value& element : array) {
        if (!(first || appendPiece(s, Piece::Comma)) || !encodeObject(s, element)) return false;
        first = false;
    }
    return appendPiece(s, Piece::CloseArray);
}

// The platform's dictionaries keep their keys sorted ascending: their own
// order is the pretty order too.
bool encodePlatformDictionary(State* s, const platform::Value::Dictionary& dictionary) {
    if (!appendPiece(s, Piece::OpenDictionary)) return false;
    bool first = true;
    for (const auto& [key, object] : dictionary) {
        if (!(first || appendPiece(s, Piece::Comma)) || !encodeCachedText(s, &key, key) || !appendPiece(s, Piece::Colon) ||
            !encodeObject(s, object)) {
            return false;
        }
        first = false;
    }
    return appendPiece(s, Piece::CloseDictionary);
}

// Counts a level of nesting for the collection about to be written.
bool enterCollection(State* s) {
    if (s->nesting >= kFNSDKJCMaximumDepth) {
        return encodeError(
            s, "Unable to serialize objects nested deeper than " + std::to_string(kFNSDKJCMaximumDepth) + " levels.");
    }
    ++s->nesting;
    return true;
}

bool encodeCodecCollection(State* s, const FNSDKJCValue& collection, WriteKind kind) {
    if (!enterCollection(s)) return false;
    const bool ok = kind == WriteKind::Array ? encodeCodecArray(s, **collection.asArray())
                                             : encodeCodecDictionary(s, **collection.asDictionary());
    --s->nesting;
    return ok;
}

bool encodePlatformCollection(State* s, const platform::Value& collection, WriteKind kind) {
    if (!enterCollection(s)) return false;
    const bool ok = kind == WriteKind::Array ? encodePlatformArray(s, *collection.asArray())
                                             : encodePlatformDictionary(s, *collection.asDictionary());
    --s->nesting;
    return ok;
}

bool encodeCollection(State* s, ObjectRef ref, WriteKind kind) {
    return ref.platform != nullptr ? encodePlatformCollection(s, *ref.platform, kind)
                                   : encodeCodecCollection(s, *ref.codec, kind);
}

// Text, numbers, booleans and null, recorded in the cache under `identity`
// (the object as it was met, before any formatter).
bool encodeAtom(State* s, const void* identity, uint32_t slot, ObjectRef ref, WriteKind kind) {
    const size_t offset = s->atIndex;
    bool ok = false;
    switch (kind) {
        case WriteKind::Text: ok = encodeText(s, *textOf(ref), textQuotes(s)); break;
        case WriteKind::Number:
            ok = ref.platform != nullptr ? encodeNumber(s, *ref.platform) : encodeNumber(s, *ref.codec);
            break;
        case WriteKind::Null: ok = appendBytes(s, "null", 4); break;
        default: break;
    }
    if (ok) recordInCache(s, identity, slot, offset);
    return ok;
}

std::optional<FNSDKJCValue> askFormatter(State* s, const FNSDKJCValue& object) {
    if (s->classFormatterBlock) return s->classFormatterBlock(object);
    if (s->delegate) return s->delegate->performSelector(s->selector, object);
    return std::nullopt;
}

// An object the serializer can't write goes to the formatter, once; its
// replacement is written in its place and recorded in the cache under the
// original's identity.
bool encodeThroughFormatter(State* s, ObjectRef ref, const void* identity, uint32_t slot) {
    // The walks in place keep what they have yet to write: the formatter may
    // change their collections.
    for (FNSDKJCMutableWalk* walk = s->mutableWalks; walk != nullptr; walk = walk->outer()) walk->keepTheRest();
    // The formatter gets an object of its own (it may change the collection
    // that holds the original).
    const FNSDKJCValue original = ref.platform != nullptr ? FNSDKJCValue::fromValue(*ref.platform) : *ref.codec;
    std::optional<FNSDKJCValue> replacement = askFormatter(s, original);
    // The formatter may have let go of objects written before (a mutable
    // collection it changed held them), and a new object may now stand at
    // one of their addresses: what the cache knows by address is forgotten.
    std::memset(s->cacheSlotsSet, 0, sizeof s->cacheSlotsSet);
    if (!replacement) return encodeError(s, "Unable to serialize object class " + original.className() + ".");
    s->replacements.push_back(std::move(*replacement));
    // A copy of the kept value (later replacements may move the kept
    // values, never the objects behind them).
    const FNSDKJCValue kept = s->replacements.back();
    const ObjectRef target = refOf(kept);
    const WriteKind kind = askKind(target);
    if (kind == WriteKind::Unsupported) {
        return encodeError(s, "Unable to serialize object class " + classNameOf(target) +
                                  " that was returned by the unsupported class formatter.  Original object class "
                                  "was " +
                                  original.className() + ".");
    }
    if (kind == WriteKind::Array || kind == WriteKind::Dictionary) return encodeCollection(s, target, kind);
    return encodeAtom(s, identity, slot, target, kind);
}

// A collection met again where a text was written (its address reused) is
// copied from the cache like any object with an identity.
bool encodeObject(State* s, const FNSDKJCValue& value) {
    using Kind = FNSDKJCValue::Kind;
    switch (value.kind()) {
        case Kind::Null: return appendBytes(s, "null", 4);
        case Kind::Boolean:
        case Kind::Integer:
        case Kind::UnsignedInteger:
        case Kind::Real: return encodeNumber(s, value);
        case Kind::String: {
            const std::string* text = value.asString();
            return encodeCachedText(s, text, *text);
        }
        case Kind::Array:
        case Kind::Dictionary: {
            const void* const identity = value.objectIdentity();
            bool hit = false;
            if (!copyFromCache(s, identity, cacheSlot(identity), &hit)) return false;
            if (hit) return true;
            return encodeCodecCollection(s, value,
                                         value.kind() == Kind::Array ? WriteKind::Array : WriteKind::Dictionary);
        }
        case Kind::Platform: return encodeObject(s, *value.asPlatformValue());
    }
    return false;
}

bool encodeObject(State* s, const platform::Value& value) {
    const void* const identity = &value;
    const uint32_t slot = cacheSlot(identity);
    bool hit = false;
    if (!copyFromCache(s, identity, slot, &hit)) return false;
    if (hit) return true;
    const ObjectRef ref = refOf(value);
    const WriteKind kind = askKind(ref);
    switch (kind) {
        case WriteKind::Unsupported: return encodeThroughFormatter(s, ref, identity, slot);
        case WriteKind::Array:
        case WriteKind::Dictionary: return encodePlatformCollection(s, value, kind);
        default: return encodeAtom(s, identity, slot, ref, kind);
    }
}

}  // namespace

std::optional<platform::Value> FNSDKJCSerializer::serializeObject(
    const FNSDKJCValue& object, FNSDKJCSerializeOptionFlags options, FNSDKJCEncodeOptionType encodeOption,
    const FNSDKJCFormatterBlock& block, const std::shared_ptr<FNSDKJCFormatterDelegate>& delegate,
    const std::optional<std::string>& selector, platform::Error* error) {
    FNSDKJCSerializer serializer;
    return serializer.serialize(object, options, encodeOption, block, delegate, selector, error);
}

std::optional<platform::Value> FNSDKJCSerializer::serialize(
    const FNSDKJCValue& object, FNSDKJCSerializeOptionFlags options, FNSDKJCEncodeOptionType encodeOption,
    const FNSDKJCFormatterBlock& block, const std::shared_ptr<FNSDKJCFormatterDelegate>& delegate,
    const std::optional<std::string>& selector, platform::Error* error) {
    // The output and the conversion buffer start here, on the stack.
    char outputArea[kOutputStackSize];
    char conversionArea[kConversionStackSize];

    FNSDKJC_PARAMETER_ASSERT(encodeState_ == nullptr);
    FNSDKJC_PARAMETER_ASSERT(
        !((encodeOption & FNSDKJCEncodeOptionCollectionObj) &&
          (encodeOption & (FNSDKJCEncodeOptionStringObj | FNSDKJCEncodeOptionStringObjTrimQuotes))));
    FNSDKJC_PARAMETER_ASSERT(!(delegate != nullptr && block));
    releaseState();

    encodeState_ = new (std::nothrow) FNSDKJCEncodeState();
    if (encodeState_ == nullptr) {
        throw FNSDKJCException(FNSDKJCException::Name::OutOfMemory, "Unable to allocate state structure.");
    }
    // The state goes when the call ends, also when a formatter or a walk raises.
    struct StateRelease {
        FNSDKJCSerializer* serializer;
        ~StateRelease() { serializer->releaseState(); }
    } stateRelease{this};
    FNSDKJCEncodeState* const s = encodeState_;

    if (error != nullptr) *error = platform::Error();

    if (delegate != nullptr) {
        if (!selector) {
            throw FNSDKJCException(FNSDKJCException::Name::InvalidArgument,
                                   "The delegate argument is not NULL, but the selector argument is NULL.");
        }
        if (!delegate->respondsToSelector(*selector)) {
            throw FNSDKJCException(
                FNSDKJCException::Name::InvalidArgument,
                "The serializeUnsupportedClassesUsingDelegate: delegate does not respond to the selector argument.");
        }
        s->delegate = delegate;
        s->selector = *selector;
    }
    s->classFormatterBlock = block;
    s->serializeOptionFlags = options;
    s->encodeOption = encodeOption;

    s->stringBuffer.bytes = FNSDKJCPtrRange{outputArea, sizeof outputArea};
    s->stringBuffer.asData = (encodeOption & FNSDKJCEncodeOptionAsTypeMask) == FNSDKJCEncodeOptionAsData;
    FNSDKJCManagedBufferSetToStackBuffer(&s->utf8ConversionBuffer, conversionArea, sizeof conversionArea);
    s->utf8ConversionBuffer.roundSizeUpToMultipleOf = kConversionQuantum;

    std::optional<platform::Value> result;
    const ObjectRef top = refOf(object);
    const WriteKind topKind = askKind(top);
    if ((encodeOption & FNSDKJCEncodeOptionCollectionObj) != 0 && topKind != WriteKind::Array &&
        topKind != WriteKind::Dictionary) {
        encodeError(s,
                    "Unable to serialize object class " + classNameOf(top) + ", expected a NSArray or NSDictionary.");
    } else if ((encodeOption & FNSDKJCEncodeOptionStringObj) != 0 && topKind != WriteKind::Text) {
        encodeError(s, "Unable to serialize object class " + classNameOf(top) + ", expected a NSString.");
    } else {
        s->trimTopLevelQuotes = (encodeOption & FNSDKJCEncodeOptionStringObjTrimQuotes) != 0;
        // Collections are walked in place, and a formatter could drop the
        // caller's reference to the object: with a formatter, the object is
        // held for the call (without one, no caller code runs until the
        // call ends).
        std::optional<FNSDKJCValue> held;
        if (s->classFormatterBlock || s->delegate) held = object;
        if (encodeObject(s, held ? *held : object)) {
            FNSDKJCOutputBuffer& out = s->stringBuffer;
            const char* bytes = out.bytes.ptr;
            const size_t length = s->atIndex;
            // A heap block of the result's type becomes the result; output
            // still on the stack is copied.
            switch (encodeOption & FNSDKJCEncodeOptionAsTypeMask) {
                case FNSDKJCEncodeOptionAsString:
                    if (out.onHeap) {
                        out.text.resize(length);
                        result = platform::Value(std::move(out.text));
                        break;
                    }
                    try {
                        result = platform::Value(std::string(bytes, length));
                    } catch (const std::bad_alloc&) {
                        encodeError(s, "Unable to create NSString object");
                    }
                    break;
                case FNSDKJCEncodeOptionAsData:
                    if (out.onHeap) {
                        out.data.resize(length);
                        result = platform::Value(std::move(out.data));
                        break;
                    }
                    try {
                        result = platform::Value(platform::Data(bytes, bytes + length));
                    } catch (const std::bad_alloc&) {
                        encodeError(s, "Unable to create NSData object");
                    }
                    break;
                default: encodeError(s, "Unknown encode as type."); break;
            }
        }
    }
    if (s->error) {
        result.reset();
        if (error != nullptr) *error = *s->error;
    }
    return result;
}

FNSDKJCSerializer::~FNSDKJCSerializer() { releaseState(); }

void FNSDKJCSerializer::releaseState() {
    if (encodeState_ == nullptr) return;
    FNSDKJCManagedBufferRelease(&encodeState_->utf8ConversionBuffer);
    delete encodeState_;
    encodeState_ = nullptr;
}

#undef FNSDKJC_PARAMETER_ASSERT

}  // namespace finch
