/*
 * Checks that property lists survive writing and reading in the binary and XML formats, and that
 * malformed input is refused with the expected error in limited time. Handmade binary files come
 * from binaryPlist(), which lays out encoded objects and computes the offset table and trailer
 * around them. Values are compared as canonical text where type or sign matters. readBothWays()
 * runs one input through the project's binary reader and through libplist and holds both to the
 * same value or the same error. Python's plistlib serves as a second, independent reader and
 * writer.
 */
#include "platform/core/PropertyList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/core/Text.h"
#include "platform/core/internal/BinaryPropertyList.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

// A view made from a literal ends at its first NUL, so inputs that contain zero bytes are spelled
// as Data instead.
Data bytesOf(std::string_view s) { return Data(s.begin(), s.end()); }

// A binary property list from encoded objects (references one byte wide
// unless refSize says otherwise); the trailer is computed.
Data binaryPlist(const std::vector<Data>& objects, uint64_t top = 0, uint8_t refSize = 1) {
    // The layout is the 8-byte header, the objects, the offset table and the trailer, so the first
    // object begins at offset 8. Nothing is validated here: references and counts go out as given,
    // which is what lets callers build broken files.
    Data out = bytesOf("bplist00");
    std::vector<uint64_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), o.begin(), o.end());
    }
    // At this point the size is where the offset table will start, which is greater than every
    // object's offset, so a width that fits it fits them all. A file whose objects end at byte 300
    // gets two-byte offsets.
    const uint8_t offsetSize = out.size() < 256 ? 1 : out.size() < 65536 ? 2 : 4;
    const uint64_t table = out.size();
    for (uint64_t off : offsets)
        for (int i = offsetSize - 1; i >= 0; --i) out.push_back(uint8_t(off >> (8 * i)));
    // Six unused bytes, two width bytes and three 8-byte big-endian fields make the 32-byte
    // trailer. Counted from the end of the file, the offset width stands at 26, the reference
    // width at 25, the object count at 24, the top object at 16 and the table's offset at 8. The
    // malformed-input test patches fields by these distances.
    out.insert(out.end(), 6, 0);
    out.push_back(offsetSize);
    out.push_back(refSize);
    for (uint64_t field : {uint64_t(objects.size()), top, table})
        for (int i = 7; i >= 0; --i) out.push_back(uint8_t(field >> (8 * i)));
    return out;
}

// Big-endian, keeping only the low bytes that fit: ref(258, 2) is 01 02, and ref(258, 1) would be
// just 02.
Data ref(uint64_t v, uint8_t size) {
    Data out;
    for (int i = size - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

Data concat(std::initializer_list<Data> parts) {
    Data out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A value with every kind the format can hold. Dates carry fractions only
// where the format keeps them (binary).
Value everyKind(bool fractionalDates) {
    // The fraction is a quarter so that it is exact in binary floating point. With it, "negative
    // date" is -86400.25 and "far future" ends in .5; without it, the dates below are whole
    // seconds, which is all that XML text keeps.
    const double frac = fractionalDates ? 0.25 : 0;
    return Value::dictionary({
        {"ascii", "plain text"},
        {"unicode", "продавец \u2713 \U0001F600 caf\u00e9"},
        {"escapes", "a<b & c>d \"quoted\" 'single'"},
        {"empty string", ""},
        {"zero", 0},
        {"negative", -42},
        {"int64 min", std::numeric_limits<int64_t>::min()},
        {"int64 max", std::numeric_limits<int64_t>::max()},
        {"uint64 max", std::numeric_limits<uint64_t>::max()},
        {"above int64", uint64_t(std::numeric_limits<int64_t>::max()) + 7},
        {"real", 0.1},
        {"huge real", -2.5e300},
        {"tiny real", 5e-324},
        {"true", true},
        {"false", false},
        {"data", Value(Data{0x00, 0x01, 0xfe, 0xff})},
        {"empty data", Value(Data{})},
        {"date", Value(Date{600000000 + frac})},
        {"negative date", Value(Date{-86400.5 - frac + 0.5})},
        {"far future", Value(Date{63113904000.0 + frac * 2})},   // year 4001
        {"far past", Value(Date{-3155673600.0 - frac})},         // year 1901
        {"precise date", Value(Date{fractionalDates ? 700000000.123456789 : 700000000.0})},
        {"uid", Value(Uid{42})},
        {"array", Value::array({1, "two", Value::array({3.5}), Value::dictionary()})},
        {"empty array", Value::array()},
        {"nested", Value::dictionary({{"inner", Value::dictionary({{"deepest", Value::array({true})}})}})},
    });
}

// A binary property list holding one object.
Data single(const Data& object) { return binaryPlist({object}); }

// The marker is not derived from the size, so the caller must make them agree: for integers, reals
// and dates the low four bits are a power of two, as in 0x13 with 8 bytes, while for a UID they
// are the length less one, as in 0x87 with 8 bytes.
Data bigEndianBytes(uint8_t marker, uint64_t v, unsigned size) { return concat({{marker}, ref(v, uint8_t(size))}); }

// Copies the bit pattern instead of converting the number, so NaN, infinity and fractions reach
// the reader exactly as given. 0x33 marks a date of 2^3 = 8 bytes.
Data dateObject(double t) {
    uint64_t bits = 0;
    std::memcpy(&bits, &t, sizeof bits);
    return bigEndianBytes(0x33, bits, 8);
}

// The count sits in the marker's low four bits, where 15 announces a separate count object, so
// this works for at most 14 units. Surrogates are passed through unpaired if the caller gives them
// so.
Data utf16Object(std::initializer_list<uint16_t> units) {
    Data out = {uint8_t(0x60 | units.size())};
    for (uint16_t u : units) out.insert(out.end(), {uint8_t(u >> 8), uint8_t(u)});
    return out;
}

// The same value, type for type (integers keep their signedness), where
// both sides were read from one file.
bool identical(const Value& a, const Value& b) {
    // Types are compared before contents, so a signed 5 and an unsigned 5 differ here even if
    // their values compare equal.
    if (a.type() != b.type()) return false;
    if (a.isArray()) {
        if (a.count() != b.count()) return false;
        for (size_t i = 0; i < a.count(); ++i)
            if (!identical(a[i], b[i])) return false;
        return true;
    }
    if (a.isDictionary()) {
        const auto &x = *a.asDictionary(), &y = *b.asDictionary();
        if (x.size() != y.size()) return false;
        // Walks both dictionaries in step, which relies on equal dictionaries giving their keys in
        // the same order. The sizes were compared first, so the second iterator cannot run past
        // its end.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !identical(i->second, j->second)) return false;
        return true;
    }
    // Reached by leaves alone; their canonical text stands for the value once the types are known
    // to be equal.
    return testsupport::canonical(a) == testsupport::canonical(b);
}

// Reads the bytes with our reader and through libplist; both must agree.
std::optional<Value> readBothWays(const Data& bytes) {
    // Each reader gets an Error of its own, so that the two reports can be compared afterwards.
    Error ours, theirs;
    auto value = detail::readBinaryPropertyList(bytes.data(), bytes.size(), &ours);
    auto reference = detail::readBinaryPropertyListWithLibplist(bytes, &theirs);
    // A disagreement is recorded without stopping, and both messages are printed: the reader that
    // refused is the one with something to say.
    EXPECT_EQ(value.has_value(), reference.has_value())
        << "ours: " << ours.description() << "\nlibplist: " << theirs.description();
    if (value && reference) {
        EXPECT_EQ(testsupport::canonical(*value), testsupport::canonical(*reference));
        EXPECT_TRUE(identical(*value, *reference));
    }
    // When both refuse, the code, the message and the user info must match, and with them the
    // offset where one is given.
    if (!value && !reference) {
        EXPECT_EQ(ours.code, theirs.code);
        EXPECT_EQ(ours.localizedDescription(), theirs.localizedDescription());
        EXPECT_EQ(ours.userInfo, theirs.userInfo);
    }
    // Our reader's result goes back, so the caller can compare it with a value of its own:
    // agreement alone would not show that both are right.
    return value;
}

}  // namespace

TEST(PropertyListTest, EveryKindRoundTripsInBothFormats) {
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        SCOPED_TRACE(int(format));
        // Only the binary format gets dates with fractions; in XML they would be lost and the
        // exact comparison below would fail.
        const Value original = everyKind(format == PropertyListFormat::Binary);
        Error error;
        auto bytes = PropertyList::write(original, format, &error);
        ASSERT_TRUE(bytes) << error.description();
        PropertyListFormat found{};
        auto back = PropertyList::read(*bytes, &found, &error);
        ASSERT_TRUE(back) << error.description();
        EXPECT_EQ(found, format);
        // Compared twice on purpose: the canonical text shows what differs, while the comparison
        // of values that follows also sees date fractions too fine for that text.
        EXPECT_EQ(testsupport::canonical(*back), testsupport::canonical(original));
        EXPECT_EQ(*back, original);  // dates exactly, beyond the microseconds the text shows
        // Numbers keep their signedness, not only their value.
        EXPECT_EQ((*back)["uint64 max"].type(), Value::Type::UnsignedInteger);
        EXPECT_EQ((*back)["int64 min"].type(), Value::Type::Integer);
        EXPECT_EQ((*back)["negative"].type(), Value::Type::Integer);
        EXPECT_EQ((*back)["uid"].type(), Value::Type::Uid);
    }
}

TEST(PropertyListTest, TopLevelScalarsAndSignedZeroRoundTrip) {
    // None of these has a container around it, so the top object is itself the scalar. The
    // canonical text is compared because ordinary floating-point equality takes -0.0 and 0.0 as
    // the same number.
    for (const Value& v : {Value("only"), Value(-1), Value(std::numeric_limits<uint64_t>::max()), Value(-0.0),
                           Value(Date{-0.5}), Value(Data{7})}) {
        auto bytes = PropertyList::write(v, PropertyListFormat::Binary);
        ASSERT_TRUE(bytes);
        auto back = PropertyList::read(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(testsupport::canonical(*back), testsupport::canonical(v));
    }
}

// XML keeps the sign of a zero, wherever the real stands among others.
TEST(PropertyListTest, XMLKeepsTheSignOfZero) {
    // Signed and unsigned zeros are mixed with other reals, in an array and in a nested
    // dictionary. A writer that restored a sign to the wrong real would be caught here, though not
    // by the two single-zero values in the loop.
    const Value mixed = Value::dictionary({{"a", Value(-0.0)},
                                           {"b", Value::array({Value(0.0), Value(-0.0), Value(-2.0), Value(0.5)})},
                                           {"c", Value::dictionary({{"z", Value(-0.0)}})},
                                           {"d", Value(0.0)}});
    for (const Value& v : {Value(-0.0), Value::array({Value(-0.0)}), mixed}) {
        SCOPED_TRACE(v.description());
        auto bytes = PropertyList::write(v, PropertyListFormat::XML);
        ASSERT_TRUE(bytes);
        auto back = PropertyList::read(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(testsupport::canonical(*back), testsupport::canonical(v));
        // Writing the value that was read must reproduce the first text byte for byte.
        EXPECT_EQ(*PropertyList::write(*back, PropertyListFormat::XML), *bytes);
    }
    const Value back = *PropertyList::read(*PropertyList::write(mixed, PropertyListFormat::XML));
    // signbit is needed because -0.0 == 0.0 holds. Each real is looked at in its own place, so a
    // sign that moved to a neighbour fails even if the number of negative zeros is right.
    EXPECT_TRUE(std::signbit(*back["a"].real()));
    EXPECT_FALSE(std::signbit(*back["b"][size_t(0)].real()));
    EXPECT_TRUE(std::signbit(*back["b"][size_t(1)].real()));
    EXPECT_EQ(*back["b"][size_t(2)].real(), -2.0);
    EXPECT_TRUE(std::signbit(*back["c"]["z"].real()));
    EXPECT_FALSE(std::signbit(*back["d"].real()));
}

TEST(PropertyListTest, DetectsFormats) {
    // FF FE is the little-endian mark. Each character of the text is ASCII, so its UTF-16 unit is
    // the character's byte followed by a zero.
    const Data utf16XML = [] {
        Data d = {0xFF, 0xFE};
        for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><string>x</string></plist>")) {
            d.push_back(uint8_t(c));
            d.push_back(0);
        }
        return d;
    }();
    struct Case {
        const char* name;
        Data bytes;
        std::optional<PropertyListFormat> format;
    };
    // A leading "<" does not settle the format: "<plist" and "<!DOCTYPE" are XML, while "<0a0b>"
    // is old-style data. A binary header with a version other than 00 is not reported as Binary,
    // though its first six letters match.
    const std::vector<Case> cases = {
        {"binary", *PropertyList::write(Value(1), PropertyListFormat::Binary), PropertyListFormat::Binary},
        {"xml declaration", bytesOf("<?xml version=\"1.0\"?><plist><true/></plist>"), PropertyListFormat::XML},
        {"bom and blanks", bytesOf("\xEF\xBB\xBF \n\t<plist version=\"1.0\"><true/></plist>"), PropertyListFormat::XML},
        {"doctype", bytesOf("<!DOCTYPE plist><plist><false/></plist>"), PropertyListFormat::XML},
        {"utf-16 xml", utf16XML, PropertyListFormat::XML},
        {"old-style dictionary", bytesOf("{ a = b; }"), PropertyListFormat::OpenStep},
        {"old-style array", bytesOf("  (one, \"two\")"), PropertyListFormat::OpenStep},
        {"old-style data", bytesOf("<0a0b>"), PropertyListFormat::OpenStep},
        {"empty", Data{}, std::nullopt},
        {"blanks only", bytesOf(" \n "), std::nullopt},
        {"newer binary version", bytesOf("bplist15\x01\x02"), std::nullopt},
        {"binary garbage", Data{0x00, 0xff, 0x13}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PropertyList::detectFormat(c.bytes), c.format);
    }
}

TEST(PropertyListTest, ReadsEachFormatAndReportsIt) {
    struct Case {
        Data bytes;
        PropertyListFormat format;
        Value expected;
    };
    // In the last row 0xA2 is an array of two whose references are 1 and 2; object 1 is the
    // one-byte integer 5 (0x10 0x05) and object 2 the one-character string "z" (0x51). In the
    // first row the base64 text AAE= stands for the bytes 00 01. Old-style numbers are expected as
    // strings.
    const std::vector<Case> cases = {
        {bytesOf("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k</key><array><integer>-3</integer>"
                 "<real>1.5</real><string>a&amp;b</string><data>AAE=</data></array></dict></plist>"),
         PropertyListFormat::XML,
         Value::dictionary({{"k", Value::array({-3, 1.5, "a&b", Value(Data{0, 1})})}})},
        {bytesOf("<plist><dict><key>CF$UID</key><integer>9</integer></dict></plist>"), PropertyListFormat::XML,
         Value(Uid{9})},
        {bytesOf("<plist><dict><key>CF$UID</key><integer>4294967295</integer></dict></plist>"),
         PropertyListFormat::XML, Value(Uid{0xFFFFFFFFu})},
        // A UID is of 32 bits: a larger (or negative) integer there is a
        // dictionary's, as it would not read back as a UID once written.
        {bytesOf("<plist><dict><key>CF$UID</key><integer>4294967296</integer></dict></plist>"),
         PropertyListFormat::XML, Value::dictionary({{"CF$UID", Value(int64_t{4294967296})}})},
        {bytesOf("<plist><dict><key>CF$UID</key><integer>-1</integer></dict></plist>"), PropertyListFormat::XML,
         Value::dictionary({{"CF$UID", Value(-1)}})},
        {bytesOf("{ name = Tovaran; list = (1, \"x y\"); raw = <00ff>; }"), PropertyListFormat::OpenStep,
         Value::dictionary({{"name", "Tovaran"}, {"list", Value::array({"1", "x y"})}, {"raw", Value(Data{0, 0xff})}})},
        {binaryPlist({{0xA2, 1, 2}, {0x10, 0x05}, {0x51, 'z'}}), PropertyListFormat::Binary, Value::array({5, "z"})},
    };
    for (const auto& c : cases) {
        PropertyListFormat found{};
        Error error;
        auto v = PropertyList::read(c.bytes, &found, &error);
        ASSERT_TRUE(v) << error.description();
        EXPECT_EQ(found, c.format);
        EXPECT_EQ(testsupport::canonical(*v), testsupport::canonical(c.expected));
    }
}

TEST(PropertyListTest, MalformedInputGivesAnErrorNeverACrash) {
    // A well-formed file of three objects, the array, the integer and the string; the patched rows
    // each break one field of its trailer and leave the rest alone.
    const Data valid = *PropertyList::write(Value::array({1, "a"}), PropertyListFormat::Binary);
    // Overwrites bytes starting at a distance from the end. patched(24, ...) reaches the object
    // count and patched(8, ...) the offset table's position. The list must not be longer than
    // fromEnd, or the write would leave the buffer.
    auto patched = [&](size_t fromEnd, std::initializer_list<uint8_t> bytes) {
        Data d = valid;
        size_t i = d.size() - fromEnd;
        for (uint8_t b : bytes) d[i++] = b;
        return d;
    };
    // 100000 arrays, each holding the next.
    Data deep = [] {
        // Object i is a one-element array (0xA1) that refers to object i + 1, and the last is an
        // empty array (0xA0). The numbers go up to 99999, beyond two bytes, so the references are
        // four bytes wide, and the call below has to pass the same 4.
        std::vector<Data> objects;
        const uint64_t n = 100000;
        for (uint64_t i = 0; i + 1 < n; ++i) objects.push_back(concat({{0xA1}, ref(i + 1, 4)}));
        objects.push_back({0xA0});
        return binaryPlist(objects, 0, 4);
    }();
    // 64 arrays, each holding the next twice: 2^64 nodes when expanded.
    Data exploding = [] {
        // Objects 0 to 62 each refer to the next one twice and object 63 is false (0x08), so the
        // file is under 300 bytes while object 0 expands to 2^63 leaves. A reader that built the
        // whole tree before checking its size would not finish.
        std::vector<Data> objects;
        for (uint8_t i = 0; i < 63; ++i) objects.push_back({0xA2, uint8_t(i + 1), uint8_t(i + 1)});
        objects.push_back({0x08});
        return binaryPlist(objects);
    }();
    // The arrays are never closed, so the refusal may come from the nesting or from the missing
    // end tags; the test asks only for the error code.
    std::string deepXML = "<plist>";
    for (int i = 0; i < 200000; ++i) deepXML += "<array>";

    struct Case {
        const char* name;
        Data bytes;
        // The default serves every row but the newer binary version, which is a file of a known
        // kind that cannot be read, not a damaged one.
        int64_t code = FoundationError::PropertyListReadCorrupt;
    };
    // In the two huge counts, a low nibble of F says that the count follows as an integer object,
    // and 0x13 is one of 8 bytes. Multiplying such a count by an element size, or adding it to an
    // offset, could overflow, so it has to be compared with the space left. 0x55 promises five
    // characters with two given, and 0x15 an integer of 2^5 = 32 bytes.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"magic only", bytesOf("bplist00")},
        {"truncated", Data(valid.begin(), valid.end() - 5)},
        {"offset size zero", patched(26, {0})},
        {"reference size nine", patched(25, {9})},
        {"no objects", patched(24, {0, 0, 0, 0, 0, 0, 0, 0})},
        {"top past the end", patched(16, {0, 0, 0, 0, 0, 0, 0, 9})},
        {"offset table past the end", patched(8, {0, 0, 0, 0, 0xff, 0, 0, 0})},
        {"huge object count", patched(24, {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {"reference out of range", binaryPlist({{0xA1, 7}})},
        {"array containing itself", binaryPlist({{0xA1, 0}})},
        {"two arrays in a loop", binaryPlist({{0xA1, 1}, {0xA1, 0}})},
        {"dictionary keyed by itself", binaryPlist({{0xD1, 0, 0}})},
        {"huge array count", binaryPlist({{0xAF, 0x13, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}})},
        {"huge string count", binaryPlist({{0x5F, 0x13, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}})},
        {"string past its end", binaryPlist({{0x55, 'a', 'b'}})},
        {"unknown object type", binaryPlist({{0x70}})},
        {"integer of 32 bytes", binaryPlist({{0x15, 1}})},
        {"non-string key", binaryPlist({{0xD1, 1, 2}, {0x10, 5}, {0x09}})},
        {"nested 100000 deep", deep},
        {"expands exponentially", exploding},
        {"newer binary version", bytesOf("bplist16 and more"), FoundationError::PropertyListReadUnknownVersion},
        {"unclosed xml", bytesOf("<?xml version=\"1.0\"?><plist><array><string>x")},
        {"mismatched xml", bytesOf("<plist><array></dict></plist>")},
        {"xml nested 200000 deep", bytesOf(deepXML)},
        {"old-style garbage", bytesOf("{ a = ; ")},
        {"not a property list", Data{0x01, 0x02, 0x03}},
    };
    // The time limit is part of the check: for the deep and the exploding inputs, an error that
    // came only after the whole expansion would be as bad as none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(PropertyList::read(c.bytes, nullptr, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(error.domain, kFoundationErrorDomain);
        EXPECT_EQ(error.code, c.code);
        EXPECT_FALSE(error.localizedDescription().empty());
    }
}

TEST(PropertyListTest, BinaryErrorsSayWhere) {
    Error error;
    // Object 0 starts at offset 8 with its marker, so its references lie at 9 and 10. The second
    // one names object 9, while the file has only objects 0 and 1.
    const Data bytes = binaryPlist({{0xA2, 1, 9}, {0x09}});
    ASSERT_FALSE(PropertyList::read(bytes, nullptr, &error));
    ASSERT_TRUE(error.userInfo.count(kErrorOffsetKey));
    EXPECT_EQ(error.userInfo[kErrorOffsetKey].integerValue(), 10);  // the second reference
    EXPECT_NE(error.localizedDescription().find("out of range"), std::string::npos);
}

TEST(PropertyListTest, SharedObjectsWithinBoundsAreAccepted) {
    // One string referenced by every element: stored once, read many times.
    std::vector<Data> objects;
    // F in the low nibble sends the reader to the count that follows: 0x11 is a two-byte integer
    // and 0x03E8 is 1000. Each reference pushed below is the pair 00 01, object 1, and matches the
    // width of 2 given to binaryPlist().
    Data array = {0xAF, 0x11, 0x03, 0xE8};  // 1000 elements, two-byte references
    for (int i = 0; i < 1000; ++i) {
        array.push_back(0);
        array.push_back(1);
    }
    objects.push_back(array);
    objects.push_back({0x55, 'h', 'e', 'l', 'l', 'o'});
    auto v = PropertyList::read(binaryPlist(objects, 0, 2));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->count(), 1000u);
    EXPECT_EQ((*v)[999], Value("hello"));
}

// Reading costs the length of what is read, whatever it repeats: a key and
// a string of many entity references (which libplist's reader would decode
// with a pass over the rest of the text for each), and a file of many equal
// dates (which the comparison with libplist's reading looks up among the
// file's dates). Sizes are such that work growing with their square would
// not end within the case's time limit.
TEST(PropertyListTest, RepeatedContentCostsItsLength) {
    // The same count drives both halves: 200000 entity references in each run of the XML text,
    // then half as many dates in the binary file.
    const size_t n = 200000;
    std::string references, text;
    // Builds the source and its expected decoding side by side: even positions give "&#60;" and
    // "<", odd ones "&amp;" and "&", so numeric and named references alternate.
    for (size_t i = 0; i < n; ++i) {
        references += i % 2 ? "&amp;" : "&#60;";
        text += i % 2 ? "&" : "<";
    }
    // The CDATA section between the two runs holds "&amp;" as plain characters. It must come out
    // as those five characters and not as "&", which shows that decoding pauses inside the section
    // and resumes after it.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" +
                            references + "</key><string>x" + references + "<![CDATA[&amp;]]>" + references +
                            "</string></dict></plist>";
    auto read = PropertyList::read(bytesOf(xml));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, Value::dictionary({{text, Value("x" + text + "&amp;" + text)}}));

    // n / 2 date objects of one value (three-byte references).
    const size_t dates = n / 2;
    // 0x12 announces a four-byte count, filled in by the loop below: 100000 is 0x000186A0, giving
    // the bytes 00 01 86 A0.
    Data array = {0xAF, 0x12};
    for (int shift = 24; shift >= 0; shift -= 8) array.push_back(uint8_t(dates >> shift));
    // References start at 1 because object 0 is the array itself. They run to 100000, which no
    // longer fits two bytes, hence three.
    for (size_t i = 1; i <= dates; ++i) {
        const Data r = ref(i, 3);
        array.insert(array.end(), r.begin(), r.end());
    }
    // All slots are filled with the date first, and slot 0 is then replaced by the array; the
    // objects are separate though their bytes are equal, so this is repetition in the file and not
    // sharing.
    std::vector<Data> objects(dates + 1, dateObject(0.25));
    objects[0] = array;
    Error error;
    // Called directly because the subject here is the comparison made around libplist's parser;
    // PropertyList::read() would not show what that costs.
    auto viaLibplist = detail::readBinaryPropertyListWithLibplist(binaryPlist(objects, 0, 3), &error);
    ASSERT_TRUE(viaLibplist) << error.description();
    ASSERT_EQ(viaLibplist->count(), dates);
    EXPECT_EQ((*viaLibplist)[dates - 1], Value(Date{0.25}));
}

// The XML writer gives every -0.0 its sign back in one pass over the text:
// a binary file of 30 KB whose one -0.0 real is referred to 30,000 times
// writes as 30,000 signed zeros.
TEST(PropertyListTest, XMLKeepsTheSignOfManySharedZeros) {
    const size_t n = 30000;
    // 30000 is 0x7530, so the two-byte count is 75 30. The insert then adds 30000 references of
    // one byte, each naming object 1.
    Data zeros = {0xAF, 0x11, uint8_t(n >> 8), uint8_t(n)};
    zeros.insert(zeros.end(), n, 1);
    // 0x23 is an 8-byte real, and a pattern with only the top bit set is -0.0.
    auto manyZeros = PropertyList::read(binaryPlist({zeros, bigEndianBytes(0x23, 0x8000000000000000ull, 8)}));
    ASSERT_TRUE(manyZeros);
    auto written = PropertyList::write(*manyZeros, PropertyListFormat::XML);
    ASSERT_TRUE(written);
    auto back = PropertyList::read(*written);
    ASSERT_TRUE(back && back->count() == n);
    size_t negative = 0;
    // Each element adds one only if it is a real, is zero and has its sign bit set. The total must
    // reach n, so a single zero that lost its sign makes the check fail.
    for (const Value& v : *back->asArray()) negative += v.real() && *v.real() == 0 && std::signbit(*v.real());
    EXPECT_EQ(negative, n);
}

TEST(PropertyListTest, WritingRefusesWhatAPropertyListCannotHold) {
    // Starts with one empty array and wraps it kPropertyListMaxDepth + 2 times, which is clearly
    // past the limit; the exact boundary is tested separately below.
    Value deep = Value::array();
    for (int i = 0; i < kPropertyListMaxDepth + 2; ++i) deep = Value::array({deep});
    struct Case {
        const char* name;
        Value value;
        PropertyListFormat format;
    };
    // The strings with a NUL are built with an explicit length, as a plain literal would be cut to
    // "a". The date of 1e12 seconds is more than 31000 years after the 2001 epoch. The old-style
    // row holds a harmless string, so only the format can be the reason for the refusal.
    const std::vector<Case> cases = {
        {"null", Value(), PropertyListFormat::Binary},
        {"null in a dictionary", Value::dictionary({{"k", Value()}}), PropertyListFormat::XML},
        {"NUL in a string", Value(std::string("a\0b", 3)), PropertyListFormat::Binary},
        {"NUL in a key", Value::dictionary({{std::string("a\0b", 3), 1}}), PropertyListFormat::XML},
        {"date beyond year 9999", Value(Date{1e12}), PropertyListFormat::Binary},
        {"too deep", deep, PropertyListFormat::Binary},
        {"old-style format", Value("x"), PropertyListFormat::OpenStep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        EXPECT_FALSE(PropertyList::write(c.value, c.format, &error));
        EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::PropertyListWriteInvalid));
    }
    // isValid() has to agree with the writer about nulls and depth, and must not refuse the value
    // that has every kind in it.
    EXPECT_FALSE(PropertyList::isValid(Value::array({1, Value()})));
    EXPECT_FALSE(PropertyList::isValid(deep));
    EXPECT_TRUE(PropertyList::isValid(everyKind(true)));
}

TEST(PropertyListTest, NestingLimitIsTheSameForReadingAndWriting) {
    // Counts containers and not the leaf: nested(1) is an array holding a string, and nested(3) is
    // an array around a dictionary around that array. Alternating the two kinds makes both count
    // towards the limit.
    auto nested = [](int levels) {
        Value v = Value::array({"leaf"});
        for (int i = 1; i < levels; ++i) v = i % 2 ? Value::dictionary({{"k", v}}) : Value::array({v});
        return v;
    };
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        SCOPED_TRACE(int(format));
        auto bytes = PropertyList::write(nested(kPropertyListMaxDepth), format);
        ASSERT_TRUE(bytes);
        auto back = PropertyList::read(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, nested(kPropertyListMaxDepth));
        // One level more must fail in the writer. If the writer allowed it, it would produce files
        // that the reader with the same limit turns away.
        EXPECT_FALSE(PropertyList::write(nested(kPropertyListMaxDepth + 1), format));
    }
}

TEST(PropertyListTest, StringsReadAndWrittenAreWellFormedUTF8) {
    // FF and FE can never occur in UTF-8, so each becomes one U+FFFD. The repair is part of a
    // successful write, unlike a NUL, which is refused.
    auto bytes = PropertyList::write(Value(std::string("ok \xff\xfe end")), PropertyListFormat::Binary);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*PropertyList::read(*bytes), Value("ok \uFFFD\uFFFD end"));
    // A lone surrogate in a UTF-16 string still reads as well-formed text.
    auto lone = PropertyList::read(binaryPlist({{0x62, 0xD8, 0x00, 0x00, 'A'}}));
    // The string has two units, a high surrogate without its partner and then 'A'. Only
    // well-formedness is asked for here; the exact text for lone surrogates is pinned down in the
    // test of the format's corners.
    ASSERT_TRUE(lone && lone->isString());
    EXPECT_TRUE(isValidUTF8(*lone->asString()));
}

TEST(PropertyListTest, FilesAreWrittenWholeAndReadBack) {
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "settings.plist").string();
    const Value first = Value::dictionary({{"launches", 1}});
    const Value second = Value::dictionary({{"launches", 2}, {"name", "Tovaran"}});
    // Both writes go to one path in different formats, so the second must replace the first
    // entirely; leftover binary bytes would show up in the value or in the detected format.
    ASSERT_TRUE(PropertyList::writeFile(first, path, PropertyListFormat::Binary));
    ASSERT_TRUE(PropertyList::writeFile(second, path, PropertyListFormat::XML));
    PropertyListFormat format{};
    auto back = PropertyList::readFile(path, &format);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, second);
    EXPECT_EQ(format, PropertyListFormat::XML);
    // Only the file itself is left in the folder: no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // Reuses one Error for two failures of different kinds: a missing file reports a file error,
    // and a value that cannot be written a property list error.
    Error error;
    EXPECT_FALSE(PropertyList::readFile((dir.path() / "missing.plist").string(), nullptr, &error));
    EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::FileReadNoSuchFile));
    EXPECT_FALSE(PropertyList::writeFile(Value(), path, PropertyListFormat::Binary, &error));
    EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::PropertyListWriteInvalid));
    // The refused write must leave the earlier content in place, so a value has to be turned down
    // before the target file is replaced.
    EXPECT_EQ(*PropertyList::readFile(path), second);
}

// The other side: Debian's Python reads what we write and writes what we read.
TEST(PropertyListTest, IndependentReaderReadsWhatWeWrite) {
    // Without the interpreter this counts as skipped, so a machine lacking it does not report a
    // failure.
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    testsupport::TempDir dir;
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        SCOPED_TRACE(int(format));
        // The independent reader reads UIDs from the binary format only.
        Value original = everyKind(format == PropertyListFormat::Binary);
        const std::string path = (dir.path() / "ours.plist").string();
        ASSERT_TRUE(PropertyList::writeFile(original, path, format));
        // The one-line script uses plistlib, sys and canon without importing or defining them, so
        // it depends on runPython() to provide them. canon must print exactly what
        // testsupport::canonical() gives, and print adds the newline that the comparison below
        // appends.
        auto result = testsupport::runPython("print(canon(plistlib.load(open(sys.argv[1], 'rb'))))", {path});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, testsupport::canonical(original) + "\n");
    }
}

TEST(PropertyListTest, WeReadWhatTheIndependentWriterWrites) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    testsupport::TempDir dir;
    const std::string script = R"PY(
fmt = plistlib.FMT_BINARY if sys.argv[2] == 'binary' else plistlib.FMT_XML
sample = {
    'text': 'Tovaran \u2014 \u043f\u0440\u043e\u0434\u0430\u0432\u0435\u0446 \u2713 \U0001F600',
    'empty': '', 'int': -42, 'small': 7, 'big': 2**63 + 5, 'max': 2**64 - 1, 'min': -2**63,
    'real': 0.1, 'yes': True, 'no': False, 'data': bytes(range(256)),
    'date': datetime.datetime(2020, 2, 29, 12, 30, 15),
    'old date': datetime.datetime(1950, 6, 1, 0, 0, 1),
    'list': [1, 'two', [3.5], {}], 'nested': {'a': {'b': []}},
    'keys <&>': 'values <&>',
}
if fmt == plistlib.FMT_BINARY:
    sample['uid'] = plistlib.UID(300)
    sample['fraction'] = datetime.datetime(2001, 1, 1, 0, 0, 0, 250000)
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(sample, f, fmt=fmt)
print(canon(sample))
)PY";
    // The format travels as text: it picks the writer in the script, names the file, and gives the
    // format expected from detection further down.
    for (const char* format : {"binary", "xml"}) {
        SCOPED_TRACE(format);
        const std::string path = (dir.path() / (std::string(format) + ".plist")).string();
        auto result = testsupport::runPython(script, {path, format});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        Error error;
        PropertyListFormat found{};
        auto value = PropertyList::readFile(path, &found, &error);
        ASSERT_TRUE(value) << error.description();
        EXPECT_EQ(found, std::string(format) == "xml" ? PropertyListFormat::XML : PropertyListFormat::Binary);
        // The script prints its own sample and not the file, so this compares what Python meant to
        // write with what we read.
        EXPECT_EQ(testsupport::canonical(*value) + "\n", result.out);
    }
}

// Binary files are read by our own reader; libplist's parser, under the same
// check, is the reference it must agree with, value for value and error for
// error. Files from our writer and from the independent one, of every kind
// and of every integer width the layout uses.
TEST(PropertyListTest, BinaryReaderAgreesWithLibplistOnWrittenFiles) {
    // 3000 dictionaries of five entries push the object count past 255 and the file past 64 KiB,
    // so wide references and offsets occur. The 17 different tags recur throughout, and prices and
    // dates carry exact binary fractions.
    Value catalogue = Value::array();
    for (int i = 0; i < 3000; ++i)
        catalogue.push(Value::dictionary({{"id", i},
                                          {"title", "Item number " + std::to_string(i) + " with a longer title"},
                                          {"tag", "tag" + std::to_string(i % 17)},
                                          {"price", 0.25 * i},
                                          {"listed", Value(Date{600000000.0 + i + 0.5})}}));
    // Starts at one level and adds kPropertyListMaxDepth - 1 more, so the value stands exactly at
    // the limit and must be accepted by both readers. The level number beside each child makes the
    // levels differ from each other.
    Value deep = Value::array({"leaf"});
    for (int i = 1; i < kPropertyListMaxDepth; ++i)
        deep = i % 2 ? Value::dictionary({{"k", deep}, {"level", i}}) : Value::array({deep, i});
    const std::vector<Value> ours = {everyKind(true), catalogue, deep, Value("only"), Value(-7), Value(Uid{1u << 20})};
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE("our file " + std::to_string(i));
        auto bytes = PropertyList::write(ours[i], PropertyListFormat::Binary);
        ASSERT_TRUE(bytes);
        // readBothWays() only shows that the two readers agree; the comparison after it ties them
        // to the value that was written.
        auto value = readBothWays(*bytes);
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, ours[i]);
    }

    // The skip comes after the loop over our own files, so those checks still run where Python is
    // missing.
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    testsupport::TempDir dir;
    // Random trees of every kind (strings with and without astral
    // characters, integers of every width, UIDs, dates with microseconds),
    // and one file with wide references and offsets.
    const std::string script = R"PY(
import random
def tree(r, depth, budget):
    kinds = ['int', 'neg', 'big', 'real', 'bool', 'ascii', 'text', 'data', 'date', 'uid']
    if depth < 6: kinds += ['list', 'dict'] * 3
    k = r.choice(kinds)
    if k == 'int': return r.choice([0, 1, 255, 256, 65535, 65536, 2**32, 2**62]) + r.randrange(3)
    if k == 'neg': return -r.randrange(1, 2**63)
    if k == 'big': return r.randrange(2**63, 2**64)
    if k == 'real': return r.uniform(-1e9, 1e9)
    if k == 'bool': return r.random() < 0.5
    if k == 'ascii': return ''.join(r.choice('ab cdXYZ<&>') for _ in range(r.randrange(40)))
    if k == 'text':
        return ''.join(r.choice(['\u00e9', '\u4e2d', '\U0001F600', 'q', '\u2713']) for _ in range(r.randrange(1, 30)))
    if k == 'data': return bytes(r.randrange(256) for _ in range(r.randrange(40)))
    if k == 'date': return datetime.datetime(1900, 1, 1) + datetime.timedelta(microseconds=r.randrange(2**62 // 1000))
    if k == 'uid': return plistlib.UID(r.choice([0, 200, 70000, 2**32 - 1]))
    n = r.randrange(min(budget, 40) + 1)
    if k == 'list': return [tree(r, depth + 1, budget // 4) for _ in range(n)]
    return {''.join(r.choice('k\u00e9y\u4e2d') for _ in range(r.randrange(12))): tree(r, depth + 1, budget // 4)
            for _ in range(n)}
files = [tree(random.Random(seed), 0, 400) for seed in range(12)]
# Over 255 objects and 64 KiB: two-byte references, four-byte offsets.
files.append([tree(random.Random(100 + i), 3, 8) for i in range(1000)] + [bytes(range(256)) * 300])
for i, v in enumerate(files):
    with open('%s/%d.plist' % (sys.argv[1], i), 'wb') as f:
        plistlib.dump(v, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
    print(canon(v))
)PY";
    // The seeds are fixed, so a failing file can be produced again. The first 12 are random trees;
    // the thirteenth has 1000 small trees and a data object of 256 * 300 = 76800 bytes, which
    // alone carries the offset table past 65535.
    auto result = testsupport::runPython(script, {dir.path().string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream lines(result.out);
    std::string expected;
    // Line i of the output belongs to file i.plist, as the script writes a file and then prints
    // its value. This needs canon to keep each value on a single line.
    for (int i = 0; std::getline(lines, expected); ++i) {
        SCOPED_TRACE("independent file " + std::to_string(i));
        std::ifstream file(dir.path() / (std::to_string(i) + ".plist"), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as the
        // declaration of a function.
        const Data bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto value = readBothWays(bytes);
        ASSERT_TRUE(value);
        EXPECT_EQ(testsupport::canonical(*value), expected);
    }
}

// What the format leaves open, read as libplist reads it, and the widths of
// references and offsets; what libplist refuses, refused with the same error.
// Limits at N and N + 1.
TEST(PropertyListTest, BinaryReaderReadsTheFormatsCornersAsLibplistDoes) {
    // Seconds from 2001-01-01, the epoch of the format's dates. The bounds apply to the whole
    // seconds: half a second before the first date or after the last is accepted, a full second is
    // not.
    constexpr double kFirstDate = -63145526400.0;  // 0000-01-01T00:00:00Z
    constexpr double kLastDate = 970912655999.0;   // 32767-12-31T23:59:59Z
    // Each row goes to both readers. An empty expected value means that both must refuse, and with
    // identical errors.
    struct Case {
        const char* name;
        Data bytes;
        std::optional<Value> expected;  // nullopt: refused
    };
    // A UTF-16 high surrogate waits for the next low one: D800, 'a', DC00 gives 'a' and then
    // U+10000. In a dictionary all key references come before the values, so D2 1 1 2 3 maps "k"
    // first to false and then to true. 0x84 is a UID of 4 + 1 = 5 bytes, and its last two, 01 02,
    // make 258. The 70000-byte data object makes binaryPlist() choose four-byte offsets. Taking 2
    // * 65536 from year 131406 leaves 334.
    const std::vector<Case> cases = {
        {"references of 3 bytes", binaryPlist({{0xA2, 0, 0, 1, 0, 0, 2}, {0x09}, {0x10, 5}}, 0, 3),
         Value::array({true, 5})},
        {"references of 8 bytes", binaryPlist({concat({{0xD1}, ref(1, 8), ref(2, 8)}), {0x51, 'k'}, {0x08}}, 0, 8),
         Value::dictionary({{"k", false}})},
        {"offsets of 4 bytes",
         binaryPlist({{0xA2, 1, 2}, concat({{0x4F, 0x12}, ref(70000, 4), Data(70000, 7)}), {0x09}}),
         Value::array({Value(Data(70000, 7)), true})},
        {"ascii string ends at NUL", single({0x53, 'a', 0, 'b'}), Value("a")},
        {"ascii string with bytes that are not UTF-8", single({0x53, 0xC3, 0xA9, 0xFF}), Value("\u00e9\uFFFD")},
        {"utf-16 string keeps NUL", single(utf16Object({'a', 0, 'b'})), Value(std::string("a\0b", 3))},
        {"utf-16 surrogate pair", single(utf16Object({0xD83D, 0xDE00})), Value("\U0001F600")},
        {"utf-16 lone high surrogate dropped", single(utf16Object({'a', 0xD800, 'b'})), Value("ab")},
        {"utf-16 lone low surrogate dropped", single(utf16Object({0xDC00, 'b'})), Value("b")},
        {"utf-16 high surrogate waits for its low one", single(utf16Object({0xD800, 'a', 0xDC00})),
         Value("a\U00010000")},
        {"utf-16 second high surrogate drops both", single(utf16Object({0xD800, 0xD83D, 0xDE00, 'c'})), Value("c")},
        {"utf-16 string of no characters", single({0x60}), std::nullopt},
        {"utf-16 key of no characters", binaryPlist({{0xD1, 1, 2}, {0x60}, {0x09}}), std::nullopt},
        {"8-byte integer is signed", single(bigEndianBytes(0x13, ~uint64_t(0), 8)), Value(-1)},
        {"16-byte integer keeps its low half",
         single(concat({{0x14}, ref(~uint64_t(0), 8), ref(uint64_t(1) << 63, 8)})),
         Value(static_cast<unsigned long long>(uint64_t(1) << 63))},
        {"16-byte small integer", single(concat({{0x14}, ref(1, 8), ref(5, 8)})), Value(5)},
        {"4-byte real", single({0x22, 0x3F, 0xC0, 0, 0}), Value(1.5)},
        {"unordered set reads as an array", binaryPlist({{0xC1, 1}, {0x09}}), Value::array({true})},
        {"ordered set", binaryPlist({{0xB1, 1}, {0x09}}), std::nullopt},
        {"null object", binaryPlist({{0xA1, 1}, {0x00}}), std::nullopt},
        {"fill object", binaryPlist({{0xA1, 1}, {0x0F}}), std::nullopt},
        {"later duplicate key wins", binaryPlist({{0xD2, 1, 1, 2, 3}, {0x51, 'k'}, {0x08}, {0x09}}),
         Value::dictionary({{"k", true}})},
        {"uid of 5 bytes", single({0x84, 0, 0, 0, 1, 2}), Value(Uid{258})},
        {"uid of 16 bytes is its last 8", single(concat({{0x8F}, ref(~uint64_t(0), 8), ref(7, 8)})), Value(Uid{7})},
        {"uid 2^32 - 1", single(bigEndianBytes(0x87, 0xFFFFFFFFu, 8)), Value(Uid{0xFFFFFFFFu})},
        {"uid 2^32", single(bigEndianBytes(0x87, uint64_t(1) << 32, 8)), std::nullopt},
        {"date between -1 and 0", single(dateObject(-0.25)), Value(Date{-0.25})},
        {"first date", single(dateObject(kFirstDate)), Value(Date{kFirstDate})},
        {"first date's last fraction", single(dateObject(kFirstDate - 0.5)), Value(Date{kFirstDate - 0.5})},
        {"before the first date", single(dateObject(kFirstDate - 1)), std::nullopt},
        {"last date", single(dateObject(kLastDate + 0.5)), Value(Date{kLastDate + 0.5})},
        {"after the last date", single(dateObject(kLastDate + 1)), std::nullopt},
        {"year 131406, which would wrap to 334", single(dateObject(4083629170688.0)), std::nullopt},
        {"date that is not a number", single(dateObject(NAN)), std::nullopt},
        {"infinite date", single(dateObject(INFINITY)), std::nullopt},
        // libplist refuses the null before the date is looked at: the error says so.
        {"bad date beside a refused object", binaryPlist({{0xA2, 1, 2}, dateObject(NAN), {0x00}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = readBothWays(c.bytes);
        // A mismatch here ends the whole test and not just the row, since the lines after it
        // dereference the expected value.
        ASSERT_EQ(value.has_value(), c.expected.has_value());
        if (value) {
            // identical() is stricter than ==: the 16-byte integer must come back unsigned and the
            // 8-byte one signed, as the expected values are.
            EXPECT_TRUE(identical(*value, *c.expected)) << value->description();
        }
        if (!value) {
            // Through the public reader too, with the foundation error.
            Error error;
            // readBothWays() calls the inner readers; this confirms that the public entry point
            // refuses the same bytes and does not fall back to another format.
            EXPECT_FALSE(PropertyList::read(c.bytes, nullptr, &error));
            EXPECT_TRUE(error.is(kFoundationErrorDomain, FoundationError::PropertyListReadCorrupt));
        }
    }
}
