/*
 * Runs queued closures and due timers on the thread that owns the loop, and sleeps when there are
 * none. Other threads post under the loop's mutex, raise a wake count and notify; the owner's pass
 * runs matching closures first, then due timers, and otherwise waits until the count moves or a
 * time limit comes up. The run calls are loops around that one pass and differ in how they treat
 * its result. Date limits follow the replaceable Clock, while runUntil measures real time.
 * Callbacks run with the loop's mutex released, so they may post work or run the loop again,
 * nested.
 */
#include "platform/threads/RunLoop.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/Timer.h"
#include "platform/threads/WorkInFlight.h"

namespace platform {

namespace {

// With a manual clock nothing tells a waiting loop that time moved, so waits
// for clock-timed events look again this often (in real time).
constexpr double kManualClockPollSeconds = 0.002;
// Real-clock waits are cut into slices no longer than this, so a clock
// replaced meanwhile is noticed.
constexpr double kLongestWaitSeconds = 0.25;
// How often runUntil re-checks its condition when nothing wakes the loop.
constexpr double kConditionPollSeconds = 0.005;

// 0 until a main thread is settled. It is only changed by compare-exchange from 0, so the first
// value stays for the life of the process.
std::atomic<pid_t> gMainThread{0};

pid_t currentThreadId() {
    // Cached per thread, so the system call is made once for each.
    static thread_local pid_t tid = gettid();
    return tid;
}

pid_t mainThreadId() {
    pid_t main = gMainThread.load();
    if (main != 0) return main;
    // Nobody designated one: the process's initial thread, whose thread
    // number is the process number.
    pid_t initial = getpid();
    // If markMainThread() got in between, the exchange fails and the load below returns its value.
    gMainThread.compare_exchange_strong(main, initial);
    return gMainThread.load();
}

thread_local std::string tThreadName;

}  // namespace

RunLoop::RunLoop(pid_t thread) : thread_(thread) {
    commonModes_ = {kRunLoopDefaultMode, kRunLoopTrackingMode};
    knownModes_ = commonModes_;
}

namespace {

// Performs queued on any run loop that have not run (or are running).
std::atomic<size_t> queuedPerforms{0};

}  // namespace

size_t runLoopWorkInFlight() { return queuedPerforms.load(); }

// Closures still queued will never run, so they leave the count here. One already taken out is
// subtracted by runPerforms() instead.
RunLoop::~RunLoop() { queuedPerforms.fetch_sub(performs_.size()); }


std::shared_ptr<RunLoop> RunLoop::main() {
    // Leaked on purpose: other threads may post to it while the process exits.
    static auto* mainLoop = new std::shared_ptr<RunLoop>(std::make_shared<RunLoop>(mainThreadId()));
    return *mainLoop;
}

// The thread-local pointer keeps a thread's loop alive until the thread ends; on the main thread
// it is the same object as main().
std::shared_ptr<RunLoop> RunLoop::current() {
    static thread_local std::shared_ptr<RunLoop> loop;
    if (!loop) loop = isMainThread() ? main() : std::make_shared<RunLoop>(currentThreadId());
    return loop;
}

// Takes effect only while no main thread is settled. Once mainThreadId() has fallen back to the
// process number, a call from any other thread changes nothing and returns false.
bool RunLoop::markMainThread() {
    pid_t expected = 0;
    gMainThread.compare_exchange_strong(expected, currentThreadId());
    return gMainThread.load() == currentThreadId();
}

bool RunLoop::isMainThread() { return currentThreadId() == mainThreadId(); }

bool RunLoop::isCurrent() const { return thread_ == currentThreadId(); }

bool RunLoop::isMain() const { return thread_ == mainThreadId(); }

bool RunLoop::checkOwner(const char* what) const {
    if (isCurrent()) return true;
    logFormat("RunLoop: %s called on thread %d for the run loop of thread %d; ignored", what, int(currentThreadId()),
              int(thread_));
    return false;
}

// Queues without notifying: the caller must notify wake_ afterwards, at once as perform() does or
// later as a WakeBatch does.
void RunLoop::enqueue(std::function<void()> fn, RunLoopModes modes) {
    if (modes.empty()) modes.push_back(kRunLoopDefaultMode);
    std::lock_guard lock(mutex_);
    for (const auto& m : modes)
        if (m != kRunLoopCommonModes) knownModes_.insert(m);
    performs_.push_back(PerformItem{nextSeq_++, std::move(fn), std::move(modes)});
    queuedPerforms.fetch_add(1);
    // A pass about to wait sees the count move (or the work) and does not.
    ++wakeCount_;
}

void RunLoop::perform(std::function<void()> fn, RunLoopModes modes) {
    if (!fn) return;
    enqueue(std::move(fn), std::move(modes));
    wake_.notify_all();
}

namespace {
thread_local RunLoop::WakeBatch* tWakeBatch = nullptr;
}  // namespace

// Batches nest per thread as a linked stack, so they must end on the thread that made them, in
// reverse order.
RunLoop::WakeBatch::WakeBatch() : outer_(tWakeBatch) { tWakeBatch = this; }

RunLoop::WakeBatch::~WakeBatch() {
    tWakeBatch = outer_;
    for (const auto& loop : loops_) loop->wake_.notify_all();
}

RunLoop::WakeBatch* RunLoop::WakeBatch::current() { return tWakeBatch; }

// The closure is queued at once and only the notification is put off, so a loop that is already
// awake may run it before the batch ends. Ten closures for one loop cost one notification.
void RunLoop::WakeBatch::perform(const std::shared_ptr<RunLoop>& loop, std::function<void()> fn, RunLoopModes modes) {
    if (!fn || !loop) return;
    loop->enqueue(std::move(fn), std::move(modes));
    if (std::find(loops_.begin(), loops_.end(), loop) == loops_.end()) loops_.push_back(loop);
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer, std::string_view mode) {
    if (!timer || !timer->isValid()) return;
    {
        // The timer's lock is released before the loop's is taken, so the two are never held
        // together here.
        std::lock_guard timerLock(timer->mutex_);
        auto owner = timer->runLoop_.lock();
        if (owner && owner.get() != this) {
            log("RunLoop: a timer can belong to one run loop only; addTimer ignored");
            return;
        }
        // The first loop claims the timer and gives it its sequence number; adding it to the same
        // loop again keeps both. A timer whose loop is gone can be claimed anew.
        if (!owner) {
            static std::atomic<uint64_t> sequence{0};
            timer->runLoop_ = weak_from_this();
            timer->sequence_ = ++sequence;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (mode != kRunLoopCommonModes) knownModes_.emplace(mode);
        // One entry per timer: adding it again only widens its set of modes, so it can't be
        // collected twice in a pass.
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const TimerEntry& e) { return e.timer == timer; });
        if (it == timers_.end()) {
            timers_.push_back(TimerEntry{timer, {}});
            it = timers_.end() - 1;
        }
        it->modes.emplace(mode);
        ++wakeCount_;
    }
    wake_.notify_all();
}

void RunLoop::addCommonMode(std::string_view mode) {
    if (mode == kRunLoopCommonModes) return;
    {
        std::lock_guard lock(mutex_);
        commonModes_.emplace(mode);
        knownModes_.emplace(mode);
        ++wakeCount_;
    }
    wake_.notify_all();
}

RunLoopModes RunLoop::commonModes() const {
    std::lock_guard lock(mutex_);
    return RunLoopModes(commonModes_.begin(), commonModes_.end());
}

RunLoopModes RunLoop::allModes() const {
    std::lock_guard lock(mutex_);
    return RunLoopModes(knownModes_.begin(), knownModes_.end());
}

std::string RunLoop::currentMode() const {
    std::lock_guard lock(mutex_);
    return modeStack_.empty() ? std::string() : modeStack_.back();
}

// The request stays set until a pass takes it, so a stop before run() ends that run at once.
// Taking it clears it, so with nested runs only the innermost one ends.
void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        ++wakeCount_;
    }
    wake_.notify_all();
}

// Moves the count though there is no work: a waiting pass looks round again and, unless it is
// polling, goes back to waiting.
void RunLoop::wakeUp() {
    {
        std::lock_guard lock(mutex_);
        ++wakeCount_;
    }
    wake_.notify_all();
}

// The caller holds mutex_. The common modes are looked up at match time, so work queued for them
// also runs in a mode that addCommonMode() adds later.
bool RunLoop::matchesLocked(const RunLoopModes& modes, std::string_view mode) const {
    for (const auto& m : modes) {
        if (m == mode) return true;
        if (m == kRunLoopCommonModes && commonModes_.count(mode)) return true;
    }
    return false;
}

bool RunLoop::matchesLocked(const std::set<std::string, std::less<>>& modes, std::string_view mode) const {
    if (modes.count(mode)) return true;
    return modes.count(std::string_view(kRunLoopCommonModes)) && commonModes_.count(mode);
}

bool RunLoop::hasPerformLocked(std::string_view mode) const {
    return std::any_of(performs_.begin(), performs_.end(),
                       [&](const PerformItem& item) { return matchesLocked(item.modes, mode); });
}

bool RunLoop::runPerforms(std::string_view mode) {
    // Work queued while this pass runs waits for the next pass. Items are
    // taken one at a time, so a nested run inside one of them still sees the
    // rest in order.
    uint64_t limit;
    {
        std::lock_guard lock(mutex_);
        // With nextSeq_ at 7, this call runs items up to 6; a closure that posts another gives it
        // number 7, which is left for the next pass. Without the limit, a closure that keeps
        // reposting itself would hold up the timers forever.
        limit = nextSeq_;
    }
    bool handled = false;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            // Searched from the front each time, because the closure just run may have changed the
            // queue.
            auto it = std::find_if(performs_.begin(), performs_.end(), [&](const PerformItem& item) {
                return item.seq < limit && matchesLocked(item.modes, mode);
            });
            if (it == performs_.end()) break;
            fn = std::move(it->fn);
            // Removed before it runs, so a nested pass can't run it a second time.
            performs_.erase(it);
        }
        fn();
        // After the work: what it handed on is queued by now.
        queuedPerforms.fetch_sub(1);
        handled = true;
    }
    return handled;
}

// Due timers are collected under the lock and fired after it is released, all measured against one
// reading of the clock.
bool RunLoop::runTimers(std::string_view mode) {
    double now = Clock::current()->monotonic();
    struct Due {
        double at;
        uint64_t seq;
        std::shared_ptr<Timer> timer;
    };
    std::vector<Due> due;
    std::vector<std::shared_ptr<Timer>> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (!it->timer->isValid()) {
                dropped.push_back(std::move(it->timer));
                it = timers_.erase(it);
                continue;
            }
            if (matchesLocked(it->modes, mode) && it->timer->isDue(now))
                due.push_back(Due{it->timer->fireTime(), it->timer->sequence(), it->timer});
            ++it;
        }
    }
    dropped.clear();  // outside the lock: a timer's last owner may be this loop
    // By fire time, then by the order in which loops claimed them: times 2.0 (number 5), 1.5
    // (number 9) and 2.0 (number 3) fire as 9, 3, 5.
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        return a.at != b.at ? a.at < b.at : a.seq < b.seq;
    });
    bool handled = false;
    for (auto& d : due) handled |= d.timer->fireFromRunLoop(now);
    return handled;
}

// Returns Handled as soon as one sweep ran something, Stopped when it took a stop request, and
// TimedOut at a deadline or after a polling slice. Without deadlines or polling it waits as long
// as it takes.
RunLoop::PassResult RunLoop::runPass(std::string_view mode, std::optional<double> clockDeadline,
                                     std::optional<RealTime> realDeadline, double pollSeconds) {
    {
        std::lock_guard lock(mutex_);
        modeStack_.emplace_back(mode);
        knownModes_.emplace(mode);
    }
    // Pops the mode on every way out, so currentMode() falls back to that of the enclosing run.
    struct PopMode {
        RunLoop* loop;
        ~PopMode() {
            std::lock_guard lock(loop->mutex_);
            loop->modeStack_.pop_back();
        }
    } popMode{this};

    bool waited = false;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Looked at before any work, so a stop wins over closures already queued.
            if (stopRequested_) {
                stopRequested_ = false;
                return PassResult::Stopped;
            }
        }
        bool handled = runPerforms(mode);
        handled |= runTimers(mode);
        if (handled) return PassResult::Handled;
        // A polling caller gets control back after each slice.
        if (waited && pollSeconds > 0) return PassResult::TimedOut;

        auto clock = Clock::current();
        double now = clock->monotonic();
        // Checked after the sweep, so a deadline already past still lets waiting work run once.
        if (clockDeadline && now >= *clockDeadline) return PassResult::TimedOut;
        if (realDeadline && std::chrono::steady_clock::now() >= *realDeadline) return PassResult::TimedOut;

        BlockingScope blocking;  // a pool worker that waits here lets another one run
        std::unique_lock lock(mutex_);
        // Work may have arrived since the sweep, while the lock was free. From here the lock is
        // held until the wait releases it, so nothing more slips in unseen.
        if (stopRequested_ || hasPerformLocked(mode)) continue;

        // The earliest clock-timed event: a timer of this mode or the deadline.
        std::optional<double> wakeAt = clockDeadline;
        for (const auto& entry : timers_) {
            if (!matchesLocked(entry.modes, mode)) continue;
            // A timer whose callback is running (this pass is nested in it) can't fire now.
            std::optional<double> at = entry.timer->pendingFireTime();
            if (at && (!wakeAt || *at < *wakeAt)) wakeAt = at;
        }
        double wait = INFINITY;
        // On a real clock a timer 0.1 s away gives a wait of 0.1, and one 3 s away gives slices of
        // 0.25; on a manual clock either gives 0.002. With no timer and no clock deadline the wait
        // stays infinite.
        if (wakeAt) wait = clock->isReal() ? std::min(std::max(0.0, *wakeAt - now), kLongestWaitSeconds)
                                           : kManualClockPollSeconds;
        if (wakeAt && *wakeAt <= now) continue;  // a timer became due meanwhile
        if (realDeadline) {
            double left = std::chrono::duration<double>(*realDeadline - std::chrono::steady_clock::now()).count();
            wait = std::min(wait, std::max(0.0, left));
        }
        if (pollSeconds > 0) wait = std::min(wait, pollSeconds);

        waited = true;
        // Compared for change rather than reset, so a wake-up can't be lost and a spurious one is
        // slept through. Work for another mode ends the wait too; the next round finds nothing to
        // run and waits again.
        uint64_t seen = wakeCount_;
        auto woken = [&] { return wakeCount_ != seen; };
        // An infinite duration can't be converted to the clock's whole ticks, so it needs the
        // untimed wait.
        if (std::isinf(wait)) {
            wake_.wait(lock, woken);
        } else {
            wake_.wait_for(lock, std::chrono::duration<double>(wait), woken);
        }
    }
}

// Keeps going with no timers and no work queued; only stop() ends it.
void RunLoop::run() {
    if (!checkOwner("run")) return;
    while (runPass(kRunLoopDefaultMode, std::nullopt, std::nullopt, 0) != PassResult::Stopped) {
    }
}

void RunLoop::runUntilDate(Date limit) {
    if (!checkOwner("runUntilDate")) return;
    auto clock = Clock::current();
    // The date is turned into a monotonic time once: 5 s ahead at monotonic 100 gives 105, and
    // later changes to the wall clock don't move it.
    double deadline = clock->monotonic() + limit.timeIntervalSinceDate(clock->now());
    while (runPass(kRunLoopDefaultMode, deadline, std::nullopt, 0) == PassResult::Handled) {
    }
}

// A single pass: true when it ran something, false when the date passed, the loop was stopped or
// the thread is the wrong one.
bool RunLoop::runMode(std::string_view mode, Date beforeDate) {
    if (!checkOwner("runMode")) return false;
    auto clock = Clock::current();
    double deadline = clock->monotonic() + beforeDate.timeIntervalSinceDate(clock->now());
    return runPass(mode, deadline, std::nullopt, 0) == PassResult::Handled;
}

// The condition is tested before the deadline, so a timeout of 0 still tests it once, without
// running a pass. On the wrong thread it is tested once and nothing runs.
bool RunLoop::runUntil(const std::function<bool()>& condition, double timeoutSeconds, std::string_view mode) {
    if (!checkOwner("runUntil")) return condition();
    // Negative timeouts become 0, and the upper bound keeps the conversion to clock ticks from
    // overflowing.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::clamp(timeoutSeconds, 0.0, 1e7)));
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A pass returns after at most one polling slice of waiting, so a condition changed
        // without waking the loop is still noticed. A stop ends the wait early with whatever the
        // condition says then.
        if (runPass(mode, std::nullopt, deadline, kConditionPollSeconds) == PassResult::Stopped) return condition();
    }
}

void setCurrentThreadName(std::string_view name) {
    tThreadName = std::string(name);
    // The kernel keeps at most 15 bytes.
    std::string shortName(name.substr(0, 15));
    // A longer name would be refused as a whole, not cut; currentThreadName() still returns the
    // full one.
    pthread_setname_np(pthread_self(), shortName.c_str());
}

std::string currentThreadName() {
    if (!tThreadName.empty()) return tThreadName;
    if (RunLoop::isMainThread()) return "main";
    return {};
}

}  // namespace platform
