// The wire format's codecs: RC4 against published vectors and the report key,
// gzip streams that zlib reads back, and gunzip's refusals (broken,
// unfinished, oversized).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pigeon/stat/PGStatHelper.h"
#include "platform/core/Data.h"

namespace {

using pigeon::PGStatHelper;
using platform::Data;
using platform::dataFromString;
using platform::stringFromData;

// RC4 with an arbitrary key, written out again here from the published
// description, to check the keystream of the fixed key independently.
Data rc4(const std::string& key, Data data) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<uint8_t>(key[i % key.size()])) & 0xff;
        std::swap(s[i], s[j]);
    }
    int i = 0, j = 0;
    for (auto& b : data) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        b ^= s[(s[i] + s[j]) & 0xff];
    }
    return data;
}

Data hex(const std::string& text) {
    Data out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(PGStatHelperCodecTest, ReferenceRC4MatchesPublishedVectors) {
    // The classic test vectors of the cipher; they validate the reference
    // above, which then checks the client's fixed-key cipher.
    EXPECT_EQ(rc4("Key", dataFromString("Plaintext")), hex("BBF316E8D940AF0AD3"));
    EXPECT_EQ(rc4("Wiki", dataFromString("pedia")), hex("1021BF0420"));
    EXPECT_EQ(rc4("Secret", dataFromString("Attack at dawn")), hex("45A01F645FC35B383552544B9BF5"));
}

TEST(PGStatHelperCodecTest, RC4UsesTheKeyTextAndAFreshScheduleEachBuffer) {
    const Data plain = dataFromString("[{\"type\":1,\"n\":\"hello\"}]");
    Data sent = plain;
    PGStatHelper::ChiperRC4(sent);
    EXPECT_EQ(sent, rc4(pigeon::kPGStatRC4Key, plain));
    EXPECT_NE(sent, plain);
    // The key is the 32 characters, not the 16 bytes they spell in hex.
    EXPECT_NE(sent, rc4(stringFromData(hex(pigeon::kPGStatRC4Key)), plain));
    // A second buffer starts the stream again, so the cipher is its own inverse.
    PGStatHelper::ChiperRC4(sent);
    EXPECT_EQ(sent, plain);
    Data empty;
    PGStatHelper::ChiperRC4(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(PGStatHelperCodecTest, GZipMakesAGzipStreamThatRoundTrips) {
    std::string big;
    uint32_t x = 12345;
    // Incompressible bytes beyond several 8 KB rounds of the output buffer.
    for (int i = 0; i < 40000; ++i) {
        x = x * 1103515245u + 12345u;
        big.push_back(static_cast<char>(x >> 24));
    }
    for (const std::string& text : {std::string("a"), std::string(300, 'x'), big}) {
        Data zipped;
        ASSERT_EQ(PGStatHelper::GZip(dataFromString(text), &zipped), 0);
        ASSERT_GE(zipped.size(), 18u);
        EXPECT_EQ(zipped[0], 0x1f);
        EXPECT_EQ(zipped[1], 0x8b);
        // zlib's own reader (gzip only, window bits 31) takes it back.
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
        std::string back(text.size() + 16, '\0');
        z.next_in = zipped.data();
        z.avail_in = static_cast<uInt>(zipped.size());
        z.next_out = reinterpret_cast<Bytef*>(back.data());
        z.avail_out = static_cast<uInt>(back.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        back.resize(z.total_out);
        inflateEnd(&z);
        EXPECT_EQ(back, text);
        Data unzipped;
        ASSERT_EQ(PGStatHelper::GUnzip(zipped, &unzipped), 0);
        EXPECT_EQ(stringFromData(unzipped), text);
    }
    Data out = dataFromString("untouched");
    EXPECT_EQ(PGStatHelper::GZip(Data{}, &out), -1);
    EXPECT_EQ(stringFromData(out), "untouched");
    EXPECT_EQ(PGStatHelper::GZip(dataFromString("x"), nullptr), -1);
}

Data zlibCompress(const std::string& text) {
    uLongf size = compressBound(text.size());
    Data out(size);
    compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

TEST(PGStatHelperCodecTest, GUnzipReadsZlibStreamsAndRefusesBrokenOnes) {
    Data out;
    ASSERT_EQ(PGStatHelper::GUnzip(zlibCompress("zlib wrapped"), &out), 0);
    EXPECT_EQ(stringFromData(out), "zlib wrapped");

    Data good;
    ASSERT_EQ(PGStatHelper::GZip(dataFromString(std::string(5000, 'q') + "tail"), &good), 0);
    Data truncated(good.begin(), good.end() - 6);
    Data corrupt = good;
    corrupt[good.size() / 2] ^= 0x55;
    Data badCrc = good;
    badCrc[good.size() - 6] ^= 1;
    struct Case {
        const char* what;
        Data input;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"not compressed", dataFromString("plain text, no header")},
        {"truncated", truncated},
        {"corrupted middle", corrupt},
        {"wrong checksum", badCrc},
        {"header only", Data(good.begin(), good.begin() + 10)},
    };
    for (const auto& c : cases) {
        Data result = dataFromString("kept");
        EXPECT_EQ(PGStatHelper::GUnzip(c.input, &result), -1) << c.what;
        EXPECT_EQ(stringFromData(result), "kept") << c.what;
    }
    EXPECT_EQ(PGStatHelper::GUnzip(good, nullptr), -1);
}

TEST(PGStatHelperCodecTest, GUnzipStopsAtTheOutputLimit) {
    const size_t limit = PGStatHelper::kGUnzipOutputLimit;
    for (const size_t size : {limit, limit + 1, 4 * limit}) {
        Data zipped;
        ASSERT_EQ(PGStatHelper::GZip(Data(size, 0), &zipped), 0);
        // A small stream that would inflate to a lot.
        ASSERT_LT(zipped.size(), size / 100);
        Data out;
        const int result = PGStatHelper::GUnzip(zipped, &out);
        if (size <= limit) {
            EXPECT_EQ(result, 0) << size;
            EXPECT_EQ(out.size(), size);
        } else {
            EXPECT_EQ(result, -1) << size;
            EXPECT_TRUE(out.empty());
        }
    }
}

}  // namespace
