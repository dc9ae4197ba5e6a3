// The analytics SDK's settings (one object for the process) and its logger.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Format.h"

namespace analytics {

class TallyApp {
public:
    // The settings, made on first use: the send interval from the settings
    // store ("tally_report_interval", used as stored) or 90 seconds, the
    // application version from the main bundle's "CFBundleVersion", the
    // channel "App Store".
    static std::shared_ptr<TallyApp> sharedInstance();

    // 6 and 1 stay as they are; every other policy becomes 1.
    static int32_t verifyReportPolicy(int32_t policy);

    static void setLogEnabled(bool enabled);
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

    // The "TLLOG: " lines are printed (off at start).
    bool logEnabled = false;
    // Send interval of report policy 6, in seconds.
    double logSendInterval = 90.0;
    std::optional<std::string> appVersion;
    // The application key; none until the SDK is started.
    std::optional<std::string> appid;
    std::optional<std::string> channel = std::string("App Store");

private:
    int32_t reportPolicy_ = 0;
};

// Writes "TLLOG: " and the message to the platform log while logging is on.
void TLANLogLineText(std::string_view message);

// printf-style: TLANLogLine("pageEnd=%@, duration:%f", name, seconds).
template <class... Args>
void TLANLogLine(std::string_view format, const Args&... args) {
    if (!TallyApp::sharedInstance()->logEnabled) return;
    TLANLogLineText(platform::stringWithFormat(format, args...));
}

}  // namespace analytics
