// MIME types by file-name extension, from a table in the system's format.
#include "platform/core/MIMEType.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

TEST(MIMETypeTest, TableTextIsReadLineByLine) {
    auto table = MIMETypeTable::fromText(
        "# comment line image/bogus fake\n"
        "\n"
        "text/plain\t\t\ttxt text\r\n"
        "application/x-nothing\n"            // a type without extensions
        "image/png png # trailing comment\n"
        "image/x-png png PNGX\n"             // png is taken by the line before
        "   audio/ogg    oga ogg");           // leading blanks, no final newline
    struct Case {
        const char* extension;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"txt", "text/plain"},  {"text", "text/plain"}, {"TXT", "text/plain"},  {"png", "image/png"},
        {"pngx", "image/x-png"}, {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},   {"trailing", std::nullopt},
        {"comment", std::nullopt}, {"fake", std::nullopt}, {"", std::nullopt}, {"x-nothing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(table.preferredMIMEType(c.extension), c.type) << c.extension;
}

TEST(MIMETypeTest, SystemTableAnswersCommonExtensions) {
    ASSERT_FALSE(MIMETypeTable::system().empty()) << "/etc/mime.types (package media-types) is missing";
    EXPECT_EQ(preferredMIMETypeForExtension("png"), "image/png");
    EXPECT_EQ(preferredMIMETypeForExtension("JPG"), "image/jpeg");
    EXPECT_EQ(preferredMIMETypeForExtension("txt"), "text/plain");
    EXPECT_EQ(preferredMIMETypeForExtension("json"), "application/json");
    EXPECT_EQ(preferredMIMETypeForExtension("no-such-extension"), std::nullopt);
    EXPECT_EQ(preferredMIMETypeForExtension(""), std::nullopt);
    // The platform's own answers win over the system table's; the system
    // table answers the rest.
    EXPECT_EQ(preferredMIMETypeForExtension("xml"), "text/xml");
    EXPECT_EQ(preferredMIMETypeForExtension("js"), "application/javascript");
    EXPECT_EQ(preferredMIMETypeForExtension("odt"), "application/vnd.oasis.opendocument.text");
    EXPECT_EQ(preferredExtensionForMIMEType("TEXT/HTML"), "html");
    EXPECT_EQ(preferredExtensionForMIMEType("application/vnd.oasis.opendocument.text"), std::nullopt);
    // Read once: the same table every time.
    EXPECT_EQ(&MIMETypeTable::system(), &MIMETypeTable::system());
}

TEST(MIMETypeTest, FilesAreReadAndAMissingOneGivesAnEmptyTable) {
    testsupport::TempDir tmp;
    auto path = (tmp.path() / "types").string();
    std::ofstream(path) << "application/x-test tst\n";
    EXPECT_EQ(MIMETypeTable::fromFile(path).preferredMIMEType("tst"), "application/x-test");
    EXPECT_TRUE(MIMETypeTable::fromFile((tmp.path() / "missing").string()).empty());
}

}  // namespace
