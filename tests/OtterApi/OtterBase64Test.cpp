// The messaging half's own Base64 routines.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "OtterApi/internal/OtterBase64.h"
#include "platform/core/Data.h"

using namespace otter;
using platform::Data;

namespace {

Data bytesOf(std::string_view text) { return Data(text.begin(), text.end()); }

// Takes a view with its own length, so inputs with zero bytes are encoded in full.
std::optional<std::string> encode(std::string_view text) {
    return OtterBase64Encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The standard vectors both ways.
TEST(OtterBase64Test, StandardVectors) {
    // The lengths from zero to six go through each remainder modulo three twice, and so through
    // two, one and no padding characters.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(encode(plain), encoded);
        // An empty text decodes to nothing.
        const auto decoded = OtterBase64Decode(encoded);
        // The empty vector does not round-trip: encoding gives an empty text, but decoding that
        // text gives nullopt, not empty data.
        if (*plain)
            EXPECT_EQ(decoded, bytesOf(plain));
        else
            EXPECT_EQ(decoded, std::nullopt);
    }
    // Every alphabet character, both ends of the byte range.
    EXPECT_EQ(encode(std::string_view("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97"
                                      "\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf"
                                      "\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                                      48)),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

// Skipped bytes, counts, padding and "=" inside the text.
TEST(OtterBase64Test, DecodesKeptCharactersAndCutsByTheLastGroup) {
    // The text is a view so that a case can hold a zero byte, and nullopt stands for a refused
    // text. Skipped bytes do not count, but "=" does, and the count must be a multiple of four:
    // "Zm9v!Zg" keeps six and is refused. Inside the text "=" adds six zero bits, so "Z=9v" is 25,
    // 0, 61, 47, or bytes 64 0F 6F. Only the last group is cut: "====" makes three zero bytes and
    // loses two.
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<Data> bytes;
    } cases[] = {
        {"line breaks", "Zm9v\r\nYmFy", bytesOf("foobar")},
        {"blanks everywhere", " Z m\t9 v ", bytesOf("foo")},
        {"percent signs and non-ASCII bytes", "%Zm\xff" "9v\x80%", bytesOf("foo")},
        {"a zero byte", std::string_view("Zm\0" "9v", 5), bytesOf("foo")},
        {"padding split by line breaks", "Zg\n=\n=\n", bytesOf("f")},
        {"three characters", "Zm9", std::nullopt},
        {"five characters", "Zm9vZ", std::nullopt},
        {"six characters around a skipped one", "Zm9v!Zg", std::nullopt},
        {"empty", "", std::nullopt},
        {"nothing kept", "\r\n !%", std::nullopt},
        {"a whole group of padding inside", "Zg==Zm9v", Data{'f', 0, 0, 'f', 'o', 'o'}},
        {"\"=\" second in a group", "Z=9v", Data{0x64, 0x0F, 0x6F}},
        {"third \"=\" cuts two", "Zg=a", bytesOf("f")},
        {"fourth \"=\" cuts one, its bits dropped", "Zm9=", bytesOf("fo")},
        {"only padding", "====", Data{0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OtterBase64Decode(c.text), c.bytes);
    }
}

// A large random input: the same text as OpenSSL's block encoder, one line,
// and the same bytes back, with or without line breaks in the text.
TEST(OtterBase64Test, LargeRoundTripMatchesOpenSSL) {
    // 1048577 bytes leave a remainder of two after division by three, so the text ends in one "="
    // and the padding path runs on the large input too.
    Data bytes((1u << 20) + 1);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(20);
    for (auto& byte : bytes) byte = uint8_t(random());

    const auto text = OtterBase64Encode(bytes);
    ASSERT_TRUE(text);
    // Four characters for each started group of three bytes, 1398104 here, plus one for the
    // terminating zero that EVP_EncodeBlock writes.
    std::string theirs((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), bytes.data(), int(bytes.size()));
    // The returned count leaves out the terminating zero, so this cuts it off before the texts are
    // compared.
    theirs.resize(size_t(written));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of more than a
    // megabyte.
    EXPECT_TRUE(*text == theirs);
    EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);

    EXPECT_TRUE(OtterBase64Decode(*text) == bytes);
    std::string broken;
    // Pieces of 76 characters hold 19 whole groups. The last piece has only 8, which append allows
    // by stopping at the end, and it gets a line break as well.
    for (size_t at = 0; at < text->size(); at += 76) broken.append(*text, at, 76).append("\r\n");
    EXPECT_TRUE(OtterBase64Decode(broken) == bytes);
}

}  // namespace
