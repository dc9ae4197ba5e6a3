// Byte streams: input streams over data or a file, read in chunks, and output
// streams into memory or a file. Request bodies that are streamed are input
// streams; subclasses make their own (a multipart body produced part by part).
//
// Streams are not thread-safe: one thread at a time uses a stream. The URL
// loading reads a request's body stream on a worker thread of the shared
// dispatch pool, never on its network thread, so a read may block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/threads/RunLoop.h"

namespace platform {

enum class StreamStatus : uint64_t {
    NotOpen = 0,
    Opening = 1,
    Open = 2,
    Reading = 3,
    Writing = 4,
    AtEnd = 5,
    Closed = 6,
    Error = 7,
};

// Property keys.
inline constexpr const char* kStreamDataWrittenToMemoryStreamKey = "StreamDataWrittenToMemoryStreamKey";
inline constexpr const char* kStreamFileCurrentOffsetKey = "StreamFileCurrentOffsetKey";

class Stream {
public:
    virtual ~Stream() = default;
    virtual void open() = 0;
    // Ends the stream's use. A stream that writes to a file writes out what it
    // still buffers: when that fails (a full disk), the stream is left in the
    // error state (streamError() says why) instead of closed, so a writer
    // checks the status after closing to know that every byte reached the file.
    virtual void close() = 0;
    virtual StreamStatus streamStatus() const = 0;
    // The failure that put the stream in the error state; nullopt otherwise.
    virtual std::optional<Error> streamError() const = 0;
    // Stream properties (kStreamFileCurrentOffsetKey...); null when unknown.
    virtual Value propertyForKey(const std::string& key) const;
    // False: the property cannot be set.
    virtual bool setProperty(const Value& value, const std::string& key);
    // Streams here are polled; scheduling is accepted and has no effect.
    virtual void scheduleInRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode);
    virtual void removeFromRunLoop(const std::shared_ptr<RunLoop>& runLoop, const std::string& mode);
};

class InputStream : public Stream {
public:
    // A stream over a copy of the bytes.
    static std::shared_ptr<InputStream> createWithData(Data data);
    // A stream over the file's bytes; opening a missing file puts it in the
    // error state.
    static std::shared_ptr<InputStream> createWithFileAtPath(const std::string& path);
    // nullptr when the URL is not a file URL.
    static std::shared_ptr<InputStream> createWithURL(const std::shared_ptr<const class URL>& url);

    // Reads up to maxLength bytes: the count read, 0 at the end (or when the
    // stream is not open), -1 on failure (streamError() then says why).
    virtual int64_t read(uint8_t* buffer, uint64_t maxLength) = 0;
    // False: the stream offers no internal buffer.
    virtual bool getBuffer(uint8_t** buffer, uint64_t* length);
    // Whether a read may produce bytes (true before the stream is opened).
    virtual bool hasBytesAvailable() const = 0;
    // A fresh, unopened stream over the same bytes, for sending a body again
    // (after a redirect or a new connection); nullptr when the stream cannot
    // be copied. Data and file streams can.
    virtual std::shared_ptr<InputStream> copy() const;
    // The number of bytes the stream will produce when known in advance (a
    // data or file stream's size); nullopt otherwise.
    virtual std::optional<uint64_t> knownLength() const;
};

class OutputStream : public Stream {
public:
    // Collects the bytes in memory; kStreamDataWrittenToMemoryStreamKey gives them.
    static std::shared_ptr<OutputStream> createToMemory();
    // Writes to the file (created when missing), appending or from the start.
    static std::shared_ptr<OutputStream> createToFileAtPath(const std::string& path, bool append);

    // Writes up to length bytes: the count written, -1 on failure, 0 when the
    // stream is not open or is full.
    virtual int64_t write(const uint8_t* buffer, uint64_t length) = 0;
    virtual bool hasSpaceAvailable() const = 0;
    // A stream to memory: its bytes moved out (it holds none afterwards), so
    // that whoever made it takes a large body without a copy; nullopt for
    // other streams.
    virtual std::optional<Data> takeDataWrittenToMemory();
    // A stream to memory makes room for about this many bytes at once,
    // capped at kMemoryStreamReserveLimit: a declared length is only a hint
    // (a server may declare gigabytes and send a few bytes), so beyond that
    // the room grows with the bytes written, to the whole length at once when
    // they make up a fair share of it. Other streams ignore it.
    virtual void reserveCapacity(uint64_t bytes);
    static constexpr uint64_t kMemoryStreamReserveLimit = 1u << 20;
};

}  // namespace platform
