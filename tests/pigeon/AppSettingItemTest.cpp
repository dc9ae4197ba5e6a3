/*
 * Checks how an AppSettingItem is stored in a keyed archive and read back. One helper builds a
 * filled item and another turns any root object into archive bytes. The cases then decode those
 * bytes in the same process, hand them to Python's plistlib through a temporary file, or cut and
 * swap them to see the decoder refuse.
 */
#include "pigeon/AppSettingItem.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "pigeon/AppRegisterInfo.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestSupport.h"

using pigeon::AppRegisterInfo;
using pigeon::AppSettingItem;
using platform::Data;
using platform::Error;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;

namespace {

// The tuple holds references, so one == compares the four fields, and it must not outlive the
// item.
auto itemFields(const AppSettingItem& i) { return std::tie(i.appID, i.openID, i.flag, i.appAddedByUser); }

Data archiveSetting(const platform::Object& root) {
    Error error;
    auto data = KeyedArchiver::archivedDataWithRootObject(root, true, &error);
    EXPECT_TRUE(data) << error.description();
    // A failed archive is already reported above; empty bytes let the caller go on without
    // dereferencing an empty optional.
    return data.value_or(Data{});
}

std::shared_ptr<AppSettingItem> item() {
    auto i = std::make_shared<AppSettingItem>();
    i->appID = "wx4c1f0a";
    i->openID = std::nullopt;
    // With all 32 bits set, this value shows up as -1 in Python's listing below.
    i->flag = 0xFFFFFFFFu;
    i->appAddedByUser = true;
    return i;
}

}  // namespace

TEST(AppSettingItemTest, ArchiveRoundTripGivesBackEveryField) {
    auto set = item();
    auto other = std::make_shared<AppSettingItem>();
    other->openID = "oAbc-用户";
    other->flag = 5;
    for (const auto& original : {set, other, std::make_shared<AppSettingItem>()}) {
        Error error;
        auto back = KeyedUnarchiver::unarchivedObjectOfClass<AppSettingItem>(archiveSetting(original), &error);
        ASSERT_TRUE(back) << error.description();
        EXPECT_TRUE(itemFields(*back) == itemFields(*original));
    }
}

TEST(AppSettingItemTest, PythonReadsTheArchiveUnderItsKeys) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "item.archive").string();
    ASSERT_TRUE(platform::writeFileAtomically(path, archiveSetting(item())));
    auto result = testsupport::runPython(R"PY(
a = plistlib.load(open(sys.argv[1], 'rb'))
objs = a['$objects']
root = objs[a['$top']['root'].data]
print(objs[root['$class'].data]['$classname'])
for key in sorted(k for k in root if k != '$class'):
    v = root[key]
    print(key, repr(objs[v.data]) if isinstance(v, plistlib.UID) else repr(v))
)PY",
                                         {path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // An openID without a value keeps its key and refers to the '$null' entry.
    EXPECT_EQ(result.out,
              "AppSettingItem\n"
              "appAddedByUser True\n"
              "appID 'wx4c1f0a'\n"
              "flag -1\n"
              "openID '$null'\n");
}

TEST(AppSettingItemTest, RefusesCorruptAndForeignArchives) {
    const Data good = archiveSetting(item());
    // Bytes cut short by 7, a whole archive of another class, and a string that merely spells the
    // class name.
    const Data cases[] = {
        Data(good.begin(), good.end() - 7),
        archiveSetting(std::make_shared<AppRegisterInfo>()),
        archiveSetting(platform::Object("AppSettingItem")),
    };
    for (const Data& bytes : cases) {
        Error error;
        EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<AppSettingItem>(bytes, &error));
        EXPECT_EQ(error.domain, platform::kFoundationErrorDomain);
    }
}
