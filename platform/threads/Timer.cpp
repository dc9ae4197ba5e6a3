/*
 * Keeps a timer's due time, validity and callback behind its own mutex, and builds delayed and
 * cross-thread calls on top of run loops. A timer is created, added to a run loop and then fired
 * by that loop through fireFromRunLoop(), or by hand through fire(). Callbacks are fetched under
 * the mutex but called without it, so they may call back into the timer. A delayed perform is a
 * one-shot timer plus an entry in a per-thread list, and cancelling searches that list.
 */
#include "platform/threads/Timer.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/threads/Dispatch.h"

namespace platform {

namespace {

// Repeating timers fire at most this often.
constexpr double kShortestRepeatInterval = 0.0001;

}  // namespace

// The raised minimum applies to the repeat interval, not to the first due time: a repeating timer
// made with 0 is due at once and then every 0.0001 seconds. An empty callback becomes a null
// pointer, which both firing paths test before calling.
Timer::Timer(double interval, bool repeats, Callback callback, Value userInfo)
    : interval_(repeats ? std::max(interval, kShortestRepeatInterval) : std::max(interval, 0.0)),
      repeats_(repeats),
      userInfo_(std::move(userInfo)),
      callback_(callback ? std::make_shared<Callback>(std::move(callback)) : nullptr),
      fireTime_(Clock::current()->monotonic() + std::max(interval, 0.0)) {}

std::shared_ptr<Timer> Timer::create(double interval, bool repeats, Callback callback) {
    return std::make_shared<Timer>(interval, repeats, std::move(callback));
}

std::shared_ptr<Timer> Timer::create(double interval, Value userInfo, bool repeats, Callback callback) {
    return std::make_shared<Timer>(interval, repeats, std::move(callback), std::move(userInfo));
}

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Callback callback) {
    auto timer = create(interval, repeats, std::move(callback));
    RunLoop::current()->addTimer(timer, kRunLoopDefaultMode);
    return timer;
}

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, Value userInfo, bool repeats, Callback callback) {
    auto timer = create(interval, std::move(userInfo), repeats, std::move(callback));
    RunLoop::current()->addTimer(timer, kRunLoopDefaultMode);
    return timer;
}

void Timer::fire() {
    std::shared_ptr<Callback> callback;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        callback = callback_;
    }
    if (callback) (*callback)(*this);
    if (!repeats_) invalidate();
}

void Timer::invalidate() {
    std::shared_ptr<Callback> callback;
    {
        std::lock_guard lock(mutex_);
        valid_ = false;
        callback = std::move(callback_);
    }
    // What the callback captured is released here, outside the lock (or,
    // when the timer is firing, once the call returns).
}

Date Timer::fireDate() const {
    auto clock = Clock::current();
    std::lock_guard lock(mutex_);
    // Converts by the distance from now: with fireTime_ 105 and a monotonic time of 100, the date
    // is five seconds ahead.
    return clock->now().addingTimeInterval(fireTime_ - clock->monotonic());
}

void Timer::setFireDate(Date date) {
    auto clock = Clock::current();
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        fireTime_ = clock->monotonic() + date.timeIntervalSinceDate(clock->now());
        loop = runLoop_.lock();
    }
    // The loop may be waiting for the old due time, so it is woken to look again.
    if (loop) loop->wakeUp();
}

double Timer::fireTime() const {
    std::lock_guard lock(mutex_);
    return fireTime_;
}

uint64_t Timer::sequence() const {
    std::lock_guard lock(mutex_);
    return sequence_;
}

bool Timer::isDue(double now) const {
    std::lock_guard lock(mutex_);
    return valid_ && !firing_ && fireTime_ <= now;
}

std::optional<double> Timer::pendingFireTime() const {
    std::lock_guard lock(mutex_);
    if (!valid_ || firing_) return std::nullopt;
    return fireTime_;
}

bool Timer::fireFromRunLoop(double now) {
    std::shared_ptr<Callback> callback;
    {
        std::lock_guard lock(mutex_);
        // Checked again under the lock, since another thread may have invalidated the timer or
        // moved its date after the loop found it due.
        if (!valid_ || firing_ || fireTime_ > now) return false;
        if (repeats_) {
            double next = fireTime_ + interval_;
            // With interval 1 and a fire time of 10, firing at 10.25 gives 11, which keeps the
            // rhythm; firing at 12.5 finds 11 already past and gives 13.5. Set before the call, so
            // a date set by the callback stands.
            fireTime_ = next > now ? next : now + interval_;
        }
        // While set, isDue() and pendingFireTime() leave the timer out, so a callback that runs
        // the loop again isn't entered a second time from there.
        firing_ = true;
        callback = callback_;
    }
    // Keeps the timer alive through its callback even if it is invalidated there.
    auto self = shared_from_this();
    if (callback) (*callback)(*this);
    {
        std::lock_guard lock(mutex_);
        firing_ = false;
    }
    if (!repeats_) invalidate();
    return true;
}

// Delayed performs ------------------------------------------------------------

namespace {

// The target is only compared, never dereferenced. The timer is held weakly, so an entry doesn't
// keep a finished request's work alive.
struct DelayedRequest {
    const void* target;
    std::string selector;
    std::weak_ptr<Timer> timer;
};

// The current thread's pending delayed requests (its run loop's).
std::vector<DelayedRequest>& delayedRequests() {
    static thread_local std::vector<DelayedRequest> requests;
    return requests;
}

void purgeFinished(std::vector<DelayedRequest>& requests) {
    std::erase_if(requests, [](const DelayedRequest& r) {
        auto timer = r.timer.lock();
        return !timer || !timer->isValid();
    });
}

void cancelMatching(const void* target, const std::string_view* selector) {
    auto& requests = delayedRequests();
    // Gathered first and invalidated afterwards: releasing a callback can run destructors of what
    // it captured, and these may add or cancel requests, which would change the vector being
    // walked.
    std::vector<std::shared_ptr<Timer>> cancelled;
    for (auto& r : requests) {
        if (r.target != target || (selector && r.selector != *selector)) continue;
        if (auto timer = r.timer.lock()) cancelled.push_back(std::move(timer));
    }
    for (auto& timer : cancelled) timer->invalidate();
    purgeFinished(requests);
}

}  // namespace

void performAfterDelay(const void* target, std::function<void()> fn, double delay, std::string selector,
                       RunLoopModes modes) {
    auto timer = Timer::create(delay, false, [fn = std::move(fn)](Timer&) {
        if (fn) fn();
    });
    auto loop = RunLoop::current();
    if (modes.empty()) modes.push_back(kRunLoopDefaultMode);
    // The same one-shot timer goes into all the modes, so fn runs once, in whichever of them the
    // loop handles it first.
    for (const auto& mode : modes) loop->addTimer(timer, mode);
    auto& requests = delayedRequests();
    purgeFinished(requests);
    requests.push_back(DelayedRequest{target, std::move(selector), timer});
}

void cancelPreviousPerformRequests(const void* target) { cancelMatching(target, nullptr); }

void cancelPreviousPerformRequests(const void* target, std::string_view selector) {
    cancelMatching(target, &selector);
}

// Performs on other threads ---------------------------------------------------

void performOnRunLoop(const std::shared_ptr<RunLoop>& runLoop, std::function<void()> fn, bool waitUntilDone,
                      RunLoopModes modes) {
    if (!runLoop || !fn) return;
    if (!waitUntilDone) {
        runLoop->perform(std::move(fn), std::move(modes));
        return;
    }
    if (runLoop->isCurrent()) {
        fn();
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the queued function, which notifies after releasing the mutex. The waiter may
    // have seen the flag and returned by then, so a Done on its stack could already be gone.
    auto done = std::make_shared<Done>();
    runLoop->perform(
        [done, fn = std::move(fn)] {
            fn();
            {
                std::lock_guard lock(done->mutex);
                done->done = true;
            }
            done->cv.notify_all();
        },
        std::move(modes));
    BlockingScope blocking;
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
}

void performOnMainThread(std::function<void()> fn, bool waitUntilDone, RunLoopModes modes) {
    performOnRunLoop(RunLoop::main(), std::move(fn), waitUntilDone, std::move(modes));
}

}  // namespace platform
