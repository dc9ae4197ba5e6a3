// A position as the device's location services report it: a coordinate in
// degrees and when it was taken. A plain value; any thread.
#pragma once

#include "platform/core/Date.h"

namespace platform {

struct LocationCoordinate2D {
    double latitude = 0;   // degrees, north positive
    double longitude = 0;  // degrees, east positive
};

class Location {
public:
    // Taken now (the replaceable clock).
    Location(double latitude, double longitude) : coordinate{latitude, longitude}, timestamp(Date::now()) {}
    Location(LocationCoordinate2D coordinate, Date timestamp) : coordinate(coordinate), timestamp(timestamp) {}

    LocationCoordinate2D coordinate;
    Date timestamp;
};

}  // namespace platform
