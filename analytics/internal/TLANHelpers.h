// Small helpers that several of the analytics SDK's sources share: the
// wall clock in seconds, joining a folder and a file name, and ASCII digits.
// Any thread.
#pragma once

#include <string>

#include "platform/core/Date.h"

namespace analytics {

// Seconds since 1970 by the device's clock.
inline double nowSince1970() { return platform::Date::now().timeIntervalSince1970(); }

// The name inside the directory: one slash between them (none added after a
// trailing one); the name alone for an empty directory.
inline std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// '0' to '9' only (no locale).
inline bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace analytics
