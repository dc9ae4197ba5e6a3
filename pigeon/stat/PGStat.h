// PGStat: the statistics client's class-level operations. So far only the
// start is here: it keeps the statistics app key in the configuration. The
// client itself (event queue, session, store, dispatcher) is not part of this
// build; the steps that need it do nothing.
#pragma once

#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace pigeon {

class PGStat {
public:
    PGStat() = delete;

    // Starts the client with the statistics app key. Nothing while statistics
    // are off (statEnable false) or for a nil or empty key. The first start
    // makes the key the configured one; each later start appends "|" and the
    // key to it.
    static void startWithAppkey(const std::optional<std::string>& appkey);

    // A key-value event. The client that reports events is not part of this
    // build: nothing is recorded.
    static void trackCustomKeyValueEvent(const std::optional<std::string>& eventId,
                                         const std::optional<platform::Value::Dictionary>& props,
                                         const std::optional<std::string>& appkey, bool isRealTime);

private:
    // Makes the client and runs its session check; not part of this build.
    static void startClient();
};

}  // namespace pigeon
