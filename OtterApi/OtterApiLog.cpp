/*
 * Turns a printf-style call into one stamped line that goes to standard output first and then to a
 * file in the current sandbox's Documents folder. The message is formatted before the lock is
 * taken; the stamp, the base name and both writes happen under it, because they share one
 * process-wide state. The log path is worked out anew on each call, but shortening and the banner
 * belong to the opening alone, so a log that stays open can grow past the limit.
 */
#include "OtterApi/OtterApiLog.h"

#include <cassert>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/core/Date.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"

namespace otter {
namespace {

constexpr size_t kBasenameBufferSize = 64;
constexpr size_t kCopyChunkSize = 16384;

// The mutex guards every other field; the helpers that take a LoggerState do not lock, so their
// caller must already hold it.
struct LoggerState {
    std::mutex mutex;
    FILE* file = nullptr;
    // The path the open file was opened at.
    std::string path;
    char basename[kBasenameBufferSize] = {};
};

// Allocated once and never freed, so code that logs while static objects are being destroyed at
// exit still finds a live state.
LoggerState& logger() {
    static auto& state = *new LoggerState;
    return state;
}

size_t copyBasename(LoggerState& state, const char* path) {
    // Cleared first, so a null path leaves an empty name instead of the one from the previous
    // call.
    state.basename[0] = '\0';
    if (!path) return 0;
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const size_t length = std::min(std::strlen(base), kBasenameBufferSize - 1);
    std::memcpy(state.basename, base, length);
    state.basename[length] = '\0';
    return length;
}

// The device's local time for the clock's current time, and its milliseconds.
std::tm localNow(int& milliseconds) {
    // The clock counts whole microseconds; rounding keeps a stamp of
    // x.123 seconds at 123 milliseconds despite the double's last bits.
    const int64_t micros = std::llround(platform::Date::now().timeIntervalSince1970() * 1e6);
    int64_t seconds = micros / 1000000;
    int64_t rest = micros % 1000000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
    // microsecond, seconds 0 and rest -1 become -1 and 999999, which gives 999 milliseconds.
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    milliseconds = static_cast<int>(rest / 1000);
    // The device's offset is added before the UTC breakdown, so the fields come out as local time
    // without consulting the process's own time zone.
    const time_t local = static_cast<time_t>(seconds + platform::Device::current()->facts().timeZoneSecondsFromGMT);
    std::tm broken{};
    gmtime_r(&local, &broken);
    return broken;
}

std::string formatMessage(const char* format, va_list args) {
    // The measuring pass uses up its argument list, so it works on a copy and leaves the original
    // for the second pass.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0) return {};
    // One byte more than needed, because vsnprintf also writes a terminator; the resize below
    // removes it again.
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(needed));
    return out;
}

// Keeps the last kOtterApiLogKeptSize bytes of a log above kOtterApiLogMaxSize.
// The cut copy replaces the log in one rename, so the log is never missing.
void shortenIfTooLarge(const std::string& logPath, const std::string& tempPath) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(logPath, ec);
    // A log that does not exist yet reports an error here and is simply left to be created.
    if (ec || size <= static_cast<uintmax_t>(kOtterApiLogMaxSize)) return;

    std::remove(tempPath.c_str());
    FILE* in = std::fopen(logPath.c_str(), "rb");
    FILE* out = in ? std::fopen(tempPath.c_str(), "wb") : nullptr;
    if (!in || !out) {
        if (in) std::fclose(in);
        std::remove(tempPath.c_str());
        return;
    }
    // A log of 1,500,000 bytes is copied from offset 975,712 on. The cut ignores line ends, so the
    // kept part may begin in the middle of a line.
    bool copied = fseeko(in, static_cast<off_t>(size - kOtterApiLogKeptSize), SEEK_SET) == 0;
    char buffer[kCopyChunkSize];
    while (copied) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n == 0) break;
        if (std::fwrite(buffer, 1, n, out) != n) copied = false;
    }
    if (std::ferror(in)) copied = false;
    std::fclose(in);
    // Closing flushes the last buffered bytes, so a failure here also means the copy is incomplete
    // and must not replace the log.
    if (std::fclose(out) != 0) copied = false;
    if (!copied || std::rename(tempPath.c_str(), logPath.c_str()) != 0) std::remove(tempPath.c_str());
}

void openLog(LoggerState& state, const std::string& documents) {
    const std::string logPath = documents + "/" + kOtterApiLogFileName;
    if (state.file && state.path == logPath) return;
    if (state.file) {
        std::fclose(state.file);
        // Reset so that a failed open below leaves no dangling handle and the next call tries
        // again.
        state.file = nullptr;
    }
    shortenIfTooLarge(logPath, documents + "/" + kOtterApiLogTempFileName);
    state.file = std::fopen(logPath.c_str(), "a+");
    if (!state.file) return;
    state.path = logPath;

    int milliseconds = 0;
    const std::tm t = localNow(milliseconds);
    std::fprintf(state.file, "\n\n\n\n\n********** BEGIN LOG ON %04d-%02d-%02d %02d:%02d:%02d **********\n",
                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::fflush(state.file);
}

}  // namespace

size_t OtterApiLogSourceBasename(const char* path) {
    auto& state = logger();
    std::lock_guard lock(state.mutex);
    return copyBasename(state, path);
}

void OtterApiLog(const char* file, int line, const char* in_format, ...) {
    assert(in_format && *in_format && "in_format");
    if (!in_format || !*in_format) return;

    va_list args;
    va_start(args, in_format);
    const std::string message = formatMessage(in_format, args);
    va_end(args);

    auto& state = logger();
    std::lock_guard lock(state.mutex);

    int milliseconds = 0;
    const std::tm t = localNow(milliseconds);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.4d-%.2d-%.2d:%.2d:%.2d:%.2d:%.3d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, milliseconds);

    std::string rest = "-OTTERAPI- ";
    if (copyBasename(state, file) > 0) {
        rest += state.basename;
        rest += ':';
        rest += std::to_string(line);
        rest += ' ';
    }
    rest += message;
    rest += '\n';

    std::fprintf(stdout, "%s %s", stamp, rest.c_str());
    std::fflush(stdout);

    openLog(state, platform::Sandbox::current()->documentsDirectory());
    if (state.file) {
        std::fprintf(state.file, "%s%s", stamp, rest.c_str());
        std::fflush(state.file);
    }
}

}  // namespace otter
