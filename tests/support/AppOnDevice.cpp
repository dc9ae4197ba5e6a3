/*
 * Builds a throwaway client app and device under one temporary folder and makes them the
 * platform's current ones while the object lives. The client and the apps installed later get
 * their descriptions from the same helper. Keep one instance alive at a time, because destroying
 * any instance clears the current device and sandbox, whichever instance set them.
 */
#include "tests/support/AppOnDevice.h"

#include <stdexcept>
#include <utility>

#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"

namespace testsupport {

platform::AppBundleInfo appBundleInfo(std::string identifier, std::vector<std::string> schemes) {
    platform::AppBundleInfo info;
    info.identifier = std::move(identifier);
    info.name = "App";
    // An empty scheme list still adds one URL type, with no schemes in it.
    info.urlTypes.push_back({"", std::move(schemes)});
    return info;
}

AppOnDevice::AppOnDevice(std::string identifier, std::vector<std::string> schemes) {
    sandbox_ = platform::Sandbox::create((tmp_.path() / "client").string());
    if (!sandbox_) throw std::runtime_error("AppOnDevice: cannot make the client's sandbox");
    if (!platform::Bundle::writeAppBundle(sandbox_->bundlePath(),
                                          appBundleInfo(std::move(identifier), std::move(schemes))))
        throw std::runtime_error("AppOnDevice: cannot write the client's bundle");
    device_ = platform::Device::create((tmp_.path() / "device").string());
    if (!device_) throw std::runtime_error("AppOnDevice: cannot make the device");
    // Made current only after the throwing checks above: a constructor that throws never gets its
    // destructor run, so nothing would clear these again.
    platform::Sandbox::setCurrent(sandbox_);
    platform::Device::setCurrent(device_);
    platform::Application::resetSharedApplication();
}

// The body runs before the members are destroyed, so the current pointers are cleared first; tmp_,
// declared first, goes last, after device_ and sandbox_ are released.
AppOnDevice::~AppOnDevice() {
    platform::Application::resetSharedApplication();
    platform::Device::setCurrent(nullptr);
    platform::Sandbox::setCurrent(nullptr);
}

bool AppOnDevice::installApp(std::string identifier, std::vector<std::string> schemes) {
    return device_->installApp(appBundleInfo(std::move(identifier), std::move(schemes))).has_value();
}

}  // namespace testsupport
