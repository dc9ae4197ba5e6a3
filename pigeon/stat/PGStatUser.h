// PGStatUser: the record of the device's user that the event store keeps and
// every event carries as its user type. It holds only the fields; the store
// creates and loads it and PGStatHelper brings its type up to date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pigeon {

class PGStatUser {
public:
    // The device identifier (the environment's `deviceid`).
    std::optional<std::string> uid;
    // 0 from the record's creation until a later day; 1 once an event finds
    // the record last marked on another day of the year; bit value 2 added
    // when the app version differs from `appVer`.
    int32_t userType = 0;
    // The app version the record was last marked with.
    std::optional<std::string> appVer;
    // Seconds since 1970: when the record was made or its type last changed.
    uint32_t tagTime = 0;
};

}  // namespace pigeon
