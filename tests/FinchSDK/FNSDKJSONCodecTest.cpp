// The codec's two directions together, through the entry points the rest
// of the SDK calls.
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"

#include <gtest/gtest.h>

#include <string>

using namespace finch;

namespace {

// Decodes, writes and decodes again; the two values are equal and the two
// texts the same.
void expectRoundTrip(const std::string& text, const std::string& written) {
    SCOPED_TRACE(text.substr(0, 80));
    platform::Error error;
    std::optional<FNSDKJCValue> first = finchsdk_objectFromFNSDKJSONStringWithParseOptions(text, 0, &error);
    ASSERT_TRUE(first) << error.localizedDescription();
    std::optional<std::string> out = finchsdk_FNSDKJSONString(*first);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, written);
    std::optional<FNSDKJCValue> second = finchsdk_objectFromFNSDKJSONString(*out);
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->isEqual(*second));
}

TEST(FNSDKJSONCodecTest, DocumentsComeBackAsTheyWere) {
    const struct {
        std::string text, written;
    } cases[] = {
        {"[18446744073709551615]", "[18446744073709551615]"},
        {"[9223372036854775808,-9223372036854775808,9223372036854775807]",
         "[9223372036854775808,-9223372036854775808,9223372036854775807]"},
        {"[-0, 0.1, 1e300]", "[-0,0.10000000000000001,1.0000000000000001e+300]"},
        {R"({"a":"\u00e9\ud83d\ude00\t\"\\/"})", "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\\t\\\"\\\\/\"}"},
        {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
    };
    for (const auto& c : cases) expectRoundTrip(c.text, c.written);

    // The largest unsigned number keeps its kind on the way back.
    std::optional<FNSDKJCValue> value = finchsdk_objectFromFNSDKJSONString("[18446744073709551615]");
    ASSERT_TRUE(value);
    const FNSDKJCValue& element = (*value->asArray())->objectAtIndex(0);
    EXPECT_EQ(element.kind(), FNSDKJCValue::Kind::UnsignedInteger);
    EXPECT_EQ(element.unsignedInteger(), UINT64_MAX);
}

TEST(FNSDKJSONCodecTest, TheDeepestDocumentTheDecoderTakesIsWrittenBack) {
    const std::string deepest = std::string(kFNSDKJCMaximumDepth, '[') + std::string(kFNSDKJCMaximumDepth, ']');
    expectRoundTrip(deepest, deepest);
}

}  // namespace
