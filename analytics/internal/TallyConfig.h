// The analytics SDK's road into the settings store: every setting that must
// outlive the process is read and written here, under the keys below (the
// device identifier's "SlotUDID" dictionary, TLANSlotUDID.h, is the one
// analytics entry of the store that does not go through it). Class-level
// operations with no state of their own, safe from any thread: the platform
// store is, and every write is followed at once by a write to disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace analytics {

// Every key of the SDK's settings; "never written" where a setting is absent.
// The send interval in seconds (a real); absent: 90 seconds.
inline constexpr const char* kTallyReportIntervalKey = "tally_report_interval";
// The report policy from the online configuration (an unsigned number);
// absent: the policy given at start-up.
inline constexpr const char* kTallyReportPolicyKey = "report_policy";
// The online configuration's "ad_request" as received; absent: requests send 1.
inline constexpr const char* kTallyAdRequestKey = "ad_request";
// The online configuration's "last_config_time" as received; absent: not sent.
inline constexpr const char* kTallyLastConfigTimeKey = "last_config_time";
// The online parameters as received (a dictionary); absent: none.
inline constexpr const char* kTallyOnlineParamsKey = "online_params";
// The last post attempt, seconds since 1970 (a real); absent: never posted.
inline constexpr const char* kTallyLastPostIntervalKey = "lastPostInterval";
// The last post attempt's day, "yyyy-MM-dd" in the device's time zone.
inline constexpr const char* kTallyLastPostDateKey = "lastPostDate";
// The envelope signature (32 bytes of data), made at the first sealing.
inline constexpr const char* kTallySignatureKey = "tlSignature";
// The envelope serial number (32-bit); absent: 1.
inline constexpr const char* kTallySerialNumKey = "tlSerialNum";
// The encoded imprint record (data); absent: no imprint.
inline constexpr const char* kTallyImprintKey = "tlImprint";
// The encoded id-tracking record (data); absent: built fresh.
inline constexpr const char* kTallyIDTrackingKey = "tlIDTracking";
// The format of an id domain's version counter key (stringWithFormat with
// the domain's name); absent: 1.
inline constexpr const char* kTallyVersionNumKeyFormat = "tl%@VersionNum";
// When the activation message was sent, 64-bit milliseconds since 1970;
// absent: not yet sent.
inline constexpr const char* kTallyActivateMsgKey = "tlActivateMsg";
// The service's back-off level; absent: 0.
inline constexpr const char* kTallyDefconKey = "tlDefcon";
// Request statistics, counted by incrementRequest; absent: not sent.
inline constexpr const char* kTallySuccessfulRequestsKey = "tlSuccessfulRequests";
inline constexpr const char* kTallyFailedRequestsKey = "tlFailedRequests";
inline constexpr const char* kTallyLastRequestSpentMSKey = "tlLastRequestSpentMS";
// The active user's id and provider (texts); nothing in the SDK writes them.
inline constexpr const char* kTallyProfilePUIDKey = "TLProfilePUID";
inline constexpr const char* kTallyProfileProviderKey = "TLProfileProvider";
// The application version at the last crash (a text).
inline constexpr const char* kTallyAppVersionKey = "TLAppVersion";

class TallyConfig {
public:
    TallyConfig() = delete;

    // The stored value, or none.
    static std::optional<platform::Value> configureWithKey(std::string_view key);
    // Stores the value and writes the store to disk at once. Nothing for a
    // missing value or a blank key (empty, or only white space and line
    // breaks).
    static void setConfigure(const std::optional<platform::Value>& value, std::string_view withKey);
    // Removes the entry and writes the store to disk at once. Nothing for a
    // blank key.
    static void removeConfigureWithKey(std::string_view key);

    // Counts one post attempt: one more "tlSuccessfulRequests" (succeeded) or
    // "tlFailedRequests" (failed), and, when usedTime is 1 ms or more, the
    // time it took as "tlLastRequestSpentMS" (0 keeps the last one).
    static void incrementRequest(bool succeeded, int32_t usedTime);
    // Records a post attempt now: its day as "lastPostDate" ("yyyy-MM-dd" in
    // the device's time zone), then its time as "lastPostInterval" (seconds
    // since 1970).
    static void setLastPostDate();

    // Seconds from the last post attempt ("lastPostInterval") to now; none
    // when there was none. A stored time later than now (the device's clock
    // set back after a post), or one that reads as no finite time, counts as
    // none too: a post is due, with no back-off wait.
    static std::optional<double> secondsSinceLastPost();

    // An id domain's version counter key, "tl<domain>VersionNum".
    static std::string versionNumKey(std::string_view domain);
};

}  // namespace analytics
