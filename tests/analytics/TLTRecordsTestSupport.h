// Helpers of the wire records' tests: byte tables written by hand from the
// binary protocol's layout, and their hex text for failure messages.
#pragma once

#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "analytics/records/TLTRecords.h"
#include "platform/core/Data.h"

namespace tltest {

// Bytes from a table of parts: single bytes, and texts that stand for their
// length (4 bytes, big-endian) followed by their bytes.
struct Part {
    // Not explicit, so that number literals can stand directly in the braces passed to wire(). The
    // cast keeps the low eight bits. A literal 0 matches int exactly, so it lands here and does
    // not become a null const char*.
    Part(int byte) : bytes{static_cast<uint8_t>(byte)} {}
    // The text must not be null and ends at its first zero byte. "ab" becomes 00 00 00 02 61 62,
    // and "" becomes four zero bytes.
    Part(const char* text) {
        const std::string s(text);
        // The length counts bytes, not characters, so a letter that takes two bytes in UTF-8 adds
        // two.
        const auto n = static_cast<uint32_t>(s.size());
        bytes = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n)};
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    std::vector<uint8_t> bytes;
};

// Joins the parts in the order given and adds nothing between them: field headers, counts and
// closing bytes must stand in the caller's list. wire({0x0b, 0x00, 0x01, "S"}) gives 0b 00 01 00
// 00 00 01 53.
inline platform::Data wire(std::initializer_list<Part> parts) {
    platform::Data out;
    for (const Part& p : parts) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

inline std::string hex(const platform::Data& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : data) {
        // out is empty just before the first byte, so the pairs get a space between them and none
        // at either end.
        if (!out.empty()) out += ' ';
        // High half first: 0x3f gives index 3, then index 15, so "3f".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A log entry with every record of the tree and every kind of field.
inline std::shared_ptr<analytics::TLTUALogEntry> sampleLogEntry() {
    using namespace analytics;
    // A new tree is built on each call, so a test that changes its entry does not affect another.
    auto entry = std::make_shared<TLTUALogEntry>();
    auto stats = std::make_shared<TLTClientStats>(kTLTAllFields, 3, 1, 250);
    entry->setClient_stats(stats);
    auto app = std::make_shared<TLTAppInfo>();
    app->setKey("0123456789abcdef01234567");
    app->setVersion("2.1");
    app->setPackage_name("com.example.shop");
    app->setSdk_type(1);
    app->setSdk_version("3.4.8");
    app->setChannel("App Store");
    app->setVertical_type(-7);
    entry->setApp_info(app);
    auto device = std::make_shared<TLTDeviceInfo>();
    device->setDevice_id(std::string(40, 'a'));
    device->setMac_address("02:00:00:00:00:00");
    device->setModel("x86_64");
    device->setOs("iOS");
    device->setOs_version("8.1");
    device->setResolution(std::make_shared<TLTResolution>(kTLTAllFields, 1334, 750));
    // Set to false on purpose: a field that was set must stay distinct from one that was never
    // set.
    device->setIs_jailbroken(false);
    device->setDevice_manutime(-1);
    device->setDevice_name("Ünïcode 名前");
    entry->setDevice_info(device);
    auto misc = std::make_shared<TLTMiscInfo>();
    misc->setTime_zone(-3);
    misc->setLanguage("en");
    // An empty text that is set, unlike a country that was never given.
    misc->setCountry("");
    misc->setLatitude(51.5007);
    misc->setLongitude(-0.1246);
    misc->setAccess_type(2);
    entry->setMisc_info(misc);
    // Millisecond times like this one need more than 32 bits, so a field cut to an int would show
    // up.
    entry->setActivate_msg(std::make_shared<TLTActivateMsg>(kTLTAllFields, 1401234567890));

    auto plain = std::make_shared<TLTEvent>();
    plain->setName("share");
    plain->setProperties(TLTMap<TLTPropertyValue>{
        {"share", std::make_shared<TLTPropertyValue>(kTLTAllFields, std::string("photo"), 0)}});
    plain->setTs(1401234567000);
    auto kv = std::make_shared<TLTEvent>(kTLTAllFields, std::string("buy"),
                                         TLTMap<TLTPropertyValue>{}, 1500, 2, 1401234568000);
    // These two values fill one field each, where the "photo" value above has both its text and a
    // long value of 0.
    auto text = std::make_shared<TLTPropertyValue>();
    text->setString_value("red");
    auto number = std::make_shared<TLTPropertyValue>();
    // 2 to the power of 40, or 1099511627776, again too large for 32 bits.
    number->setLong_value(int64_t{1} << 40);
    kv->setProperties(TLTMap<TLTPropertyValue>{{"colour", text}, {"price", number}});
    auto error = std::make_shared<TLTError>();
    error->setTs(1401234569000);
    error->setContext("crash\nat 0x1");
    error->setSource(4);
    auto message = std::make_shared<TLTInstantMsg>();
    message->setId("S1");
    message->setErrors(TLTList<TLTError>{error});
    message->setEvents(TLTList<TLTEvent>{plain, kv});
    // A list that is set but has no elements, next to the filled events list.
    message->setGame_events(TLTList<TLTEvent>{});
    entry->setInstant_msgs(TLTList<TLTInstantMsg>{message});

    // Pages, locations and traffic are placeholders here; the setters below replace all three.
    auto session = std::make_shared<TLTSession>(kTLTAllFields, std::string("S1"), 1401234560000, 1401234570000,
                                                10000, TLTList<TLTPage>{}, std::nullopt, nullptr);
    session->setPages(TLTList<TLTPage>{std::make_shared<TLTPage>(kTLTAllFields, std::string("Home"), 3000),
                                       std::make_shared<TLTPage>(kTLTAllFields, std::string("Cart"), 7000)});
    session->setLocations(TLTList<TLTLocation>{std::make_shared<TLTLocation>(kTLTAllFields, 1.5, -2.25, 99)});
    session->setTraffic(std::make_shared<TLTTraffic>(kTLTAllFields, 10, 20));
    // Has an id and nothing else, so the tests can check that its other fields stay unset after a
    // round trip.
    auto empty = std::make_shared<TLTSession>();
    empty->setId("S2");
    entry->setSessions(TLTList<TLTSession>{session, empty});

    auto imprint = std::make_shared<TLTImprint>();
    imprint->setProperty(TLTMap<TLTImprintValue>{
        {"codex", std::make_shared<TLTImprintValue>(kTLTAllFields, std::string("1"), 5, std::string("g1"))},
        {"defcon", std::make_shared<TLTImprintValue>(kTLTAllFields, std::nullopt, 6, std::string("g2"))}});
    imprint->setVersion(9);
    imprint->setChecksum("abc");
    entry->setImprint(imprint);
    auto tracking = std::make_shared<TLTIdTracking>();
    tracking->setSnapshots(TLTMap<TLTIdSnapshot>{
        {"idfv", std::make_shared<TLTIdSnapshot>(kTLTAllFields, std::string("V"), 7, 1)},
        {"mc", std::make_shared<TLTIdSnapshot>(kTLTAllFields, std::string("02:00:00:00:00:00"), 8, 2)}});
    tracking->setJournals(TLTList<TLTIdJournal>{
        std::make_shared<TLTIdJournal>(kTLTAllFields, std::string("idfv"), std::string("U"), std::string("V"), 7)});
    tracking->setChecksum("ck");
    entry->setId_tracking(tracking);
    entry->setActive_user(std::make_shared<TLTActiveUser>(kTLTAllFields, std::string("shop"), std::string("u-1")));
    auto policy = std::make_shared<TLTControlPolicy>();
    policy->setLatent(std::make_shared<TLTLatent>(kTLTAllFields, 30, 600));
    entry->setControl_policy(policy);
    return entry;
}

// Checks the record's validation: it passes when `missing` is null, else it
// throws naming that required field.
inline void expectValidation(const analytics::TLTBase& record, const char* missing) {
    if (!missing) {
        EXPECT_NO_THROW(record.validate());
        return;
    }
    try {
        record.validate();
        // Reached when validate() returns normally; without it a record that wrongly passes would
        // go unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const apache::thrift::protocol::TProtocolException& e) {
        // The whole message is compared, so the field name and the wording must both match. For
        // "id" it is: Required field 'id' is not set.
        EXPECT_EQ(std::string(e.what()), std::string("Required field '") + missing + "' is not set.");
    }
}

}  // namespace tltest
