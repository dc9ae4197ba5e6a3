// The online services' reply handlers on any bytes as the service's reply:
// the configuration reply (parseConfigData), the advertising reply
// (parseADData) and the update reply (excuteUpdate, through the delegate
// and through the alert). None may crash; what each keeps must be what the
// SDK's JSON reader makes of the bytes:
//   - the stored parameters are the ones before, or the reply's own object;
//     the stored policy is 1 or 6; the send interval stays within 90..86400;
//   - the advertising URL is "" or the first text of the reply's "ad_urls";
//   - the delegate is called once, with the reply's members and
//     "current_version"; the alert shows only for "update" "YES".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/TallyCheckUpdate.h"
#include "analytics/TallyOnlineConfig.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/Alert.h"

using namespace analytics;

namespace {

class CountingDelegate : public TallyUpdateDelegate {
public:
    void performSelector(const std::string& selector, const TLANJsonDictionary& info) override {
        if (selector != "appUpdate:") std::abort();
        ++calls;
        last = info;
    }
    int calls = 0;
    TLANJsonDictionary last;
};

const TLANJsonDictionary* asDictionary(const std::optional<TLANJsonValue>& value) {
    return value ? value->asDictionary() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        platform::RunLoop::markMainThread();
        fuzzcheck::useTemporaryDevice();
        return true;
    }();
    (void)ready;
    const platform::Data reply(data, data + size);
    const auto read = TLANUtil::JSONValue(std::string_view(reinterpret_cast<const char*>(data), size));
    const TLANJsonDictionary* dictionary = asDictionary(read);

    // The configuration reply, with the advertising request switched off (no
    // application key: the request only toggles the object's job flag).
    TallyApp::sharedInstance()->appid.set(std::nullopt);
    auto config = std::make_shared<TallyOnlineConfig>();
    config->updateOnlineConfig();
    const auto paramsBefore = TallyConfig::configureWithKey(kTallyOnlineParamsKey);
    config->parseConfigData(reply);
    if (!config->adURL().empty()) std::abort();
    const auto paramsAfter = TallyConfig::configureWithKey(kTallyOnlineParamsKey);
    if (paramsAfter != paramsBefore) {
        const TLANJsonValue* params =
            dictionary ? dictionary->objectForKey(std::string_view("online_params")) : nullptr;
        if (!params || !params->isDictionary() || params->platformValue() != paramsAfter) std::abort();
    }
    if (auto policy = TallyConfig::configureWithKey(kTallyReportPolicyKey)) {
        if (policy->integerValue() != 1 && policy->integerValue() != 6) std::abort();
    }
    const double interval = TallyApp::sharedInstance()->logSendInterval;
    if (interval < 90 || interval > 86400) std::abort();

    // The advertising reply.
    config->setAdURL("before");
    config->parseADData(reply);
    if (const std::string url = config->adURL(); !url.empty()) {
        const TLANJsonValue* urls = dictionary ? dictionary->objectForKey(std::string_view("ad_urls")) : nullptr;
        const TLANJsonArray* list = urls ? urls->asArray() : nullptr;
        if (!list || list->empty() || !list->front().asString() || *list->front().asString() != url) std::abort();
    }

    // The update reply through a delegate: called once, with every member of
    // the reply and the application version.
    auto withDelegate = std::make_shared<TallyCheckUpdate>();
    auto delegate = std::make_shared<CountingDelegate>();
    withDelegate->checkUpdateWithDelegate(delegate, std::string("appUpdate:"));
    withDelegate->excuteUpdate(reply);
    if (delegate->calls != 1) std::abort();
    const TLANJsonValue* version = delegate->last.objectForKey(std::string_view("current_version"));
    if (!version || !version->asString() || *version->asString() != TLANUtil::appVersionString()) std::abort();
    if (dictionary) {
        for (const auto& [key, value] : *dictionary) {
            const TLANJsonValue* kept = delegate->last.objectForKey(key);
            if (!kept) std::abort();
            if (key != TLANJsonValue("current_version") && !(*kept == value)) std::abort();
        }
    }

    // The update reply through the alert: shown exactly for "update" "YES".
    platform::AlertView::dismissAllVisible();
    auto withAlert = std::make_shared<TallyCheckUpdate>();
    withAlert->excuteUpdate(reply);
    const TLANJsonValue* update = dictionary ? dictionary->objectForKey(std::string_view("update")) : nullptr;
    const bool yes = update && update->asString() && *update->asString() == "YES";
    if (platform::AlertView::visibleAlertViews().size() != (yes ? 1u : 0u)) std::abort();
    platform::AlertView::dismissAllVisible();
    return 0;
}
