/*
 * Tracks how long each game level is played and turns level, payment and item calls into events
 * for TallyEvent::gameEvent. A level's ts marks where its current stretch of play began, and
 * updateLevelDuration adds the time since then to du while the level is running. Starting,
 * pausing, resuming and finishing levels, as well as the application's notifications, all work
 * through those two values and the running flag. Events also carry the player's level when it is
 * set, and payment, item and bonus events carry the running level. The state has no lock of its
 * own.
 */
#include "analytics/internal/TLGameAnalytics.h"

#include <cmath>

#include "analytics/internal/TLANHelpers.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyEvent.h"
#include "platform/device/Application.h"
#include "platform/threads/NotificationCenter.h"

namespace analytics {

namespace {

// Shorter gains in a level's time are taken for clock noise.
constexpr double kMinDurationGain = 0.001;

// Registered when the SDK is loaded, so that archives naming the class find it.
[[maybe_unused]] const bool gameLevelRegisteredAtLoad =
    platform::ClassRegistry::registerClass<TLGameLevel>("TLGameLevel");

// An absent value fails too, so an amount that could not be converted is refused like one that is
// too small.
bool atLeast(const std::optional<int64_t>& value, int64_t least) { return value && *value >= least; }

}  // namespace

std::optional<int64_t> TLGameHundredths(double x) {
    // The product's binary error is far below a millionth for any amount a
    // game counts, so rounding there undoes it without moving true values.
    // From 2^53 millionths on, a double holds no millionths to round.
    double hundredths = x * 100;
    // NaN and infinities fail this comparison and reach the finiteness check below unrounded.
    if (std::fabs(hundredths) < 9e9) hundredths = std::round(hundredths * 1e6) / 1e6;
    const double whole = std::trunc(hundredths);
    // 2^63 is exact in double; the valid range is [-2^63, 2^63).
    if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0)
        return std::nullopt;
    // The range check has to come first, since converting a double outside the range of int64_t is
    // undefined.
    return static_cast<int64_t>(whole);
}

TLGameLevel::TLGameLevel() : ts(nowSince1970()) {}

std::shared_ptr<TLGameLevel> TLGameLevel::levelWithName(const std::optional<std::string>& name) {
    auto level = std::make_shared<TLGameLevel>();
    level->name = name;
    return level;
}

void TLGameLevel::encodeWithCoder(platform::KeyedArchiver&) const {}

std::shared_ptr<TLGameLevel> TLGameLevel::createWithCoder(platform::KeyedUnarchiver&) { return nullptr; }

std::shared_ptr<TLGameAnalytics> TLGameAnalytics::sharedInstance() {
    // Never destroyed: it lives for the process with its observers.
    static const auto& instance = *new std::shared_ptr<TLGameAnalytics>(std::make_shared<TLGameAnalytics>());
    return instance;
}

TLGameAnalytics::TLGameAnalytics() {
    // Any sender: only the application posts these.
    auto center = platform::NotificationCenter::defaultCenter();
    // Passing this as the observer lets the destructor remove every registration with one call.
    center->addObserver(
        platform::kApplicationDidBecomeActiveNotification, nullptr,
        [this](const platform::Notification&) { updateLevelTimestamp(); }, this);
    // Both notifications bring the running level's time up to date; a paused level gains nothing,
    // because updateLevelDuration skips it.
    for (const char* name :
         {platform::kApplicationWillResignActiveNotification, platform::kApplicationWillTerminateNotification}) {
        center->addObserver(
            name, nullptr, [this](const platform::Notification&) { updateLevelDuration(); }, this);
    }
}

// The observer callbacks hold a plain this pointer, so they must be removed before the object goes
// away.
TLGameAnalytics::~TLGameAnalytics() { platform::NotificationCenter::defaultCenter()->removeObserver(this); }

// Callers dereference the level once this passes, so it has to refuse an absent name as well as an
// empty one.
bool TLGameAnalytics::validLevel(const std::optional<std::string>& level) { return !TLANUtil::isEmptyString(level); }

void TLGameAnalytics::setUserLevel(const std::optional<std::string>& level) {
    if (!TLANUtil::isEmptyString(level)) userLevel = level;
}

// Each call replaces the whole profile, since sex is stored in every case. A value that fails its
// check is left out, not kept from the previous profile: age 200 gives no "age", while sex 3 is
// stored as 0.
void TLGameAnalytics::setUserID(const std::optional<std::string>& userId, int32_t sex, int32_t age,
                                const std::optional<std::string>& platform) {
    platform::Value::Dictionary info;
    if (!TLANUtil::isEmptyString(userId)) info["id"] = *userId;
    info["sex"] = (sex == 1 || sex == 2) ? sex : 0;
    if (age >= 0 && age <= 199) info["age"] = age;
    if (!TLANUtil::isEmptyString(platform)) info["url"] = *platform;
    if (!info.empty()) userInfo = std::move(info);
}

std::shared_ptr<TLGameLevel> TLGameAnalytics::levelNamed(const std::optional<std::string>& level) const {
    if (!level) return nullptr;
    auto found = levels.find(*level);
    return found == levels.end() ? nullptr : found->second;
}

void TLGameAnalytics::setUserLevelIfNeeded(platform::Value::Dictionary& attributes) const {
    if (userLevel) attributes["user_level"] = *userLevel;
}

// Reads runningLevel itself, so the attribute does not depend on the level still having a record
// in levels.
void TLGameAnalytics::setGameLevelIfNeeded(platform::Value::Dictionary& attributes) const {
    if (runningLevel) attributes["level"] = *runningLevel;
}

void TLGameAnalytics::startLevel(const std::optional<std::string>& level) {
    if (!validLevel(level)) return;
    // Starting B while A is the running level makes A the last level; the very first start leaves
    // lastLevel empty.
    if (runningLevel != level || !lastLevel) lastLevel = runningLevel;
    runningLevel = level;
    // The level being left gets its time brought up to date. A restart of the same level is
    // excluded, as its time is set to zero just below.
    if (lastLevel && lastLevel != level) updateLevelDuration(lastLevel);
    if (auto existing = levelNamed(level))
        existing->du = 0;
    else
        levels[*level] = TLGameLevel::levelWithName(level);

    platform::Value::Dictionary attributes{{"level", *level}, {"status", "0"}};
    setUserLevelIfNeeded(attributes);
    // The lookup cannot fail here: runningLevel equals level, whose record was found or made
    // above.
    levelNamed(runningLevel)->ts = nowSince1970();
    TallyEvent::gameEvent("level", attributes);
}

// Only an absent name falls back to the running level; an empty string is passed on and refused by
// levelFinish.
void TLGameAnalytics::finishLevel(const std::optional<std::string>& level) {
    levelFinish(level ? level : runningLevel, true);
}

void TLGameAnalytics::failLevel(const std::optional<std::string>& level) {
    levelFinish(level ? level : runningLevel, false);
}

// The duration must be read before the record is erased at the end. A level without a record still
// sends its event, with duration 0.
void TLGameAnalytics::levelFinish(const std::optional<std::string>& level, bool completed) {
    if (!validLevel(level)) return;
    const int64_t milliseconds = calculateLevelDuration(level);
    platform::Value::Dictionary attributes{
        {"level", *level}, {"status", completed ? "1" : "-1"}, {"duration", milliseconds}};
    setUserLevelIfNeeded(attributes);
    TallyEvent::gameEvent("level", attributes);
    cleanUpCurrentLevelTime(level);
}

void TLGameAnalytics::pauseLevel(const std::optional<std::string>& level) {
    if (!validLevel(level)) return;
    auto found = levelNamed(level);
    if (!found) return;
    // This must precede clearing the flag, because updateLevelDuration ignores a level that is not
    // running. For the same reason, pausing twice adds no time.
    updateLevelDuration(level);
    found->running = false;
}

void TLGameAnalytics::resumeLevel(const std::optional<std::string>& level) {
    if (!validLevel(level)) return;
    auto found = levelNamed(level);
    if (!found) return;
    // Moving the start to now keeps the time spent paused out of the level's total.
    found->ts = nowSince1970();
    found->running = true;
    // With A running, resuming B makes A the last level and pauses it, which first credits A with
    // its time.
    if (runningLevel != level) {
        lastLevel = runningLevel;
        pauseLevel(lastLevel);
    }
    runningLevel = level;
    // This also covers resuming the level that is already the running one, where the block above
    // is skipped. The comparison keeps the resumed level from being paused again; a last level
    // that is already paused gains nothing.
    if (level != lastLevel) pauseLevel(lastLevel);
}

// The source plays no part. Cash of 0.01 becomes 1 and passes, while 0.009 becomes 0.9, truncates
// to 0 and is refused.
bool TLGameAnalytics::validPay(double cash, int32_t, double coin) {
    return atLeast(TLGameHundredths(cash), 1) && atLeast(TLGameHundredths(coin), 0);
}

void TLGameAnalytics::pay(double cash, int32_t source, double coin) {
    if (!validPay(cash, source, coin)) return;
    // Both conversions can be dereferenced because validPay has just made the same ones
    // successfully; cash 1.15 is sent as 115.
    platform::Value::Dictionary attributes{
        {"cash", *TLGameHundredths(cash)}, {"source", source}, {"coin", *TLGameHundredths(coin)}};
    setUserLevelIfNeeded(attributes);
    setGameLevelIfNeeded(attributes);
    TallyEvent::gameEvent("pay", attributes);
}

void TLGameAnalytics::pay(double cash, int32_t source, const std::optional<std::string>& item, int32_t amount,
                          double price) {
    const double coin = amount * price;
    pay(cash, source, coin);
    // pay reports no result, so the check is repeated to keep a refused payment from sending a
    // "buy" event. For 3 items at 0.5 the coin value is 1.5, sent as 150 with the payment.
    if (validPay(cash, source, coin)) buy(item, amount, price);
}

void TLGameAnalytics::itemEvent(const char* eventId, const std::optional<std::string>& item, int32_t amount,
                                double price) {
    // Written as a negated comparison so that a NaN price is refused along with negative ones.
    if (TLANUtil::isEmptyString(item) || amount < 1 || !(price >= 0)) return;
    // The coin value is hundredths as a double here, not passed through TLGameHundredths: 3 items
    // at 0.5 give 150.0.
    platform::Value::Dictionary attributes{{"coin", amount * price * 100}, {"item", *item}, {"amount", amount}};
    setUserLevelIfNeeded(attributes);
    setGameLevelIfNeeded(attributes);
    TallyEvent::gameEvent(eventId, attributes);
}

void TLGameAnalytics::buy(const std::optional<std::string>& item, int32_t amount, double price) {
    itemEvent("buy", item, amount, price);
}

void TLGameAnalytics::use(const std::optional<std::string>& item, int32_t amount, double price) {
    itemEvent("use", item, amount, price);
}

void TLGameAnalytics::bonus(double coin, int32_t source) {
    const auto coins = TLGameHundredths(coin);
    if (!atLeast(coins, 0)) return;
    platform::Value::Dictionary attributes{{"coin", *coins}, {"bonus_source", source}};
    setUserLevelIfNeeded(attributes);
    setGameLevelIfNeeded(attributes);
    TallyEvent::gameEvent("bonus", attributes);
}

void TLGameAnalytics::bonus(const std::optional<std::string>& item, int32_t amount, double price, int32_t source) {
    // These are the same conditions itemEvent applies, tested up front because the bonus event
    // would otherwise go out before buy refused the item.
    if (TLANUtil::isEmptyString(item) || amount < 1 || !(price >= 0)) return;
    bonus(amount * price, source);
    buy(item, amount, price);
}

void TLGameAnalytics::updateLevelTimestamp() { updateLevelTimestamp(runningLevel); }

void TLGameAnalytics::updateLevelDuration() { updateLevelDuration(runningLevel); }

void TLGameAnalytics::updateLevelTimestamp(const std::optional<std::string>& level) {
    if (!validLevel(level)) return;
    // Only the start moves and du is untouched, so time before this call that was not yet added is
    // not counted.
    if (auto found = levelNamed(level)) found->ts = nowSince1970();
}

void TLGameAnalytics::updateLevelDuration(const std::optional<std::string>& level) {
    if (!validLevel(level)) return;
    auto found = levelNamed(level);
    if (!found || !found->running) return;
    const double gain = nowSince1970() - found->ts;
    // With ts 100, now 130.5 and du 10, du becomes 40.5. A clock set back gives a negative gain,
    // which the threshold drops as well.
    if (gain > kMinDurationGain) found->du += gain;
}

int64_t TLGameAnalytics::calculateLevelDuration(const std::optional<std::string>& level) {
    auto found = levelNamed(level);
    if (!found) return 0;
    // Other levels report du as it was last brought up to date.
    if (level == runningLevel && found->running) updateLevelDuration(level);
    // Fractions of a millisecond are cut off: 12.3456 seconds give 12345.
    return static_cast<int64_t>(found->du * 1000);
}

void TLGameAnalytics::cleanUpCurrentLevelTime(const std::optional<std::string>& level) {
    // With the record gone, a later startLevel of the same name makes a new one, running and with
    // no time played.
    if (level) levels.erase(*level);
}

void TLGameAnalytics::clean() {
    levelBeginTime = 0;
    // The running and last level names stay set, but timing calls for them find no record and do
    // nothing until a level is started again.
    levels.clear();
}

}  // namespace analytics
