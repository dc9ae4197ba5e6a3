// Crash capture's operations of TallyInternal: the image record, crash texts
// handed in while the process lives, and the crash notes of an earlier
// process turned into records at the next start (loadCache).
#include <algorithm>
#include <mutex>

#include "analytics/internal/TLANHelpers.h"
#include "analytics/internal/TLANJournal.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallySession.h"
#include "analytics/internal/TallyUncaughtExceptionHandler.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/files/FileManager.h"

namespace analytics {

namespace {

// The user-info key of the exception's addresses (never set here: printed as
// a missing object).
constexpr const char* kAddressesKey = "UncaughtExceptionHandlerAddressesKey";

// Created on first use and never destroyed, so a thread still running while the process exits can
// lock it. It guards error_support_info, which the setter and getter below reach from different
// threads.
std::mutex& errorSupportInfoLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

void TallyInternal::installUncaughtExceptionHandler() { TLInstallCrashHandlers(); }

// Hands the image record to two users: error() reads the copy in the shared instance, and the
// crash note gets its own through TLCrashNoteImage. Both happen under one lock, so two concurrent
// calls cannot leave the instance with one image and the note with the other.
void TallyInternal::setErrorSupportInfo(const platform::Value::Dictionary& info) {
    std::lock_guard lock(errorSupportInfoLock());
    sharedInstance()->error_support_info = info;
    TLCrashNoteImage(info);
}

// The return value is copied while the lock is held, so the caller can read it afterwards without
// locking.
platform::Value::Dictionary TallyInternal::errorSupportInfo() {
    std::lock_guard lock(errorSupportInfoLock());
    return sharedInstance()->error_support_info;
}

// Builds the same three-part layout as saveCrashInfo: reason, addresses, then the stack as an
// array. The addresses slot is deliberately passed as an empty optional, which keeps the stack in
// third place.
std::string TallyInternal::crashText(const std::string& reason, const std::vector<std::string>& stack) {
    platform::Value::Array lines;
    lines.reserve(stack.size());
    for (const auto& line : stack) lines.emplace_back(line);
    return platform::stringWithFormat("%@\n%@\n%@", reason, std::optional<std::string>(),
                                      platform::Value(std::move(lines)));
}

std::string TallyInternal::crashContext(const std::string& text, const platform::Value::Dictionary& image) {
    // A value not there prints as a missing object.
    auto value = [&image](const char* key) -> std::optional<std::string> {
        auto found = image.find(key);
        if (found == image.end()) return std::nullopt;
        // A string goes in as it is; a value of another type goes in as its unindented
        // description, so a number in the image record still yields text.
        return found->second.isString() ? *found->second.asString() : found->second.descriptionWithIndent(0);
    };
    return platform::stringWithFormat(
        "%@\n\ndSYM UUID: %@\nCPU Type: %@\nSlide Address: %@\nBinary Image: %@\nBase Address: %@\n", text,
        value("binary_uuid"), value("cpu_arch"), value("slide_address"), value("image_name"),
        value("image_base_address"));
}

// Turns an exception notification into a text for error(). A payload that is not an exception_ptr
// ends the call before anything is stored or recorded.
void TallyInternal::saveCrashInfo(const platform::Notification& notification) {
    const auto* exception = notification.payloadAs<std::exception_ptr>();
    if (!exception) return;
    TallyConfig::setConfigure(platform::Value(TLANUtil::appVersionString()), kTallyAppVersionKey);
    std::optional<std::string> addresses;
    if (const auto* info = notification.userInfo.asDictionary()) {
        if (auto found = info->find(kAddressesKey); found != info->end())
            addresses = found->second.descriptionWithIndent(0);
    }
    platform::Value::Array lines;
    for (auto& line : TallyUncaughtExceptionHandler::backtrace()) lines.emplace_back(std::move(line));
    error(platform::stringWithFormat("%@\n%@\n%@", TallyUncaughtExceptionHandler::reasonOf(*exception), addresses,
                                     platform::Value(std::move(lines))));
}

// Files a crash text in the running process and then ends the session. With crash reporting off no
// record is made, but the session is still marked as crashed and closed.
void TallyInternal::error(const std::optional<std::string>& text) {
    if (!text) return;
    if (TallyApp::sharedInstance()->crashReportEnabled) {
        const auto image = errorSupportInfo();
        if (image.empty()) {
            TLANLogLine("Read binary image info failed!");
            return;
        }
        auto record = std::make_shared<TLANError>();
        setEventSessionID(*record);
        record->context = crashContext(*text, image);
        addEvent(record, &errors);
    }
    auto session = TallySession::sharedInstance();
    // Must be set before appInactivate, which tests it: a crashed session is ended directly there
    // instead of being queued as work that the dying process might not reach.
    session->appCrashed = true;
    session->appInactivate(platform::Notification{});
}

// Answers each crash note of the directory with its file name, in name order. A file that cannot
// be read or parsed stays in the list with an empty note, so the caller still learns its name. A
// directory that cannot be listed gives an empty list.
std::vector<std::pair<std::string, std::optional<TLCrashNote>>> TallyInternal::readCrashNotes(
    const std::string& directory) {
    std::vector<std::pair<std::string, std::optional<TLCrashNote>>> notes;
    auto names = platform::FileManager::defaultManager().contentsOfDirectoryAtPath(directory);
    if (!names) return notes;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (!TLIsCrashNoteName(name)) continue;
        auto bytes = platform::readFile(joinPath(directory, name));
        notes.emplace_back(name, bytes ? TLCrashNoteParse(*bytes) : std::nullopt);
    }
    return notes;
}

// Turns one note of an earlier process into an error record, a session end, or both. Time and
// session identifier come from the note, since the current process has its own session.
void TallyInternal::fileCrashNote(const TLCrashNote& note) {
    // Milliseconds to seconds with the fraction kept: 1500 becomes 1.5.
    const double crashTime = static_cast<double>(note.crashMs) / 1000.0;
    const std::optional<std::string> sessionOfCrash =
        note.sessionID.empty() ? std::optional<std::string>() : std::optional<std::string>(note.sessionID);
    if (note.image.empty()) {
        TLANLogLine("Read binary image info failed!");
    } else {
        auto record = std::make_shared<TLANError>();
        record->ts = crashTime;
        record->session_id = sessionOfCrash;
        record->context = crashContext(crashText(note.reason, note.stack), note.image);
        errors.push_back(record);
        record->outputTLLog();
    }
    // Independent of the image check above: a note without an image still files the end of its
    // session.
    if (note.sessionActive) {
        // A start of 10000 and a crash at 100500 give 90.5 seconds. The lower bound keeps a
        // negative length out of the record, and the next line applies the limit of
        // endSessionTime: 7200 stays, 9000 becomes 3600.
        double seconds = std::max(0.0, static_cast<double>(note.crashMs - note.sessionStartMs) / 1000.0);
        if (seconds > kMaxSessionSeconds) seconds = kFallbackSessionSeconds;
        auto session = std::make_shared<TLANTerminate>(seconds);
        session->ts = crashTime;
        session->session_id = sessionOfCrash;
        terminates.push_back(session);
        session->outputTLLog();
    }
}

}  // namespace analytics
