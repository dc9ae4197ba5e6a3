/*
 * Checks the app id table and the conversion built on it. The first test walks the table up to its
 * zero end marker, looking for repeated ids, then runs the rows through a single converter and
 * compares the stored text. The second test covers the digit check by itself and what a converter
 * holds after it refuses an id.
 */
#include "HeronOpenApi_IOS/internal/HRAppidConvert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

using namespace otter;

namespace {

TEST(HRAppidConvertTableTest, RowsAreUniqueAndEndWithZeros) {
    const CHRAppidConvert::AppIdRow* table = CHRAppidConvert::GetAppIdTable();
    ASSERT_EQ(table[0].motterAppId, 624521252u);
    ASSERT_EQ(table[0].connectionAppId, 100393032u);
    EXPECT_EQ(table[1].motterAppId, 2307959860u);
    EXPECT_EQ(table[2].connectionAppId, 100393034u);
    std::set<uint32_t> connect, motter;
    size_t rows = 0;
    for (; table[rows].connectionAppId != 0; ++rows) {
        EXPECT_TRUE(connect.insert(table[rows].connectionAppId).second) << table[rows].connectionAppId;
        EXPECT_TRUE(motter.insert(table[rows].motterAppId).second) << table[rows].motterAppId;
    }
    EXPECT_EQ(table[rows].motterAppId, 0u) << "the end marker is two zeros";

    // Every listed app gets its own plug-in id; the app's own id is not listed.
    CHRAppidConvert convert;
    for (size_t i = 0; i < rows; ++i) {
        const std::string id = std::to_string(table[i].connectionAppId);
        ASSERT_TRUE(convert.InitWithAppId(id.c_str()));
        char expected[12];
        // The plug-in id is "OT" plus the motter id as eight upper-case hex digits: 624521252
        // becomes OT25397024, ten characters that fit the twelve bytes with the terminator.
        std::snprintf(expected, sizeof expected, "OT%08X", table[i].motterAppId);
        EXPECT_STREQ(convert.szMOtterAppId, expected);
    }
    EXPECT_EQ(connect.count(1187430265u), 0u);
}

TEST(HRAppidConvertTableTest, ValidityIsAtMostTenDigits) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {nullptr, false}, {"", true}, {"0", true}, {"9999999999", true},
        // Ten digits beyond 32 bits pass the test but convert to nothing.
        {"4294967296", true}, {"12345678901", false}, {"12a4", false}, {"-1", false}, {"1 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(CHRAppidConvert::IsConnectionAppId(c.text), c.valid);
    }
    CHRAppidConvert convert;
    // A successful conversion comes first, so the empty strings below prove that the refusal of
    // 9999999999, which is above 4294967295, cleared them.
    ASSERT_TRUE(convert.InitWithAppId("7"));
    EXPECT_FALSE(convert.InitWithAppId("9999999999"));
    EXPECT_STREQ(convert.szConnectionAppId, "") << "a failed conversion leaves nothing";
    EXPECT_STREQ(convert.szMOtterAppId, "");
}

}  // namespace
