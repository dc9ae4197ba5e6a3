#include "FinchSDK/FNSDKJSONCodec/FNSDKJCCollections.h"

#include <gtest/gtest.h>

#include "FinchSDK/FNSDKJSONCodec/FNSDKJCException.h"

using namespace finch;

namespace {

TEST(FNSDKJCCollectionsTest, CreatedCollectionsAnswerTheirContents) {
    std::vector<FNSDKJCValue> values{FNSDKJCValue::integer(1), FNSDKJCValue::string("a")};
    auto array = FNSDKJCArrayCreate(values.data(), values.size(), false);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->count(), 2u);
    EXPECT_EQ(*array->objectAtIndex(1).asString(), "a");
    std::vector<FNSDKJCValue> keys{FNSDKJCValue::string("k"), FNSDKJCValue::string("l")};
    std::vector<FNSDKJCValue> objects{FNSDKJCValue::integer(1), FNSDKJCValue::integer(2)};
    auto dictionary = FNSDKJCDictionaryCreate(keys.data(), nullptr, objects.data(), 2, false);
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->count(), 2u);
    ASSERT_NE(dictionary->objectForKey("l"), nullptr);
    EXPECT_EQ(dictionary->objectForKey("l")->integer(), 2);
    EXPECT_EQ(dictionary->objectForKey(FNSDKJCValue::string("k"))->integer(), 1);
}

}  // namespace
