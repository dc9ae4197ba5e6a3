// Streamed multipart/form-data request bodies.
//
// RLStreamingMultipartFormData is the builder that a multipart request's
// closure receives (through the RLMultipartFormData interface): it collects
// parts (files, streams, data, form fields) and, when the request is
// finalized, sets the request's body stream, "Content-Type" and
// "Content-Length". Nothing is assembled in memory: the body stream,
// RLMultipartBodyStream, produces the parts one after another, each an
// RLHTTPBodyPart that emits its boundary, its header lines, its body and, for
// the last part, the closing boundary.
//
// Layout of one part (CRLF is the bytes 13 10):
//   "--" boundary CRLF                    first part
//   CRLF "--" boundary CRLF               every other part (the CRLF ends the
//                                         previous part's body)
//   field ": " value CRLF ... CRLF        the header block, fields in order
//   exactly bodyContentLength body bytes
//   CRLF "--" boundary "--" CRLF          last part only
//
// "Content-Length" is computed from the declared body lengths. A body stream
// never sends a body that disagrees with it: a part's body is cut at its
// declared length, and a body that ends early, or whose stream fails, puts
// the whole body stream in the error state (read() answers -1 and
// streamError() says why), which fails the upload instead of sending a short
// body as if it were complete.
//
// Names and file names in "Content-Disposition" are written with '"', CR and
// LF as %22, %0D and %0A, so that they can neither end the quoted text nor add
// header lines. Other header text (a MIME type, a custom part header) is
// written as given, so a part header whose name or value holds CR, LF or NUL
// (or whose name holds ":") is refused: the builder reports it
// (refusedPartError(), and a file part's append fails with it), and a body
// stream holding such a part fails when it is opened, before any byte of it
// is read.
//
// Errors, in the domain "org.relaykit.error.serialization.request" with the
// reason (from the string table "RelayKit") under the localized-failure-reason
// key: code -1000 for a file part that cannot be added ("Expected URL to be a
// file URL", "File URL not reachable.") and for a part header that could not
// go out; code -1021 for a body stream whose part ended before its declared
// length, or failed without an error of its own. A part whose stream fails
// with an error passes that error on.
//
// Threads: the builder is used from one thread. The URL loading reads the body
// stream on a worker thread; a part's phase changes (which open and close its
// body's stream) run on that reading thread, so any thread, the main one
// included, may wait for an upload. With a throttle delay, the reading thread
// sleeps on the process-wide clock after each part read.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/net/Stream.h"
#include "platform/net/URLRequest.h"

namespace platform {
class URL;
}

namespace relay {

// Header fields of one part, by name; written in the map's order (so
// "Content-Disposition" comes before "Content-Type").
using RLHTTPBodyPartHeaders = std::map<std::string, std::string>;

// What a multipart request's closure is given to add parts with.
class RLMultipartFormData {
public:
    virtual ~RLMultipartFormData() = default;

    // A file part: file name = the URL's last path component, MIME type =
    // the registry's type for its extension ("application/octet-stream" when
    // unknown). False (error filled when given) when the URL is not a file
    // URL, the file is not reachable, or its attributes cannot be read.
    virtual bool appendPartWithFileURL(const std::shared_ptr<const platform::URL>& fileURL, const std::string& name,
                                       platform::Error* error = nullptr) = 0;
    // The same with the file name and MIME type given.
    virtual bool appendPartWithFileURL(const std::shared_ptr<const platform::URL>& fileURL, const std::string& name,
                                       const std::string& fileName, const std::string& mimeType,
                                       platform::Error* error = nullptr) = 0;
    // A part whose body is `length` bytes of the stream.
    virtual void appendPartWithInputStream(std::shared_ptr<platform::InputStream> inputStream, const std::string& name,
                                           const std::string& fileName, uint64_t length,
                                           const std::string& mimeType) = 0;
    // A part with a file name and MIME type whose body is the data.
    virtual void appendPartWithFileData(const platform::Data& data, const std::string& name,
                                        const std::string& fileName, const std::string& mimeType) = 0;
    // A form field: only a "Content-Disposition" header.
    virtual void appendPartWithFormData(const platform::Data& data, const std::string& name) = 0;
    // A part with exactly these headers and body.
    virtual void appendPartWithHeaders(const RLHTTPBodyPartHeaders& headers, const platform::Data& body) = 0;
    // At most about `numberOfBytes` per read of the body stream, and a pause of
    // `delay` seconds after each part read.
    virtual void throttleBandwidthWithPacketSize(uint64_t numberOfBytes, double delay) = 0;
};

// One part of a multipart body, read phase by phase.
class RLHTTPBodyPart {
public:
    // Read phases.
    enum Phase : int32_t {
        EncapsulationBoundaryPhase = 1,
        HeaderPhase = 2,
        BodyPhase = 3,
        FinalBoundaryPhase = 4,
    };
    // The body: none (read as empty), bytes, a file URL or a stream.
    using Body = std::variant<std::monostate, platform::Data, std::shared_ptr<const platform::URL>,
                              std::shared_ptr<platform::InputStream>>;

    // A part in phase 1.
    RLHTTPBodyPart();
    ~RLHTTPBodyPart();  // closes the input stream if one was made
    RLHTTPBodyPart(const RLHTTPBodyPart&) = delete;
    RLHTTPBodyPart& operator=(const RLHTTPBodyPart&) = delete;

    uint64_t stringEncoding = 0;
    RLHTTPBodyPartHeaders headers;
    std::string boundary;
    Body body;
    uint64_t bodyContentLength = 0;
    bool hasInitialBoundary = false;
    bool hasFinalBoundary = false;

    int32_t phase() const { return phase_; }
    // Bytes of the current phase's data already produced.
    uint64_t phaseReadOffset() const { return phaseReadOffset_; }
    // The stream the body is read from, made from the body on first use: a
    // stream over the data, over the file at the URL, the body stream itself,
    // or over empty data.
    std::shared_ptr<platform::InputStream> inputStream();

    // Copies up to maxLength bytes of the part into the buffer: the count,
    // or -1 when the body's stream failed or ended before bodyContentLength
    // bytes (readError() then says why).
    int64_t read(uint8_t* buffer, uint64_t maxLength);
    // Whether the part still has bytes to produce.
    bool hasBytesAvailable();
    // Bytes of the whole part: boundary, header block, declared body length
    // and final boundary.
    uint64_t contentLength() const;
    // The header block: one "field: value" line per header, then an empty line.
    std::string stringForHeaders() const;
    // Moves to the next phase (on the calling thread), resetting the offset.
    bool transitionToNextPhase();
    // Copies from `data` at the phase offset; moves to the next phase when
    // the data is used up.
    int64_t readData(const platform::Data& data, uint8_t* buffer, uint64_t maxLength);
    // The failure of the last read that answered -1.
    const std::optional<platform::Error>& readError() const { return readError_; }

    // A part with the same encoding, headers, body length, body and boundary,
    // in phase 1, with no input stream yet (a stream body is the same stream).
    std::shared_ptr<RLHTTPBodyPart> copy() const;

private:
    platform::Data encapsulationBoundaryData() const;
    platform::Data headerData() const;
    platform::Data finalBoundaryData() const;
    int64_t readBody(uint8_t* buffer, uint64_t maxLength);
    int64_t fail(platform::Error error);

    int32_t phase_ = 0;
    std::shared_ptr<platform::InputStream> inputStream_;
    uint64_t phaseReadOffset_ = 0;
    uint64_t bodyBytesRead_ = 0;
    bool finished_ = false;
    std::optional<platform::Error> readError_;
};

// The input stream that produces a multipart body part after part.
class RLMultipartBodyStream : public platform::InputStream {
public:
    explicit RLMultipartBodyStream(uint64_t stringEncoding);

    // No limit per read.
    static constexpr uint64_t kDefaultNumberOfBytesInPacket = uint64_t(std::numeric_limits<int64_t>::max());

    uint64_t numberOfBytesInPacket = kDefaultNumberOfBytesInPacket;
    // Seconds to sleep after each part read; 0: none.
    double delay = 0;
    uint64_t stringEncoding;
    std::vector<std::shared_ptr<RLHTTPBodyPart>> HTTPBodyParts;

    void appendHTTPBodyPart(std::shared_ptr<RLHTTPBodyPart> part);
    // The first part gets the initial boundary, the last the final one.
    void setInitialAndFinalBoundaries();
    bool isEmpty() const { return HTTPBodyParts.empty(); }
    // The sum of the parts' lengths.
    uint64_t contentLength() const;

    void open() override;
    void close() override;
    platform::StreamStatus streamStatus() const override { return streamStatus_; }
    std::optional<platform::Error> streamError() const override { return streamError_; }
    // Up to maxLength bytes; 0 when closed or at the end; -1 once a part has
    // failed (bytes produced before the failure are reported first).
    int64_t read(uint8_t* buffer, uint64_t maxLength) override;
    // Whether the stream is open.
    bool hasBytesAvailable() const override;
    // A new stream over copies of the parts, boundaries marked, without the
    // throttle.
    std::shared_ptr<platform::InputStream> copy() const override;

private:
    platform::StreamStatus streamStatus_ = platform::StreamStatus::NotOpen;
    std::optional<platform::Error> streamError_;
    // The cursor over HTTPBodyParts, made at open: the next part to take.
    std::optional<size_t> nextPartIndex_;
    std::shared_ptr<RLHTTPBodyPart> currentHTTPBodyPart_;
};

// The multipart builder.
class RLStreamingMultipartFormData : public RLMultipartFormData {
public:
    // Keeps a copy of the request; makes a boundary "Boundary+XXXXXXXXYYYYYYYY"
    // of two random 32-bit values and an empty body stream.
    RLStreamingMultipartFormData(platform::URLRequest request, uint64_t stringEncoding);

    platform::URLRequest request;
    uint64_t stringEncoding;
    std::string boundary;
    std::shared_ptr<RLMultipartBodyStream> bodyStream;

    bool appendPartWithFileURL(const std::shared_ptr<const platform::URL>& fileURL, const std::string& name,
                               platform::Error* error = nullptr) override;
    bool appendPartWithFileURL(const std::shared_ptr<const platform::URL>& fileURL, const std::string& name,
                               const std::string& fileName, const std::string& mimeType,
                               platform::Error* error = nullptr) override;
    void appendPartWithInputStream(std::shared_ptr<platform::InputStream> inputStream, const std::string& name,
                                   const std::string& fileName, uint64_t length, const std::string& mimeType) override;
    void appendPartWithFileData(const platform::Data& data, const std::string& name, const std::string& fileName,
                                const std::string& mimeType) override;
    void appendPartWithFormData(const platform::Data& data, const std::string& name) override;
    void appendPartWithHeaders(const RLHTTPBodyPartHeaders& headers, const platform::Data& body) override;
    void throttleBandwidthWithPacketSize(uint64_t numberOfBytes, double delay) override;

    // The request with the body stream, "Content-Type" and "Content-Length"
    // set; unchanged when no part was added.
    platform::URLRequest requestByFinalizingMultipartFormData();

    // The refusal (-1000) of the first part added with a header that could not
    // go out; nullopt when there is none. A file part is then not added; any
    // other part is, and the body stream fails when it is opened.
    const std::optional<platform::Error>& refusedPartError() const { return refusedPartError_; }

private:
    void appendPart(RLHTTPBodyPartHeaders headers, RLHTTPBodyPart::Body body, uint64_t length);

    std::optional<platform::Error> refusedPartError_;
};

}  // namespace relay
