/*
 * Joins the statistics client's shared state to the environment, store, configuration and
 * pasteboard classes. The environment is captured once in the constructor, while the user record
 * is loaded lazily and refreshed on each getUser call: compare with clock and app version, write
 * back if the type changed, hand out a copy. userMutex_ guards user_ and is released around both
 * store calls; the enable flag is atomic instead.
 */
#include "pigeon/stat/PGStatHelper.h"

#include <utility>

#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatPasteboard.h"
#include "pigeon/stat/PGStatStore.h"
#include "pigeon/stat/PGStatTime.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"

namespace pigeon {

namespace {

// The pasteboard key of the message identifier.
constexpr const char* kMidKey = "pnDeviceToken";

}  // namespace

std::shared_ptr<PGStatHelper> PGStatHelper::getInstance() {
    // The static is a reference to a heap object that nothing deletes, so no destructor runs at
    // exit while other threads still use the helper.
    static const auto& instance = *new std::shared_ptr<PGStatHelper>(std::make_shared<PGStatHelper>());
    return instance;
}

PGStatHelper::PGStatHelper() : env_(PGStatEnv::snapshot()) {}

std::string PGStatHelper::getMacAddress() { return PGStatEnv::getMacAddress(); }

bool PGStatHelper::isWiFiAvailable() { return PGStatEnv::isWiFiAvailable(); }

std::shared_ptr<const PGStatEnv> PGStatHelper::getEnv() const { return env_; }

std::shared_ptr<PGStatUser> PGStatHelper::getUser() {
    std::shared_ptr<PGStatUser> held;
    {
        std::lock_guard lock(userMutex_);
        held = user_;
    }
    if (!held) {
        // Loaded without our lock: the store may call getUser from its own
        // queue while this thread waits for that queue inside loadUser.
        auto loaded = PGStatStore::getInstance()->loadUser();
        if (!loaded) return nullptr;
        std::lock_guard lock(userMutex_);
        // Two threads may both have loaded: the first to get here wins and the other's record is
        // dropped. Nothing in this class resets user_, so it is dereferenced below without a
        // check.
        if (!user_) user_ = std::move(loaded);
    }

    const int64_t now = pgstatNowSeconds();
    const std::string& currentVersion = env_->app_version;
    std::shared_ptr<PGStatUser> changed;
    std::shared_ptr<PGStatUser> copy;
    {
        std::lock_guard lock(userMutex_);
        PGStatUser& user = *user_;
        const int32_t typeBefore = user.userType;
        const int64_t tagged = user.tagTime;
        if (tagged < now && pgstatLocalTime(tagged).tm_yday != pgstatLocalTime(now).tm_yday) user.userType = 1;
        if (user.appVer != currentVersion) {
            // Set as a bit after the assignment above, so an update found on a new day gives 1 | 2
            // = 3.
            user.userType |= 2;
            user.appVer = currentVersion;
        }
        if (user.userType != typeBefore) {
            user.tagTime = static_cast<uint32_t>(now);
            // Separate from the copy returned below, so a caller changing its record can't alter
            // what the store is given.
            changed = std::make_shared<PGStatUser>(user);
        }
        copy = std::make_shared<PGStatUser>(user);
    }
    // Written outside our lock, for the same reason as the load.
    if (changed) PGStatStore::getInstance()->storeUser(std::move(changed));
    return copy;
}

std::string PGStatHelper::fetchSSIDInfo() const { return PGStatEnv::fetchSSIDInfo(); }

bool PGStatHelper::checkPGStatEnable() const {
    // Read once, so the logged and the returned state agree.
    const bool enabled = enableFlag_;
    if (!enabled && PGStatConfig::getInstance()->debugEnable)
        platform::log("PGStat is not enabled , because of the online config");
    return enabled;
}

std::string PGStatHelper::getJson(const platform::Value& object) const {
    std::optional<platform::Data> bytes;
    if (platform::JSON::isValidJSONObject(object)) bytes = platform::JSON::write(object);
    if (!bytes) {
        platform::log("error json format");
        return {};
    }
    return std::string(bytes->begin(), bytes->end());
}

std::string PGStatHelper::getMid() const {
    auto mid = PGStatPasteboard::get(kMidKey);
    if (!mid || mid->empty()) return "0";
    return *mid;
}

void PGStatHelper::saveMid(const std::string& mid) { PGStatPasteboard::set(kMidKey, mid); }

}  // namespace pigeon
