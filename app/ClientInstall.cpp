/*
 * Describes the client as an app bundle, installs it on a device and makes it the current app.
 * clientBundleInfo gathers the identity, URL schemes, host keys and resources; the shorter
 * installClient overloads pass on to the longest, which hands that description to the device.
 * enterClient comes after a successful install, since it looks the app up by the same bundle
 * identifier.
 */
#include "app/ClientInstall.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include "FinchSDK/FNSDKBundle.h"
#include "FinchSDK/FinchHosts.h"
#include "HeronOpenApi_IOS/HRSDKBundle.h"
#include "OtterApi/OtterHosts.h"
#include "analytics/TallyHosts.h"
#include "app/AppDelegate.h"
#include "app/CommonViewController.h"
#include "app/Endpoints.h"
#include "pigeon/stat/PGStatDispatcher.h"
#include "platform/core/Files.h"
#include "platform/files/Sandbox.h"

using namespace platform;

#ifndef TOVARAN_APP_RESOURCES
#error "TOVARAN_APP_RESOURCES names the folder of the client's pictures"
#endif

namespace tovaran {

std::string otterPluginScheme() {
    // The client's app id is none of the older apps the SDK's conversion
    // table maps to another id, so its plug-in id is the app id itself.
    const std::string_view id = kOtterAppId;
    // The whole id must be a decimal number that fits 32 bits; stray characters or an overflow
    // give an empty scheme. An id of 255 would give "OT000000FF". The result takes 10 characters
    // and a terminator, within the buffer's 16.
    uint32_t number = 0;
    const auto [end, failure] = std::from_chars(id.data(), id.data() + id.size(), number);
    if (failure != std::errc() || end != id.data() + id.size()) return {};
    char scheme[16];
    std::snprintf(scheme, sizeof scheme, "OT%08X", unsigned(number));
    return scheme;
}

// Uses the app id as its decimal text, unlike the hexadecimal plug-in scheme.
std::string otterV1Scheme() { return std::string("heronapi") + kOtterAppId; }

AppBundleInfo clientBundleInfo(const std::string& serverHost, const std::optional<std::string>& otterHost,
                               const std::optional<FinchServerHosts>& finchHosts,
                               const std::optional<AnalyticsServiceHosts>& analyticsHosts) {
    AppBundleInfo info;
    info.identifier = kClientBundleIdentifier;
    info.name = "Tovaran";
    info.displayName = "Tovaran";
    info.shortVersion = kClientShortVersion;
    info.version = "1";
    info.developmentRegion = "zh_CN";
    // Each entry is a type name followed by its schemes. The Pigeon scheme is the bare app id,
    // while Finch and Otter put a prefix before theirs. The older messages' scheme has a type of
    // its own, apart from the other two Otter schemes.
    info.urlTypes = {{"pigeon", {kPigeonAppId}},
                     {"finch", {std::string("fn") + kFinchAppKey}},
                     {"otter", {std::string("heron") + kOtterAppId, otterPluginScheme()}},
                     {"heronApiIdentifier", {otterV1Scheme()}}};
    // Host keys are written only for what the caller supplied. The platform server's host is
    // required and also serves the statistics key, while each optional group below is left out
    // entirely when its argument is empty.
    info.extraKeys[kServerHostInfoKey] = Value(serverHost);
    info.extraKeys[pigeon::kPGStatServiceHostInfoKey] = Value(serverHost);  // the statistics service too
    if (otterHost)
        for (const char* key : otter::kOtterHostInfoKeys) info.extraKeys[key] = Value(*otterHost);
    if (finchHosts) {
        for (const char* key : finch::kFinchHttpHostInfoKeys) info.extraKeys[key] = Value(finchHosts->http);
        for (const char* key : finch::kFinchHttpsHostInfoKeys) info.extraKeys[key] = Value(finchHosts->https);
    }
    // The primary listener goes to the log, configuration, update and advertising keys, and the
    // fallback to the log, configuration and update ones; advertising gets no fallback key here.
    if (analyticsHosts) {
        info.extraKeys[analytics::kTallyLogHostInfoKey] = Value(analyticsHosts->log);
        info.extraKeys[analytics::kTallyLogFallbackHostInfoKey] = Value(analyticsHosts->logFallback);
        // The online configuration, update check and advertising routes are
        // served by the same service: its primary, and its fallback port.
        for (const char* key : {analytics::kTallyConfigHostInfoKey, analytics::kTallyUpdateHostInfoKey,
                                analytics::kTallyAdHostInfoKey})
            info.extraKeys[key] = Value(analyticsHosts->log);
        for (const char* key : {analytics::kTallyConfigFallbackHostInfoKey, analytics::kTallyUpdateFallbackHostInfoKey})
            info.extraKeys[key] = Value(analyticsHosts->logFallback);
    }
    // Only the top level of the folder is read, and subfolders are skipped. This form of
    // directory_iterator throws if the folder can't be opened. SDK resources are assigned
    // afterwards, so one with the same path as a picture replaces it.
    for (const auto& entry : std::filesystem::directory_iterator(TOVARAN_APP_RESOURCES)) {
        if (!entry.is_regular_file()) continue;
        // The key is the bare file name, without the folder. A file that can't be read is left out
        // and no error is reported.
        if (auto data = readFile(entry.path().string())) info.resources[entry.path().filename().string()] = *data;
    }
    // The Otter SDK's resource bundle, inside the client's resources.
    for (auto& [path, data] : otter::HRSDKBundleResources()) info.resources[path] = std::move(data);
    // The Finch SDK's, too.
    for (auto& [path, data] : finch::FNSDKBundleResources()) info.resources[path] = std::move(data);
    return info;
}

// Each shorter overload adds one std::nullopt before the error pointer, so the call reaches the
// next longer overload and never itself.
std::optional<InstalledApp> installClient(Device& device, const std::string& serverHost, Error* error) {
    return installClient(device, serverHost, std::nullopt, error);
}

std::optional<InstalledApp> installClient(Device& device, const std::string& serverHost,
                                          const std::optional<std::string>& otterHost, Error* error) {
    return installClient(device, serverHost, otterHost, std::nullopt, error);
}

std::optional<InstalledApp> installClient(Device& device, const std::string& serverHost,
                                          const std::optional<std::string>& otterHost,
                                          const std::optional<FinchServerHosts>& finchHosts, Error* error) {
    return installClient(device, serverHost, otterHost, finchHosts, std::nullopt, error);
}

std::optional<InstalledApp> installClient(Device& device, const std::string& serverHost,
                                          const std::optional<std::string>& otterHost,
                                          const std::optional<FinchServerHosts>& finchHosts,
                                          const std::optional<AnalyticsServiceHosts>& analyticsHosts, Error* error) {
    // The only overload that touches the device; failures are reported through the error pointer
    // handed down unchanged.
    return device.installApp(clientBundleInfo(serverHost, otterHost, finchHosts, analyticsHosts), error);
}

bool enterClient(const std::shared_ptr<Device>& device) {
    // The sandbox is fetched before anything is switched, so a null device or a failed launch
    // returns false and leaves the current device and sandbox as they were. The two are then set
    // together, so that file access through the current sandbox belongs to the current device.
    auto sandbox = device ? device->launchSandbox(kClientBundleIdentifier) : nullptr;
    if (!sandbox) return false;
    Device::setCurrent(device);
    Sandbox::setCurrent(sandbox);
    return true;
}

}  // namespace tovaran
