// What the threads tests share: how long they wait, and waiting on the
// current thread's run loop.
#pragma once

#include <functional>

#include "platform/threads/RunLoop.h"

namespace threadstest {

inline constexpr double kTimeout = 20.0;

inline bool runMainUntil(const std::function<bool()>& condition, double timeout = kTimeout) {
    return platform::RunLoop::current()->runUntil(condition, timeout);
}

}  // namespace threadstest
