// The open-API operations' result conversions: the user dictionaries of a
// parsed reply become FinchUser records.
#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FinchUser.h"

namespace finch {

std::optional<FNUserListResult> FNHttpRequest::parseFinchUserFromResponseDict(
    const std::optional<platform::Value>& reply) {
    const platform::Value::Dictionary* dictionary = reply ? reply->asDictionary() : nullptr;
    if (!dictionary) return std::nullopt;
    FNUserListResult result{*dictionary, {}};
    result.reply.erase("users");
    const platform::Value* users = reply->find("users");
    if (const platform::Value::Array* elements = users ? users->asArray() : nullptr) {
        // An element that is no user dictionary is left out: a caller walks
        // the list without meeting a hole, and the others keep their order.
        for (const platform::Value& element : *elements)
            if (auto user = FinchUser::userWithDictionary(element)) result.users.push_back(std::move(user));
    }
    return result;
}

std::shared_ptr<FinchUser> FNHttpRequest::userFromResponse(const std::optional<platform::Value>& reply) {
    if (!reply || !reply->isDictionary()) return nullptr;
    return FinchUser::userWithDictionary(*reply);
}

FNSenderRecipientResult FNHttpRequest::senderAndRecipientFromResponse(const std::optional<platform::Value>& reply) {
    FNSenderRecipientResult result;
    const platform::Value::Dictionary* dictionary = reply ? reply->asDictionary() : nullptr;
    if (!dictionary) return result;
    result.reply = *dictionary;
    const struct {
        const char* key;
        std::shared_ptr<FinchUser> FNSenderRecipientResult::* user;
    } parties[] = {{"sender", &FNSenderRecipientResult::sender}, {"recipient", &FNSenderRecipientResult::recipient}};
    for (const auto& party : parties) {
        const platform::Value* value = reply->find(party.key);
        if (!value || !value->isDictionary()) continue;
        // An entry that makes no user stays in the reply as it was parsed.
        if (auto user = FinchUser::userWithDictionary(*value)) {
            result.*party.user = std::move(user);
            result.reply.erase(party.key);
        }
    }
    return result;
}

}  // namespace finch
