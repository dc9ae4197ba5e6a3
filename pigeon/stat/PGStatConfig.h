// PGStatConfig: every setting of the statistics client, in one process-wide
// object. Its defaults are set when it is made and are not persisted: each
// launch starts from them. No setter tests, bounds or clamps a value.
//
// Settings are read from the caller's thread and from the statistics queues
// while the start, the report operations and the online configuration replace
// them on another thread, so every setting is safe to read and write from any
// thread: numbers and flags are atomics, texts are copied under a lock. Read a
// setting by using the member (`config->sessionTimeoutSecs`, `*config->appkey`)
// and set it by assigning to it (`config->reportStrategy = 5`). A single read or
// write is atomic; a caller that reads, changes and writes back one setting
// (appending to `appkey`) holds its own lock around the three.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace pigeon {

// A text setting that may be missing (nil). Reads return a copy, so a reader
// never sees a text that another thread is replacing.
class PGStatConfigText {
public:
    PGStatConfigText() = default;
    explicit PGStatConfigText(std::optional<std::string> value) : value_(std::move(value)) {}
    PGStatConfigText(const PGStatConfigText&) = delete;
    PGStatConfigText& operator=(const PGStatConfigText&) = delete;

    PGStatConfigText& operator=(std::optional<std::string> value);
    PGStatConfigText& operator=(const char* value);

    // A copy of the value.
    std::optional<std::string> get() const;
    operator std::optional<std::string>() const { return get(); }
    // Whether there is a value.
    explicit operator bool() const;
    // A copy of the text; empty when there is none.
    std::string operator*() const;
    std::string value_or(const std::string& fallback) const;

    friend bool operator==(const PGStatConfigText& text, const std::optional<std::string>& value) {
        return text.get() == value;
    }
    // The text, or "(null)" when there is none.
    friend std::ostream& operator<<(std::ostream& stream, const PGStatConfigText& text);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

class PGStatConfig {
public:
    // The shared object, made once on first use (safe from any thread) and
    // never destroyed.
    static std::shared_ptr<PGStatConfig> getInstance();

    // A fresh object holds the defaults below.
    PGStatConfig() = default;
    PGStatConfig(const PGStatConfig&) = delete;
    PGStatConfig& operator=(const PGStatConfig&) = delete;

    // Logging of the debug messages.
    std::atomic<bool> debugEnable{false};
    // false stops all tracking, reporting and sending of stored events.
    std::atomic<bool> statEnable{true};
    // Idle seconds after which a foreground check opens a new session.
    std::atomic<uint32_t> sessionTimeoutSecs{30};
    // Most stored events loaded for one batch.
    std::atomic<uint32_t> maxLoadEventCount{30};
    // Failed sends after which a stored event is deleted.
    std::atomic<uint32_t> maxSendRetryCount{10};
    // Stored events needed before the batch strategy (2) sends.
    std::atomic<uint32_t> minBatchReportCount{30};
    // Most events kept in the store; beyond it the oldest is deleted.
    std::atomic<uint32_t> maxStoreEventCount{1024};
    // Period of the periodic strategy (5), in minutes (one day).
    std::atomic<uint32_t> sendPeriodMinutes{1440};
    // Report strategy, 1 to 7.
    std::atomic<int32_t> reportStrategy{3};
    // Most open timed page views, and most open timed events.
    std::atomic<uint32_t> maxParallelTimingEvents{1024};
    // On Wi-Fi every event is sent at once (except under strategy 7).
    std::atomic<bool> smartReporting{true};
    // Read once when the client starts; has no effect.
    std::atomic<bool> autoExceptionCaught{true};
    // The events' channel field.
    PGStatConfigText channel{"appstore"};
    // Most events reported per session; 0 or less means no limit.
    std::atomic<int32_t> maxSessionStatReportCount{-1};
    // Longest event (length of its JSON text) that is stored or sent.
    std::atomic<uint32_t> maxReportEventLength{4096};
    // The statistics app key; several keys are joined with "|".
    PGStatConfigText appkey;
    // The Otter number of the addition event.
    PGStatConfigText otter;
    // The account event's account, type and extra text.
    PGStatConfigText account;
    std::atomic<int8_t> accountType{0};
    PGStatConfigText accountExt;
    // The events' customer user id and customer app version.
    PGStatConfigText customerUserID;
    PGStatConfigText customerAppVersion;
    // The events' advertising identifier field.
    PGStatConfigText ifa;
    // The events' device token field ("none" when there is none).
    PGStatConfigText pushDeviceToken;
    // The report endpoint; none means the statistics service's own.
    PGStatConfigText statReportURL;
    // Kept for the callers that set them; nothing reads them.
    PGStatConfigText op;
    PGStatConfigText cn;
    PGStatConfigText sp;

    // The online configuration's application property for the key, or the
    // given default when it has none.
    platform::Value getCustomProperty(const std::string& key, platform::Value defaultValue) const;
};

}  // namespace pigeon
