// The client app on a device of its own, for the tests of code that opens or
// is opened by other apps' URL schemes.
//
//   class SomeTest : public ::testing::Test {
//   protected:
//       testsupport::AppOnDevice app{"com.tovaran.seller", {"fn3920175846"}};
//   };
//   ...
//   ASSERT_TRUE(app.installApp("com.rookery.finch", {"finchapp"}));
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/Bundle.h"
#include "tests/support/TestSupport.h"

namespace platform {
class Device;
class Sandbox;
}  // namespace platform

namespace testsupport {

// An app's bundle description with the identifier, the name "App" and one
// URL type declaring the schemes.
platform::AppBundleInfo appBundleInfo(std::string identifier, std::vector<std::string> schemes);

// Makes, in a fresh temporary folder, the client's sandbox ("client", its
// bundle from appBundleInfo(identifier, schemes)) and a device ("device"),
// makes both current and resets the shared application. The destructor
// resets the shared application again, clears the current device and sandbox
// and removes the folder. Throws std::runtime_error when a part cannot be
// made (nothing is made current then).
class AppOnDevice {
public:
    AppOnDevice(std::string identifier, std::vector<std::string> schemes);
    ~AppOnDevice();
    AppOnDevice(const AppOnDevice&) = delete;
    AppOnDevice& operator=(const AppOnDevice&) = delete;

    const std::shared_ptr<platform::Sandbox>& sandbox() const { return sandbox_; }
    const std::shared_ptr<platform::Device>& device() const { return device_; }
    const std::filesystem::path& folder() const { return tmp_.path(); }

    // Installs another app (appBundleInfo(identifier, schemes)) on the device;
    // false when it cannot be installed.
    bool installApp(std::string identifier, std::vector<std::string> schemes);

private:
    TempDir tmp_;
    std::shared_ptr<platform::Sandbox> sandbox_;
    std::shared_ptr<platform::Device> device_;
};

}  // namespace testsupport
