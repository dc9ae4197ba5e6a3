// PGStats: the Pigeon SDK's own door into its statistics client. Registration
// with Pigeon starts the client through it with a statistics app key made
// from the Pigeon app id; the app's move to the background is reported
// through it as one key-value event.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace pigeon {

// The constant that the statistics app key starts with.
inline constexpr const char* kPGStatsAppkeyPrefix = "HSTAT";

class PGStats {
public:
    // The process-wide object, made once.
    static std::shared_ptr<PGStats> getInstance();

    // The statistics app key of a Pigeon app id: the prefix followed by the
    // id. nullopt (with a warning, always logged) for a nil id.
    static std::optional<std::string> ConvertPGappkey(const std::optional<std::string>& appid);
    // Keeps the key of the id in `appkey` and starts PGStat with it.
    static void startWithAppkey(const std::optional<std::string>& appid);
    // Reports the key-value event "onBackground_PG" at once.
    static void onBackground();

    // The statistics app key, set at start.
    std::optional<std::string> appkey;
};

}  // namespace pigeon
