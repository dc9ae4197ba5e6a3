// The analytics SDK's wire records (analytics/records/TLTRecords.h) beside
// the C++ code the Thrift compiler generates from the same schema
// (TallyRecords.thrift, namespace tally_records), both on libthrift's binary
// protocol over a TMemoryBuffer, on one typical log entry: client stats, the
// application, device (with its resolution) and miscellaneous facts, the
// activation, 5 sessions (pages, locations, traffic), one instant message per
// session holding 200 events in all (1 to 4 properties each, text or number)
// and 7 errors, the imprint, the identifier tracking, the active user and
// the control policy. Both objects are built once, before the loops, from
// one description (made here, the same on every machine); both must encode
// to the same bytes, and each side must read those bytes back and write them
// again to the same bytes (checked once, before timing; the program aborts
// otherwise).
//
//   Encode_TLT        TLTEncode: the SDK's only way to encode, a fresh
//                     buffer per call and the bytes copied out;
//   Encode_Generated  write() into one TMemoryBuffer kept between calls
//                     (resetBuffer), the bytes left in it.
//   Decode_TLT        TLTDecode into a new TLTUALogEntry (the bounded reader);
//   Decode_Generated  read() into a new tally_records::UALogEntry from one
//                     TMemoryBuffer kept between calls, pointed at the bytes.
// A decode answers the sessions, events and errors it read, which must be
// those of the description.
//
// Counters: what bench/Measure.h reports for the timed loop, "bytes" (the
// encoded log entry), and, from one more operation after the loop,
// heap_peak_KiB and allocs/op (bench/HeapCounter.h). Repetitions are
// interleaved at random; the run ends with the ratios of the medians, the
// records over the generated code.
//
// Build and run (Release, no sanitizers, pinned):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVARAN_SANITIZE=OFF
//         -DTOVARAN_BENCH=ON -DTOVARAN_TESTS=OFF
//   ninja -C build-bench analytics_records_bench
//   taskset -c 6,7 build-bench/bench/analytics_records_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TallyRecords_types.h"
#include "analytics/records/TLTRecords.h"
#include "bench/CountedLoop.h"
#include "bench/Measure.h"
#include "bench/Random.h"
#include "bench/Ratios.h"

namespace {

using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::transport::TMemoryBuffer;

using bench::Random;

// ---- The description of the log entry's repeated parts.

struct PropertyPlan {
    // Drawn from kPropertyKeys. It becomes the map key on both sides, so it has to be unique
    // within its event.
    std::string key;
    // Chooses which of the two value fields counts: text when true, number when false. The other
    // keeps its default, and neither builder copies it into the entry.
    bool isText = false;
    std::string text;
    int64_t number = 0;
};
// One event as both builders will write it. A duration of 0 is a valid draw, so hasDuration and
// not the value tells whether the field is set at all.
struct EventPlan {
    std::string name;
    std::vector<PropertyPlan> properties;  // distinct keys
    bool hasDuration = false;
    int64_t duration = 0;
    // Drawn from 1 to 3 in makePlan, so the default of 1 does not survive into the finished plan.
    int32_t acc = 1;
    int64_t ts = 0;
};
struct ErrorPlan {
    int64_t ts = 0;
    std::string context;
    int32_t source = 0;
};
// What one instant message carries. Its id repeats the id of the session at the same index, and an
// empty errors list means that the field is left unset in both objects.
struct MessagePlan {
    std::string id;
    std::vector<ErrorPlan> errors;
    std::vector<EventPlan> events;
};
struct PagePlan {
    std::string name;
    int64_t duration = 0;
};
struct LocationPlan {
    double lat = 0, lng = 0;
    int64_t ts = 0;
};
// One session. The end is the start plus the durations of its pages, so the builders can derive
// the session's duration as end - start without storing it here.
struct SessionPlan {
    std::string id;
    int64_t start = 0, end = 0;
    std::vector<PagePlan> pages;
    std::vector<LocationPlan> locations;
    int32_t upload = 0, download = 0;
};
// The whole description, which both builders only read. The two totals are stored beside the lists
// so that expectedTally can use them without walking the messages; they must equal what makePlan
// really spreads.
struct EntryPlan {
    std::vector<SessionPlan> sessions;
    std::vector<MessagePlan> messages;
    size_t events = 0, errors = 0;
};

// Also the number of instant messages, since makePlan makes one per session and picks a message by
// an index below this value.
constexpr int kSessions = 5;
constexpr int kEvents = 200;
constexpr int kErrors = 7;

const char* const kPages[] = {"Orders",  "OrderDetail", "Products", "ProductEdit", "Photos",
                              "Channel", "Settings",    "Share",    "Cart",        "Messages"};
const char* const kEventNames[] = {"order_open",   "order_ship",  "product_edit", "photo_add",
                                   "share_pigeon", "price_change", "channel_post", "search",
                                   "coupon_make",  "message_read"};
// Must hold at least four keys: an event takes up to four neighbours from this table, and with
// fewer the wrap-around would repeat a key.
const char* const kPropertyKeys[] = {"order_id", "product_id", "price", "count", "channel",
                                     "source",   "query",      "tab",   "result"};
const char* const kTexts[] = {"summer-sale", "linen shirt", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xBA\x97", "wifi",
                              "home",        "from_push",  "green tea 250 g",                      "ok"};

// Spends one draw per digit, so a 32-digit id advances the generator 32 times. A change of length
// therefore changes everything drawn after it.
std::string hexId(Random& random, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) out += digits[random.below(16)];
    return out;
}

// Makes the plan from a fixed seed, so each run gets the same one. The result depends on the order
// of the draws: adding, removing or moving one changes all later values and usually the encoded
// size, which makes timings from before and after hard to compare.
EntryPlan makePlan() {
    Random random(7);
    EntryPlan plan;
    // A running time that only moves forward: through each page, then over a gap to the next
    // session. Session starts therefore increase and no two sessions overlap.
    int64_t clock = 1401234567890;
    for (int s = 0; s < kSessions; ++s) {
        SessionPlan session;
        session.id = hexId(random, 32);
        session.start = clock;
        // Gives 3 to 8 pages. The count is drawn once, in the loop's initializer, before any page
        // is drawn.
        for (uint64_t p = 0, n = 3 + random.below(6); p < n; ++p) {
            // Drawn into a variable of its own because it is used twice, in the page and to
            // advance the clock. This also puts its draw before the one for the page name.
            const int64_t duration = 2000 + int64_t(random.below(90000));
            session.pages.push_back({random.pick(kPages), duration});
            clock += duration;
        }
        // Gives 0 to 2 locations. The three draws sit in a braced list, which C++ evaluates from
        // left to right; as arguments of an ordinary function call their order would be up to the
        // compiler, and the plan could differ between machines. Latitudes run from 31.2 to just
        // under 31.3.
        for (uint64_t l = 0, n = random.below(3); l < n; ++l)
            session.locations.push_back({31.2 + double(random.below(10000)) / 1e5,
                                         121.4 + double(random.below(10000)) / 1e5,
                                         session.start + int64_t(random.below(60000))});
        // Taken after the page loop, when the clock has moved on by the sum of the page durations.
        session.end = clock;
        session.upload = int32_t(random.below(200000));
        session.download = int32_t(random.below(2000000));
        plan.sessions.push_back(std::move(session));
        // Leaves a gap of 600000 to 4199999 before the next session starts.
        clock += 600000 + int64_t(random.below(3600000));
    }
    // One instant message per session, the events and errors spread over them.
    for (int s = 0; s < kSessions; ++s) plan.messages.push_back({plan.sessions[size_t(s)].id, {}, {}});
    // Integer division spreads the events evenly and in order: e = 0 to 39 gives message 0, e = 40
    // gives 200 / 200 = 1, and e = 199 gives 995 / 200 = 4. With 200 events and 5 messages each
    // gets 40.
    for (int e = 0; e < kEvents; ++e) {
        // The reference stays valid because no message is added to the plan from here on.
        MessagePlan& message = plan.messages[size_t(e * kSessions / kEvents)];
        EventPlan event;
        event.name = random.pick(kEventNames);
        // The event takes neighbouring keys from a random start, wrapping at the end of the table,
        // which keeps them distinct without a search. With first = 7 and n = 4 the indexes are 7,
        // 8, 0 and 1.
        const uint64_t first = random.below(std::size(kPropertyKeys));
        for (uint64_t p = 0, n = 1 + random.below(4); p < n; ++p) {
            PropertyPlan property;
            property.key = kPropertyKeys[(first + p) % std::size(kPropertyKeys)];
            property.isText = random.chance(50);
            // Only the chosen kind of value is drawn, so the two branches may use the generator
            // differently; the plan stays repeatable because the choice itself comes from the same
            // generator.
            if (property.isText)
                property.text = random.pick(kTexts);
            else
                property.number = int64_t(random.below(1ull << 40));
            event.properties.push_back(std::move(property));
        }
        event.hasDuration = random.chance(30);
        // Without a duration nothing is drawn, and the stored 0 is never passed to a setter.
        event.duration = event.hasDuration ? int64_t(random.below(20000)) : 0;
        event.acc = 1 + int32_t(random.below(3));
        // Uses the same index as the message above, so an event's time counts from the start of
        // the session whose id its message carries.
        event.ts = plan.sessions[size_t(e * kSessions / kEvents)].start + int64_t(random.below(100000));
        message.events.push_back(std::move(event));
    }
    // Errors go to messages at random, unlike the events, so one message may hold several and
    // another none. The builders must cope with the empty case.
    for (int e = 0; e < kErrors; ++e) {
        MessagePlan& message = plan.messages[random.below(kSessions)];
        // The clock now stands after the last session's gap, and each error is dated back from
        // there. As with the locations, the braced list fixes the order of the draws: time, index
        // in the text, source.
        message.errors.push_back({clock - int64_t(random.below(10000000)),
                                  "NSRangeException: index " + std::to_string(random.below(40)) +
                                      " beyond bounds [0 .. 11]\n0 CoreFoundation 0x1829d6d8c\n1 libobjc.A.dylib "
                                      "0x181b905ec\n2 Shop 0x100a3f1c4 -[OrderListController tableView:cell:] + 312",
                                  int32_t(random.below(3))});
    }
    // Holds because each pass of the loops above adds exactly one event or one error.
    plan.events = kEvents;
    plan.errors = kErrors;
    return plan;
}

// Made on the first call and kept for the life of the process, so both builders and expectedTally
// see the same object.
const EntryPlan& plan() {
    static const EntryPlan made = makePlan();
    return made;
}

// ---- The device facts and the rest, the same on both sides.

namespace facts {
// These values are used in several places on each side, such as the identifier snapshots and the
// journal. The other literals are written out in both builders and have to be changed in pairs.
const char* const kAppKey = "5eaf082a107ceb3ba8502a42";
const char* const kDeviceId = "9F2C4E1A-7B3D-4C8E-A1F6-2D5B8E0C7A93";
const char* const kIdfa = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
constexpr int64_t kActivated = 1401200000000;
}  // namespace facts

// Builds the records' side as a tree of shared nodes. It must set the same fields to the same
// values as buildGenerated; a difference that reaches the encoding stops the program in
// encodedEntry. The parameter hides the function plan() inside this body.
std::shared_ptr<analytics::TLTUALogEntry> buildRecords(const EntryPlan& plan) {
    using namespace analytics;
    auto entry = std::make_shared<TLTUALogEntry>();
    // The kTLTAllFields constructors take their values by position. buildGenerated names them:
    // here successful requests, failed requests and the time spent on the last request.
    entry->setClient_stats(std::make_shared<TLTClientStats>(kTLTAllFields, 41, 2, 184));
    auto app = std::make_shared<TLTAppInfo>();
    app->setKey(facts::kAppKey);
    app->setVersion("4.12.0");
    app->setVersion_index(412);
    app->setPackage_name("com.tovaran.seller");
    app->setSdk_type(1);
    app->setSdk_version("3.6.2");
    app->setChannel("App Store");
    entry->setApp_info(app);
    auto device = std::make_shared<TLTDeviceInfo>();
    device->setDevice_id(facts::kDeviceId);
    device->setIdmd5("4b1c9d0a2f3e5b6c7d8e9f0a1b2c3d4e");
    device->setMac_address("02:00:00:00:00:00");
    device->setModel("iPhone7,2");
    device->setCpu("ARM64");
    device->setOs("iOS");
    device->setOs_version("8.1.2");
    // Height comes first, then width. Both are plain numbers, so swapping them would compile and
    // show up only as a difference in the bytes.
    device->setResolution(std::make_shared<TLTResolution>(kTLTAllFields, 1334, 750));
    device->setIs_jailbroken(false);
    device->setDevice_brand("Apple");
    device->setDevice_manufacturer("Apple");
    device->setDevice_name("Lena's phone");
    entry->setDevice_info(device);
    auto misc = std::make_shared<TLTMiscInfo>();
    misc->setTime_zone(8);
    misc->setLanguage("zh-Hans");
    misc->setCountry("CN");
    misc->setLatitude(31.2304);
    misc->setLongitude(121.4737);
    misc->setCarrier("China Mobile");
    misc->setAccess_type(1);
    misc->setAccess_subtype("LTE");
    entry->setMisc_info(misc);
    entry->setActivate_msg(std::make_shared<TLTActivateMsg>(kTLTAllFields, facts::kActivated));

    TLTList<TLTInstantMsg> messages;
    for (const MessagePlan& m : plan.messages) {
        auto message = std::make_shared<TLTInstantMsg>();
        message->setId(m.id);
        TLTList<TLTError> errors;
        for (const ErrorPlan& e : m.errors) errors.push_back(std::make_shared<TLTError>(kTLTAllFields, e.ts, e.context, e.source));
        // A list that is set but empty is not the same as a field that is not set. buildGenerated
        // makes the same test, and the two must agree on which fields are present as well as on
        // their values.
        if (!errors.empty()) message->setErrors(std::move(errors));
        TLTList<TLTEvent> events;
        for (const EventPlan& e : m.events) {
            auto event = std::make_shared<TLTEvent>();
            event->setName(e.name);
            TLTMap<TLTPropertyValue> properties;
            for (const PropertyPlan& p : e.properties) {
                auto value = std::make_shared<TLTPropertyValue>();
                // Sets just one of the two value fields, as the plan says, so the encoded property
                // holds either a text or a number.
                if (p.isText)
                    value->setString_value(p.text);
                else
                    value->setLong_value(p.number);
                // emplace keeps the first entry when a key repeats and drops the second, so a plan
                // with repeated keys would lose properties. makePlan's distinct keys prevent that.
                properties.emplace(p.key, std::move(value));
            }
            event->setProperties(std::move(properties));
            // Skipped when the plan has no duration; setting 0 instead would make the field
            // present and lengthen the encoding.
            if (e.hasDuration) event->setDuration(e.duration);
            event->setAcc(e.acc);
            event->setTs(e.ts);
            events.push_back(std::move(event));
        }
        message->setEvents(std::move(events));
        messages.push_back(std::move(message));
    }
    entry->setInstant_msgs(std::move(messages));

    TLTList<TLTSession> sessions;
    for (const SessionPlan& s : plan.sessions) {
        auto session = std::make_shared<TLTSession>();
        session->setId(s.id);
        session->setStart_time(s.start);
        session->setEnd_time(s.end);
        // Equals the sum of the session's page durations, because makePlan moves the clock only by
        // those between start and end.
        session->setDuration(s.end - s.start);
        TLTList<TLTPage> pages;
        for (const PagePlan& p : s.pages) pages.push_back(std::make_shared<TLTPage>(kTLTAllFields, p.name, p.duration));
        session->setPages(std::move(pages));
        // A session may have drawn no locations; its field then stays unset, by the same test as
        // on the generated side.
        if (!s.locations.empty()) {
            TLTList<TLTLocation> locations;
            for (const LocationPlan& l : s.locations)
                locations.push_back(std::make_shared<TLTLocation>(kTLTAllFields, l.lat, l.lng, l.ts));
            session->setLocations(std::move(locations));
        }
        session->setTraffic(std::make_shared<TLTTraffic>(kTLTAllFields, s.upload, s.download));
        sessions.push_back(std::move(session));
    }
    entry->setSessions(std::move(sessions));

    TLTMap<TLTImprintValue> imprint;
    // The positions are value, time and guid, as the imprintValue helper in buildGenerated spells
    // out. The time is the same for all three entries.
    imprint.emplace("codex", std::make_shared<TLTImprintValue>(kTLTAllFields, std::string("1"), 1401100000000,
                                                              std::string("c1f0a2b3")));
    imprint.emplace("report_policy", std::make_shared<TLTImprintValue>(kTLTAllFields, std::string("6"),
                                                                      1401100000000, std::string("c1f0a2b4")));
    imprint.emplace("report_interval", std::make_shared<TLTImprintValue>(kTLTAllFields, std::string("90"),
                                                                        1401100000000, std::string("c1f0a2b5")));
    entry->setImprint(std::make_shared<TLTImprint>(kTLTAllFields, std::move(imprint), 7, std::string("9d3e")));

    TLTMap<TLTIdSnapshot> snapshots;
    // The positions are identity, time and version. The "idfv" entry below reuses the device id
    // given in the device facts.
    snapshots.emplace("idfa", std::make_shared<TLTIdSnapshot>(kTLTAllFields, std::string(facts::kIdfa),
                                                              facts::kActivated, 1));
    snapshots.emplace("idfv", std::make_shared<TLTIdSnapshot>(kTLTAllFields, std::string(facts::kDeviceId),
                                                              facts::kActivated, 1));
    TLTList<TLTIdJournal> journals;
    // The positions are domain, old id, new id and time; the new id is the identity held by the
    // "idfa" snapshot above.
    journals.push_back(std::make_shared<TLTIdJournal>(kTLTAllFields, std::string("idfa"), std::string(""),
                                                      std::string(facts::kIdfa), facts::kActivated));
    entry->setId_tracking(
        std::make_shared<TLTIdTracking>(kTLTAllFields, std::move(snapshots), std::move(journals), std::string("a7c2")));
    entry->setActive_user(std::make_shared<TLTActiveUser>(kTLTAllFields, std::string("phone"), std::string("u-20931")));
    auto policy = std::make_shared<TLTControlPolicy>();
    policy->setLatent(std::make_shared<TLTLatent>(kTLTAllFields, 30, 600));
    entry->setControl_policy(policy);
    return entry;
}

// Builds the same entry from the structs of the Thrift compiler, which hold their children by
// value. The container setters copy what they are given, which costs nothing in the results
// because the entry is built once, outside the timed loops.
tally_records::UALogEntry buildGenerated(const EntryPlan& plan) {
    using namespace tally_records;
    UALogEntry entry;
    ClientStats stats;
    // Use the __set_ methods and not plain assignment: for an optional field they also raise its
    // __isset flag, and write() leaves out an optional field whose flag is down.
    stats.__set_successful_requests(41);
    stats.__set_failed_requests(2);
    stats.__set_last_request_spent_ms(184);
    entry.__set_client_stats(stats);
    AppInfo app;
    app.__set_key(facts::kAppKey);
    app.__set_version("4.12.0");
    app.__set_version_index(412);
    app.__set_package_name("com.tovaran.seller");
    app.__set_sdk_type(1);
    app.__set_sdk_version("3.6.2");
    app.__set_channel("App Store");
    entry.__set_app_info(app);
    DeviceInfo device;
    device.__set_device_id(facts::kDeviceId);
    device.__set_idmd5("4b1c9d0a2f3e5b6c7d8e9f0a1b2c3d4e");
    device.__set_mac_address("02:00:00:00:00:00");
    device.__set_model("iPhone7,2");
    device.__set_cpu("ARM64");
    device.__set_os("iOS");
    device.__set_os_version("8.1.2");
    Resolution resolution;
    resolution.__set_height(1334);
    resolution.__set_width(750);
    device.__set_resolution(resolution);
    device.__set_is_jailbroken(false);
    device.__set_device_brand("Apple");
    device.__set_device_manufacturer("Apple");
    device.__set_device_name("Lena's phone");
    entry.__set_device_info(device);
    MiscInfo misc;
    misc.__set_time_zone(8);
    misc.__set_language("zh-Hans");
    misc.__set_country("CN");
    misc.__set_latitude(31.2304);
    misc.__set_longitude(121.4737);
    misc.__set_carrier("China Mobile");
    misc.__set_access_type(1);
    misc.__set_access_subtype("LTE");
    entry.__set_misc_info(misc);
    ActivateMsg activate;
    activate.__set_ts(facts::kActivated);
    entry.__set_activate_msg(activate);

    std::vector<InstantMsg> messages;
    for (const MessagePlan& m : plan.messages) {
        InstantMsg message;
        message.__set_id(m.id);
        std::vector<Error> errors;
        for (const ErrorPlan& e : m.errors) {
            Error error;
            error.__set_ts(e.ts);
            error.__set_context(e.context);
            error.__set_source(e.source);
            errors.push_back(std::move(error));
        }
        if (!errors.empty()) message.__set_errors(errors);
        std::vector<Event> events;
        for (const EventPlan& e : m.events) {
            Event event;
            event.__set_name(e.name);
            // std::map iterates in key order, so the properties are written sorted by key and not
            // in the order of the plan. The records' map has to come out in the same order for the
            // bytes to match.
            std::map<std::string, PropertyValue> properties;
            for (const PropertyPlan& p : e.properties) {
                PropertyValue value;
                if (p.isText)
                    value.__set_string_value(p.text);
                else
                    value.__set_long_value(p.number);
                properties.emplace(p.key, std::move(value));
            }
            event.__set_properties(properties);
            if (e.hasDuration) event.__set_duration(e.duration);
            event.__set_acc(e.acc);
            event.__set_ts(e.ts);
            events.push_back(std::move(event));
        }
        message.__set_events(events);
        messages.push_back(std::move(message));
    }
    // Setting the messages before the sessions has no effect on the output: the generated write()
    // emits fields in an order fixed by the schema, not in the order of the setter calls.
    entry.__set_instant_msgs(messages);

    std::vector<Session> sessions;
    for (const SessionPlan& s : plan.sessions) {
        Session session;
        session.__set_id(s.id);
        session.__set_start_time(s.start);
        session.__set_end_time(s.end);
        session.__set_duration(s.end - s.start);
        std::vector<Page> pages;
        for (const PagePlan& p : s.pages) {
            Page page;
            page.__set_page_name(p.name);
            page.__set_duration(p.duration);
            pages.push_back(std::move(page));
        }
        session.__set_pages(pages);
        if (!s.locations.empty()) {
            std::vector<Location> locations;
            for (const LocationPlan& l : s.locations) {
                Location location;
                location.__set_lat(l.lat);
                location.__set_lng(l.lng);
                location.__set_ts(l.ts);
                locations.push_back(std::move(location));
            }
            session.__set_locations(locations);
        }
        Traffic traffic;
        traffic.__set_upload_traffic(s.upload);
        traffic.__set_download_traffic(s.download);
        session.__set_traffic(traffic);
        sessions.push_back(std::move(session));
    }
    entry.__set_sessions(sessions);

    // Fills in the time that the three imprint entries share, so that only the value and the guid
    // differ between calls.
    auto imprintValue = [](const char* value, const char* guid) {
        ImprintValue v;
        v.__set_value(value);
        v.__set_ts(1401100000000);
        v.__set_guid(guid);
        return v;
    };
    Imprint imprint;
    imprint.__set_property({{"codex", imprintValue("1", "c1f0a2b3")},
                            {"report_policy", imprintValue("6", "c1f0a2b4")},
                            {"report_interval", imprintValue("90", "c1f0a2b5")}});
    imprint.__set_version(7);
    imprint.__set_checksum("9d3e");
    entry.__set_imprint(imprint);

    // Both snapshots share the activation time and version 1; only the identity differs.
    auto snapshot = [](const char* identity) {
        IdSnapshot s;
        s.__set_identity(identity);
        s.__set_ts(facts::kActivated);
        s.__set_version(1);
        return s;
    };
    IdTracking tracking;
    tracking.__set_snapshots({{"idfa", snapshot(facts::kIdfa)}, {"idfv", snapshot(facts::kDeviceId)}});
    IdJournal journal;
    journal.__set_domain("idfa");
    journal.__set_old_id("");
    journal.__set_new_id(facts::kIdfa);
    journal.__set_ts(facts::kActivated);
    tracking.__set_journals({journal});
    tracking.__set_checksum("a7c2");
    entry.__set_id_tracking(tracking);
    ActiveUser user;
    user.__set_provider("phone");
    user.__set_puid("u-20931");
    entry.__set_active_user(user);
    Latent latent;
    latent.__set_latency(30);
    latent.__set_interval(600);
    ControlPolicy policy;
    policy.__set_latent(latent);
    entry.__set_control_policy(policy);
    return entry;
}

// ---- What a decode read: sessions, events and errors, to be checked.

size_t tally(const analytics::TLTUALogEntry& entry) {
    // The accessors give something that can be null, so a missing list counts as zero and the
    // mismatch shows in the total instead of as a crash.
    size_t n = entry.sessions() ? entry.sessions()->size() : 0;
    if (entry.instant_msgs()) {
        for (const auto& message : *entry.instant_msgs()) {
            if (message->events()) n += message->events()->size();
            if (message->errors()) n += message->errors()->size();
        }
    }
    return n;
}

size_t tally(const tally_records::UALogEntry& entry) {
    // No null tests are needed here: the lists are plain vector members, empty when the field was
    // not read.
    size_t n = entry.sessions.size();
    for (const auto& message : entry.instant_msgs) n += message.events.size() + message.errors.size();
    return n;
}

// With the present constants this is 5 + 200 + 7 = 212, the answer each decode has to give.
size_t expectedTally() { return plan().sessions.size() + plan().events + plan().errors; }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "analytics_records_bench: %s\n", what.c_str());
    std::abort();
}

// ---- The two sides, as their users write them.

const std::shared_ptr<analytics::TLTUALogEntry>& recordsEntry() {
    // The static pointer keeps the tree alive until the process ends, so encodeRecords can hold a
    // plain reference to the entry.
    static const auto entry = buildRecords(plan());
    return entry;
}

const tally_records::UALogEntry& generatedEntry() {
    static const auto entry = buildGenerated(plan());
    return entry;
}

// Writes the generated entry into a buffer kept between calls.
class GeneratedWriter {
public:
    // The protocol works on the same buffer that the class keeps, so what it writes can be
    // measured and copied through buffer_. Members are initialized in the order of their
    // declaration, hence buffer_ has to stay declared before protocol_.
    GeneratedWriter() : buffer_(std::make_shared<TMemoryBuffer>()), protocol_(buffer_) {}
    // Returns the size of the encoding. The reset drops the previous entry but keeps the memory,
    // so once the buffer has grown to fit, further calls need not enlarge it. Nothing is read from
    // it, so all the bytes available are those just written.
    uint32_t write(const tally_records::UALogEntry& entry) {
        buffer_->resetBuffer();
        entry.write(&protocol_);
        return buffer_->available_read();
    }
    // Copies the bytes of the last write() without consuming them. The copying is kept out of
    // write(), so the timed loop does not pay for it.
    platform::Data bytes() const {
        const std::string s = buffer_->getBufferAsString();
        return platform::Data(s.begin(), s.end());
    }

private:
    std::shared_ptr<TMemoryBuffer> buffer_;
    TBinaryProtocolT<TMemoryBuffer> protocol_;
};

// Reads generated entries from the same bytes through a buffer kept between calls.
class GeneratedReader {
public:
    // Keeps a reference and not a copy, so the bytes must outlive the reader. encodedEntry()
    // returns a static, which satisfies this for the benchmark.
    explicit GeneratedReader(const platform::Data& bytes)
        : bytes_(bytes), buffer_(std::make_shared<TMemoryBuffer>()), protocol_(buffer_) {}
    void read(tally_records::UALogEntry& entry) {
        // Needed before every read, since reading moves the buffer's position to the end. OBSERVE
        // makes the buffer look at the caller's memory without copying or owning it; the cast only
        // satisfies the parameter type, as reading does not write to the bytes.
        buffer_->resetBuffer(const_cast<uint8_t*>(bytes_.data()), uint32_t(bytes_.size()), TMemoryBuffer::OBSERVE);
        // Thrift reports malformed input by throwing, where TLTDecode answers false. Nothing here
        // catches it.
        entry.read(&protocol_);
        // Ends the message, as a service's processor does: the transport
        // counts what it read towards its message size limit until then,
        // across resets of the buffer.
        buffer_->readEnd();
    }

private:
    const platform::Data& bytes_;
    std::shared_ptr<TMemoryBuffer> buffer_;
    TBinaryProtocolT<TMemoryBuffer> protocol_;
};

// The encoded log entry, after checking that both sides agree on it and read
// it back to the same bytes.
const platform::Data& encodedEntry() {
    // Runs once, on the first call, and each benchmark asks for the bytes before its loop starts,
    // so the cost of the checks stays out of the timings. Any disagreement aborts the process, so
    // no benchmark gets bytes that only one side accepts.
    static const platform::Data bytes = [] {
        const platform::Data ours = analytics::TLTEncode(*recordsEntry());
        GeneratedWriter writer;
        writer.write(generatedEntry());
        const platform::Data theirs = writer.bytes();
        // Compared before anything is decoded, because the later steps feed these same bytes to
        // both readers. The sizes in the message help tell a missing field from a differing value
        // of equal length.
        if (ours != theirs)
            fail("the records and the generated code encode the log entry differently (" +
                 std::to_string(ours.size()) + " and " + std::to_string(theirs.size()) + " bytes)");
        analytics::TLTUALogEntry decoded;
        platform::Error error;
        if (!analytics::TLTDecode(decoded, ours, &error)) fail("the records refuse their own log entry");
        // Encoding again catches a field that the reader skipped or changed, which the counts
        // checked next would not notice.
        if (analytics::TLTEncode(decoded) != ours) fail("the records read the log entry back otherwise");
        if (tally(decoded) != expectedTally()) fail("the records read other counts back");
        tally_records::UALogEntry generated;
        GeneratedReader(ours).read(generated);
        if (!(generated == generatedEntry())) fail("the generated code reads the log entry back otherwise");
        // Reuses the writer, which discards its first output; that is fine because theirs was
        // copied out above.
        writer.write(generated);
        if (writer.bytes() != ours) fail("the generated code writes the log entry back otherwise");
        return ours;
    }();
    return bytes;
}

// Shared by the four cases. The expected value is the answer each operation should give: the
// encoded size when encoding, the tally when decoding. The size in bytes is passed on in both
// cases.
void measure(benchmark::State& state, size_t expected, const std::function<size_t()>& op) {
    const size_t bytes = encodedEntry().size();
    bench::measureCounted(state, bytes, expected, op, [&](bench::ProcessMeter& meter) {
        meter.report(state);
        // A plain counter, reported as it stands and not divided by time or iterations.
        state.counters["bytes"] = double(bytes);
    });
}

void encodeRecords(benchmark::State& state) {
    const analytics::TLTUALogEntry& entry = *recordsEntry();
    // Each call makes its result and frees it again, so both the allocation and the release fall
    // within the timed operation.
    measure(state, encodedEntry().size(), [&] { return analytics::TLTEncode(entry).size(); });
}

void encodeGenerated(benchmark::State& state) {
    const tally_records::UALogEntry& entry = generatedEntry();
    // Lives outside the operation, so its buffer is reused by all iterations; made inside, each
    // call would pay for growing it again.
    GeneratedWriter writer;
    measure(state, encodedEntry().size(), [&] { return size_t(writer.write(entry)); });
}

void decodeRecords(benchmark::State& state) {
    const platform::Data& bytes = encodedEntry();
    measure(state, expectedTally(), [&] {
        // A new entry per call, so that building and destroying the tree is timed and no field is
        // left over from the previous decode.
        analytics::TLTUALogEntry entry;
        if (!analytics::TLTDecode(entry, bytes)) fail("the records refused the log entry");
        return tally(entry);
    });
}

void decodeGenerated(benchmark::State& state) {
    GeneratedReader reader(encodedEntry());
    measure(state, expectedTally(), [&] {
        // Fresh each time for the same reason as in decodeRecords, while the reader and its buffer
        // are kept.
        tally_records::UALogEntry entry;
        reader.read(entry);
        return tally(entry);
    });
}

void registerBenchmarks() {
    // The names matter beyond display: main pairs the results by the suffixes _TLT and _Generated,
    // so the two sides of a comparison need the same text before the suffix.
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } cases[] = {{"Encode_TLT", encodeRecords},
                 {"Encode_Generated", encodeGenerated},
                 {"Decode_TLT", decodeRecords},
                 {"Decode_Generated", decodeGenerated}};
    for (const auto& c : cases)
        benchmark::RegisterBenchmark(c.name, c.run)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the run, which can only pick up benchmarks that are already registered.
    registerBenchmarks();
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 10,
                                 .heading = "records / generated",
                                 .pairs = bench::pairsBySuffix("_TLT", "_Generated"),
                                 .beforeRun = [] {
                                     // Asking for the size here also makes the first call to
                                     // encodedEntry, which builds both entries and runs the
                                     // checks.
                                     benchmark::AddCustomContext("bytes_LogEntry",
                                                                 std::to_string(encodedEntry().size()));
                                 }});
}
