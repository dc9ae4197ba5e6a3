/*
 * Feeds a document's bytes to the expat reader in chunks and turns its callbacks into delegate
 * calls. parse() puts a Run on its own stack, hands expat a pointer to it and points run_ at it
 * while the parse lasts; the static handlers find their state through that pointer, and
 * abortParsing() reaches it through run_. Handler failures, delegate exceptions and aborts go
 * through Run::stop, while errors found by expat itself are mapped to the parser's codes after
 * XML_Parse returns. Either way parse() copies stopError to error_ and tells the delegate before
 * it frees the reader.
 */
#include "platform/core/XMLParser.h"

#include <expat.h>

#include <algorithm>
#include <string_view>

namespace platform {

namespace {

// Bytes handed to the reader per call: its length parameter is an int.
constexpr size_t kChunk = size_t(1) << 20;

// Expat reports missing elements with one code for two cases, so sawElement chooses: bytes with no
// start tag seen give EmptyDocument, while an end after some element has started gives
// PrematureDocumentEnd. Codes without a case of their own become NotWellFormed.
int64_t codeForReaderError(XML_Error e, bool sawElement) {
    switch (e) {
        case XML_ERROR_NO_MEMORY:
            return XMLParserError::OutOfMemory;
        case XML_ERROR_NO_ELEMENTS:
            return sawElement ? XMLParserError::PrematureDocumentEnd : XMLParserError::EmptyDocument;
        case XML_ERROR_UNCLOSED_TOKEN:
        case XML_ERROR_PARTIAL_CHAR:
        case XML_ERROR_UNCLOSED_CDATA_SECTION:
            return XMLParserError::PrematureDocumentEnd;
        case XML_ERROR_BAD_CHAR_REF:
            return XMLParserError::InvalidCharacter;
        case XML_ERROR_TAG_MISMATCH:
            return XMLParserError::TagNameMismatch;
        case XML_ERROR_UNDEFINED_ENTITY:
            return XMLParserError::UndeclaredEntity;
        case XML_ERROR_RECURSIVE_ENTITY_REF:
            return XMLParserError::EntityRefLoop;
        case XML_ERROR_UNKNOWN_ENCODING:
        case XML_ERROR_INCORRECT_ENCODING:
            return XMLParserError::UnknownEncoding;
        case XML_ERROR_EXTERNAL_ENTITY_HANDLING:
        case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF:
        case XML_ERROR_BINARY_ENTITY_REF:
            return XMLParserError::ExternalEntity;
        case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
            return XMLParserError::AmplificationLimit;
        default:
            return XMLParserError::NotWellFormed;
    }
}

std::optional<std::string> none() { return std::nullopt; }

}  // namespace

// The state of one parse: the reader, the delegate held for its length, the
// depth, and the error that a handler stopped the reader with.
struct XMLParser::Run {
    XMLParser& owner;
    XML_Parser reader;
    std::shared_ptr<XMLParserDelegate> delegate;
    int depth = 0;
    bool sawElement = false;
    std::optional<Error> stopError;

    Run(XMLParser& o, XML_Parser r, std::shared_ptr<XMLParserDelegate> d)
        : owner(o), reader(r), delegate(std::move(d)) {}

    // Copies the reader's position into the owner, whose lineNumber() and columnNumber() stay
    // readable after the reader is freed.
    void updatePosition() {
        owner.line_ = int64_t(XML_GetCurrentLineNumber(reader));
        owner.column_ = int64_t(XML_GetCurrentColumnNumber(reader));
    }

    Error makeError(int64_t code, std::string_view message) {
        updatePosition();
        Error e = Error::make(kXMLParserErrorDomain, code,
                              "XML parse error at line " + std::to_string(owner.line_) + ", column " +
                                  std::to_string(owner.column_) + ": " + std::string(message));
        // Expat answers -1 when it has no current position, and the offset key is then left out.
        const XML_Index offset = XML_GetCurrentByteIndex(reader);
        if (offset >= 0) e.userInfo[kErrorOffsetKey] = Value(int64_t(offset));
        return e;
    }

    // Stops the reader from inside a handler; the first reason wins.
    void stop(int64_t code, std::string_view message) {
        if (!stopError) stopError = makeError(code, message);
        XML_StopParser(reader, XML_FALSE);
    }

    bool stopped() const { return stopError.has_value(); }

    // A delegate call made safe for the reader's C frames: an exception stops
    // the parse instead of unwinding through them.
    template <class F>
    void tell(F&& f) {
        if (!delegate || stopped()) return;
        try {
            f(*delegate);
        } catch (...) {
            // stop() keeps an earlier reason, so a delegate that aborts and then throws still ends
            // in DelegateAbortedParse.
            stop(XMLParserError::Internal, "the delegate failed");
        }
        updatePosition();
    }

    static Run& of(void* userData) { return *static_cast<Run*>(userData); }

    static void startElement(void* userData, const XML_Char* name, const XML_Char** attrs) {
        Run& r = of(userData);
        // XML_StopParser may still let a few callbacks through, such as the end of an empty
        // element, so the handlers check for a stop themselves.
        if (r.stopped()) return;
        r.sawElement = true;
        // The outermost element has depth 1, so level 512 is accepted and a start tag at level 513
        // stops the parse.
        if (++r.depth > kMaxNestingDepth) {
            r.stop(XMLParserError::NestingTooDeep,
                   "elements nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
            return;
        }
        std::map<std::string, std::string> attributes;
        for (size_t i = 0; attrs && attrs[i] && attrs[i + 1]; i += 2) attributes[attrs[i]] = attrs[i + 1];
        const std::string element(name);
        // Done before the call so that the delegate reads this event's position from the parser.
        r.updatePosition();
        r.tell([&](XMLParserDelegate& d) { d.didStartElement(r.owner, element, none(), none(), attributes); });
    }

    static void endElement(void* userData, const XML_Char* name) {
        Run& r = of(userData);
        if (r.stopped()) return;
        --r.depth;
        const std::string element(name);
        r.updatePosition();
        r.tell([&](XMLParserDelegate& d) { d.didEndElement(r.owner, element, none(), none()); });
    }

    static void characters(void* userData, const XML_Char* s, int length) {
        Run& r = of(userData);
        if (r.stopped() || length <= 0) return;
        const std::string text(s, size_t(length));
        r.updatePosition();
        r.tell([&](XMLParserDelegate& d) { d.foundCharacters(r.owner, text); });
    }

    static void entityDeclaration(void* userData, const XML_Char* name, int, const XML_Char*, int,
                                  const XML_Char*, const XML_Char* systemId, const XML_Char*, const XML_Char*) {
        Run& r = of(userData);
        // Expat gives a system identifier for external entities and null for internal ones, whose
        // declarations pass.
        if (systemId) r.stop(XMLParserError::ExternalEntity, "external entity \"" + std::string(name) + "\" declared");
    }
};

XMLParser::XMLParser(Data data) : data_(std::move(data)) {}

XMLParser::~XMLParser() = default;

bool XMLParser::parse() {
    if (run_) return false;  // a delegate asked for a parse inside the parse
    error_.reset();
    line_ = 0;
    column_ = 0;

    XML_Parser reader = XML_ParserCreate(nullptr);
    if (!reader) {
        error_ = Error::make(kXMLParserErrorDomain, XMLParserError::OutOfMemory, "XML parse error: out of memory");
        if (auto d = delegate.lock()) d->parseErrorOccurred(*this, *error_);
        return false;
    }
    // External entities and DTDs are never read: no handler for them, and
    // parameter entities are not parsed.
    XML_SetParamEntityParsing(reader, XML_PARAM_ENTITY_PARSING_NEVER);
    Run run(*this, reader, delegate.lock());
    run_ = &run;
    XML_SetUserData(reader, &run);
    XML_SetElementHandler(reader, Run::startElement, Run::endElement);
    XML_SetCharacterDataHandler(reader, Run::characters);
    XML_SetEntityDeclHandler(reader, Run::entityDeclaration);

    run.tell([&](XMLParserDelegate& d) { d.parserDidStartDocument(*this); });

    // A delegate that aborts in parserDidStartDocument keeps the loop from running at all.
    bool ok = !run.stopped();
    size_t offset = 0;
    // With 2.5 MiB of data the calls take 1 MiB, 1 MiB and 0.5 MiB, the third marked last. Empty
    // data still makes one call with n = 0 and last set, which is how expat comes to report a
    // document without elements.
    while (ok) {
        const size_t n = std::min(kChunk, data_.size() - offset);
        const bool last = offset + n == data_.size();
        const char* bytes = data_.empty() ? "" : reinterpret_cast<const char*>(data_.data()) + offset;
        if (XML_Parse(reader, bytes, int(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            ok = false;
            // After a stop from a handler expat reports only that it was aborted; the reason is
            // already in stopError and must not be replaced.
            if (!run.stopped()) {
                const XML_Error e = XML_GetErrorCode(reader);
                const XML_LChar* message = XML_ErrorString(e);
                run.stopError = run.makeError(codeForReaderError(e, run.sawElement), message ? message : "error");
            }
            break;
        }
        offset += n;
        if (last) break;
    }
    if (!ok && !run.stopped()) run.stopError = run.makeError(XMLParserError::Internal, "parse stopped");
    run.updatePosition();

    if (ok) {
        run.tell([&](XMLParserDelegate& d) { d.parserDidEndDocument(*this); });
        // The delegate can still abort or throw in parserDidEndDocument, which turns a completed
        // read into a failure.
        ok = !run.stopped();
    }
    if (!ok) {
        // Set before the delegate is told, so that parserError() answers inside
        // parseErrorOccurred.
        error_ = run.stopError;
        if (run.delegate) {
            // An exception here is swallowed: letting it out would skip the cleanup below, leaving
            // run_ pointing at a dead Run and the reader unfreed.
            try {
                run.delegate->parseErrorOccurred(*this, *error_);
            } catch (...) {
            }
        }
    }
    run_ = nullptr;
    XML_ParserFree(reader);
    return ok;
}

void XMLParser::abortParsing() {
    if (run_) run_->stop(XMLParserError::DelegateAbortedParse, "the parse was aborted");
}

}  // namespace platform
