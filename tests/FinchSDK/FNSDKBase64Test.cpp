/*
 * Checks the two ways into the Base64 encoder and the two into the decoder against tables of fixed
 * results, then checks that they undo each other. The encoding table fixes the padding and the
 * place of the line breaks, and the decoding table fixes what is skipped and how a short tail
 * ends. The last test needs no fixed results: it encodes pseudo-random data, decodes it again and
 * has the platform's decoder read the same text.
 */
#include "FinchSDK/FNSDKBase64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Text.h"

using namespace finch;
using platform::Data;

namespace {

Data bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(FNSDKBase64Test, EncodingBreaksLinesAfterEvery48BytesOnRequest) {
    // 48 zero bytes are 384 bits, or 64 groups of six zero bits, and each such group is written as
    // "A".
    const std::string A64(64, 'A');
    const struct {
        const char* name;
        Data input;
        bool separateLines;
        std::string expected;
    } cases[] = {
        {"nothing", {}, true, ""},
        {"one byte: two pads", bytes("f"), true, "Zg=="},
        {"two bytes: one pad", bytes("fo"), true, "Zm8="},
        {"three bytes: no pad", bytes("foo"), true, "Zm9v"},
        {"48 bytes: one full line, no break after it", Data(48, 0), true, A64},
        {"49 bytes: a break, then the padded group", Data(49, 0), true, A64 + "\r\nAA=="},
        {"96 bytes: two lines, one break", Data(96, 0), true, A64 + "\r\n" + A64},
        {"97 bytes: two breaks", Data(97, 0), true, A64 + "\r\n" + A64 + "\r\nAA=="},
        {"49 bytes without the flag: one line", Data(49, 0), false, A64 + "AA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FNSDKBase64Encode(c.input, c.separateLines), c.expected);
        // This entry point takes no flag and breaks lines, so rows without breaks do not apply to
        // it.
        if (c.separateLines) EXPECT_EQ(fnsdk_base64EncodedString(c.input), c.expected);
    }
}

TEST(FNSDKBase64Test, DecodingSkipsWhatIsNotInTheAlphabetAndTakesShortTails) {
    const struct {
        const char* name;
        std::string text;
        Data expected;
    } cases[] = {
        {"full group", "Zm9v", bytes("foo")},
        {"padded tail of two", "Zg==", bytes("f")},
        {"padded tail of three", "Zm8=", bytes("fo")},
        {"unpadded tail of two characters: one byte", "Zg", bytes("f")},
        {"unpadded tail of three characters: two bytes", "Zm8", bytes("fo")},
        {"a single leftover character gives nothing", "Z", {}},
        {"a single leftover after a group", "Zm9vZ", bytes("foo")},
        {"line breaks and blanks", "Zm9v\r\nYm Fy", bytes("foobar")},
        {"\"=\" anywhere is skipped", "Z=m=9=v", bytes("foo")},
        {"padding between groups is skipped, the groups run on", "Zg==Zg==", Data{0x66, 0x06, 0x60}},
        {"only padding", "====", {}},
        {"URL-safe characters are not the alphabet", "Zm9v-_", bytes("foo")},
        {"nothing", "", {}},
        {"characters beyond ASCII are skipped", "Zm\xc3\xa9" "9v", bytes("foo")},
        {"a NUL byte is skipped", std::string("Zm\0" "9v", 5), bytes("foo")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In "Zg==Zg==" the pads drop out and Z, g, Z, g (25, 32, 25, 32) join into one group of
        // 24 bits: 66 06 60.
        EXPECT_EQ(FNSDKBase64Decode(c.text), c.expected);
        EXPECT_EQ(fnsdk_dataFromBase64String(c.text), c.expected);
    }
}

TEST(FNSDKBase64Test, EncodedBytesDecodeBackAndOtherReadersAgree) {
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
    std::mt19937 random(20261213);
    // Lengths up to 200 meet each remainder modulo 3 and up to four line breaks, the last after
    // byte 192.
    for (size_t length = 0; length <= 200; ++length) {
        SCOPED_TRACE(length);
        Data input(length);
        for (auto& b : input) b = uint8_t(random());
        for (bool separateLines : {false, true}) {
            const std::string text = FNSDKBase64Encode(input, separateLines);
            EXPECT_EQ(FNSDKBase64Decode(text), input);
            // The platform's strict reader takes the text once the breaks are gone.
            EXPECT_EQ(platform::base64Decode(text, true), input);
        }
    }
}
