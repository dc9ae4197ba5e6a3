/*
 * Downloads the online configuration, stores it through TallyConfig and, when asked, follows it
 * with a request for an advertising URL. updateOnlineConfig queues the download without the
 * advertising step, or leaves a flag for gotAppkey while the application key is unknown.
 * fetchAdURLFromServer runs the same download on the caller's thread with that step enabled and
 * returns the URL. Both meet in fetchOnlineConfig, which ends by posting the stored parameters on
 * the main thread. The mutex guards the URL and the two flags and is not held during network
 * requests.
 */
#include "analytics/TallyOnlineConfig.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "analytics/TallyHosts.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyFormPost.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallySession.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"

namespace analytics {

namespace {

constexpr const char* kConfigPath = "/check_config_update";
constexpr const char* kAdPath = "/api/get_ad_url";
constexpr const char* kNoAppKeyHint = "请在 [Tally startWithAppkey:] 之后调用 [Tally getAdURL]";

// The reply dictionary, or one without keys for a reply that is no JSON
// object (every key then reads as absent).
TLANJsonDictionary replyDictionary(const std::optional<TLANJsonValue>& reply) {
    if (reply && reply->isDictionary()) return *reply->asDictionary();
    return {};
}

std::string replyDescription(const std::optional<TLANJsonValue>& reply) {
    return reply ? tallyJSONDescription(*reply) : std::string("(null)");
}

// A JSON number's integer reading, its fraction cut off and its magnitude
// held to 64 bits; nullopt for anything that is not a number.
std::optional<int64_t> replyInteger(const TLANJsonValue* value) {
    // A 2.9 reads as 2 and a -2.9 as -2, while a text such as "2" is not converted and gives
    // nullopt.
    if (!value || !value->isNumber()) return std::nullopt;
    const TLANJsonNumber& number = *value->asNumber();
    // The exact integer is preferred because a double cannot represent every 64-bit integer above
    // 2^53.
    if (auto exact = number.integerValue()) return exact;
    const double real = std::trunc(number.doubleValue());
    // NaN has to go first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(real)) return std::nullopt;
    // The bound lies just under 2^63, about 9.223e18, so whatever passes both tests fits the cast.
    // Anything beyond, such as 1e30 or infinity, becomes the nearest limit.
    if (real >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (real <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(real);
}

int32_t clampedInt32(int64_t value) {
    // Limits instead of wrapping: 3000000000 becomes 2147483647, where a plain narrowing could
    // turn it negative.
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// "ad_request" as the settings store keeps it: a number, a text or a
// boolean; anything else reads as absent.
std::optional<platform::Value> adRequestValue(const TLANJsonValue* value) {
    if (!value) return std::nullopt;
    // The original type is kept, so a text stays a text in the store; prepareFetchAdURL converts
    // it to an integer only when deciding.
    if (value->isNumber() || value->isString() || value->isBoolean()) return value->platformValue();
    return std::nullopt;
}

// The stored "ad_request", when it is one ad_request can be.
std::optional<platform::Value> storedAdRequest() {
    auto stored = TallyConfig::configureWithKey(kTallyAdRequestKey);
    // A stored value without a numeric reading counts as absent, so the callers below fall back to
    // 1.
    if (stored && stored->answersNumericValue()) return stored;
    return std::nullopt;
}

}  // namespace

std::shared_ptr<TallyOnlineConfig> TallyOnlineConfig::sharedInstance() {
    return tallyOnlineService<TallyOnlineConfig>(kTallyGotAppkeyNotification);
}

TallyOnlineConfig::TallyOnlineConfig() = default;

std::string TallyOnlineConfig::adURL() const {
    std::lock_guard lock(mutex_);
    return adURL_;
}

void TallyOnlineConfig::setAdURL(std::string url) {
    std::lock_guard lock(mutex_);
    adURL_ = std::move(url);
}

bool TallyOnlineConfig::shouldGetAdURL() const {
    std::lock_guard lock(mutex_);
    return shouldGetAdURL_;
}

bool TallyOnlineConfig::updateOnlineConfigJobFlag() const {
    std::lock_guard lock(mutex_);
    return updateOnlineConfigJobFlag_;
}

// Returns without waiting for the download; the end is announced by the notification that
// fetchOnlineConfig posts.
void TallyOnlineConfig::updateOnlineConfig() {
    {
        // The key is read under the lock that gotAppkey takes: a key arriving
        // meanwhile either is seen here or finds the flag set.
        std::lock_guard lock(mutex_);
        // Cleared even when no key is known yet. With it off, parseConfigData empties the
        // advertising URL instead of fetching one.
        shouldGetAdURL_ = false;
        if (!appKeyKnown()) {
            // Two requests before the key bring the flag back to false, and gotAppkey then does
            // nothing; a third sets it again.
            updateOnlineConfigJobFlag_ = !updateOnlineConfigJobFlag_;
            return;
        }
    }
    auto self = shared_from_this();
    TallyInternal::sharedInstance()->otherQueue->addOperationWithBlock([self] { self->fetchOnlineConfig(); });
}

void TallyOnlineConfig::gotAppkey() {
    {
        std::lock_guard lock(mutex_);
        if (!updateOnlineConfigJobFlag_) return;
        // Cleared before the restart so that one remembered request runs once. The lock ends here
        // because updateOnlineConfig takes the same mutex.
        updateOnlineConfigJobFlag_ = false;
    }
    updateOnlineConfig();
}

// Runs on the calling thread and blocks it for the posts. The fallback host is asked only when the
// primary returned no data, not when its reply was unreadable.
void TallyOnlineConfig::fetchOnlineConfig() {
    if (!downloadOnlineConfigParams(tallyServiceURL(tallyHost(kTallyConfigHostInfoKey), kConfigPath))) {
        downloadOnlineConfigParams(tallyServiceURL(tallyHost(kTallyConfigFallbackHostInfoKey), kConfigPath));
    }
    // Read after the download, so freshly saved parameters are included. The notification goes out
    // even if both hosts failed, then carrying the parameters kept from before, or an empty value
    // if there are none.
    std::optional<platform::Value> params = TallyConfig::configureWithKey(kTallyOnlineParamsKey);
    platform::Value details = params && params->isDictionary() ? std::move(*params) : platform::Value();
    auto self = shared_from_this();
    // Asynchronous, so neither the worker nor a caller on the main thread waits for the observers.
    // fetchAdURLFromServer may therefore return before they are told.
    platform::DispatchQueue::main()->async([self, details = std::move(details)] {
        platform::NotificationCenter::defaultCenter()->post(kTallyOnlineConfigDidFinishedNotification, self, details);
    });
}

bool TallyOnlineConfig::downloadOnlineConfigParams(const std::string& url) {
    const std::string json = tallyRequestJSON(onlineConfigRequestData());
    TLANLogLine("(Request  OnlineConfig) content=%@", json);
    platform::Error error;
    std::optional<platform::Data> data = tallyPostContent(url, json, &error);
    if (!data) {
        TLANLogLine("(Error   OnlineConfig) %@", error);
        return false;
    }
    // The reply is handled before returning, so on true the settings and the advertising URL are
    // already up to date.
    parseConfigData(*data);
    return true;
}

void TallyOnlineConfig::parseConfigData(const platform::Data& data) {
    const std::optional<TLANJsonValue> reply = tallyReplyJSON(data);
    TLANLogLine("(Response OnlineConfig) %@", replyDescription(reply));
    const TLANJsonDictionary dictionary = replyDictionary(reply);
    // Saved first so that an advertising request made below already carries the "ad_request" of
    // this reply.
    saveConfigure(dictionary);
    if (!shouldGetAdURL()) {
        setAdURL("");
        return;
    }
    // The dictionary is passed on so that the decision uses this reply's own "ad_request" before
    // the stored one.
    prepareFetchAdURL(dictionary);
}

void TallyOnlineConfig::saveConfigure(const TLANJsonDictionary& reply) {
    // Values of another JSON type than the one each key holds are ignored.
    if (auto policy = replyInteger(reply.objectForKey(std::string_view("report_policy")))) {
        const int32_t value = clampedInt32(*policy);
        TallyApp::sharedInstance()->setReportPolicy(value);
        // The settings object receives the clamped number, the store the verified one. Going
        // through 32 unsigned bits would keep a -1 as 4294967295 instead of widening it to 64 set
        // bits.
        TallyConfig::setConfigure(platform::Value(uint64_t(uint32_t(TallyApp::verifyReportPolicy(value)))),
                                  kTallyReportPolicyKey);
    }
    if (auto interval = replyInteger(reply.objectForKey(std::string_view("report_interval")))) {
        TallyApp::setLogSendInterval(double(*interval));
    }
    if (auto adRequest = adRequestValue(reply.objectForKey(std::string_view("ad_request")))) {
        TallyConfig::setConfigure(adRequest, kTallyAdRequestKey);
    } else {
        // Unlike the policy and the interval, which keep their old values when absent, a missing
        // or unusable "ad_request" erases the stored one, and later requests send the default 1.
        TallyConfig::removeConfigureWithKey(kTallyAdRequestKey);
    }
    const TLANJsonValue* configUpdate = reply.objectForKey(std::string_view("config_update"));
    // Only the exact text "Yes" lets the parameters through; "YES" or a JSON true leaves the
    // stored ones alone. The settings above are applied either way.
    if (!configUpdate || !configUpdate->asString() || *configUpdate->asString() != "Yes") return;
    // New parameters come with their time; parameters that are no object
    // change neither, so the next request still asks for them. A reply
    // without a time keeps the stored one (storing an absent value does
    // nothing).
    const TLANJsonValue* params = reply.objectForKey(std::string_view("online_params"));
    std::optional<platform::Value> paramsValue;
    if (params && params->isDictionary()) paramsValue = params->platformValue();
    if (!paramsValue) return;
    const TLANJsonValue* time = reply.objectForKey(std::string_view("last_config_time"));
    std::optional<platform::Value> timeValue;
    // A JSON null is treated like a missing time, so it cannot overwrite the stored one.
    if (time && !time->isNull()) timeValue = time->platformValue();
    TallyConfig::setConfigure(timeValue, kTallyLastConfigTimeKey);
    TallyConfig::setConfigure(paramsValue, kTallyOnlineParamsKey);
}

void TallyOnlineConfig::prepareFetchAdURL(const TLANJsonDictionary& reply) {
    std::optional<platform::Value> adRequest = adRequestValue(reply.objectForKey(std::string_view("ad_request")));
    if (!adRequest) adRequest = storedAdRequest();
    // Without any value the default 1 means the advertisement is requested. A 0 or a negative
    // number turns it off and empties the URL, and 1 or more goes on to fetchAdURL.
    const int64_t value = adRequest ? adRequest->integerValue() : 1;
    if (value < 1) {
        setAdURL("");
        return;
    }
    fetchAdURL();
}

void TallyOnlineConfig::fetchAdURL() {
    // There is a single host for this request and no second attempt: without data the previous URL
    // is dropped rather than kept.
    std::optional<platform::Data> data = requestAdData();
    if (!data) {
        setAdURL("");
        return;
    }
    parseADData(*data);
}

// Returns the raw body, or nullopt with the reason in error when the caller supplied one;
// fetchAdURL does not ask for it.
std::optional<platform::Data> TallyOnlineConfig::requestAdData(platform::Error* error) {
    const std::string json = tallyRequestJSON(adRequestData());
    TLANLogLine("(Request  AdService) content=%@", json);
    return tallyPostContent(tallyServiceURL(tallyHost(kTallyAdHostInfoKey), kAdPath), json, error);
}

void TallyOnlineConfig::parseADData(const platform::Data& data) {
    const std::optional<TLANJsonValue> reply = tallyReplyJSON(data);
    TLANLogLine("(Response AdService) %@", replyDescription(reply));
    const TLANJsonDictionary dictionary = replyDictionary(reply);
    const std::optional<int64_t> status = replyInteger(dictionary.objectForKey(std::string_view("status")));
    const std::optional<int64_t> count = replyInteger(dictionary.objectForKey(std::string_view("count")));
    std::string url;
    // An absent status compares unequal to 0 and so counts as failure. Status 0 with count 2 and
    // the list ["a", "b"] gives "a"; count only has to be positive and is not compared with the
    // list's length.
    if (status == 0 && count && *count > 0) {
        // Only a list of texts is read; its first text is the URL.
        const TLANJsonValue* urls = dictionary.objectForKey(std::string_view("ad_urls"));
        const TLANJsonArray* list = urls ? urls->asArray() : nullptr;
        // The emptiness test also protects front() below. One element that is not a text rejects
        // the whole list, even if the first is usable.
        bool texts = list && !list->empty();
        if (texts)
            for (const TLANJsonValue& item : *list) texts = texts && item.isString();
        if (texts) url = *list->front().asString();
    }
    // Reached on every path, so an unusable reply replaces an earlier URL with an empty one.
    setAdURL(std::move(url));
}

// Blocks the caller for up to three posts: the primary configuration host, the fallback and the
// advertising host. A caller on the main thread would be held for all of them.
std::string TallyOnlineConfig::fetchAdURLFromServer() {
    {
        std::lock_guard lock(mutex_);
        // Set before the download because parseConfigData consults it when the reply arrives. The
        // lock is released at once, as the download takes it again through the accessors.
        shouldGetAdURL_ = true;
    }
    if (!appKeyKnown()) {
        // Printed whatever the log switch says: the caller's mistake.
        platform::log(std::string("TLLOG: ") + kNoAppKeyHint);
        return "";
    }
    fetchOnlineConfig();
    // If neither configuration host returned data, no reply was parsed and this is the URL as it
    // stood before the call.
    return adURL();
}

// Reads the store only and starts no request. The result is a copy of the last saved parameters,
// or nullopt before any were saved.
std::optional<platform::Value::Dictionary> TallyOnlineConfig::onlineConfig() {
    std::optional<platform::Value> stored = TallyConfig::configureWithKey(kTallyOnlineParamsKey);
    TLANLogLine("(online_params) %@", stored);
    if (stored && stored->isDictionary()) return *stored->asDictionary();
    return std::nullopt;
}

std::optional<std::string> TallyOnlineConfig::onlineConfigWithKey(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    std::optional<platform::Value> stored = TallyConfig::configureWithKey(kTallyOnlineParamsKey);
    if (!stored || !stored->isDictionary()) return std::nullopt;
    const auto& params = *stored->asDictionary();
    auto found = params.find(*key);
    if (found == params.end()) return std::nullopt;
    // The value is formatted as text whatever type it is stored with, so callers get one result
    // type; nullopt is left to mean that the key or the parameters are missing.
    return platform::stringWithFormat("%@", found->second);
}

TLANJsonDictionary TallyOnlineConfig::onlineConfigRequestData() {
    auto settings = TallyApp::sharedInstance();
    TLANJsonDictionary request;
    request.setObject(TLANUtil::appPackageNameString(), std::string("package"));
    request.setObject(TLANUtil::sdkVersionString(), std::string("sdk_version"));
    request.setObject(settings->appid.get().value_or(""), std::string("appkey"));
    request.setObject(TLANUtil::sdkTypeString(), std::string("sdk_type"));
    request.setObject("online_config", std::string("type"));
    const std::optional<platform::Value> adRequest = storedAdRequest();
    // A stored value goes back in the type it was saved with; the default is the number 1,
    // matching the default in prepareFetchAdURL.
    request.setObject(adRequest ? TLANJsonValue::fromPlatformValue(*adRequest) : TLANJsonValue(1),
                      std::string("ad_request"));
    request.setObject(settings->channel.get().value_or(""), std::string("channel"));
    request.setObject(TLANUtil::timeString(), std::string("time"));
    // The policy and the time are sent only once stored, so a first request has neither key. The
    // time is the server's own earlier value, returned unchanged.
    if (auto policy = TallyConfig::configureWithKey(kTallyReportPolicyKey)) {
        request.setObject(TLANJsonValue::fromPlatformValue(*policy), std::string("report_policy"));
    }
    if (auto time = TallyConfig::configureWithKey(kTallyLastConfigTimeKey)) {
        request.setObject(TLANJsonValue::fromPlatformValue(*time), std::string("last_config_time"));
    }
    return request;
}

TLANJsonDictionary TallyOnlineConfig::adRequestData() {
    auto settings = TallyApp::sharedInstance();
    TLANJsonDictionary request;
    request.setObject(settings->appid.get().value_or(""), std::string("appkey"));
    request.setObject(TLANUtil::slotUDIDString(), std::string("device_id"));
    request.setObject(TLANUtil::deviceMacAddressString(), std::string("mc"));
    request.setObject(TLANUtil::osVersionString(), std::string("os_version"));
    request.setObject(TLANUtil::sdkTypeString(), std::string("sdk_type"));
    request.setObject(TLANUtil::sdkVersionString(), std::string("sdk_version"));
    request.setObject(settings->channel.get().value_or(""), std::string("channel"));
    // Left out entirely when empty, whereas an unset key or channel is sent as an empty text.
    if (const std::string aid = TLANUtil::idfa(); !aid.empty()) request.setObject(aid, std::string("aid"));
    const std::optional<platform::Value> adRequest = storedAdRequest();
    request.setObject(adRequest ? TLANJsonValue::fromPlatformValue(*adRequest) : TLANJsonValue(1),
                      std::string("ad_request"));
    request.setObject("1", std::string("protocol_version"));
    return request;
}

}  // namespace analytics
