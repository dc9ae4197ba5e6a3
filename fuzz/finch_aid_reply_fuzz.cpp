// Replies of the install-id endpoint through FNAidManager's reply handler,
// as a running fetch gets them. The first byte sets the scene: bit 0, an aid
// is stored already; bit 1, the manager has an app record; bit 2, the body
// arrived as no text at all. The rest is the body. Checked, beyond surviving
// the input:
//   - the fetch has ended: the status is never left at "fetching";
//   - exactly one notification was posted, success or failure;
//   - a success tells the reply's "aid" text, which is then stored, set on
//     the app record, and the status is "known";
//   - a failure leaves the stored aid as it was, the status "known" when one
//     is stored and "none" otherwise.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNAidManager.h"
#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "FinchSDK/FinchSDK3rdApp.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/NotificationCenter.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

struct Told {
    std::vector<std::string> successes;
    std::vector<platform::Error> failures;
};

Told& told() {
    static Told* record = [] {
        auto* r = new Told;
        auto center = platform::NotificationCenter::defaultCenter();
        center->addObserver(finch::kFinchSDKGetAidSucessNotification, nullptr, [r](const platform::Notification& n) {
            const std::string* aid = n.payloadAs<std::string>();
            check(aid != nullptr);
            r->successes.push_back(*aid);
        });
        center->addObserver(finch::kFinchSDKGetAidFailNotification, nullptr, [r](const platform::Notification& n) {
            check(n.payloadAs<platform::Error>() != nullptr);
            r->failures.push_back(*n.payloadAs<platform::Error>());
        });
        return r;
    }();
    return *record;
}

// The reply's "aid" when it is a text of a dictionary, by the SDK's codec.
std::optional<std::string> replyAid(const std::string& body) {
    auto decoded = finch::finchsdk_objectFromFNSDKJSONString(body);
    if (!decoded || !decoded->isDictionary()) return std::nullopt;
    const auto* aid = (*decoded->asDictionary())->objectForKey("aid");
    if (!aid || !aid->isString()) return std::nullopt;
    return *aid->asString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t scene = data[0];
    const bool aidStored = scene & 1, withApp = scene & 2, noText = scene & 4;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(finch::kFNAidSettingsKey);
    defaults->removeObjectForKey(finch::kFNSubSettingsKey);
    if (aidStored) defaults->setObject(platform::Value("STORED"), finch::kFNAidSettingsKey);
    Told& record = told();
    record.successes.clear();
    record.failures.clear();

    auto manager = std::make_shared<finch::FNAidManager>();
    if (withApp) manager->app = std::make_shared<finch::FinchSDK3rdApp>();
    manager->aidStatus = finch::kFNAidStatusFetching;
    auto request = std::make_shared<finch::FNHttpRequest>(finch::FNHttpRequest::Private{});
    request->tag = finch::kFNSDKAidFetchRequestNoRetry;
    manager->didFinishLoadingWithResult(request, noText ? std::nullopt : std::optional<std::string>(body));

    check(manager->aidStatus != finch::kFNAidStatusFetching);
    check(record.successes.size() + record.failures.size() == 1);
    const auto expectedAid = noText ? std::nullopt : replyAid(body);
    if (expectedAid) {
        check(record.successes.size() == 1 && record.successes[0] == *expectedAid);
        check(manager->aid() == expectedAid);
        check(!withApp || manager->app->aid == expectedAid);
        check(manager->aidStatus == finch::kFNAidStatusKnown);
    } else {
        check(record.failures.size() == 1);
        check(manager->aid() == (aidStored ? std::optional<std::string>("STORED") : std::nullopt));
        check(!withApp || !manager->app->aid);
        check(manager->aidStatus == (aidStored ? finch::kFNAidStatusKnown : finch::kFNAidStatusNone));
    }
    return 0;
}
