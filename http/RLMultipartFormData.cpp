#include "http/RLMultipartFormData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "http/RLLocalization.h"
#include "http/RLURLRequestSerialization.h"
#include "platform/core/Crypto.h"
#include "platform/core/Clock.h"
#include "platform/core/MIMEType.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"
#include "platform/files/FileManager.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

namespace relay {

using platform::Data;
using platform::Error;
using platform::StreamStatus;

namespace {

constexpr const char* kRequestSerializationErrorDomain = RLURLRequestSerializationErrorDomain;
// The code of the file-part errors (the URL domain's "bad URL").
constexpr int64_t kFilePartErrorCode = -1000;
// The code of a part whose body could not be read in full (the URL domain's
// "request body stream exhausted").
constexpr int64_t kBodyStreamExhaustedCode = -1021;
constexpr const char* kCRLF = "\r\n";

Error requestError(int64_t code, const std::string& reason) {
    Error error(kRequestSerializationErrorDomain, code);
    error.userInfo[platform::kLocalizedFailureReasonErrorKey] = platform::Value(RLLocalizedString(reason, reason));
    return error;
}

// The refusal of a part whose header could not go out: a CR or LF in it
// would add header lines of its own to the part (or end its header block),
// a NUL would cut it short.
std::optional<Error> partHeadersError(const RLHTTPBodyPartHeaders& headers) {
    for (const auto& [field, value] : headers)
        if (!platform::isValidHTTPHeaderFieldName(field) || !platform::isValidHTTPHeaderFieldValue(value))
            return requestError(kFilePartErrorCode,
                                "A header of a multipart part would break the body: its name or value holds a line "
                                "break or a NUL character, or its name a colon");
    return std::nullopt;
}

std::string contentDisposition(const std::string& name) {
    return "form-data; name=\"" + platform::quotedHeaderParameterText(name) + "\"";
}

std::string contentDisposition(const std::string& name, const std::string& fileName) {
    return contentDisposition(name) + "; filename=\"" + platform::quotedHeaderParameterText(fileName) + "\"";
}

}  // namespace

// ---------------------------------------------------------------------------
// RLHTTPBodyPart

// A new part starts in its first phase.
RLHTTPBodyPart::RLHTTPBodyPart() : phase_(EncapsulationBoundaryPhase) {}

RLHTTPBodyPart::~RLHTTPBodyPart() {
    if (inputStream_) inputStream_->close();
}

std::shared_ptr<platform::InputStream> RLHTTPBodyPart::inputStream() {
    if (inputStream_) return inputStream_;
    if (auto* data = std::get_if<Data>(&body))
        inputStream_ = platform::InputStream::createWithData(*data);
    else if (auto* url = std::get_if<std::shared_ptr<const platform::URL>>(&body))
        inputStream_ = platform::InputStream::createWithURL(*url);
    else if (auto* stream = std::get_if<std::shared_ptr<platform::InputStream>>(&body))
        inputStream_ = *stream;
    if (!inputStream_) inputStream_ = platform::InputStream::createWithData({});
    return inputStream_;
}

// Text in the part's encoding; text it cannot represent gives no bytes.
static Data encoded(const std::string& text, uint64_t encoding) {
    return platform::encodeText(text, encoding).value_or(Data{});
}

Data RLHTTPBodyPart::encapsulationBoundaryData() const {
    return encoded(hasInitialBoundary ? "--" + boundary + kCRLF : kCRLF + ("--" + boundary) + kCRLF, stringEncoding);
}

Data RLHTTPBodyPart::headerData() const { return encoded(stringForHeaders(), stringEncoding); }

Data RLHTTPBodyPart::finalBoundaryData() const {
    return hasFinalBoundary ? encoded(kCRLF + ("--" + boundary) + "--" + kCRLF, stringEncoding) : Data{};
}

std::string RLHTTPBodyPart::stringForHeaders() const {
    std::string text;
    for (const auto& [field, value] : headers) text += field + ": " + value + kCRLF;
    text += kCRLF;
    return text;
}

uint64_t RLHTTPBodyPart::contentLength() const {
    return encapsulationBoundaryData().size() + headerData().size() + bodyContentLength + finalBoundaryData().size();
}

bool RLHTTPBodyPart::hasBytesAvailable() {
    // A part has bytes until its final phase is read out. Unlike asking the
    // body's stream, this holds for a part whose stream was used up before
    // (a copy sharing a stream body): such a part then fails in its body
    // instead of being left out of a body whose length counted it.
    return !finished_ && !readError_;
}

int64_t RLHTTPBodyPart::read(uint8_t* buffer, uint64_t maxLength) {
    if (finished_) return 0;
    if (readError_) return -1;
    uint64_t total = 0;
    if (phase_ == EncapsulationBoundaryPhase)
        total += uint64_t(readData(encapsulationBoundaryData(), buffer, maxLength));
    if (phase_ == HeaderPhase) total += uint64_t(readData(headerData(), buffer + total, maxLength - total));
    if (phase_ == BodyPhase) {
        int64_t n = readBody(buffer + total, maxLength - total);
        if (n < 0) return -1;
        total += uint64_t(n);
    }
    if (phase_ == FinalBoundaryPhase)
        total += uint64_t(readData(finalBoundaryData(), buffer + total, maxLength - total));
    return int64_t(total);
}

int64_t RLHTTPBodyPart::readBody(uint8_t* buffer, uint64_t maxLength) {
    auto stream = inputStream();
    // Never more than the declared length: "Content-Length" counted that.
    uint64_t want = std::min(maxLength, bodyContentLength - bodyBytesRead_);
    int64_t n = 0;
    if (want > 0) {
        n = stream->read(buffer, want);
        if (n < 0 || stream->streamStatus() == StreamStatus::Error)
            return fail(stream->streamError().value_or(
                requestError(kBodyStreamExhaustedCode, "The body stream of a multipart part failed.")));
        n = std::min<int64_t>(n, int64_t(want));
        bodyBytesRead_ += uint64_t(n);
        // A read of nothing, or a stream at its end, before the declared
        // length means the body is shorter than announced.
        if (bodyBytesRead_ < bodyContentLength && (n == 0 || stream->streamStatus() > StreamStatus::Writing))
            return fail(requestError(kBodyStreamExhaustedCode,
                                     "The body of a multipart part ended before its declared length."));
    }
    if (bodyBytesRead_ >= bodyContentLength) transitionToNextPhase();
    return n;
}

int64_t RLHTTPBodyPart::fail(Error error) {
    readError_ = std::move(error);
    return -1;
}

int64_t RLHTTPBodyPart::readData(const Data& data, uint8_t* buffer, uint64_t maxLength) {
    uint64_t available = data.size() > phaseReadOffset_ ? data.size() - phaseReadOffset_ : 0;
    uint64_t n = std::min(available, maxLength);
    if (n) std::memcpy(buffer, data.data() + phaseReadOffset_, n);
    phaseReadOffset_ += n;
    if (phaseReadOffset_ >= data.size()) transitionToNextPhase();
    return int64_t(n);
}

// Runs on the thread that reads the body. The part's stream is opened and
// closed there too: streams here are polled, so a stream needs no particular
// run loop, and a hop to the main thread would hang a main thread that waits
// for its own upload.
bool RLHTTPBodyPart::transitionToNextPhase() {
    switch (phase_) {
        case EncapsulationBoundaryPhase:
            phase_ = HeaderPhase;
            break;
        case HeaderPhase: {
            phase_ = BodyPhase;
            auto stream = inputStream();
            stream->scheduleInRunLoop(platform::RunLoop::current(), platform::kRunLoopCommonModes);
            stream->open();
            break;
        }
        case BodyPhase:
            inputStream()->close();
            phase_ = FinalBoundaryPhase;
            break;
        case FinalBoundaryPhase:
            finished_ = true;
            phase_ = EncapsulationBoundaryPhase;
            break;
        default:
            phase_ = EncapsulationBoundaryPhase;
            break;
    }
    phaseReadOffset_ = 0;
    return true;
}

std::shared_ptr<RLHTTPBodyPart> RLHTTPBodyPart::copy() const {
    auto part = std::make_shared<RLHTTPBodyPart>();
    part->stringEncoding = stringEncoding;
    part->headers = headers;
    part->bodyContentLength = bodyContentLength;
    part->body = body;
    part->boundary = boundary;
    return part;
}

// ---------------------------------------------------------------------------
// RLMultipartBodyStream

RLMultipartBodyStream::RLMultipartBodyStream(uint64_t stringEncoding) : stringEncoding(stringEncoding) {}

void RLMultipartBodyStream::appendHTTPBodyPart(std::shared_ptr<RLHTTPBodyPart> part) {
    HTTPBodyParts.push_back(std::move(part));
}

void RLMultipartBodyStream::setInitialAndFinalBoundaries() {
    if (HTTPBodyParts.empty()) return;
    for (auto& part : HTTPBodyParts) {
        part->hasInitialBoundary = false;
        part->hasFinalBoundary = false;
    }
    HTTPBodyParts.front()->hasInitialBoundary = true;
    HTTPBodyParts.back()->hasFinalBoundary = true;
}

uint64_t RLMultipartBodyStream::contentLength() const {
    uint64_t length = 0;
    for (const auto& part : HTTPBodyParts) length += part->contentLength();
    return length;
}

void RLMultipartBodyStream::open() {
    // Once only, as every stream: a closed or failed body stream stays so.
    if (streamStatus_ != StreamStatus::NotOpen) return;
    // A part whose headers could not go out fails the body before any of it
    // is read.
    for (const auto& part : HTTPBodyParts) {
        if (auto refusal = partHeadersError(part->headers)) {
            streamError_ = std::move(refusal);
            streamStatus_ = StreamStatus::Error;
            return;
        }
    }
    streamStatus_ = StreamStatus::Open;
    setInitialAndFinalBoundaries();
    nextPartIndex_ = 0;
}

void RLMultipartBodyStream::close() {
    // A failed stream keeps its error state, so the failure is not lost.
    if (streamStatus_ != StreamStatus::Error) streamStatus_ = StreamStatus::Closed;
}

bool RLMultipartBodyStream::hasBytesAvailable() const { return streamStatus_ == StreamStatus::Open; }

int64_t RLMultipartBodyStream::read(uint8_t* buffer, uint64_t maxLength) {
    if (streamStatus_ == StreamStatus::Error) return -1;
    if (streamStatus_ != StreamStatus::Open) return 0;
    uint64_t total = 0;
    const uint64_t limit = std::min(maxLength, numberOfBytesInPacket);
    while (total < limit) {
        if (!currentHTTPBodyPart_ || !currentHTTPBodyPart_->hasBytesAvailable()) {
            if (!nextPartIndex_ || *nextPartIndex_ >= HTTPBodyParts.size()) break;
            currentHTTPBodyPart_ = HTTPBodyParts[(*nextPartIndex_)++];
            continue;
        }
        // The packet size ends the loop; one part read may go up to maxLength.
        int64_t n = currentHTTPBodyPart_->read(buffer + total, maxLength - total);
        if (n < 0) {
            // The body can no longer match its "Content-Length": the stream
            // fails, and stays failed, rather than going on to the next part.
            streamError_ = currentHTTPBodyPart_->readError();
            streamStatus_ = StreamStatus::Error;
            break;
        }
        total += uint64_t(n);
        if (delay > 0) {
            platform::BlockingScope blocking;
            platform::Clock::current()->sleep(delay);
        }
    }
    // Bytes produced before a failure are reported; the next read answers -1.
    if (streamStatus_ == StreamStatus::Error && total == 0) return -1;
    return int64_t(total);
}

std::shared_ptr<platform::InputStream> RLMultipartBodyStream::copy() const {
    auto stream = std::make_shared<RLMultipartBodyStream>(stringEncoding);
    for (const auto& part : HTTPBodyParts) stream->appendHTTPBodyPart(part->copy());
    stream->setInitialAndFinalBoundaries();
    return stream;
}

// ---------------------------------------------------------------------------
// RLStreamingMultipartFormData

RLStreamingMultipartFormData::RLStreamingMultipartFormData(platform::URLRequest request, uint64_t stringEncoding)
    : request(std::move(request)), stringEncoding(stringEncoding) {
    char text[32];
    std::snprintf(text, sizeof text, "Boundary+%08X%08X", unsigned(platform::SecureRandom::uint32()),
                  unsigned(platform::SecureRandom::uint32()));
    boundary = text;
    bodyStream = std::make_shared<RLMultipartBodyStream>(stringEncoding);
}

bool RLStreamingMultipartFormData::appendPartWithFileURL(const std::shared_ptr<const platform::URL>& fileURL,
                                                         const std::string& name, Error* error) {
    std::string fileName = fileURL ? fileURL->lastPathComponent() : std::string();
    std::string extension = fileURL ? fileURL->pathExtension() : std::string();
    std::string mimeType = platform::preferredMIMETypeForExtension(extension).value_or("application/octet-stream");
    return appendPartWithFileURL(fileURL, name, fileName, mimeType, error);
}

bool RLStreamingMultipartFormData::appendPartWithFileURL(const std::shared_ptr<const platform::URL>& fileURL,
                                                         const std::string& name, const std::string& fileName,
                                                         const std::string& mimeType, Error* error) {
    if (!fileURL || !fileURL->isFileURL()) {
        if (error) *error = requestError(kFilePartErrorCode, "Expected URL to be a file URL");
        return false;
    }
    auto path = fileURL->path();
    const auto& files = platform::FileManager::defaultManager();
    if (!path || path->empty() || !files.fileExistsAtPath(*path)) {
        if (error) *error = requestError(kFilePartErrorCode, "File URL not reachable.");
        return false;
    }
    // The attributes of the file itself: through a symbolic link, those of
    // the file it leads to (the link's own size is not the body's length).
    std::string filePath = *path;
    std::error_code ec;
    if (auto resolved = std::filesystem::canonical(filePath, ec); !ec) filePath = resolved.string();
    auto attributes = files.attributesOfItemAtPath(filePath, error);
    if (!attributes) return false;

    RLHTTPBodyPartHeaders headers = {{"Content-Disposition", contentDisposition(name, fileName)},
                                     {"Content-Type", mimeType}};
    if (auto refusal = partHeadersError(headers)) {
        if (!refusedPartError_) refusedPartError_ = refusal;
        if (error) *error = std::move(*refusal);
        return false;
    }
    appendPart(std::move(headers), fileURL, attributes->size);
    return true;
}

void RLStreamingMultipartFormData::appendPartWithInputStream(std::shared_ptr<platform::InputStream> inputStream,
                                                             const std::string& name, const std::string& fileName,
                                                             uint64_t length, const std::string& mimeType) {
    appendPart({{"Content-Disposition", contentDisposition(name, fileName)}, {"Content-Type", mimeType}},
               std::move(inputStream), length);
}

void RLStreamingMultipartFormData::appendPartWithFileData(const Data& data, const std::string& name,
                                                          const std::string& fileName, const std::string& mimeType) {
    appendPartWithHeaders({{"Content-Disposition", contentDisposition(name, fileName)}, {"Content-Type", mimeType}},
                          data);
}

void RLStreamingMultipartFormData::appendPartWithFormData(const Data& data, const std::string& name) {
    appendPartWithHeaders({{"Content-Disposition", contentDisposition(name)}}, data);
}

void RLStreamingMultipartFormData::appendPartWithHeaders(const RLHTTPBodyPartHeaders& headers, const Data& body) {
    appendPart(headers, body, body.size());
}

void RLStreamingMultipartFormData::appendPart(RLHTTPBodyPartHeaders headers, RLHTTPBodyPart::Body body,
                                              uint64_t length) {
    // Added all the same: a body finalized with it fails when it is opened.
    if (!refusedPartError_) refusedPartError_ = partHeadersError(headers);
    auto part = std::make_shared<RLHTTPBodyPart>();
    part->stringEncoding = stringEncoding;
    part->headers = std::move(headers);
    part->boundary = boundary;
    part->body = std::move(body);
    part->bodyContentLength = length;
    bodyStream->appendHTTPBodyPart(std::move(part));
}

void RLStreamingMultipartFormData::throttleBandwidthWithPacketSize(uint64_t numberOfBytes, double delay) {
    bodyStream->numberOfBytesInPacket = numberOfBytes;
    bodyStream->delay = delay;
}

platform::URLRequest RLStreamingMultipartFormData::requestByFinalizingMultipartFormData() {
    if (bodyStream->isEmpty()) return request;
    bodyStream->setInitialAndFinalBoundaries();
    request.setHTTPBodyStream(bodyStream);
    request.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
    request.setValue(std::to_string(bodyStream->contentLength()), "Content-Length");
    return request;
}

}  // namespace relay
