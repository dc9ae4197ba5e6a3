// The process-wide state behind TallyGameAnalytics: the levels being played
// with their times, the running and last level, the player's level and
// profile. Levels are kept until they are finished, failed or cleaned, and
// are never persisted. Time comes from platform::Date::now(). Created on
// first use; from then on it observes the application becoming active
// (the running level's stretch of play restarts) and resigning active or
// terminating (the running level's time is brought up to date). Main thread
// only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/KeyedArchive.h"
#include "platform/core/Value.h"

namespace analytics {

// x × 100 as a whole number: rounded to six decimals first, so that 1.15
// (114.99999999999999 in binary) gives 115, then truncated toward zero.
// None when x × 100 is not a finite number within 64-bit integers.
std::optional<int64_t> TLGameHundredths(double x);

// One level's play time. Declares keyed archiving, but archives nothing and
// unarchiving makes no object.
class TLGameLevel final : public platform::Coding {
public:
    // Running, no time played, the stretch of play starting now.
    TLGameLevel();
    static std::shared_ptr<TLGameLevel> levelWithName(const std::optional<std::string>& name);

    std::optional<std::string> name;
    double ts = 0;  // seconds since 1970 when the current stretch of play began
    double du = 0;  // seconds played so far
    bool running = true;

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<TLGameLevel> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

class TLGameAnalytics {
public:
    static std::shared_ptr<TLGameAnalytics> sharedInstance();

    std::map<std::string, std::shared_ptr<TLGameLevel>> levels;
    std::optional<std::string> runningLevel;
    std::optional<std::string> lastLevel;
    std::optional<std::string> userLevel;
    platform::Value::Dictionary userInfo;
    // Kept, reset by clean(); no computation uses them.
    double lastLevelBeginTime = 0;
    double levelBeginTime = 0;

    static bool validLevel(const std::optional<std::string>& level);
    void setUserLevel(const std::optional<std::string>& level);
    void setUserID(const std::optional<std::string>& userId, int32_t sex, int32_t age,
                   const std::optional<std::string>& platform);

    void startLevel(const std::optional<std::string>& level);
    void finishLevel(const std::optional<std::string>& level);
    void failLevel(const std::optional<std::string>& level);
    void pauseLevel(const std::optional<std::string>& level);
    void resumeLevel(const std::optional<std::string>& level);

    void pay(double cash, int32_t source, double coin);
    void pay(double cash, int32_t source, const std::optional<std::string>& item, int32_t amount, double price);
    void buy(const std::optional<std::string>& item, int32_t amount, double price);
    void bonus(double coin, int32_t source);
    void bonus(const std::optional<std::string>& item, int32_t amount, double price, int32_t source);
    void use(const std::optional<std::string>& item, int32_t amount, double price);

    // Cash × 100 at least 1 and coins × 100 at least 0.
    static bool validPay(double cash, int32_t source, double coin);

    // The same as the named forms, for the running level.
    void updateLevelTimestamp();
    void updateLevelDuration();
    // A known level's stretch of play starts now.
    void updateLevelTimestamp(const std::optional<std::string>& level);
    // A running level's time since its stretch began (over 1 ms) is added;
    // the stretch's start is kept.
    void updateLevelDuration(const std::optional<std::string>& level);
    // Milliseconds played (0 for an unknown level); the running level's
    // time is brought up to date first.
    int64_t calculateLevelDuration(const std::optional<std::string>& level);
    void cleanUpCurrentLevelTime(const std::optional<std::string>& level);
    void clean();

    TLGameAnalytics();
    ~TLGameAnalytics();
    TLGameAnalytics(const TLGameAnalytics&) = delete;
    TLGameAnalytics& operator=(const TLGameAnalytics&) = delete;

private:
    void levelFinish(const std::optional<std::string>& level, bool completed);
    void setUserLevelIfNeeded(platform::Value::Dictionary& attributes) const;
    void setGameLevelIfNeeded(platform::Value::Dictionary& attributes) const;
    void itemEvent(const char* eventId, const std::optional<std::string>& item, int32_t amount, double price);
    std::shared_ptr<TLGameLevel> levelNamed(const std::optional<std::string>& level) const;
};

}  // namespace analytics
