// Records, their checks and limits, begin/end pairing and page timing.
#include <gtest/gtest.h>

#include "analytics/Tally.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyEvent.h"
#include "tests/analytics/TallyRecordingFixture.h"

using namespace analytics;
using analytics::testing::TallyRecordingTest;
using platform::Value;

namespace {

// Gives the cases an active session and direct access to the record lists of the shared instance.
// A case makes its calls, runs drain(), and only then reads events, ekv, pageItems or the maps of
// begins still waiting; read earlier, they could lack work not yet done. Loops over a table clear
// the lists they count, so a count belongs to one row alone.
class TallyEventTest : public TallyRecordingTest {
protected:
    void SetUp() override {
        TallyRecordingTest::SetUp();
        activeSession();
    }
    std::shared_ptr<TallyInternal> internal = TallyInternal::sharedInstance();

    // The cast is unchecked, so this holds only while the list contains nothing but TLANEvent
    // records. Use the reference before the list is cleared, since the record may go with it.
    const TLANEvent& event(size_t i) const { return static_cast<const TLANEvent&>(*internal->events.at(i)); }
    const TLANEkv& ekv(size_t i) const { return static_cast<const TLANEkv&>(*internal->ekv.at(i)); }
};

// Keys run "ka", "kb", "kc" and so on, in sorted order, so the first ten of ordinaryAttributes(12)
// are exactly ordinaryAttributes(10), which the limit cases rely on. Keep n at 26 or less, or the
// letters run out.
Value::Dictionary ordinaryAttributes(int n) {
    Value::Dictionary d;
    for (int i = 0; i < n; ++i) d["k" + std::string(1, char('a' + i))] = "v";
    return d;
}

// Each character takes three bytes in UTF-8, so chinese(43) is 129 bytes long. That tells a limit
// counted in bytes from one counted in characters.
std::string chinese(int characters) {
    std::string s;
    for (int i = 0; i < characters; ++i) s += "\xe4\xb8\xad";
    return s;
}

// The limit is 128 bytes, not characters: 42 three-byte characters (126) pass and 43 (129) do not.
// Too long an identifier is refused with a warning, while a blank, empty or missing one is refused
// silently.
TEST_F(TallyEventTest, EventIdentifierLimits) {
    const std::string warning = "TLLOG: (Warning) event_id (";
    const struct {
        const char* name;
        std::optional<std::string> id;
        bool recorded;
        bool warned;
    } cases[] = {
        {"128 bytes", std::string(128, 'e'), true, false},
        {"129 bytes", std::string(129, 'e'), false, true},
        {"42 three-byte characters (126 bytes)", chinese(42), true, false},
        {"43 three-byte characters (129 bytes)", chinese(43), false, true},
        {"blank", "   ", false, false},
        {"empty", "", false, false},
        {"missing", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        internal->events.clear();
        lines.clear();
        EXPECT_EQ(TallyEvent::validEventID(c.id), c.recorded) << c.name;
        // Counted before event() runs, so the figure covers validEventID() alone and not a second
        // check made while recording.
        EXPECT_EQ(countLines(warning), c.warned ? 1u : 0u) << c.name;
        TallyEvent::event(c.id);
        drain();
        EXPECT_EQ(internal->events.size(), c.recorded ? 1u : 0u) << c.name;
    }
}

TEST_F(TallyEventTest, CountedEventsKeepLabelCountAndDuration) {
    // Without a count acc is 1, and without a duration du is 0. An empty label is stored as no
    // label. Durations are in milliseconds and must stay below two hours: 7,199,999 is recorded,
    // 7,200,000 is dropped whole, not cut to the limit.
    const struct {
        const char* name;
        std::function<void()> call;
        bool recorded;
        std::optional<std::string> label;
        int64_t acc, du;
    } cases[] = {
        {"event", [] { Tally::event("e"); }, true, std::nullopt, 1, 0},
        {"label", [] { Tally::event("e", "red"); }, true, "red", 1, 0},
        {"empty label", [] { Tally::event("e", ""); }, true, std::nullopt, 1, 0},
        {"acc", [] { Tally::event("e", int64_t(7)); }, true, std::nullopt, 7, 0},
        {"label and acc", [] { Tally::event("e", "red", int64_t(3)); }, true, "red", 3, 0},
        {"7,199,999 ms", [] { Tally::eventDurations("e", 7199999); }, true, std::nullopt, 1, 7199999},
        {"7,200,000 ms", [] { Tally::eventDurations("e", 7200000); }, false, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        internal->events.clear();
        c.call();
        drain();
        // Must be an ASSERT: the lines below read event(0), which does not exist if nothing was
        // recorded.
        ASSERT_EQ(internal->events.size(), c.recorded ? 1u : 0u) << c.name;
        if (!c.recorded) continue;
        EXPECT_EQ(event(0).event_id, "e") << c.name;
        EXPECT_EQ(event(0).label, c.label) << c.name;
        EXPECT_EQ(event(0).acc, c.acc) << c.name;
        EXPECT_EQ(event(0).du, c.du) << c.name;
        // No call passes a session; the record picks up the current one by itself.
        EXPECT_EQ(event(0).session_id, "session-0") << c.name;
    }
}

// Ten ordinary attributes are kept, and "__ct__" comes on top of them: twelve and a counter leave
// eleven entries. Plain events drop numbers and cut keys at 128 and values at 256 bytes; game
// events keep both numbers and long values. A reserved key refuses the whole record, not just its
// entry.
TEST_F(TallyEventTest, AttributeLimits) {
    Value::Dictionary tenAndCounter = ordinaryAttributes(10);
    tenAndCounter["__ct__"] = "4";
    Value::Dictionary twelveAndCounter = ordinaryAttributes(12);
    twelveAndCounter["__ct__"] = "4";
    Value::Dictionary firstTenAndCounter = ordinaryAttributes(10);
    firstTenAndCounter["__ct__"] = "4";
    const struct {
        const char* name;
        bool game;
        // For the cut value, "x" and 85 three-byte characters make 1 + 255 = 256 bytes, so the
        // limit falls right after the 85th character and the remaining 15 are lost.
        Value::Dictionary given;
        std::optional<Value::Dictionary> kept;  // none: no record
    } cases[] = {
        {"ten", false, ordinaryAttributes(10), ordinaryAttributes(10)},
        {"ten and a counter", false, tenAndCounter, tenAndCounter},
        {"twelve", false, ordinaryAttributes(12), ordinaryAttributes(10)},
        {"twelve and a counter", false, twelveAndCounter, firstTenAndCounter},
        {"game: twelve", true, ordinaryAttributes(12), ordinaryAttributes(10)},
        {"reserved key ts", false, {{"ts", "1"}, {"k", "v"}}, std::nullopt},
        {"reserved key id (game)", true, {{"id", "1"}}, std::nullopt},
        {"value of 300 characters", false, {{"k", std::string(300, 'x')}}, Value::Dictionary{{"k", std::string(256, 'x')}}},
        {"key of 200 characters", false, {{std::string(200, 'k'), "v"}}, Value::Dictionary{{std::string(128, 'k'), "v"}}},
        {"value cut between characters", false, {{"k", "x" + chinese(100)}},
         Value::Dictionary{{"k", "x" + chinese(85)}}},
        {"numeric value", false, {{"n", 5}, {"k", "v"}}, Value::Dictionary{{"k", "v"}}},
        {"game: numeric value", true, {{"n", 5}, {"k", "v"}}, Value::Dictionary{{"n", 5}, {"k", "v"}}},
        {"game: long value kept", true, {{"k", std::string(300, 'x')}}, Value::Dictionary{{"k", std::string(300, 'x')}}},
        {"empty", false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        internal->ekv.clear();
        // The two calls share the limit of ten and the list they file into; the type, "gkv" or
        // "ekv", tells their records apart afterwards.
        if (c.game)
            TallyEvent::gameEvent("e", c.given);
        else
            TallyEvent::event("e", c.given);
        drain();
        ASSERT_EQ(internal->ekv.size(), c.kept ? 1u : 0u) << c.name;
        if (!c.kept) continue;
        EXPECT_EQ(ekv(0).values, *c.kept) << c.name;
        EXPECT_EQ(ekv(0).type, c.game ? "gkv" : "ekv") << c.name;
    }
    EXPECT_FALSE(TallyEvent::validEventID(std::nullopt));
    // The typed empty optional makes it clear that the attributes are missing, not a label. The
    // last row above left the list empty, so the check below sees this call alone.
    TallyEvent::event("e", std::optional<Value::Dictionary>());
    drain();
    EXPECT_TRUE(internal->ekv.empty());
}

TEST_F(TallyEventTest, ProcessDictionaryCountsRefusedKeysAmongTheTenVisited) {
    // Keys visit in order: "a".."j" refused (numbers), "k" accepted after ten visits: not reached.
    Value::Dictionary given;
    for (char c = 'a'; c <= 'j'; ++c) given[std::string(1, c)] = 1;
    given["k"] = "v";
    // With false as the last argument numbers are refused. The ten refusals use up the ten visits,
    // yet a record still comes back, with empty values; an empty dictionary does not by itself
    // mean that there is no record.
    auto record = TLANEkv::createWithId("e", std::nullopt, given, false);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->values->empty());
    EXPECT_EQ(countLines("TLLOG: (ERROR) Tally event's keys and values must be string ,key's max length 128"), 10u);
}

// Begins with the same name and label stack up, and an end takes the newest. With the first begin
// at 0 s, the others start at 1 s; the ends come at 1.5 s and 2.5 s.
TEST_F(TallyEventTest, BeginEndPairsTheMostRecentBegin) {
    Tally::beginEvent("load", "home");
    // Draining before the clock moves fixes this begin at 0 s, whether its time is read in the
    // call or later in the queue.
    drain();
    clock->advance(1);
    Tally::beginEvent("load", "home");
    Tally::beginEvent("load");  // another key: no label
    drain();
    clock->advance(0.5);
    Tally::endEvent("load", "home");
    drain();
    ASSERT_EQ(internal->events.size(), 1u);
    EXPECT_EQ(event(0).du, 500) << "the second begin";
    clock->advance(1);
    Tally::endEvent("load", "home");
    Tally::endEvent("load", "home");  // no begin left
    drain();
    ASSERT_EQ(internal->events.size(), 2u);
    EXPECT_EQ(event(1).du, 2500) << "then the first";
    EXPECT_EQ(event(1).label, "home");
    Tally::endEvent("load");
    drain();
    ASSERT_EQ(internal->events.size(), 3u);
    // The unlabelled begin waited untouched from 1 s to 2.5 s, because the ends labelled "home"
    // look under a different key.
    EXPECT_EQ(event(2).du, 1500);
    EXPECT_TRUE(internal->eventBeginTimes.empty());
}

// The two-hour limit holds for paired events as well, with and without a key. An end past it files
// nothing but still removes its begin; left behind, that begin would be paired with a later end.
TEST_F(TallyEventTest, AnEndTooLateConsumesItsBegin) {
    const struct {
        double after;
        bool recorded;
    } cases[] = {{7199.999, true}, {7200, false}, {9000, false}};
    for (const auto& c : cases) {
        internal->events.clear();
        internal->ekv.clear();
        Tally::beginEvent("load");
        Tally::beginEvent("pay", "order-1", Value::Dictionary{{"k", "v"}});
        drain();
        clock->advance(c.after);
        Tally::endEvent("load");
        Tally::endEventPrimarykey("pay", "order-1");
        drain();
        EXPECT_EQ(internal->events.size(), c.recorded ? 1u : 0u) << c.after;
        EXPECT_EQ(internal->ekv.size(), c.recorded ? 1u : 0u) << c.after;
        EXPECT_TRUE(internal->eventBeginTimes.empty()) << c.after;
        EXPECT_TRUE(internal->ekvBeginTimes.empty()) << c.after;
    }
}

// The end passes only the identifier and the key, so the attributes must come from the record made
// at the begin. The end adds the duration, here 2 s or 2000 ms.
TEST_F(TallyEventTest, KeyedBeginIsTheRecordFiled) {
    Tally::beginEvent("pay", "order-1", Value::Dictionary{{"item", "shoes"}});
    // Refused begins: blank key, no attributes, reserved key.
    Tally::beginEvent("pay", " ", Value::Dictionary{{"item", "shoes"}});
    Tally::beginEvent("pay", "order-2", Value::Dictionary{});
    Tally::beginEvent("pay", "order-3", Value::Dictionary{{"du", "1"}});
    drain();
    // Four begins were made and one waits: a refused begin leaves no entry for a later end to
    // find.
    EXPECT_EQ(internal->ekvBeginTimes.size(), 1u);
    const std::string beginSession = internal->sessionID;
    // Changing the session between begin and end shows which one the record carries: that of its
    // begin, not the current one.
    internal->sessionID = "session-1";
    clock->advance(2);
    Tally::endEventPrimarykey("pay", "order-1");
    drain();
    ASSERT_EQ(internal->ekv.size(), 1u);
    EXPECT_EQ(ekv(0).values, (Value::Dictionary{{"item", "shoes"}}));
    EXPECT_EQ(ekv(0).key, "order-1");
    EXPECT_EQ(ekv(0).du, 2000);
    EXPECT_EQ(ekv(0).session_id, beginSession) << "the identifier it got at its begin";
    // An end needs both the identifier and the key.
    Tally::beginEvent("pay", "order-1", Value::Dictionary{{"item", "shoes"}});
    Tally::endEventPrimarykey("pay", " ");
    drain();
    // The end with a blank key took nothing, so the begin is still waiting.
    EXPECT_EQ(internal->ekvBeginTimes.size(), 1u);
}

// Some time must have passed for a page to be recorded, but a fraction of a second is enough and
// is kept unrounded. An end after no time at all files nothing, yet removes its begin.
TEST_F(TallyEventTest, PageTiming) {
    const struct {
        const char* name;
        bool begin;
        double seconds;
        bool recorded;
    } cases[] = {
        {"no begin", false, 1, false},
        {"a fraction of a second", true, 0.25, true},
        {"no time at all", true, 0, false},
    };
    for (const auto& c : cases) {
        internal->pageItems.clear();
        if (c.begin) Tally::beginLogPageView("Page");
        drain();
        clock->advance(c.seconds);
        Tally::endLogPageView("Page");
        drain();
        EXPECT_EQ(internal->pageItems.size(), c.recorded ? 1u : 0u) << c.name;
        // Comparing for exact equality works because 0.25 has an exact binary form and so adds to
        // and subtracts from the clock without error.
        if (c.recorded) EXPECT_EQ(internal->pageItems[0], Value::array({"Page", c.seconds})) << c.name;
        EXPECT_TRUE(internal->pageItemsHash.empty()) << c.name;
    }
}

// A page logged with its own duration needs a name that is not blank and at least one second; zero
// and negative values are dropped.
TEST_F(TallyEventTest, LoggedPageViews) {
    TallyApp::setLogEnabled(true);
    const struct {
        std::optional<std::string> name;
        int32_t seconds;
        bool recorded;
    } cases[] = {{"Page", 3, true}, {"Page", 1, true}, {"Page", 0, false}, {"Page", -2, false}, {" ", 3, false}};
    for (const auto& c : cases) {
        internal->pageItems.clear();
        lines.clear();
        Tally::logPageView(c.name, c.seconds);
        drain();
        ASSERT_EQ(internal->pageItems.size(), c.recorded ? 1u : 0u) << c.seconds;
        if (!c.recorded) continue;
        EXPECT_EQ(internal->pageItems[0], Value::array({"Page", c.seconds}));
        // The list prints in the mutable-list form.
        ASSERT_EQ(lines.size(), 1u);
        // rfind() from position 0 can match only at the start, so this tests the prefix and leaves
        // the printed list after "<" open.
        EXPECT_EQ(lines[0].rfind("TLLOG: pageDuration:<", 0), 0u) << lines[0];
    }
}

// Limits also apply when a record is turned into a dictionary: the label is stored at 300 bytes
// and cut to 256 only in the form. Times lose their fraction, so .75 is dropped and not rounded
// up.
TEST_F(TallyEventTest, DictionaryForms) {
    TLANEvent e;
    e.ts = 1700000000.75;
    e.event_id = "buy";
    e.label = std::string(300, 'l');
    e.acc = 2;
    e.du = 0;
    e.session_id = "s";
    auto form = e.attributes();
    EXPECT_EQ(form["label"], Value(std::string(256, 'l')));
    EXPECT_EQ(countLines("(Warning) Tally event label (" + std::string(300, 'l') + ") max bytes length > 256"), 1u);
    EXPECT_EQ(form["ts"], Value(1700000000));
    EXPECT_EQ(form["tag"], Value("buy"));
    EXPECT_EQ(form["acc"], Value(2));
    // A duration of zero is left out of the form, not written as 0.
    EXPECT_EQ(form.count("du"), 0u);
    EXPECT_EQ(form.count("values"), 0u);
    EXPECT_EQ(form["session_id"], Value("s"));
    EXPECT_EQ(form["date"], Value(*e.date));
    EXPECT_EQ(form["time"], Value(*e.time));

    TLANEkv k;
    k.ts = 1700000000.5;
    k.id = "pay";
    k.values = Value::Dictionary{{"n", 1}, {"k", "v"}};
    k.du = 5;
    // Attributes sit on the same level as id, du and ts, so an attribute with one of those names
    // would collide with the record's own entry. The number under "n" is dropped here too.
    EXPECT_EQ(k.attributes(), (Value::Dictionary{{"id", "pay"}, {"k", "v"}, {"du", 5}, {"ts", 1700000000}}));

    TLANTerminate t(12.5);
    t.session_id = "s";
    // With no position set, "lat" is absent instead of being reported as 0.
    EXPECT_FALSE(t.attributes().count("lat"));
    t.latitude = 1;
    t.longitude = 2;
    t.gps_time = 3;
    t.pageViews = {Value::array({"Page", 2})};
    auto session = t.attributes();
    EXPECT_EQ(session["duration"], Value(12.5));
    EXPECT_EQ(session["lat"], Value(1));
    EXPECT_EQ(session["lng"], Value(2));
    EXPECT_EQ(session["gps_time"], Value(3));
    EXPECT_EQ(session["activities"], Value(t.pageViews));

    TLANError err;
    err.context = "boom";
    EXPECT_EQ(err.attributes()["message_type"], Value("error"));
    EXPECT_EQ(err.attributes()["context"], Value("boom"));
}

// Records made at the same clock time are equal if they are of the same class. The hash is the
// time in whole seconds, so equal records share it.
TEST_F(TallyEventTest, RecordsTakeTheirTimeFromTheClock) {
    TLANEvent e;
    EXPECT_EQ(e.ts, 1700000000.0);
    EXPECT_EQ(e.date, TLANUtil::dateString());
    EXPECT_EQ(e.time, TLANUtil::timeString());
    TLANEvent same;
    EXPECT_TRUE(e.isEqual(same));
    TLANEkv other;
    EXPECT_FALSE(e.isEqual(other)) << "another class";
    EXPECT_EQ(e.hash(), 1700000000u);
    clock->advance(0.5);
    TLANEvent later;
    EXPECT_FALSE(e.isEqual(later));
    clock->advance(1.2345);
    e.updateDu();
    // 0.5 + 1.2345 s is 1734.5 ms after the record's time, and the half millisecond is dropped.
    EXPECT_EQ(e.du, 1734);
}

TEST_F(TallyEventTest, LogLines) {
    TallyApp::setLogEnabled(true);
    TLANEvent e;
    e.session_id = "s";
    e.event_id = "buy";
    e.label = "red";
    e.du = 12;
    e.outputTLLog();
    TLANEkv k;
    k.type = "gkv";
    k.session_id = "s";
    k.id = "pay";
    k.key = "o1";
    k.du = 3;
    k.outputTLLog();
    TLANError err;
    err.session_id = "s";
    err.context = "boom";
    err.outputTLLog();
    TLANTerminate t(2);
    t.session_id = "s";
    t.outputTLLog();
    // The whole list is compared, so an extra line or another order fails too. The word before the
    // identifiers of the second line is the record's own type, "gkv".
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "TLLOG: event: session_id=s, event=buy, label=red, du=12",
                         "TLLOG: gkv: session_id=s, id=pay, duration=3,key=o1",
                         "TLLOG: error: session_id=s, context=boom",
                         "TLLOG: session: session_id=s, duration=2.000000",
                     }));
    lines.clear();
    // Page views are added to the session line only when there are some; the line above had none.
    t.pageViews = {Value::array({"Page", 2})};
    t.outputTLLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("TLLOG: session: session_id=s, duration=2.000000,pageViews=<", 0), 0u) << lines[0];
    lines.clear();
    TallyApp::setLogEnabled(false);
    e.outputTLLog();
    EXPECT_TRUE(lines.empty());
}

}  // namespace
