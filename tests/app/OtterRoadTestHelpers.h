// What the Otter road tests share: the client's Heron URL scheme and a
// reader of query values.
#pragma once

#include <map>
#include <string>

#include "app/CommonViewController.h"

namespace otterroadtest {

inline const std::string kHeronScheme = std::string("heron") + tovaran::kOtterAppId;

// The value at the key, or "(none)".
inline std::string valueOf(const std::map<std::string, std::string>& values, const std::string& key) {
    auto found = values.find(key);
    return found == values.end() ? std::string("(none)") : found->second;
}

}  // namespace otterroadtest
