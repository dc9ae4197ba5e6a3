/*
 * Keeps an app's installed schemes in step with a list that can change at run time. The
 * constructor gives the base class a first bundle description; install() and setProbeSchemes()
 * later build a fresh one from the current list and install the app again over it. The mutex
 * guards that list alone.
 */
#include "tools/standin/ProbedApp.h"

#include <algorithm>
#include <utility>

#include "platform/device/Device.h"

namespace standin {

// The base is built before the members, so bundleInfo() still sees the strings that are moved
// afterwards.
ProbedApp::ProbedApp(std::string identifier, std::string name, std::string sdkScheme,
                     std::vector<std::string> probeSchemes)
    : StandInApp(bundleInfo(identifier, name, sdkScheme, probeSchemes)),
      sdkScheme_(std::move(sdkScheme)),
      probeSchemes_(std::move(probeSchemes)) {}

platform::AppBundleInfo ProbedApp::bundleInfo(const std::string& identifier, const std::string& name,
                                              const std::string& sdkScheme,
                                              const std::vector<std::string>& probeSchemes) {
    platform::AppBundleInfo info;
    info.identifier = identifier;
    info.name = name;
    // The SDK's scheme comes first and repeats are dropped: "a" with {"b", "a", "b"} gives {"a",
    // "b"}.
    std::vector<std::string> schemes{sdkScheme};
    for (const auto& s : probeSchemes)
        if (std::find(schemes.begin(), schemes.end(), s) == schemes.end()) schemes.push_back(s);
    info.urlTypes.push_back({"", std::move(schemes)});
    return info;
}

platform::AppBundleInfo ProbedApp::currentBundleInfo() const {
    std::lock_guard lock(schemesMutex_);
    return bundleInfo(bundleIdentifier(), StandInApp::bundleInfo().name, sdkScheme_, probeSchemes_);
}

bool ProbedApp::install(platform::Error* error) {
    if (!launch(error)) return false;
    // launch() installed the schemes the app was made with.
    return platform::Device::current()->installApp(currentBundleInfo(), error).has_value();
}

bool ProbedApp::uninstall(platform::Error* error) {
    terminate();
    return platform::Device::current()->uninstallApp(bundleIdentifier(), error);
}

std::vector<std::string> ProbedApp::probeSchemes() const {
    std::lock_guard lock(schemesMutex_);
    return probeSchemes_;
}

bool ProbedApp::setProbeSchemes(std::vector<std::string> schemes, platform::Error* error) {
    {
        // Released before currentBundleInfo(), which locks the same non-recursive mutex.
        std::lock_guard lock(schemesMutex_);
        probeSchemes_ = std::move(schemes);
    }
    // When the app isn't running, the new list just waits for the next install().
    if (!isRunning()) return true;
    return platform::Device::current()->installApp(currentBundleInfo(), error).has_value();
}

}  // namespace standin
