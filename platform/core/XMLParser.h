// An event-driven XML parser: it reads a document from bytes and tells its
// delegate, in document order, of the start and end of the document, of each
// element's start (with its attributes) and end, and of the text between them;
// the caller builds whatever it needs from those events.
//
// Errors: malformed XML stops the parse with an error in XMLParserErrorDomain
// (the codes below) whose localized description names the line and column,
// with the byte offset under kErrorOffsetKey; the delegate hears it through
// parseErrorOccurred and parserError() keeps it.
//
// Hostile input: elements nested deeper than kMaxNestingDepth are refused
// (NestingTooDeep). External entities and external DTDs are never loaded, and
// a document that declares an external entity is refused (ExternalEntity).
// Internal entities are expanded with the XML reader's amplification guard on
// (a "billion laughs" document fails instead of filling memory).
//
// Encodings: UTF-8, UTF-16 (by byte-order mark or declaration), ISO-8859-1
// and US-ASCII; a document declaring any other encoding fails
// (UnknownEncoding). Everything handed to the delegate is UTF-8.
//
// Threads: parse() runs on the calling thread and calls the delegate there,
// synchronously. One parser object parses on one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"

namespace platform {

inline constexpr const char* kXMLParserErrorDomain = "XMLParserErrorDomain";

// Codes of kXMLParserErrorDomain.
namespace XMLParserError {
inline constexpr int64_t Internal = 1;
inline constexpr int64_t OutOfMemory = 2;
inline constexpr int64_t EmptyDocument = 4;            // no element at all
inline constexpr int64_t PrematureDocumentEnd = 5;     // the bytes ended inside the document
inline constexpr int64_t InvalidCharacter = 9;         // a character XML does not allow
inline constexpr int64_t UndeclaredEntity = 26;        // a reference to an entity nobody declared
inline constexpr int64_t ExternalEntity = 29;          // an external entity was declared or referenced
inline constexpr int64_t UnknownEncoding = 32;         // an encoding the parser does not read
inline constexpr int64_t TagNameMismatch = 76;         // an end tag that closes another element
inline constexpr int64_t NotWellFormed = 85;           // any other syntax error
inline constexpr int64_t EntityRefLoop = 89;           // an entity that refers to itself
inline constexpr int64_t AmplificationLimit = 90;      // entity expansion beyond the guard's bound
inline constexpr int64_t NestingTooDeep = 91;          // elements nested beyond kMaxNestingDepth
inline constexpr int64_t DelegateAbortedParse = 512;   // abortParsing() was called
}  // namespace XMLParserError

class XMLParser;

// What the parser tells. Every method is optional (an empty default body).
// Element and attribute names are as written (prefixes included); the
// namespace URI and qualified name are nullopt, as the parser does not
// process namespaces. Text may arrive in several pieces for one run of
// characters (entity and character references, CDATA sections and line
// ends split it).
class XMLParserDelegate {
public:
    virtual ~XMLParserDelegate() = default;
    virtual void parserDidStartDocument(XMLParser& parser) { (void)parser; }
    virtual void parserDidEndDocument(XMLParser& parser) { (void)parser; }
    virtual void didStartElement(XMLParser& parser, const std::string& elementName,
                                 const std::optional<std::string>& namespaceURI,
                                 const std::optional<std::string>& qualifiedName,
                                 const std::map<std::string, std::string>& attributes) {
        (void)parser, (void)elementName, (void)namespaceURI, (void)qualifiedName, (void)attributes;
    }
    virtual void didEndElement(XMLParser& parser, const std::string& elementName,
                               const std::optional<std::string>& namespaceURI,
                               const std::optional<std::string>& qualifiedName) {
        (void)parser, (void)elementName, (void)namespaceURI, (void)qualifiedName;
    }
    virtual void foundCharacters(XMLParser& parser, const std::string& string) { (void)parser, (void)string; }
    virtual void parseErrorOccurred(XMLParser& parser, const Error& parseError) { (void)parser, (void)parseError; }
};

class XMLParser {
public:
    // Elements nested deeper than this are refused.
    static constexpr int kMaxNestingDepth = 512;

    // A parser over a copy of the bytes; nothing is read before parse().
    explicit XMLParser(Data data);
    ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Held weakly: the caller keeps the delegate alive while parsing.
    std::weak_ptr<XMLParserDelegate> delegate;

    const Data& data() const { return data_; }

    // Parses the whole document, telling the delegate as it goes. True when
    // the document was read to its end without an error. May be called again
    // to parse the same bytes from the start.
    bool parse();
    // Called from a delegate method: stops the parse at once; parse() then
    // answers false with a DelegateAbortedParse error. Nothing outside a parse.
    void abortParsing();

    // The error that stopped the last parse; nullopt when it succeeded or
    // none has run.
    const std::optional<Error>& parserError() const { return error_; }
    // Where the parser is (1-based line, 0-based column in bytes), during a
    // parse and after one ended.
    int64_t lineNumber() const { return line_; }
    int64_t columnNumber() const { return column_; }

private:
    struct Run;
    friend struct Run;

    Data data_;
    Run* run_ = nullptr;  // the parse under way, if any
    std::optional<Error> error_;
    int64_t line_ = 0;
    int64_t column_ = 0;
};

}  // namespace platform
