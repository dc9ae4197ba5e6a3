// Crash capture: the handlers of fatal signals and uncaught exceptions, and
// what they need prepared beforehand.
//
// A crash is written down on the crashing thread as a crash note
// (TLCrashNote.h) and recorded at the next start, before the session begins
// (TallyInternal::loadCache). The signal handler does only async-signal-safe
// work, on the thread's alternate signal stack: everything the note holds
// but the stack is prepared beforehand (the image record's block when the
// record is stored, the session's block when the session or the application
// version changes, the note file opened at install), and the handler writes
// it with write(), renames the note into place, puts the previous action
// back and raises the signal again, so that the process ends as it would
// have without the SDK. An uncaught exception (reaching the platform's hook
// on the thread it escaped from) first takes the SDK's signal handlers away
// (its abort must not make a second note), writes the same note, and lets
// the platform end the process (abort).
//
// With crash reporting off the handlers stay installed and write nothing.
#pragma once

#include <csignal>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "platform/core/process/Images.h"

namespace analytics {

class TallyUncaughtExceptionHandler {
public:
    // The names of the handled signals (and SIGTRAP) by signal number.
    static const std::map<int, std::string>& signals();
    // The calling thread's stack, one symbolised line per frame.
    static std::vector<std::string> backtrace();
    // The reason an exception gives: what() of a std::exception; for anything
    // else kTallyUnknownExceptionReason, and kTallyNoExceptionReason when
    // there is no exception (std::terminate called directly).
    static std::string reasonOf(const std::exception_ptr& exception);

    // Handles an uncaught exception on the crashing thread: the SDK's signal
    // handlers are put back to the previous actions, then the note is
    // written. The caller (the platform's terminate handler) ends the process.
    void handleException(const std::exception_ptr& exception);
    // Writes the crash note of the exception (while crash reporting is on).
    void validateAndSaveCriticalApplicationData(const std::exception_ptr& exception);
};

inline constexpr const char* kTallyUnknownExceptionReason = "Uncaught exception of an unknown type";
inline constexpr const char* kTallyNoExceptionReason = "Terminated without an exception";

// Installs, in this order, the uncaught-exception hook, the signal handlers
// of SIGABRT, SIGILL, SIGSEGV, SIGFPE and SIGBUS, and (once per process) the
// image-added callback. The first install prepares the note file; the
// calling thread gets an alternate signal stack.
void TLInstallCrashHandlers();

// The five handled signals, in install order.
inline constexpr int kTallyCrashSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};

// Keeps the session's facts for the note: its identifier and start (seconds
// since 1970), and the application version. Called when they change.
void TLCrashNoteSession(const std::string& sessionID, double sessionStart, const std::string& appVersion);
// The same with another application version.
void TLCrashNoteAppVersion(const std::string& appVersion);
// Pre-formats the image record's block for the note and publishes it.
void TLCrashNoteImage(const platform::Value::Dictionary& record);

// The image-added callback's work for one image: an application image's
// record is stored with TallyInternal::setErrorSupportInfo.
void TLImageAdded(const platform::LoadedImage& image);

}  // namespace analytics
