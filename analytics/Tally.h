// Tally: the application's entry to the usage analytics SDK. Class-level
// operations only; they never report failure (bad arguments are logged and
// dropped). The recording operations only build records and hand them to
// the main thread, so they may be called from any thread; the others belong
// on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/device/Location.h"

namespace analytics {

class TallyUpdateDelegate;

class Tally {
public:
    Tally() = delete;

    // ---- Starting and settings.

    // Starts the SDK with the application key (24 hexadecimal digits), the
    // report policy (1 or 6) and the distribution channel (empty: "App
    // Store"). A blank key logs that no key was given and starts nothing.
    static void startWithAppkey(const std::optional<std::string>& appKey, int32_t reportPolicy,
                                const std::optional<std::string>& channelId);
    // Policy 1, no channel.
    static void startWithAppkey(const std::optional<std::string>& appKey);
    // Begins a session now unless one is active (the argument is ignored).
    static void startSession(const std::optional<platform::Value>& ignored = std::nullopt);
    // Seconds between reports under policy 6: below 90 or above 86400
    // becomes 90; kept in the settings store ("tally_report_interval").
    static void setLogSendInterval(double seconds);
    // The application version the SDK reports; a blank one is ignored.
    static void setAppVersion(const std::optional<std::string>& version);
    // Whether the SDK writes its "TLLOG: " lines to the platform log (off at
    // first): the page views it records among them.
    static void setLogEnabled(bool enabled);
    static void setCrashReportEnabled(bool enabled);
    static void setBackgroundTaskEnabled(bool enabled);
    static void setEncryptEnabled(bool enabled);
    // The random delay before a report, in seconds, at most 1800 (a negative
    // value reads as a large one, so 1800).
    static void setLatency(int32_t seconds);
    // The wrapper (framework) around the SDK; blank texts are ignored.
    static void setWrapperType(const std::optional<std::string>& wrapperType);
    static void setWrapperVersion(const std::optional<std::string>& wrapperVersion);
    static void setWrapperType(const std::optional<std::string>& wrapperType,
                               const std::optional<std::string>& wrapperVersion);
    // The device's position (degrees); a 0 coordinate is refused.
    static void setLatitude(double latitude, double longitude);
    // The location's coordinate, as setLatitude takes it.
    static void setLocation(const std::shared_ptr<const platform::Location>& location);
    static bool isJailbroken();

    // ---- Page views.

    // A page appears (a blank name is ignored) / disappears: its duration is
    // recorded when it was begun.
    static void beginLogPageView(const std::optional<std::string>& pageName);
    static void endLogPageView(const std::optional<std::string>& pageName);
    // A page seen for `seconds` (at least 1).
    static void logPageView(const std::optional<std::string>& pageName, int32_t seconds);

    // ---- Events (identifiers of at most 128 UTF-8 bytes).

    static void event(const std::optional<std::string>& eventId);
    static void event(const std::optional<std::string>& eventId, const std::optional<std::string>& label);
    static void event(const std::optional<std::string>& eventId, int64_t acc);
    static void event(const std::optional<std::string>& eventId, const std::optional<std::string>& label, int64_t acc);
    // Durations in milliseconds, below 7,200,000.
    static void eventDurations(const std::optional<std::string>& eventId, int32_t durations);
    // Only 1..7,199,999 ms is recorded.
    static void eventDurations(const std::optional<std::string>& eventId, const std::optional<std::string>& label,
                               int32_t durations);
    // At most ten attributes (texts; keys "id", "ts" and "du" refuse the event).
    static void event(const std::optional<std::string>& eventId,
                      const std::optional<platform::Value::Dictionary>& attributes);
    // Only 1..7,199,999 ms is recorded.
    static void event(const std::optional<std::string>& eventId,
                      const std::optional<platform::Value::Dictionary>& attributes, int32_t durations);
    // A counter other than 0 goes with the attributes as "__ct__".
    static void eventCounter(const std::optional<std::string>& eventId,
                             const std::optional<platform::Value::Dictionary>& attributes, int32_t counter);
    // Timed events: the duration from the begin to its end.
    static void beginEvent(const std::optional<std::string>& eventId);
    static void endEvent(const std::optional<std::string>& eventId);
    static void beginEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& label);
    static void endEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& label);
    static void beginEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& primarykey,
                           const std::optional<platform::Value::Dictionary>& attributes);
    static void endEventPrimarykey(const std::optional<std::string>& eventId,
                                   const std::optional<std::string>& primarykey);

    // ---- Online configuration and update check (TallyOnlineConfig.h,
    // TallyCheckUpdate.h). Requests made before the SDK is started run once
    // it is; the answers come on the main thread.

    // Fetches the online parameters on the configuration queue; the main
    // thread hears "OnlineConfigDidFinishedNotification" afterwards.
    static void updateOnlineConfig();
    // The stored online parameters; nullopt when none are stored.
    static std::optional<platform::Value::Dictionary> getConfigParams();
    // The stored parameter's text; nullopt when there is none.
    static std::optional<std::string> getConfigParams(const std::optional<std::string>& key);
    // Fetches the configuration and the advertising URL on this thread and
    // answers the URL ("" before the SDK is started, or without one).
    static std::string getAdURL();
    // Checks for a newer version; when there is one, an alert offers the
    // store page (texts from the bundle's strings, or the ones given).
    static void checkUpdate();
    static void checkUpdate(const std::optional<std::string>& title,
                            const std::optional<std::string>& cancelButtonTitle,
                            const std::optional<std::string>& otherButtonTitles);
    // Hands the answer to the delegate (held weakly) through the selector,
    // which must take one parameter ("name:"), in place of the alert.
    static void checkUpdateWithDelegate(const std::shared_ptr<TallyUpdateDelegate>& delegate,
                                        const std::optional<std::string>& selector);
};

}  // namespace analytics
