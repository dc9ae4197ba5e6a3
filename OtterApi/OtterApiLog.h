// The Otter messaging half's log. Every refusal and failure of the messaging
// half is reported through OtterApiLog: one line on standard output and the
// same line appended to "OtterApi.log" in the app's Documents folder.
//
// Line: "<stamp>-OTTERAPI- <file>:<line> <message>\n", the stamp being the
// device's local time as "YYYY-MM-DD:hh:mm:ss:mmm" (read from the replaceable
// clock); on standard output one blank follows the stamp. The "<file>:<line> "
// part is left out when the source path has no base name.
//
// The file is opened on the first call (and again when the app's Documents
// folder changes, as when another sandbox becomes current); at that opening a
// file above kOtterApiLogMaxSize bytes is cut to its last kOtterApiLogKeptSize
// bytes, and a banner line is appended. It then stays open. A file that cannot
// be opened leaves the line on standard output only; the next call tries again.
//
// Thread-safe: the state is made once for the process and every call holds
// its lock, so lines never interleave.
#pragma once

#include <cstddef>
#include <cstdint>

namespace otter {

inline constexpr const char* kOtterApiLogFileName = "OtterApi.log";
// Used only while the log is shortened.
inline constexpr const char* kOtterApiLogTempFileName = "OtterApiTemp.log";
// A log above this size is shortened when it is opened ...
inline constexpr int64_t kOtterApiLogMaxSize = 1048576;
// ... to this many of its last bytes.
inline constexpr int64_t kOtterApiLogKeptSize = 524288;

// Writes one log line. `file` is the caller's source path (nullptr or "" for
// none), `in_format` a printf format that must be given.
void OtterApiLog(const char* file, int line, const char* in_format, ...) __attribute__((format(printf, 3, 4)));

// Copies the part of `path` after its last "/" (all of it when there is none),
// truncated to 63 bytes, into the logger's base-name buffer and returns its
// length (0 for nullptr, "" or a path ending in "/").
size_t OtterApiLogSourceBasename(const char* path);

}  // namespace otter
