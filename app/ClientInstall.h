// The client as an app of a device: its bundle (Info.plist with the URL
// schemes the SDKs answer on and the platform server's host, and the
// pictures of app/Resources) and the steps that make it the running app.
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

// The client's bundle: identifier, versions, the returning URL schemes of the
// Pigeon, Finch and Otter SDKs, the server host (kServerHostInfoKey) and the
// pictures.
platform::AppBundleInfo clientBundleInfo(const std::string& serverHost);

// Installs the client on the device (again, keeping its home, when it is
// installed already).
std::optional<platform::InstalledApp> installClient(platform::Device& device, const std::string& serverHost,
                                                    platform::Error* error = nullptr);

// Makes the device and the client's sandbox on it the current ones, as the
// system does when it starts the app. False when the client isn't installed.
bool enterClient(const std::shared_ptr<platform::Device>& device);

}  // namespace tovaran
