// What the analytics child programs share: their client (its app sandbox,
// with a bundle naming the log service's hosts, written on the first run,
// its device and a network that is up) and their lines to the parent.
#pragma once

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "analytics/TallyHosts.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/Reachability.h"

namespace analyticschild {

// One line to the parent with one write, so that lines from the upload
// worker's thread and the main thread never interleave.
inline void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

// The record journal's step observer: "step N what file" for each file step.
inline void observeStep(int step, const char* what, const std::string& path) {
    say("step " + std::to_string(step) + " " + what + " " + std::filesystem::path(path).filename().string());
}

// The journal's stop action: the process ends at once, as a kill would end it.
inline void killSelf() { ::raise(SIGKILL); }

// False when the folder cannot hold the client.
inline bool setUpClient(const std::filesystem::path& folder, const std::string& identifier, const std::string& logHost,
                        const std::string& fallbackHost) {
    auto sandbox = platform::Sandbox::create((folder / "client").string());
    if (!sandbox) return false;
    if (!std::filesystem::exists(sandbox->bundlePath() + "/Info.plist")) {
        platform::AppBundleInfo info;
        info.identifier = identifier;
        info.name = "Seller";
        info.shortVersion = "1.0";
        info.extraKeys[analytics::kTallyLogHostInfoKey] = platform::Value(logHost);
        info.extraKeys[analytics::kTallyLogFallbackHostInfoKey] = platform::Value(fallbackHost);
        if (!platform::Bundle::writeAppBundle(sandbox->bundlePath(), info)) return false;
    }
    auto device = platform::Device::create((folder / "device").string());
    if (!device) return false;
    platform::Sandbox::setCurrent(sandbox);
    platform::Device::setCurrent(device);
    platform::Reachability::setNetworkState(platform::Reachability::NetworkState::WiFi);
    return true;
}

}  // namespace analyticschild
