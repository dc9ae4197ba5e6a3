// Game analytics: the player's levels (start, pause, resume, finish, fail)
// with the time spent in each, the player's profile, and virtual-economy
// events (payments, purchases and uses of items, bonuses). Each fact becomes
// a game event ("gkv") that travels in the next report's game events. Every
// operation forwards to one process-wide object (internal/TLGameAnalytics.h).
// Main thread only. Invalid input (blank names, unknown levels, amounts
// below 1, negative prices, cash below 0.01, negative coins) is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace analytics {

class TallyGameAnalytics {
public:
    TallyGameAnalytics() = delete;

    // The player's level, attached to every game event as "user_level".
    static void setUserLevel(const std::optional<std::string>& level);
    // The player's profile: "id", "sex" (1 or 2, else 0), "age" (0 to 199),
    // "url" (the platform); replaces the profile when any entry is given.
    static void setUserID(const std::optional<std::string>& userId, int32_t sex, int32_t age,
                          const std::optional<std::string>& platform);
    static platform::Value::Dictionary userInfo();
    // A name that is present and not blank.
    static bool validLevel(const std::optional<std::string>& level);

    static void startLevel(const std::optional<std::string>& level);
    // An absent name finishes or fails the running level.
    static void finishLevel(const std::optional<std::string>& level);
    static void failLevel(const std::optional<std::string>& level);
    static void pauseLevel(const std::optional<std::string>& level);
    static void resumeLevel(const std::optional<std::string>& level);

    // Real money paid for coins ("pay").
    static void pay(double cash, int32_t source, double coin);
    // Real money paid for amount items at price coins each ("pay", then "buy").
    static void pay(double cash, int32_t source, const std::optional<std::string>& item, int32_t amount,
                    double price);
    static void buy(const std::optional<std::string>& item, int32_t amount, double price);
    static void bonus(double coin, int32_t source);
    // Items given as a bonus ("bonus" worth amount × price, then "buy").
    static void bonus(const std::optional<std::string>& item, int32_t amount, double price, int32_t source);
    static void use(const std::optional<std::string>& item, int32_t amount, double price);

    // The session's profile sign-in and sign-off.
    static void profileSignInWithPUID(const std::optional<std::string>& puid);
    static void profileSignInWithPUID(const std::optional<std::string>& puid,
                                      const std::optional<std::string>& provider);
    static void profileSignOff();
};

}  // namespace analytics
