#include "app/ClientInstall.h"

#include <filesystem>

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

AppBundleInfo clientBundleInfo(const std::string& serverHost) {
    AppBundleInfo info;
    info.identifier = kClientBundleIdentifier;
    info.name = "Tovaran";
    info.displayName = "Tovaran";
    info.shortVersion = kClientShortVersion;
    info.version = "1";
    info.developmentRegion = "zh_CN";
    info.urlTypes = {{"pigeon", {kPigeonAppId}},
                     {"finch", {std::string("fn") + kFinchAppKey}},
                     {"otter", {std::string("heron") + kOtterAppId}}};
    info.extraKeys[kServerHostInfoKey] = Value(serverHost);
    info.extraKeys[pigeon::kPGStatServiceHostInfoKey] = Value(serverHost);  // the statistics service too
    for (const auto& entry : std::filesystem::directory_iterator(TOVARAN_APP_RESOURCES)) {
        if (!entry.is_regular_file()) continue;
        if (auto data = readFile(entry.path().string())) info.resources[entry.path().filename().string()] = *data;
    }
    return info;
}

std::optional<InstalledApp> installClient(Device& device, const std::string& serverHost, Error* error) {
    return device.installApp(clientBundleInfo(serverHost), error);
}

bool enterClient(const std::shared_ptr<Device>& device) {
    auto sandbox = device ? device->launchSandbox(kClientBundleIdentifier) : nullptr;
    if (!sandbox) return false;
    Device::setCurrent(device);
    Sandbox::setCurrent(sandbox);
    return true;
}

}  // namespace tovaran
