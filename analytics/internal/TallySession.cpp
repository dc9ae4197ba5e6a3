/*
 * Starts the SDK, tracks one process-wide session through application notifications, and queues
 * profile sign-ins and sign-offs as work events. A start stores key, channel and policy, registers
 * the observers once, and leaves the first session to the main run loop. From then on
 * sessionStatus drives everything: activation moves it to 1 and stamps the start time,
 * deactivation moves it to 2 and measures the length. Session starts go through TLWorkDispatch,
 * while session ends go there only if the process can expect time to handle them; otherwise
 * TallyInternal ends the session at once.
 */
#include "analytics/internal/TallySession.h"

#include "analytics/internal/TLANHelpers.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyUncaughtExceptionHandler.h"
#include "analytics/internal/TLWorkDispatch.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/threads/RunLoop.h"

namespace analytics {

namespace {

constexpr const char* kSDKVersion = "3.4.8";
// Both limits are compared with UTF-16 lengths, so a character outside the basic plane counts
// twice: 32 such characters fill an identifier of 64.
constexpr size_t kMaxPUIDLength = 64;
constexpr size_t kMaxProviderLength = 32;
constexpr const char* kAdhocProvider = "_adhoc";

}  // namespace

std::shared_ptr<TallySession> TallySession::sharedInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<TallySession>(std::make_shared<TallySession>());
    return instance;
}

void TallySession::startWithAppkey(const std::optional<std::string>& appKey, int32_t reportPolicy,
                                   const std::optional<std::string>& channelId) {
    auto settings = TallyApp::sharedInstance();
    TLANLogLine("analytics sdk version %@ , app version %@", kSDKVersion, TLANUtil::appVersionString());
    if (TLANUtil::isEmptyString(appKey)) {
        settings->noAppKeyException();
        return;
    }
    // Set before the notification is posted, so an observer that reads the settings already finds
    // the key.
    settings->appid = appKey;
    platform::NotificationCenter::defaultCenter()->post(kTallyGotAppkeyNotification);
    if (!TLANUtil::isEmptyString(channelId)) settings->channel = channelId;

    int32_t policy = reportPolicy;
    // A stored numeric policy wins over the argument: with 6 stored and 1 passed, 6 is used. A
    // stored value that is not numeric is ignored.
    if (auto stored = TallyConfig::configureWithKey(kTallyReportPolicyKey); stored && stored->answersNumericValue())
        policy = stored->intValue();
    settings->setReportPolicy(policy);

    auto session = sharedInstance();
    // A repeated start still updates key, channel and policy above, but must not register again,
    // or each notification would run its handler twice.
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
        // Installs the crash handler when crash reporting is on.
        TallyApp::setCrashReportEnabled(settings->crashReportEnabled);
    }
    // Deferred to the main run loop, where the life-cycle handlers run. If the application became
    // active in the meantime, the session already exists and this does nothing.
    platform::RunLoop::main()->perform([session] { session->ensureSessionLaunch(); });
}

void TallySession::startWithAppkey(const std::optional<std::string>& appKey) {
    startWithAppkey(appKey, 1, std::nullopt);
}

TallySession::TallySession() : lastLaunchTime(nowSince1970()) {}

// Clears the background flag even when a session is already active, then stops, so an activation
// that follows ensureSessionLaunch does not start a second session.
void TallySession::appActivate(const platform::Notification*) {
    appInBackGround = false;
    if (sessionStatus == 1) return;
    // Comes before the event is sent, so identifier, status and start time already belong to the
    // new session when the work is handled.
    beginSessionTime();
    TLWorkDispatch::sendEvent({}, TLWorkTypeSessionStart);
}

// Ends the session by one of two routes, both given the same measured length. Status 2 makes the
// next activation open a new session.
void TallySession::appInactivate(const platform::Notification& notification) {
    appInBackGround = true;
    sessionStatus = 2;
    if (notification.name == platform::kApplicationWillTerminateNotification) appBeKilling = true;
    double seconds = endSessionTime();
    // The flags must be up to date here: appBeKilling is set just above, and appCrashed by the
    // crash capture before it calls this method.
    if (!appCrashed && !appBeKilling && TallyApp::sharedInstance()->backgroundTaskEnabled) {
        // Background time is requested before the work is queued, so that the queued session end
        // has time to run.
        TallyApp::sharedInstance()->activeBackgroundTask();
        TLWorkDispatch::sendEvent(seconds, TLWorkTypeSessionEnd);
    } else {
        // Terminating, crashed or without background time: the process may
        // not reach the run loop again, so the session ends now.
        TallyInternal::sharedInstance()->handleInactivate(seconds);
    }
}

// The status test has to come before the assignment of 1. At status 0 the existing identifier is
// kept; at 2, after a deactivation, a new one is made.
void TallySession::beginSessionTime() {
    // The process's first session keeps the identifier made with the central state.
    if (sessionStatus != 0) TallyInternal::sharedInstance()->sessionID = TLANUtil::sessionId();
    sessionStatus = 1;
    lastLaunchTime = nowSince1970();
    // A crash note names the session it happened in.
    TLCrashNoteSession(TallyInternal::sharedInstance()->sessionID, lastLaunchTime, TLANUtil::appVersionString());
}

// Measured on the wall clock, so a clock change during the session shifts the result. Exactly 7200
// is returned unchanged; 7201 becomes 3600.
double TallySession::endSessionTime() {
    double seconds = nowSince1970() - lastLaunchTime;
    return seconds > kMaxSessionSeconds ? kFallbackSessionSeconds : seconds;
}

// Acts only at status 0. A repeated start after the session went inactive (status 2) opens
// nothing; that waits for the next activation.
void TallySession::ensureSessionLaunch() {
    if (sessionStatus == 0) appActivate();
}

std::string TallySession::description() const {
    return platform::stringWithFormat("<%@: ", "TallySession") +
           platform::stringWithFormat("  observerRegistered=%d", observerRegistered) +
           platform::stringWithFormat(", sessionStatus=%d", static_cast<int32_t>(sessionStatus)) + ">";
}

// Checks both texts before anything is queued, so a rejected sign-in leaves no event behind.
void TallySession::signInPUID(const std::optional<std::string>& puid, const std::optional<std::string>& provider) {
    if (TLANUtil::isEmptyString(puid)) {
        TLANLogLine("ERROR, invalid puid.");
        return;
    }
    if (platform::utf16Length(*puid) > kMaxPUIDLength) {
        TLANLogLine("ERROR, puid's max length is 64 byte.");
        return;
    }
    // A missing provider becomes empty text here and is sent that way; the default provider is
    // filled in only by the profileSignInPUID overloads.
    const std::string providerText = provider.value_or(std::string());
    if (platform::utf16Length(providerText) > kMaxProviderLength) {
        TLANLogLine("ERROR, provider's max length is 32 byte.");
        return;
    }
    platform::Value::Dictionary profile{{kTallyProfileProviderKey, providerText}, {kTallyProfilePUIDKey, *puid}};
    TLWorkDispatch::sendEvent(std::move(profile), TLWorkTypeProfileSignIn);
}

void TallySession::profileSignInPUID(const std::optional<std::string>& puid) { signInPUID(puid, kAdhocProvider); }

void TallySession::profileSignInPUID(const std::optional<std::string>& puid,
                                     const std::optional<std::string>& withProvider) {
    signInPUID(puid, TLANUtil::isEmptyString(withProvider) ? std::optional<std::string>(kAdhocProvider) : withProvider);
}

void TallySession::profileSignOff() { TLWorkDispatch::sendEvent({}, TLWorkTypeProfileSignOff); }

}  // namespace analytics
