// The session and message records: their fields against byte tables written
// by hand, decoding of the message lists, validation, the text form, and
// keyed coding of a whole log entry.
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

// One row of the table: a label for failure messages, a function that builds the record, and the
// bytes expected from it.
struct SessionEncodingCase {
    const char* name;
    // Returns the base type, so that rows with different record classes fit into one table.
    std::function<std::shared_ptr<TLTBase>()> make;
    platform::Data bytes;
};

// Encodes each row's record and compares it with bytes written by hand. A field starts with its
// type byte and a two-byte id, and a single 0x00 closes a record; lists add an element type and a
// four-byte count. Since the expected side does not come from the encoder, an error made alike in
// writing and reading would still be caught.
TEST(TLTSessionRecordsTest, RecordsEncodeToTheHandWrittenBytes) {
    const std::vector<SessionEncodingCase> cases = {
        {"a session with a set empty page list", [] {
             auto s = std::make_shared<TLTSession>();
             // Set but empty, so the list is still written: header 0f 00 05, element type 0c and a
             // count of 0. The session's unset fields leave no bytes at all.
             s->setPages(TLTList<TLTPage>{});
             return s;
         },
         wire({0x0f, 0x00, 0x05, 0x0c, 0, 0, 0, 0, 0x00})},
        {"a property value with both values", [] {
             return std::make_shared<TLTPropertyValue>(kTLTAllFields, std::string("a"), 7);
         },
         wire({0x0b, 0x00, 0x01, "a", 0x0a, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 7, 0x00})},
        {"a property value with neither", [] { return std::make_shared<TLTPropertyValue>(); }, wire({0x00})},
        {"a whole session", [] {
             // The arguments after the tag fill fields 1 to 7 in id order. The doubles go out as
             // their eight IEEE bytes, high byte first: 1.5 starts with 3f f8 and -2.25 with c0
             // 02, and the rest are zero.
             auto s = std::make_shared<TLTSession>(kTLTAllFields, std::string("S"), 1, 2, 3,
                                                   TLTList<TLTPage>{std::make_shared<TLTPage>(kTLTAllFields, std::string("P"), 4)},
                                                   TLTList<TLTLocation>{std::make_shared<TLTLocation>(kTLTAllFields, 1.5, -2.25, 5)},
                                                   std::make_shared<TLTTraffic>(kTLTAllFields, 6, 7));
             return s;
         },
         wire({0x0b, 0x00, 0x01, "S",
               0x0a, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 1,
               0x0a, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 2,
               0x0a, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 3,
               0x0f, 0x00, 0x05, 0x0c, 0, 0, 0, 1,
               0x0b, 0x00, 0x01, "P", 0x0a, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 4, 0x00,
               0x0f, 0x00, 0x06, 0x0c, 0, 0, 0, 1,
               0x04, 0x00, 0x01, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0,
               0x04, 0x00, 0x02, 0xc0, 0x02, 0, 0, 0, 0, 0, 0,
               0x0a, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 5, 0x00,
               0x0c, 0x00, 0x07, 0x08, 0x00, 0x01, 0, 0, 0, 6, 0x08, 0x00, 0x02, 0, 0, 0, 7, 0x00,
               0x00})},
        {"an event as a plain event is filled", [] {
             // No duration is set here, so the expected bytes go from field 2 straight to field 4.
             auto e = std::make_shared<TLTEvent>();
             e->setName("buy");
             auto label = std::make_shared<TLTPropertyValue>();
             // An empty text that is set is written as a header with a length of 0, not skipped.
             label->setString_value("");
             // The map's header is followed by its key type 0b, its value type 0c and a count of
             // 1; then come the key text and the value record with its own closing 0x00.
             e->setProperties(TLTMap<TLTPropertyValue>{{"buy", label}});
             e->setAcc(1);
             e->setTs(8);
             return e;
         },
         wire({0x0b, 0x00, 0x01, "buy",
               0x0d, 0x00, 0x02, 0x0b, 0x0c, 0, 0, 0, 1, "buy", 0x0b, 0x00, 0x01, "", 0x00,
               0x08, 0x00, 0x04, 0, 0, 0, 1,
               0x0a, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 8, 0x00})},
        {"an event with a duration", [] {
             auto e = std::make_shared<TLTEvent>();
             // -1 in 64 bits is eight ff bytes. The event has no name, which validate() would
             // report, yet it encodes: the encoder does not ask for required fields.
             e->setDuration(-1);
             return e;
         },
         wire({0x0a, 0x00, 0x03, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00})},
        {"an error", [] { return std::make_shared<TLTError>(kTLTAllFields, 9, std::string("boom"), 3); },
         wire({0x0a, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 9, 0x0b, 0x00, 0x02, "boom", 0x08, 0x00, 0x03, 0, 0, 0, 3, 0x00})},
        {"an instant message", [] {
             auto m = std::make_shared<TLTInstantMsg>();
             m->setId("S");
             auto error = std::make_shared<TLTError>();
             error->setTs(1);
             m->setErrors(TLTList<TLTError>{error});
             // An event without fields shrinks to its closing 0x00, so this list is a header, a
             // count of 1 and one zero byte.
             m->setEvents(TLTList<TLTEvent>{std::make_shared<TLTEvent>()});
             // Setting no value writes nothing: field 4 is missing from the bytes, where a set
             // empty list would have appeared with a count of 0.
             m->setGame_events(std::nullopt);
             return m;
         },
         wire({0x0b, 0x00, 0x01, "S",
               0x0f, 0x00, 0x02, 0x0c, 0, 0, 0, 1, 0x0a, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0x00,
               0x0f, 0x00, 0x03, 0x0c, 0, 0, 0, 1, 0x00,
               0x00})},
        {"a log entry's message and session lists", [] {
             auto entry = std::make_shared<TLTUALogEntry>();
             entry->setInstant_msgs(TLTList<TLTInstantMsg>{std::make_shared<TLTInstantMsg>()});
             // The bytes end in three zeros: one closes each of the two empty sessions and the
             // last closes the log entry.
             entry->setSessions(TLTList<TLTSession>{std::make_shared<TLTSession>(), std::make_shared<TLTSession>()});
             return entry;
         },
         wire({0x0f, 0x00, 0x06, 0x0c, 0, 0, 0, 1, 0x00, 0x0f, 0x00, 0x07, 0x0c, 0, 0, 0, 2, 0x00, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are compared as hex text, so a failure shows the differing bytes in readable
        // form.
        EXPECT_EQ(hex(TLTEncode(*c.make())), hex(c.bytes));
    }
}

// Decodes bytes written by hand, so the check does not lean on the encoder. Field 4 stands before
// field 2 in the message, which shows that the order of fields does not matter to the reader.
TEST(TLTSessionRecordsTest, InstantMessageReadsItsListsAsTheirRecords) {
    // Field 4 holds events: game_events is filled though the SDK never writes it.
    const auto message = TLTDecoded<TLTInstantMsg>(wire({
        0x0f, 0x00, 0x04, 0x0c, 0, 0, 0, 1, 0x0b, 0x00, 0x01, "level", 0x0a, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 2, 0x00,
        0x0f, 0x00, 0x02, 0x08, 0, 0, 0, 1, 0x0b, 0x00, 0x02, "e", 0x00,  // element type not looked at
        0x00}));
    // The checks from here to the list size must stop the test on failure, because the lines after
    // them dereference the message, its list and its first element.
    ASSERT_NE(message, nullptr);
    ASSERT_TRUE(message->game_events());
    ASSERT_EQ(message->game_events()->size(), 1u);
    EXPECT_EQ((*message->game_events())[0]->name(), "level");
    EXPECT_EQ((*message->game_events())[0]->ts(), 2);
    // Field 3 is missing from the bytes, so events must stay unset while its neighbours are
    // filled.
    EXPECT_FALSE(message->eventsIsSet());
    ASSERT_TRUE(message->errors());
    EXPECT_EQ((*message->errors())[0]->context(), "e");

    // A map with two entries whose values carry different fields: "n" has just field 2, the number
    // 5, and "s" has just field 1, the text "t".
    const auto event = TLTDecoded<TLTEvent>(wire({
        0x0d, 0x00, 0x02, 0x0b, 0x0c, 0, 0, 0, 2,
        "n", 0x0a, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 5, 0x00,
        "s", 0x0b, 0x00, 0x01, "t", 0x00,
        0x00}));
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->properties()->size(), 2u);
    EXPECT_EQ(event->properties()->at("n")->long_value(), 5);
    // A field missing from the bytes must read as unset, not as an empty text.
    EXPECT_FALSE(event->properties()->at("n")->string_valueIsSet());
    EXPECT_EQ(event->properties()->at("s")->string_value(), "t");
}

// Validation goes through the required fields in order and stops at the first unset one. A session
// with an id and a start lacks both its end time and its duration, and the exception names
// end_time.
TEST(TLTSessionRecordsTest, ValidateNamesTheFirstUnsetRequiredField) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<TLTBase>()> make;
        // The field that the exception must name, or null when the record must pass.
        const char* missing;
    };
    const std::vector<Case> cases = {
        {"session", [] { return std::make_shared<TLTSession>(); }, "id"},
        {"session with id and start", [] {
             auto s = std::make_shared<TLTSession>();
             s->setId("S");
             s->setStart_time(1);
             return s;
         }, "end_time"},
        {"session without duration", [] {
             auto s = std::make_shared<TLTSession>();
             s->setId("S");
             s->setStart_time(1);
             s->setEnd_time(2);
             return s;
         }, "duration"},
        {"page", [] { return std::make_shared<TLTPage>(); }, "page_name"},
        {"page with name", [] { auto p = std::make_shared<TLTPage>(); p->setPage_name("P"); return p; }, "duration"},
        {"location", [] { return std::make_shared<TLTLocation>(); }, "lat"},
        {"location without ts", [] {
             auto l = std::make_shared<TLTLocation>();
             l->setLat(1);
             l->setLng(2);
             return l;
         }, "ts"},
        {"traffic", [] { auto t = std::make_shared<TLTTraffic>(); t->setUpload_traffic(1); return t; }, "download_traffic"},
        {"instant message", [] { return std::make_shared<TLTInstantMsg>(); }, "id"},
        {"instant message with id", [] { auto m = std::make_shared<TLTInstantMsg>(); m->setId("S"); return m; }, nullptr},
        {"event", [] { return std::make_shared<TLTEvent>(); }, "name"},
        {"event without properties", [] { auto e = std::make_shared<TLTEvent>(); e->setName("n"); return e; }, "properties"},
        {"event without ts", [] {
             auto e = std::make_shared<TLTEvent>();
             e->setName("n");
             // Passing no value still counts as set for validation: the row expects "ts" to be
             // missing, not "properties". The encoder, in contrast, writes nothing for such a
             // field.
             e->setProperties(std::nullopt);
             e->setDuration(1);
             e->setAcc(1);
             return e;
         }, "ts"},
        {"property value", [] { return std::make_shared<TLTPropertyValue>(); }, nullptr},
        {"error", [] { return std::make_shared<TLTError>(); }, "ts"},
        {"error with ts", [] { auto e = std::make_shared<TLTError>(); e->setTs(1); return e; }, "context"},
        {"error without source", [] { auto e = std::make_shared<TLTError>(); e->setTs(1); e->setContext(""); return e; }, nullptr},
    };
    // The last row passes with an empty context and no source, so an empty text satisfies a
    // required field.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tltest::expectValidation(*c.make(), c.missing);
    }
}

TEST(TLTSessionRecordsTest, TextFormShowsEveryFieldInIdOrder) {
    // The times and the duration stay unset and are expected to print as 0, so the text form does
    // not tell an unset number from a zero.
    auto session = std::make_shared<TLTSession>();
    session->setId("S1");
    session->setPages(TLTList<TLTPage>{std::make_shared<TLTPage>(kTLTAllFields, std::string("Home"), 3),
                                       std::make_shared<TLTPage>(kTLTAllFields, std::string("Cart"), 4)});
    // A set empty list prints as an opening bracket, a line end and a closing bracket, while the
    // traffic that was never set prints as (null).
    session->setLocations(TLTList<TLTLocation>{});
    auto event = std::make_shared<TLTEvent>();
    event->setName("buy");
    event->setProperties(TLTMap<TLTPropertyValue>{
        {"colour", std::make_shared<TLTPropertyValue>(kTLTAllFields, std::string("red"), 0)}});
    // Line ends inside texts take the indentation of the collection they stand in.
    auto lines = std::make_shared<TLTEvent>();
    // This event stands in the message's list, so the line end in its name is followed by the
    // list's four spaces.
    lines->setName("two\nlines");
    // The value's line end gets eight spaces, four from the map and four from the list around it.
    // The key's line end gets just the list's four.
    lines->setProperties(TLTMap<TLTPropertyValue>{
        {"k\ny", std::make_shared<TLTPropertyValue>(kTLTAllFields, std::string("v\nw"), 0)}});
    TLTInstantMsg message;
    // The message's own id stands in no collection, so its line end is printed without
    // indentation.
    message.setId("i\nd");
    message.setEvents(TLTList<TLTEvent>{lines});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {session->description(),
         "Session(id:\"S1\",start_time:0,end_time:0,duration:0,pages:(\n"
         "    Page(page_name:\"Home\",duration:3),\n"
         "    Page(page_name:\"Cart\",duration:4)\n"
         "),locations:(\n),traffic:(null))"},
        {TLTLocation(kTLTAllFields, 1.5, -2.25, 7).description(), "Location(lat:1.500000,lng:-2.250000,ts:7)"},
        {TLTTraffic().description(), "Traffic(upload_traffic:0,download_traffic:0)"},
        {event->description(),
         "Event(name:\"buy\",properties:{\n    colour = PropertyValue(string_value:\"red\",long_value:0);\n},"
         "duration:0,acc:0,ts:0)"},
        {TLTError(kTLTAllFields, 1, std::string("e"), 2).description(), "Error(ts:1,context:\"e\",source:2)"},
        {TLTInstantMsg().description(), "InstantMsg(id:\"(null)\",errors:(null),events:(null),game_events:(null))"},
        {message.description(),
         "InstantMsg(id:\"i\nd\",errors:(null),events:(\n"
         "    Event(name:\"two\n    lines\",properties:{\n"
         "        k\n    y = PropertyValue(string_value:\"v\n        w\",long_value:0);\n"
         "    },duration:0,acc:0,ts:0)\n"
         "),game_events:(null))"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// Archives a full entry, reads it back and compares the two by text and by bytes. Neither is
// enough alone: the text prints an unset number as 0, and the bytes leave out a field that was set
// without a value.
TEST(TLTSessionRecordsTest, KeyedCodingKeepsAWholeLogEntry) {
    const auto entry = tltest::sampleLogEntry();
    // Passed to both calls, so that whichever assertion fails can print the reason.
    platform::Error error;
    const auto data = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(entry), true, &error);
    // Must stop the test on failure, since the archive is dereferenced in the next statement.
    ASSERT_TRUE(data) << error.localizedDescription();
    const auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<TLTUALogEntry>(*data, &error);
    ASSERT_NE(back, nullptr) << error.localizedDescription();
    EXPECT_EQ(back->description(), entry->description());
    EXPECT_EQ(hex(TLTEncode(*back)), hex(TLTEncode(*entry)));
    // Set fields without a value come back set and empty; unset ones unset.
    const auto& session = (*back->sessions())[0];
    EXPECT_TRUE(session->locationsIsSet());
    EXPECT_TRUE(session->traffic() != nullptr);
    EXPECT_EQ((*(*back->instant_msgs())[0]->errors())[0]->source(), 4);
    // The second sample session got nothing but an id, so its start time must not come back as a
    // set 0.
    EXPECT_FALSE((*back->sessions())[1]->start_timeIsSet());
}

// Takes the sample through encode, decode and encode. A field lost or changed in reading would
// alter the second set of bytes.
TEST(TLTSessionRecordsTest, WholeLogEntryEncodesDecodesAndEncodesToTheSameBytes) {
    const auto entry = tltest::sampleLogEntry();
    const platform::Data bytes = TLTEncode(*entry);
    const auto decoded = TLTDecoded<TLTUALogEntry>(bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(hex(TLTEncode(*decoded)), hex(bytes));
    // Compares the text after one trip with the text after two, so it checks that decoding has
    // settled, not that it equals the sample's own text.
    EXPECT_EQ(decoded->description(), TLTDecoded<TLTUALogEntry>(TLTEncode(*decoded))->description());
}

}  // namespace
