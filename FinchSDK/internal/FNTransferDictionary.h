// Typed reads and writes of the dictionaries in which transfer, message,
// media and order objects travel. A read answers none for a missing key and
// for a value of another kind than the one the SDK writes there, since the
// dictionary may come from any application.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/Text.h"
#include "platform/core/Date.h"
#include "platform/core/Value.h"

namespace finch::transfer {

inline constexpr const char* kClassKey = "__class";

inline std::optional<std::string> textForKey(const platform::Value::Dictionary& dictionary, std::string_view key) {
    auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    if (const std::string* text = found->second.asString()) return *text;
    return std::nullopt;
}

inline std::optional<platform::Data> dataForKey(const platform::Value::Dictionary& dictionary, std::string_view key) {
    auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    if (const platform::Data* data = found->second.asData()) return *data;
    return std::nullopt;
}

inline std::optional<platform::Date> dateForKey(const platform::Value::Dictionary& dictionary, std::string_view key) {
    auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    if (const platform::Date* date = found->second.asDate()) return *date;
    return std::nullopt;
}

inline const platform::Value::Dictionary* dictionaryForKey(const platform::Value::Dictionary& dictionary,
                                                           std::string_view key) {
    auto found = dictionary.find(key);
    if (found == dictionary.end()) return nullptr;
    return found->second.asDictionary();
}

// Sets the key only when there is a value.
template <class T>
void setIfPresent(platform::Value::Dictionary& dictionary, std::string_view key, const std::optional<T>& value) {
    if (value) dictionary.insert_or_assign(std::string(key), platform::Value(*value));
}

// A text longer than `limit` UTF-16 units (the checks' length rule).
inline bool longerThan(const std::optional<std::string>& text, size_t limit) {
    return text && platform::utf16Length(*text) > limit;
}

}  // namespace finch::transfer
