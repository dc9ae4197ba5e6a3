/*
 * Hands each log line to one sink under one lock. logFormat passes its arguments to logFormatV,
 * which builds the text and calls log. With a sink installed, log gives it the bare line;
 * otherwise it adds the prefix through formatLogLine and writes to stderr. setLogSink swaps the
 * sink under the same lock, so it waits for a line that another thread is still writing.
 */
#include "platform/core/Log.h"

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/Clock.h"

namespace platform {

namespace {

// Recursive, so a sink that itself logs doesn't lock itself out.
std::recursive_mutex& sinkMutex() {
    // Allocated once and never freed, so code that logs while static objects are being destroyed
    // still finds a live mutex.
    static auto* m = new std::recursive_mutex;
    return *m;
}

using Sink = std::shared_ptr<const std::function<void(std::string_view)>>;

Sink& sinkSlot() {
    static auto* sink = new Sink;
    return *sink;
}

}  // namespace

std::string formatLogLine(std::string_view line) {
    // Whole milliseconds, rounded: the date's double carries binary noise.
    auto totalMillis = int64_t(std::llround(Clock::current()->now().timeIntervalSince1970() * 1000.0));
    int64_t wholeSeconds = totalMillis / 1000;
    int millis = int(totalMillis % 1000);
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 ms gives
    // second 0 and -1, corrected here to second -1 and 999.
    if (millis < 0) {
        millis += 1000;
        --wholeSeconds;
    }
    time_t seconds = time_t(wholeSeconds);
    struct tm local {};
    localtime_r(&seconds, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char head[160];
    snprintf(head, sizeof head, "%.*s.%03d %s[%d:%d] ", int(n), stamp, millis, program_invocation_short_name,
             int(getpid()), int(gettid()));
    std::string out(head);
    out.append(line);
    return out;
}

void log(std::string_view line) {
    std::lock_guard lock(sinkMutex());
    // Held while it runs, so a sink that replaces itself stays alive until it returns.
    Sink sink = sinkSlot();
    if (sink) {
        (*sink)(line);
        return;
    }
    std::string text = formatLogLine(line);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

void logFormatV(const char* format, va_list args) {
    va_list copy;
    // The first vsnprintf uses up the list it reads, so it gets a copy and args stays fresh for
    // the second pass.
    va_copy(copy, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        log(format);
        return;
    }
    // n leaves out the terminator: 511 characters still fit in small, while 512 need a heap buffer
    // of 513.
    if (size_t(n) < sizeof small) {
        log(std::string_view(small, size_t(n)));
        return;
    }
    std::vector<char> big(size_t(n) + 1);
    vsnprintf(big.data(), big.size(), format, args);
    log(std::string_view(big.data(), size_t(n)));
}

void logFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFormatV(format, args);
    va_end(args);
}

void setLogSink(std::function<void(std::string_view line)> sink) {
    // An empty function becomes a null pointer, which log takes as the default output.
    Sink fresh = sink ? std::make_shared<const std::function<void(std::string_view)>>(std::move(sink)) : nullptr;
    Sink old;
    {
        std::lock_guard lock(sinkMutex());
        old = std::exchange(sinkSlot(), std::move(fresh));
    }
    // The old sink (and what it captured) goes away outside the lock.
}

}  // namespace platform
