#include "analytics/internal/TallyUncaughtExceptionHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TLCrashImage.h"
#include "analytics/internal/TLCrashNote.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallySession.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/process/Signals.h"

namespace analytics {

namespace {

// Frames of a crash's stack written to the note.
constexpr int kMaxFrames = 128;

// ---- Prepared at install, read in signal context.

// The session's fields of the note, pre-formatted. A few slots in turn: the
// writer fills the next slot and publishes its number, so a crash reading
// the published slot never sees one half written (not even on the writer's
// own thread).
constexpr size_t kSessionBlockSize = 1024;
constexpr int kSessionSlots = 8;
struct SessionBlock {
    char text[kSessionBlockSize];
    size_t length = 0;
    int64_t startMs = 0;
    // CLOCK_REALTIME when the session began: the crash's time is the
    // session's start plus the real time gone by since.
    int64_t realAtStartMs = 0;
};
SessionBlock gSessionSlots[kSessionSlots];
std::atomic<int> gSessionSlot{-1};
std::mutex gSessionWriter;
// What the last block was made of (under gSessionWriter).
std::string gSessionID;
double gSessionStart = 0;
std::string gAppVersion;

// The image record's fields of the note, pre-formatted. Published by
// pointer; a block once published is never freed (a crash may be reading it).
struct ImageBlock {
    std::string text;
};
std::atomic<const ImageBlock*> gImageBlock{nullptr};
std::mutex gImageWriter;

// The reason of each handled signal: "Application received signal <name>".
struct SignalReason {
    int signal = 0;
    char text[64] = {};
    size_t length = 0;
};
SignalReason gReasons[std::size(kTallyCrashSignals)];

std::atomic<int> gNoteFd{-1};
char gPartialPath[PATH_MAX];
char gNotePath[PATH_MAX];
std::atomic<const TallyApp*> gApp{nullptr};
std::atomic<const TallySession*> gSession{nullptr};
// Set by the first crash: one crash, one note.
std::atomic<bool> gCrashing{false};

// ---- Async-signal-safe writing.

void signalSafeWriteAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

void writeText(int fd, std::string_view text) { signalSafeWriteAll(fd, text.data(), text.size()); }

// The decimal digits of the number into `out` (at least 21 bytes); their count.
size_t formatDecimal(char* out, int64_t number) {
    char digits[24];
    size_t count = 0;
    const bool negative = number < 0;
    uint64_t value = negative ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t length = 0;
    if (negative) out[length++] = '-';
    while (count > 0) out[length++] = digits[--count];
    return length;
}

void writeField(int fd, std::string_view name, const char* value, size_t length) {
    char number[24];
    writeText(fd, name);
    writeText(fd, " ");
    signalSafeWriteAll(fd, number, formatDecimal(number, static_cast<int64_t>(length)));
    writeText(fd, "\n");
    signalSafeWriteAll(fd, value, length);
    writeText(fd, "\n");
}

int64_t realtimeMs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Writes the whole note and renames it into place. Async-signal-safe: only
// write, backtrace (loaded at install), fsync, rename.
void writeNote(const char* reason, size_t reasonLength) {
    const int fd = gNoteFd.load();
    const TallyApp* app = gApp.load();
    if (fd < 0 || !app || !app->crashReportEnabled.load()) return;
    writeText(fd, kTLCrashNoteMagic);
    int64_t crashMs = realtimeMs();
    if (const int slot = gSessionSlot.load(std::memory_order_acquire); slot >= 0) {
        const SessionBlock& block = gSessionSlots[slot];
        signalSafeWriteAll(fd, block.text, block.length);
        crashMs = block.startMs + (crashMs - block.realAtStartMs);
    }
    const TallySession* session = gSession.load();
    const bool active = session && session->sessionStatus.load() == 1;
    writeField(fd, "active", active ? "1" : "0", 1);
    char number[24];
    writeField(fd, "crash", number, formatDecimal(number, crashMs));
    if (const ImageBlock* image = gImageBlock.load(std::memory_order_acquire))
        signalSafeWriteAll(fd, image->text.data(), image->text.size());
    writeField(fd, "reason", reason, reasonLength);
    writeText(fd, kTLCrashNoteStack);
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    writeText(fd, kTLCrashNoteEnd);
    writeText(fd, "\n");
    ::fsync(fd);
    ::rename(gPartialPath, gNotePath);
}

void restoreSignalActions() {
    for (int signal : kTallyCrashSignals) platform::restorePreviousSignalAction(signal);
}

void TLHandleSignal(int signal, siginfo_t*, void*) {
    const int savedErrno = errno;
    if (!gCrashing.exchange(true)) {
        for (const SignalReason& reason : gReasons)
            if (reason.signal == signal) writeNote(reason.text, reason.length);
    }
    // The process ends as it would have without the SDK: the previous action
    // (by default, the end of the process by this signal) takes the signal,
    // raised again; a fault raises it anew when the instruction runs again.
    restoreSignalActions();
    ::raise(signal);
    errno = savedErrno;
}

void TLHandleUncaughtException() {
    TallyUncaughtExceptionHandler handler;
    handler.handleException(std::current_exception());
}

void copyInto(char* out, size_t capacity, const std::string& text) {
    const size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

void publishSessionLocked() {
    const int64_t startMs = static_cast<int64_t>(gSessionStart * 1000);
    std::string text = TLCrashNoteField("session", gSessionID.substr(0, 256)) +
                       TLCrashNoteField("version", gAppVersion.substr(0, 256)) +
                       TLCrashNoteField("start", std::to_string(startMs));
    const int next = (gSessionSlot.load() + 1) % kSessionSlots;
    SessionBlock& block = gSessionSlots[next];
    const size_t length = std::min(text.size(), kSessionBlockSize);
    std::memcpy(block.text, text.data(), length);
    block.length = length;
    block.startMs = startMs;
    block.realAtStartMs = realtimeMs();
    gSessionSlot.store(next, std::memory_order_release);
}

void prepare() {
    gApp = TallyApp::sharedInstance().get();
    gSession = TallySession::sharedInstance().get();
    const auto& names = TallyUncaughtExceptionHandler::signals();
    for (size_t i = 0; i < std::size(kTallyCrashSignals); ++i) {
        const int signal = kTallyCrashSignals[i];
        const std::string reason = "Application received signal " + names.at(signal);
        gReasons[i].signal = signal;
        copyInto(gReasons[i].text, sizeof gReasons[i].text, reason);
        gReasons[i].length = std::strlen(gReasons[i].text);
    }
    // backtrace() loads its unwinder on first use (which allocates): not in
    // signal context.
    void* frames[4];
    ::backtrace(frames, 4);

    const std::string directory = TallyUtility::tallyDirectory();
    copyInto(gPartialPath, sizeof gPartialPath, directory + "/" + std::string(kTLCrashNotePartialName));
    copyInto(gNotePath, sizeof gNotePath,
             directory + "/" + std::string(kTLCrashNotePrefix) + std::to_string(realtimeMs()) + "-" +
                 std::to_string(::getpid()) + std::string(kTLCrashNoteSuffix));
    gNoteFd = ::open(gPartialPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    auto session = TallySession::sharedInstance();
    TLCrashNoteSession(TallyInternal::sharedInstance()->sessionID, session->lastLaunchTime,
                       TLANUtil::appVersionString());
}

}  // namespace

const std::map<int, std::string>& TallyUncaughtExceptionHandler::signals() {
    static const auto* names = new std::map<int, std::string>{
        {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},
        {SIGILL, "SIGILL"},   {SIGSEGV, "SIGSEGV"}, {SIGTRAP, "SIGTRAP"}};
    return *names;
}

std::vector<std::string> TallyUncaughtExceptionHandler::backtrace() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    std::vector<std::string> lines;
    if (count <= 0) return lines;
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    if (!symbols) return lines;
    lines.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) lines.emplace_back(symbols.get()[i]);
    return lines;
}

std::string TallyUncaughtExceptionHandler::reasonOf(const std::exception_ptr& exception) {
    if (!exception) return kTallyNoExceptionReason;
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return kTallyUnknownExceptionReason;
    }
}

void TallyUncaughtExceptionHandler::handleException(const std::exception_ptr& exception) {
    // The platform ends the process with abort(): the SDK's own SIGABRT
    // handler must not note the same crash a second time.
    restoreSignalActions();
    validateAndSaveCriticalApplicationData(exception);
}

void TallyUncaughtExceptionHandler::validateAndSaveCriticalApplicationData(const std::exception_ptr& exception) {
    if (gCrashing.exchange(true)) return;
    const std::string reason = reasonOf(exception);
    writeNote(reason.data(), reason.size());
}

void TLInstallCrashHandlers() {
    static std::once_flag prepared;
    std::call_once(prepared, prepare);
    platform::ensureAlternateSignalStack();
    platform::setUncaughtExceptionHook(&TLHandleUncaughtException);
    for (int signal : kTallyCrashSignals) platform::installSignalHandler(signal, &TLHandleSignal);
    static std::once_flag imageCallback;
    std::call_once(imageCallback, [] { platform::addImageCallback(&TLImageAdded); });
}

void TLCrashNoteSession(const std::string& sessionID, double sessionStart, const std::string& appVersion) {
    std::lock_guard lock(gSessionWriter);
    gSessionID = sessionID;
    gSessionStart = sessionStart;
    gAppVersion = appVersion;
    publishSessionLocked();
}

void TLCrashNoteAppVersion(const std::string& appVersion) {
    std::lock_guard lock(gSessionWriter);
    gAppVersion = appVersion;
    publishSessionLocked();
}

void TLCrashNoteImage(const platform::Value::Dictionary& record) {
    auto block = std::make_unique<ImageBlock>();
    for (const char* key : {"image_name", "image_base_address", "slide_address", "binary_uuid", "cpu_arch"}) {
        auto found = record.find(key);
        if (found != record.end() && found->second.isString())
            block->text += TLCrashNoteField(key, *found->second.asString());
    }
    std::lock_guard lock(gImageWriter);
    // Every block published stays for the process.
    static auto* kept = new std::vector<std::unique_ptr<ImageBlock>>;
    gImageBlock.store(block.get(), std::memory_order_release);
    kept->push_back(std::move(block));
}

void TLImageAdded(const platform::LoadedImage& image) {
    if (image.path.empty()) {
        TLANLogLine("dladdr(%p, ...) failed", image.header);
        return;
    }
    if (!TLIsApplicationImage(image)) return;
    auto record = TLImageRecordFromHeader(TLMappedImageBytes(image), image.path,
                                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(image.header)));
    if (!record) return;
    TallyInternal::setErrorSupportInfo(*record);
}

}  // namespace analytics
