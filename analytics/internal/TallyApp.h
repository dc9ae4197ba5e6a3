// The analytics SDK's settings (one object for the process), the location
// holder and the SDK's logger.
//
// The settings are read by the upload worker on its own thread while the
// main thread changes them: every field is an atomic or a guarded text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/internal/TLANGuarded.h"
#include "platform/core/Format.h"
#include "platform/device/Location.h"

namespace analytics {

class TallyApp {
public:
    // The settings, made on first use: the send interval from the settings
    // store ("tally_report_interval", used as stored) or 90 seconds, the
    // application version from the main bundle's "CFBundleVersion", the
    // channel "App Store".
    static std::shared_ptr<TallyApp> sharedInstance();
    // A settings object with the values sharedInstance() starts from.
    static std::shared_ptr<TallyApp> makeFromSettings();

    // 6 and 1 stay as they are; every other policy becomes 1.
    static int32_t verifyReportPolicy(int32_t policy);

    static void setEncryptEnabled(bool enabled);
    static void setBackgroundTaskEnabled(bool enabled);
    static void setLogEnabled(bool enabled);
    // Switches crash reporting; switching it on while the installed flag is
    // clear installs the crash handlers (TallyInternal::
    // installUncaughtExceptionHandler) and observes "TallyCrashCatch" for
    // TallyInternal. Switched off, the handlers stay and write nothing.
    static void setCrashReportEnabled(bool enabled);
    // A value below 90 or above 86400 seconds becomes 90; the result is
    // stored under "tally_report_interval" and becomes the send interval.
    static void setLogSendInterval(double seconds);
    // A blank version is ignored; any other replaces the reported version.
    static void setAppVersion(const std::optional<std::string>& version);

    // The policy from the settings store ("report_policy") when one is
    // stored (kept in the field, unverified), else the field.
    int32_t reportPolicy();
    // Keeps the verified policy.
    void setReportPolicy(int32_t policy);

    // Prints that the SDK was used without an application key, whatever the
    // log switch says.
    void noAppKeyException() const;
    // Begins a platform background task unless one is in progress (or the
    // switch is off); its expiry ends it on the main queue. Prints the
    // "backgroundTaskIdentifier log0..5" lines whatever the log switch says.
    // Called on the main thread and on the upload worker's.
    void activeBackgroundTask();
    // "<TallyApp: logEnabled=0, crashReportEnabled=1, sendInterval=90.000000, ...>".
    std::string description() const;

    std::atomic<bool> crashReportEnabled{true};
    std::atomic<bool> backgroundTaskEnabled{true};
    // The "TLLOG: " lines are printed (off at start).
    std::atomic<bool> logEnabled{false};
    // Send interval of report policy 6, in seconds.
    std::atomic<double> logSendInterval{90.0};
    // The platform background task in progress; 0 or the invalid identifier
    // when none.
    std::atomic<uint64_t> backgroundTaskIdentifier{0};
    TLANGuarded<std::optional<std::string>> appVersion;
    // The application key; none until the SDK is started.
    TLANGuarded<std::optional<std::string>> appid;
    TLANGuarded<std::optional<std::string>> channel{std::string("App Store")};
    // Encipher envelope bodies when the service gives no "codex".
    std::atomic<bool> encryptEnabled{false};
    std::atomic<bool> appCrashedHandlerInstalled{false};

private:
    std::atomic<int32_t> reportPolicy_{0};
};

// Whether the settings hold an application key (not blank).
bool appKeyKnown();

// The position last given to the SDK; the session end takes it (and resets
// it). Guarded: positions may be given from any thread.
class TallyLocation {
public:
    static std::shared_ptr<TallyLocation> sharedInstance();

    // Either value exactly 0: logs "Latitude or longitude may be wrong." and
    // keeps the previous position; otherwise keeps both and the time now.
    static void setLatitude(double latitude, double longitude);
    // The location's coordinate through setLatitude (none: a 0 coordinate).
    static void setLocation(const std::shared_ptr<const platform::Location>& location);

    struct Position {
        double latitude = 0;
        double longitude = 0;
        double gps_time = 0;  // seconds since 1970
    };
    Position position() const;
    // Answers the position and resets all three values to 0.
    Position take();

private:
    mutable std::mutex mutex_;
    Position position_;
};

// Writes "TLLOG: " and the message to the platform log while logging is on
// (TallyApp::logEnabled); nothing while it is off. The few lines that print
// whatever the switch says go to platform::log themselves.
void TLANLogLineText(std::string_view message);

// printf-style: TLANLogLine("pageEnd=%@, duration:%f", name, seconds).
template <class... Args>
void TLANLogLine(std::string_view format, const Args&... args) {
    if (!TallyApp::sharedInstance()->logEnabled) return;
    TLANLogLineText(platform::stringWithFormat(format, args...));
}

}  // namespace analytics
