// Time as the statistics client reads it: the replaceable clock, broken down
// in the device's time zone (its offset from GMT), so sessions, midnight, the
// periodic strategy and the user record's day follow what tests set.
#pragma once

#include <cstdint>
#include <ctime>

namespace pigeon {

// Whole seconds since 1970 of the replaceable clock.
int64_t pgstatNowSeconds();
// The device's local time of a moment (seconds since 1970): tm_year, tm_yday,
// tm_hour, tm_min, tm_sec ... as the device's time zone reads them.
std::tm pgstatLocalTime(int64_t secondsSince1970);

}  // namespace pigeon
