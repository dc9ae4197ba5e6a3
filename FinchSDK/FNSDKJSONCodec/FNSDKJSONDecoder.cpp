// The Finch JSON decoder: a one-pass byte parser.
//
// The tokenizer reads the input in place. A string without escapes or
// malformed UTF-8 is taken straight from the input bytes; one that needs
// unescaping is built in the token buffer (2048 bytes on the stack, moved to
// the heap when a string outgrows it). Strings and numbers become objects
// through the decoder's value cache, which hands out the same object for
// equal values within a document and across documents. The values of open
// arrays and objects wait on the object stack (three parallel arrays:
// values, keys, key hashes; 1024 entries on the stack, moved to the heap when
// a document holds more open values); each collection is made once, at its
// closing bracket, from the entries pushed since its opening one.
//
// Stack entries and cache items are raw storage, constructed when a value is
// pushed or cached, so that a parse costs nothing for the entries it doesn't
// use (a collection moves its entries out; a failed parse destroys them).
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONDecoder.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"
#include "FinchSDK/FNSDKJSONCodec/internal/FNSDKJCCommon.h"

namespace finch {

namespace {

// Sizes of the working memory.
constexpr size_t kTokenBufferStackSize = 2048;
constexpr size_t kTokenBufferQuantum = 4096;
constexpr size_t kTokenBufferSpare = 16;  // room for one encoded code point, always kept free
constexpr size_t kTokenBufferGrowth = 1024;
constexpr size_t kObjectStackStackCount = 1024;
constexpr size_t kObjectStackQuantum = 2048;
constexpr size_t kObjectStackGrowth = 128;
constexpr size_t kObjectStackHeadroom = 4;
constexpr size_t kCacheCount = 1024;  // a power of two
constexpr size_t kCacheProbes = 4;
constexpr uint32_t kCacheLFSRTaps = 0x80200003u;

constexpr uint64_t kHashStart = 1402737925u;

enum FNSDKJCTokenType : uint8_t {
    FNSDKJCTokenTypeInvalid = 0,
    FNSDKJCTokenTypeNumber = 1,
    FNSDKJCTokenTypeString = 2,
    FNSDKJCTokenTypeObjectBegin = 3,
    FNSDKJCTokenTypeObjectEnd = 4,
    FNSDKJCTokenTypeArrayBegin = 5,
    FNSDKJCTokenTypeArrayEnd = 6,
    FNSDKJCTokenTypeSeparator = 7,
    FNSDKJCTokenTypeComma = 8,
    FNSDKJCTokenTypeTrue = 9,
    FNSDKJCTokenTypeFalse = 10,
    FNSDKJCTokenTypeNull = 11,
};

// The token types that may start a value: number, string, "{", "[", true,
// false, null.
constexpr unsigned kValueStartTokens = (1u << FNSDKJCTokenTypeNumber) | (1u << FNSDKJCTokenTypeString) |
                                       (1u << FNSDKJCTokenTypeObjectBegin) | (1u << FNSDKJCTokenTypeArrayBegin) |
                                       (1u << FNSDKJCTokenTypeTrue) | (1u << FNSDKJCTokenTypeFalse) |
                                       (1u << FNSDKJCTokenTypeNull);
inline bool startsValue(uint8_t type) { return (kValueStartTokens >> type) & 1u; }

// Value types; the number enters the cache's probe step.
enum FNSDKJCValueType : uint8_t {
    FNSDKJCValueTypeNone = 0,
    FNSDKJCValueTypeString = 5,
    FNSDKJCValueTypeLongLong = 7,
    FNSDKJCValueTypeUnsignedLongLong = 11,
    FNSDKJCValueTypeDouble = 13,
};

// What may come next inside an array or object.
constexpr unsigned kStateValue = 1;
constexpr unsigned kStateComma = 2;
constexpr unsigned kStateClose = 4;

inline uint64_t hashStep(uint64_t hash, unsigned char c) { return ((hash * 33u) + c - 29u) ^ (hash >> 19); }

// Bytes a string's fast scan takes as they are: printable ASCII other than
// the double quote and the backslash.
struct PlainStringBytes {
    bool plain[256] = {};
    constexpr PlainStringBytes() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainStringBytes kPlain;

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The end of the UTF-8 sequence at `p` (lead byte 0x80 or more) when it is
// one of the common well-formed ones of an allowed code point: two bytes, or
// three with a lead of E1..EC, EE or EF. nullptr for every other sequence,
// which ConvertSingleCodePointInUTF8 then reads (with the same verdict for
// these).
inline const unsigned char* commonCodePointEnd(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) {
        return end - p >= 2 && (p[1] & 0xC0) == 0x80 ? p + 2 : nullptr;
    }
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
        const uint32_t codePoint = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | uint32_t(p[2] & 0x3F);
        return FNSDKJCIsIllegalCodePoint(codePoint) ? nullptr : p + 3;
    }
    return nullptr;
}

// The name internal-error messages give for this source unit.
const char* sourceName() {
    static const char* const name = [] {
        const char* file = __FILE__;
        const char* slash = std::strrchr(file, '/');
        return slash ? slash + 1 : file;
    }();
    return name;
}

// The "C" locale, so that a process locale with another decimal point
// doesn't change how numbers read.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

struct FNSDKJCConstPtrRange {
    const unsigned char* ptr = nullptr;
    size_t length = 0;
};

// One item of the value cache. The object is a text or a number; the bytes
// compared on a lookup are the text's own (it is immutable and the item
// holds a reference, so they stay put) or the item's copy of the number.
struct FNSDKJCTokenCacheItem {
    FNSDKJCValue object;
    uint64_t hash = 0;
    size_t keyHash = 0;  // the platform hash of the object as a key, 0 until asked
    size_t size = 0;
    const unsigned char* bytes = nullptr;
    uint64_t numberBits = 0;
    uint8_t type = FNSDKJCValueTypeNone;
};

struct FNSDKJCTokenCache {
    // Raw storage of `count` items; an item is constructed while its bit in
    // `occupied` is set.
    FNSDKJCTokenCacheItem* items = nullptr;
    size_t count = 0;
    uint32_t prng_lfsr = 1;
    uint8_t age[kCacheCount] = {};
    uint64_t occupied[kCacheCount / 64] = {};

    bool isOccupied(size_t i) const { return (occupied[i / 64] >> (i % 64)) & 1u; }
};

struct FNSDKJCTokenValue {
    FNSDKJCConstPtrRange ptrRange;  // the unescaped UTF-8 of a string, or the 8 bytes of the number
    uint8_t type = FNSDKJCValueTypeNone;
    uint64_t hash = 0;
    union {
        int64_t longLongValue;
        uint64_t unsignedLongLongValue;
        double doubleValue;
    } number = {0};
    FNSDKJCTokenCacheItem* cacheItem = nullptr;  // the item that produced or received the value
};

struct FNSDKJCParseToken {
    FNSDKJCConstPtrRange tokenPtrRange;  // the token's text in the input (quotes included)
    uint8_t type = FNSDKJCTokenTypeInvalid;
    FNSDKJCTokenValue value;
};

constexpr unsigned FNSDKJCObjectStackLocationMask = 3;
constexpr unsigned FNSDKJCObjectStackOnStack = 1;
constexpr unsigned FNSDKJCObjectStackOnHeap = 2;
constexpr unsigned FNSDKJCObjectStackMustFree = 4;

// Entries [0, index) of `objects` and `keys` are constructed (an array's
// entries carry a null key); keyHashes are plain words.
struct FNSDKJCObjectStack {
    FNSDKJCValue* objects = nullptr;
    FNSDKJCValue* keys = nullptr;
    size_t* keyHashes = nullptr;
    size_t count = 0;
    size_t index = 0;
    size_t roundSizeUpToMultipleOf = kObjectStackQuantum;
    unsigned flags = 0;
};

}  // namespace

struct FNSDKJCParseState {
    FNSDKJCParseOptionFlags parseOptionFlags = 0;
    FNSDKJCConstPtrRange stringBuffer;
    size_t atIndex = 0;
    size_t lineNumber = 1;
    FNSDKJCParseToken token;
    FNSDKJCManagedBuffer tokenBuffer;
    FNSDKJCObjectStack objectStack;
    FNSDKJCTokenCache cache;
    std::optional<platform::Error> error;
    bool mutableCollections = false;
    size_t depth = 0;  // arrays and objects open
    // The cache items' raw storage, allocated with the state.
    alignas(FNSDKJCTokenCacheItem) unsigned char cacheItems[kCacheCount * sizeof(FNSDKJCTokenCacheItem)];
};

namespace {

using ParseState = FNSDKJCParseState;

// Records the parse's first error; later ones are dropped.
__attribute__((format(printf, 3, 4))) void fnsdkjc_error(ParseState* s, size_t atIndex, const char* format, ...) {
    if (s->error) return;
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string message;
    if (n >= 0 && size_t(n) < sizeof small) {
        message.assign(small, size_t(n));
    } else if (n >= 0) {
        message.resize(size_t(n) + 1);
        std::vsnprintf(message.data(), message.size(), format, again);
        message.resize(size_t(n));
    }
    va_end(again);
    s->error = FNSDKJCMakeError(message, atIndex, s->lineNumber);
}

inline size_t offsetOf(const ParseState* s, const unsigned char* p) { return size_t(p - s->stringBuffer.ptr); }
inline size_t tokenOffset(const ParseState* s) { return offsetOf(s, s->token.tokenPtrRange.ptr); }

// ---- the value cache -------------------------------------------------------

void fnsdkjc_cache_age(FNSDKJCTokenCache* cache) {
    const uint32_t out = cache->prng_lfsr & 1u;
    cache->prng_lfsr >>= 1;
    if (out) cache->prng_lfsr ^= kCacheLFSRTaps;
    cache->age[cache->prng_lfsr & (cache->count - 1)] >>= 1;
}

// A hit doubles the bucket's age and adds one, up to 255: ages stay of the
// form 2^n - 1, n being the hits the bucket has had that no halving has
// taken back yet, so a value used again and again outlives values seen once.
inline uint8_t agedUpByHit(uint8_t age) { return age >= 127 ? uint8_t(255) : uint8_t((age << 1) | 1); }

void clearCacheItems(FNSDKJCTokenCache* cache) {
    if (cache->items == nullptr) return;
    for (size_t word = 0; word < kCacheCount / 64; ++word) {
        uint64_t bits = cache->occupied[word];
        while (bits) {
            const size_t i = word * 64 + size_t(__builtin_ctzll(bits));
            bits &= bits - 1;
            cache->items[i].~FNSDKJCTokenCacheItem();
        }
        cache->occupied[word] = 0;
    }
    std::memset(cache->age, 0, sizeof cache->age);
}

// Whether n bytes at a and b are equal; texts and numbers in the cache are
// mostly short, where two overlapping word loads beat a call.
inline bool sameBytes(const unsigned char* a, const unsigned char* b, size_t n) {
    auto load64 = [](const unsigned char* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    auto load32 = [](const unsigned char* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (n >= 8 && n <= 16) return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
    if (n >= 4 && n < 8) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    if (n < 4) {
        for (size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    return std::memcmp(a, b, n) == 0;
}

// The object for the current token value, constructed at `slot` with a
// reference of the caller's; false (and nothing constructed) on failure.
bool fnsdkjc_cachedObjects(ParseState* s, FNSDKJCValue* slot) {
    FNSDKJCTokenValue& value = s->token.value;
    value.cacheItem = nullptr;
    const size_t length = value.ptrRange.length;
    if (value.type == FNSDKJCValueTypeString && length == 0) {
        ::new (slot) FNSDKJCValue(FNSDKJCString());  // the shared empty text, never cached
        return true;
    }

    FNSDKJCTokenCache& cache = s->cache;
    const size_t mask = cache.count - 1;
    const size_t step = length + value.type + 3;
    size_t chosen = SIZE_MAX;
    for (size_t k = 0; k < kCacheProbes; ++k) {
        const size_t bucket = (value.hash + step * k) & mask;
        if (!cache.isOccupied(bucket)) {
            chosen = bucket;
            break;
        }
        FNSDKJCTokenCacheItem& item = cache.items[bucket];
        if (item.hash == value.hash && item.size == length && item.type == value.type &&
            sameBytes(item.bytes, value.ptrRange.ptr, length)) {
            cache.age[bucket] = agedUpByHit(cache.age[bucket]);
            value.cacheItem = &item;
            ::new (slot) FNSDKJCValue(item.object);
            return true;
        }
        if (chosen == SIZE_MAX) {
            if (cache.age[bucket] == 0) {
                chosen = bucket;
            } else {
                cache.age[bucket] >>= 1;
                fnsdkjc_cache_age(&cache);
                fnsdkjc_cache_age(&cache);
            }
        }
    }

    // A miss: the object is made at the slot.
    const unsigned char* itemBytes = nullptr;
    switch (value.type) {
        case FNSDKJCValueTypeString: {
            auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(value.ptrRange.ptr), length);
            itemBytes = reinterpret_cast<const unsigned char*>(text->data());
            ::new (slot) FNSDKJCValue(std::move(text));
            break;
        }
        case FNSDKJCValueTypeLongLong:
            ::new (slot) FNSDKJCValue(FNSDKJCValue::integer(value.number.longLongValue));
            break;
        case FNSDKJCValueTypeUnsignedLongLong:
            if (value.number.unsignedLongLongValue > uint64_t(INT64_MAX)) {
                ::new (slot) FNSDKJCValue(FNSDKJCValue::unsignedInteger(value.number.unsignedLongLongValue));
            } else {
                ::new (slot) FNSDKJCValue(FNSDKJCValue::integer(int64_t(value.number.unsignedLongLongValue)));
            }
            break;
        case FNSDKJCValueTypeDouble:
            ::new (slot) FNSDKJCValue(FNSDKJCValue::real(value.number.doubleValue));
            break;
        default:
            fnsdkjc_error(s, s->atIndex, "Internal error: Unknown token value type. %s line #%ld", sourceName(),
                          long(__LINE__));
            return false;
    }

    if (chosen != SIZE_MAX) {
        FNSDKJCTokenCacheItem* item = &cache.items[chosen];
        if (cache.isOccupied(chosen)) {
            item->object = *slot;  // the old object loses the item's reference
        } else {
            item = ::new (item) FNSDKJCTokenCacheItem{*slot};
            cache.occupied[chosen / 64] |= uint64_t(1) << (chosen % 64);
        }
        item->hash = value.hash;
        item->keyHash = 0;
        item->size = length;
        item->type = value.type;
        if (value.type == FNSDKJCValueTypeString) {
            item->bytes = itemBytes;
        } else {
            std::memcpy(&item->numberBits, value.ptrRange.ptr, sizeof item->numberBits);
            item->bytes = reinterpret_cast<const unsigned char*>(&item->numberBits);
        }
        cache.age[chosen] = 0;
        value.cacheItem = item;
    }
    return true;
}

// ---- white space -----------------------------------------------------------

// The length of the newline at p, or 0.
inline size_t newlineLength(const unsigned char* p, const unsigned char* end, bool unicodeNewlines) {
    const unsigned char c = *p;
    if (c == '\n') return 1;
    if (c == '\r') return (p + 1 < end && p[1] == '\n') ? 2 : 1;
    if (unicodeNewlines) {
        if (c == 0xC2 && p + 1 < end && p[1] == 0x85) return 2;
        if (c == 0xE2 && p + 2 < end && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return 3;
    }
    return 0;
}

void fnsdkjc_parse_skip_whitespace(ParseState* s) {
    const unsigned char* p = s->stringBuffer.ptr + s->atIndex;
    const unsigned char* const end = s->stringBuffer.ptr + s->stringBuffer.length;
    const bool unicodeNewlines = s->parseOptionFlags & FNSDKJCParseOptionUnicodeNewlines;
    const bool comments = s->parseOptionFlags & FNSDKJCParseOptionAllowComments;
    size_t line = s->lineNumber;
    while (p < end) {
        const unsigned char c = *p;
        if (c == ' ' || c == '\t') {
            ++p;
            continue;
        }
        if (c > ' ' && c != '/' && c < 0x80) break;
        if (const size_t n = newlineLength(p, end, unicodeNewlines)) {
            p += n;
            ++line;
            continue;
        }
        if (c == '/' && comments && p + 1 < end) {
            if (p[1] == '/') {
                for (p += 2; p < end;) {
                    if (const size_t n = newlineLength(p, end, unicodeNewlines)) {
                        p += n;
                        ++line;
                        break;
                    }
                    ++p;
                }
                continue;
            }
            if (p[1] == '*') {
                for (p += 2; p < end;) {
                    if (*p == '*' && p + 1 < end && p[1] == '/') {
                        p += 2;
                        break;
                    }
                    if (const size_t n = newlineLength(p, end, unicodeNewlines)) {
                        p += n;
                        ++line;
                    } else {
                        ++p;
                    }
                }
                continue;
            }
        }
        break;
    }
    s->atIndex = offsetOf(s, p);
    s->lineNumber = line;
}

// ---- strings -------------------------------------------------------------

// Makes room for kTokenBufferSpare more bytes after `written`.
inline bool tokenBufferReserve(ParseState* s, size_t written) {
    size_t needed = 0;
    if (FNSDKJCAddSizes(written, kTokenBufferSpare, &needed) && needed <= s->tokenBuffer.bytes.length) return true;
    size_t target = 0;
    if (FNSDKJCAddSizes(written, kTokenBufferGrowth, &target) &&
        FNSDKJCManagedBufferResize(&s->tokenBuffer, target)) {
        return true;
    }
    fnsdkjc_error(s, s->atIndex, "Internal error: Unable to resize temporary buffer. %s line #%ld", sourceName(),
                  long(__LINE__));
    return false;
}

// The string token starting at the current byte (a double quote).
bool fnsdkjc_parse_string(ParseState* s) {
    const unsigned char* const base = s->stringBuffer.ptr;
    const unsigned char* const end = base + s->stringBuffer.length;
    const unsigned char* const start = base + s->atIndex;
    const unsigned char* p = start + 1;
    uint64_t hash = kHashStart;
    FNSDKJCParseToken& token = s->token;

    // Fast scan: the value is the input between the quotes.
    for (;;) {
        if (p >= end) {
            fnsdkjc_error(s, offsetOf(s, p), "Invalid string.");
            return false;
        }
        const unsigned char c = *p;
        if (kPlain.plain[c]) {
            hash = hashStep(hash, c);
            ++p;
            continue;
        }
        if (c == '"') {
            token.tokenPtrRange = {start, size_t(p + 1 - start)};
            token.value.ptrRange = {start + 1, size_t(p - start - 1)};
            token.value.type = FNSDKJCValueTypeString;
            token.value.hash = hash;
            token.type = FNSDKJCTokenTypeString;
            s->atIndex = offsetOf(s, p + 1);
            return true;
        }
        if (c < 0x20) {
            fnsdkjc_error(s, offsetOf(s, p), "Invalid character < 0x20 found in string: 0x%2.2x.", unsigned(c));
            return false;
        }
        if (c >= 0x80) {
            const unsigned char* next = commonCodePointEnd(p, end);
            if (next == nullptr) {
                const FNSDKJCCodePoint cp = ConvertSingleCodePointInUTF8(p, end);
                if (cp.result == FNSDKJCUTF8Result::Ok) next = cp.next;
            }
            if (next != nullptr) {
                for (; p < next; ++p) hash = hashStep(hash, *p);
                continue;
            }
        }
        break;  // a backslash or malformed UTF-8: the value must be built
    }

    // Copying path: the value is built in the token buffer, which always keeps
    // kTokenBufferSpare bytes free after what is written.
    const bool replace = s->parseOptionFlags & FNSDKJCParseOptionReplaceInvalidUnicode;
    size_t written = size_t(p - (start + 1));
    if (!tokenBufferReserve(s, written)) return false;
    std::memcpy(s->tokenBuffer.bytes.ptr, start + 1, written);

    auto put = [&](unsigned char c) {
        s->tokenBuffer.bytes.ptr[written++] = char(c);
        hash = hashStep(hash, c);
    };
    auto putCodePoint = [&](uint32_t codePoint) {
        char encoded[4];
        const size_t n = FNSDKJCWriteUTF8(codePoint, encoded);
        for (size_t i = 0; i < n; ++i) put(static_cast<unsigned char>(encoded[i]));
    };
    // Four hex digits at p; -1 after reporting the error.
    auto readHex4 = [&](const unsigned char* at) -> long {
        long unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (at + i >= end) {
                fnsdkjc_error(s, offsetOf(s, end), "Invalid string.");
                return -1;
            }
            const int digit = hexValue(at[i]);
            if (digit < 0) {
                fnsdkjc_error(s, offsetOf(s, at + i),
                              "Unexpected character found in \\u Unicode escape sequence.  Found '%c', expected "
                              "[0-9a-fA-F].",
                              at[i]);
                return -1;
            }
            unit = (unit << 4) | digit;
        }
        return unit;
    };

    for (;;) {
        if (!tokenBufferReserve(s, written)) return false;
        if (p >= end) {
            fnsdkjc_error(s, offsetOf(s, p), "Invalid string.");
            return false;
        }
        const unsigned char c = *p;
        if (c == '"') {
            ++p;
            break;
        }
        if (c < 0x20) {
            fnsdkjc_error(s, offsetOf(s, p), "Invalid character < 0x20 found in string: 0x%2.2x.", unsigned(c));
            return false;
        }
        if (kPlain.plain[c]) {
            // A run of plain bytes, copied and hashed while the buffer has
            // room: up to its spare, as one byte at a time would fill it.
            char* const out = s->tokenBuffer.bytes.ptr;
            const size_t room = s->tokenBuffer.bytes.length - kTokenBufferSpare - written + 1;
            const unsigned char* const stop = p + std::min<size_t>(room, size_t(end - p));
            unsigned char b = c;
            do {
                out[written++] = char(b);
                hash = hashStep(hash, b);
                ++p;
            } while (p < stop && kPlain.plain[b = *p]);
            continue;
        }
        if (c >= 0x80) {
            if (const unsigned char* next = commonCodePointEnd(p, end)) {
                for (; p < next; ++p) put(*p);
                continue;
            }
            const FNSDKJCCodePoint cp = ConvertSingleCodePointInUTF8(p, end);
            if (cp.result == FNSDKJCUTF8Result::Ok) {
                for (; p < cp.next; ++p) put(*p);
            } else if (cp.result == FNSDKJCUTF8Result::Exhausted) {
                fnsdkjc_error(s, offsetOf(s, p), "End of buffer reached while parsing UTF8 in \"\" string.");
                return false;
            } else if (replace) {
                putCodePoint(0xFFFD);
                p = cp.next;
            } else {
                fnsdkjc_error(s, offsetOf(s, p), "Illegal UTF8 sequence found in \"\" string.");
                return false;
            }
            continue;
        }

        // An escape (every other byte is taken above).
        const unsigned char* const escape = p;
        if (p + 1 >= end) {
            fnsdkjc_error(s, offsetOf(s, end), "Invalid string.");
            return false;
        }
        const unsigned char e = p[1];
        p += 2;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                put(e);
                continue;
            case 'b':
                put(0x08);
                continue;
            case 'f':
                put(0x0C);
                continue;
            case 'n':
                put(0x0A);
                continue;
            case 'r':
                put(0x0D);
                continue;
            case 't':
                put(0x09);
                continue;
            case 'u':
                break;
            default:
                fnsdkjc_error(s, offsetOf(s, escape), "Invalid escape sequence found in \"\" string.");
                return false;
        }
        const long first = readHex4(p);
        if (first < 0) return false;
        p += 4;
        uint32_t codePoint = uint32_t(first);
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
            // A high surrogate: its low half must follow at once.
            if (p >= end || (*p == '\\' && p + 1 >= end)) {
                fnsdkjc_error(s, offsetOf(s, end), "Invalid string.");
                return false;
            }
            if (*p != '\\' || p[1] != 'u') {
                if (!replace) {
                    fnsdkjc_error(s, offsetOf(s, p),
                                  "Required a second \\u Unicode escape sequence following a surrogate \\u Unicode "
                                  "escape sequence.");
                    return false;
                }
                putCodePoint(0xFFFD);
                continue;  // what follows is read again as ordinary content
            }
            const long second = readHex4(p + 2);
            if (second < 0) return false;
            if (second >= 0xDC00 && second <= 0xDFFF) {
                codePoint = 0x10000u + (codePoint - 0xD800u) * 0x400u + (uint32_t(second) - 0xDC00u);
            } else if (replace) {
                codePoint = 0xFFFD;
            } else {
                fnsdkjc_error(s, offsetOf(s, escape), "Illegal \\u Unicode escape sequence.");
                return false;
            }
            p += 6;
        }
        if (codePoint == 0 || FNSDKJCIsIllegalCodePoint(codePoint)) {
            if (!replace) {
                fnsdkjc_error(s, offsetOf(s, escape), "Illegal \\u Unicode escape sequence.");
                return false;
            }
            codePoint = 0xFFFD;
        }
        putCodePoint(codePoint);
    }

    token.tokenPtrRange = {start, size_t(p - start)};
    token.value.ptrRange = {reinterpret_cast<const unsigned char*>(s->tokenBuffer.bytes.ptr), written};
    token.value.type = FNSDKJCValueTypeString;
    token.value.hash = hash;
    token.type = FNSDKJCTokenTypeString;
    s->atIndex = offsetOf(s, p);
    return true;
}

// ---- numbers -------------------------------------------------------------

bool fnsdkjc_parse_number(ParseState* s) {
    const unsigned char* const base = s->stringBuffer.ptr;
    const unsigned char* const end = base + s->stringBuffer.length;
    const unsigned char* const start = base + s->atIndex;
    const unsigned char* p = start;
    auto invalid = [&](const unsigned char* at) {
        fnsdkjc_error(s, offsetOf(s, at), "Invalid number.");
        return false;
    };

    // Besides checking the text, the scan gathers what the common numbers
    // need: the digits as an integer while there are at most 19 of them, how
    // many of them follow the point, and the exponent.
    bool negative = false;
    bool isDouble = false;
    uint64_t digitsValue = 0;
    size_t digits = 0;
    long fractionDigits = 0;
    long exponent = 0;
    auto addDigit = [&](unsigned char c) {
        if (++digits <= 19) digitsValue = digitsValue * 10 + unsigned(c - '0');
    };
    if (*p == '-') {
        negative = true;
        ++p;
        if (p >= end || !isDigit(*p)) return invalid(p);
    }
    if (*p == '0') {
        addDigit(*p++);  // a digit after a leading 0 is the next token's
    } else {
        while (p < end && isDigit(*p)) addDigit(*p++);
    }
    if (p < end && *p == '.') {
        isDouble = true;
        ++p;
        if (p >= end || !isDigit(*p)) return invalid(p);
        for (; p < end && isDigit(*p); ++fractionDigits) addDigit(*p++);
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        isDouble = true;
        ++p;
        bool negativeExponent = false;
        if (p < end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
        if (p >= end || !isDigit(*p)) return invalid(p);
        for (; p < end && isDigit(*p); ++p) {
            if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }

    const size_t length = size_t(p - start);
    FNSDKJCParseToken& token = s->token;
    FNSDKJCTokenValue& value = token.value;
    token.tokenPtrRange = {start, length};
    if (negative && length == 2 && start[1] == '0') isDouble = true;  // "-0" is the double -0.0

    // Powers of ten that a double holds exactly.
    static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double");
    static constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const long scale = exponent - fractionDigits;
    if (!isDouble && digits <= (negative ? 18u : 19u)) {
        // Too few digits to leave the type's range: no conversion needed.
        if (negative) {
            value.type = FNSDKJCValueTypeLongLong;
            value.number.longLongValue = -int64_t(digitsValue);
        } else {
            value.type = FNSDKJCValueTypeUnsignedLongLong;
            value.number.unsignedLongLongValue = digitsValue;
        }
    } else if (isDouble && digits <= 19 && digitsValue <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
        // The digits and the power of ten are exact doubles, so one
        // multiplication or division gives the correctly rounded value, the
        // very double the C library's conversion finds.
        double d = double(digitsValue);
        d = scale < 0 ? d / kExactPowersOfTen[-scale] : d * kExactPowersOfTen[scale];
        value.type = FNSDKJCValueTypeDouble;
        value.number.doubleValue = negative ? -d : d;
    } else {
        // The C library converts a NUL-terminated copy of the text.
        size_t needed = 0;
        if (!FNSDKJCAddSizes(length, 1, &needed) ||
            (needed > s->tokenBuffer.bytes.length && !FNSDKJCManagedBufferResize(&s->tokenBuffer, needed))) {
            fnsdkjc_error(s, offsetOf(s, start), "Internal error: Unable to resize temporary buffer. %s line #%ld",
                          sourceName(), long(__LINE__));
            return false;
        }
        char* text = s->tokenBuffer.bytes.ptr;
        std::memcpy(text, start, length);
        text[length] = '\0';
        char* stop = nullptr;
        errno = 0;
        if (isDouble) {
            const locale_t locale = cLocale();
            const double d = locale ? strtod_l(text, &stop, locale) : std::strtod(text, &stop);
            const int conversionError = errno;
            value.type = FNSDKJCValueTypeDouble;
            value.number.doubleValue = d;
            // A result below the normal range that is not 0 is still the
            // nearest double to the text: only 0 and infinity are refused.
            if (conversionError == ERANGE && (d == 0.0 || d == HUGE_VAL || d == -HUGE_VAL)) {
                fnsdkjc_error(s, offsetOf(s, start), "The value '%s' could not be represented as a 'double' due to %s.",
                              text, d == 0.0 ? "underflow" : "overflow");
                return false;
            }
            if (conversionError != 0 && conversionError != ERANGE) return invalid(start);
        } else if (negative) {
            const long long v = std::strtoll(text, &stop, 10);
            const int conversionError = errno;
            value.type = FNSDKJCValueTypeLongLong;
            value.number.longLongValue = v;
            if (conversionError == ERANGE) {
                fnsdkjc_error(s, offsetOf(s, start),
                              "The value '%s' exceeded the minimum value that could be represented: %lld.", text, v);
                return false;
            }
            if (conversionError != 0) return invalid(start);
        } else {
            const unsigned long long v = std::strtoull(text, &stop, 10);
            const int conversionError = errno;
            value.type = FNSDKJCValueTypeUnsignedLongLong;
            value.number.unsignedLongLongValue = v;
            if (conversionError == ERANGE) {
                fnsdkjc_error(s, offsetOf(s, start),
                              "The value '%s' exceeded the maximum value that could be represented: %llu.", text, v);
                return false;
            }
            if (conversionError != 0) return invalid(start);
        }
        if (stop != text + length) {
            fnsdkjc_error(s, offsetOf(s, start),
                          "The conversion function did not consume all of the number tokens characters.");
            return false;
        }
    }

    // The value's bytes are the number's 8 bytes; its hash starts from the
    // type (and an integer's value).
    uint64_t hash = kHashStart + value.type;
    if (value.type != FNSDKJCValueTypeDouble) hash += value.number.unsignedLongLongValue;
    unsigned char bytes[8];
    std::memcpy(bytes, &value.number, sizeof bytes);
    for (unsigned char b : bytes) hash = hashStep(hash, b);
    value.hash = hash;
    value.ptrRange = {reinterpret_cast<const unsigned char*>(&value.number), sizeof value.number};
    token.type = FNSDKJCTokenTypeNumber;
    s->atIndex = offsetOf(s, p);
    return true;
}

// ---- tokens ----------------------------------------------------------------

constexpr const char* kUnexpectedToken =
    "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'.";

bool fnsdkjc_parse_next_token(ParseState* s) {
    fnsdkjc_parse_skip_whitespace(s);
    FNSDKJCParseToken& token = s->token;
    token.type = FNSDKJCTokenTypeInvalid;
    token.value.type = FNSDKJCValueTypeNone;
    token.value.cacheItem = nullptr;
    const size_t remaining = s->stringBuffer.length - s->atIndex;
    if (remaining == 0) {
        fnsdkjc_error(s, s->atIndex, "%s", kUnexpectedToken);
        return false;
    }
    const unsigned char* const p = s->stringBuffer.ptr + s->atIndex;
    uint8_t type = FNSDKJCTokenTypeInvalid;
    size_t length = 1;
    switch (*p) {
        case '{':
            type = FNSDKJCTokenTypeObjectBegin;
            break;
        case '}':
            type = FNSDKJCTokenTypeObjectEnd;
            break;
        case '[':
            type = FNSDKJCTokenTypeArrayBegin;
            break;
        case ']':
            type = FNSDKJCTokenTypeArrayEnd;
            break;
        case ':':
            type = FNSDKJCTokenTypeSeparator;
            break;
        case ',':
            type = FNSDKJCTokenTypeComma;
            break;
        case '"':
            return fnsdkjc_parse_string(s);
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
            return fnsdkjc_parse_number(s);
        // The byte after a literal is the next token's business.
        case 't':
            if (remaining >= 4 && std::memcmp(p + 1, "rue", 3) == 0) {
                type = FNSDKJCTokenTypeTrue;
                length = 4;
            }
            break;
        case 'f':
            if (remaining >= 5 && std::memcmp(p + 1, "alse", 4) == 0) {
                type = FNSDKJCTokenTypeFalse;
                length = 5;
            }
            break;
        case 'n':
            if (remaining >= 4 && std::memcmp(p + 1, "ull", 3) == 0) {
                type = FNSDKJCTokenTypeNull;
                length = 4;
            }
            break;
        default:
            break;
    }
    if (type == FNSDKJCTokenTypeInvalid) {
        fnsdkjc_error(s, s->atIndex, "%s", kUnexpectedToken);
        return false;
    }
    token.type = type;
    token.tokenPtrRange = {p, length};
    s->atIndex += length;
    return true;
}

// ---- the object stack --------------------------------------------------

// Moves the stack to blocks of count + 128 entries, rounded up to the
// quantum: the first growth leaves the stack areas, later ones replace the
// heap blocks.
bool growObjectStack(FNSDKJCObjectStack* stack) {
    const size_t quantum = stack->roundSizeUpToMultipleOf;
    size_t target = 0;
    if (!FNSDKJCAddSizes(stack->count, kObjectStackGrowth + quantum - 1, &target)) return false;
    target -= target % quantum;
    size_t valueBytes = 0, hashBytes = 0;
    if (!FNSDKJCMultiplySizes(target, sizeof(FNSDKJCValue), &valueBytes) ||
        !FNSDKJCMultiplySizes(target, sizeof(size_t), &hashBytes)) {
        return false;
    }
    auto* objects = static_cast<FNSDKJCValue*>(std::malloc(valueBytes));
    auto* keys = static_cast<FNSDKJCValue*>(std::malloc(valueBytes));
    auto* keyHashes = static_cast<size_t*>(std::malloc(hashBytes));
    if (objects == nullptr || keys == nullptr || keyHashes == nullptr) {
        std::free(objects);
        std::free(keys);
        std::free(keyHashes);
        return false;
    }
    for (size_t i = 0; i < stack->index; ++i) {
        ::new (&objects[i]) FNSDKJCValue(std::move(stack->objects[i]));
        stack->objects[i].~FNSDKJCValue();
        ::new (&keys[i]) FNSDKJCValue(std::move(stack->keys[i]));
        stack->keys[i].~FNSDKJCValue();
    }
    if (stack->index > 0) std::memcpy(keyHashes, stack->keyHashes, stack->index * sizeof(size_t));
    if (stack->flags & FNSDKJCObjectStackMustFree) {
        std::free(stack->objects);
        std::free(stack->keys);
        std::free(stack->keyHashes);
    }
    stack->objects = objects;
    stack->keys = keys;
    stack->keyHashes = keyHashes;
    stack->count = target;
    stack->flags = FNSDKJCObjectStackOnHeap | FNSDKJCObjectStackMustFree;
    return true;
}

// Destroys the entries [from, index) and makes `from` the top.
void popObjectStack(FNSDKJCObjectStack* stack, size_t from) {
    for (size_t i = from; i < stack->index; ++i) {
        stack->objects[i].~FNSDKJCValue();
        stack->keys[i].~FNSDKJCValue();
    }
    stack->index = from;
}

// Makes `from` the top after a collection has taken the entries [from,
// index) over: what the move left behind (null keys of an array, moved-from
// values) holds no resource, so the storage is simply reused.
inline void leaveMovedEntries(FNSDKJCObjectStack* stack, size_t from) { stack->index = from; }

void releaseObjectStack(FNSDKJCObjectStack* stack) {
    popObjectStack(stack, 0);
    if (stack->flags & FNSDKJCObjectStackMustFree) {
        std::free(stack->objects);
        std::free(stack->keys);
        std::free(stack->keyHashes);
    }
    stack->objects = nullptr;
    stack->keys = nullptr;
    stack->keyHashes = nullptr;
    stack->count = 0;
    stack->flags &= ~(FNSDKJCObjectStackLocationMask | FNSDKJCObjectStackMustFree);
}

// ---- values, arrays and objects ------------------------------------------

bool fnsdkjc_parse_value(ParseState* s, FNSDKJCValue* slot);
bool fnsdkjc_parse_array(ParseState* s, FNSDKJCValue* slot);
bool fnsdkjc_parse_dictionary(ParseState* s, FNSDKJCValue* slot);

// Parses the current token's value into the object stack's (unconstructed)
// entry i, the top. A nested array or object is made in a local first: while
// it is parsed its own entries take the top, and a growth may move the stack.
inline bool parseValueOnto(ParseState* s, size_t i) {
    const uint8_t type = s->token.type;
    if (type != FNSDKJCTokenTypeArrayBegin && type != FNSDKJCTokenTypeObjectBegin) {
        return fnsdkjc_parse_value(s, &s->objectStack.objects[i]);
    }
    alignas(FNSDKJCValue) unsigned char storage[sizeof(FNSDKJCValue)];
    auto* value = reinterpret_cast<FNSDKJCValue*>(storage);
    const bool made = type == FNSDKJCTokenTypeArrayBegin ? fnsdkjc_parse_array(s, value)
                                                         : fnsdkjc_parse_dictionary(s, value);
    if (!made) return false;
    ::new (&s->objectStack.objects[i]) FNSDKJCValue(std::move(*value));
    value->~FNSDKJCValue();
    return true;
}

__attribute__((noinline)) bool growObjectStackOrFail(ParseState* s, const char* collection) {
    FNSDKJCObjectStack& stack = s->objectStack;
    if (growObjectStack(&stack)) return true;
    fnsdkjc_error(s, s->atIndex, "Internal error: [%s] objectsIndex > %zu, resize failed? %s line %s%ld", collection,
                  stack.count - kObjectStackHeadroom, sourceName(), collection[0] == 'a' ? "" : "#", long(__LINE__));
    return false;
}

// Makes room for the next entry before a token is read.
inline bool objectStackHasRoom(ParseState* s, const char* collection) {
    const FNSDKJCObjectStack& stack = s->objectStack;
    return stack.index + kObjectStackHeadroom <= stack.count || growObjectStackOrFail(s, collection);
}

// "Expected ..., not '<token>'": the alternatives the state allows.
void expectedError(ParseState* s, unsigned state, const char* valueAlternative, const char* closeAlternative) {
    const char* alternatives[3];
    int n = 0;
    if (state & kStateValue) alternatives[n++] = valueAlternative;
    if (state & kStateComma) alternatives[n++] = "a comma";
    if (state & kStateClose) alternatives[n++] = closeAlternative;
    const FNSDKJCConstPtrRange text = s->token.tokenPtrRange;
    const int width = int(std::min<size_t>(text.length, INT32_MAX));
    const char* chars = reinterpret_cast<const char*>(text.ptr);
    if (n == 1) {
        fnsdkjc_error(s, tokenOffset(s), "Expected %s, not '%*.*s'", alternatives[0], width, width, chars);
    } else {
        fnsdkjc_error(s, tokenOffset(s), "Expected %s or %s, not '%*.*s'", alternatives[0], alternatives[1], width,
                      width, chars);
    }
}

// Counts one more level of nesting; false past the limit.
inline bool enterParseCollection(ParseState* s) {
    if (++s->depth <= kFNSDKJCMaximumDepth) return true;
    fnsdkjc_error(s, tokenOffset(s), "Nesting of arrays and objects is deeper than %zu levels.",
                  kFNSDKJCMaximumDepth);
    --s->depth;
    return false;
}

bool fnsdkjc_parse_array(ParseState* s, FNSDKJCValue* slot) {
    if (!enterParseCollection(s)) return false;
    FNSDKJCObjectStack& stack = s->objectStack;
    const size_t entry = stack.index;
    unsigned state = kStateValue | kStateClose;
    bool made = false;
    while (s->atIndex < s->stringBuffer.length) {
        if (!objectStackHasRoom(s, "array")) break;
        if (!fnsdkjc_parse_next_token(s)) break;
        const uint8_t type = s->token.type;
        if (startsValue(type)) {
            if (!(state & kStateValue)) {
                fnsdkjc_error(s, tokenOffset(s), "Unexpected value.");
                break;
            }
            const size_t i = stack.index;
            if (!parseValueOnto(s, i)) {
                fnsdkjc_error(s, s->atIndex, "Internal error: Object == NULL");
                break;
            }
            ::new (&stack.keys[i]) FNSDKJCValue();
            stack.index = i + 1;
            state = kStateComma | kStateClose;
        } else if (type == FNSDKJCTokenTypeArrayEnd) {
            if (!(state & kStateClose)) {
                fnsdkjc_error(s, tokenOffset(s), "Unexpected ']'.");
                break;
            }
            auto array = FNSDKJCArrayCreate(stack.objects + entry, stack.index - entry, s->mutableCollections);
            if (array) {
                ::new (slot) FNSDKJCValue(std::move(array));
                made = true;
                leaveMovedEntries(&stack, entry);
            }
            break;
        } else if (type == FNSDKJCTokenTypeComma) {
            if (!(state & kStateComma)) {
                fnsdkjc_error(s, tokenOffset(s), "Unexpected ','.");
                break;
            }
            state = kStateValue;
        } else {
            expectedError(s, state, "a value", "a ']'");
            break;
        }
    }
    popObjectStack(&stack, entry);
    --s->depth;
    return made;
}

bool fnsdkjc_parse_dictionary(ParseState* s, FNSDKJCValue* slot) {
    if (!enterParseCollection(s)) return false;
    FNSDKJCObjectStack& stack = s->objectStack;
    const size_t entry = stack.index;
    unsigned state = kStateValue | kStateClose;
    bool made = false;
    while (s->atIndex < s->stringBuffer.length) {
        if (!objectStackHasRoom(s, "dictionary")) break;
        if (!fnsdkjc_parse_next_token(s)) break;
        const uint8_t type = s->token.type;
        if (type == FNSDKJCTokenTypeObjectEnd) {
            if (!(state & kStateClose)) {
                fnsdkjc_error(s, tokenOffset(s), "Unexpected '}'.");
                break;
            }
            const size_t n = stack.index - entry;
            auto dictionary = FNSDKJCDictionaryCreate(stack.keys + entry, stack.keyHashes + entry,
                                                      stack.objects + entry, n, s->mutableCollections);
            if (dictionary) {
                ::new (slot) FNSDKJCValue(std::move(dictionary));
                made = true;
                leaveMovedEntries(&stack, entry);
            }
            break;
        }
        if (type == FNSDKJCTokenTypeComma) {
            if (!(state & kStateComma)) {
                fnsdkjc_error(s, tokenOffset(s), "Unexpected ','.");
                break;
            }
            state = kStateValue;
            continue;
        }
        if (type != FNSDKJCTokenTypeString) {
            expectedError(s, state, "a \"STRING\"", "a '}'");
            break;
        }
        if (!(state & kStateValue)) {
            fnsdkjc_error(s, tokenOffset(s), "Unexpected string.");
            break;
        }

        // The key waits here while its value is parsed (a nested value
        // pushes its own entries at the top); both then take the top slot.
        alignas(FNSDKJCValue) unsigned char keyStorage[sizeof(FNSDKJCValue)];
        auto* key = reinterpret_cast<FNSDKJCValue*>(keyStorage);
        if (!fnsdkjc_cachedObjects(s, key)) {
            fnsdkjc_error(s, s->atIndex, "Internal error: Key == NULL.");
            break;
        }
        // The key's platform hash, computed once per cached key.
        size_t keyHash;
        if (FNSDKJCTokenCacheItem* item = s->token.value.cacheItem) {
            if (item->keyHash == 0) item->keyHash = key->hash();
            keyHash = item->keyHash;
        } else {
            keyHash = key->hash();
        }
        const unsigned keyState = state;
        const size_t i = stack.index;
        bool filled = false;
        if (!fnsdkjc_parse_next_token(s)) {
        } else if (s->token.type != FNSDKJCTokenTypeSeparator) {
            fnsdkjc_error(s, tokenOffset(s), "Expected ':'.");
        } else if (!fnsdkjc_parse_next_token(s)) {
        } else if (!startsValue(s->token.type)) {
            expectedError(s, keyState, "a value", "a '}'");
        } else if (!parseValueOnto(s, i)) {
            fnsdkjc_error(s, s->atIndex, "Internal error: Object == NULL.");
        } else {
            filled = true;
        }
        if (!filled) {
            key->~FNSDKJCValue();
            break;
        }
        ::new (&stack.keys[i]) FNSDKJCValue(std::move(*key));
        key->~FNSDKJCValue();
        stack.keyHashes[i] = keyHash;
        stack.index = i + 1;
        state = kStateComma | kStateClose;
    }
    popObjectStack(&stack, entry);
    --s->depth;
    return made;
}

bool fnsdkjc_parse_value(ParseState* s, FNSDKJCValue* slot) {
    switch (s->token.type) {
        case FNSDKJCTokenTypeNumber:
        case FNSDKJCTokenTypeString:
            return fnsdkjc_cachedObjects(s, slot);
        case FNSDKJCTokenTypeArrayBegin:
            return fnsdkjc_parse_array(s, slot);
        case FNSDKJCTokenTypeObjectBegin:
            return fnsdkjc_parse_dictionary(s, slot);
        case FNSDKJCTokenTypeTrue:
            ::new (slot) FNSDKJCValue(FNSDKJCValue::boolean(true));
            return true;
        case FNSDKJCTokenTypeFalse:
            ::new (slot) FNSDKJCValue(FNSDKJCValue::boolean(false));
            return true;
        case FNSDKJCTokenTypeNull:
            ::new (slot) FNSDKJCValue();
            return true;
        default:
            fnsdkjc_error(s, s->atIndex, "Internal error: Unknown token type. %s line #%ld", sourceName(),
                          long(__LINE__));
            return false;
    }
}

// Stack areas of one parse; the token buffer and object stack start here.
struct ParseAreas {
    alignas(16) char tokenBuffer[kTokenBufferStackSize];
    alignas(FNSDKJCValue) unsigned char objects[kObjectStackStackCount * sizeof(FNSDKJCValue)];
    alignas(FNSDKJCValue) unsigned char keys[kObjectStackStackCount * sizeof(FNSDKJCValue)];
    size_t keyHashes[kObjectStackStackCount];
};

// Ends a parse however it leaves: the values still on the object stack are
// released, heap blocks freed, the stack areas forgotten, the fields reset.
struct ParseTeardown {
    ParseState* s;
    ~ParseTeardown() {
        FNSDKJCManagedBufferRelease(&s->tokenBuffer);
        releaseObjectStack(&s->objectStack);
        s->stringBuffer = {};
        s->atIndex = 0;
        s->lineNumber = 1;
        s->token = FNSDKJCParseToken();
        s->error.reset();
        s->mutableCollections = false;
        s->depth = 0;
    }
};

// The storage of a parse state. Each thread keeps the storage of one torn
// down state for the next decoder it makes, so that a decoder made for a
// single parse (the category functions) costs no allocation of the state and
// its cache. The spare is raw memory; it is freed when the thread ends (a
// state torn down after that frees its own).
thread_local void* tSpareParseState = nullptr;
thread_local bool tSpareParseStateClosed = false;

struct SpareParseStateRelease {
    ~SpareParseStateRelease() {
        ::operator delete(tSpareParseState);
        tSpareParseState = nullptr;
        tSpareParseStateClosed = true;
    }
};
thread_local SpareParseStateRelease tSpareParseStateRelease;

void* takeParseStateStorage() {
    if (void* storage = tSpareParseState) {
        tSpareParseState = nullptr;
        return storage;
    }
    return ::operator new(sizeof(FNSDKJCParseState), std::nothrow);
}

void giveBackParseStateStorage(void* storage) {
    if (tSpareParseState == nullptr && !tSpareParseStateClosed) {
        // Registers the release at the thread's end (on first use).
        static_cast<void>(&tSpareParseStateRelease);
        tSpareParseState = storage;
        return;
    }
    ::operator delete(storage);
}

}  // namespace

// ---- the decoder -------------------------------------------------------

FNSDKJSONDecoder::FNSDKJSONDecoder(Token, FNSDKJCParseOptionFlags parseOptionFlags) {
    if (parseOptionFlags & ~FNSDKJCParseOptionValidFlags) {
        throw FNSDKJCException(FNSDKJCException::Name::InvalidArgument, "Invalid parse options.");
    }
    // Default-initialised: the cache items' storage stays raw.
    void* storage = takeParseStateStorage();
    if (storage == nullptr) return;
    auto* state = ::new (storage) FNSDKJCParseState;
    state->cache.items = reinterpret_cast<FNSDKJCTokenCacheItem*>(state->cacheItems);
    state->parseOptionFlags = parseOptionFlags;
    state->tokenBuffer.roundSizeUpToMultipleOf = kTokenBufferQuantum;
    state->objectStack.roundSizeUpToMultipleOf = kObjectStackQuantum;
    state->cache.count = kCacheCount;
    state->cache.prng_lfsr = 1;
    parseState_ = state;
}

std::shared_ptr<FNSDKJSONDecoder> FNSDKJSONDecoder::decoder() { return decoderWithParseOptions(0); }

std::shared_ptr<FNSDKJSONDecoder> FNSDKJSONDecoder::decoderWithParseOptions(FNSDKJCParseOptionFlags parseOptionFlags) {
    auto decoder = std::make_shared<FNSDKJSONDecoder>(Token{}, parseOptionFlags);
    if (decoder->parseState_ == nullptr) return nullptr;
    return decoder;
}

FNSDKJSONDecoder::~FNSDKJSONDecoder() { releaseParseState(); }

void FNSDKJSONDecoder::releaseParseState() {
    if (parseState_ == nullptr) return;
    FNSDKJCManagedBufferRelease(&parseState_->tokenBuffer);
    releaseObjectStack(&parseState_->objectStack);
    clearCacheItems(&parseState_->cache);
    parseState_->~FNSDKJCParseState();
    giveBackParseStateStorage(parseState_);
    parseState_ = nullptr;
}

FNSDKJCParseOptionFlags FNSDKJSONDecoder::parseOptionFlags() const {
    return parseState_ ? parseState_->parseOptionFlags : 0;
}

void FNSDKJSONDecoder::clearCache() {
    if (parseState_ != nullptr) clearCacheItems(&parseState_->cache);
}

std::optional<FNSDKJCValue> FNSDKJSONDecoder::objectWithUTF8String(const char* string, size_t length,
                                                                   platform::Error* error) {
    return parse(string, length, false, error);
}

std::optional<FNSDKJCValue> FNSDKJSONDecoder::mutableObjectWithUTF8String(const char* string, size_t length,
                                                                          platform::Error* error) {
    return parse(string, length, true, error);
}

// An empty buffer may have no byte pointer; it is empty input, not a missing
// argument.
static const char* jsonDataBytes(const platform::Data* jsonData) {
    return jsonData->empty() ? "" : reinterpret_cast<const char*>(jsonData->data());
}

std::optional<FNSDKJCValue> FNSDKJSONDecoder::objectWithData(const platform::Data* jsonData, platform::Error* error) {
    if (jsonData == nullptr) {
        throw FNSDKJCException(FNSDKJCException::Name::InvalidArgument, "The jsonData argument is NULL.");
    }
    return objectWithUTF8String(jsonDataBytes(jsonData), jsonData->size(), error);
}

std::optional<FNSDKJCValue> FNSDKJSONDecoder::mutableObjectWithData(const platform::Data* jsonData,
                                                                    platform::Error* error) {
    if (jsonData == nullptr) {
        throw FNSDKJCException(FNSDKJCException::Name::InvalidArgument, "The jsonData argument is NULL.");
    }
    return mutableObjectWithUTF8String(jsonDataBytes(jsonData), jsonData->size(), error);
}

std::optional<FNSDKJCValue> FNSDKJSONDecoder::parse(const char* string, size_t length, bool mutableCollections,
                                                    platform::Error* error) {
    if (parseState_ == nullptr) {
        throw FNSDKJCException(FNSDKJCException::Name::InternalInconsistency, "parseState is NULL.");
    }
    if (string == nullptr) {
        throw FNSDKJCException(FNSDKJCException::Name::InvalidArgument, "The string argument is NULL.");
    }
    ParseState* const s = parseState_;
    s->stringBuffer = {reinterpret_cast<const unsigned char*>(string), length};
    s->atIndex = 0;
    s->lineNumber = 1;
    s->error.reset();
    s->mutableCollections = mutableCollections;
    s->depth = 0;

    // Working memory on the stack; the entries are constructed as they are used.
    ParseAreas areas;
    const ParseTeardown teardown{s};
    FNSDKJCManagedBufferRelease(&s->tokenBuffer);
    FNSDKJCManagedBufferSetToStackBuffer(&s->tokenBuffer, areas.tokenBuffer, sizeof areas.tokenBuffer);
    releaseObjectStack(&s->objectStack);
    s->objectStack.objects = reinterpret_cast<FNSDKJCValue*>(areas.objects);
    s->objectStack.keys = reinterpret_cast<FNSDKJCValue*>(areas.keys);
    s->objectStack.keyHashes = areas.keyHashes;
    s->objectStack.count = kObjectStackStackCount;
    s->objectStack.index = 0;
    s->objectStack.flags = FNSDKJCObjectStackOnStack;

    std::optional<FNSDKJCValue> result;
    if (length > 0 && fnsdkjc_parse_next_token(s)) {
        const uint8_t type = s->token.type;
        if (type == FNSDKJCTokenTypeObjectBegin || type == FNSDKJCTokenTypeArrayBegin) {
            alignas(FNSDKJCValue) unsigned char storage[sizeof(FNSDKJCValue)];
            auto* value = reinterpret_cast<FNSDKJCValue*>(storage);
            if (fnsdkjc_parse_value(s, value)) {
                result.emplace(std::move(*value));
                value->~FNSDKJCValue();
            }
        } else {
            fnsdkjc_error(s, tokenOffset(s), "Expected either '[' or '{'.");
        }
    }

    if (!result) {
        if (s->atIndex == s->stringBuffer.length) fnsdkjc_error(s, s->atIndex, "Reached the end of the buffer.");
        fnsdkjc_error(s, s->atIndex, "Unable to parse FNSDKJSON.");
    } else if (s->atIndex < s->stringBuffer.length) {
        fnsdkjc_parse_skip_whitespace(s);
        if (s->atIndex < s->stringBuffer.length && !(s->parseOptionFlags & FNSDKJCParseOptionAllowTrailingText)) {
            fnsdkjc_error(s, s->atIndex,
                          "A valid FNSDKJSON object was parsed but there were additional non-white-space characters "
                          "remaining.");
            result.reset();
        }
    }

    if (error != nullptr && s->error) *error = std::move(*s->error);
    return result;
}

}  // namespace finch
