#include "HeronOpenApi_IOS/HeronOAuth.h"

#include "HeronOpenApi_IOS/internal/HRAppidConvert.h"
#include "OtterApi/OtterApi.h"
#include "platform/device/Application.h"
#include "platform/threads/NotificationCenter.h"

namespace otter {

HeronOAuth::HeronOAuth(const std::optional<std::string>& givenAppId,
                       const std::shared_ptr<HeronSessionDelegate>& delegate) {
    HRAppidConvert convert;
    if (!convert.InitWithAppId(givenAppId)) return;

    appId = convert.GetConnectionAppId();
    setSessionDelegate(delegate);

    OtterApi::registerOtterConnectAppId(appId);
    OtterApi::registerPluginWithId(convert.GetMOtterAppId());

    startRemoteConfiguration(*givenAppId);
    startUsageReports(*givenAppId);

    platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kApplicationDidBecomeActiveNotification, nullptr,
        [this](const platform::Notification&) { appBecomeActive(); }, this);
    observing_ = true;
}

HeronOAuth::~HeronOAuth() {
    if (observing_) platform::NotificationCenter::defaultCenter()->removeObserver(this);
}

bool HeronOAuth::HandleOpenURL(const std::shared_ptr<const platform::URL>& url) {
    (void)url;
    return false;
}

void HeronOAuth::setSessionDelegate(const std::shared_ptr<HeronSessionDelegate>& delegate) {
    sessionDelegate_ = delegate;
}

void HeronOAuth::startRemoteConfiguration(const std::string& givenAppId) { (void)givenAppId; }

void HeronOAuth::startUsageReports(const std::string& givenAppId) { (void)givenAppId; }

void HeronOAuth::appBecomeActive() {}

}  // namespace otter
