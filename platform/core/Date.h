// Points in time, as the platform counts them: seconds since the reference
// date 2001-01-01 00:00:00 UTC.
#pragma once

#include <compare>

namespace platform {

struct Date {
    // Seconds between the Unix epoch and the reference date.
    static constexpr double kReferenceDateUnixTime = 978307200.0;

    double timeIntervalSinceReferenceDate = 0;

    static Date now();  // from the replaceable clock (Clock.h)
    static Date fromUnixTime(double t) { return Date{t - kReferenceDateUnixTime}; }
    double timeIntervalSince1970() const { return timeIntervalSinceReferenceDate + kReferenceDateUnixTime; }
    double timeIntervalSinceDate(Date other) const {
        return timeIntervalSinceReferenceDate - other.timeIntervalSinceReferenceDate;
    }
    Date addingTimeInterval(double seconds) const { return Date{timeIntervalSinceReferenceDate + seconds}; }

    auto operator<=>(const Date&) const = default;
};

}  // namespace platform
