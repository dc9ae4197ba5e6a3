/*
 * Takes the configurations that the statistics service puts in its replies and applies them to the
 * client's settings. updateOnlineConfig picks them out of a reply, updateConfig lets through a
 * version above the one in force, setConfig applies it, and the store keeps it for initWithBlock
 * to apply at the next start. Configurations and app properties are shared under the holder's
 * mutex, the database connection under the store lock. initSingleton has to run first, as
 * getInstance answers nullptr until then.
 */
#include "pigeon/stat/PGStatDataConfig.h"

#include <sqlite3.h>

#include <atomic>
#include <utility>
#include <vector>

#include "pigeon/internal/PGStatDatabase.h"
#include "pigeon/internal/PGStatDebug.h"
#include "pigeon/stat/PGStat.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatEnv.h"
#include "pigeon/stat/PGStatHelper.h"
#include "pigeon/stat/PGStatStore.h"
#include "platform/core/Format.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/threads/Dispatch.h"

namespace pigeon {

namespace {

using platform::stringWithFormat;
using platform::Value;

// The configuration types.
constexpr uint32_t kSDKConfigType = 1;
constexpr uint32_t kAppConfigType = 2;

// The members of the SDK configuration.
constexpr const char* kReportStrategyKey = "rs";
constexpr const char* kHibernateKey = "__HIBERNATE__";
constexpr const char* kKillKey = "__PGSTAT_KILL__";

// The name of the error event recorded for a member of the wrong kind.
constexpr const char* kWrongKindExceptionName = "InvalidConfigMember";

// The holder, published once it is made; never destroyed.
std::atomic<std::shared_ptr<PGStatDataConfigHolder>*> publishedHolder{nullptr};
// Held only while the holder is made and published, never while it applies
// the stored configurations.
std::mutex holderCreationMutex;

// The class of a value as the platform names it in its messages.
const char* valueClassName(const Value& value) {
    switch (value.type()) {
        case Value::Type::Null: return "NSNull";
        case Value::Type::Boolean:
        case Value::Type::Integer:
        case Value::Type::UnsignedInteger:
        case Value::Type::Real: return "NSNumber";
        case Value::Type::String: return "NSString";
        case Value::Type::Data: return "NSData";
        case Value::Type::Date: return "NSDate";
        case Value::Type::Array: return "NSArray";
        case Value::Type::Dictionary: return "NSDictionary";
        case Value::Type::Uid: return "NSObject";
    }
    return "NSObject";
}

// Builds the failure without recording it; setConfig does that. For {"__HIBERNATE__": 3} the
// reason reads "__HIBERNATE__ is NSNumber, not NSString".
PGStatException wrongKind(const std::string& member, const Value& value, const char* expected) {
    return {kWrongKindExceptionName,
            stringWithFormat("%@ is %@, not %@", member, valueClassName(value), expected), {}};
}

// Applies the SDK configuration's members in order: the report strategy, the
// sleep by SDK version, then the kill switch. A member of the wrong kind ends
// the work there and is answered as the failure; what was applied before it
// stays.
std::optional<PGStatException> applySDKMembers(const Value::Dictionary& members) {
    auto config = PGStatConfig::getInstance();

    // A strategy that is not a number, or is zero or negative, is passed over without a failure,
    // unlike a wrong kind in the members below.
    if (auto it = members.find(kReportStrategyKey); it != members.end() && it->second.isNumber()) {
        const int32_t strategy = it->second.intValue();
        if (strategy > 0) config->reportStrategy = strategy;
    }

    if (auto it = members.find(kHibernateKey); it != members.end()) {
        const std::string* version = it->second.asString();
        if (!version) return wrongKind(kHibernateKey, it->second, "NSString");
        // The text names the highest SDK version put to sleep: "2.1" stops a client at 2.1 or 2.0
        // but not one at 2.2. Nothing here sets statEnable back to true, so a newer configuration
        // without the member does not wake a running client.
        if (platform::compareVersions(*version, kPGStatSDKVersion) >= 0) config->statEnable = false;
    }

    if (auto it = members.find(kKillKey); it != members.end()) {
        const Value::Dictionary* kill = it->second.asDictionary();
        if (!kill) return wrongKind(kKillKey, it->second, "NSDictionary");
        // Held in a local for the whole loop, since tests points into its strings. One match among
        // the three is enough to switch the client off.
        auto env = PGStatHelper::getInstance()->getEnv();
        const std::pair<const char*, const std::string*> tests[] = {
            {"sv", &env->sdk_version},
            {"md", &env->modulename},
            {"av", &env->app_version},
        };
        for (const auto& [key, current] : tests) {
            auto member = kill->find(key);
            if (member == kill->end()) continue;
            const std::string* text = member->second.asString();
            if (!text) return wrongKind(std::string(kKillKey) + "." + key, member->second, "NSString");
            if (*text == *current) PGStatHelper::getInstance()->setPGStatEnableFlag(false);
        }
    }
    return std::nullopt;
}

}  // namespace

// --- PGStatDataConfig -------------------------------------------------------------

bool PGStatDataConfig::decode(const std::optional<Value::Dictionary>& dictionary) {
    // Nothing is written until all three members pass, so a failed decode leaves the object as it
    // was. The type is not decoded; updateConfig sets it afterwards.
    if (!dictionary) return false;
    const Value* c = nullptr;
    const Value* v = nullptr;
    const Value* m = nullptr;
    if (auto it = dictionary->find("c"); it != dictionary->end()) c = &it->second;
    if (auto it = dictionary->find("v"); it != dictionary->end()) v = &it->second;
    if (auto it = dictionary->find("m"); it != dictionary->end()) m = &it->second;
    if (!c || !v || !m) return false;
    if (!c->isDictionary()) {
        pgstatDebugLog(stringWithFormat("Not NSDictionary for decoded config content:%@", valueClassName(*c)));
        return false;
    }
    if (!v->isNumber()) {
        pgstatDebugLog(stringWithFormat("Not NSDictionary for decoded config version:%@", valueClassName(*v)));
        return false;
    }
    if (!m->isString()) {
        pgstatDebugLog(stringWithFormat("Not NSDictionary for decoded config md5:%@", valueClassName(*m)));
        return false;
    }
    md5 = *m->asString();
    content = PGStatHelper::getInstance()->getJson(*c);
    version = static_cast<uint32_t>(v->integerValue());
    return true;
}

void PGStatDataConfig::encodeWithNoContent(Value::Dictionary* dictionary) const {
    if (dictionary) (*dictionary)["v"] = version;
}

// --- PGStatDataConfigHolder ---------------------------------------------------------

PGStatDataConfigHolder::PGStatDataConfigHolder() : taskQueue_(platform::DispatchQueue::create("StatStore")) {}

// Looks for the holder without the lock, then again under it, so two threads that both find none
// still make only one. The second may get it while the first is still applying the stored
// configurations.
std::shared_ptr<PGStatDataConfigHolder> PGStatDataConfigHolder::initSingleton(const std::function<void()>& block) {
    if (auto holder = getInstance()) return holder;
    std::shared_ptr<PGStatDataConfigHolder> made;
    {
        std::lock_guard lock(holderCreationMutex);
        if (auto holder = getInstance()) return holder;
        made.reset(new PGStatDataConfigHolder());
        // Published before the stored configurations are applied: an error
        // event they record reaches getInstance (and initSingleton) again.
        publishedHolder.store(new std::shared_ptr<PGStatDataConfigHolder>(made), std::memory_order_release);
    }
    made->initWithBlock(block);
    return made;
}

std::shared_ptr<PGStatDataConfigHolder> PGStatDataConfigHolder::getInstance() {
    // The acquire load pairs with the release store in initSingleton, so a thread that sees the
    // pointer also sees the finished object behind it.
    if (auto* holder = publishedHolder.load(std::memory_order_acquire)) return *holder;
    return nullptr;
}

void PGStatDataConfigHolder::initWithBlock(const std::function<void()>& block) {
    // The rows are collected first and applied after the store's read is over,
    // so the error events they may record run without the store's lock held.
    std::vector<std::shared_ptr<PGStatDataConfig>> stored;
    PGStatStore::getInstance()->loadConfig([&stored](std::shared_ptr<PGStatDataConfig> config) {
        if (config) stored.push_back(std::move(config));
    });
    // Stored configurations go straight to setConfig, with no version check and no second write to
    // the store. Of two usable ones of the same type, the later stays in force.
    for (const auto& config : stored) setConfig(config);
    if (block) block();
}

// With {"cfg": {"1": {"c": {"rs": 5}, "v": 4, "m": "x"}}} and version 3 in force, updateConfig
// gets the inner object as type 1, 4 beats 3, and reportStrategy becomes 5. A reply that carries
// "mid" is ignored whole, even if it has a "cfg".
void PGStatDataConfigHolder::updateOnlineConfig(const std::optional<Value::Dictionary>& reply) {
    if (!reply) return;
    if (reply->find("mid") != reply->end()) return;
    auto cfg = reply->find("cfg");
    if (cfg == reply->end() || !cfg->second.isDictionary()) return;
    if (const Value::Dictionary* sdk = cfg->second["1"].asDictionary()) updateConfig(*sdk, kSDKConfigType);
    if (const Value::Dictionary* app = cfg->second["2"].asDictionary()) updateConfig(*app, kAppConfigType);
}

void PGStatDataConfigHolder::updateConfig(const Value::Dictionary& dictionary, uint32_t type) {
    pgstatDebugLog("Start update configuration from PGStat's reponse content");
    auto config = std::make_shared<PGStatDataConfig>();
    if (!config->decode(dictionary)) {
        pgstatDebugLog(stringWithFormat("[ERROR]Failed to decode config for %@", Value(dictionary)));
        return;
    }
    config->type = type;
    auto current = getConfig(type);
    // With nothing in force the local version counts as 0, so a first configuration needs at least
    // version 1. An equal version is skipped: 3 against 3 changes nothing.
    const uint32_t localVersion = current ? current->version : 0;
    if (localVersion < config->version) {
        setConfig(config);
        PGStatStore::getInstance()->storeConfig(config);
    } else {
        pgstatDebugLog(stringWithFormat("[WARN]Local has version:%d for config:%d, while remote has version:%d",
                                        localVersion, type, config->version));
    }
}

// Errors are recorded and settings changed with the mutex released. It is not recursive, so an
// event that came back to encode or getConfig on this thread would otherwise block for ever.
void PGStatDataConfigHolder::setConfig(const std::shared_ptr<PGStatDataConfig>& config) {
    if (!config) return;
    pgstatDebugLog("start set config");

    platform::Error error;
    platform::JSONReadingOptions options;
    options.mutableContainers = true;
    options.mutableLeaves = true;
    // Missing content skips the parser but takes the same failure path as bad JSON, with an error
    // made by hand. The configuration in force stays.
    auto parsed = config->content ? platform::JSON::read(*config->content, options, &error) : std::nullopt;
    if (!parsed) {
        if (!config->content) error = platform::Error::make(platform::kFoundationErrorDomain, 0, "no content");
        const std::string text = stringWithFormat("Decode response config JSON error :%@", error);
        pgstatDebugLog(text);
        PGStat::trackError(text);
        return;
    }
    const Value::Dictionary* members = parsed->asDictionary();
    if (!members) {
        const std::string text =
            stringWithFormat("Not NSDictionary for decoded response config object:%@", valueClassName(*parsed));
        pgstatDebugLog(text);
        PGStat::trackError(text);
        return;
    }

    std::optional<PGStatException> failure;
    if (config->type == kSDKConfigType) {
        pgstatDebugLog(stringWithFormat("sdk cfg start %@", config->content));
        {
            std::lock_guard lock(mutex_);
            // In force before its members are applied, so it stays when one of them fails. Its
            // version then counts in updateConfig, and the same version arriving again is not
            // retried.
            sdkCfg_ = config;
        }
        failure = applySDKMembers(*members);
    } else if (config->type == kAppConfigType) {
        std::lock_guard lock(mutex_);
        appCfg_ = config;
        // Replaced whole, not merged: a key the new configuration lacks is gone. Both fields
        // change under one lock, so the version and the properties move together.
        appProperties_ = *members;
    }
    if (failure) {
        pgstatDebugLog(stringWithFormat("Caught %@%@", failure->name, failure->reason));
        PGStat::trackException(failure);
    }
}

std::shared_ptr<PGStatDataConfig> PGStatDataConfigHolder::getConfig(uint32_t type) const {
    std::lock_guard lock(mutex_);
    if (type == kSDKConfigType) return sdkCfg_;
    if (type == kAppConfigType) return appCfg_;
    return nullptr;
}

std::optional<Value> PGStatDataConfigHolder::getAppProperty(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (!appProperties_) return std::nullopt;
    auto it = appProperties_->find(key);
    if (it == appProperties_->end()) return std::nullopt;
    return it->second;
}

void PGStatDataConfigHolder::encode(Value::Dictionary* dictionary) const {
    if (!dictionary) return;
    std::shared_ptr<PGStatDataConfig> sdk;
    std::shared_ptr<PGStatDataConfig> app;
    {
        std::lock_guard lock(mutex_);
        // These copies keep both configurations alive once the lock is released. With SDK version
        // 4 and no app configuration the result is "cfg" = {"1": {"v": 4}, "2": {}}.
        sdk = sdkCfg_;
        app = appCfg_;
    }
    Value::Dictionary versions[2];
    if (sdk) sdk->encodeWithNoContent(&versions[0]);
    if (app) app->encodeWithNoContent(&versions[1]);
    (*dictionary)["cfg"] = Value::dictionary({{"1", std::move(versions[0])}, {"2", std::move(versions[1])}});
}

std::shared_ptr<PGStatDataConfig> PGStatDataConfigHolder::sdkCfg() const { return getConfig(kSDKConfigType); }

// The setters swap under the lock; what they replace is let go after it.

void PGStatDataConfigHolder::setSdkCfg(std::shared_ptr<PGStatDataConfig> config) {
    std::lock_guard lock(mutex_);
    // The parameter outlives the lock guard, so the old configuration it now holds is let go after
    // the mutex is released.
    std::swap(sdkCfg_, config);
}

std::shared_ptr<PGStatDataConfig> PGStatDataConfigHolder::appCfg() const { return getConfig(kAppConfigType); }

// Leaves appProperties_ alone, so getAppProperty goes on answering from the earlier properties
// until setAppProperties or setConfig replaces them.
void PGStatDataConfigHolder::setAppCfg(std::shared_ptr<PGStatDataConfig> config) {
    std::lock_guard lock(mutex_);
    std::swap(appCfg_, config);
}

std::optional<Value::Dictionary> PGStatDataConfigHolder::appProperties() const {
    std::lock_guard lock(mutex_);
    return appProperties_;
}

void PGStatDataConfigHolder::setAppProperties(std::optional<Value::Dictionary> properties) {
    std::lock_guard lock(mutex_);
    std::swap(appProperties_, properties);
}

// --- The holder's connection ----------------------------------------------------------
//
// Under the store lock, never the holder's: opening and removing the file
// call out (files, SQLite, the log). The store is made before the lock is
// taken, as making it takes that lock too.

sqlite3* PGStatDataConfigHolder::getDB() {
    PGStatStore::getInstance();
    std::lock_guard lock(pgstatStoreLock());
    // A failed open leaves db_ null, so the next call tries again. If the callback runs during the
    // open, it takes the store lock a second time on this thread, so that lock has to be
    // recursive.
    if (!db_) db_ = pgstatOpenDatabase([this] { deleteDB(); });
    return db_;
}

void PGStatDataConfigHolder::closeDB() {
    std::lock_guard lock(pgstatStoreLock());
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void PGStatDataConfigHolder::deleteDB() {
    auto store = PGStatStore::getInstance();
    std::lock_guard lock(pgstatStoreLock());
    // Closing before removal keeps this connection off a removed file. The lock is held across
    // both steps, so getDB on another thread cannot reopen the file between them.
    closeDB();
    store->deleteDB();
}

}  // namespace pigeon
