// The clock that dates, timers and delayed work read. Tests may install a
// manual clock and move it forward by hand.
#pragma once

#include <atomic>
#include <memory>

#include "platform/core/Date.h"

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time.
    virtual Date now() const = 0;
    // Monotonic seconds from an arbitrary origin; timers are scheduled on this.
    virtual double monotonic() const = 0;
    // Whether time moves by itself (false for a manual clock: waits then only
    // end when the clock is advanced).
    virtual bool isReal() const { return true; }
    // Blocks the calling thread for that many seconds of this clock (a
    // throttle's pause between reads). The system clock sleeps; a manual clock
    // moves forward by the time and returns at once.
    virtual void sleep(double seconds) const;

    // The process-wide clock (the system clock unless replaced).
    static std::shared_ptr<Clock> current();
    // Replace the process-wide clock; nullptr restores the system clock.
    static void setCurrent(std::shared_ptr<Clock> clock);
};

class SystemClock final : public Clock {
public:
    Date now() const override;
    double monotonic() const override;
};

// A clock that stands still until advanced; both of its times move together.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{0});
    Date now() const override;
    double monotonic() const override;
    bool isReal() const override { return false; }
    // Advances the clock by the time, without blocking.
    void sleep(double seconds) const override;
    void advance(double seconds);
    void set(Date date);

private:
    mutable std::atomic<double> offset_;
    std::atomic<double> start_;
};

}  // namespace platform
