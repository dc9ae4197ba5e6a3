// How many URL loads the process has under way, for a host that waits until
// the loads it set going are over (a program driving the app step by step).
// A connection counts from start() until its delegate has returned from its
// last call (the finish or the failure), or until it is cancelled; its
// delegate calls are queued on their run loop or queue before it stops
// counting (see platform/threads/WorkInFlight.h). Thread-safe.
#pragma once

#include <cstddef>

namespace platform {

size_t urlLoadsInFlight();

}  // namespace platform
