// The wire records' family rules and the top of the record tree: encoding
// against byte tables written by hand, decoding (unknown ids, wrong types,
// repeated keys, short input), keyed coding, validation and the text form.
#include "analytics/records/TLTRecords.h"

#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/internal/TallyApp.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "tests/analytics/TLTRecordsTestSupport.h"

using namespace analytics;
using tltest::hex;
using tltest::wire;

namespace {

// Calls all three setters, so each field is marked set even when value is nullopt. Validation
// looks at that mark, while the encoder also needs a value to write.
std::shared_ptr<TLTImprintValue> recordImprintValue(std::optional<std::string> value, int64_t ts, std::string guid) {
    auto v = std::make_shared<TLTImprintValue>();
    v->setValue(std::move(value));
    v->setTs(ts);
    v->setGuid(std::move(guid));
    return v;
}

// Builds a fresh tree on each call, so a test may change its copy, as the one with the 300 KiB
// message does, without disturbing the others. The bytes it must encode to are spelled out in the
// "a whole response" case.
std::shared_ptr<TLTResponse> fullResponse() {
    auto imprint = std::make_shared<TLTImprint>();
    imprint->setProperty(TLTMap<TLTImprintValue>{{"codex", recordImprintValue("1", 2, "g")}});
    imprint->setVersion(3);
    imprint->setChecksum("c");
    return std::make_shared<TLTResponse>(kTLTAllFields, 1, std::string("ok"), imprint);
}

// A log entry with an imprint and a control policy.
std::shared_ptr<TLTUALogEntry> smallLogEntry() {
    auto entry = std::make_shared<TLTUALogEntry>();
    entry->setImprint(fullResponse()->imprint());
    auto policy = std::make_shared<TLTControlPolicy>();
    // The interval is negative so that the round trips also carry an i64 whose upper bytes are
    // 0xff rather than zero.
    policy->setLatent(std::make_shared<TLTLatent>(kTLTAllFields, 1, -2));
    entry->setControl_policy(policy);
    return entry;
}

// A record's encoding and the bytes the binary protocol's layout gives it.
struct EncodingCase {
    const char* name;
    // Returns the base type so that records of different classes fit in one table; encoding goes
    // through TLTBase.
    std::function<std::shared_ptr<TLTBase>()> make;
    platform::Data bytes;
};

// In the byte tables a field is its type byte, a two-byte id and the value, high byte first: 08 is
// i32, 0a i64, 0b string, 0c struct, 0d map and 0f list, and 00 ends a struct. A quoted text in
// wire() stands for its four-byte length and its bytes. So 08 00 01 00 00 00 01 00 reads as an
// i32, id 1, value 1, stop.
TEST(TLTRecordsTest, RecordsEncodeToTheHandWrittenBytes) {
    const std::vector<EncodingCase> cases = {
        {"an empty record is the field stop alone", [] { return std::make_shared<TLTUALogEntry>(); }, wire({0x00})},
        {"response code 1", [] {
             auto r = std::make_shared<TLTResponse>();
             r->setResp_code(1);
             return r;
         },
         wire({0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00})},
        {"a text set to nothing stays off the wire", [] {
             auto r = std::make_shared<TLTResponse>();
             // Both fields are now marked set but hold nothing. The binary layout has no form for
             // null, so the encoder must look at the value as well as the mark, and just the stop
             // byte is left.
             r->setMsg(std::nullopt);
             r->setImprint(nullptr);
             return r;
         },
         wire({0x00})},
        {"an empty text is written", [] {
             auto r = std::make_shared<TLTResponse>();
             // An empty text is a value, unlike nullopt: the header goes out, followed by a length
             // of zero.
             r->setMsg("");
             return r;
         },
         wire({0x0b, 0x00, 0x02, "", 0x00})},
        {"an unset number keeps its value but stays off the wire", [] {
             auto l = std::make_shared<TLTLatent>(kTLTAllFields, 30, 5);
             // The latency still holds 30 after this, so the encoder has to go by the set mark and
             // not by the value. Only field 2, the interval of 5, is written.
             l->unsetLatency();
             return l;
         },
         wire({0x0a, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00})},
        {"a set empty map is written with its header", [] {
             auto i = std::make_shared<TLTImprint>();
             // The header after the field id gives key type 0b (string), value type 0c (struct)
             // and a count of 0. Leaving it out would make an empty map look absent to the reader.
             i->setProperty(TLTMap<TLTImprintValue>{});
             return i;
         },
         wire({0x0d, 0x00, 0x01, 0x0b, 0x0c, 0, 0, 0, 0, 0x00})},
        {"a control policy with its latent", [] {
             auto p = std::make_shared<TLTControlPolicy>();
             p->setLatent(std::make_shared<TLTLatent>(kTLTAllFields, 30, 60));
             return p;
         },
         wire({0x0c, 0x00, 0x01,                                  // latent
               0x08, 0x00, 0x01, 0, 0, 0, 0x1e,                   //   latency 30
               0x0a, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x3c,       //   interval 60
               0x00, 0x00})},
        {"a whole response", [] { return fullResponse(); },
         wire({0x08, 0x00, 0x01, 0, 0, 0, 0x01,                   // resp_code 1
               0x0b, 0x00, 0x02, "ok",                            // msg
               0x0c, 0x00, 0x03,                                  // imprint
               0x0d, 0x00, 0x01, 0x0b, 0x0c, 0, 0, 0, 0x01,       //   property, one entry
               "codex",                                           //     key
               0x0b, 0x00, 0x01, "1",                             //     value
               0x0a, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x02,       //     ts 2
               0x0b, 0x00, 0x03, "g",                             //     guid
               0x00,                                              //   end of the value
               0x08, 0x00, 0x02, 0, 0, 0, 0x03,                   //   version 3
               0x0b, 0x00, 0x03, "c",                             //   checksum
               0x00,                                              // end of the imprint
               0x00})},
        {"a log entry with a set empty session list", [] {
             auto e = std::make_shared<TLTUALogEntry>();
             // As with the map, the empty list keeps its header: element type 0c and a count of 0.
             // The null client_stats on the next line adds no bytes.
             e->setSessions(TLTList<TLTSession>{});
             e->setClient_stats(nullptr);
             return e;
         },
         wire({0x0f, 0x00, 0x07, 0x0c, 0, 0, 0, 0, 0x00})},
        {"a log entry's imprint and control policy", [] {
             auto e = std::make_shared<TLTUALogEntry>();
             // Set before the imprint but written after it: fields go out in id order, 8 and then
             // 0x0b, whatever the order of the setter calls. An empty policy is still an object,
             // so it takes a header and its own stop byte, unlike a null one.
             e->setControl_policy(std::make_shared<TLTControlPolicy>());
             auto imprint = std::make_shared<TLTImprint>();
             imprint->setVersion(7);
             e->setImprint(imprint);
             return e;
         },
         wire({0x0c, 0x00, 0x08, 0x08, 0x00, 0x02, 0, 0, 0, 0x07, 0x00,  // imprint
               0x0c, 0x00, 0x0b, 0x00,                                     // control_policy
               0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = c.make();
        EXPECT_EQ(hex(TLTEncode(*record)), hex(c.bytes));
    }
}

// Numbers and objects differ when unset: a number loses its mark but keeps its value, while a text
// is also emptied. Setting an object to null is a third state, marked set with nothing in it,
// which validation accepts and the wire leaves out.
TEST(TLTRecordsTest, UnsetNumberKeepsItsValueAndUnsetObjectIsEmptied) {
    TLTLatent latent;
    latent.setLatency(30);
    latent.unsetLatency();
    EXPECT_FALSE(latent.latencyIsSet());
    EXPECT_EQ(latent.latency(), 30);

    TLTResponse response;
    response.setMsg("hello");
    response.unsetMsg();
    EXPECT_FALSE(response.msgIsSet());
    EXPECT_EQ(response.msg(), std::nullopt);

    TLTResponse nothing;
    nothing.setImprint(nullptr);
    EXPECT_TRUE(nothing.imprintIsSet());
}

// Passing null still marks a field as set. In the bytes just resp_code appears, with its value of
// 0, because a set zero is written while a set null is not.
TEST(TLTRecordsTest, AllFieldsConstructorSetsEveryFieldAbsentObjectsIncluded) {
    const TLTResponse r(kTLTAllFields, 0, std::nullopt, nullptr);
    EXPECT_TRUE(r.resp_codeIsSet());
    EXPECT_TRUE(r.msgIsSet());
    EXPECT_TRUE(r.imprintIsSet());
    EXPECT_EQ(hex(TLTEncode(r)), hex(wire({0x08, 0x00, 0x01, 0, 0, 0, 0, 0x00})));
}

// Decoding the hand-written bytes: what comes out and what is skipped.
TEST(TLTRecordsTest, DecodingTakesKnownFieldsAndSkipsTheRest) {
    // A response whose field 1 arrives as a string.
    auto response = TLTDecoded<TLTResponse>(wire({0x0b, 0x00, 0x01, "x", 0x08, 0x00, 0x02, 0, 0, 0, 1, 0x00}));
    // Both fields carry known ids with the wrong type. The reader must skip by the type on the
    // wire, four length bytes and one character for the first, four bytes for the second, or it
    // would miss the stop byte that follows.
    ASSERT_NE(response, nullptr);
    EXPECT_FALSE(response->resp_codeIsSet());
    EXPECT_EQ(response->resp_code(), 0);
    EXPECT_FALSE(response->msgIsSet());  // field 2 as an i32 is skipped too

    // A full response.
    response = TLTDecoded<TLTResponse>(TLTEncode(*fullResponse()));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->resp_code(), 1);
    EXPECT_EQ(response->msg(), "ok");
    ASSERT_NE(response->imprint(), nullptr);
    EXPECT_EQ(response->imprint()->version(), 3);
    // The assertion comes before the dereference below, since an absent map would make that
    // undefined; at() then throws if the key is missing.
    ASSERT_TRUE(response->imprint()->property());
    const auto& codex = response->imprint()->property()->at("codex");
    EXPECT_EQ(codex->value(), "1");
    EXPECT_EQ(codex->ts(), 2);
    EXPECT_EQ(codex->guid(), "g");
}

// The header announces two entries but the map ends with one. The second record replaces the first
// instead of being merged into it, so the ts of 1 read for the first "k" must not show up beside
// the guid of the second.
TEST(TLTRecordsTest, RepeatedMapKeyKeepsTheLaterRecordWhole) {
    const auto imprint = TLTDecoded<TLTImprint>(wire({
        0x0d, 0x00, 0x01, 0x0b, 0x0c, 0, 0, 0, 0x02,           // property, two entries
        "k", 0x0a, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00,  // k: ts 1
        "k", 0x0b, 0x00, 0x03, "x", 0x00,                        // k: guid "x"
        0x00}));
    ASSERT_NE(imprint, nullptr);
    ASSERT_EQ(imprint->property()->size(), 1u);
    const auto& value = imprint->property()->at("k");
    EXPECT_EQ(value->guid(), "x");
    EXPECT_FALSE(value->tsIsSet());
}

// Puts the extra field between two known ones. If skipping took one byte too many or too few, the
// control policy after it would be misread. Id 0x0c is one past the entry's last id, 0x0b. The
// final case instead sends 0x0b as an i32, which must be skipped without spoiling the real control
// policy that follows.
TEST(TLTRecordsTest, LogEntryWithAnExtraFieldOfAnyTypeDecodesTheKnownOnes) {
    const std::vector<std::pair<const char*, platform::Data>> extras = {
        {"bool", wire({0x02, 0x00, 0x0c, 0x01})},
        {"double", wire({0x04, 0x00, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"i32", wire({0x08, 0x00, 0x0c, 0, 0, 0, 9})},
        {"i64", wire({0x0a, 0x00, 0x0c, 0, 0, 0, 0, 0, 0, 0, 9})},
        {"string", wire({0x0b, 0x00, 0x0c, "extra"})},
        {"struct", wire({0x0c, 0x00, 0x0c, 0x08, 0x00, 0x01, 0, 0, 0, 1, 0x00})},
        {"map", wire({0x0d, 0x00, 0x0c, 0x0b, 0x08, 0, 0, 0, 1, "k", 0, 0, 0, 1})},
        {"list", wire({0x0f, 0x00, 0x0c, 0x08, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2})},
        {"a known id with the wrong type", wire({0x08, 0x00, 0x0b, 0, 0, 0, 9})},
    };
    const platform::Data first = wire({0x0c, 0x00, 0x01, 0x08, 0x00, 0x01, 0, 0, 0, 0x04, 0x00});  // client_stats
    const platform::Data last = wire({0x0c, 0x00, 0x0b, 0x00, 0x00});  // control_policy, stop
    for (const auto& [name, extra] : extras) {
        SCOPED_TRACE(name);
        platform::Data bytes = first;
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        bytes.insert(bytes.end(), last.begin(), last.end());
        const auto entry = TLTDecoded<TLTUALogEntry>(bytes);
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->client_stats(), nullptr);
        EXPECT_EQ(entry->client_stats()->successful_requests(), 4);
        EXPECT_TRUE(entry->control_policyIsSet());
        EXPECT_NE(entry->control_policy(), nullptr);
    }
}

TEST(TLTRecordsTest, ShortInputFailsAndKeepsWhatWasRead) {
    std::vector<std::string> lines;
    // The sink copies each line into a string, as a string_view need not outlive the call. It
    // holds a reference to the local vector, so it has to be removed before this test returns.
    platform::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
    TallyApp::setLogEnabled(true);
    TLTResponse response;
    platform::Error error;
    // The code arrives complete; the message then announces 9 bytes and one follows. Decoding into
    // an existing record, rather than through TLTDecoded, lets the test see which fields were
    // filled before the failure.
    EXPECT_FALSE(TLTDecode(response, wire({0x08, 0x00, 0x01, 0, 0, 0, 1, 0x0b, 0x00, 0x02, 0, 0, 0, 9, 'a'}), &error));
    // Logging and the sink are put back before the first assertion, because a failing ASSERT
    // returns at once and would leave the sink pointing at a dead vector.
    TallyApp::setLogEnabled(false);
    platform::setLogSink(nullptr);
    EXPECT_EQ(error.domain, kTLTErrorDomain);
    EXPECT_TRUE(response.resp_codeIsSet());
    EXPECT_EQ(response.resp_code(), 1);
    EXPECT_FALSE(response.msgIsSet());
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // line is left open.
    EXPECT_EQ(lines[0].rfind("TLLOG: Exception occurred: ", 0), 0u) << lines[0];
}

// Comparing the second encoding with the first also catches a set mark that was lost or gained on
// the way, which comparing values alone could miss.
TEST(TLTRecordsTest, EncodeDecodeEncodeGivesTheSameBytes) {
    const auto entry = smallLogEntry();
    const platform::Data bytes = TLTEncode(*entry);
    const auto decoded = TLTDecoded<TLTUALogEntry>(bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(hex(TLTEncode(*decoded)), hex(bytes));
}

// TLTEncode writes through its own per-thread buffer: each encoding gives
// the bytes of write() through the protocol interface over a fresh buffer,
// whatever the thread encoded before (a large record, then a small one).
TEST(TLTRecordsTest, EveryEncodingStandsAloneOnEveryThread) {
    // The reference encoding: a new memory buffer and protocol on every call, so nothing from an
    // earlier record can be in it.
    auto viaProtocol = [](const TLTBase& record) {
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        apache::thrift::protocol::TBinaryProtocol protocol(buffer);
        record.write(&protocol);
        const std::string bytes = buffer->getBufferAsString();
        return platform::Data(bytes.begin(), bytes.end());
    };
    auto large = fullResponse();
    // The message makes this encoding over 300 KiB, against 19 bytes for the small latent: 7 for
    // the i32 field, 11 for the i64 and 1 for the stop. Bytes left in the buffer from the large
    // record would show up in the small one.
    large->setMsg(std::string(300 * 1024, 'x'));
    const auto small = std::make_shared<TLTLatent>(kTLTAllFields, 7, 8);
    // Runs three rounds so that a large record also follows a small one, and the buffer is reused
    // in both directions.
    auto encodeInTurn = [&] {
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(TLTEncode(*large), viaProtocol(*large));
            EXPECT_EQ(hex(TLTEncode(*small)), hex(viaProtocol(*small)));
            EXPECT_EQ(hex(TLTEncode(*fullResponse())), hex(viaProtocol(*fullResponse())));
        }
    };
    // Both threads encode the same two records at the same time, which works because encoding
    // takes them as const and the test changes neither while the threads run. The lambda captures
    // by reference, so the join must come before these locals go away.
    std::thread other(encodeInTurn);
    encodeInTurn();
    other.join();
}

// TLTDecode reads through the bounded reader's direct calls; read() through
// any protocol reads the same record.
TEST(TLTRecordsTest, BothReadRoadsReadTheSameRecord) {
    const auto entry = smallLogEntry();
    const platform::Data bytes = TLTEncode(*entry);

    const auto direct = TLTDecoded<TLTUALogEntry>(bytes);
    ASSERT_NE(direct, nullptr);
    // TMemoryBuffer built this way reads the caller's memory without copying or owning it, so
    // bytes must outlive the buffer. The constructor takes a non-const pointer, hence the cast;
    // this test just reads through it.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    apache::thrift::protocol::TBinaryProtocol protocol(buffer);
    TLTUALogEntry throughInterface;
    throughInterface.read(&protocol);
    // The description prints an unset number like a set one, so equal texts do not prove equal set
    // marks. The encoding compared on the next line does, since unset fields stay off the wire.
    EXPECT_EQ(throughInterface.description(), direct->description());
    EXPECT_EQ(hex(TLTEncode(throughInterface)), hex(bytes));
}

// Validation goes by the set marks, not by the values: a code of 0 or an object set to null
// satisfies it. Fields are checked in id order, so an imprint value with neither ts nor guid set
// is reported for ts.
TEST(TLTRecordsTest, ValidateNamesTheFirstUnsetRequiredField) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<TLTBase>()> make;
        const char* missing;  // nullptr: valid
    };
    const std::vector<Case> cases = {
        {"empty response", [] { return std::make_shared<TLTResponse>(); }, "resp_code"},
        {"response with its code", [] { auto r = std::make_shared<TLTResponse>(); r->setResp_code(0); return r; }, nullptr},
        {"latent without interval", [] { auto l = std::make_shared<TLTLatent>(); l->setLatency(1); return l; }, "interval"},
        {"imprint", [] { return std::make_shared<TLTImprint>(); }, "property"},
        {"imprint without checksum", [] {
             auto i = std::make_shared<TLTImprint>();
             // Set to nothing, property still counts as set. With the version set as well,
             // checksum is the first one missing.
             i->setProperty(std::nullopt);
             i->setVersion(1);
             return i;
         }, "checksum"},
        {"imprint value", [] { auto v = std::make_shared<TLTImprintValue>(); v->setValue("x"); return v; }, "ts"},
        {"control policy", [] { return std::make_shared<TLTControlPolicy>(); }, nullptr},
        {"log entry", [] { return std::make_shared<TLTUALogEntry>(); }, "client_stats"},
        {"log entry without misc info", [] {
             auto e = std::make_shared<TLTUALogEntry>();
             // Three null objects pass the check, so the name reported moves on from client_stats
             // to the next required field, misc_info.
             e->setClient_stats(nullptr);
             e->setApp_info(nullptr);
             e->setDevice_info(nullptr);
             return e;
         }, "misc_info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tltest::expectValidation(*c.make(), c.missing);
    }
}

// Unset fields are printed too, numbers with the value they hold. An absent text appears as
// "(null)" inside quotes, while an absent record, list or map appears as (null) without them. Map
// entries each take an indented line of the form key = value; between the braces.
TEST(TLTRecordsTest, TextFormShowsEveryFieldInIdOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {TLTLatent(kTLTAllFields, 30, 0).description(), "Latent(latency:30,interval:0)"},
        {TLTResponse().description(), "Response(resp_code:0,msg:\"(null)\",imprint:(null))"},
        {TLTResponse(kTLTAllFields, 1, std::string("ok"), nullptr).description(),
         "Response(resp_code:1,msg:\"ok\",imprint:(null))"},
        {TLTImprintValue(kTLTAllFields, std::nullopt, -5, "g").description(),
         "ImprintValue(value:\"(null)\",ts:-5,guid:\"g\")"},
        {fullResponse()->imprint()->description(),
         "Imprint(property:{\n    codex = ImprintValue(value:\"1\",ts:2,guid:\"g\");\n},version:3,checksum:\"c\")"},
        {TLTControlPolicy(kTLTAllFields, std::make_shared<TLTLatent>()).description(),
         "ControlPolicy(latent:Latent(latency:0,interval:0))"},
        {TLTUALogEntry().description(),
         "UALogEntry(client_stats:(null),app_info:(null),device_info:(null),misc_info:(null),activate_msg:(null),"
         "instant_msgs:(null),sessions:(null),imprint:(null),id_tracking:(null),active_user:(null),"
         "control_policy:(null))"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Unlike the wire, the archive can hold a field that is set to nothing. The message was never set
// and must come back unset, whereas the imprint must come back set and null.
TEST(TLTRecordsTest, KeyedCodingKeepsSetFieldsUnderTheirNames) {
    auto response = std::make_shared<TLTResponse>();
    response->setResp_code(1);
    response->setImprint(nullptr);  // set to nothing: still encoded
    platform::Error error;
    const auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(response), true, &error);
    ASSERT_TRUE(data) << error.localizedDescription();

    auto unarchiver = platform::KeyedUnarchiver::createForReadingFromData(*data);
    ASSERT_NE(unarchiver, nullptr);
    auto top = platform::KeyedUnarchiver::unarchivedObjectOfClass<TLTResponse>(*data, &error);
    ASSERT_NE(top, nullptr) << error.localizedDescription();
    EXPECT_TRUE(top->resp_codeIsSet());
    EXPECT_EQ(top->resp_code(), 1);
    EXPECT_FALSE(top->msgIsSet());
    EXPECT_TRUE(top->imprintIsSet());
    EXPECT_EQ(top->imprint(), nullptr);

    // A whole response, its map of records included.
    const auto full = fullResponse();
    const auto fullData = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(full), true, &error);
    ASSERT_TRUE(fullData) << error.localizedDescription();
    const auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<TLTResponse>(*fullData, &error);
    ASSERT_NE(back, nullptr) << error.localizedDescription();
    EXPECT_EQ(back->description(), full->description());
    // Equal descriptions leave the set marks open, so the wire bytes are compared as well.
    EXPECT_EQ(hex(TLTEncode(*back)), hex(TLTEncode(*full)));

    // An empty map of a set field stays an empty map.
    auto imprint = std::make_shared<TLTImprint>();
    imprint->setProperty(TLTMap<TLTImprintValue>{});
    const auto imprintData = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(imprint), true);
    ASSERT_TRUE(imprintData);
    const auto imprintBack = platform::KeyedUnarchiver::unarchivedObjectOfClass<TLTImprint>(*imprintData, &error);
    ASSERT_NE(imprintBack, nullptr) << error.localizedDescription();
    // Present and empty must not turn into absent: on the wire the first has a map header and the
    // second has nothing.
    ASSERT_TRUE(imprintBack->property());
    EXPECT_TRUE(imprintBack->property()->empty());
    // The version was never set, so decoding must not mark it as set with a default of 0.
    EXPECT_FALSE(imprintBack->versionIsSet());
}

}  // namespace
