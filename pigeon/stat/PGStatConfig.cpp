#include "pigeon/stat/PGStatConfig.h"

#include <ostream>
#include <utility>

#include "pigeon/stat/PGStatDataConfig.h"

namespace pigeon {

namespace {

// The application properties of the online configuration; none before its
// holder is made, so every custom property answers its default until then.
std::optional<platform::Value> onlineAppProperty(const std::string& key) {
    if (auto holder = PGStatDataConfigHolder::getInstance()) return holder->getAppProperty(key);
    return std::nullopt;
}

}  // namespace

PGStatConfigText& PGStatConfigText::operator=(std::optional<std::string> value) {
    std::optional<std::string> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(value_, std::move(value));
    }
    // The old text is freed outside the lock.
    return *this;
}

PGStatConfigText& PGStatConfigText::operator=(const char* value) {
    return *this = value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> PGStatConfigText::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

PGStatConfigText::operator bool() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
}

std::string PGStatConfigText::operator*() const { return value_or({}); }

std::string PGStatConfigText::value_or(const std::string& fallback) const {
    std::lock_guard lock(mutex_);
    return value_ ? *value_ : fallback;
}

std::ostream& operator<<(std::ostream& stream, const PGStatConfigText& text) {
    return stream << text.value_or("(null)");
}

std::shared_ptr<PGStatConfig> PGStatConfig::getInstance() {
    // Made once, thread-safely, by the first caller; making it calls nothing
    // else of the client. Never destroyed: other threads may use it while the
    // process exits.
    static const auto& instance = *new std::shared_ptr<PGStatConfig>(std::make_shared<PGStatConfig>());
    return instance;
}

platform::Value PGStatConfig::getCustomProperty(const std::string& key, platform::Value defaultValue) const {
    if (auto value = onlineAppProperty(key)) return std::move(*value);
    return defaultValue;
}

}  // namespace pigeon
