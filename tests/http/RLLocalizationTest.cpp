// The HTTP layer's texts come from the bundle's "RelayKit" table.
#include "http/RLLocalization.h"

#include <gtest/gtest.h>

#include "platform/core/Data.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/http/HTTPTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

using httptest::bytesOf;

TEST(RLLocalizationTest, TextsComeFromTheRelayKitTableWithEnglishAsDefault) {
    testsupport::TempDir tmp;
    auto sandbox = Sandbox::create((tmp.path() / "home").string(), (tmp.path() / "app").string());
    ASSERT_TRUE(sandbox);
    AppBundleInfo app;
    app.identifier = "com.tovaran.seller";
    app.developmentRegion = "en";
    // The second table holds a key that RelayKit lacks, so a lookup that strayed into Localizable
    // would return its translation.
    app.resources = {{"zh-Hans.lproj/RelayKit.strings", bytesOf("\"Request failed: %@ (%ld)\" = \"请求失败：%@ (%ld)\";\n")},
                     {"zh-Hans.lproj/Localizable.strings", bytesOf("\"Not in this table\" = \"不\";\n")}};
    ASSERT_TRUE(Bundle::writeAppBundle(sandbox->bundlePath(), app));
    // Sandbox and languages are shared by the whole process, so both are saved. Each fatal
    // assertion comes before the first change and cannot skip the restoring at the end.
    auto previous = Sandbox::current();
    Sandbox::setCurrent(sandbox);
    auto languages = Bundle::preferredLanguages();
    // No folder has exactly this name; the region has to be dropped to reach zh-Hans.
    Bundle::setPreferredLanguages({"zh-Hans-CN"});

    EXPECT_EQ(relay::RLLocalizedString("Request failed: %@ (%ld)", "Request failed: %@ (%ld)"), "请求失败：%@ (%ld)");
    EXPECT_EQ(relay::RLLocalizedString("Not in this table", "Not in this table"), "Not in this table");
    // An unknown key gives the second argument, not the key.
    EXPECT_EQ(relay::RLLocalizedString("key", "English text"), "English text");

    // The bundle has no English table, so the default text is returned.
    Bundle::setPreferredLanguages({"en"});
    EXPECT_EQ(relay::RLLocalizedString("Request failed: %@ (%ld)", "Request failed: %@ (%ld)"), "Request failed: %@ (%ld)");

    Bundle::setPreferredLanguages(languages);
    Sandbox::setCurrent(previous);
}

}  // namespace
