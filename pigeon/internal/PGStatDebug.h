// The statistics' debug messages: logged only while PGStatConfig's
// debugEnable is set.
#pragma once

#include <string>

#include "pigeon/stat/PGStatConfig.h"
#include "platform/core/Log.h"

namespace pigeon {

// Whether debug messages are logged.
inline bool pgstatDebugEnabled() { return PGStatConfig::getInstance()->debugEnable; }

// Logs the line when debug messages are on.
inline void pgstatDebugLog(const std::string& line) {
    if (pgstatDebugEnabled()) platform::log(line);
}

}  // namespace pigeon
