#include "analytics/internal/TLANDeflated.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "analytics/internal/TLANUtil.h"
#include "platform/core/Files.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestSupport.h"

using namespace analytics;

using platform::Data;

namespace {

Data textData(std::string_view s) { return Data(s.begin(), s.end()); }

// Bytes that do not compress: the stream is a little longer than the source.
Data noise(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    Data out(count);
    for (auto& b : out) b = static_cast<uint8_t>(random());
    return out;
}

Data repeating(size_t count) {
    Data out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>("analytics log body "[i % 19]);
    return out;
}

struct DeflateCase {
    std::string name;
    std::optional<Data> prefix;
    int level;
    Data source;
};

// Python's zlib inflates every stream the SDK makes back to its source: the
// whole source, one complete stream with its checksum, nothing after it.
TEST(TLANDeflatedTest, PythonInflatesWhatItCompresses) {
    if (access(testsupport::kPython, X_OK) != 0) GTEST_SKIP() << "no python3";
    const std::vector<DeflateCase> cases = {
        {"abc", std::nullopt, -1, textData("abc")},
        {"empty", std::nullopt, -1, Data{}},
        {"prefixed", textData("TLPFX"), -1, textData("abc")},
        {"empty prefix", Data{}, 6, textData("abc")},
        {"stored", std::nullopt, 0, repeating(100000)},
        {"fastest", std::nullopt, 1, repeating(100000)},
        {"best", std::nullopt, 9, repeating(100000)},
        {"1 MiB of noise", std::nullopt, -1, noise(1 << 20, 1)},
        // From 4,290,678 bytes on, the room worked out in 32 bits
        // (length x 1001 wraps) is a few kilobytes: a source that does not
        // compress must still come out whole.
        {"4.3 MB of noise", std::nullopt, -1, noise(4300000, 2)},
        {"4.3 MB of noise, prefixed", textData("P"), 1, noise(4300000, 3)},
        {"4.3 MB that compresses", std::nullopt, -1, repeating(4300000)},
    };
    testsupport::TempDir tmp;
    std::vector<std::string> args;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto stream = TLANDeflated::deflatedDataPrefixedWith(c.prefix, c.level, c.source);
        ASSERT_TRUE(stream);
        const size_t prefixLength = c.prefix ? c.prefix->size() : 0;
        ASSERT_GE(stream->size(), prefixLength + 2);
        if (c.prefix) EXPECT_TRUE(std::equal(c.prefix->begin(), c.prefix->end(), stream->begin()));
        const std::string base = (tmp.path() / std::to_string(i)).string();
        ASSERT_TRUE(platform::writeFileAtomically(base + ".src", c.source));
        ASSERT_TRUE(
            platform::writeFileAtomically(base + ".z", Data(stream->begin() + long(prefixLength), stream->end())));
        args.push_back(base);
    }
    const char* script = R"(
import sys, zlib
for base in sys.argv[1:]:
    source = open(base + '.src', 'rb').read()
    stream = open(base + '.z', 'rb').read()
    d = zlib.decompressobj()
    try:
        out = d.decompress(stream) + d.flush()
    except zlib.error as e:
        print(base, 'error', e); continue
    print(base, 'ok' if d.eof and d.unused_data == b'' and out == source
          else 'eof=%s unused=%d got=%d want=%d' % (d.eof, len(d.unused_data), len(out), len(source)))
)";
    const auto result = testsupport::runPython(script, args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected;
    for (const auto& base : args) expected += base + " ok\n";
    EXPECT_EQ(result.out, expected);
}

TEST(TLANDeflatedTest, DefaultForm) {
    // No prefix, zlib's default level: the header says so.
    const auto stream = TLANDeflated::deflatedData(textData("abc"));
    ASSERT_TRUE(stream);
    ASSERT_GE(stream->size(), 2u);
    EXPECT_EQ((*stream)[0], 0x78);
    EXPECT_EQ((*stream)[1], 0x9c);
    EXPECT_EQ(stream, TLANDeflated::deflatedDataPrefixedWith(std::nullopt, -1, textData("abc")));
    // TLANUtil hands compression to TLANDeflated.
    EXPECT_EQ(TLANUtil::deflatedData(textData("abc")), stream);
    EXPECT_EQ(TLANUtil::deflatedDataPrefixedWith(textData("P"), 9, textData("abc")),
              TLANDeflated::deflatedDataPrefixedWith(textData("P"), 9, textData("abc")));
    EXPECT_FALSE(TLANUtil::deflatedDataPrefixedWith(std::nullopt, 10, textData("abc")));
}

// A compression that fails gives nothing, never a partial stream or the
// untouched room.
TEST(TLANDeflatedTest, FailuresGiveNothing) {
    const struct {
        const char* name;
        std::optional<Data> result;
    } cases[] = {
        {"no source", TLANDeflated::deflatedData(std::nullopt)},
        {"no source, prefixed", TLANDeflated::deflatedDataPrefixedWith(textData("P"), -1, std::nullopt)},
        {"level 10", TLANDeflated::deflatedDataPrefixedWith(std::nullopt, 10, textData("abc"))},
        {"level -2", TLANDeflated::deflatedDataPrefixedWith(textData("P"), -2, textData("abc"))},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.result) << c.name << ": " << (c.result ? c.result->size() : 0);
}

}  // namespace
