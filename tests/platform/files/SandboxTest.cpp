/*
 * Tests an app's private folders and its bundle, and how the process-wide current sandbox and
 * preferred languages steer lookups. Bundles are written to disk from an AppBundleInfo and opened
 * again, so each check covers writing and reading together. The main bundle and the free functions
 * find their folders through the current sandbox, so a test must set that before calling them.
 * Resources and localized strings also depend on the preferred languages, which the fixture puts
 * back after each test.
 */
#include "platform/files/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/Files.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "tests/support/TestSupport.h"

using platform::AppBundleInfo;
using platform::Bundle;
using platform::Data;
using platform::Sandbox;
using platform::SearchPathDirectory;
using platform::Value;

namespace {

// Existence alone isn't enough, as a regular file exists too; the flag filled in by the call
// decides.
bool isFolder(const std::string& path) {
    bool dir = false;
    return platform::FileManager::defaultManager().fileExistsAtPath(path, &dir) && dir;
}

// UTF-16 little-endian text with a byte-order mark, as .strings files often are.
Data utf16(std::u16string_view text) {
    // FF FE is the byte-order mark for little-endian UTF-16, which lets a reader tell this text
    // from UTF-8.
    Data out{0xFF, 0xFE};
    // Writes the low byte of each unit first: U+4F60 becomes 60 4F.
    for (char16_t c : text) {
        out.push_back(uint8_t(c & 0xFF));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

// Leaves the process's current sandbox and languages as it found them.
class SandboxTest : public ::testing::Test {
protected:
    // Both settings are global to the process. This runs even after a failed assertion, and before
    // tmp is destroyed, so the current sandbox is let go before its folder is removed.
    void TearDown() override {
        Sandbox::setCurrent(nullptr);
        Bundle::setPreferredLanguages({"en"});
    }
    testsupport::TempDir tmp;
};

TEST_F(SandboxTest, FoldersAreMadeOnDemandUnderTheHome) {
    auto sandbox = Sandbox::create((tmp.path() / "home").string());
    ASSERT_TRUE(sandbox);
    const std::string home = (tmp.path() / "home").string();
    EXPECT_EQ(sandbox->homeDirectory(), home);
    // With no bundle path given, the app's bundle goes into App under the home, and that folder is
    // made at once.
    EXPECT_EQ(sandbox->bundlePath(), home + "/App");
    EXPECT_TRUE(isFolder(sandbox->bundlePath()));
    // Must come before the table below, because calling documentsDirectory is what makes this
    // folder.
    EXPECT_FALSE(isFolder(home + "/Documents"));

    // Building the table calls each getter, so the folders should exist by the time the loop
    // checks them. The temporary folder's path is the one that ends in a slash.
    const struct {
        std::string path;
        std::string expected;
    } folders[] = {
        {sandbox->documentsDirectory(), home + "/Documents"},
        {sandbox->libraryDirectory(), home + "/Library"},
        {sandbox->cachesDirectory(), home + "/Library/Caches"},
        {sandbox->preferencesDirectory(), home + "/Library/Preferences"},
        {sandbox->applicationSupportDirectory(), home + "/Library/Application Support"},
        {sandbox->temporaryDirectory(), home + "/tmp/"},
    };
    for (const auto& f : folders) {
        EXPECT_EQ(f.path, f.expected);
        EXPECT_TRUE(isFolder(f.path)) << f.path;
    }

    using platform::UserDomainMask;
    EXPECT_EQ(sandbox->searchPathForDirectoriesInDomains(SearchPathDirectory::Caches, UserDomainMask, true),
              std::vector<std::string>{home + "/Library/Caches"});
    // The last argument chooses between a full path and one that starts with a tilde for the home.
    EXPECT_EQ(sandbox->searchPathForDirectoriesInDomains(SearchPathDirectory::Document, UserDomainMask, false),
              std::vector<std::string>{"~/Documents"});
    // The sandbox has nothing to offer for the system domain, and says so with an empty list
    // rather than an error.
    EXPECT_TRUE(
        sandbox->searchPathForDirectoriesInDomains(SearchPathDirectory::Document, platform::SystemDomainMask, true)
            .empty());

    platform::Error e;
    EXPECT_FALSE(Sandbox::create("", {}, &e));
    EXPECT_EQ(e.domain, platform::kFoundationErrorDomain);
}

TEST_F(SandboxTest, CurrentSandboxIsTheOneSetElseAFreshTemporaryOne) {
    // The second argument places the bundle in a folder of its own, outside the home.
    auto mine = Sandbox::create((tmp.path() / "home").string(), (tmp.path() / "bundle").string());
    ASSERT_TRUE(mine);
    Sandbox::setCurrent(mine);
    EXPECT_EQ(Sandbox::current(), mine);
    // The free functions must give the same answers as the sandbox that was set.
    EXPECT_EQ(platform::homeDirectory(), mine->homeDirectory());
    EXPECT_EQ(platform::temporaryDirectory(), mine->temporaryDirectory());
    EXPECT_EQ(platform::searchPathForDirectoriesInDomains(SearchPathDirectory::Document, platform::UserDomainMask,
                                                          true),
              std::vector<std::string>{mine->documentsDirectory()});

    // Clearing the setting doesn't leave the process without a sandbox: the next call to current()
    // makes one.
    Sandbox::setCurrent(nullptr);
    auto fresh = Sandbox::current();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, mine);
    EXPECT_EQ(Sandbox::current(), fresh) << "kept for the rest of the run";
    const auto systemTemp = std::filesystem::temp_directory_path().string();
    // rfind with position 0 is a prefix test: it gives 0 only if the path begins with the system's
    // temporary folder.
    EXPECT_EQ(fresh->homeDirectory().rfind(systemTemp, 0), 0u) << fresh->homeDirectory();
    EXPECT_TRUE(isFolder(fresh->homeDirectory()));
}

TEST_F(SandboxTest, TemporarySandboxRemovesItsFolderWhenReleased) {
    auto sandbox = Sandbox::createTemporary();
    ASSERT_TRUE(sandbox);
    // Worked out while the sandbox is alive. The home and the bundle share this parent, so
    // removing it takes both.
    const auto root = std::filesystem::path(sandbox->homeDirectory()).parent_path();
    ASSERT_TRUE(platform::writeFileAtomically(sandbox->documentsDirectory() + "/note.txt", Data{1, 2}));
    EXPECT_EQ(std::filesystem::path(sandbox->bundlePath()).parent_path(), root);
    // The sandbox was never made current, so the test's pointer is expected to be the last one and
    // releasing it triggers the removal. The note written above makes sure that a folder with
    // contents goes too.
    sandbox.reset();
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(SandboxTest, AppBundleInfoIsReadBack) {
    AppBundleInfo app;
    app.identifier = "com.tovaran.seller";
    app.name = "Seller";
    app.shortVersion = "2.1.0";
    app.version = "210";
    // The second type has no name, to check that an empty name is left out instead of being stored
    // as an empty string.
    app.urlTypes = {{"pigeon", {"pg123", "pg456"}}, {"", {"tovaranapp"}}};
    // CFBundleVersion is given here as well as in app.version, so the two compete: "211" must win
    // over "210".
    app.extraKeys = {{"Flag", Value(true)}, {"CFBundleVersion", Value("211")}};
    const std::string path = (tmp.path() / "Seller").string();
    ASSERT_TRUE(Bundle::writeAppBundle(path, app));

    auto bundle = Bundle::bundleWithPath(path + "/");
    ASSERT_TRUE(bundle);
    // The bundle was opened with a trailing slash, which must not show up in its path.
    EXPECT_EQ(bundle->bundlePath(), path);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.tovaran.seller");
    const auto& info = bundle->infoDictionary();
    EXPECT_EQ(info.at("CFBundleName"), Value("Seller"));
    EXPECT_EQ(info.at("CFBundleShortVersionString"), Value("2.1.0"));
    EXPECT_EQ(info.at("CFBundleVersion"), Value("211")) << "extra keys win";
    EXPECT_EQ(info.count("CFBundleDisplayName"), 0u) << "empty fields are left out";
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("Flag"), Value(true));
    EXPECT_FALSE(bundle->objectForInfoDictionaryKey("Missing"));

    const Value& types = info.at("CFBundleURLTypes");
    ASSERT_EQ(types.count(), 2u);
    EXPECT_EQ(types[0]["CFBundleURLName"], Value("pigeon"));
    EXPECT_EQ(types[0]["CFBundleURLSchemes"], Value::array({"pg123", "pg456"}));
    EXPECT_TRUE(types[1]["CFBundleURLName"].isNull());
    EXPECT_EQ(types[1]["CFBundleURLSchemes"], Value::array({"tovaranapp"}));

    // A folder without a readable Info.plist is a bundle with no information.
    EXPECT_FALSE(Bundle::bundleWithPath((tmp.path() / "missing").string()));
    std::filesystem::create_directories(tmp.path() / "bare");
    ASSERT_TRUE(platform::writeFileAtomically((tmp.path() / "bare/Info.plist").string(),
                                              platform::dataFromString("<plist><dict><key>")));
    // The property list breaks off in the middle. The folder still opens as a bundle with empty
    // information, whereas a missing folder gives none.
    auto bare = Bundle::bundleWithPath((tmp.path() / "bare").string());
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->infoDictionary().empty());
    EXPECT_FALSE(bare->bundleIdentifier());
}

TEST_F(SandboxTest, MainBundleFollowsTheCurrentSandbox) {
    // The second pass switches straight from one sandbox to the other. A main bundle remembered
    // from the first pass would still answer with com.example.one.
    for (const char* id : {"com.example.one", "com.example.two"}) {
        auto sandbox = Sandbox::create((tmp.path() / id / "home").string(), (tmp.path() / id / "app").string());
        ASSERT_TRUE(sandbox);
        AppBundleInfo app;
        app.identifier = id;
        ASSERT_TRUE(Bundle::writeAppBundle(sandbox->bundlePath(), app));
        Sandbox::setCurrent(sandbox);
        EXPECT_EQ(Bundle::main()->bundleIdentifier(), id);
        // While the sandbox stays the same, repeated calls return the same object.
        EXPECT_EQ(Bundle::main(), Bundle::main());
        EXPECT_EQ(Bundle::main()->bundlePath(), sandbox->bundlePath());
    }
}

TEST_F(SandboxTest, ResourcesAreFoundAtTheTopThenInTheLanguageFolders) {
    AppBundleInfo app;
    app.developmentRegion = "en";
    // The files are laid out so that each rule has a case: both.txt is at the top and in a
    // language folder, only.txt in two language folders, and the .cer files are out of
    // alphabetical order.
    app.resources = {
        {"logo.png", Data{1}},
        {"b.cer", Data{2}},
        {"a.cer", Data{3}},
        {"Kit.bundle/others/mfp.cer", Data{4}},
        {"zh-Hans.lproj/only.txt", Data{5}},
        {"en.lproj/only.txt", Data{6}},
        {"en.lproj/both.txt", Data{7}},
        {"both.txt", Data{8}},
    };
    const std::string root = (tmp.path() / "App").string();
    ASSERT_TRUE(Bundle::writeAppBundle(root, app));
    auto bundle = Bundle::bundleWithPath(root);
    ASSERT_TRUE(bundle);
    // There is no folder called zh-Hans-CN, so the lookup has to fall back to zh-Hans before it
    // tries en.
    Bundle::setPreferredLanguages({"zh-Hans-CN", "en"});

    // The extension may be given apart, with its dot, or as part of the name. An empty name takes
    // the first file of the type, a.cer here. For both.txt the top wins over en.lproj. Folders
    // inside the bundle aren't searched unless named, so mfp is found only with its directory, and
    // with neither name nor type there is nothing to find.
    const struct {
        std::string name, type, directory;
        std::optional<std::string> found;
    } cases[] = {
        {"logo", "png", "", root + "/logo.png"},
        {"logo.png", "", "", root + "/logo.png"},
        {"logo", ".png", "", root + "/logo.png"},
        {"mfp", "cer", "Kit.bundle/others", root + "/Kit.bundle/others/mfp.cer"},
        {"", "cer", "", root + "/a.cer"},
        {"only", "txt", "", root + "/zh-Hans.lproj/only.txt"},
        {"both", "txt", "", root + "/both.txt"},
        {"logo", "jpg", "", std::nullopt},
        {"mfp", "cer", "", std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bundle->pathForResource(c.name, c.type, c.directory), c.found)
            << c.name << " . " << c.type << " in " << c.directory;
    }
    // The list is sorted and covers the top level; mfp.cer inside Kit.bundle is left out.
    EXPECT_EQ(bundle->pathsForResourcesOfType("cer"), (std::vector<std::string>{root + "/a.cer", root + "/b.cer"}));
    EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"en", "zh-Hans"}));

    // No folder matches French, so the development region, en, supplies the file.
    Bundle::setPreferredLanguages({"fr"});
    EXPECT_EQ(bundle->pathForResource("only", "txt"), root + "/en.lproj/only.txt") << "the development region's";
}

TEST_F(SandboxTest, LocalizedStringsFollowThePreferredLanguagesThenTheTop) {
    AppBundleInfo app;
    app.identifier = "com.tovaran.seller";
    app.developmentRegion = "en";
    app.extraKeys = {{"CFBundleDisplayName", Value("Seller")}};
    // The tables differ in form as well as language: one has a comment, one is UTF-16, and one has
    // a key without quotes. Loading has to cope with each of them.
    app.resources = {
        {"en.lproj/Localizable.strings",
         platform::dataFromString("/* greeting */\n\"hello\" = \"Hello\";\n\"bye\" = \"Goodbye\";\n")},
        {"zh-Hans.lproj/Localizable.strings", utf16(u"\"hello\" = \"\u4F60\u597D\";\n")},
        {"zh-Hans.lproj/InfoPlist.strings", platform::dataFromString("CFBundleDisplayName = \"\u5356\u5BB6\";")},
        {"Localizable.strings", platform::dataFromString("\"top\" = \"At the top\";\n\"hello\" = \"Top hello\";")},
        {"en.lproj/RelayKit.strings", platform::dataFromString("\"Not Reachable\" = \"Offline\";")},
    };
    const std::string root = (tmp.path() / "App").string();
    ASSERT_TRUE(Bundle::writeAppBundle(root, app));
    auto bundle = Bundle::bundleWithPath(root);
    ASSERT_TRUE(bundle);

    // The rows follow the order of the search: preferred language, development region, then the
    // table at the top of the bundle. If none has the key, the given value is returned, or the key
    // itself when that value is empty. So "hello" in English is "Hello" and not "Top hello", and
    // "bye" in Chinese falls back to "Goodbye".
    const struct {
        std::vector<std::string> languages;
        std::string key, value, table, expected;
    } cases[] = {
        {{"zh-Hans-CN"}, "hello", "", "", "\u4F60\u597D"},
        {{"zh-CN"}, "hello", "", "", "\u4F60\u597D"},
        {{"en-GB"}, "hello", "", "", "Hello"},
        {{"fr"}, "hello", "", "", "Hello"},  // the development region
        {{"zh-Hans"}, "bye", "", "", "Goodbye"},  // missing in Chinese, found in the development region
        {{"en"}, "top", "", "", "At the top"},
        {{"en"}, "missing", "Fallback", "", "Fallback"},
        {{"en"}, "missing", "", "", "missing"},
        {{"en"}, "Not Reachable", "Not Reachable", "RelayKit", "Offline"},
        {{"en"}, "hello", "", "NoSuchTable", "hello"},
    };
    for (const auto& c : cases) {
        // The setting is global and the bundle is shared by the rows, so strings loaded for one
        // language must not be served for the next.
        Bundle::setPreferredLanguages(c.languages);
        EXPECT_EQ(bundle->localizedStringForKey(c.key, c.value, c.table), c.expected)
            << c.languages.front() << ": " << c.key;
    }

    Bundle::setPreferredLanguages({"zh-Hans"});
    // Looking up a single key prefers the translated value, while infoDictionary below keeps the
    // original "Seller". Keys without a translation, such as the identifier, pass through to the
    // localized dictionary unchanged.
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleDisplayName"), Value("\u5356\u5BB6"));
    EXPECT_EQ(bundle->localizedInfoDictionary().at("CFBundleDisplayName"), Value("\u5356\u5BB6"));
    EXPECT_EQ(bundle->localizedInfoDictionary().at("CFBundleIdentifier"), Value("com.tovaran.seller"));
    EXPECT_EQ(bundle->infoDictionary().at("CFBundleDisplayName"), Value("Seller"));

    // The main bundle serves the shorthand.
    auto sandbox = Sandbox::create((tmp.path() / "home").string(), root);
    ASSERT_TRUE(sandbox);
    // Pairs a new home with the bundle already written, which makes that bundle the main one. The
    // preferred language is still zh-Hans from above, so the Chinese text is expected.
    Sandbox::setCurrent(sandbox);
    EXPECT_EQ(platform::localizedString("hello"), "\u4F60\u597D");
}

}  // namespace
