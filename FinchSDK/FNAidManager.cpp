/*
 * Fetches the install identifier over HTTP, keeps it in the settings store and tells the process
 * about it by notification. A lookup answers from the store or starts a request; aidStatus goes
 * from None to Fetching in one atomic step, so two fetches never overlap on one manager. The
 * parameters are built on the caller's thread, the request is made on the main queue, and the
 * answer returns through the two delegate callbacks, which either store the aid or go to
 * fetchFailed(). That function must reset the status before it retries, because fetchAid() starts
 * only from None.
 */
#include "FinchSDK/FNAidManager.h"

#include "FinchSDK/FNMFPRSA.h"
#include "FinchSDK/FNSDKHelpers.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "FinchSDK/FNSDKReachability/FNSDKReachability.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/FinchSDK3rdApp.h"
#include "FinchSDK/internal/FNSDKDebugLog.h"
#include "platform/device/Device.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"

namespace finch {

using platform::Value;

namespace {

// Retry-tagged fetches retried in a row; one counter for the process.
std::atomic<int64_t> retryCount{0};

// Asks the store on each call and keeps no copy, so a newly written value shows at the next
// lookup.
std::optional<std::string> storedText(const char* key) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    auto stored = defaults ? defaults->objectForKey(key) : std::nullopt;
    if (!stored || !stored->isString()) return std::nullopt;
    return *stored->asString();
}

// None leaves the stored value in place: through the setters an aid or sub can be replaced but not
// cleared.
void storeText(const char* key, const std::optional<std::string>& value) {
    if (!value || storedText(key) == value) return;
    if (auto defaults = platform::UserDefaults::standardUserDefaults()) defaults->setObject(Value(*value), key);
}

bool isFetchTag(const std::shared_ptr<FNHttpRequest>& request) {
    return request && request->tag &&
           (*request->tag == kFNSDKAidFetchRequestIfErrorWillRetry || *request->tag == kFNSDKAidFetchRequestNoRetry);
}

bool isRetryTag(const std::shared_ptr<FNHttpRequest>& request) {
    return request && request->tag == kFNSDKAidFetchRequestIfErrorWillRetry;
}

// The text under the key of a reply; a value of another kind is absent.
std::optional<std::string> replyText(const Value::Dictionary& reply, const char* key) {
    auto found = reply.find(key);
    if (found == reply.end() || !found->second.isString()) return std::nullopt;
    return *found->second.asString();
}

}  // namespace

std::shared_ptr<FNAidManager> FNAidManager::sharedInstance() {
    // Never destroyed: callbacks and lookups may come while the process exits.
    static platform::DispatchOnceFlag once;
    static std::shared_ptr<FNAidManager>* instance = nullptr;
    platform::dispatchOnce(once,
                           [] { instance = new std::shared_ptr<FNAidManager>(std::make_shared<FNAidManager>()); });
    return *instance;
}

// aid() reads the settings store and no member, so it may be called here before aidStatus has its
// value.
FNAidManager::FNAidManager() : aidStatus(aid() ? kFNAidStatusKnown : kFNAidStatusNone) {}

std::optional<std::string> FNAidManager::aid() const { return storedText(kFNAidSettingsKey); }

void FNAidManager::setAid(const std::optional<std::string>& aid) { storeText(kFNAidSettingsKey, aid); }

std::optional<std::string> FNAidManager::sub() const { return storedText(kFNSubSettingsKey); }

void FNAidManager::setSub(const std::optional<std::string>& sub) { storeText(kFNSubSettingsKey, sub); }

std::optional<std::string> FNAidManager::advertisementIdentifier() {
    if (auto stored = aid()) return stored;
    fetchAid(false);
    return std::nullopt;
}

void FNAidManager::fetchAidIfNeededWithApp(const std::shared_ptr<FinchSDK3rdApp>& app) {
    if (app) this->app = app;
    if (auto found = advertisementIdentifier()) {
        if (this->app) this->app->aid = found;
    } else {
        fetchAid(true);
    }
}

void FNAidManager::fetchAid(bool retry) {
    int64_t expected = kFNAidStatusNone;
    // The exchange lets a single caller through. From here the status stays Fetching until a
    // callback ends the fetch, so an early return added below would have to reset it, or no later
    // fetch could start.
    if (!aidStatus.compare_exchange_strong(expected, kFNAidStatusFetching)) return;

    FNHttpParams params;
    // A fingerprint that cannot be built is left out and the request still goes ahead; before an
    // app is registered it may carry little more than key_hash.
    if (auto mfp = generateMFPString()) params["mfp"] = *mfp;
    if (app && app->appKey) params["appkey"] = *app->appKey;
    if (app && app->bundleID) params["packagename"] = *app->bundleID;
    params["key_hash"] = FinchSDK::hashKey();

    const std::string url = std::string("http://") + finchHost(kFinchAidHostInfoKey) + kFNAidFetchPath;
    const char* tag = retry ? kFNSDKAidFetchRequestIfErrorWillRetry : kFNSDKAidFetchRequestNoRetry;
    FNSDKDebugLog(std::string("FNAidManager: fetching the aid (") + tag + ")");
    // shared_from_this() keeps the manager alive until the request is made, and requires that a
    // shared_ptr owns it. The tag can be captured as a bare pointer because it points to a string
    // literal.
    platform::DispatchQueue::main()->async([self = shared_from_this(), url, params, tag] {
        FNHttpRequest::requestWithURL(url, "GET", params, self, std::string(tag));
    });
}

void FNAidManager::retryFetchAidSinceErrorHappened() {
    // Counting from 0, the first three failures each fetch again and raise the count to 1, 2 and
    // 3; the fourth sets it back to 0 and stops, so one chain makes at most four requests.
    if (retryCount < kFNAidMaxRetryCount) {
        fetchAid(true);
        ++retryCount;
    } else {
        retryCount = 0;
    }
}

std::optional<std::string> FNAidManager::generateMFPString() const {
    auto device = platform::Device::current();
    const int32_t major = device->systemVersionMajor();
    const platform::DeviceFacts facts = device->facts();

    Value::Dictionary fingerprint;
    fingerprint["1"] = Value(device->systemName() + "," + device->systemVersion());
    // The two version checks overlap: system 5 sends "8" alone, system 6 sends "8" and may add
    // "12", system 7 and later can send only "12".
    if (major < 7) fingerprint["8"] = Value(finchsdk_openUniqueIdentifier(*device));
    if (auto advertising = device->advertisingIdentifier()) fingerprint["11"] = Value(advertising->UUIDString());
    if (major > 5) {
        if (auto vendor = device->identifierForVendor()) fingerprint["12"] = Value(vendor->UUIDString());
    }
    fingerprint["14"] = Value(device->model());
    // The casts drop fractions: bounds of 414.5 by 896 give "414*896".
    fingerprint["16"] = Value(std::to_string(int32_t(facts.screenBounds.width)) + "*" +
                              std::to_string(int32_t(facts.screenBounds.height)));
    fingerprint["18"] = Value(device->name());
    auto reachability = FNSDKReachability::reachabilityForInternetConnection();
    // Only Wi-Fi is told apart: no connection at all, or no reachability object, also gives
    // "mobile".
    const bool wifi =
        reachability && reachability->currentReachabilityStatus() == FNSDKNetworkStatus::ReachableViaWiFi;
    fingerprint["19"] = Value(wifi ? "wifi" : "mobile");

    auto json = finchsdk_FNSDKJSONString(Value(std::move(fingerprint)));
    if (!json) return std::nullopt;
    auto encrypted = FNMFPRSA().encrypt(*json);
    if (!encrypted) return std::nullopt;
    return "01" + *encrypted;
}

void FNAidManager::didFailWithError(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& error) {
    if (!isFetchTag(request)) return;
    FNSDKDebugLog("FNAidManager: the aid request failed: " + error.description());
    fetchFailed(request, error);
}

void FNAidManager::didFinishLoadingWithResult(const std::shared_ptr<FNHttpRequest>& request,
                                              const std::optional<std::string>& result) {
    if (!isFetchTag(request)) return;

    std::optional<Value> parsed;
    if (result) {
        // Valid JSON that is no dictionary, such as an array, leaves parsed empty. The lookups
        // below then run on an empty reply and end in the last failure branch.
        if (auto decoded = finchsdk_objectFromFNSDKJSONString(*result); decoded && decoded->isDictionary())
            parsed = decoded->toValue();
    }
    static const Value::Dictionary kEmpty;
    const Value::Dictionary& reply = parsed && parsed->asDictionary() ? *parsed->asDictionary() : kEmpty;

    if (auto sub = replyText(reply, "sub")) setSub(sub);
    if (auto newAid = replyText(reply, "aid")) {
        // The order matters to observers: the aid is in the store, on the app and reflected in the
        // status before the notification goes out. The aid is also looked at before "error", so a
        // reply holding both counts as a success.
        setAid(newAid);
        if (app) app->aid = newAid;
        aidStatus = kFNAidStatusKnown;
        FNSDKDebugLog("FNAidManager: got the aid " + *newAid);
        platform::NotificationCenter::defaultCenter()->post(
            platform::Notification{kFinchSDKGetAidSucessNotification, nullptr, *newAid, {}});
        return;
    }
    if (auto found = reply.find("error"); found != reply.end() && !found->second.isNull()) {
        const std::string* domain = found->second.asString();
        fetchFailed(request, platform::Error(domain ? *domain : kFNAidManagerErrorDomain, kFNAidReplyErrorCode, reply));
        return;
    }
    // No aid and no error: the fetch ended all the same and must not hold the
    // status at "fetching", where no lookup of this process would fetch again.
    Value::Dictionary details = reply;
    if (!parsed && result) details["reply"] = Value(*result);
    fetchFailed(request, platform::Error(kFNAidManagerErrorDomain, kFNAidUnexpectedReplyErrorCode, details));
}

void FNAidManager::fetchFailed(const std::shared_ptr<FNHttpRequest>& request, const platform::Error& error) {
    // Reset before the notification and the retry, since fetchAid() would turn a retry away while
    // the status is still Fetching. With an aid already stored the status becomes Known and the
    // retry starts no request.
    aidStatus = aid() ? kFNAidStatusKnown : kFNAidStatusNone;
    platform::NotificationCenter::defaultCenter()->post(
        platform::Notification{kFinchSDKGetAidFailNotification, nullptr, error, {}});
    if (isRetryTag(request)) retryFetchAidSinceErrorHappened();
}

}  // namespace finch
