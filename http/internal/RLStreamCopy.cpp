/*
 * Copies one stream to another through a small stack buffer: an outer loop reads a chunk and an
 * inner loop drains it before the next read, so memory use stays constant whatever the body's
 * length.
 */
#include "http/internal/RLStreamCopy.h"

namespace relay::detail {

using platform::Error;

std::optional<Error> copyStream(platform::InputStream& input, platform::OutputStream& output) {
    uint8_t buffer[1024];
    while (input.hasBytesAvailable() && output.hasSpaceAvailable()) {
        const int64_t read = input.read(buffer, sizeof buffer);
        // The status counts as well as the result: bytes from a read that leaves the stream in
        // error are dropped.
        if (read < 0 || input.streamStatus() == platform::StreamStatus::Error)
            return input.streamError().value_or(Error(platform::kURLErrorDomain, platform::URLError::Unknown));
        if (read == 0) break;
        // Every byte read is written: a short write is continued, not lost.
        for (uint64_t written = 0; written < uint64_t(read);) {
            // If 1024 bytes were read and 600 taken, the next write starts at offset 600 with 424
            // left.
            const int64_t n = output.write(buffer + written, uint64_t(read) - written);
            if (n < 0 || output.streamStatus() == platform::StreamStatus::Error)
                return output.streamError().value_or(
                    Error(platform::kURLErrorDomain, platform::URLError::CannotWriteToFile));
            // Full or closed: the rest cannot be written.
            if (n == 0) return Error(platform::kURLErrorDomain, platform::URLError::CannotWriteToFile);
            written += uint64_t(n);
        }
    }
    return std::nullopt;
}

}  // namespace relay::detail
