/*
 * Checks how an app's registration record survives keyed archiving, and which archives are
 * refused. One fully filled record feeds most of the tests: it is archived, then read back by the
 * same library, read by Python's plistlib, or altered in one key and read again. Comparing through
 * a tuple of all fields shows a lost value, while the Python reading pins the key names and number
 * forms that a round trip alone would not reveal. The description text is tested apart, on a
 * record built by hand.
 */
#include "pigeon/AppRegisterInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

#include "pigeon/AppSettingItem.h"
#include "platform/core/Files.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestSupport.h"

using pigeon::AppRegisterInfo;
using pigeon::AppSettingItem;
using platform::Data;
using platform::Error;
using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Value;

namespace {

// Every field, for comparing two records.
auto fields(const AppRegisterInfo& r) {
    // The tuple holds references and copies nothing, so the record must outlive it. A field added
    // to the record has to be added here too, or the round trip would not notice its loss.
    return std::tie(r.appAddedByUser, r.appID, r.appIdentifier, r.appName, r.appName4ZhTw, r.appName4EnUs,
                    r.appDescription, r.appDescription4EnUs, r.appDescription4ZhTw, r.appInstallUrl, r.needUpdateInfo,
                    r.needUpdateIcon, r.needUpdateWatermark, r.appInfoVer, r.appIconUrl, r.appWatermarkUrl,
                    r.lastUpdateInfoTime, r.lastUpdateWatermarkTime, r.lastUpdateIconTime, r.appTypeList,
                    r.appDevInfo, r.appInfoFlag, r.appUpdateVersion, r.appCanShowNew, r.isNewApp, r.appDownloadUrl,
                    r.appDownloadUrlMD5, r.nextUpdateInfoTime, r.rankWeight);
}

// A record with every field set, the unsigned ones to values whose top bit
// is set, and one text left nil.
std::shared_ptr<AppRegisterInfo> fullRecord() {
    auto r = std::make_shared<AppRegisterInfo>();
    r->appAddedByUser = true;
    r->appID = "wx4c1f0a";
    r->appIdentifier = "com.tovaran.seller";
    r->appName = "微店";
    r->appName4ZhTw = "微店鋪";
    r->appName4EnUs = "Micro Shop";
    r->appDescription = "卖家";
    r->appDescription4EnUs = "Seller";
    r->appDescription4ZhTw = "賣家";
    r->appInstallUrl = "https://example.invalid/install";
    r->needUpdateInfo = true;
    r->needUpdateIcon = false;
    r->needUpdateWatermark = true;
    // All bits set but the lowest, so as a signed 64-bit integer it is -2. A number near zero
    // would read the same in both forms and show nothing.
    r->appInfoVer = std::numeric_limits<uint64_t>::max() - 1;
    r->appIconUrl = "https://example.invalid/icon.png";
    r->appWatermarkUrl = std::nullopt;
    r->lastUpdateInfoTime = 1400000000;
    r->lastUpdateWatermarkTime = std::numeric_limits<uint32_t>::max();
    r->lastUpdateIconTime = 0x80000000u;
    r->appTypeList = "1,2";
    // Empty and not nil: the archive has to keep this apart from the watermark URL, which is nil.
    r->appDevInfo = "";
    r->appInfoFlag = 0xFFFFFFFEu;
    r->appUpdateVersion = 12;
    r->appCanShowNew = true;
    r->isNewApp = true;
    r->appDownloadUrl = "https://example.invalid/app.ipa";
    r->appDownloadUrlMD5 = "d41d8cd98f00b204e9800998ecf8427e";
    r->nextUpdateInfoTime = 0x80000001u;
    // Set to something other than zero so that its absence from the archive can be seen after
    // reading.
    r->rankWeight = 9;
    return r;
}

// Archives the object and reports a failure without stopping the test. The empty data returned
// then cannot be unarchived, so the caller's own checks fail as well.
Data archive(const platform::Object& root) {
    Error error;
    auto data = KeyedArchiver::archivedDataWithRootObject(root, true, &error);
    EXPECT_TRUE(data) << error.description();
    return data.value_or(Data{});
}

}  // namespace

TEST(AppRegisterInfoTest, ArchiveRoundTripGivesBackEveryFieldButRankWeight) {
    auto full = fullRecord();
    AppRegisterInfo expected = *full;
    // This field is not archived, so a record read back has its default of 0 where the original
    // had 9.
    expected.rankWeight = 0;
    // The second case is a record nobody filled in, which shows that nil texts and zero numbers
    // come back as such and are not mistaken for missing keys.
    const struct {
        std::shared_ptr<AppRegisterInfo> original;
        AppRegisterInfo expected;
    } cases[] = {{full, expected}, {std::make_shared<AppRegisterInfo>(), AppRegisterInfo()}};
    for (const auto& c : cases) {
        Error error;
        auto back = KeyedUnarchiver::unarchivedObjectOfClass<AppRegisterInfo>(archive(c.original), &error);
        ASSERT_TRUE(back) << error.description();
        EXPECT_TRUE(fields(*back) == fields(c.expected)) << back->description();
    }
}

// Another reader sees the keys, with booleans as booleans, texts as string
// objects (nil as $null) and the numbers as integers; 32-bit fields carry
// their bit pattern as a signed 32-bit integer.
TEST(AppRegisterInfoTest, PythonReadsTheArchiveUnderItsKeys) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not installed";
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "info.archive").string();
    ASSERT_TRUE(platform::writeFileAtomically(path, archive(fullRecord())));
    // The script goes from $top to the root object, follows each reference into $objects, and tags
    // every value with its kind. Booleans are tested before the integer branch, because a Python
    // bool would otherwise be printed as a number. The output is written as encoded bytes, so the
    // Chinese texts do not depend on the console's encoding.
    auto result = testsupport::runPython(R"PY(
a = plistlib.load(open(sys.argv[1], 'rb'))
objs = a['$objects']
root = objs[a['$top']['root'].data]
out = [objs[root['$class'].data]['$classname']]
for key in sorted(k for k in root if k != '$class'):
    v = root[key]
    if isinstance(v, plistlib.UID):
        v = objs[v.data]
        v = 'nil' if v == '$null' else 's:' + v
    elif isinstance(v, bool):
        v = 'b:' + str(v)
    else:
        v = 'i:' + str(v)
    out.append(key + ' ' + v)
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode())
)PY",
                                         {path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The keys are sorted by character code, so "appName4ZhTw" comes before "appcanshownew". The
    // flags 0xFFFFFFFE appear as -2 and nextUpdateInfoTime 0x80000001 as -2147483647, while the
    // last-update times keep their unsigned value, 0x80000000 as 2147483648. There is no line for
    // rankWeight.
    EXPECT_EQ(result.out,
              "AppRegisterInfo\n"
              "added b:True\n"
              "appID s:wx4c1f0a\n"
              "appIdentifier s:com.tovaran.seller\n"
              "appInfoVer i:-2\n"
              "appName s:微店\n"
              "appName4EnUs s:Micro Shop\n"
              "appName4ZhTw s:微店鋪\n"
              "appcanshownew b:True\n"
              "appdevinfo s:\n"
              "appdownloadurl s:https://example.invalid/app.ipa\n"
              "appdownloadurlmd5 s:d41d8cd98f00b204e9800998ecf8427e\n"
              "appiconurl s:https://example.invalid/icon.png\n"
              "appinfoflag i:-2\n"
              "apptypelist s:1,2\n"
              "appupdateversion i:12\n"
              "appurl s:https://example.invalid/install\n"
              "appwatermarkurl nil\n"
              "description s:卖家\n"
              "description4EnUs s:Seller\n"
              "description4ZhTw s:賣家\n"
              "isnewapp b:True\n"
              "lastUpdateIconTime i:2147483648\n"
              "lastUpdateInfoTime i:1400000000\n"
              "lastUpdateWatermarkTime i:4294967295\n"
              "needUpdateIcon b:False\n"
              "needUpdateInfo b:True\n"
              "needUpdateWaterMark b:True\n"
              "nextupdateinfotime i:-2147483647\n");
}

// An archive changed in one root key: the key's value replaced inline or by a
// reference to a new object.
Data tampered(const Data& original, const std::string& key, const Value& value, bool asObject) {
    // The archive is itself a property list, so it is parsed, changed in place and written again
    // in binary form. If it cannot be parsed, the failure is recorded and empty data is returned.
    auto plist = platform::PropertyList::read(original);
    EXPECT_TRUE(plist);
    if (!plist) return {};
    Value& objects = (*plist->mutableDictionary())["$objects"];
    // The root's place in $objects is looked up through $top and not assumed.
    const uint64_t rootIndex = (*plist)["$top"]["root"].asUid()->value;
    Value replacement = value;
    // Texts are stored by reference, numbers and booleans inline, and the replacement has to
    // follow the same form to reach the check under test. The reference is the count before the
    // push, which is the index the new object then gets. The old object stays, so other references
    // to it are not disturbed.
    if (asObject) {
        replacement = Value(platform::Uid{objects.count()});
        objects.push(value);
    }
    (*objects.mutableArray())[rootIndex].set(key, replacement);
    return *platform::PropertyList::write(*plist, platform::PropertyListFormat::Binary);
}

TEST(AppRegisterInfoTest, RefusesCorruptAndForeignArchives) {
    const Data good = archive(fullRecord());
    const Data half(good.begin(), good.begin() + good.size() / 2);
    // The cases go from bytes that cannot be parsed, through a sound archive of another class, to
    // a single value of the wrong type or range. The number 1 << 32 is 4294967296, one more than
    // 32 bits can hold, and ~0ull does not fit a signed 64-bit integer.
    const struct {
        const char* what;
        Data bytes;
    } cases[] = {
        {"not a property list", platform::dataFromString("AppRegisterInfo")},
        {"cut in half", half},
        {"an archive of another record", archive(std::make_shared<AppSettingItem>())},
        {"a text that is a number", tampered(good, "appName", Value(5), true)},
        {"a text that is data", tampered(good, "appID", Value(Data{1, 2}), true)},
        {"a boolean that is a text", tampered(good, "added", Value("yes"), false)},
        {"a 32-bit field past 32 bits", tampered(good, "appinfoflag", Value(int64_t(1) << 32), false)},
        {"nextupdateinfotime past 32 bits", tampered(good, "nextupdateinfotime", Value(int64_t(1) << 33), false)},
        {"a last-update time below 32 bits", tampered(good, "lastUpdateIconTime", Value(-(int64_t(1) << 40)), false)},
        {"appInfoVer past 64-bit signed", tampered(good, "appInfoVer", Value(~0ull), false)},
    };
    // Each refusal has to give no object and also an error in the Foundation domain; the error is
    // new for each case, so one left by an earlier case cannot satisfy the check.
    for (const auto& c : cases) {
        Error error;
        EXPECT_FALSE(KeyedUnarchiver::unarchivedObjectOfClass<AppRegisterInfo>(c.bytes, &error)) << c.what;
        EXPECT_EQ(error.domain, platform::kFoundationErrorDomain) << c.what;
    }
    // The tampering itself keeps a readable archive.
    Error error;
    // The same change with a value of the right type is accepted, so the refusals above come from
    // the values and not from rewriting the archive.
    auto renamed = KeyedUnarchiver::unarchivedObjectOfClass<AppRegisterInfo>(
        tampered(good, "appName", Value("Renamed"), true), &error);
    ASSERT_TRUE(renamed) << error.description();
    EXPECT_EQ(renamed->appName, "Renamed");
}

// Missing texts are shown as "(null)", so a record without a name or id can still be described.
TEST(AppRegisterInfoTest, DescriptionShowsNameAndAppId) {
    AppRegisterInfo info;
    EXPECT_EQ(info.description(), "{ name:(null) appid:(null)}");
    info.appName = "微店";
    info.appID = "wx1";
    EXPECT_EQ(info.description(), "{ name:微店 appid:wx1}");
}
