// Starts the analytics SDK and follows the application's life cycle: a
// session begins when the application becomes active and ends when it
// resigns active or terminates.
//
// The handlers run on the main thread; appInBackGround, appBeKilling and
// appCrashed are also read by the upload worker and the crash capture on
// other threads (atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/threads/NotificationCenter.h"

namespace analytics {

// Posted (no object) each time the SDK is started with a key.
inline constexpr const char* kTallyGotAppkeyNotification = "tlGotAppkeyNotification";

// A session longer than this is taken for a clock fault and counted as
// kFallbackSessionSeconds, by a session end and by a crash note alike.
inline constexpr double kMaxSessionSeconds = 7200;
inline constexpr double kFallbackSessionSeconds = 3600;

class TallySession {
public:
    static std::shared_ptr<TallySession> sharedInstance();
    TallySession();

    // A blank key prints the no-app-key line and starts nothing. Otherwise:
    // the key becomes the settings' appid, "tlGotAppkeyNotification" is
    // posted, a non-blank channel replaces the settings' channel, the report
    // policy (the stored "report_policy" when there is one, else the one
    // given) is kept, the life-cycle observers are registered and crash
    // reporting set up (once per process), and the main thread is asked to
    // make sure a session runs.
    static void startWithAppkey(const std::optional<std::string>& appKey, int32_t reportPolicy,
                                const std::optional<std::string>& channelId);
    // Policy 1, no channel.
    static void startWithAppkey(const std::optional<std::string>& appKey);

    // Profile sign-in and sign-off (work types 12 and 13).
    static void signInPUID(const std::optional<std::string>& puid, const std::optional<std::string>& provider);
    static void profileSignInPUID(const std::optional<std::string>& puid);
    static void profileSignInPUID(const std::optional<std::string>& puid, const std::optional<std::string>& withProvider);
    static void profileSignOff();

    // Life-cycle handlers: the application became active (or the first
    // session is due) / resigns active or terminates.
    void appActivate(const platform::Notification* notification = nullptr);
    void appInactivate(const platform::Notification& notification);
    // A new session identifier (but for the process's first session), status
    // 1, lastLaunchTime now.
    void beginSessionTime();
    // Seconds since lastLaunchTime; above 7200 answers 3600.
    double endSessionTime();
    // Begins the first session when none ran yet.
    void ensureSessionLaunch();
    // "<TallySession:   observerRegistered=1, sessionStatus=1>".
    std::string description() const;

    bool observerRegistered = false;
    std::atomic<bool> appInBackGround{false};
    std::atomic<bool> appBeKilling{false};
    std::atomic<bool> appCrashed{false};
    // 0 no session yet, 1 active, 2 inactive.
    std::atomic<int32_t> sessionStatus{0};
    // Seconds since 1970 when the current session began.
    double lastLaunchTime = 0;
};

}  // namespace analytics
