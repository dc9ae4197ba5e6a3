/*
 * Derives the statistics key from an app id, keeps it on one shared object and passes it to
 * PGStat. The background report reads the key back from that object, so the start call has to come
 * first; before it, the event goes out with nullopt as its key.
 */
#include "pigeon/stat/PGStats.h"

#include "pigeon/internal/PGStatDebug.h"
#include "pigeon/stat/PGStat.h"
#include "platform/core/Log.h"

namespace pigeon {

namespace {

std::string describeKey(const std::optional<std::string>& key) { return key ? *key : "(null)"; }

}  // namespace

std::shared_ptr<PGStats> PGStats::getInstance() {
    // Never destroyed: other threads may use it while the process exits.
    static const auto& instance = *new std::shared_ptr<PGStats>(std::make_shared<PGStats>());
    if (pgstatDebugEnabled()) platform::logFormat("instance obj :%p", static_cast<const void*>(instance.get()));
    return instance;
}

std::optional<std::string> PGStats::ConvertPGappkey(const std::optional<std::string>& appid) {
    if (!appid) {
        platform::log("[WARN]appkey is nil");
        return std::nullopt;
    }
    // The id is appended unchecked and unseparated: "42" becomes "HSTAT42", and an empty id gives
    // the bare prefix.
    std::string key = std::string(kPGStatsAppkeyPrefix) + *appid;
    if (pgstatDebugEnabled()) platform::log("PGappkey:" + key);
    return key;
}

void PGStats::startWithAppkey(const std::optional<std::string>& appid) {
    auto stats = getInstance();
    // A nil id replaces an earlier key with nullopt, and PGStat is still started.
    stats->appkey = ConvertPGappkey(appid);
    if (pgstatDebugEnabled()) platform::log("PGStats appkey :" + describeKey(stats->appkey));
    PGStat::startWithAppkey(stats->appkey);
}

void PGStats::onBackground() {
    auto stats = getInstance();
    if (pgstatDebugEnabled()) platform::log("onBackground appkey :" + describeKey(stats->appkey));
    PGStat::trackCustomKeyValueEvent(std::string("onBackground_PG"), std::nullopt, stats->appkey, true);
}

}  // namespace pigeon
