/*
 * Checks text helpers that index, compare, search, edit and classify UTF-8 strings, together with
 * the percent, Base64 and hex codecs. Strings are stored as UTF-8 while positions and lengths
 * count UTF-16 units, so an index can fall between the halves of a surrogate pair. Ill-formed
 * input meets two policies: the UTF-16 conversions put in U+FFFD, whereas the decoders return
 * std::nullopt. The tests share no changing state, so their order does not matter.
 */
#include "platform/core/Text.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

// The printable ASCII characters of a set, in order.
std::string printableMembers(const CharacterSet& set) {
    std::string out;
    // Members come out in ascending code order, so an expected string has to be in that order as
    // well. Stopping before 0x7F leaves out the DEL control character.
    for (char c = 0x20; c < 0x7F; ++c)
        if (set.contains(c)) out += c;
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-8 / UTF-16

TEST(TextUTF16, LengthsAndConversionsCountCodeUnits) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"caf\u00e9", u"caf\u00e9"},
        {"\u4e2d\u6587", u"\u4e2d\u6587"},
        {"a\U0001F600b", u"a\U0001F600b"},  // a surrogate pair: 4 units in all
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toUTF16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(fromUTF16(c.utf16), c.utf8) << c.utf8;
        // The length is asked of the UTF-8 text but must match the converted size: "a", the emoji
        // and "b" take 6 bytes yet 4 units.
        EXPECT_EQ(utf16Length(c.utf8), c.utf16.size()) << c.utf8;
    }
}

TEST(TextUTF16, IllFormedInputBecomesReplacementCharacters) {
    // The literal is in two pieces because a hex escape takes as many hex digits as follow, and
    // "b" is one of them.
    EXPECT_EQ(toUTF16("a\xff" "b"), u"a\ufffdb");
    EXPECT_EQ(toUTF16("\xe4\xb8"), u"\ufffd\ufffd");  // truncated sequence, one per byte
    EXPECT_EQ(fromUTF16(u"x\xd83dy"), "x\uFFFDy");     // lone high surrogate
    // A low surrogate with no high one before it is just as ill-formed as the reverse.
    EXPECT_EQ(fromUTF16(std::u16string(1, char16_t(0xDC00))), "\uFFFD");
    // 0xC0 cannot start a valid sequence and 0xAF cannot stand alone, so each byte gets its own
    // replacement.
    EXPECT_EQ(validUTF8("ok\xC0\xAF"), "ok\uFFFD\uFFFD");
}

TEST(TextUTF16, ValidUTF8) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\u00e9\u4e2d\U0010FFFF", true},
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // encoded surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE4\xB8", false},          // truncated
        {"\x80", false},              // stray continuation byte
        {"\xF8\x88\x80\x80\x80", false},
    };
    // PrintToString escapes the malformed bytes, which keeps a failure message readable.
    for (const Case& c : cases) EXPECT_EQ(isValidUTF8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(TextUTF16, SubstringsUseUTF16IndexesAndClamp) {
    const std::string s = "a\U0001F600b\u00e9";  // units: a, hi, lo, b, é
    EXPECT_EQ(utf16SubstringTo(s, 3), "a\U0001F600");
    EXPECT_EQ(utf16SubstringFrom(s, 3), "b\u00e9");
    // The arguments are a start and a length, not a start and an end: one unit from index 3 is
    // "b".
    EXPECT_EQ(utf16Substring(s, 3, 1), "b");
    // A cut through the pair leaves a lone surrogate, shown as U+FFFD.
    EXPECT_EQ(utf16SubstringTo(s, 2), "a\uFFFD");
    EXPECT_EQ(utf16SubstringFrom(s, 2), "\uFFFDb\u00e9");
    // Out of range: clamped.
    EXPECT_EQ(utf16SubstringTo(s, 100), s);
    // The string has 5 units, so index 5 is the end position and leaves nothing.
    EXPECT_EQ(utf16SubstringFrom(s, 5), "");
    EXPECT_EQ(utf16SubstringFrom(s, 100), "");
    // Only one unit remains after index 4, so the length of 100 shrinks to 1.
    EXPECT_EQ(utf16Substring(s, 4, 100), "\u00e9");

    EXPECT_EQ(utf16CharacterAt(s, 0), u'a');
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00 at the next index.
    EXPECT_EQ(utf16CharacterAt(s, 1), char16_t(0xD83D));
    EXPECT_EQ(utf16CharacterAt(s, 2), char16_t(0xDE00));
    EXPECT_EQ(utf16CharacterAt(s, 4), u'\u00e9');
    // Unlike the substring calls, a single-unit lookup does not clamp: an index equal to the
    // length has no character.
    EXPECT_EQ(utf16CharacterAt(s, 5), std::nullopt);

    EXPECT_EQ(utf8OffsetOfUTF16Index(s, 1), 1u);
    EXPECT_EQ(utf8OffsetOfUTF16Index(s, 2), 1u);  // inside the pair: rounds down
    // One byte for "a" plus four for the emoji puts unit 3 at byte 5.
    EXPECT_EQ(utf8OffsetOfUTF16Index(s, 3), 5u);
    // An index past the end maps to the byte size, here 1 + 4 + 1 + 2 = 8.
    EXPECT_EQ(utf8OffsetOfUTF16Index(s, 9), s.size());
}

// ---------------------------------------------------------------------------
// Comparing and searching

TEST(TextCompare, CaseFoldingIsASCIIOnly) {
    EXPECT_EQ(caseInsensitiveCompare("Hello", "hELLO"), 0);
    // In plain byte order "B" (0x42) would sort before "a" (0x61), so this holds only if case is
    // folded before comparing.
    EXPECT_LT(caseInsensitiveCompare("apple", "Banana"), 0);
    // When one string is a prefix of the other, the longer one sorts later.
    EXPECT_GT(caseInsensitiveCompare("abc", "AB"), 0);
    EXPECT_TRUE(equalsIgnoringCase("Content-Type", "content-type"));
    // The two letters differ only in case but lie outside ASCII, so they stay unequal, and the two
    // conversions below leave such letters unchanged.
    EXPECT_FALSE(equalsIgnoringCase("\u00c9", "\u00e9"));
    EXPECT_EQ(lowercase("AbC-\u00c9"), "abc-\u00c9");
    EXPECT_EQ(uppercase("http://x.cn/\u00e9"), "HTTP://X.CN/\u00e9");
}

TEST(TextCompare, EmptyNeedlesAreNeverFound) {
    EXPECT_TRUE(hasPrefix("tovaranapp://x", "tovaranapp"));
    EXPECT_TRUE(hasSuffix("photo.png", ".png"));
    EXPECT_FALSE(hasPrefix("abc", "abcd"));
    EXPECT_FALSE(hasPrefix("abc", ""));
    EXPECT_FALSE(hasSuffix("abc", ""));
    EXPECT_FALSE(contains("abc", ""));
    // An empty needle gives no match at all, not a zero-length match at index 0, so a caller
    // testing found() sees a miss.
    EXPECT_FALSE(rangeOfString("abc", "").found());
    EXPECT_TRUE(contains("abc", "bc"));
    EXPECT_TRUE(containsIgnoringCase("Hello", "LL"));
}

TEST(TextCompare, RangeOfStringCountsUTF16Units) {
    // Units: the emoji fills 0 and 1, "a" is 2, "b" is 3, the Chinese character is 4, and the
    // second "ab" is 5 and 6.
    const std::string s = "\U0001F600ab\u4e2dab";
    EXPECT_EQ(rangeOfString(s, "ab"), (Range{2, 2}));
    // Searching backwards changes which match wins, but the range is still counted from the start
    // of the string.
    EXPECT_EQ(rangeOfString(s, "ab", SearchOption::Backwards), (Range{5, 2}));
    EXPECT_EQ(rangeOfString(s, "\u4e2d"), (Range{4, 1}));
    EXPECT_EQ(rangeOfString(s, "\U0001F600"), (Range{0, 2}));
    EXPECT_EQ(rangeOfString(s, "AB", SearchOption::CaseInsensitive), (Range{2, 2}));
    EXPECT_EQ(rangeOfString(s, "AB"), (Range{kNotFound, 0}));
    EXPECT_FALSE(rangeOfString("ab", "abc").found());
    // Anchored allows a match only at index 0, where the emoji sits. Adding Backwards moves the
    // anchor to the end, and 5 + 2 = 7 is the full length.
    EXPECT_FALSE(rangeOfString(s, "ab", SearchOption::Anchored).found());
    EXPECT_EQ(rangeOfString(s, "ab", SearchOption::Anchored | SearchOption::Backwards), (Range{5, 2}));

    EXPECT_EQ(rangeOfCharacterFromSet(s, CharacterSet("b")), (Range{3, 1}));
    EXPECT_EQ(rangeOfCharacterFromSet(s, CharacterSet("b"), SearchOption::Backwards), (Range{6, 1}));
    EXPECT_FALSE(rangeOfCharacterFromSet(s, CharacterSet("z")).found());
    EXPECT_FALSE(rangeOfCharacterFromSet(s, CharacterSet("a"), SearchOption::Anchored).found());
    // A matched character above U+FFFF gives a range of length 2, so the range covers the whole
    // pair.
    EXPECT_EQ(rangeOfCharacterFromSet(s, CharacterSet("\U0001F600"), SearchOption::Anchored), (Range{0, 2}));
}

// ---------------------------------------------------------------------------
// Trimming, splitting, replacing

TEST(TextEdit, TrimmingBySet) {
    EXPECT_EQ(trimWhitespace(" \t a b \u3000\u00a0"), "a b");
    EXPECT_EQ(trimWhitespace("\n a \n"), "\n a \n");  // newlines are not whitespace
    // Only the ends are trimmed, so the line separator U+2028 between "a" and "b" stays.
    EXPECT_EQ(trimWhitespaceAndNewlines("\r\n a\u2028b \v\f\u0085"), "a\u2028b");
    EXPECT_EQ(trimWhitespaceAndNewlines(" \n\t "), "");
    EXPECT_EQ(trim("<<abc>>", CharacterSet("<>")), "abc");
    EXPECT_EQ(trim("\U0001F600x\U0001F600", CharacterSet("\U0001F600")), "x");
    // The stray byte is not a member of the set, so trimming stops there. It is kept as it is and
    // not turned into U+FFFD.
    EXPECT_EQ(trim("\xff a", CharacterSet::whitespace()), "\xff a");
}

TEST(TextEdit, SplitKeepsEmptyComponents) {
    struct Case {
        std::string text, separator;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {"", ",", {""}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"abc", "", {"abc"}},
        {"k%3Dv%26x%3Dy", "%26", {"k%3Dv", "x%3Dy"}},
        {"aaa", "aa", {"", "a"}},
        {"tovaranapp://a://b", "://", {"tovaranapp", "a", "b"}},
    };
    for (const Case& c : cases) {
        // Matches are taken from the left without overlap: "aaa" cut at "aa" matches at 0 and
        // leaves "" and "a". An empty separator never matches, so the text stays in one part.
        EXPECT_EQ(split(c.text, c.separator), c.parts) << c.text << " / " << c.separator;
        // Joining must undo splitting for each row, which works because empty parts are kept.
        EXPECT_EQ(join(c.parts, c.separator), c.text);
    }
    // Each member of the set separates by itself, so ";;" yields an empty part between its two
    // characters.
    EXPECT_EQ(splitByCharacters("a&b;;c", CharacterSet("&;")), (std::vector<std::string>{"a", "b", "", "c"}));
    // No parts and one empty part both join to "", so a joined string cannot tell them apart.
    EXPECT_EQ(join({}, ","), "");
}

TEST(TextEdit, ReplaceAllScansLeftToRightWithoutOverlap) {
    // The first two letters are consumed as one match and the third has no partner left, which
    // gives "ba" and not "ab".
    EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replaceAll("<a> <b>", "<", ""), "a> b>");
    EXPECT_EQ(replaceAll("a+b+c", "+", " "), "a b c");
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
    // Replacement text is not scanned again. Otherwise a replacement that contains the search text
    // would never come to an end.
    EXPECT_EQ(replaceAll("abab", "ab", "abab"), "abababab");
}

// ---------------------------------------------------------------------------
// Character sets

TEST(TextCharacterSet, URLSetsMatchThePlatform) {
    // Digits, capitals and small letters are already in ASCII order, so the comparison with
    // alphanumerics() needs no sorting.
    const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Lets the punctuation be listed in any order, since printableMembers returns its characters
    // by ascending code.
    auto sorted = [](std::string s) {
        std::sort(s.begin(), s.end());
        return s;
    };
    const std::string unreserved = alnum + "-._~";
    EXPECT_EQ(printableMembers(CharacterSet::URLUserAllowed()), sorted(unreserved + "!$&'()*+,;="));
    EXPECT_EQ(printableMembers(CharacterSet::URLPasswordAllowed()), sorted(unreserved + "!$&'()*+,;="));
    EXPECT_EQ(printableMembers(CharacterSet::URLHostAllowed()), sorted(unreserved + "!$&'()*+,;=:[]"));
    // The path set lacks ";" as well as "?", while the query set has both. Percent-encoding a path
    // therefore turns ";" into %3B.
    EXPECT_EQ(printableMembers(CharacterSet::URLPathAllowed()), sorted(unreserved + "!$&'()*+,=:@/"));
    EXPECT_EQ(printableMembers(CharacterSet::URLQueryAllowed()), sorted(unreserved + "!$&'()*+,;=:@/?"));
    EXPECT_EQ(printableMembers(CharacterSet::URLFragmentAllowed()), sorted(unreserved + "!$&'()*+,;=:@/?"));
    EXPECT_EQ(printableMembers(CharacterSet::alphanumerics()), alnum);
    // printableMembers looks only at 0x20 to 0x7E, so values outside that span are checked
    // separately.
    for (const CharacterSet* set : {&CharacterSet::URLQueryAllowed(), &CharacterSet::URLHostAllowed()}) {
        EXPECT_FALSE(set->contains(U'\u00e9'));
        EXPECT_FALSE(set->contains(char32_t(0x7F)));
        EXPECT_FALSE(set->contains(char32_t(0)));
    }
}

TEST(TextCharacterSet, AlphanumericsCoverOtherScripts) {
    // Membership goes beyond letters: U+0661 is an Arabic digit, U+0301 a combining mark, U+00B2 a
    // superscript digit, and U+10400 a letter above U+FFFF.
    for (char32_t c : {U'\u00e9', U'\u4e2d', U'\u0661', U'\u0301', U'\u00b2', U'\u0416', U'\U00010400'})
        EXPECT_TRUE(CharacterSet::alphanumerics().contains(c)) << std::hex << unsigned(c);
    // U+00D7, the multiplication sign, sits among the accented Latin letters, so treating that
    // block as one run of letters would wrongly admit it.
    for (char32_t c : {U' ', U'\u3000', U'\u2014', U'\U0001F600', U'\u00d7', U'\u3002'})
        EXPECT_FALSE(CharacterSet::alphanumerics().contains(c)) << std::hex << unsigned(c);
}

TEST(TextCharacterSet, Operations) {
    CharacterSet abc("abc\u4e2d");
    EXPECT_TRUE(abc.contains(U'\u4e2d'));
    EXPECT_TRUE(abc.contains('a'));
    EXPECT_FALSE(abc.contains('\xe4'));  // a lead byte is no character
    EXPECT_FALSE(abc.contains('d'));
    EXPECT_TRUE(abc.contains(0x4e2d));
    EXPECT_TRUE(abc.contains(uint8_t('b')));
    // Values outside 0 to 0x10FFFF are no characters, so they belong neither to a set nor to its
    // inverse.
    EXPECT_FALSE(abc.contains(-1));
    EXPECT_FALSE(abc.inverted().contains(0x110000));

    const CharacterSet inverse = abc.inverted();
    EXPECT_FALSE(inverse.contains('a'));
    EXPECT_TRUE(inverse.contains('d'));
    EXPECT_TRUE(inverse.contains(U'\U0010FFFF'));
    EXPECT_TRUE(inverse.contains(char32_t(0)));
    EXPECT_EQ(inverse.inverted(), abc);

    EXPECT_EQ(abc.unionWith(CharacterSet("cd")), CharacterSet("abcd\u4e2d"));
    EXPECT_EQ(abc.intersectionWith(CharacterSet("cd\u4e2d")), CharacterSet("c\u4e2d"));
    EXPECT_EQ(abc.removingCharacters("b\u4e2d"), CharacterSet("ac"));
    // Both ends of the range are included: a to e without a, b and c leaves d and e.
    EXPECT_EQ(CharacterSet::range('a', 'e').subtracting(abc), CharacterSet("de"));
    EXPECT_TRUE(CharacterSet().isEmpty());
    // Ill-formed bytes add no members, not even U+FFFD.
    EXPECT_TRUE(CharacterSet("\xff\xfe").isEmpty());

    // Works on a copy, so the edits in place below do not touch the set that URLQueryAllowed()
    // refers to.
    CharacterSet s = CharacterSet::URLQueryAllowed();
    s.removeCharacters("&=+");
    EXPECT_FALSE(s.contains('&'));
    EXPECT_TRUE(s.contains('?'));
    // Inverting swaps the two results above: "&" is now in and "?" is out, along with the letters.
    // The "?" and "x" found at the end must therefore come from the additions.
    s.invert();
    EXPECT_TRUE(s.contains('&'));
    s.addCharacters("?");
    s.formUnion(CharacterSet("x"));
    EXPECT_TRUE(s.contains('?'));
    EXPECT_TRUE(s.contains('x'));
}

// ---------------------------------------------------------------------------
// Percent escaping

TEST(TextPercent, EncodeWithAllowedSet) {
    // Characters outside the set are escaped byte by byte in capital hex, so the accented letter
    // becomes two escapes, %C3%A9.
    EXPECT_EQ(percentEncode("a b&c=d/\u00e9?#", CharacterSet::URLQueryAllowed()), "a%20b&c=d/%C3%A9?%23");
    EXPECT_EQ(percentEncode("a;b/c", CharacterSet::URLPathAllowed()), "a%3Bb/c");
    EXPECT_EQ(percentEncode("[::1]:80", CharacterSet::URLHostAllowed()), "[::1]:80");
    // Letters of other scripts are alphanumerics and stay as they are.
    EXPECT_EQ(percentEncode("\u00e9 \u4e2d", CharacterSet::alphanumerics()), "\u00e9%20\u4e2d");
    EXPECT_EQ(percentEncode("\U0001F600", CharacterSet::alphanumerics()), "%F0%9F%98%80");
    // The inverted set shuts out letters, so even "a" is escaped. The stray byte is no character
    // and is escaped as %FF, not refused.
    EXPECT_EQ(percentEncode("a\xff", CharacterSet::alphanumerics().inverted()), "%61%FF");
    EXPECT_EQ(percentEncode("", CharacterSet()), "");
}

TEST(TextPercent, Decode) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", ""},
        {"a%20b+c", "a b+c"},
        {"%E4%B8%AD%e6%96%87", "\u4e2d\u6587"},
        {"http%3A%2F%2Fx", "http://x"},
        {"%00", std::string(1, '\0')},
        {"100%", std::nullopt},
        {"%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%FF", std::nullopt},      // not UTF-8
        {"%E4%B8", std::nullopt},   // truncated
        {"%C0%AF", std::nullopt},   // overlong
        {"\xff", std::nullopt},
    };
    // "+" is not read as a space, and hex digits may be in either case. The decoded bytes must
    // also form valid UTF-8, so a well-formed escape such as %FF can still fail.
    for (const Case& c : cases) EXPECT_EQ(percentDecode(c.text), c.decoded) << c.text;
}

TEST(TextPercent, LegacyEscapeLeavesRFC2396CharactersByDefault) {
    std::string ascii;
    for (char c = 0x20; c < 0x7F; ++c) ascii += c;
    EXPECT_EQ(percentEscape(ascii),
              "%20!%22%23$%25&'()*+,-./0123456789:;%3C=%3E?@ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60"
              "abcdefghijklmnopqrstuvwxyz%7B%7C%7D~");
    // Base64 values keep "+", "/" and "=".
    EXPECT_EQ(percentEscape("k=ab+/cd==&x"), "k=ab+/cd==&x");
    EXPECT_EQ(percentEscape("\u4e2d\n"), "%E4%B8%AD%0A");
    // Ill-formed text is refused here, whereas percentEncode escapes the raw byte.
    EXPECT_EQ(percentEscape("a\xff"), std::nullopt);
}

TEST(TextPercent, LegacyEscapeForURLArguments) {
    // With the usual extra set only letters, digits and "-._~" stay.
    std::string ascii, expected;
    // The counter is an int because a signed char could not reach 0x80 to end the loop.
    for (int c = 1; c < 0x80; ++c) {
        ascii += char(c);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            expected += char(c);
        } else {
            // Room for "%", two hex digits and the terminating null.
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            expected += buf;
        }
    }
    // The second argument lists characters to leave alone, the third lists further ones to escape.
    EXPECT_EQ(percentEscape(ascii, "", kURLArgumentEscapes), expected);
    // A set holding U+2019 instead of the apostrophe, and no "@".
    EXPECT_EQ(percentEscape("it's a@b\u2019", "", "!*\u2019();:&=+$,/?%#[]"), "it's%20a@b%E2%80%99");
    // Left unescaped wins over escaped; keys keep "[]" and ".".
    EXPECT_EQ(percentEscape("user[name].x/y", "[].", ":/?&=;+!@#$()',*"), "user[name].x%2Fy");
    // Listing "%" as left alone means existing escapes are not escaped a second time, while the
    // space still becomes %20.
    EXPECT_EQ(percentEscape("a b%", ";/?:@=&$-_.+!*'(),%"), "a%20b%");
    EXPECT_EQ(percentEscape("\u4e2d", "\u4e2d"), "\u4e2d");
}

TEST(TextPercent, LegacyUnescape) {
    struct Case {
        std::string text, leave;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"a%20b+c", "", "a b+c"},
        {"%E4%B8%AD", "", "\u4e2d"},
        {"a%2fb%2F%20", "/", "a%2fb%2F "},  // kept escapes keep their spelling
        {"%E4%B8%AD%20", "\u4e2d", "%E4%B8%AD "},
        {"%", "", std::nullopt},
        {"%g0", "", std::nullopt},
        {"%E4%B8", "", std::nullopt},
        {"%FF", "\u00ff", std::nullopt},
        {"", "", ""},
    };
    // The second argument names characters whose escapes are kept. A multi-byte character is
    // matched as a whole, and U+00FF does not rescue %FF because its UTF-8 form is C3 BF.
    for (const Case& c : cases) EXPECT_EQ(percentUnescape(c.text, c.leave), c.result) << c.text;
}

TEST(TextPercent, EscapeThenUnescapeRoundTrips) {
    const std::string texts[] = {"", "plain", "a b&c=d", "\u4e2d\u6587 \U0001F600", "100%#[]\"<>\\^`{|}\x01\x7f"};
    for (const std::string& t : texts) {
        const std::optional<std::string> escaped = percentEscape(t, "", kURLArgumentEscapes);
        ASSERT_TRUE(escaped);
        EXPECT_EQ(percentUnescape(*escaped), t);
        EXPECT_EQ(percentDecode(*escaped), t);
        // This works only because "%" is outside the query set: "100%" becomes "100%25", while a
        // bare "%" would make decoding fail.
        EXPECT_EQ(percentDecode(percentEncode(t, CharacterSet::URLQueryAllowed())), t);
    }
}

// ---------------------------------------------------------------------------
// Base64 and hex

TEST(TextBase64, EncodesTheRFC4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Decode(encoded), dataFromString(plain)) << encoded;
    }
    // The 24 bits split into the values 62, 63, 62, 63, which are the two symbols of the standard
    // alphabet, "+" and "/".
    EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
    EXPECT_EQ(base64Encode(Data{0, 1, 2}), "AAEC");
}

TEST(TextBase64, LineBreaks) {
    const std::string bytes(120, 'x');  // 160 characters
    const std::string plain = base64Encode(bytes);
    // 120 bytes are 40 groups of three, and each group becomes 4 characters without padding.
    ASSERT_EQ(plain.size(), 160u);
    // 160 characters break into 64, 64 and 32, with a CR LF between lines and none after the last.
    EXPECT_EQ(base64Encode(bytes, Base64LineLength::Length64),
              plain.substr(0, 64) + "\r\n" + plain.substr(64, 64) + "\r\n" + plain.substr(128));
    EXPECT_EQ(base64Encode(bytes, Base64LineLength::Length76),
              plain.substr(0, 76) + "\r\n" + plain.substr(76, 76) + "\r\n" + plain.substr(152));
    // Exactly one line: no break at the end.
    EXPECT_EQ(base64Encode(std::string(48, 'x'), Base64LineLength::Length64), base64Encode(std::string(48, 'x')));

    const std::string wrapped = base64Encode(bytes, Base64LineLength::Length64);
    // Strict decoding treats the line breaks as errors. Passing true skips them.
    EXPECT_EQ(base64Decode(wrapped), std::nullopt);
    EXPECT_EQ(base64Decode(wrapped, true), dataFromString(bytes));
}

TEST(TextBase64, DecodingRejectsMalformedText) {
    const char* bad[] = {"Zg", "Zg=", "Zm9", "Zm9v Yg==", "Zm9v\nYg==", "Zg==Zg==", "Z===", "====", "Zm*v", "Zm9vY=g=",
                         "\xff\xff\xff\xff"};
    // The entries cover missing or surplus padding, blanks inside, data after the padding, and
    // bytes outside the alphabet.
    for (const char* t : bad) EXPECT_EQ(base64Decode(t), std::nullopt) << t;
    EXPECT_EQ(base64Decode(""), Data{});
    // Unknown characters are skipped, but padding and length rules still hold.
    EXPECT_EQ(base64Decode(" Zm 9v\r\nYg==\t", true), dataFromString("foob"));
    // Skipping "*" leaves six characters, "Zm9vYg", which is not a multiple of four. In the next
    // check the rest is "Zg==", which is complete.
    EXPECT_EQ(base64Decode("Zm9v*Y*g*", true), std::nullopt);
    EXPECT_EQ(base64Decode("Zg=*=", true), dataFromString("f"));
    EXPECT_EQ(base64Decode("Zg==Zg==", true), std::nullopt);

    // Covers each byte value once. 256 is 85 groups of three plus one byte, so the padded ending
    // is exercised too.
    Data all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(TextHex, EncodeAndDecode) {
    const Data bytes{0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(hexEncode(bytes), "000fabff");
    EXPECT_EQ(hexEncode(bytes, true), "000FABFF");
    // The newline, 0x0A, keeps its leading zero, so each byte yields exactly two digits.
    EXPECT_EQ(hexEncode(std::string("A\n")), "410a");
    EXPECT_EQ(hexDecode("000FabFf"), bytes);
    EXPECT_EQ(hexDecode(""), Data{});
    // Odd lengths, letters beyond f, blanks and a "0x" prefix are all refused, with nothing
    // skipped.
    for (const char* bad : {"0", "abc", "0g", " 00", "0x00", "\xff\xff"})
        EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
}
