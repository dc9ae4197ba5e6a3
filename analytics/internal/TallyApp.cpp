#include "analytics/internal/TallyApp.h"

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyConfig.h"
#include "platform/core/Log.h"
#include "platform/files/Bundle.h"

namespace analytics {

namespace {

constexpr const char* kReportIntervalKey = "tally_report_interval";
constexpr const char* kReportPolicyKey = "report_policy";

}  // namespace

std::shared_ptr<TallyApp> TallyApp::sharedInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<TallyApp>([] {
        auto app = std::make_shared<TallyApp>();
        if (auto stored = TallyConfig::configureWithKey(kReportIntervalKey); stored && stored->isNumber())
            app->logSendInterval = stored->doubleValue();
        if (auto version = platform::Bundle::main()->objectForInfoDictionaryKey("CFBundleVersion");
            version && version->isString())
            app->appVersion = version->stringValue();
        return app;
    }());
    return instance;
}

int32_t TallyApp::verifyReportPolicy(int32_t policy) { return policy == 6 || policy == 1 ? policy : 1; }

void TallyApp::setLogEnabled(bool enabled) { sharedInstance()->logEnabled = enabled; }

void TallyApp::setEncryptEnabled(bool enabled) { sharedInstance()->encryptEnabled = enabled; }

void TallyApp::setBackgroundTaskEnabled(bool enabled) { sharedInstance()->backgroundTaskEnabled = enabled; }

// Crash capture is not part of the SDK yet: the switch only.
void TallyApp::setCrashReportEnabled(bool enabled) { sharedInstance()->crashReportEnabled = enabled; }

void TallyApp::activeBackgroundTask() {}

std::string TallyApp::description() const { return "<TallyApp>"; }

void TallyApp::setLogSendInterval(double seconds) {
    if (seconds < 90.0 || seconds > 86400.0) seconds = 90.0;
    TallyConfig::setConfigure(platform::Value(seconds), kReportIntervalKey);
    sharedInstance()->logSendInterval = seconds;
}

void TallyApp::setAppVersion(const std::optional<std::string>& version) {
    if (TLANUtil::isEmptyString(version)) return;
    sharedInstance()->appVersion = version;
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

void TLANLogLineText(std::string_view message) { platform::log("TLLOG: " + std::string(message)); }

}  // namespace analytics
