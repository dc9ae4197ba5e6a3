// The HTTP layer's user-visible texts: looked up in the main bundle's string
// table "RelayKit", with the English text as the default when the table or
// the key is missing.
#pragma once

#include <string>

namespace relay {

// The text for `key` in the table "RelayKit"; `english` when there is none.
std::string RLLocalizedString(const std::string& key, const std::string& english);

}  // namespace relay
