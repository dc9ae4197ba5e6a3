// The application, device and identifier records: their fields against byte
// tables written by hand, skipping of ids they do not list, validation, the
// text form and keyed coding of their booleans, doubles and enumerations.
#include <gtest/gtest.h>
#include <thrift/Thrift.h>

#include <functional>
#include <string>
#include <vector>

#include "analytics/records/TLTRecords.h"
#include "platform/core/KeyedArchive.h"
#include "tests/analytics/TLTRecordsTestSupport.h"

using namespace analytics;
using tltest::hex;
using tltest::wire;

namespace {

// One row of the byte table test. The factory returns the base pointer, so records of different
// types share one table and one loop, and the record is only built when the loop calls it. The
// name is used solely to label a failure.
struct DeviceEncodingCase {
    const char* name;
    std::function<std::shared_ptr<TLTBase>()> make;
    platform::Data bytes;
};

// Builds an app info holding its three required fields, key, sdk_type and channel, plus version,
// package name and sdk_version. Passing nullopt still calls the setter, so the package name then
// counts as set while having no value. The encoding, validation and keyed coding tests each rely
// on that state.
std::shared_ptr<TLTAppInfo> appInfoAsFilled(std::optional<std::string> packageName) {
    auto app = std::make_shared<TLTAppInfo>();
    app->setKey("k");
    app->setVersion("2");
    app->setPackage_name(std::move(packageName));
    app->setSdk_type(1);
    app->setSdk_version("3.4.8");
    app->setChannel("App Store");
    return app;
}

// Each table is a run of fields: one type byte, a two-byte big-endian id, then the value, with a
// zero byte ending the record. A string literal in a table stands for a four-byte length followed
// by its characters, so "k" after 0x0b, 0x00, 0x01 is field 1 with length 1.
TEST(TLTDeviceRecordsTest, RecordsEncodeToTheHandWrittenBytes) {
    const std::vector<DeviceEncodingCase> cases = {
        {"device info with only is_jailbroken false", [] {
             auto d = std::make_shared<TLTDeviceInfo>();
             // Setting false differs from leaving the field alone: the field is still written, as
             // type 2, id 10, value 0, and the last zero is the end of the record.
             d->setIs_jailbroken(false);
             return d;
         },
         wire({0x02, 0x00, 0x0a, 0x00, 0x00})},
        {"app info as the SDK fills it", [] { return appInfoAsFilled("p"); },
         wire({0x0b, 0x00, 0x01, "k", 0x0b, 0x00, 0x02, "2", 0x0b, 0x00, 0x04, "p",
               0x08, 0x00, 0x05, 0, 0, 0, 1, 0x0b, 0x00, 0x06, "3.4.8", 0x0b, 0x00, 0x07, "App Store", 0x00})},
        {"app info whose package name source gave nothing", [] { return appInfoAsFilled(std::nullopt); },
         wire({0x0b, 0x00, 0x01, "k", 0x0b, 0x00, 0x02, "2",
               0x08, 0x00, 0x05, 0, 0, 0, 1, 0x0b, 0x00, 0x06, "3.4.8", 0x0b, 0x00, 0x07, "App Store", 0x00})},
        {"app info with every field", [] {
             // Arguments follow id order, 1 to 10. Ids 3, 5 and 10 are 32-bit integers (type 0x08)
             // and the others strings (type 0x0b), so the final 10 comes out as 0x08, id 0x0a,
             // value 10.
             return std::make_shared<TLTAppInfo>(kTLTAllFields, std::string("a"), std::string("b"), 3, std::string("c"),
                                                 5, std::string("d"), std::string("e"), std::string("f"),
                                                 std::string("g"), 10);
         },
         wire({0x0b, 0x00, 0x01, "a", 0x0b, 0x00, 0x02, "b", 0x08, 0x00, 0x03, 0, 0, 0, 3, 0x0b, 0x00, 0x04, "c",
               0x08, 0x00, 0x05, 0, 0, 0, 5, 0x0b, 0x00, 0x06, "d", 0x0b, 0x00, 0x07, "e", 0x0b, 0x00, 0x08, "f",
               0x0b, 0x00, 0x09, "g", 0x08, 0x00, 0x0a, 0, 0, 0, 10, 0x00})},
        {"resolution", [] { return std::make_shared<TLTResolution>(kTLTAllFields, 0x0536, 0x02ee); },
         wire({0x08, 0x00, 0x01, 0, 0, 0x05, 0x36, 0x08, 0x00, 0x02, 0, 0, 0x02, 0xee, 0x00})},
        {"device info's struct, bool, i64 and last string", [] {
             auto d = std::make_shared<TLTDeviceInfo>();
             d->setDevice_id("id");
             // The nested struct carries its own end byte. In the table the zero after the width
             // value 2 closes the resolution, and is_jailbroken, field 10, follows in the outer
             // record.
             d->setResolution(std::make_shared<TLTResolution>(kTLTAllFields, 1, 2));
             d->setIs_jailbroken(true);
             // The small value still takes the full eight bytes of type 0x0a, under id 14 (0x0e).
             d->setDevice_manutime(5);
             d->setDevice_name("n");
             return d;
         },
         wire({0x0b, 0x00, 0x01, "id",
               0x0c, 0x00, 0x09, 0x08, 0x00, 0x01, 0, 0, 0, 1, 0x08, 0x00, 0x02, 0, 0, 0, 2, 0x00,
               0x02, 0x00, 0x0a, 0x01,
               0x0a, 0x00, 0x0e, 0, 0, 0, 0, 0, 0, 0, 5,
               0x0b, 0x00, 0x11, "n", 0x00})},
        {"misc info", [] {
             auto m = std::make_shared<TLTMiscInfo>();
             // Negative integers are written in two's complement, so -3 becomes 0xff, 0xff, 0xff,
             // 0xfd.
             m->setTime_zone(-3);
             // An empty string is a value: the field is written with length zero, unlike a string
             // set to nullopt, which is left out.
             m->setCountry("");
             // Doubles go out as their eight IEEE 754 bytes, high byte first: 1.5 starts 0x3f,
             // 0xf8, and -2.25 starts 0xc0, 0x02, where the top bit is the sign.
             m->setLatitude(1.5);
             m->setLongitude(-2.25);
             m->setLatency(7);
             m->setAccess_type(2);
             m->setAccess_subtype("LTE");
             return m;
         },
         wire({0x08, 0x00, 0x01, 0xff, 0xff, 0xff, 0xfd,
               0x0b, 0x00, 0x03, "",
               0x04, 0x00, 0x04, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0,
               0x04, 0x00, 0x05, 0xc0, 0x02, 0, 0, 0, 0, 0, 0,
               0x08, 0x00, 0x07, 0, 0, 0, 7,
               0x08, 0x00, 0x09, 0, 0, 0, 2,
               0x0b, 0x00, 0x0a, "LTE", 0x00})},
        {"client stats", [] { return std::make_shared<TLTClientStats>(kTLTAllFields, 3, 1, 250); },
         wire({0x08, 0x00, 0x01, 0, 0, 0, 3, 0x08, 0x00, 0x02, 0, 0, 0, 1, 0x08, 0x00, 0x03, 0, 0, 0, 0xfa, 0x00})},
        {"active user", [] { return std::make_shared<TLTActiveUser>(kTLTAllFields, std::string("p"), std::string("u")); },
         wire({0x0b, 0x00, 0x01, "p", 0x0b, 0x00, 0x02, "u", 0x00})},
        {"activate message", [] { return std::make_shared<TLTActivateMsg>(kTLTAllFields, 0x0102030405060708); },
         wire({0x0a, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0x00})},
        {"id tracking with a set empty snapshots map", [] {
             auto t = std::make_shared<TLTIdTracking>();
             // A set but empty map is still written: type 0x0d, id 1, key type string, value type
             // struct, and a count of zero. Leaving it out would make it look unset to a reader.
             t->setSnapshots(TLTMap<TLTIdSnapshot>{});
             return t;
         },
         wire({0x0d, 0x00, 0x01, 0x0b, 0x0c, 0, 0, 0, 0, 0x00})},
        {"id tracking with a snapshot, a journal and its checksum", [] {
             auto t = std::make_shared<TLTIdTracking>();
             // The map holds a single entry, so the expected bytes do not depend on the order in
             // which a map is walked.
             t->setSnapshots(TLTMap<TLTIdSnapshot>{
                 {"mc", std::make_shared<TLTIdSnapshot>(kTLTAllFields, std::string("x"), 2, 3)}});
             auto journal = std::make_shared<TLTIdJournal>();
             journal->setDomain("idfv");
             // Set to nothing, so the expected journal bytes go from id 1 straight to id 3.
             journal->setOld_id(std::nullopt);
             journal->setNew_id("y");
             journal->setTs(4);
             t->setJournals(TLTList<TLTIdJournal>{journal});
             t->setChecksum("c");
             return t;
         },
         wire({0x0d, 0x00, 0x01, 0x0b, 0x0c, 0, 0, 0, 1,
               "mc", 0x0b, 0x00, 0x01, "x", 0x0a, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 2, 0x08, 0x00, 0x03, 0, 0, 0, 3, 0x00,
               0x0f, 0x00, 0x02, 0x0c, 0, 0, 0, 1,
               0x0b, 0x00, 0x01, "idfv", 0x0b, 0x00, 0x03, "y", 0x0a, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 4, 0x00,
               0x0b, 0x00, 0x03, "c", 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing hex text rather than raw bytes makes a mismatch readable in the failure
        // output.
        EXPECT_EQ(hex(TLTEncode(*c.make())), hex(c.bytes));
    }
}

TEST(TLTDeviceRecordsTest, DeviceInfoSkipsIdsItsTableDoesNotList) {
    // Each row is one complete field that the reader has to step over using its type alone: a
    // length for strings, four bytes for an i32, nested fields up to the end byte for a struct,
    // and element counts for lists and maps. Id 11 is a gap in the table, 18 lies just past the
    // last id, 17, and -1 is 0xff, 0xff. The last row uses a listed id, 10, with type i32 instead
    // of bool, which must be skipped as well.
    const std::vector<std::pair<const char*, platform::Data>> unknown = {
        {"11 as a string", wire({0x0b, 0x00, 0x0b, "skip"})},
        {"11 as an i32", wire({0x08, 0x00, 0x0b, 0, 0, 0, 1})},
        {"11 as a struct", wire({0x0c, 0x00, 0x0b, 0x0b, 0x00, 0x01, "x", 0x00})},
        {"18 as a list", wire({0x0f, 0x00, 0x12, 0x0b, 0, 0, 0, 1, "x"})},
        {"-1 as a map", wire({0x0d, 0xff, 0xff, 0x0b, 0x0b, 0, 0, 0, 1, "k", "v"})},
        {"is_jailbroken as an i32", wire({0x08, 0x00, 0x0a, 0, 0, 0, 1})},
    };
    for (const auto& [name, extra] : unknown) {
        SCOPED_TRACE(name);
        // The extra field sits between model (id 5) and os (id 7). Skipping one byte too many or
        // too few would shift the reader, and os would no longer decode as "iOS", so checking the
        // field after the gap is what proves the skip length.
        platform::Data bytes = wire({0x0b, 0x00, 0x05, "model"});
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        const platform::Data tail = wire({0x0b, 0x00, 0x07, "iOS", 0x00});
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        const auto device = TLTDecoded<TLTDeviceInfo>(bytes);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->model(), "model");
        EXPECT_EQ(device->os(), "iOS");
        // Holds for each row. In the i32 row the value 1 must not be taken as true, because the
        // type byte does not match the field.
        EXPECT_FALSE(device->is_jailbrokenIsSet());
        // device_board is the next listed field after the gap at 11, so a value filed under the
        // wrong neighbour would show up here.
        EXPECT_FALSE(device->device_boardIsSet());
    }
}

TEST(TLTDeviceRecordsTest, DecodedRecordsHoldTheirFields) {
    // Neither journal is complete: the first has only old_id, the second only domain and ts.
    // Decoding still yields both, since required fields are a matter for validation, not for
    // reading. The three closing zeros end the first journal, the second journal and the tracking
    // record.
    const auto tracking = TLTDecoded<TLTIdTracking>(wire({
        0x0d, 0x00, 0x01, 0x0b, 0x0c, 0, 0, 0, 0,                       // no snapshots
        0x0f, 0x00, 0x02, 0x0c, 0, 0, 0, 2,                             // two journals
        0x0b, 0x00, 0x02, "old", 0x00,
        0x0b, 0x00, 0x01, "oid", 0x0a, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 9, 0x00,
        0x00}));
    ASSERT_NE(tracking, nullptr);
    // Set and empty are checked separately, because a map that was present with count zero must
    // not decode as an absent one.
    ASSERT_TRUE(tracking->snapshotsIsSet());
    EXPECT_TRUE(tracking->snapshots()->empty());
    // A fatal check, since the lines below index both elements.
    ASSERT_EQ(tracking->journals()->size(), 2u);
    EXPECT_EQ((*tracking->journals())[0]->old_id(), "old");
    EXPECT_FALSE((*tracking->journals())[0]->domainIsSet());
    EXPECT_EQ((*tracking->journals())[1]->domain(), "oid");
    EXPECT_EQ((*tracking->journals())[1]->ts(), 9);
    EXPECT_FALSE(tracking->checksumIsSet());

    // Only ids 5 and 9 are present, so latitude, id 4, has to stay unset rather than decode as a
    // set zero.
    const auto misc = TLTDecoded<TLTMiscInfo>(
        wire({0x04, 0x00, 0x05, 0xc0, 0x02, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0x09, 0, 0, 0, 1, 0x00}));
    ASSERT_NE(misc, nullptr);
    EXPECT_EQ(misc->longitude(), -2.25);
    EXPECT_EQ(misc->access_type(), 1);
    EXPECT_FALSE(misc->latitudeIsSet());
}

// Validation walks the required fields in id order and reports the first unset one, so each row
// sets just enough to move the report on. A null name means the record is expected to pass. With
// key set, app info reports sdk_type and not version, which shows that version and package name
// are optional.
TEST(TLTDeviceRecordsTest, ValidateNamesTheFirstUnsetRequiredField) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<TLTBase>()> make;
        const char* missing;
    };
    const std::vector<Case> cases = {
        {"app info", [] { return std::make_shared<TLTAppInfo>(); }, "key"},
        {"app info with key", [] { auto a = std::make_shared<TLTAppInfo>(); a->setKey("k"); return a; }, "sdk_type"},
        {"app info without channel", [] {
             auto a = appInfoAsFilled("p");
             // Removing a field that the helper had set must bring the complaint back, so
             // validation follows the current state and not whether a setter was ever called.
             a->unsetChannel();
             return a;
         }, "channel"},
        {"app info as filled", [] { return appInfoAsFilled(std::nullopt); }, nullptr},
        {"device info", [] { return std::make_shared<TLTDeviceInfo>(); }, nullptr},
        {"misc info", [] { return std::make_shared<TLTMiscInfo>(); }, nullptr},
        {"resolution", [] { auto r = std::make_shared<TLTResolution>(); r->setHeight(1); return r; }, "width"},
        {"client stats", [] { return std::make_shared<TLTClientStats>(); }, "successful_requests"},
        {"client stats with successes", [] {
             auto s = std::make_shared<TLTClientStats>();
             // Satisfying the first required field moves the report to the next one,
             // failed_requests.
             s->setSuccessful_requests(1);
             return s;
         }, "failed_requests"},
        {"active user", [] { return std::make_shared<TLTActiveUser>(); }, "provider"},
        {"active user with provider", [] { auto u = std::make_shared<TLTActiveUser>(); u->setProvider(""); return u; }, "puid"},
        {"activate message", [] { return std::make_shared<TLTActivateMsg>(); }, "ts"},
        {"id tracking", [] { return std::make_shared<TLTIdTracking>(); }, "snapshots"},
        {"id snapshot", [] { return std::make_shared<TLTIdSnapshot>(); }, "identity"},
        {"id snapshot with identity and ts", [] {
             auto s = std::make_shared<TLTIdSnapshot>();
             s->setIdentity("i");
             s->setTs(1);
             return s;
         }, "version"},
        {"id journal", [] { return std::make_shared<TLTIdJournal>(); }, "domain"},
        {"id journal with domain", [] { auto j = std::make_shared<TLTIdJournal>(); j->setDomain("mc"); return j; }, "new_id"},
        {"id journal without ts", [] {
             auto j = std::make_shared<TLTIdJournal>();
             j->setDomain("mc");
             // old_id lies between domain and new_id and is left unset here, yet the report is ts,
             // so old_id is optional.
             j->setNew_id("n");
             return j;
         }, "ts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tltest::expectValidation(*c.make(), c.missing);
    }
}

// Unset fields are shown too: strings as a quoted (null), numbers as 0, and containers as (null)
// without quotes. The text therefore cannot tell an unset number from one set to zero.
TEST(TLTDeviceRecordsTest, TextFormShowsEveryFieldInIdOrder) {
    auto device = std::make_shared<TLTDeviceInfo>();
    device->setModel("x86_64");
    // In the encoding table above the same two numbers appear as 0x0536 (5 * 256 + 54 = 1334) and
    // 0x02ee (2 * 256 + 238 = 750).
    device->setResolution(std::make_shared<TLTResolution>(kTLTAllFields, 1334, 750));
    device->setIs_jailbroken(true);
    auto misc = std::make_shared<TLTMiscInfo>();
    // Doubles print with six decimals, so 1.5 reads 1.500000 and the unset longitude 0.000000.
    misc->setLatitude(1.5);
    auto tracking = std::make_shared<TLTIdTracking>();
    // The list holds one blank journal, which shows how elements are indented on their own line
    // inside the parentheses.
    tracking->setJournals(TLTList<TLTIdJournal>{std::make_shared<TLTIdJournal>()});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {TLTResolution(kTLTAllFields, 1334, 750).description(), "Resolution(height:1334,width:750)"},
        {device->description(),
         "DeviceInfo(device_id:\"(null)\",idmd5:\"(null)\",mac_address:\"(null)\",slot_udid:\"(null)\","
         "model:\"x86_64\",cpu:\"(null)\",os:\"(null)\",os_version:\"(null)\","
         "resolution:Resolution(height:1334,width:750),is_jailbroken:1,device_board:\"(null)\","
         "device_brand:\"(null)\",device_manutime:0,device_manufacturer:\"(null)\",device_manuid:\"(null)\","
         "device_name:\"(null)\")"},
        {misc->description(),
         "MiscInfo(time_zone:0,language:\"(null)\",country:\"(null)\",latitude:1.500000,longitude:0.000000,"
         "carrier:\"(null)\",latency:0,display_name:\"(null)\",access_type:0,access_subtype:\"(null)\")"},
        {TLTClientStats(kTLTAllFields, 3, 1, -1).description(),
         "ClientStats(successful_requests:3,failed_requests:1,last_request_spent_ms:-1)"},
        {TLTActivateMsg(kTLTAllFields, 1401234567890).description(), "ActivateMsg(ts:1401234567890)"},
        {tracking->description(),
         "IdTracking(snapshots:(null),journals:(\n    IdJournal(domain:\"(null)\",old_id:\"(null)\",new_id:\"(null)\",ts:0)\n),"
         "checksum:\"(null)\")"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(TLTDeviceRecordsTest, KeyedCodingKeepsBooleansDoublesAndEnumerations) {
    auto app = appInfoAsFilled(std::nullopt);  // set to nothing: encoded as nil, decoded as set
    auto misc = std::make_shared<TLTMiscInfo>();
    misc->setLatitude(-0.5);
    misc->setAccess_type(2);
    auto device = std::make_shared<TLTDeviceInfo>();
    device->setIs_jailbroken(true);
    // 2 to the 40th does not fit in 32 bits, so a coder that narrowed the value would lose it. The
    // int64_t operand keeps the shift itself in range.
    device->setDevice_manutime(int64_t{1} << 40);
    // A record inside a record, which is why TLTResolution is among the classes named when
    // unarchiving below.
    device->setResolution(std::make_shared<TLTResolution>(kTLTAllFields, 1, 2));
    for (const std::shared_ptr<TLTBase>& record : std::vector<std::shared_ptr<TLTBase>>{app, misc, device}) {
        SCOPED_TRACE(record->thriftName());
        platform::Error error;
        const auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(record), true, &error);
        ASSERT_TRUE(data) << error.localizedDescription();
        const platform::Object back = platform::KeyedUnarchiver::unarchivedObjectOfClasses(
            {"TLTAppInfo", "TLTMiscInfo", "TLTDeviceInfo", "TLTResolution"}, *data, &error);
        const auto decoded = back.as<TLTBase>();
        ASSERT_NE(decoded, nullptr) << error.localizedDescription();
        EXPECT_EQ(decoded->description(), record->description());
        // The bytes catch what the text hides: a number that came back as set to zero instead of
        // unset prints the same but adds a field to the encoding.
        EXPECT_EQ(hex(TLTEncode(*decoded)), hex(TLTEncode(*record)));
    }
    // A package name set to nothing looks like an unset one in both the text and the bytes, so the
    // loop cannot tell them apart. The app info is decoded again here as its own type to ask the
    // set flag directly.
    const auto decodedApp = platform::KeyedUnarchiver::unarchivedObjectOfClass<TLTAppInfo>(
        *platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(app), true));
    ASSERT_NE(decodedApp, nullptr);
    EXPECT_TRUE(decodedApp->package_nameIsSet());
    EXPECT_EQ(decodedApp->package_name(), std::nullopt);
    // The counterpart to the package name: a field never given to the record must not come back as
    // set.
    EXPECT_FALSE(decodedApp->version_indexIsSet());
    EXPECT_EQ(decodedApp->sdk_type(), 1);
}

}  // namespace
