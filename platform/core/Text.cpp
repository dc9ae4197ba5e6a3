/*
 * Converts text between UTF-8 and UTF-16, models sets of code points, and builds searching,
 * trimming, splitting, percent escaping, base64 and hex on top of them. Strings are held as UTF-8
 * bytes, while search results and substring arguments count UTF-16 units, so code crossing that
 * border walks the text with decodeUTF8. That decoder steps over one byte when it meets an
 * ill-formed sequence, which keeps the loops here moving on any input. CharacterSet keeps sorted,
 * merged ranges plus an ASCII bitmap derived from them, and each change to the ranges has to pass
 * through normalize() before contains() is asked. Case folding is ASCII only and works byte by
 * byte, so byte offsets stay the same after folding.
 */
#include "platform/core/Text.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace platform {

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16
// ---------------------------------------------------------------------------

char32_t decodeUTF8(std::string_view s, size_t& i, bool* valid) {
    // A failure consumes one byte, whatever length the lead byte promised, so decoding resumes at
    // the very next byte. The truncated pair E2 82 therefore gives two replacement characters, not
    // one.
    auto fail = [&]() -> char32_t {
        ++i;
        if (valid) *valid = false;
        return kReplacementCharacter;
    };
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        if (valid) *valid = true;
        return c;
    }
    int len;
    char32_t cp;
    char32_t min;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. min is the
    // smallest code point that needs this many bytes, and is compared once the value is complete.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        // Continuation bytes without a lead (80 to BF), C0, C1 and F5 to FF end up here.
        return fail();
    }
    // Must come before the loop, which reads len - 1 further bytes without checking the bounds
    // again.
    if (s.size() - i < size_t(len)) return fail();
    for (int k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
        if ((cc & 0xC0) != 0x80) return fail();
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC,
        // the euro sign.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone cannot show: overlong forms such as E0 80 80, values past
    // U+10FFFF such as F4 90 80 80, and encoded surrogates such as ED A0 80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
    i += size_t(len);
    if (valid) *valid = true;
    return cp;
}

void appendUTF8(std::string& out, char32_t cp) {
    // Surrogates and out-of-range values are replaced before encoding, so the bytes appended are
    // well formed for whatever cp is passed in.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool isValidUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // ASCII bytes skip the decoder, a shortcut that does not change the result.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        bool ok;
        decodeUTF8(s, i, &ok);
        if (!ok) return false;
    }
    return true;
}

// Well-formed text is copied unchanged. Otherwise each byte that fails to decode grows from one
// byte to the three of U+FFFD, so the result can be longer than the input.
std::string validUTF8(std::string_view s) {
    if (isValidUTF8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) appendUTF8(out, decodeUTF8(s, i));
    return out;
}

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    // The byte count is enough room: no sequence yields more units than it has bytes, four bytes
    // giving two units and an ill-formed byte one.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char32_t cp = decodeUTF8(s, i);
        if (cp >= 0x10000) {
            // Splits the 20 bits above 0x10000 into two halves. U+1F600 leaves 0xF600, whose top
            // ten bits 0x3D give D83D and low ten bits 0x200 give DE00.
            out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

std::string fromUTF16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        // The test for i + 1 comes before s[i + 1] is read, so a high surrogate at the end of the
        // text is treated as a lone one.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            appendUTF8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00));
            // Skips the low surrogate just consumed; otherwise it would be appended again as
            // U+FFFD.
            ++i;
        } else {
            appendUTF8(out, u);  // a lone surrogate comes out as U+FFFD
        }
    }
    return out;
}

// Counts units without building the UTF-16 string. An ill-formed byte counts as one, which agrees
// with toUTF16.
size_t utf16Length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) n += decodeUTF8(s, i) >= 0x10000 ? 2 : 1;
    return n;
}

// Start and length count UTF-16 units. A cut through a surrogate pair leaves a lone half, which
// fromUTF16 turns into U+FFFD. A length reaching past the end is clamped by substr.
std::string utf16Substring(std::string_view s, size_t start, size_t length) {
    const std::u16string u = toUTF16(s);
    // substr throws when start lies beyond the end, so such a start returns an empty string first.
    if (start >= u.size()) return {};
    return fromUTF16(std::u16string_view(u).substr(start, length));
}

std::string utf16SubstringFrom(std::string_view s, size_t start) { return utf16Substring(s, start, std::u16string::npos); }

std::string utf16SubstringTo(std::string_view s, size_t end) { return utf16Substring(s, 0, end); }

// Walks the text instead of converting it, and answers with one half of a pair where the index
// falls on a character above U+FFFF. An index at or past the end gives nullopt.
std::optional<char16_t> utf16CharacterAt(std::string_view s, size_t index) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        const char32_t cp = decodeUTF8(s, i);
        if (cp >= 0x10000) {
            if (index == n) return char16_t(0xD800 + ((cp - 0x10000) >> 10));
            if (index == n + 1) return char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
            n += 2;
        } else {
            if (index == n) return char16_t(cp);
            ++n;
        }
    }
    return std::nullopt;
}

// An index inside a surrogate pair gives the start of that character, so the offset does not split
// a sequence. With "a", U+1F600 and "b", index 2 is the pair's second half and gives byte 1; index
// 3 gives byte 5. Indexes past the end give s.size().
size_t utf8OffsetOfUTF16Index(std::string_view s, size_t index) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        const size_t units = decodeUTF8(s, i) >= 0x10000 ? 2 : 1;
        if (n + units > index) return at;
        n += units;
    }
    return s.size();
}

// ---------------------------------------------------------------------------
// Character sets
// ---------------------------------------------------------------------------

namespace {

// Ranges are inclusive and stay at or below this limit, so hi + 1 in complement() and normalize()
// cannot wrap around.
constexpr char32_t kMaxCodePoint = 0x10FFFF;
using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// Returns the gaps between the ranges. The input must be sorted and free of overlaps, as
// normalize() leaves it. For A to Z alone the result is 0 to 0x40 and 0x5B to 0x10FFFF.
Ranges complement(const Ranges& r) {
    Ranges out;
    char32_t next = 0;
    for (const auto& [lo, hi] : r) {
        // A gap exists only if lo is past next. The test also keeps lo - 1 from wrapping when the
        // first range begins at 0.
        if (lo > next) out.emplace_back(next, lo - 1);
        next = hi + 1;
    }
    if (next <= kMaxCodePoint) out.emplace_back(next, kMaxCodePoint);
    return out;
}

const char* const kUnreserved = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";

// Neither the unreserved characters nor the extras passed below contain '%', so percentEncode with
// these sets escapes existing escapes again: "%20" becomes "%2520".
CharacterSet urlSet(std::string_view extra) { return CharacterSet(kUnreserved).addingCharacters(extra); }

// Letters and digits beyond ASCII come from the C library's Unicode tables
// (classes alpha and digit), which leave out combining marks and the
// non-decimal number forms; those blocks are added by hand.
CharacterSet makeAlphanumerics() {
    Ranges ranges{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
    // Asks for a locale object of its own, so the result does not depend on the locale the process
    // has set.
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (loc) {
        // Visits more than a million code points. alphanumerics() keeps the result in a static, so
        // this cost is paid once.
        for (char32_t c = 0x80; c <= kMaxCodePoint; ++c) {
            if (!iswalnum_l(wint_t(c), loc)) continue;
            // Extends the last range when c follows it directly, which keeps the list to one entry
            // per run of letters instead of one per letter.
            if (!ranges.empty() && ranges.back().second + 1 == c)
                ranges.back().second = c;
            else
                ranges.emplace_back(c, c);
        }
        freelocale(loc);
    } else {
        // No Unicode tables: Latin-1 letters, and everything above U+00FF
        // outside the punctuation, symbol, private-use and surrogate blocks.
        ranges.insert(ranges.end(), {{0xAA, 0xAA}, {0xB5, 0xB5}, {0xBA, 0xBA}, {0xC0, 0xD6}, {0xD8, 0xF6},
                                     {0xF8, 0x1FFF}, {0x2C00, 0x2FFF}, {0x3005, 0x3007}, {0x3021, 0xD7FF},
                                     {0xF900, 0xFE2F}, {0xFE50, 0xFEFF}, {0xFF10, 0xFFEF}, {0x10000, 0x1EFFF},
                                     {0x1FB00, 0xEFFFF}});
    }
    // Combining marks (M*) and other numbers (No, Nl) that the tables miss.
    ranges.insert(ranges.end(), {{0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x0300, 0x036F},
                                 {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
                                 {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2070, 0x2070}, {0x2074, 0x2079},
                                 {0x2080, 0x2089}, {0x20D0, 0x20F0}, {0x2150, 0x2189}, {0x2460, 0x249B},
                                 {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x302A, 0x302F}, {0x3099, 0x309A},
                                 {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}});
    // The hand-written blocks are out of order and may overlap what the tables gave. Sorting and
    // merging happen on the way through fromRanges.
    return CharacterSet::fromRanges(std::move(ranges));
}

}  // namespace

CharacterSet::CharacterSet(std::string_view characters) { addCharacters(characters); }

// Expects each range to have first <= second <= kMaxCodePoint, since normalize() sorts and merges
// but does not check them. Ranges from elsewhere go through fromRanges.
CharacterSet::CharacterSet(Ranges ranges) : ranges_(std::move(ranges)) { normalize(); }

CharacterSet CharacterSet::fromRanges(Ranges ranges) {
    // Reversed ranges and those starting above the limit are dropped before the ends are clamped.
    // In this order clamping cannot produce a reversed range.
    std::erase_if(ranges, [](const auto& r) { return r.first > r.second || r.first > kMaxCodePoint; });
    for (auto& r : ranges) r.second = std::min(r.second, kMaxCodePoint);
    return CharacterSet(std::move(ranges));
}

CharacterSet CharacterSet::range(char32_t first, char32_t last) {
    if (last > kMaxCodePoint) last = kMaxCodePoint;
    if (first > last) return {};
    return CharacterSet(Ranges{{first, last}});
}

// Restores the rule that lookups and complement() rely on: ranges sorted, with no two overlapping
// or touching. It also rebuilds the bitmap, so it must run after each change to ranges_.
void CharacterSet::normalize() {
    std::sort(ranges_.begin(), ranges_.end());
    Ranges merged;
    for (const auto& r : ranges_) {
        // The + 1 joins neighbours as well as overlaps, so 'a' to 'c' and 'd' to 'f' become one
        // range. max keeps the longer end when a range lies inside the previous one.
        if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    ranges_ = std::move(merged);
    updateASCII();
}

void CharacterSet::updateASCII() {
    ascii_[0] = ascii_[1] = 0;
    for (const auto& [lo, hi] : ranges_) {
        // The ranges are sorted, so none after this one can hold ASCII.
        if (lo > 0x7F) break;
        // Two 64-bit words cover the 128 ASCII characters: c >> 6 picks the word and c & 63 the
        // bit. 'A' (65) is bit 1 of word 1.
        for (char32_t c = lo; c <= std::min<char32_t>(hi, 0x7F); ++c) ascii_[c >> 6] |= uint64_t(1) << (c & 63);
    }
}

bool CharacterSet::contains(char32_t c) const {
    if (c < 0x80) return (ascii_[c >> 6] >> (c & 63)) & 1;
    // Finds the first range starting after c. Since ranges do not overlap, only the one before it
    // can contain c, and there is none when the search stops at begin().
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), c,
                               [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
    return it != ranges_.begin() && c <= std::prev(it)->second;
}

// Bytes from 0x80 up are not members even if the set holds U+0080 to U+00FF, because in UTF-8 such
// a byte is only part of a character.
bool CharacterSet::contains(char byte) const {
    const auto b = static_cast<unsigned char>(byte);
    return b < 0x80 && contains(char32_t(b));
}

// The complement spans 0 to 0x10FFFF, surrogate code points included.
CharacterSet CharacterSet::inverted() const { return CharacterSet(complement(ranges_)); }

CharacterSet CharacterSet::unionWith(const CharacterSet& other) const {
    Ranges r = ranges_;
    r.insert(r.end(), other.ranges_.begin(), other.ranges_.end());
    return CharacterSet(std::move(r));
}

CharacterSet CharacterSet::intersectionWith(const CharacterSet& other) const {
    // What is in both sets is what is missing from neither complement, so union and complement are
    // enough to build the intersection.
    return inverted().unionWith(other.inverted()).inverted();
}

CharacterSet CharacterSet::subtracting(const CharacterSet& other) const {
    return intersectionWith(other.inverted());
}

CharacterSet CharacterSet::addingCharacters(std::string_view characters) const {
    CharacterSet s = *this;
    s.addCharacters(characters);
    return s;
}

CharacterSet CharacterSet::removingCharacters(std::string_view characters) const {
    return subtracting(CharacterSet(characters));
}

void CharacterSet::addCharacters(std::string_view characters) {
    for (size_t i = 0; i < characters.size();) {
        bool ok;
        const char32_t cp = decodeUTF8(characters, i, &ok);
        // Ill-formed bytes are skipped. Adding what the decoder returns for them would make U+FFFD
        // a member.
        if (ok) ranges_.emplace_back(cp, cp);
    }
    // Runs once after the loop, as sorting after each character would be wasted work. Until then
    // ranges_ may be unsorted and the bitmap stale.
    normalize();
}

void CharacterSet::removeCharacters(std::string_view characters) { *this = removingCharacters(characters); }

void CharacterSet::formUnion(const CharacterSet& other) { *this = unionWith(other); }

void CharacterSet::invert() { *this = inverted(); }

// The shared sets are made once and never destroyed, like every object of the
// process's lifetime: threads still working while the process exits read them.
const CharacterSet& CharacterSet::URLUserAllowed() {
    static const CharacterSet& s = *new CharacterSet(urlSet("!$&'()*+,;="));
    return s;
}

const CharacterSet& CharacterSet::URLPasswordAllowed() {
    static const CharacterSet& s = *new CharacterSet(urlSet("!$&'()*+,;="));
    return s;
}

const CharacterSet& CharacterSet::URLHostAllowed() {
    static const CharacterSet& s = *new CharacterSet(urlSet("!$&'()*+,;=:[]"));
    return s;
}

const CharacterSet& CharacterSet::URLPathAllowed() {
    // Leaves out ';' and '?', so both are escaped in a path, whereas the query and fragment sets
    // allow them.
    static const CharacterSet& s = *new CharacterSet(urlSet("!$&'()*+,=:@/"));
    return s;
}

const CharacterSet& CharacterSet::URLQueryAllowed() {
    static const CharacterSet& s = *new CharacterSet(urlSet("!$&'()*+,;=:@/?"));
    return s;
}

const CharacterSet& CharacterSet::URLFragmentAllowed() {
    static const CharacterSet& s = *new CharacterSet(urlSet("!$&'()*+,;=:@/?"));
    return s;
}

const CharacterSet& CharacterSet::alphanumerics() {
    static const CharacterSet& s = *new CharacterSet(makeAlphanumerics());
    return s;
}

const CharacterSet& CharacterSet::decimalDigits() {
    // ASCII digits only; digits of other scripts are not members.
    static const CharacterSet& s = *new CharacterSet("0123456789");
    return s;
}

const CharacterSet& CharacterSet::whitespace() {
    static const CharacterSet& s =
        *new CharacterSet(CharacterSet("\t \u00A0\u1680\u202F\u205F\u3000").unionWith(range(0x2000, 0x200A)));
    return s;
}

const CharacterSet& CharacterSet::newlines() {
    static const CharacterSet& s = *new CharacterSet("\n\v\f\r\u0085\u2028\u2029");
    return s;
}

const CharacterSet& CharacterSet::whitespaceAndNewlines() {
    static const CharacterSet& s = *new CharacterSet(whitespace().unionWith(newlines()));
    return s;
}

// ---------------------------------------------------------------------------
// Comparing, searching, case
// ---------------------------------------------------------------------------

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char upperASCII(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The UTF-16 range of the bytes [pos, pos + len) of s.
Range utf16RangeOfBytes(std::string_view s, size_t pos, size_t len) {
    return Range{utf16Length(s.substr(0, pos)), utf16Length(s.substr(pos, len))};
}

}  // namespace

bool Range::found() const { return location != kNotFound; }

// Compares bytes as unsigned values after ASCII folding, so non-ASCII text sorts after ASCII on
// platforms where char is signed too. When one string is a prefix of the other, the shorter comes
// first.
int caseInsensitiveCompare(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(lowerASCII(a[i]));
        const auto cb = static_cast<unsigned char>(lowerASCII(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && caseInsensitiveCompare(a, b) == 0;
}

// An empty prefix gives false, unlike starts_with. hasSuffix and contains treat an empty argument
// the same way.
bool hasPrefix(std::string_view s, std::string_view prefix) { return !prefix.empty() && s.starts_with(prefix); }

bool hasSuffix(std::string_view s, std::string_view suffix) { return !suffix.empty() && s.ends_with(suffix); }

bool contains(std::string_view s, std::string_view needle) {
    return !needle.empty() && s.find(needle) != std::string_view::npos;
}

bool containsIgnoringCase(std::string_view s, std::string_view needle) {
    return rangeOfString(s, needle, SearchOption::CaseInsensitive).found();
}

Range rangeOfString(std::string_view s, std::string_view needle, unsigned options) {
    const Range none{kNotFound, 0};
    // An empty needle is not found. The size test also keeps s.size() - needle.size() from
    // wrapping in the anchored backwards case.
    if (needle.empty() || needle.size() > s.size()) return none;
    // Declared outside the branch because s and needle become views into them and are used until
    // the end of the function.
    std::string foldedS, foldedNeedle;
    if (options & SearchOption::CaseInsensitive) {
        foldedS = lowercase(s);
        foldedNeedle = lowercase(needle);
        s = foldedS;
        needle = foldedNeedle;
    }
    const bool backwards = options & SearchOption::Backwards;
    size_t pos;
    if (options & SearchOption::Anchored) {
        // Anchored compares at one place only: the start, or the end when searching backwards.
        pos = backwards ? s.size() - needle.size() : 0;
        if (s.substr(pos, needle.size()) != needle) return none;
    } else {
        pos = backwards ? s.rfind(needle) : s.find(needle);
        if (pos == std::string_view::npos) return none;
    }
    return utf16RangeOfBytes(s, pos, needle.size());
}

// Returns the position of one member character in UTF-16 units, with length 2 for a character
// above U+FFFF. Ill-formed bytes count as one unit but do not match, even if the set holds U+FFFD.
Range rangeOfCharacterFromSet(std::string_view s, const CharacterSet& set, unsigned options) {
    const bool backwards = options & SearchOption::Backwards;
    const bool anchored = options & SearchOption::Anchored;
    Range found{kNotFound, 0};
    size_t unit = 0;
    for (size_t i = 0; i < s.size();) {
        bool ok;
        const char32_t cp = decodeUTF8(s, i, &ok);
        const size_t units = cp >= 0x10000 ? 2 : 1;
        const bool member = ok && set.contains(cp);
        if (!backwards) {
            if (member) return Range{unit, units};
            if (anchored) break;
        } else if (member) {
            found = Range{unit, units};
        } else if (anchored) {
            found = Range{kNotFound, 0};  // only the last character counts
        }
        unit += units;
    }
    return found;
}

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

std::string uppercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upperASCII(c);
    return out;
}

// ---------------------------------------------------------------------------
// Trimming, splitting, replacing
// ---------------------------------------------------------------------------

std::string_view trimView(std::string_view s, const CharacterSet& set) {
    // begin and end start crossed over. If no character is kept they stay that way, and the last
    // line returns an empty view.
    size_t begin = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        bool ok;
        const char32_t cp = decodeUTF8(s, i, &ok);
        // The first kept character fixes begin, since later offsets are larger, while end moves on
        // with each kept one. Members of the set in the middle of the text therefore stay.
        if (!ok || !set.contains(cp)) {
            begin = std::min(begin, at);
            end = i;
        }
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string trim(std::string_view s, const CharacterSet& set) { return std::string(trimView(s, set)); }

// Line breaks are not in this set and stop the trimming.
std::string trimWhitespace(std::string_view s) { return trim(s, CharacterSet::whitespace()); }

std::string trimWhitespaceAndNewlines(std::string_view s) { return trim(s, CharacterSet::whitespaceAndNewlines()); }

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. An
// empty separator returns the text whole, as find would match it at the same place forever.
std::vector<std::string> split(std::string_view s, std::string_view separator) {
    std::vector<std::string> parts;
    if (separator.empty()) return {std::string(s)};
    size_t start = 0;
    for (size_t pos; (pos = s.find(separator, start)) != std::string_view::npos; start = pos + separator.size())
        parts.emplace_back(s.substr(start, pos - start));
    parts.emplace_back(s.substr(start));
    return parts;
}

// Each separator character ends a piece, so two in a row leave an empty one between them.
// Ill-formed bytes remain in their piece.
std::vector<std::string> splitByCharacters(std::string_view s, const CharacterSet& separators) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        bool ok;
        const char32_t cp = decodeUTF8(s, i, &ok);
        if (ok && separators.contains(cp)) {
            parts.emplace_back(s.substr(start, at - start));
            start = i;
        }
    }
    parts.emplace_back(s.substr(start));
    return parts;
}

std::string join(const std::vector<std::string>& components, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i) out += separator;
        out += components[i];
    }
    return out;
}

// The search continues behind each match in s and does not look at inserted text, so a replacement
// that contains the target cannot cause an endless loop.
std::string replaceAll(std::string_view s, std::string_view target, std::string_view replacement) {
    if (target.empty()) return std::string(s);
    std::string out;
    size_t start = 0;
    for (size_t pos; (pos = s.find(target, start)) != std::string_view::npos; start = pos + target.size()) {
        out.append(s.substr(start, pos - start));
        out.append(replacement);
    }
    out.append(s.substr(start));
    return out;
}

// ---------------------------------------------------------------------------
// Percent escaping
// ---------------------------------------------------------------------------

namespace {

const char kUpperHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendEscaped(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kUpperHex[b >> 4];
        out += kUpperHex[b & 15];
    }
}

// The byte of the escape "%XX" at s[i], or -1 when there is none there.
int escapeAt(std::string_view s, size_t i) {
    // Both digits must lie inside s; "%4" at the end of the text is no escape.
    if (i + 2 >= s.size() || s[i] != '%') return -1;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Characters of RFC 2396 URIs: unreserved ("-_.!~*'()", letters, digits) and
// reserved (";/?:@&=+$,").
const CharacterSet& legalURLCharacters() {
    static const CharacterSet& s = *new CharacterSet(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        "-_.!~*'();/?:@&=+$,");
    return s;
}

}  // namespace

// Escaping the quote keeps it from ending a quoted value, and escaping CR and LF keeps the text on
// one header line. '%' passes through as it is, so a literal "%22" and an escaped quote look alike
// in the result.
std::string quotedHeaderParameterText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '"': out += "%22"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

// Both kinds of quote are escaped, so the result fits between single or double quotes; the quotes
// themselves are not added. Other bytes are copied, so ill-formed UTF-8 stays as it was.
std::string javaScriptStringContent(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Without this, a "</script>" in the text would end an inline script element.
            case '<': out += "\\x3C"; break;
            default:
                // The \x form has exactly two digits, so a digit that follows in the text cannot
                // be read as part of the escape.
                if (c < 0x20 || c == 0x7F) {
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which JavaScript before ES2019
                    // took as line ends inside string literals.
                    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // Skips the two remaining bytes of the sequence; the loop's ++i steps over the
                    // first.
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string percentEncode(std::string_view s, const CharacterSet& allowed) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        bool ok;
        const char32_t cp = decodeUTF8(s, i, &ok);
        // A character is copied or escaped whole, so "é" becomes "%C3%A9". Ill-formed bytes are
        // escaped one by one, and for that reason this function, unlike percentEscape, has no
        // failure result.
        if (ok && allowed.contains(cp))
            out.append(s.substr(at, i - at));
        else
            appendEscaped(out, s.substr(at, i - at));
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
    // Checking only the output would not be enough: a raw C3 byte followed by "%A9" would join
    // into a valid "é".
    if (!isValidUTF8(s)) return std::nullopt;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        const int b = escapeAt(s, i);
        // A '%' without two hex digits refuses the whole text. '+' is copied as it is, not turned
        // into a space.
        if (b < 0) return std::nullopt;
        out += char(b);
        i += 2;
    }
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

std::optional<std::string> percentEscape(std::string_view s, std::string_view charactersToLeaveUnescaped,
                                         std::string_view legalURLCharactersToBeEscaped) {
    if (!isValidUTF8(s)) return std::nullopt;
    const CharacterSet leave(charactersToLeaveUnescaped);
    const CharacterSet escape(legalURLCharactersToBeEscaped);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t at = i;
        const char32_t cp = decodeUTF8(s, i);
        // Leaving wins over escaping when a character is in both lists. With both lists empty,
        // "100%" becomes "100%25".
        const bool escaped = !leave.contains(cp) && (escape.contains(cp) || !legalURLCharacters().contains(cp));
        if (escaped)
            appendEscaped(out, s.substr(at, i - at));
        else
            out.append(s.substr(at, i - at));
    }
    return out;
}

std::optional<std::string> percentUnescape(std::string_view s, std::string_view charactersToLeaveEscaped) {
    if (!isValidUTF8(s)) return std::nullopt;
    const CharacterSet leave(charactersToLeaveEscaped);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '%') {
            out += s[i++];
            continue;
        }
        // A run of escapes, decoded character by character.
        std::string bytes;
        // Maps an index in bytes back to s, so that a character left escaped can be copied in its
        // original spelling, such as "%2f" with its lower-case digit.
        std::vector<size_t> starts;  // where each byte's escape starts in s
        // The bytes of one character are spread over several escapes, so the run is collected
        // before decoding. "%C3%A9" has to be seen as one "é" before it can be looked up in leave.
        while (i < s.size() && s[i] == '%') {
            const int b = escapeAt(s, i);
            if (b < 0) return std::nullopt;
            bytes += char(b);
            starts.push_back(i);
            i += 3;
        }
        for (size_t k = 0; k < bytes.size();) {
            const size_t at = k;
            bool ok;
            const char32_t cp = decodeUTF8(bytes, k, &ok);
            // Each run must hold whole characters by itself, so a lone "%C3" refuses the text.
            if (!ok) return std::nullopt;
            if (leave.contains(cp))
                out.append(s.substr(starts[at], 3 * (k - at)));
            else
                out.append(bytes, at, k - at);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Base64 and hexadecimal
// ---------------------------------------------------------------------------

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes, Base64LineLength lines) {
    const size_t lineLength = lines == Base64LineLength::Length64 ? 64 : lines == Base64LineLength::Length76 ? 76 : 0;
    std::string plain;
    plain.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Packs up to three bytes into 24 bits, with zeros for those past the end. The bytes 4D 61
        // give 0x4D6100, split into 19, 22, 4 and 0; the last is written as '=', making "TWE=".
        const uint32_t n = uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < bytes.size() ? uint32_t(bytes[i + 2]) : 0);
        plain += kBase64Alphabet[(n >> 18) & 63];
        plain += kBase64Alphabet[(n >> 12) & 63];
        plain += i + 1 < bytes.size() ? kBase64Alphabet[(n >> 6) & 63] : '=';
        plain += i + 2 < bytes.size() ? kBase64Alphabet[n & 63] : '=';
    }
    if (lineLength == 0 || plain.size() <= lineLength) return plain;
    std::string out;
    out.reserve(plain.size() + plain.size() / lineLength * 2);
    for (size_t i = 0; i < plain.size(); i += lineLength) {
        // Breaks go between lines only, so the result does not end in CR LF.
        if (i) out += "\r\n";
        out.append(plain, i, lineLength);
    }
    return out;
}

std::string base64Encode(std::string_view bytes, Base64LineLength lines) {
    return base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), lines);
}

std::optional<Data> base64Decode(std::string_view text, bool ignoreUnknownCharacters) {
    // Lives outside the branch because text becomes a view into it.
    std::string kept;
    if (ignoreUnknownCharacters) {
        kept.reserve(text.size());
        for (char c : text)
            if (c == '=' || base64Value(c) >= 0) kept += c;
        text = kept;
    }
    // Unpadded input is refused unless its length happens to be a multiple of four. Empty text
    // passes and gives empty data.
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    Data out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            const size_t at = i + k;
            int v = 0;
            // Padding positions count as zero bits. An '=' anywhere else has no value and is
            // refused, including a third one at the end.
            if (at < text.size() - padding) {
                v = base64Value(text[at]);
                if (v < 0) return std::nullopt;
            }
            n = n << 6 | uint32_t(v);
        }
        out.push_back(uint8_t(n >> 16));
        out.push_back(uint8_t(n >> 8));
        out.push_back(uint8_t(n));
    }
    // Each group wrote three bytes, so one is dropped per '='. "TWE=" decodes to 4D 61 00 and
    // keeps 4D 61.
    out.resize(out.size() - padding);
    return out;
}

std::string hexEncode(std::span<const uint8_t> bytes, bool upperCase) {
    const char* digits = upperCase ? kUpperHex : kLowerHex;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string hexEncode(std::string_view bytes, bool upperCase) {
    return hexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), upperCase);
}

// Takes digits of either case. An odd length or any other character, spaces included, refuses the
// whole text, while empty text gives empty data.
std::optional<Data> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Data out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return out;
}

}  // namespace platform
