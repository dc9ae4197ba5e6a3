// Run loops: one per thread, created on first use. A run loop holds work to
// perform and timers, each scheduled in one or more modes, and handles them
// while its thread runs it in a mode. Waiting blocks the thread on a condition
// variable until work arrives, a timer is due or the wait's limit passes.
//
// The main thread is the one thread whose run loop serves the user interface,
// the main dispatch queue and the main operation queue. It is the thread that
// called RunLoop::markMainThread(), or, when nobody did before the main thread
// was first asked for, the process's initial thread (the one that ran main()).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Date.h"

namespace platform {

class Timer;

// Modes are plain strings.
inline constexpr const char* kRunLoopDefaultMode = "RunLoopDefaultMode";
// Mode of the user's touch tracking (scrolling); part of the common modes.
inline constexpr const char* kRunLoopTrackingMode = "RunLoopTrackingMode";
// A pseudo mode: work or timers scheduled in it run in every mode of the run
// loop's common set (initially the default and the tracking mode).
inline constexpr const char* kRunLoopCommonModes = "RunLoopCommonModes";

using RunLoopModes = std::vector<std::string>;

class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    // Made by current() and main(); not for direct use.
    explicit RunLoop(pid_t thread);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The calling thread's run loop.
    static std::shared_ptr<RunLoop> current();
    // The main thread's run loop (callable from any thread).
    static std::shared_ptr<RunLoop> main();
    // Makes the calling thread the main thread. Only the first designation
    // counts, and only before anyone asked which thread is the main one; true
    // when the calling thread is the main thread afterwards.
    static bool markMainThread();
    static bool isMainThread();

    // Whether this is the calling thread's run loop.
    bool isCurrent() const;
    bool isMain() const;

    // Queues fn to run on this loop's thread, in order with other performs,
    // the next time the loop runs in one of the modes. Thread-safe; wakes the
    // loop.
    void perform(std::function<void()> fn, RunLoopModes modes = {kRunLoopCommonModes});

    // Schedules a timer in a mode (kRunLoopCommonModes for all common modes).
    // The loop holds the timer until it is invalidated. A timer belongs to one
    // run loop; adding it to a second one is refused with a log line.
    void addTimer(const std::shared_ptr<Timer>& timer, std::string_view mode = kRunLoopDefaultMode);

    void addCommonMode(std::string_view mode);
    RunLoopModes commonModes() const;
    // Every mode the loop has heard of: the default mode, the common modes,
    // and each mode work or timers were scheduled in or the loop was run in.
    RunLoopModes allModes() const;
    // The mode of the innermost run in progress; empty when not running.
    std::string currentMode() const;

    // Runs in the default mode until stop() is called.
    void run();
    // Runs in the default mode until the date (of the replaceable clock) or stop().
    void runUntilDate(Date limit);
    // One pass in a mode: handles the work and timers that are due; when there
    // were none, waits until something arrives and handles it, or until the
    // date. True when anything was handled, false when the date came (or the
    // loop was stopped) first.
    bool runMode(std::string_view mode, Date beforeDate);
    // Runs until condition() holds (checked before every pass and at least
    // every few milliseconds) or timeoutSeconds of real time passed, whatever
    // clock is installed. Returns whether the condition holds. Meant for tests
    // and for code that waits for an outcome on its own thread's loop.
    bool runUntil(const std::function<bool()>& condition, double timeoutSeconds,
                  std::string_view mode = kRunLoopDefaultMode);

    // Makes the innermost run in progress return. Thread-safe. A stop that
    // arrives while the loop isn't running ends its next run at once.
    void stop();
    // Ends a wait in progress (the loop then re-checks what is due).
    void wakeUp();

    // A burst of work handed to run loops from one thread (a round of the
    // network engine, which may give a loop several pieces of work): each
    // loop it reached is woken once, when the batch ends, and not at every
    // piece. The work is queued at once and in order, so a loop that is
    // awake runs it as before; only a loop that sleeps waits for the end of
    // the batch. Work queued with perform() (on the loop or elsewhere) wakes
    // at once as always: the batch holds only what goes through it.
    class WakeBatch {
    public:
        WakeBatch();
        ~WakeBatch();
        WakeBatch(const WakeBatch&) = delete;
        WakeBatch& operator=(const WakeBatch&) = delete;

        // The calling thread's innermost batch, or null.
        static WakeBatch* current();
        // Queues fn on the loop as perform() does; the loop is woken when
        // the batch ends.
        void perform(const std::shared_ptr<RunLoop>& loop, std::function<void()> fn, RunLoopModes modes);

    private:
        WakeBatch* outer_;
        std::vector<std::shared_ptr<RunLoop>> loops_;  // to wake
    };

private:
    friend class Timer;
    enum class PassResult { Handled, TimedOut, Stopped };
    struct PerformItem {
        uint64_t seq;
        std::function<void()> fn;
        RunLoopModes modes;
    };
    struct TimerEntry {
        std::shared_ptr<Timer> timer;
        std::set<std::string, std::less<>> modes;
    };

    using RealTime = std::chrono::steady_clock::time_point;
    PassResult runPass(std::string_view mode, std::optional<double> clockDeadline, std::optional<RealTime> realDeadline,
                       double pollSeconds);
    bool runPerforms(std::string_view mode);
    bool runTimers(std::string_view mode);
    bool matchesLocked(const RunLoopModes& modes, std::string_view mode) const;
    bool matchesLocked(const std::set<std::string, std::less<>>& modes, std::string_view mode) const;
    bool hasPerformLocked(std::string_view mode) const;
    bool checkOwner(const char* what) const;
    // Queues fn for a run in one of the modes, without waking the loop.
    void enqueue(std::function<void()> fn, RunLoopModes modes);

    const pid_t thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<PerformItem> performs_;
    std::vector<TimerEntry> timers_;
    uint64_t nextSeq_ = 0;
    uint64_t wakeCount_ = 0;
    bool stopRequested_ = false;
    std::vector<std::string> modeStack_;
    std::set<std::string, std::less<>> commonModes_;
    std::set<std::string, std::less<>> knownModes_;
};

// Names the calling thread (shown by debuggers and kept for the log).
void setCurrentThreadName(std::string_view name);
std::string currentThreadName();

}  // namespace platform
