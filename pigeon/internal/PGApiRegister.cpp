/*
 * Records the calling app in a dictionary on a named pasteboard, keyed by app id, and starts usage
 * statistics for it. registerApp reads the dictionary, rebuilds this app's record from the bundle
 * and writes the whole back, carrying over the first launch time. The shared instance exists for
 * the statistics: it observes the move to the background and passes it on. The mutex guards the
 * observing flag, not the pasteboard.
 */
#include "pigeon/internal/PGApiRegister.h"

#include <cstdint>
#include <mutex>

#include "pigeon/internal/PigeonApiUtil.h"
#include "pigeon/stat/PGStats.h"
#include "platform/core/Date.h"
#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"
#include "platform/files/Bundle.h"

namespace pigeon {

using platform::Value;

namespace {

// A function-local static is constructed on first use, and the language makes that construction
// thread-safe.
std::mutex& observerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> infoString(const Value::Dictionary& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end() || !it->second.isString()) return std::nullopt;
    return *it->second.asString();
}

// Whole seconds since 1970 as decimal text; the fraction is cut off, so 1000.9 becomes "1000". The
// value is narrowed to 32 bits.
std::string nowText() {
    return std::to_string(uint32_t(int64_t(platform::Date::now().timeIntervalSince1970())));
}

}  // namespace

std::shared_ptr<PGApiRegister> PGApiRegister::shareInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<PGApiRegister>(std::make_shared<PGApiRegister>());
    return instance;
}

// Statistics are started on each call, but the observer is added once, however often an app
// registers.
void PGApiRegister::startPGStat(const std::string& appid) {
    PGStats::startWithAppkey(appid);
    std::lock_guard lock(observerMutex());
    // Tested and set under the lock, so two threads registering together cannot both add the
    // observer and have each background event reported twice.
    if (observing_) return;
    observing_ = true;
    platform::NotificationCenter::defaultCenter()->addObserver(
        platform::kApplicationDidEnterBackgroundNotification, nullptr,
        [this](const platform::Notification& notification) { DidEnterBackground(notification); }, this);
}

void PGApiRegister::DidEnterBackground(const platform::Notification& notification) {
    (void)notification;
    PGStats::onBackground();
}

bool PGApiRegister::registerApp(const std::optional<std::string>& appid) { return registerApp(appid, std::nullopt); }

bool PGApiRegister::registerApp(const std::optional<std::string>& appid,
                                const std::optional<std::string>& withDescription) {
    if (!appid) return false;
    // Runs before the pasteboard work, so statistics start even when the registration below fails.
    shareInstance()->startPGStat(*appid);

    auto board = platform::Pasteboard::pasteboardWithName(getRegisterPasteboardName(), true);
    if (!board) return false;
    board->setPersistent(true);

    // A dictionary that is missing or cannot be read counts as empty, so the first app to register
    // creates it.
    auto all = getRegisterDictionary(board).value_or(Value::Dictionary{});
    std::optional<Value::Dictionary> previous;
    if (auto it = all.find(*appid); it != all.end() && it->second.isDictionary()) previous = *it->second.asDictionary();
    auto record = buildAppDictionary(*appid, previous);
    // An empty or overlong description is left out and the registration goes on. As the record is
    // built afresh, an earlier description is not carried over.
    if (withDescription && !withDescription->empty() &&
        platform::utf16Length(*withDescription) <= kPGMaxAppDescriptionLength)
        record["appDescriptionSDK"] = Value(*withDescription);
    // Replaces just this app's entry; the other apps' records are written back as they were read.
    all[*appid] = Value(std::move(record));

    auto bytes = PigeonApiUtil::dataFromPropertyList(Value(std::move(all)));
    if (!bytes) return false;
    board->setData(*bytes, kPGPasteboardContentType);
    return true;
}

std::string PGApiRegister::getRegisterPasteboardName() { return "pigeon_register"; }

std::optional<Value::Dictionary> PGApiRegister::getRegisterDictionary(
    const std::shared_ptr<platform::Pasteboard>& pasteboard) {
    if (!pasteboard) return std::nullopt;
    auto plist = PigeonApiUtil::propertyListFromData(pasteboard->dataForPasteboardType(kPGPasteboardContentType));
    if (!plist || !plist->isDictionary()) return std::nullopt;
    return *plist->asDictionary();
}

std::optional<std::string> PGApiRegister::getIconString() {
    auto bundle = platform::Bundle::main();
    if (!bundle || bundle->infoDictionary().empty()) return std::nullopt;
    const auto& info = bundle->infoDictionary();
    bool twoX = PigeonApiUtil::is2xScreen();

    std::optional<std::string> name;
    if (auto files = info.find("CFBundleIconFiles"); files != info.end()) {
        std::vector<std::string> names;
        if (auto* list = files->second.asArray())
            for (const auto& item : *list)
                if (item.isString()) names.push_back(*item.asString());
        for (const auto& candidate : names) {
            if (platform::contains(candidate, "@2x") == twoX) {
                name = candidate;
                break;
            }
        }
        if (!name && !names.empty()) name = names.back();
    } else {
        name = infoString(info, "CFBundleIconFile");
    }
    // Also reached when CFBundleIconFiles is there but lists no strings; CFBundleIconFile is not
    // consulted then.
    if (!name) name = twoX ? "Icon@2x.png" : "Icon.png";
    return bundle->bundlePath() + "/" + *name;
}

Value::Dictionary PGApiRegister::buildAppDictionary(const std::string& appid,
                                                    const std::optional<Value::Dictionary>& oldAppDictionary) {
    Value::Dictionary record;
    auto bundle = platform::Bundle::main();

    std::optional<platform::Data> icon;
    if (auto path = getIconString()) icon = platform::readFile(*path);
    // getIconString does not check that its file exists, so a failed read falls back to the plain
    // icon name.
    if (!icon && bundle) icon = platform::readFile(bundle->bundlePath() + "/Icon.png");
    if (icon) record["appIcon"] = Value(*icon);

    if (bundle) {
        const auto& info = bundle->infoDictionary();
        if (auto identifier = infoString(info, platform::kBundleIdentifierKey))
            record["appIdentifier"] = Value(*identifier);
        auto displayName = infoString(info, platform::kBundleDisplayNameKey);
        // An empty display name counts as missing, and the bundle name is used instead.
        if (displayName && !displayName->empty())
            record["appName"] = Value(*displayName);
        else if (auto name = infoString(info, platform::kBundleNameKey))
            record["appName"] = Value(*name);
    }

    std::string now = nowText();
    // Points into oldAppDictionary, which outlives its use below; the value is copied into the
    // record.
    const Value* first = nullptr;
    if (oldAppDictionary)
        if (auto it = oldAppDictionary->find("firstLaunchTime"); it != oldAppDictionary->end()) first = &it->second;
    // An earlier time is kept unchanged, while the last launch time is renewed on every
    // registration; the first time round the two are equal.
    record["firstLaunchTime"] = first ? *first : Value(now);
    record["laststLaunchTime"] = Value(now);
    record["appID"] = Value(appid);
    return record;
}

}  // namespace pigeon
