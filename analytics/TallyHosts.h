// Where the analytics SDK's services are. Every host the SDK talks to is a
// value of the main bundle's Info.plist, one key per host, holding "host" or
// "host:port"; the SDK keeps the scheme (plain HTTP). Without the key, or
// with an empty value, a loopback default is used: the SDK never reaches
// further than the machine unless the app's bundle says so.
//
// Read on every use (no cache), so a test can change the bundle between
// calls. Any thread.
#pragma once

#include <string>

namespace analytics {

// The defaults: the log service's primary and fallback.
inline constexpr const char* kTallyDefaultLogHost = "127.0.0.1:8092";
inline constexpr const char* kTallyDefaultLogFallbackHost = "127.0.0.1:8093";

// The share-statistics endpoint ("/share/api/<app key>/"); the log service's
// primary port by default.
inline constexpr const char* kTallyDefaultShareHost = "127.0.0.1:8092";

// The online configuration ("/check_config_update") and the update check
// ("/api/check_app_update"): the log service's two ports by default; the
// advertising URL ("/api/get_ad_url"): its primary port.
inline constexpr const char* kTallyDefaultConfigHost = "127.0.0.1:8092";
inline constexpr const char* kTallyDefaultConfigFallbackHost = "127.0.0.1:8093";
inline constexpr const char* kTallyDefaultUpdateHost = "127.0.0.1:8092";
inline constexpr const char* kTallyDefaultUpdateFallbackHost = "127.0.0.1:8093";
inline constexpr const char* kTallyDefaultAdHost = "127.0.0.1:8092";

// The log endpoint ("/app_logs"), primary and fallback.
inline constexpr const char* kTallyLogHostInfoKey = "TallyLogHost";
inline constexpr const char* kTallyLogFallbackHostInfoKey = "TallyLogFallbackHost";
// The share-count endpoint.
inline constexpr const char* kTallyShareHostInfoKey = "TallyShareHost";
// The online configuration's endpoint, primary and fallback.
inline constexpr const char* kTallyConfigHostInfoKey = "TallyConfigHost";
inline constexpr const char* kTallyConfigFallbackHostInfoKey = "TallyConfigFallbackHost";
// The update check's endpoint, primary and fallback.
inline constexpr const char* kTallyUpdateHostInfoKey = "TallyUpdateHost";
inline constexpr const char* kTallyUpdateFallbackHostInfoKey = "TallyUpdateFallbackHost";
// The advertising URL's endpoint.
inline constexpr const char* kTallyAdHostInfoKey = "TallyAdHost";

// Every host key above, for an installer that points them at a service.
inline constexpr const char* kTallyHostInfoKeys[] = {
    kTallyLogHostInfoKey,    kTallyLogFallbackHostInfoKey,    kTallyShareHostInfoKey,
    kTallyConfigHostInfoKey, kTallyConfigFallbackHostInfoKey, kTallyUpdateHostInfoKey,
    kTallyUpdateFallbackHostInfoKey, kTallyAdHostInfoKey};

// The host of the key: the bundle's value, or the default of the key.
std::string tallyHost(const char* infoKey);

}  // namespace analytics
