// Checks the application's recording requests, builds their records and
// hands them to the work dispatch. Safe to call from any thread; filing,
// pairing and page timing happen later on the main thread. Refusals are
// logged (some printed whatever the log switch says), never reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace analytics {

class TallyEvent {
public:
    TallyEvent() = delete;

    // Not blank and at most 128 UTF-8 bytes (longer prints a warning).
    static bool validEventID(const std::optional<std::string>& eventId);

    // Counted events: the common path and its shortcuts.
    static void eventJob(const std::optional<std::string>& eventId, const std::optional<std::string>& label,
                         int64_t acc, int64_t du);
    static void event(const std::optional<std::string>& eventId);
    static void event(const std::optional<std::string>& eventId, const std::optional<std::string>& label);
    static void event(const std::optional<std::string>& eventId, int64_t acc);
    static void event(const std::optional<std::string>& eventId, const std::optional<std::string>& label, int64_t acc);
    static void eventDurations(const std::optional<std::string>& eventId, int32_t durations);
    static void eventDurations(const std::optional<std::string>& eventId, const std::optional<std::string>& label,
                               int32_t durations);

    // Timed events.
    static void beginEvent(const std::optional<std::string>& eventId);
    static void endEvent(const std::optional<std::string>& eventId);
    static void beginEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& label);
    static void endEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& label);
    static void beginEvent(const std::optional<std::string>& eventId, const std::optional<std::string>& primarykey,
                           const std::optional<platform::Value::Dictionary>& attributes);
    static void endEventPrimarykey(const std::optional<std::string>& eventId,
                                   const std::optional<std::string>& primarykey);

    // Events with attributes (at most ten; "__ct__" besides for plain ones).
    static void event(const std::optional<std::string>& eventId,
                      const std::optional<platform::Value::Dictionary>& attributes);
    static void event(const std::optional<std::string>& eventId,
                      const std::optional<platform::Value::Dictionary>& attributes, int32_t durations);
    static void gameEvent(const std::optional<std::string>& eventId,
                          const std::optional<platform::Value::Dictionary>& attributes);
    static void gameEvent(const std::optional<std::string>& eventId,
                          const std::optional<platform::Value::Dictionary>& attributes, int32_t durations);

    // Page views.
    static void logPageView(const std::optional<std::string>& pageName, int32_t seconds);
    // Notes the page's start time (a blank name is ignored).
    static void beginLogPageView(const std::optional<std::string>& pageName);
    // Records the page's duration since its start (nothing without a start).
    static void endLogPageView(const std::optional<std::string>& pageName);
};

}  // namespace analytics
