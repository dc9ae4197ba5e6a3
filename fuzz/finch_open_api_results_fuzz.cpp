// Open-API replies as the Finch SDK gets them: arbitrary bytes through the
// SDK's JSON decoder, then into the three result conversions and the user
// record (made, updated with the reply, described). Checked, beyond
// surviving the input:
//   - a user list exists exactly for a dictionary reply; it holds one user
//     per element of the reply's "users" array that is a dictionary with
//     "id", made from that element, in the reply's order; the rest of the
//     reply is the reply without "users";
//   - one user exists exactly for a dictionary reply with "id";
//   - sender and recipient are users exactly where the reply holds a
//     dictionary with "id" there, and are taken out of the reply; everything
//     else of the reply stays as parsed; a reply that is no dictionary gives
//     an empty result;
//   - every record's userID, when set, is the decimal text of a number under
//     "id"; an update takes a dictionary with "id" (never touching `star`)
//     and refuses anything else without a change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FNSDKJSONCodec/FNSDKJSONCodec.h"
#include "FinchSDK/FinchUser.h"
#include "SameValue.h"
#include "platform/core/Value.h"

namespace {

using platform::Value;

void check(bool condition) {
    if (!condition) std::abort();
}

bool same(const Value& a, const Value& b) { return fuzzcheck::same(a, b); }

// A dictionary's value under "id", if it is a dictionary that has one.
const Value* idOf(const Value& v) { return v.isDictionary() ? v.find("id") : nullptr; }

// A decimal text as the platform writes a number: an optional minus, digits,
// an optional fraction and exponent; a real too large for the decoder to
// keep may read as infinity.
bool isDecimalText(const std::string& text) {
    if (text == "inf" || text == "-inf") return true;
    size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > start;
    };
    if (!digits()) return false;
    if (i < text.size() && text[i] == '.' && (++i, !digits())) return false;
    if (i < text.size() && text[i] == 'e') {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == text.size();
}

// A record made from `source` (a dictionary with "id"): its id and its source.
void checkUser(const finch::FinchUser& user, const Value& source) {
    const Value* id = idOf(source);
    check(id != nullptr);
    check(user.originParaDict && same(Value(*user.originParaDict), source));
    if (id->isNumber()) {
        check(user.userID == id->stringValue());
        check(isDecimalText(*user.userID));
        if (id->isInteger() || id->isBoolean()) check(user.userID->find_first_of(".e") == std::string::npos);
    } else {
        check(!user.userID);
    }
    const std::string text = user.debugDescription();
    check(text.starts_with("FinchUser: \nuserID=" + user.userID.value_or("(null)") + ",\n userClass="));
    check(text.find("\n city=" + user.city.value_or("(null)") + ",\n location=") != std::string::npos);
    check(text.ends_with(user.isVerified ? "isVerified=1" : "isVerified=0"));
}

void checkUserList(const std::optional<Value>& reply) {
    const auto list = finch::FNHttpRequest::parseFinchUserFromResponseDict(reply);
    check(list.has_value() == (reply && reply->isDictionary()));
    if (!list) return;
    Value::Dictionary rest = *reply->asDictionary();
    rest.erase("users");
    check(same(Value(list->reply), Value(rest)));
    std::vector<const Value*> expected;
    if (const Value* users = reply->find("users"); users && users->isArray())
        for (const Value& element : *users->asArray())
            if (idOf(element)) expected.push_back(&element);
    check(list->users.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        check(list->users[i] != nullptr);
        checkUser(*list->users[i], *expected[i]);
    }
}

void checkOneUser(const std::optional<Value>& reply) {
    const auto user = finch::FNHttpRequest::userFromResponse(reply);
    check((user != nullptr) == (reply && idOf(*reply) != nullptr));
    if (user) checkUser(*user, *reply);
}

void checkSenderAndRecipient(const std::optional<Value>& reply) {
    const auto result = finch::FNHttpRequest::senderAndRecipientFromResponse(reply);
    if (!reply || !reply->isDictionary()) {
        check(result.reply.empty() && !result.sender && !result.recipient);
        return;
    }
    Value::Dictionary rest = *reply->asDictionary();
    const struct {
        const char* key;
        const std::shared_ptr<finch::FinchUser>& user;
    } parties[] = {{"sender", result.sender}, {"recipient", result.recipient}};
    for (const auto& party : parties) {
        const Value* value = reply->find(party.key);
        const bool made = value && idOf(*value);
        check((party.user != nullptr) == made);
        if (!made) continue;
        checkUser(*party.user, *value);
        rest.erase(party.key);
    }
    check(same(Value(result.reply), Value(rest)));
}

// A record made from the reply, then updated with the reply's "users"
// elements: each update is taken or refused whole.
void checkRecordAndUpdates(const std::optional<Value>& reply) {
    if (!reply) return;
    auto user = finch::FinchUser::userWithDictionary(*reply);
    check((user != nullptr) == (idOf(*reply) != nullptr));
    check(finch::FinchUser::isValidForDictionary(*reply) == (user != nullptr));
    if (!user) user = std::make_shared<finch::FinchUser>();
    user->star = "star";
    const Value* users = reply->find("users");
    if (!users || !users->isArray()) return;
    for (const Value& element : *users->asArray()) {
        const std::string before = user->debugDescription();
        const auto sourceBefore = user->originParaDict;
        const auto idBefore = user->userID;
        const bool taken = user->updateWithDictionary(element);
        check(taken == (idOf(element) != nullptr));
        check(user->star == "star");
        if (!taken) {
            check(user->debugDescription() == before);
            check(sourceBefore.has_value() == user->originParaDict.has_value());
            if (sourceBefore) check(same(Value(*sourceBefore), Value(*user->originParaDict)));
            continue;
        }
        if (idOf(element)->isNumber())
            checkUser(*user, element);
        else
            check(user->userID == idBefore && same(Value(*user->originParaDict), element));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto decoded = finch::finchsdk_objectFromFNSDKJSONData(platform::Data(data, data + size));
    const std::optional<Value> reply = decoded ? std::optional<Value>(decoded->toValue()) : std::nullopt;
    checkUserList(reply);
    checkOneUser(reply);
    checkSenderAndRecipient(reply);
    checkRecordAndUpdates(reply);
    return 0;
}
