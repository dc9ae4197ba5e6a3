// A stand-in app that owns the scheme its SDK sends requests to and, beside
// it, a list of schemes by which other apps probe whether it is installed
// (and what it takes). The list can change while it runs: the app is then
// installed again with the new schemes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/device/Application.h"

namespace standin {

class ProbedApp : public platform::StandInApp {
public:
    // Installs the app on the current device with its current schemes and
    // makes this object receive its URLs (launch() installs it with the
    // schemes it was made with). False with the error when that fails.
    bool install(platform::Error* error = nullptr);
    // Stops receiving URLs and removes the app from the current device.
    bool uninstall(platform::Error* error = nullptr);

    // The schemes owned beyond the SDK's scheme. Setting them re-installs the
    // app when it is running; false when that fails.
    std::vector<std::string> probeSchemes() const;
    bool setProbeSchemes(std::vector<std::string> schemes, platform::Error* error = nullptr);

protected:
    // The app `identifier` called `name`, owning `sdkScheme` and then the
    // probe schemes (each once).
    ProbedApp(std::string identifier, std::string name, std::string sdkScheme, std::vector<std::string> probeSchemes);

private:
    static platform::AppBundleInfo bundleInfo(const std::string& identifier, const std::string& name,
                                              const std::string& sdkScheme,
                                              const std::vector<std::string>& probeSchemes);
    platform::AppBundleInfo currentBundleInfo() const;

    const std::string sdkScheme_;
    mutable std::mutex schemesMutex_;
    std::vector<std::string> probeSchemes_;
};

}  // namespace standin
