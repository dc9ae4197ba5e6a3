#include "analytics/internal/TallyApp.h"

#include <cmath>
#include <functional>

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyUncaughtExceptionHandler.h"
#include "platform/core/Date.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/files/Bundle.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"

namespace analytics {

namespace {

constexpr const char* kReportIntervalKey = kTallyReportIntervalKey;
constexpr const char* kReportPolicyKey = kTallyReportPolicyKey;

// Posted by the crash capture with the crash's description.
constexpr const char* kTallyCrashCatchNotification = "TallyCrashCatch";

// Every mutable array of the process describes itself as
// "<use count,element count,storage address>," followed by
// "[element address--element hash] " for each element. The platform's values
// have no object identity: the count of values sharing the array's storage
// stands in for the reference count, the storage's address for the array's,
// and each element's slot in the storage for its address; the hash is that
// of the element's platform description.
std::string mutableArrayDescription(const platform::Value& array) {
    const auto* items = array.asArray();
    std::string elements;
    for (const auto& item : *items) {
        const auto hash = static_cast<int32_t>(std::hash<std::string>{}(item.descriptionWithIndent(0)));
        elements += platform::stringWithFormat("[%p--%d] ", static_cast<const void*>(&item), hash);
    }
    return platform::stringWithFormat("<%d,%d,%p>,%@", static_cast<int32_t>(array.storageUseCount()),
                                      static_cast<int32_t>(items->size()), static_cast<const void*>(items), elements);
}

// Installed once, when the SDK is loaded.
[[maybe_unused]] const bool kMutableArrayDescriptionInstalled =
    (platform::setMutableArrayDescriptionHook(&mutableArrayDescription), true);

}  // namespace

std::shared_ptr<TallyApp> TallyApp::makeFromSettings() {
    auto app = std::make_shared<TallyApp>();
    // The stored interval is used as stored, without the setter's clamp; one
    // that is no finite number (a damaged store) would hold policy 6's posts
    // back for ever, and counts as none.
    if (auto stored = TallyConfig::configureWithKey(kReportIntervalKey);
        stored && stored->isNumber() && std::isfinite(stored->doubleValue()))
        app->logSendInterval = stored->doubleValue();
    if (auto version = platform::Bundle::main()->objectForInfoDictionaryKey("CFBundleVersion");
        version && version->isString())
        app->appVersion = version->stringValue();
    return app;
}

std::shared_ptr<TallyApp> TallyApp::sharedInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<TallyApp>(makeFromSettings());
    return instance;
}

bool appKeyKnown() { return !TLANUtil::isEmptyString(TallyApp::sharedInstance()->appid.get()); }

int32_t TallyApp::verifyReportPolicy(int32_t policy) { return policy == 6 || policy == 1 ? policy : 1; }

void TallyApp::setLogEnabled(bool enabled) { sharedInstance()->logEnabled = enabled; }

void TallyApp::setEncryptEnabled(bool enabled) { sharedInstance()->encryptEnabled = enabled; }

void TallyApp::setBackgroundTaskEnabled(bool enabled) { sharedInstance()->backgroundTaskEnabled = enabled; }

void TallyApp::setCrashReportEnabled(bool enabled) {
    auto app = sharedInstance();
    app->crashReportEnabled = enabled;
    auto center = platform::NotificationCenter::defaultCenter();
    auto internal = TallyInternal::sharedInstance();
    if (!enabled) {
        // The handlers installed before stay installed; only the observer goes.
        if (app->appCrashedHandlerInstalled.exchange(false))
            center->removeObserver(internal.get(), kTallyCrashCatchNotification);
        return;
    }
    if (app->appCrashedHandlerInstalled.exchange(true)) return;
    TallyInternal::installUncaughtExceptionHandler();
    center->addObserver(
        kTallyCrashCatchNotification, nullptr,
        [internal](const platform::Notification& notification) { internal->saveCrashInfo(notification); },
        internal.get());
}

void TallyApp::activeBackgroundTask() {
    platform::log("backgroundTaskIdentifier log0");
    if (!backgroundTaskEnabled) return;
    auto application = platform::Application::sharedApplication();
    platform::log(
        platform::stringWithFormat("backgroundTaskIdentifier log1 time:%f", application->backgroundTimeRemaining()));
    // The main thread and the upload worker may both ask: one task at a time.
    static std::mutex beginning;
    std::lock_guard lock(beginning);
    uint64_t current = backgroundTaskIdentifier;
    if (current != 0 && current != platform::kBackgroundTaskInvalid) return;
    platform::log("backgroundTaskIdentifier log2");
    auto app = sharedInstance();
    backgroundTaskIdentifier = application->beginBackgroundTaskWithExpirationHandler([app] {
        platform::log(platform::stringWithFormat("backgroundTaskIdentifier log3 ident:%d",
                                                 static_cast<uint64_t>(app->backgroundTaskIdentifier)));
        platform::DispatchQueue::main()->async([app] {
            platform::log("backgroundTaskIdentifier log4");
            uint64_t identifier = app->backgroundTaskIdentifier;
            if (identifier != platform::kBackgroundTaskInvalid) {
                platform::Application::sharedApplication()->endBackgroundTask(identifier);
                app->backgroundTaskIdentifier = platform::kBackgroundTaskInvalid;
                platform::log("backgroundTaskIdentifier log5");
            }
        });
    });
}

std::string TallyApp::description() const {
    std::string out = platform::stringWithFormat("<%@: ", "TallyApp");
    out += platform::stringWithFormat("logEnabled=%d", static_cast<bool>(logEnabled));
    out += platform::stringWithFormat(", crashReportEnabled=%d", static_cast<bool>(crashReportEnabled));
    out += platform::stringWithFormat(", sendInterval=%f", static_cast<double>(sharedInstance()->logSendInterval));
    out += platform::stringWithFormat(", reportPolicy=%d", static_cast<int32_t>(reportPolicy_));
    out += platform::stringWithFormat(", appVersion=%@", appVersion.get());
    out += platform::stringWithFormat(", appid=%@", appid.get());
    out += platform::stringWithFormat(", channel=%@", channel.get());
    return out + ">";
}

void TallyApp::setLogSendInterval(double seconds) {
    if (seconds < 90.0 || seconds > 86400.0) seconds = 90.0;
    TallyConfig::setConfigure(platform::Value(seconds), kReportIntervalKey);
    sharedInstance()->logSendInterval = seconds;
}

void TallyApp::setAppVersion(const std::optional<std::string>& version) {
    if (TLANUtil::isEmptyString(version)) return;
    sharedInstance()->appVersion = version;
    // A crash note names the version the crash happened in.
    TLCrashNoteAppVersion(*version);
}

int32_t TallyApp::reportPolicy() {
    if (auto stored = TallyConfig::configureWithKey(kReportPolicyKey); stored && stored->answersNumericValue())
        reportPolicy_ = stored->intValue();
    return reportPolicy_;
}

void TallyApp::setReportPolicy(int32_t policy) { reportPolicy_ = verifyReportPolicy(policy); }

void TallyApp::noAppKeyException() const {
    platform::log("TLLOG: appkey can not be found or not valid. Tally methods must be called after [Tally "
                  "startWithAppkey...]!");
}

std::shared_ptr<TallyLocation> TallyLocation::sharedInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<TallyLocation>(std::make_shared<TallyLocation>());
    return instance;
}

void TallyLocation::setLatitude(double latitude, double longitude) {
    if (latitude == 0 || longitude == 0) {
        TLANLogLine("Latitude or longitude may be wrong.");
        return;
    }
    auto location = sharedInstance();
    std::lock_guard lock(location->mutex_);
    location->position_ = {latitude, longitude, platform::Date::now().timeIntervalSince1970()};
}

void TallyLocation::setLocation(const std::shared_ptr<const platform::Location>& location) {
    const auto coordinate = location ? location->coordinate : platform::LocationCoordinate2D{};
    setLatitude(coordinate.latitude, coordinate.longitude);
}

TallyLocation::Position TallyLocation::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

TallyLocation::Position TallyLocation::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(position_, Position{});
}

void TLANLogLineText(std::string_view message) {
    if (!TallyApp::sharedInstance()->logEnabled) return;
    platform::log("TLLOG: " + std::string(message));
}

}  // namespace analytics
