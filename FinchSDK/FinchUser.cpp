#include "FinchSDK/FinchUser.h"

namespace finch {

// Placeholder bodies: the record is being written.
std::shared_ptr<FinchUser> FinchUser::userWithDictionary(const platform::Value& dictionary) {
    return create(dictionary);
}

std::shared_ptr<FinchUser> FinchUser::create(const platform::Value&) { return nullptr; }

bool FinchUser::isValidForDictionary(const platform::Value&) { return false; }

bool FinchUser::updateWithDictionary(const platform::Value&) { return false; }

std::string FinchUser::debugDescription() const { return {}; }

}  // namespace finch
