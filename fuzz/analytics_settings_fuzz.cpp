// The analytics settings read at start-up, as any earlier run, another
// version of the app or a damaged settings file may have left them. The input
// is a property list (any format); the values of its dictionary under
// "report_policy", "tally_report_interval", "tlSignature", "tlSerialNum",
// "lastPostInterval", "TLAppVersion" and "online_params" are stored (a key it
// lacks is not). Then the SDK reads each as it does at start-up. Checks:
// nothing crashes, and
//   - the policy getter answers the stored value's integer reading;
//   - a new settings object's send interval is the stored number when it is
//     a finite one, else 90 seconds;
//   - the commit decision follows the policy; under policy 6 a post is due
//     when never posted, posted "in the future" (or at no finite time), or
//     longer ago than the interval;
//   - the next envelope carries a 32-byte signature (64 hex digits): the
//     stored one when it is 32 bytes, else a new one, then stored; its body
//     deciphers under the signature's bytes 1..16; its serial number is the
//     stored one when that lies in 1..2^31-1, else 1, and the store then
//     holds the next one (2^31-1 wraps round to 1);
//   - the control policy's interval is whole seconds since the last post in
//     milliseconds, never negative;
//   - cached errors are taken exactly when "TLAppVersion" is a text equal to
//     the application version but for ASCII case;
//   - the online parameters are the stored dictionary (none otherwise), and
//     each of its texts reads back by its key.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "analytics/Tally.h"
#include "analytics/internal/TLANBaseEvent.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyEnvelope.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallySession.h"
#include "analytics/internal/TallyThrift.h"
#include "analytics/internal/TallyUtility.h"
#include "analytics/records/TLTRecords.h"
#include "fuzz/SameValue.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Device.h"
#include "platform/files/UserDefaults.h"

using namespace analytics;

namespace {

using fuzzcheck::check;

// The clock the harness runs at (late 2027); seeds give their post times
// relative to it.
constexpr double kNow = 1830000000.0;

const char* const kKeys[] = {kTallyReportPolicyKey,  kTallyReportIntervalKey, kTallySignatureKey,
                             kTallySerialNumKey,     kTallyLastPostIntervalKey, kTallyAppVersionKey,
                             kTallyOnlineParamsKey};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalButForAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Seconds since the stored last post, or none when a post is due as if never
// posted (nothing stored, no finite time, or a time ahead of the clock).
std::optional<double> sinceLastPost(const std::optional<platform::Value>& stored) {
    if (!stored) return std::nullopt;
    const double since = platform::Date::now().timeIntervalSince1970() - stored->doubleValue();
    if (!std::isfinite(since) || since < 0) return std::nullopt;
    return since;
}

void prepareOnce() {
    static const bool ready = [] {
        fuzzcheck::useTemporaryDevice();
        platform::Clock::setCurrent(std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(kNow)));
        // A network, so that the commit decision gets past its check.
        platform::NetworkInterface en0;
        en0.name = "en0";
        en0.ipv4Address = "192.168.1.20";
        platform::Device::current()->updateFacts([&](platform::DeviceFacts& facts) { facts.networkInterfaces = {en0}; });
        TallyApp::sharedInstance()->appid.set(std::string("5a1b2c3d4e5f601122334455"));
        TallyApp::sharedInstance()->encryptEnabled = true;
        TallySession::sharedInstance()->sessionStatus = 1;
        return true;
    }();
    (void)ready;
}

// A cache body holding one error record.
platform::Value::Dictionary bodyWithOneError() {
    auto error = std::make_shared<TLANError>();
    error->context = std::string("a crash");
    recordArchiveClasses();
    const auto archive =
        platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(platform::Object::Array{error}), true);
    check(archive.has_value());
    return {{"error", platform::Value(*archive)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    prepareOnce();
    const auto list = platform::PropertyList::read(platform::Data(data, data + size));
    if (!list || !list->isDictionary()) return 0;
    const platform::Value::Dictionary& given = *list->asDictionary();

    auto defaults = platform::UserDefaults::standardUserDefaults();
    for (const char* key : kKeys) {
        const auto found = given.find(key);
        if (found != given.end())
            defaults->setObject(found->second, key);
        else
            defaults->removeObjectForKey(key);
    }
    defaults->removeObjectForKey(kTallyImprintKey);
    const auto stored = [&](const char* key) { return TallyConfig::configureWithKey(key); };
    const auto policyStored = stored(kTallyReportPolicyKey);
    const auto intervalStored = stored(kTallyReportIntervalKey);
    const auto signatureStored = stored(kTallySignatureKey);
    const auto serialStored = stored(kTallySerialNumKey);
    const auto lastPostStored = stored(kTallyLastPostIntervalKey);
    const auto versionStored = stored(kTallyAppVersionKey);
    const auto paramsStored = stored(kTallyOnlineParamsKey);

    // The report policy.
    auto app = TallyApp::sharedInstance();
    app->setReportPolicy(1);
    const int32_t policy = app->reportPolicy();
    check(policy == (policyStored && policyStored->answersNumericValue() ? policyStored->intValue() : 1));
    check(TallyApp::verifyReportPolicy(policy) == 1 || TallyApp::verifyReportPolicy(policy) == 6);

    // The send interval of a new settings object.
    const double interval = TallyApp::makeFromSettings()->logSendInterval;
    check(std::isfinite(interval));
    if (intervalStored && intervalStored->isNumber() && std::isfinite(intervalStored->doubleValue()))
        check(interval == intervalStored->doubleValue());
    else
        check(interval == 90.0);
    app->logSendInterval = interval;

    // The commit decision.
    auto job = TallyJob::sharedInstance();
    job->defcon = 0;
    job->latency = 0;
    job->jobRunning = false;
    const auto since = sinceLastPost(lastPostStored);
    const bool atStart = TallyJob::shouldCommitJob(kTallyJobTriggerSessionStart);
    const bool onRecord = TallyJob::shouldCommitJob(kTallyJobTriggerRecordFiled);
    if (policy == 6) {
        const bool due = !since || *since > interval;
        check(atStart == due && onRecord == due);
    } else {
        check(atStart && onRecord == (policy == 0));
    }
    (void)TallyJob::defconPass();
    (void)TallyJob::checkLatentCondition();

    // The next envelope.
    std::filesystem::remove_all(TallyUtility::tallyDirectory());
    std::filesystem::create_directories(TallyUtility::tallyDirectory());
    TallyEnvelope envelope;
    const platform::Data entity{'b', 'o', 'd', 'y'};
    const auto sealed = envelope.makeEnvelopeDataWithEntity(entity);
    check(sealed.has_value());
    const auto record = TLTDecoded<TLEnvelope>(*sealed);
    check(record != nullptr);
    const auto signatureAfter = stored(kTallySignatureKey);
    check(signatureAfter && signatureAfter->isData() && signatureAfter->asData()->size() == 32);
    const platform::Data& signature = *signatureAfter->asData();
    if (signatureStored && signatureStored->isData() && signatureStored->asData()->size() == 32)
        check(signature == *signatureStored->asData());
    check(record->signature() == platform::Digest::hexString(signature));
    check(record->codex() == 1);
    const platform::Data key(signature.begin() + 1, signature.begin() + 17);
    check(TallyUtility::AES128DecryptData(record->entity(), key) == entity);
    const int64_t serialReading = serialStored ? serialStored->integerValue() : 1;
    const int32_t serial =
        serialReading >= 1 && serialReading <= std::numeric_limits<int32_t>::max() ? int32_t(serialReading) : 1;
    check(record->serial_num() == serial);
    const auto serialAfter = stored(kTallySerialNumKey);
    check(serialAfter && serialAfter->integerValue() == (serial == std::numeric_limits<int32_t>::max() ? 1 : serial + 1));

    // The control policy of the next body.
    job->latency = 5;
    {
        TallyThrift body;
        const auto bytes = body.toData();
        check(bytes.has_value());
        const auto entry = TLTDecoded<TLTUALogEntry>(*bytes);
        check(entry && entry->control_policy() && entry->control_policy()->latent());
        const int64_t sent = entry->control_policy()->latent()->interval();
        check(sent >= 0 && sent % 1000 == 0);
        if (!since) check(sent == 0);
    }
    job->latency = 0;

    // Cached errors and the application version of the last crash.
    {
        TallyInternal internal;
        internal.unarchiveErrors(bodyWithOneError());
        const bool same = versionStored && versionStored->isString() &&
                          equalButForAsciiCase(*versionStored->asString(), TLANUtil::appVersionString());
        check(internal.errors.size() == (same ? 1u : 0u));
    }

    // The online parameters.
    const auto params = Tally::getConfigParams();
    if (paramsStored && paramsStored->isDictionary()) {
        check(params && fuzzcheck::same(platform::Value(*params), *paramsStored));
        for (const auto& [name, value] : *paramsStored->asDictionary()) {
            const auto text = Tally::getConfigParams(name);
            check(text.has_value());
            if (value.isString()) check(*text == *value.asString());
        }
    } else {
        check(!params);
        check(!Tally::getConfigParams(std::string("banner")));
    }
    return 0;
}
