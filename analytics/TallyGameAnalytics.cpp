/*
 * Forwards game calls to their implementations, with arguments unchanged and results passed
 * straight back. Levels, profile data and economy events go to the shared TLGameAnalytics object,
 * while profile sign-in and sign-off go to TallySession instead. Nothing is checked, stored or
 * locked here, so input rules have to be kept by those two classes.
 */
#include "analytics/TallyGameAnalytics.h"

#include "analytics/internal/TLGameAnalytics.h"
#include "analytics/internal/TallySession.h"

namespace analytics {

namespace {
// Looked up anew for each call, so nothing is created during static initialization. The reference
// is meant for immediate use within one call and should not be kept.
TLGameAnalytics& game() { return *TLGameAnalytics::sharedInstance(); }
}  // namespace

void TallyGameAnalytics::setUserLevel(const std::optional<std::string>& level) { game().setUserLevel(level); }

void TallyGameAnalytics::setUserID(const std::optional<std::string>& userId, int32_t sex, int32_t age,
                                   const std::optional<std::string>& platform) {
    game().setUserID(userId, sex, age, platform);
}

// Returns the dictionary by value, so changes a caller makes to it do not reach the stored
// profile.
platform::Value::Dictionary TallyGameAnalytics::userInfo() { return game().userInfo; }

bool TallyGameAnalytics::validLevel(const std::optional<std::string>& level) {
    return TLGameAnalytics::validLevel(level);
}

void TallyGameAnalytics::startLevel(const std::optional<std::string>& level) { game().startLevel(level); }
void TallyGameAnalytics::finishLevel(const std::optional<std::string>& level) { game().finishLevel(level); }
void TallyGameAnalytics::failLevel(const std::optional<std::string>& level) { game().failLevel(level); }
void TallyGameAnalytics::pauseLevel(const std::optional<std::string>& level) { game().pauseLevel(level); }
void TallyGameAnalytics::resumeLevel(const std::optional<std::string>& level) { game().resumeLevel(level); }

void TallyGameAnalytics::pay(double cash, int32_t source, double coin) { game().pay(cash, source, coin); }

// The number of arguments picks the overload: three pay for coins, five for items. The bonus pair
// is told apart in the same way, by two or four.
void TallyGameAnalytics::pay(double cash, int32_t source, const std::optional<std::string>& item, int32_t amount,
                             double price) {
    game().pay(cash, source, item, amount, price);
}

void TallyGameAnalytics::buy(const std::optional<std::string>& item, int32_t amount, double price) {
    game().buy(item, amount, price);
}

void TallyGameAnalytics::bonus(double coin, int32_t source) { game().bonus(coin, source); }

void TallyGameAnalytics::bonus(const std::optional<std::string>& item, int32_t amount, double price,
                               int32_t source) {
    game().bonus(item, amount, price, source);
}

void TallyGameAnalytics::use(const std::optional<std::string>& item, int32_t amount, double price) {
    game().use(item, amount, price);
}

void TallyGameAnalytics::profileSignInWithPUID(const std::optional<std::string>& puid) {
    TallySession::profileSignInPUID(puid);
}

void TallyGameAnalytics::profileSignInWithPUID(const std::optional<std::string>& puid,
                                               const std::optional<std::string>& provider) {
    TallySession::profileSignInPUID(puid, provider);
}

void TallyGameAnalytics::profileSignOff() { TallySession::profileSignOff(); }

}  // namespace analytics
