// The event-driven XML parser: events in document order, errors with their
// codes, and the bounds that keep hostile documents harmless.
#include "platform/core/XMLParser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/Text.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

// Writes every event as one line of text; optionally aborts at an element.
class ParserEventRecorder : public XMLParserDelegate {
public:
    // Holds the events in the order received, so a test can compare the whole run with one
    // expected list; errors go to a separate vector and never show up here.
    std::vector<std::string> events;
    std::vector<Error> errors;
    std::string abortAt;

    void parserDidStartDocument(XMLParser&) override { events.push_back("start document"); }
    void parserDidEndDocument(XMLParser&) override { events.push_back("end document"); }
    void didStartElement(XMLParser& parser, const std::string& name, const std::optional<std::string>& uri,
                         const std::optional<std::string>& qname,
                         const std::map<std::string, std::string>& attributes) override {
        // The attributes come in a std::map, so they are written in key order, not source order:
        // lang="zh" id='7' becomes "<feed id=7 lang=zh>".
        std::string line = "<" + name;
        for (const auto& [k, v] : attributes) line += " " + k + "=" + v;
        events.push_back(line + ">");
        // No namespace data is expected: a prefixed name arrives whole, as in "x:item", while the
        // uri and the qualified name stay unset. EXPECT lets the recording go on after a failure.
        EXPECT_FALSE(uri);
        EXPECT_FALSE(qname);
        // The abort comes after the line is stored, so the element that triggers it is still the
        // last entry of the record.
        if (name == abortAt) parser.abortParsing();
    }
    void didEndElement(XMLParser&, const std::string& name, const std::optional<std::string>&,
                       const std::optional<std::string>&) override {
        events.push_back("</" + name + ">");
    }
    void foundCharacters(XMLParser&, const std::string& text) override {
        // Pieces of one run are joined, so the record doesn't depend on how
        // the reader splits text.
        if (!events.empty() && events.back().starts_with("text:"))
            events.back() += text;
        else
            events.push_back("text:" + text);
    }
    void parseErrorOccurred(XMLParser&, const Error& error) override { errors.push_back(error); }
};

// Outlives the parser that produced it: the error is held by value and the recorder is shared, so
// tests can look at both after parse() has returned.
struct Parsed {
    bool ok;
    std::shared_ptr<ParserEventRecorder> recorder;
    std::optional<Error> error;
};

Parsed parse(const std::string& xml, const std::string& abortAt = "") {
    XMLParser parser(dataFromString(xml));
    auto recorder = std::make_shared<ParserEventRecorder>();
    recorder->abortAt = abortAt;
    parser.delegate = recorder;
    // Parsing gets its own statement because parserError() must be read after it, when the outcome
    // is known.
    const bool ok = parser.parse();
    return {ok, recorder, parser.parserError()};
}

// Puts all the start tags before all the end tags, so nested(2) is "<a><a></a></a>" and the
// innermost element sits exactly at the given depth.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

TEST(XMLParserTest, TellsTheDelegateEveryEventInDocumentOrder) {
    auto r = parse(
        "<?xml version=\"1.0\"?>\n"
        "<feed lang=\"zh\" id='7'><title>A &amp; B &#x4E2D;</title><empty/>"
        "<![CDATA[<raw> & text]]><x:item x:k=\"v\">字</x:item></feed>");
    // The streamed message is evaluated only when the assertion fails, so the empty error is not
    // dereferenced after a successful parse.
    ASSERT_TRUE(r.ok) << r.error->description();
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.recorder->errors.empty());
    // Both references resolve inside a single text run: &amp; gives "&" and &#x4E2D; gives U+4E2D.
    // CDATA arrives as ordinary text with its markup left alone, <empty/> yields a start and an
    // end, and the line break after the declaration yields nothing.
    const std::vector<std::string> expected = {
        "start document", "<feed id=7 lang=zh>", "<title>", "text:A & B 中", "</title>", "<empty>", "</empty>",
        "text:<raw> & text", "<x:item x:k=v>", "text:字", "</x:item>", "</feed>", "end document"};
    EXPECT_EQ(r.recorder->events, expected);
}

TEST(XMLParserTest, ReadsUTF16AndLatin1IntoUTF8) {
    // "<a>é中</a>" in UTF-16 little-endian with a byte-order mark.
    const std::u16string text = u"<a>\u00E9\u4E2D</a>";
    // The bytes FF FE are the little-endian byte-order mark. This document has no XML declaration,
    // so they are what tells the reader its encoding.
    Data utf16 = {0xFF, 0xFE};
    // Each code unit is written low byte first: U+4E2D becomes 2D 4E. Every character used fits in
    // one unit, so no surrogate pairs arise.
    for (char16_t c : text) utf16.insert(utf16.end(), {uint8_t(c & 0xFF), uint8_t(c >> 8)});
    XMLParser parser(utf16);
    auto recorder = std::make_shared<ParserEventRecorder>();
    parser.delegate = recorder;
    ASSERT_TRUE(parser.parse());
    // Entry 0 is the document start and entry 1 is "<a>", which puts the joined text at index 2.
    EXPECT_EQ(recorder->events[2], "text:é中");

    // A lone E9 byte before "<" is not valid UTF-8, so the text is readable only if the declared
    // encoding is honoured.
    auto latin1 = parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
    ASSERT_TRUE(latin1.ok);
    EXPECT_EQ(latin1.recorder->events[2], "text:é");
}

TEST(XMLParserTest, MalformedDocumentsFailWithTheirCodeAndPosition) {
    struct Case {
        const char* name;
        std::string xml;
        int64_t code;
    };
    const Case cases[] = {
        {"empty", "", XMLParserError::EmptyDocument},
        {"only a declaration", "<?xml version=\"1.0\"?>", XMLParserError::EmptyDocument},
        {"cut short", "<a><b>", XMLParserError::PrematureDocumentEnd},
        {"wrong end tag", "<a></b>", XMLParserError::TagNameMismatch},
        {"undeclared entity", "<a>&nope;</a>", XMLParserError::UndeclaredEntity},
        {"bad character reference", "<a>&#0;</a>", XMLParserError::InvalidCharacter},
        {"entity loop", "<!DOCTYPE a [<!ENTITY x \"&y;\"><!ENTITY y \"&x;\">]><a>&x;</a>", XMLParserError::EntityRefLoop},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-nothing\"?><a/>", XMLParserError::UnknownEncoding},
        {"two roots", "<a/><b/>", XMLParserError::NotWellFormed},
        {"binary", std::string("\x00\x01\x02\xFF", 4), XMLParserError::NotWellFormed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.xml);
        EXPECT_FALSE(r.ok);
        // Has to be an ASSERT, since the checks below dereference the error.
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->domain, kXMLParserErrorDomain);
        EXPECT_EQ(r.error->code, c.code) << r.error->localizedDescription();
        // Only the prefix is compared; the column differs from case to case and is left open.
        EXPECT_TRUE(r.error->localizedDescription().starts_with("XML parse error at line 1, column "))
            << r.error->localizedDescription();
        // The delegate hears the same error once, and no end of document.
        ASSERT_EQ(r.recorder->errors.size(), 1u);
        EXPECT_EQ(r.recorder->errors[0].code, c.code);
        EXPECT_NE(r.recorder->events.back(), "end document");
    }
}

TEST(XMLParserTest, NestingIsBoundedAtTheLimit) {
    struct Case {
        int depth;
        bool ok;
    };
    // Tests both sides of the boundary: a depth equal to the limit must parse, and one more level
    // must fail.
    for (const Case c : {Case{XMLParser::kMaxNestingDepth, true}, Case{XMLParser::kMaxNestingDepth + 1, false}}) {
        SCOPED_TRACE(c.depth);
        auto r = parse(nested(c.depth));
        EXPECT_EQ(r.ok, c.ok);
        if (!c.ok) {
            ASSERT_TRUE(r.error);
            // The count equals the limit although the input has one more "<a>", so the depth check
            // has to run before the start event is sent.
            EXPECT_EQ(r.error->code, XMLParserError::NestingTooDeep);
            // The element past the limit is not reported.
            EXPECT_EQ(std::count(r.recorder->events.begin(), r.recorder->events.end(), "<a>"),
                      XMLParser::kMaxNestingDepth);
        }
    }
    // Far deeper input fails the same way, without exhausting anything.
    auto deep = parse(nested(200000));
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.error->code, XMLParserError::NestingTooDeep);
}

TEST(XMLParserTest, ExternalEntitiesAreNeverRead) {
    testsupport::TempDir dir;
    const auto secret = dir.path() / "secret.txt";
    // The file really exists and can be read, so a parser that followed the reference would put
    // its text into the events rather than just fail to open it.
    std::ofstream(secret) << "TOP SECRET";
    const std::string uri = "file://" + secret.string();
    // Three routes to the same file: a general entity with a system identifier, one with a public
    // identifier, and a parameter entity. The last is referenced inside the DTD itself, so it must
    // be refused though the content never mentions it.
    const std::string documents[] = {
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + uri + "\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY e PUBLIC \"-//x//y\" \"" + uri + "\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + uri + "\"> %p;]><a/>",
    };
    for (const std::string& xml : documents) {
        SCOPED_TRACE(xml);
        auto r = parse(xml);
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, XMLParserError::ExternalEntity);
        // Checked even though the parse failed, because text could have reached the delegate
        // before the error stopped it.
        for (const std::string& e : r.recorder->events) EXPECT_EQ(e.find("SECRET"), std::string::npos);
    }
    // An external DTD is not fetched; the document itself reads.
    auto withDTD = parse("<!DOCTYPE a SYSTEM \"" + uri + "\"><a>x</a>");
    EXPECT_TRUE(withDTD.ok);
}

TEST(XMLParserTest, EntityExpansionIsBounded) {
    // Ten levels of ten references each: 10^10 copies if expanded.
    std::string xml = "<!DOCTYPE a [<!ENTITY e0 \"lollollollollollollollollollol\">";
    // Each entity refers ten times to the one before it: e1 holds 10 copies of e0, e2 holds 100,
    // and so on up to e10. The document stays small while its expansion grows tenfold per level.
    for (int i = 1; i <= 10; ++i) {
        xml += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) xml += "&e" + std::to_string(i - 1) + ";";
        xml += "\">";
    }
    xml += "]><a>&e10;</a>";
    size_t received = 0;
    class Counter : public XMLParserDelegate {
    public:
        size_t* received;
        // Adds up sizes without keeping the text, so the test itself stays small however much is
        // delivered.
        void foundCharacters(XMLParser&, const std::string& text) override { *received += text.size(); }
    };
    XMLParser parser(dataFromString(xml));
    auto counter = std::make_shared<Counter>();
    counter->received = &received;
    parser.delegate = counter;
    EXPECT_FALSE(parser.parse());
    ASSERT_TRUE(parser.parserError());
    EXPECT_EQ(parser.parserError()->code, XMLParserError::AmplificationLimit);
    // The bound is 64 * 2^20 = 67,108,864 bytes. Some text may be delivered before the limit is
    // hit, so the test asks for less than this, not for zero.
    EXPECT_LT(received, size_t(64) << 20);

    // Small internal entities expand as usual.
    auto small = parse("<!DOCTYPE a [<!ENTITY who \"world\">]><a>hello &who;</a>");
    ASSERT_TRUE(small.ok);
    EXPECT_EQ(small.recorder->events[2], "text:hello world");
}

TEST(XMLParserTest, TheDelegateCanAbortAndTheParserCanRunAgain) {
    XMLParser parser(dataFromString("<a><b/><c/></a>"));
    auto recorder = std::make_shared<ParserEventRecorder>();
    recorder->abortAt = "b";
    parser.delegate = recorder;
    EXPECT_FALSE(parser.parse());
    ASSERT_TRUE(parser.parserError());
    EXPECT_EQ(parser.parserError()->code, XMLParserError::DelegateAbortedParse);
    // The list stops at "<b>": after the abort neither its end tag nor the end of the document is
    // reported.
    const std::vector<std::string> aborted = {"start document", "<a>", "<b>"};
    EXPECT_EQ(recorder->events, aborted);
    // An abort also reaches the delegate as an error, once.
    EXPECT_EQ(recorder->errors.size(), 1u);

    // A second parse starts over and, not aborted, succeeds; without a
    // delegate it still parses.
    recorder->events.clear();
    recorder->abortAt.clear();
    EXPECT_TRUE(parser.parse());
    EXPECT_FALSE(parser.parserError());
    // The eight are the document start and end plus a start and an end for each of a, b and c.
    EXPECT_EQ(recorder->events.size(), 8u);
    parser.delegate.reset();
    EXPECT_TRUE(parser.parse());
    // The input has no line break, so after three runs the line is still 1 and nothing has carried
    // over from one parse to the next.
    EXPECT_EQ(parser.lineNumber(), 1);
}

}  // namespace
