// Timers on run loops, delayed performs and performs on the main thread.
//
// Timers are timed by the replaceable clock's monotonic time, so a test that
// installs a ManualClock decides exactly when they are due. Timers due at the
// same time fire in the order they were added to the run loop. A repeating
// timer that fell behind (the loop was busy past one or more of its fire
// times) fires once and is rescheduled one interval after the present; the
// missed fires are skipped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Date.h"
#include "platform/core/Value.h"
#include "platform/threads/RunLoop.h"

namespace platform {

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Callback = std::function<void(Timer& timer)>;

    // A timer first due `interval` seconds from now; not yet scheduled.
    Timer(double interval, bool repeats, Callback callback, Value userInfo = {});
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    static std::shared_ptr<Timer> create(double interval, bool repeats, Callback callback);
    // Target style: the callback finds its context in userInfo().
    static std::shared_ptr<Timer> create(double interval, Value userInfo, bool repeats, Callback callback);
    // Created and added to the current thread's run loop in the default mode.
    static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, Callback callback);
    static std::shared_ptr<Timer> scheduledTimer(double interval, Value userInfo, bool repeats, Callback callback);

    // Calls the callback now. A one-shot timer is invalidated afterwards; a
    // repeating one keeps its schedule. Does nothing once invalidated.
    void fire();
    // Stops the timer for good and releases its callback. Thread-safe.
    void invalidate();
    bool isValid() const { return valid_.load(); }

    double timeInterval() const { return interval_; }
    bool repeats() const { return repeats_; }
    const Value& userInfo() const { return userInfo_; }
    // When the timer is next due, as a date of the replaceable clock.
    Date fireDate() const;
    void setFireDate(Date date);
    // Accepted and ignored: timers fire as soon as they are due.
    double tolerance = 0;

private:
    friend class RunLoop;
    // Due time on the clock's monotonic scale and the order it was scheduled in.
    double fireTime() const;
    uint64_t sequence() const;
    bool isDue(double now) const;
    // When it can next fire from the loop; nullopt while invalid or firing.
    std::optional<double> pendingFireTime() const;
    // Fires from the run loop when still due; true when it fired.
    bool fireFromRunLoop(double now);

    const double interval_;
    const bool repeats_;
    const Value userInfo_;
    std::atomic<bool> valid_{true};
    mutable std::mutex mutex_;
    std::shared_ptr<Callback> callback_;
    double fireTime_;
    uint64_t sequence_ = 0;
    bool firing_ = false;
    std::weak_ptr<RunLoop> runLoop_;
};

// Calls fn on the current thread's run loop after `delay` seconds (in the
// given modes, the default mode unless said otherwise). The request is known
// by its target, an address that stands for the object it is made for, and an
// optional selector name; fn may hold the target to keep it alive meanwhile.
void performAfterDelay(const void* target, std::function<void()> fn, double delay, std::string selector = {},
                       RunLoopModes modes = {kRunLoopDefaultMode});
// Cancels the current run loop's pending delayed requests for the target
// (those with the selector, when one is given).
void cancelPreviousPerformRequests(const void* target);
void cancelPreviousPerformRequests(const void* target, std::string_view selector);

// Runs fn on the run loop's thread in the modes (the common modes by default).
// With waitUntilDone, the caller blocks until fn has run; when the loop is the
// caller's own, fn then runs at once, inline. Without it, fn is queued (also
// from the loop's own thread) and runs in order with other performs.
void performOnRunLoop(const std::shared_ptr<RunLoop>& runLoop, std::function<void()> fn, bool waitUntilDone,
                      RunLoopModes modes = {kRunLoopCommonModes});
// The same on the main thread's run loop.
void performOnMainThread(std::function<void()> fn, bool waitUntilDone, RunLoopModes modes = {kRunLoopCommonModes});

}  // namespace platform
