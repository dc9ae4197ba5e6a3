#include "analytics/internal/TallySession.h"

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "platform/device/Application.h"
#include "platform/threads/RunLoop.h"

namespace analytics {

namespace {

constexpr const char* kSDKVersion = "3.4.8";

}  // namespace

std::shared_ptr<TallySession> TallySession::sharedInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<TallySession>(std::make_shared<TallySession>());
    return instance;
}

void TallySession::startWithAppkey(const std::optional<std::string>& appKey, int32_t reportPolicy,
                                   const std::optional<std::string>& channelId) {
    auto settings = TallyApp::sharedInstance();
    TLANLogLine("analytics sdk version %@ , app version %@", kSDKVersion, settings->appVersion.get());
    if (TLANUtil::isEmptyString(appKey)) {
        settings->noAppKeyException();
        return;
    }
    settings->appid = appKey;
    platform::NotificationCenter::defaultCenter()->post(kTallyGotAppkeyNotification);
    if (!TLANUtil::isEmptyString(channelId)) settings->channel = channelId;

    int32_t policy = reportPolicy;
    if (auto stored = TallyConfig::configureWithKey("report_policy"); stored && stored->answersNumericValue())
        policy = stored->intValue();
    settings->setReportPolicy(policy);

    auto session = sharedInstance();
    if (!session->observerRegistered) {
        session->observerRegistered = true;
        // Any sender: only the application posts these.
        auto center = platform::NotificationCenter::defaultCenter();
        center->addObserver(platform::kApplicationDidBecomeActiveNotification, nullptr,
                            [session](const platform::Notification&) { session->appActivate(); }, session.get());
        for (const char* name :
             {platform::kApplicationWillResignActiveNotification, platform::kApplicationWillTerminateNotification}) {
            center->addObserver(
                name, nullptr, [session](const platform::Notification& n) { session->appInactivate(n); },
                session.get());
        }
        // Crash capture is switched on here too once it is part of the SDK.
    }
    platform::RunLoop::main()->perform([session] { session->ensureSessionLaunch(); });
}

TallySession::TallySession() = default;

void TallySession::appActivate(const platform::Notification*) {}

void TallySession::appInactivate(const platform::Notification& notification) { (void)notification; }

void TallySession::ensureSessionLaunch() {}

}  // namespace analytics
