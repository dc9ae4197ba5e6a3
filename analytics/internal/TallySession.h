// Starts the analytics SDK and follows the application's life cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/threads/NotificationCenter.h"

namespace analytics {

// Posted (no object) each time the SDK is started with a key.
inline constexpr const char* kTallyGotAppkeyNotification = "tlGotAppkeyNotification";

class TallySession {
public:
    static std::shared_ptr<TallySession> sharedInstance();

    // A blank key prints the no-app-key line and starts nothing. Otherwise:
    // the key becomes the settings' appid, "tlGotAppkeyNotification" is
    // posted, a non-blank channel replaces the settings' channel, the report
    // policy (the stored "report_policy" when there is one, else the one
    // given) is kept, the life-cycle observers are registered (once per
    // process) and the main thread is asked to make sure a session runs.
    static void startWithAppkey(const std::optional<std::string>& appKey, int32_t reportPolicy,
                                const std::optional<std::string>& channelId);

    // Life-cycle handlers: the application became active / resigns active or
    // terminates. The sessions they begin and end are not part of this build
    // yet: they do nothing.
    void appActivate();
    void appInactivate(const platform::Notification& notification);
    // Begins the first session when none ran yet; the sessions are not part
    // of this build yet: does nothing.
    void ensureSessionLaunch();

    // The life-cycle observers are registered.
    bool observerRegistered = false;
};

}  // namespace analytics
