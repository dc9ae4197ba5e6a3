// Tally: the application's entry to the usage analytics SDK. Class-level
// operations only; they never report failure (bad arguments are logged and
// dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace analytics {

class Tally {
public:
    Tally() = delete;

    // Starts the SDK with the application key (24 hexadecimal digits), the
    // report policy (1 or 6) and the distribution channel (empty: "App
    // Store"). A blank key logs that no key was given and starts nothing.
    static void startWithAppkey(const std::optional<std::string>& appKey, int32_t reportPolicy,
                                const std::optional<std::string>& channelId);
    // Seconds between reports under policy 6: below 90 or above 86400
    // becomes 90; kept in the settings store ("tally_report_interval").
    static void setLogSendInterval(double seconds);
    // The application version the SDK reports; a blank one is ignored.
    static void setAppVersion(const std::optional<std::string>& version);
    // A page appears (a blank name is ignored) / disappears: its duration is
    // recorded when it was begun.
    static void beginLogPageView(const std::optional<std::string>& pageName);
    static void endLogPageView(const std::optional<std::string>& pageName);
    // Whether the SDK writes its "TLLOG: " lines to the platform log (off at
    // first): the page views it records among them.
    static void setLogEnabled(bool enabled);
};

}  // namespace analytics
