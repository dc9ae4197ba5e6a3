/*
 * Holds the string encoder to known answers in both directions, over alphabets that carry from one
 * to seven bits per character. The table tests pair a factory with a text and the bytes it stands
 * for, get an encoder from the factory and run it over the row: exact vectors, then looser texts
 * that still decode, then texts that must give no result. Further tests pin down the length and
 * padding arithmetic, alphabets and settings supplied by the caller, and the description. The last
 * test passes inputs and encoded texts to a Python process as JSON and compares its answers with
 * the encoder's own.
 */
#include "analytics/internal/TLANStringEncoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/core/Value.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"

using analytics::TLANStringEncoding;
using platform::Data;

namespace {

using Factory = std::shared_ptr<TLANStringEncoding> (*)();

// Both texts are std::string so that a row can carry a NUL byte: the base16 row for bytes 00 FF
// gives its length explicitly, where a plain C string would end before the first byte.
struct Vector {
    const char* name;
    Factory factory;
    std::string plain;
    std::string encoded;
};

// RFC 4648 section 10, and the other alphabets on the same inputs.
const std::vector<Vector>& vectors() {
    // Short inputs walk through each possible length of the last group. For example "f" is
    // 01100110; base32 cuts it into 01100 and 11000 (two zero bits added), values 12 and 24, so
    // "MY" and six pads, while base32hex writes the same values as "CO". The bytes FB FF BF split
    // into 62, 63, 62, 63, the two values for which base64 and base64url use different characters.
    static const std::vector<Vector> table = {
        {"base64", TLANStringEncoding::rfc4648Base64StringEncoding, "", ""},
        {"base64", TLANStringEncoding::rfc4648Base64StringEncoding, "f", "Zg=="},
        {"base64", TLANStringEncoding::rfc4648Base64StringEncoding, "fo", "Zm8="},
        {"base64", TLANStringEncoding::rfc4648Base64StringEncoding, "foo", "Zm9v"},
        {"base64", TLANStringEncoding::rfc4648Base64StringEncoding, "foob", "Zm9vYg=="},
        {"base64", TLANStringEncoding::rfc4648Base64StringEncoding, "fooba", "Zm9vYmE="},
        {"base64", TLANStringEncoding::rfc4648Base64StringEncoding, "foobar", "Zm9vYmFy"},
        {"base64", TLANStringEncoding::rfc4648Base64StringEncoding, "\xfb\xff\xbf", "+/+/"},
        {"base64url", TLANStringEncoding::rfc4648Base64WebsafeStringEncoding, "\xfb\xff\xbf", "-_-_"},
        {"base64url", TLANStringEncoding::rfc4648Base64WebsafeStringEncoding, "\xfb\xff", "-_8="},
        {"base64url", TLANStringEncoding::rfc4648Base64WebsafeStringEncoding, "\xfb", "-w=="},
        {"base64url", TLANStringEncoding::rfc4648Base64WebsafeStringEncoding, "foobar", "Zm9vYmFy"},
        {"base32", TLANStringEncoding::rfc4648Base32StringEncoding, "", ""},
        {"base32", TLANStringEncoding::rfc4648Base32StringEncoding, "f", "MY======"},
        {"base32", TLANStringEncoding::rfc4648Base32StringEncoding, "fo", "MZXQ===="},
        {"base32", TLANStringEncoding::rfc4648Base32StringEncoding, "foo", "MZXW6==="},
        {"base32", TLANStringEncoding::rfc4648Base32StringEncoding, "foob", "MZXW6YQ="},
        {"base32", TLANStringEncoding::rfc4648Base32StringEncoding, "fooba", "MZXW6YTB"},
        {"base32", TLANStringEncoding::rfc4648Base32StringEncoding, "foobar", "MZXW6YTBOI======"},
        {"base32hex", TLANStringEncoding::rfc4648Base32HexStringEncoding, "", ""},
        {"base32hex", TLANStringEncoding::rfc4648Base32HexStringEncoding, "f", "CO======"},
        {"base32hex", TLANStringEncoding::rfc4648Base32HexStringEncoding, "fo", "CPNG===="},
        {"base32hex", TLANStringEncoding::rfc4648Base32HexStringEncoding, "foo", "CPNMU==="},
        {"base32hex", TLANStringEncoding::rfc4648Base32HexStringEncoding, "foob", "CPNMUOG="},
        {"base32hex", TLANStringEncoding::rfc4648Base32HexStringEncoding, "fooba", "CPNMUOJ1"},
        {"base32hex", TLANStringEncoding::rfc4648Base32HexStringEncoding, "foobar", "CPNMUOJ1E8======"},
        {"base16", TLANStringEncoding::hexStringEncoding, "", ""},
        {"base16", TLANStringEncoding::hexStringEncoding, "f", "66"},
        {"base16", TLANStringEncoding::hexStringEncoding, "fo", "666F"},
        {"base16", TLANStringEncoding::hexStringEncoding, "foo", "666F6F"},
        {"base16", TLANStringEncoding::hexStringEncoding, "foob", "666F6F62"},
        {"base16", TLANStringEncoding::hexStringEncoding, "fooba", "666F6F6261"},
        {"base16", TLANStringEncoding::hexStringEncoding, "foobar", "666F6F626172"},
        {"base16", TLANStringEncoding::hexStringEncoding, std::string("\0\xff", 2), "00FF"},
        {"binary", TLANStringEncoding::binaryStringEncoding, "f", "01100110"},
        {"binary", TLANStringEncoding::binaryStringEncoding, "fo", "0110011001101111"},
        {"readable", TLANStringEncoding::readableBase32StringEncoding, "f", "CR"},
        {"readable", TLANStringEncoding::readableBase32StringEncoding, "foobar", "CSQPYRK1E8"},
    };
    return table;
}


// Despite the name, the input need not be valid UTF-8: the vectors pass bytes such as FB FF BF and
// expect them back unchanged. A std::string argument keeps its embedded NULs, whereas a literal
// ends at its first one.
Data utf8Bytes(std::string_view s) { return platform::dataFromString(s); }

}  // namespace

// Each row is checked three ways: bytes to text, string to text, and text back to bytes. The
// string route must agree with the byte route even for rows whose plain bytes are not UTF-8.
TEST(TLANStringEncodingTest, EncodesAndDecodesTheVectors) {
    for (const auto& v : vectors()) {
        // The name repeats across rows, so the encoded text is added to tell which row failed.
        SCOPED_TRACE(std::string(v.name) + " " + v.encoded);
        auto encoding = v.factory();
        ASSERT_TRUE(encoding);
        EXPECT_EQ(encoding->encode(utf8Bytes(v.plain)), v.encoded);
        EXPECT_EQ(encoding->encodeString(v.plain), v.encoded);
        auto decoded = encoding->decode(v.encoded);
        // Stops the test before the next line dereferences an empty result.
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, utf8Bytes(v.plain));
    }
}

// These texts are not what the encoder would write, so they are checked in the decoding direction
// alone; encoding the plain bytes again would give a different text.
TEST(TLANStringEncodingTest, DecodesWhatTheAlphabetsAllowBeyondTheCanonicalText) {
    struct Case {
        const char* name;
        Factory factory;
        const char* text;
        std::string plain;
    };
    // Leftover bits are accepted as long as they are zero. "Zg" is 25 and 32, or 011001 100000:
    // the first eight bits are 0x66, "f", and four zeros remain. In the readable rows "oo" is read
    // as "00", ten zero bits, giving one zero byte and two spare bits; "I4" is 1 and 4, or 00001
    // 00100, giving 0x09.
    const Case cases[] = {
        // Padding is optional, and its amount does not matter.
        {"base64 unpadded", TLANStringEncoding::rfc4648Base64StringEncoding, "Zg", "f"},
        {"base64 one pad short", TLANStringEncoding::rfc4648Base64StringEncoding, "Zg=", "f"},
        {"base64 extra padding", TLANStringEncoding::rfc4648Base64StringEncoding, "Zm9v====", "foo"},
        {"base32 unpadded", TLANStringEncoding::rfc4648Base32StringEncoding, "MY", "f"},
        {"base32hex unpadded", TLANStringEncoding::rfc4648Base32HexStringEncoding, "CPNMUOJ1E8", "foobar"},
        {"only padding", TLANStringEncoding::rfc4648Base64StringEncoding, "==", ""},
        // Lower-case hexadecimal digits are synonyms.
        {"hex lower case", TLANStringEncoding::hexStringEncoding, "666f6F", "foo"},
        {"hex all letters", TLANStringEncoding::hexStringEncoding, "abcdefABCDEF", "\xab\xcd\xef\xab\xcd\xef"},
        // The readable alphabet takes lower case and the look-alikes.
        {"readable lower case", TLANStringEncoding::readableBase32StringEncoding, "csqpyrk1e8", "foobar"},
        {"readable look-alikes", TLANStringEncoding::readableBase32StringEncoding, "CSQPYRKlE8", "foobar"},
        {"readable o as 0", TLANStringEncoding::readableBase32StringEncoding, "oo", std::string(1, '\0')},
        {"readable I as 1", TLANStringEncoding::readableBase32StringEncoding, "I4", "\x09"},
        {"readable l as 1", TLANStringEncoding::readableBase32StringEncoding, "l4", "\x09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = c.factory()->decode(c.text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, utf8Bytes(c.plain));
    }
}

// Decoding is strict: one bad character or a non-zero leftover bit refuses the whole text, and the
// valid part in front of it is not returned.
TEST(TLANStringEncodingTest, RefusesInvalidText) {
    struct Case {
        const char* name;
        Factory factory;
        // A std::string, because the NUL row needs its length of 5 to bring the trailing zero byte
        // to the decoder.
        std::string text;
    };
    // The spare-bit rows differ from valid texts by a leftover that is not zero. "Zh" is 011001
    // 100001: after the byte 0x66 the bits 0001 remain. "MZ" leaves 01, "661" leaves 0001, and the
    // ninth digit of "011001101" leaves a single 1. Padding may only end a text, so two padded
    // texts joined together are refused as well.
    const Case cases[] = {
        {"base64 value after padding", TLANStringEncoding::rfc4648Base64StringEncoding, "Zg==Zg=="},
        {"base64 value after one pad", TLANStringEncoding::rfc4648Base64StringEncoding, "Zm8=A"},
        {"base64 non-zero spare bits", TLANStringEncoding::rfc4648Base64StringEncoding, "Zh=="},
        {"base64 line break", TLANStringEncoding::rfc4648Base64StringEncoding, "Zm9v\nYmFy"},
        {"base64 CR LF", TLANStringEncoding::rfc4648Base64StringEncoding, "Zm9v\r\n"},
        {"base64 blank", TLANStringEncoding::rfc4648Base64StringEncoding, "Zm9v YmFy"},
        {"base64 url-safe character", TLANStringEncoding::rfc4648Base64StringEncoding, "-_-_"},
        {"base64url standard character", TLANStringEncoding::rfc4648Base64WebsafeStringEncoding, "+/+/"},
        {"base64 non-ASCII", TLANStringEncoding::rfc4648Base64StringEncoding, "Zm9v\xc3\xa9"},
        {"base64 NUL", TLANStringEncoding::rfc4648Base64StringEncoding, std::string("Zm9v\0", 5)},
        {"base32 lower case", TLANStringEncoding::rfc4648Base32StringEncoding, "my======"},
        {"base32 digit 1", TLANStringEncoding::rfc4648Base32StringEncoding, "M1======"},
        {"base32 non-zero spare bits", TLANStringEncoding::rfc4648Base32StringEncoding, "MZ======"},
        {"base32hex W", TLANStringEncoding::rfc4648Base32HexStringEncoding, "CW======"},
        {"hex G", TLANStringEncoding::hexStringEncoding, "6G"},
        {"hex odd digit non-zero", TLANStringEncoding::hexStringEncoding, "661"},
        {"hex padding is no character", TLANStringEncoding::hexStringEncoding, "66="},
        {"binary 2", TLANStringEncoding::binaryStringEncoding, "01100112"},
        {"binary spare one", TLANStringEncoding::binaryStringEncoding, "011001101"},
        {"readable U", TLANStringEncoding::readableBase32StringEncoding, "CU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.factory()->decode(c.text));
        // The text variant must refuse too. No result differs from an empty string, which is what
        // decoding an empty text gives.
        EXPECT_FALSE(c.factory()->stringByDecoding(c.text));
    }
}

// The number of value characters is the input's bits divided by the bits per character, rounded
// up. Padded alphabets then fill up to a whole group, 4 characters for base64 and 8 for base32.
// Four bytes in base32hex are 32 bits, so 7 characters and 1 pad.
TEST(TLANStringEncodingTest, OutputLengthsAndPadding) {
    struct Case {
        Factory factory;
        size_t inputBytes;
        size_t characters;  // value characters
        size_t padding;
    };
    const Case cases[] = {
        {TLANStringEncoding::rfc4648Base64StringEncoding, 3, 4, 0},
        {TLANStringEncoding::rfc4648Base64StringEncoding, 2, 3, 1},
        {TLANStringEncoding::rfc4648Base64StringEncoding, 1, 2, 2},
        {TLANStringEncoding::rfc4648Base64WebsafeStringEncoding, 1, 2, 2},
        {TLANStringEncoding::rfc4648Base32StringEncoding, 1, 2, 6},
        {TLANStringEncoding::rfc4648Base32StringEncoding, 5, 8, 0},
        {TLANStringEncoding::rfc4648Base32HexStringEncoding, 4, 7, 1},
        {TLANStringEncoding::hexStringEncoding, 7, 14, 0},
        {TLANStringEncoding::binaryStringEncoding, 3, 24, 0},
        {TLANStringEncoding::readableBase32StringEncoding, 1, 2, 0},
    };
    for (const auto& c : cases) {
        auto encoding = c.factory();
        SCOPED_TRACE(encoding->description() + " of " + std::to_string(c.inputBytes));
        std::string text = encoding->encode(Data(c.inputBytes, 0xA5));
        // The size has to be settled first, since the search from c.characters below would find
        // nothing, and so pass, on a text that is too short.
        ASSERT_EQ(text.size(), c.characters + c.padding);
        // The first pad stands directly behind the value characters, or there is none at all.
        EXPECT_EQ(text.find('='), c.padding ? c.characters : std::string::npos);
        // From there to the end nothing but pads may follow; without padding the search starts at
        // the end of the text and finds nothing.
        EXPECT_EQ(text.find_first_not_of('=', c.characters), std::string::npos);
    }
}

// An alphabet is accepted when its length is a power of two from 2 to 128 and its characters are
// distinct ASCII. Refusal shows as a null pointer from both factory functions.
TEST(TLANStringEncodingTest, AlphabetsAndSettings) {
    struct Case {
        const char* name;
        std::string alphabet;
        bool valid;
    };
    // "repeated" has 16 characters, a fitting length, so it is the second A that rules it out.
    // "one" is refused although 1 is a power of two, because a single character could carry no
    // bits. The accepted 128-character alphabet starts with NUL, which is why it is built with
    // push_back and not from a literal.
    const Case cases[] = {
        {"two", "01", true},
        {"three", "012", false},
        {"one", "0", false},
        {"empty", "", false},
        {"repeated", "0123456789ABCDEA", false},
        {"non-ASCII", "0\xc3\xa9", false},
        {"six", "012345", false},
        {"128", [] { std::string s; for (int i = 0; i < 128; ++i) s.push_back(char(i)); return s; }(), true},
        {"256 bytes", std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TLANStringEncoding::createWithString(c.alphabet) != nullptr, c.valid);
        EXPECT_EQ(TLANStringEncoding::stringEncodingWithString(c.alphabet) != nullptr, c.valid);
    }

    // A 128-character alphabet carries 7 bits per character, unpadded.
    std::string all;
    for (int i = 0; i < 128; ++i) all.push_back(char(i));
    auto wide = TLANStringEncoding::createWithString(all);
    ASSERT_TRUE(wide);
    EXPECT_FALSE(wide->doPad());
    // 0xFF is cut into 1111111 and 1 followed by six zero bits, so the values are 0x7F and 0x40.
    // In this alphabet each character's code equals its value, which lets the text be read off
    // directly.
    EXPECT_EQ(wide->encode(utf8Bytes("\xff")), std::string("\x7f\x40", 2));
    EXPECT_EQ(wide->decode(std::string("\x7f\x40", 2)), utf8Bytes("\xff"));

    // Custom padding, and characters to ignore.
    auto hex = TLANStringEncoding::createWithString("0123456789abcdef");
    ASSERT_TRUE(hex);
    // The blank is refused until it is declared ignorable; the same text decodes after the next
    // call.
    EXPECT_FALSE(hex->decode("66 6f"));
    hex->ignoreCharacters(" \n");
    EXPECT_EQ(hex->decode("66 6f\n"), utf8Bytes("fo"));
    auto base32 = TLANStringEncoding::createWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    // A custom alphabet starts without padding, even one with the same characters as the padded
    // RFC base32, so the six pads appear only after setDoPad.
    EXPECT_EQ(base32->encode(utf8Bytes("f")), "MY");
    base32->setDoPad(true);
    base32->setPaddingChar('*');
    EXPECT_TRUE(base32->doPad());
    EXPECT_EQ(base32->encode(utf8Bytes("f")), "MY******");
    EXPECT_EQ(base32->decode("MY******"), utf8Bytes("f"));
    // With '*' as the padding character, '=' is an unknown character like any other and refuses
    // the text.
    EXPECT_FALSE(base32->decode("MY======"));
    base32->setPaddingChar(char(0xC3));  // not ASCII: ignored
    EXPECT_EQ(base32->encode(utf8Bytes("f")), "MY******");
}

TEST(TLANStringEncodingTest, DescriptionAndTextDecoding) {
    // The description names the base and then dumps the alphabet's bytes in hexadecimal, four to a
    // group: 30 to 39 are the digits and 41 to 46 are A to F. The lower-case synonyms that
    // decoding accepts are not listed.
    EXPECT_EQ(TLANStringEncoding::hexStringEncoding()->description(),
              "<Base16 StringEncoder: <30313233 34353637 38394142 43444546>>");
    std::string base64 = TLANStringEncoding::rfc4648Base64StringEncoding()->description();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // 41424344 is "ABCD".
    EXPECT_EQ(base64.rfind("<Base64 StringEncoder: <41424344 ", 0), 0u) << base64;
    EXPECT_EQ(TLANStringEncoding::binaryStringEncoding()->description(), "<Base2 StringEncoder: <3031>>");

    auto encoding = TLANStringEncoding::rfc4648Base64StringEncoding();
    // Accented letters count as their UTF-8 bytes: the three letters are six bytes, hence eight
    // characters and no padding.
    EXPECT_EQ(encoding->encodeString("d\xc3\xa9j\xc3\xa0"), "ZMOpasOg");
    EXPECT_EQ(encoding->stringByDecoding("ZMOpasOg"), "d\xc3\xa9j\xc3\xa0");
    EXPECT_EQ(encoding->stringByDecoding(""), "");
    // The base64 itself is valid: 63 and 48 give 11111111 and four zero bits. It is the step from
    // bytes to text that fails.
    EXPECT_FALSE(encoding->stringByDecoding("/w=="));  // 0xFF is not UTF-8
}

// Python's base64 module agrees with the encoders in both directions: it
// encodes the same bytes to the same texts, decodes ours back to the bytes,
// and ours decode its texts.
TEST(TLANStringEncodingTest, PythonBase64Agrees) {
    std::vector<std::string> inputs = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    std::string every;
    for (int i = 0; i < 256; ++i) every.push_back(char(i));
    inputs.push_back(every);
    // A fixed seed gives the same inputs on every run, so a failing input number can be
    // reproduced. Three strings of each length from 0 to 47 reach every remainder of the 3-byte
    // and 5-byte groups several times.
    std::mt19937 random(20261213);
    for (size_t length = 0; length < 48; ++length) {
        for (int n = 0; n < 3; ++n) {
            std::string bytes;
            for (size_t i = 0; i < length; ++i) bytes.push_back(char(random() & 0xFF));
            inputs.push_back(bytes);
        }
    }

    struct Alphabet {
        // Serves both as the name of the function looked up in Python's base64 module and as the
        // key of the texts in the request and the answer, so the spelling must match the script's
        // decoder table.
        const char* pythonEncoder;
        Factory factory;
    };
    const Alphabet alphabets[] = {
        {"b16encode", TLANStringEncoding::hexStringEncoding},
        {"b32encode", TLANStringEncoding::rfc4648Base32StringEncoding},
        {"b32hexencode", TLANStringEncoding::rfc4648Base32HexStringEncoding},
        {"b64encode", TLANStringEncoding::rfc4648Base64StringEncoding},
        {"urlsafe_b64encode", TLANStringEncoding::rfc4648Base64WebsafeStringEncoding},
    };

    platform::Value request = platform::Value::dictionary();
    platform::Value hexInputs = platform::Value::array();
    auto hex = TLANStringEncoding::hexStringEncoding();
    // The inputs travel as hexadecimal because a JSON string cannot hold arbitrary bytes. An error
    // in this hex text would still surface in the other alphabets, since Python would then encode
    // different bytes from the ones encoded here.
    for (const auto& input : inputs) hexInputs.push(hex->encode(utf8Bytes(input)));
    request.set("inputs", hexInputs);
    platform::Value ours = platform::Value::dictionary();
    for (const auto& a : alphabets) {
        platform::Value texts = platform::Value::array();
        for (const auto& input : inputs) texts.push(a.factory()->encode(utf8Bytes(input)));
        ours.set(a.pythonEncoder, texts);
    }
    request.set("ours", ours);
    auto requestJSON = platform::JSON::write(request);
    ASSERT_TRUE(requestJSON);
    std::string requestText = platform::stringFromData(*requestJSON);

    // The answers keep the order of the inputs, which is what lets the loop below compare by
    // index. validate=True matters because b64decode otherwise skips characters outside the
    // alphabet. The hex is raised to upper case to match the encoder's. A Python whose base64
    // module lacks the b32hex functions fails while building the table, which shows as a non-zero
    // exit code.
    const char* script = R"(
import base64, binascii, json, sys
request = json.load(sys.stdin)
inputs = [binascii.unhexlify(h) for h in request["inputs"]]
decoders = {"b16encode": base64.b16decode, "b32encode": base64.b32decode,
            "b32hexencode": base64.b32hexdecode, "b64encode": lambda t: base64.b64decode(t, validate=True),
            "urlsafe_b64encode": base64.urlsafe_b64decode}
answer = {"encoded": {}, "decoded": {}}
for name, decode in decoders.items():
    answer["encoded"][name] = [getattr(base64, name)(b).decode("ascii") for b in inputs]
    answer["decoded"][name] = [binascii.hexlify(decode(t)).decode("ascii").upper() for t in request["ours"][name]]
json.dump(answer, sys.stdout)
)";
    auto result = testsupport::runProcess({testsupport::kPython, "-c", script}, requestText);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto answer = platform::JSON::read(result.out);
    ASSERT_TRUE(answer);

    for (const auto& a : alphabets) {
        auto encoding = a.factory();
        const auto& pythonTexts = (*answer)["encoded"][a.pythonEncoder];
        const auto& pythonDecoded = (*answer)["decoded"][a.pythonEncoder];
        // Both counts are checked before indexing, so a short answer fails here and is not read
        // past its end.
        ASSERT_EQ(pythonTexts.count(), inputs.size());
        ASSERT_EQ(pythonDecoded.count(), inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(std::string(a.pythonEncoder) + " of input " + std::to_string(i));
            const std::string* text = pythonTexts[i].asString();
            ASSERT_TRUE(text);
            EXPECT_EQ(encoding->encode(utf8Bytes(inputs[i])), *text);
            EXPECT_EQ(encoding->decode(*text), utf8Bytes(inputs[i]));
            // Python's decoding of our text is compared in hexadecimal with the very string that
            // was sent as the input.
            EXPECT_EQ(pythonDecoded[i].stringValue(), hexInputs[i].stringValue());
        }
    }
}
