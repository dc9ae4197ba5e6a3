// Header values read in place: the view trimming gives what trimWhitespace
// gives, on the all-ASCII ends it trims itself and on the others it leaves to
// the code-point walk.
#include "platform/net/internal/HeaderText.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/Text.h"

using namespace platform;

namespace {

TEST(HeaderTextTest, TrimmedViewKeepsWhatTrimWhitespaceKeeps) {
    const char* cases[] = {
        // ASCII at both ends once spaces and tabs are gone.
        "", " ", "\t \t", "a", "  application/octet-stream\t", "a \t b", "x\u3000y", "\t\"q\" ",
        "\r\n", " \va\f ",  // only tabs and spaces are whitespace here
        // A non-ASCII byte at an end: the walk decides.
        "\u00A0", "\u00A0text\u3000", " \t\u2009text", "text\u205F ", "\u00C9t\u00C9", "\xff", " a\xff",
        "\xe3\x80 a", "a \xe3\x80", "\xe3\x80\x80\xe3\x80", "\u1680\u202F",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c)));
        std::string_view view = detail::trimmedView(c);
        EXPECT_EQ(std::string(view), trimWhitespace(c));
        if (!view.empty()) {  // a part of the text itself, not a copy
            EXPECT_GE(view.data(), c);
            EXPECT_LE(view.data() + view.size(), c + std::char_traits<char>::length(c));
        }
    }
}

}  // namespace
