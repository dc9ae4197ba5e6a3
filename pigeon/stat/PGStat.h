// PGStat: the statistics client's facade and decision core. Started when the
// app registers with Pigeon, it turns every tracking call into an event,
// gives the event the current session number and decides on its serial
// queue "HeronAnalysis", by the report strategy and the network, whether the
// event is sent at once, kept in the store for a later batch, or dropped. It
// keeps the session rules (idle time-out, local midnight), the cache of
// events reported before the start, and follows the application's life cycle.
//
// Report strategies (the configuration's reportStrategy): 1 send at once;
// 2 store, then send when minBatchReportCount are stored; 3 store, send at
// start and each new session; 4 Wi-Fi: at once, else store; 5 store, send
// when sendPeriodMinutes have passed since the last periodic send; 6 store
// only; 7 Wi-Fi only: send directly, never store. Any other value drops the
// event. An event with isRealTime is sent as under 1.
//
// Tracking operations run on the caller's thread; the session state is
// guarded by a lock, so they may be called from any thread. The singleton is
// made once and never destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Value.h"

namespace platform {
class DispatchQueue;
}

namespace pigeon {

class PGStatAppMonitorStat;
class PGStatEvent;

// The statistics client's version.
inline constexpr const char* kPGStatVersion = "1.4.1";
// The settings-store key of the last periodic send (strategy 5).
inline constexpr const char* kPGStatDataSentTimestampKey = "PGSTAT_SDK_DATA_SENT_TS";
// The most events kept before the start.
inline constexpr size_t kPGStatEarlyEventCacheLimit = 128;

// An exception as the error event reports it.
struct PGStatException {
    std::string name;
    std::string reason;
    std::vector<std::string> callStackSymbols;
    // The exception's description: its reason.
    std::string description() const { return reason; }
};

class PGStat {
public:
    // The singleton, made once by the first call (which runs the client's
    // start-up: store, online configuration, user record, life-cycle
    // observers). A call made again while that start-up runs (an error event
    // of the stored configuration) gets the object being made.
    static std::shared_ptr<PGStat> getInstance();
    // Whether the singleton exists.
    static bool isStarted();

    // --- Start and sessions ---------------------------------------------------

    static void startWithAppkey(const std::optional<std::string>& appkey);
    // The start after a version check: false (and statistics off) when the
    // given minimum version orders after this client's.
    static bool startWithAppkey(const std::optional<std::string>& appkey, const std::string& checkedSdkVersion);
    static void commitCachedStats(int32_t count);
    static void startNewSession();
    static void startNewSession(bool isRealTime);
    static void stopSession();
    static std::string getPGStatUDID();
    static std::shared_ptr<platform::DispatchQueue> getTaskQueue();

    // --- Tracking -----------------------------------------------------------------

    static void trackDirectPageViewBegin(const std::optional<std::string>& page,
                                         const std::optional<std::string>& appkey);
    static void trackDirectPageViewEnd(const std::optional<std::string>& page,
                                       const std::optional<std::string>& appkey, bool isRealTime);
    static void trackPageViewBegin(const std::optional<std::string>& page);
    static void trackPageViewBegin(const std::optional<std::string>& page, const std::optional<std::string>& appkey);
    static void trackPageViewEnd(const std::optional<std::string>& page);
    static void trackPageViewEnd(const std::optional<std::string>& page, const std::optional<std::string>& appkey,
                                 bool isRealTime);

    static void trackException(const std::optional<PGStatException>& exception);
    static void trackException(const std::optional<PGStatException>& exception,
                               const std::optional<std::string>& appkey, bool isRealTime);
    static void trackError(const std::optional<std::string>& error);
    static void trackError(const std::optional<std::string>& error, const std::optional<std::string>& appkey,
                           bool isRealTime);

    using Args = std::optional<platform::Value::Array>;
    using Props = std::optional<platform::Value::Dictionary>;

    static void trackCustomEvent(const std::optional<std::string>& eventId, const Args& args);
    static void trackCustomEvent(const std::optional<std::string>& eventId, const Args& args,
                                 const std::optional<std::string>& appkey, bool isRealTime);
    static void trackCustomEventBegin(const std::optional<std::string>& eventId, const Args& args);
    static void trackCustomEventBegin(const std::optional<std::string>& eventId, const Args& args,
                                      const std::optional<std::string>& appkey);
    static void trackCustomEventEnd(const std::optional<std::string>& eventId, const Args& args);
    static void trackCustomEventEnd(const std::optional<std::string>& eventId, const Args& args,
                                    const std::optional<std::string>& appkey, bool isRealTime);
    static void trackCustomKeyValueEvent(const std::optional<std::string>& eventId, const Props& props);
    static void trackCustomKeyValueEvent(const std::optional<std::string>& eventId, const Props& props,
                                         const std::optional<std::string>& appkey, bool isRealTime);
    static void trackCustomKeyValueEventBegin(const std::optional<std::string>& eventId, const Props& props);
    static void trackCustomKeyValueEventBegin(const std::optional<std::string>& eventId, const Props& props,
                                              const std::optional<std::string>& appkey);
    static void trackCustomKeyValueEventEnd(const std::optional<std::string>& eventId, const Props& props);
    static void trackCustomKeyValueEventEnd(const std::optional<std::string>& eventId, const Props& props,
                                            const std::optional<std::string>& appkey, bool isRealTime);

    static void reportOtter(const std::optional<std::string>& otter);
    static void reportOtter(const std::optional<std::string>& otter, const std::optional<std::string>& appkey,
                            bool isRealTime);
    static void reportAccount(const std::optional<std::string>& account, uint32_t type,
                              const std::optional<std::string>& ext);
    static void reportAccount(const std::optional<std::string>& account, uint32_t type,
                              const std::optional<std::string>& ext, const std::optional<std::string>& appkey,
                              bool isRealTime);
    static void reportAppMonitorStat(const std::shared_ptr<PGStatAppMonitorStat>& stat);
    static void reportAppMonitorStat(const std::shared_ptr<PGStatAppMonitorStat>& stat,
                                     const std::optional<std::string>& appkey, bool isRealTime);
    static void trackGameUser(const std::optional<std::string>& uid, const std::optional<std::string>& world,
                              const std::optional<std::string>& level);
    static void trackGameUser(const std::optional<std::string>& uid, const std::optional<std::string>& world,
                              const std::optional<std::string>& level, const std::optional<std::string>& appkey,
                              bool isRealTime);

    // The key of a timed custom event: the id, "[", then each argument's text
    // with its length ("<length>:<text>"), so argument bounds count.
    static std::string pgstatTimedEventKey(const std::string& eventId, const Args& args);
    // The key of a timed key-value event: the id, "{", then each key and
    // value (sorted by key) with their lengths.
    static std::string pgstatTimedKeyValueEventKey(const std::string& eventId, const Props& props);

    // --- The singleton's state ------------------------------------------------------

    std::optional<std::string> PGStatCurrentPage() const;
    void setPGStatCurrentPage(std::optional<std::string> page);
    std::optional<std::string> lastPage() const;
    void setLastPage(std::optional<std::string> page);
    const std::shared_ptr<platform::DispatchQueue>& taskQueue() const { return taskQueue_; }

    // --- Life cycle (observed from the application's notifications) ----------------

    void onWillApplicationEnterForeground();
    void onWillApplicationEnterBackground();
    void onDidApplicationBecomeActive();
    void onWillApplicationResignActive();
    void onWillApplicationWillTerminate();

    PGStat(const PGStat&) = delete;
    PGStat& operator=(const PGStat&) = delete;
    ~PGStat();

private:
    PGStat();
    void init();

    std::shared_ptr<platform::DispatchQueue> taskQueue_;
    mutable std::mutex pageMutex_;
    std::optional<std::string> currentPage_;
    std::optional<std::string> lastPage_;
    std::vector<std::shared_ptr<void>> observers_;
};

}  // namespace pigeon
