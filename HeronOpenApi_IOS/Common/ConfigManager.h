// ConfigManager: the process-wide holder of the Otter SDK's remotely
// controlled settings and of the registered app id.
//
// The settings are a small dictionary with built-in defaults, kept as a
// property list "HRSdkConfig.plist" in the app's Documents folder and
// refreshed from two endpoints of the Otter open platform: the policy
// endpoint (usage reports on or off, refresh period, single sign-on values)
// and the share-limit endpoint (whether the web share fallback may be used).
// Both are read from the main bundle's `kOtterConfigHostInfoKey` host
// (OtterApi/OtterHosts.h).
//
// Reading the file never loses the defaults: the settings start from them and
// the file's values are taken over them, so a file that cannot be read, or one
// that lacks keys, leaves the defaults in place for what it does not hold; the
// next save writes the whole dictionary and so replaces a bad file. A value
// in the file whose kind differs from the default's (a text where a number
// belongs) is not taken. A write failure of the file is ignored.
//
// Failed requests and replies whose "ret" is a non-zero number change
// nothing. Everything but GetInstance() runs on the main thread, where the
// requests complete; GetInstance() creates the instance under a process-wide
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "HeronOpenApi_IOS/Common/APIBase.h"
#include "platform/core/Value.h"

namespace otter {

class APIResponse;

// The settings keys.
inline constexpr const char* kConfigDataReportEnable = "DataReportEnable";
inline constexpr const char* kConfigSafariEnable = "SafariEnable";
inline constexpr const char* kConfigWebViewEnable = "WebViewEnable";
inline constexpr const char* kConfigTimeStamp = "ConfigTimeStamp";
inline constexpr const char* kConfigTimeFrequency = "ConfigTimeFrequency";
inline constexpr const char* kConfigCommonSSo = "CommonSSo";
inline constexpr const char* kConfigCommonSSoOtterZoneVersion = "CommonSSoOtterZoneVersion";
inline constexpr const char* kConfigCommonSSOOtterZoneSchema = "CommonSSOOtterZoneSchema";
inline constexpr const char* kConfigSDKWebViewOtterShare = "SDKWebViewOtterShare";

// The settings file's name in the Documents folder.
inline constexpr const char* kConfigFileName = "HRSdkConfig.plist";

// The paths of the two endpoints on the configuration host.
inline constexpr const char* kConfigPolicyPath = "/otterconnectopen/openapi/policy_conf";
inline constexpr const char* kConfigShareLimitPath = "/cgi-bin/oconn_share/check_app_limit.cgi";

class ConfigManager : public APIBaseTarget, public std::enable_shared_from_this<ConfigManager> {
public:
    // The one manager, created on first call (under a process-wide lock) and
    // kept for the life of the process.
    static std::shared_ptr<ConfigManager> GetInstance();

    // A manager as GetInstance() makes one: the defaults, the path in the
    // current sandbox's Documents folder, the device's OS version, then the
    // file's values. The application uses GetInstance(); a separate manager
    // (for a test) must be held by a shared pointer before it sends requests.
    ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // The nine settings with their defaults.
    static platform::Value::Dictionary defaultConfig();

    // The settings.
    platform::Value::Dictionary config;
    // The app id exactly as the app gave it to the sign-in object.
    std::optional<std::string> appid;
    // The device's OS version text, read at creation.
    std::string iosver;
    // The settings file: "<Documents>/HRSdkConfig.plist".
    std::string path;
    // The app's own web-share switch: 2 at creation, 1 once the app turned
    // the SDK's web share on.
    int32_t sdkWebViewConfigEnable = 2;
    // The configuration requests under way, by their sequence number ("%d").
    std::map<std::string, std::shared_ptr<APIBase>> apiRequests;

    // Sends the policy request; always true.
    bool requestConfig();
    // Sends the share-limit request (up to three tries); always true.
    bool requestSDKWebViewConfig();
    // The answers of the two requests.
    void requestConfigResponse(const std::shared_ptr<APIResponse>& response);
    void requestSDKWebViewConfigResponse(const std::shared_ptr<APIResponse>& response);

    // Sends both requests when the settings are older than their refresh
    // period ("ConfigTimeFrequency" hours after "ConfigTimeStamp", strictly).
    void updateConfig();

    // Takes the file's values over the settings (see the top of the file).
    void loadLocalConfig();
    // Stamps the settings with the current time and writes them whole,
    // atomically, as an XML property list.
    void saveLocalConfig();

    // Drops a request under way; an unknown key does nothing.
    void deleteAPIRequestBySeq(const std::string& seq);

    // "DataReportEnable" as a boolean.
    bool isDataReportEnable() const;
    // "SDKWebViewOtterShare": 0 not yet known, 1 the platform allows the web
    // share fallback, 2 it limits it.
    int32_t getServerSDKWebOtterShare() const;
    // Stores a new "SDKWebViewOtterShare" and saves, only when it differs.
    void updateServerSDKWebOtterShare(int32_t value);
    // sdkWebViewConfigEnable.
    int32_t getThirdAppSDKWebOtterShare() const;

private:
    // Sends one configuration request and files it under its number.
    void sendRequest(const char* path, HeronParams params, APIBase::Selector selector, int32_t tries);
    // Files the answer's request away; whether the answer is a success to
    // act on (retCode 0 and no non-zero numeric "ret").
    bool takeReply(const std::shared_ptr<APIResponse>& response);
};

}  // namespace otter
