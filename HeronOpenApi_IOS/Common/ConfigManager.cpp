/*
 * Keeps the SDK's settings current by layering three sources: built-in defaults, the saved
 * property list over them, then accepted values from two server replies, which are saved again.
 * updateConfig() decides by age whether to ask the server. Both requests leave through
 * sendRequest(), which files the call in apiRequests, and both answers pass takeReply(), which
 * takes it out again before the values are looked at. The time stamp written by a save is what the
 * next age check reads.
 */
#include "HeronOpenApi_IOS/Common/ConfigManager.h"

#include <mutex>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/Common/HRDataReport.h"
#include "HeronOpenApi_IOS/internal/HRCommonUtil.h"
#include "OtterApi/OtterHosts.h"
#include "platform/core/PropertyList.h"
#include "platform/device/Device.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"

namespace otter {

using platform::Value;

namespace {

// Guards the making of the one manager.
std::mutex creationLock;

// The policy reply's keys and the settings they go to, in the order they are
// copied; `text` marks the values that must be strings (the others numbers).
struct PolicyKey {
    const char* reply;
    const char* setting;
    bool text;
};
constexpr PolicyKey kPolicyKeys[] = {
    {"Common_ta_enable", kConfigDataReportEnable, false},
    {"Common_frequency", kConfigTimeFrequency, false},
    {"Common_SSO", kConfigCommonSSo, false},
    {"Common_SSO_OtterzoneVersion", kConfigCommonSSoOtterZoneVersion, true},
    {"Common_SSO_OtterZoneSchema", kConfigCommonSSOOtterZoneSchema, true},
};

// Whether a stored value may stand in for a setting whose default is `model`:
// numbers (booleans included) for numbers, strings for strings.
bool sameKind(const Value& model, const Value& value) {
    // The stored number 0 may replace the default `true` of "DataReportEnable", but the text "24"
    // may not replace the number 24.0 of "ConfigTimeFrequency".
    return (model.isNumber() && value.isNumber()) || (model.isString() && value.isString());
}

// Null means the key is absent. Otherwise the pointer leads into `config` itself, so read it at
// once and don't hold it across a change of the dictionary.
const Value* setting(const Value::Dictionary& config, const char* key) {
    auto it = config.find(key);
    return it == config.end() ? nullptr : &it->second;
}

std::string configURL(const char* path) { return "http://" + otterHost(kOtterConfigHostInfoKey) + path; }

}  // namespace

std::shared_ptr<ConfigManager> ConfigManager::GetInstance() {
    // Never destroyed: the manager is used until the process has ended.
    static std::shared_ptr<ConfigManager>* instance = nullptr;
    // The constructor runs under this lock, which is not recursive, so nothing it calls may come
    // back to GetInstance().
    std::lock_guard guard(creationLock);
    if (!instance) instance = new std::shared_ptr<ConfigManager>(std::make_shared<ConfigManager>());
    return *instance;
}

// The zero time stamp makes a fresh install overdue: the time since 1970 far exceeds 24 * 3600 =
// 86400 seconds, so the first updateConfig() asks the server.
Value::Dictionary ConfigManager::defaultConfig() {
    return {
        {kConfigDataReportEnable, Value(true)},
        {kConfigSafariEnable, Value(true)},
        {kConfigWebViewEnable, Value(true)},
        {kConfigTimeStamp, Value(0.0)},
        {kConfigTimeFrequency, Value(24.0)},
        {kConfigCommonSSo, Value(1)},
        {kConfigCommonSSoOtterZoneVersion, Value("3.5.0")},
        {kConfigCommonSSOOtterZoneSchema, Value("motter")},
        {kConfigSDKWebViewOtterShare, Value(0)},
    };
}

ConfigManager::ConfigManager() : config(defaultConfig()) {
    auto documents = platform::searchPathForDirectoriesInDomains(platform::SearchPathDirectory::Document,
                                                                 platform::UserDomainMask, true);
    // The path has to be set before loadLocalConfig() reads it. With no Documents folder found it
    // becomes "/HRSdkConfig.plist".
    path = (documents.empty() ? std::string() : documents.front()) + "/" + kConfigFileName;
    iosver = platform::Device::current()->systemVersion();
    loadLocalConfig();
}

bool ConfigManager::requestConfig() {
    HeronParams params{
        {"sdkv", std::string("1.3")},
        {"sdkp", std::string("i")},
        {"status_os", iosver},
        {"status_version", std::string("6.0")},
    };
    // The app id travels under this name as well as the common one that openUrl() adds from the
    // same member. Without an app id the entry is left out, not sent empty.
    if (appid) params["client_id"] = *appid;
    sendRequest(kConfigPolicyPath, std::move(params), APIBase::makeSelector(&ConfigManager::requestConfigResponse), 1);
    return true;
}

bool ConfigManager::requestSDKWebViewConfig() {
    HeronParams params;
    if (appid) params["appid"] = *appid;
    sendRequest(kConfigShareLimitPath, std::move(params),
                APIBase::makeSelector(&ConfigManager::requestSDKWebViewConfigResponse), 3);
    return true;
}

// `params` is taken by value because openUrl() adds its entries in place. The target comes from
// weak_from_this(), which is empty for a manager that no shared pointer owns; its answers would
// then reach nobody.
void ConfigManager::sendRequest(const char* path, HeronParams params, APIBase::Selector selector, int32_t tries) {
    auto call = APIBase::create(weak_from_this().lock(), std::move(selector), "GET", {});
    if (tries > 1) call->setNeedTriedCounts(tries);
    // Filed before it is sent, so that no answer can find it missing.
    apiRequests[std::to_string(call->seq)] = call;
    call->openUrl(configURL(path), std::nullopt, std::nullopt, appid, params);
}

bool ConfigManager::takeReply(const std::shared_ptr<APIResponse>& response) {
    // The call is dropped before the result is judged, so failed calls leave the table too. The
    // key must be the same decimal text that sendRequest() filed.
    deleteAPIRequestBySeq(std::to_string(response->seq));
    if (response->retCode != 0) return false;
    if (response->jsonResponse) {
        // A missing or non-numeric "ret" does not count as failure: {"ret": 0} and {"subcode": 1}
        // pass, {"ret": 100030} is refused.
        auto ret = response->jsonResponse->find("ret");
        if (ret != response->jsonResponse->end() && ret->second.isNumber() && ret->second.doubleValue() != 0)
            return false;
    }
    return true;
}

void ConfigManager::requestConfigResponse(const std::shared_ptr<APIResponse>& response) {
    if (!response || !takeReply(response)) return;
    bool copied = false;
    if (response->jsonResponse) {
        for (const auto& key : kPolicyKeys) {
            auto value = response->jsonResponse->find(key.reply);
            if (value == response->jsonResponse->end()) continue;
            // A value of the wrong kind is skipped on its own; the other keys of the same reply
            // are still taken.
            if (key.text ? !value->second.isString() : !value->second.isNumber()) continue;
            config[key.setting] = value->second;
            copied = true;
        }
    }
    // Saving also renews the time stamp, so a reply with none of the known keys neither writes the
    // file nor counts as a refresh.
    if (copied) saveLocalConfig();
    HRDataReport::hsaSetEnable(isDataReportEnable());
}

void ConfigManager::requestSDKWebViewConfigResponse(const std::shared_ptr<APIResponse>& response) {
    if (!response || !takeReply(response)) return;
    if (response->jsonResponse) {
        auto subcode = response->jsonResponse->find("subcode");
        if (subcode != response->jsonResponse->end() && subcode->second.isNumber()) {
            // Subcode 0 is stored as 1 (allowed) and another number as 2 (limited). Without a
            // numeric subcode the earlier answer stands.
            config[kConfigSDKWebViewOtterShare] = Value(subcode->second.doubleValue() == 0 ? 1 : 2);
            saveLocalConfig();
        }
    }
    HRDataReport::hsaSetEnable(isDataReportEnable());
}

void ConfigManager::updateConfig() {
    double stamp = 0, hours = 0;
    if (auto value = setting(config, kConfigTimeStamp)) stamp = value->doubleValue();
    if (auto value = setting(config, kConfigTimeFrequency)) hours = value->doubleValue();
    // With a period of 24 hours, an age of exactly 86400 seconds sends nothing and 86401 sends
    // both. Sending does not move the stamp; only a save does.
    if (nowSince1970() - stamp > hours * 3600.0) {
        requestConfig();
        requestSDKWebViewConfig();
    }
}

void ConfigManager::loadLocalConfig() {
    if (!platform::FileManager::defaultManager().fileExistsAtPath(path)) return;
    auto stored = platform::PropertyList::readFile(path);
    // An unreadable file keeps the settings as they are; the next save
    // replaces it.
    if (!stored || !stored->isDictionary()) return;
    const auto defaults = defaultConfig();
    for (const auto& [key, value] : *stored->asDictionary()) {
        auto model = defaults.find(key);
        // The kind check applies just to keys that have a default. Other keys in the file are
        // taken as they are and so survive the next save.
        if (model != defaults.end() && !sameKind(model->second, value)) continue;
        config[key] = value;
    }
}

void ConfigManager::saveLocalConfig() {
    config[kConfigTimeStamp] = Value(nowSince1970());
    platform::PropertyList::writeFile(Value(config), path, platform::PropertyListFormat::XML);
}

void ConfigManager::deleteAPIRequestBySeq(const std::string& seq) { apiRequests.erase(seq); }

bool ConfigManager::isDataReportEnable() const {
    auto value = setting(config, kConfigDataReportEnable);
    // An absent entry reads as off, although the built-in default is on.
    return value && value->boolValue();
}

int32_t ConfigManager::getServerSDKWebOtterShare() const {
    auto value = setting(config, kConfigSDKWebViewOtterShare);
    return value ? value->intValue() : 0;
}

void ConfigManager::updateServerSDKWebOtterShare(int32_t value) {
    // Leaving early for an equal value avoids a file write and also keeps the time stamp, which a
    // save would renew and so put off the next server refresh.
    if (value == getServerSDKWebOtterShare()) return;
    config[kConfigSDKWebViewOtterShare] = Value(value);
    saveLocalConfig();
}

int32_t ConfigManager::getThirdAppSDKWebOtterShare() const { return sdkWebViewConfigEnable; }

}  // namespace otter
