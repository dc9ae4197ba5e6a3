#include "pigeon/stat/PGStat.h"

#include <mutex>

#include "pigeon/stat/PGStatConfig.h"
#include "platform/core/Log.h"

namespace pigeon {

namespace {

std::mutex& startMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void PGStat::startWithAppkey(const std::optional<std::string>& appkey) {
    auto config = PGStatConfig::getInstance();
    {
        std::lock_guard lock(startMutex());
        if (!config->statEnable) return;
        if (!appkey || appkey->empty()) {
            if (config->debugEnable) platform::log("[ERROR]Failed to start PGStat sdk with nil/empty appkey.");
            return;
        }
        if (!config->appkey)
            config->appkey = *appkey;
        else
            config->appkey = *config->appkey + "|" + *appkey;
    }
    if (config->debugEnable) platform::log("PGStat instance started");
}

void PGStat::trackCustomKeyValueEvent(const std::optional<std::string>&, const Props&,
                                      const std::optional<std::string>&, bool) {}
void PGStat::trackError(const std::optional<std::string>& error) { trackError(error, std::nullopt, false); }
void PGStat::trackError(const std::optional<std::string>&, const std::optional<std::string>&, bool) {}
void PGStat::trackException(const std::optional<PGStatException>& exception) {
    trackException(exception, std::nullopt, false);
}
void PGStat::trackException(const std::optional<PGStatException>&, const std::optional<std::string>&, bool) {}
bool PGStat::isStarted() { return false; }

}  // namespace pigeon
