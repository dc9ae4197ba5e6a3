// The client as an app of a device: its bundle (Info.plist with the URL
// schemes the SDKs answer on, the platform server's host, the Otter SDK's
// server hosts when given, and the pictures of app/Resources) and the steps
// that make it the running app.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"

namespace tovaran {

inline constexpr const char* kClientBundleIdentifier = "com.tovaran.seller";
inline constexpr const char* kClientShortVersion = "1.0";

// The scheme on which the Otter app answers the client's shares: "OT" and
// the client's Otter app id as eight upper-case hexadecimal digits, as the
// Otter SDK's app id conversion makes the plug-in id it registers.
std::string otterPluginScheme();
// The scheme on which the Otter and OtterZone apps send the client their
// older app-to-app messages: "heronapi" + the client's Otter app id, declared
// under the URL type "heronApiIdentifier" where the Otter SDK looks for it.
std::string otterV1Scheme();

// The client's bundle: identifier, versions, the returning URL schemes of the
// Pigeon, Finch and Otter SDKs (the Otter sign-in scheme "heron" + app id,
// the plug-in scheme and the older messages' scheme), the server host
// (kServerHostInfoKey) and the pictures.
// With `otterHost` ("host" or "host:port"), every Otter SDK host key
// (otter::kOtterHostInfoKeys) names it; without it the keys are left out and
// the SDK keeps its loopback default.
// The Finch server's listeners ("host:port" each): every Finch SDK host key
// the SDK speaks plain http to (finch::kFinchHttpHostInfoKeys) names `http`,
// every key it speaks TLS to (finch::kFinchHttpsHostInfoKeys) names `https`.
struct FinchServerHosts {
    std::string http;
    std::string https;
};

// The analytics log service's listeners ("host:port" each): the primary
// and the fallback log endpoint (analytics::kTallyLogHostInfoKey and
// analytics::kTallyLogFallbackHostInfoKey); the online configuration's and
// the update check's primary and fallback and the advertising URL's host
// name the same two.
struct AnalyticsServiceHosts {
    std::string log;
    std::string logFallback;
};

// With `finchHosts` the Finch SDK's host keys are written as FinchServerHosts
// says, with `analyticsHosts` the analytics SDK's as AnalyticsServiceHosts
// says; without them they are left out and the SDK keeps its loopback
// default.
platform::AppBundleInfo clientBundleInfo(const std::string& serverHost,
                                         const std::optional<std::string>& otterHost = std::nullopt,
                                         const std::optional<FinchServerHosts>& finchHosts = std::nullopt,
                                         const std::optional<AnalyticsServiceHosts>& analyticsHosts = std::nullopt);

// Installs the client on the device (again, keeping its home, when it is
// installed already), with the Otter, Finch and analytics SDKs' hosts as
// clientBundleInfo() takes them.
std::optional<platform::InstalledApp> installClient(platform::Device& device, const std::string& serverHost,
                                                    platform::Error* error = nullptr);
std::optional<platform::InstalledApp> installClient(platform::Device& device, const std::string& serverHost,
                                                    const std::optional<std::string>& otterHost,
                                                    platform::Error* error = nullptr);
std::optional<platform::InstalledApp> installClient(platform::Device& device, const std::string& serverHost,
                                                    const std::optional<std::string>& otterHost,
                                                    const std::optional<FinchServerHosts>& finchHosts,
                                                    platform::Error* error = nullptr);
std::optional<platform::InstalledApp> installClient(platform::Device& device, const std::string& serverHost,
                                                    const std::optional<std::string>& otterHost,
                                                    const std::optional<FinchServerHosts>& finchHosts,
                                                    const std::optional<AnalyticsServiceHosts>& analyticsHosts,
                                                    platform::Error* error = nullptr);

// Makes the device and the client's sandbox on it the current ones, as the
// system does when it starts the app. False when the client isn't installed.
bool enterClient(const std::shared_ptr<platform::Device>& device);

}  // namespace tovaran
