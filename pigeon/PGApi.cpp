#include "pigeon/PGApi.h"

#include <mutex>

#include "platform/Application.h"

namespace {

std::mutex& stateMutex() {
    static std::mutex mutex;
    return mutex;
}

// The registered Pigeon application id; none until registration.
std::optional<std::string>& registeredAppId() {
    static std::optional<std::string> appid;
    return appid;
}

std::optional<std::string> currentAppId() {
    std::lock_guard lock(stateMutex());
    return registeredAppId();
}

bool canOpen(const std::string& text) {
    auto url = platform::URL::create(text);
    return url && platform::Application::sharedApplication()->canOpenURL(url);
}

}  // namespace

bool PGApi::registerApp(const std::optional<std::string>& appid) {
    if (!appid || appid->empty()) return false;
    {
        std::lock_guard lock(stateMutex());
        registeredAppId() = *appid;
    }
    startStatistics(*appid);
    return true;
}

bool PGApi::isPGAppInstalled() {
    auto appid = currentAppId();
    if (!appid) return false;
    return canOpen("pigeon://app/" + *appid + "/");
}

bool PGApi::isPGAppSupportApi() { return canOpen("pigeonapp://"); }

bool PGApi::handleOpenURL(const std::shared_ptr<const platform::URL>& url,
                          const std::shared_ptr<PGApiDelegate>& delegate) {
    if (!url || !delegate) return false;
    return false;
}

void PGApi::startStatistics(const std::string& appid) { (void)appid; }
