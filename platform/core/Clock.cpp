/*
 * Keeps the process-wide clock in a slot guarded by a mutex, and Date::now() asks whichever clock
 * is installed there. The manual clock holds a start date and an offset: its date is their sum and
 * its monotonic time is the offset alone, so advancing or sleeping moves both.
 */
#include "platform/core/Clock.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace platform {

namespace {
std::mutex gClockMutex;
// Never destroyed: pool workers and the network thread read the clock (every
// log line does) until the process has ended, exit handlers included.
std::shared_ptr<Clock>& clockSlot() {
    static auto& clock = *new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return clock;
}
void addTo(std::atomic<double>& value, double seconds) {
    double cur = value.load();
    // A failed exchange reloads cur, so the sum is made afresh and no concurrent addition is lost.
    while (!value.compare_exchange_weak(cur, cur + seconds)) {
    }
}
}  // namespace

std::shared_ptr<Clock> Clock::current() {
    std::lock_guard lock(gClockMutex);
    // The caller gets its own reference, so its clock outlives a replacement by another thread.
    return clockSlot();
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(gClockMutex);
    clockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

void Clock::sleep(double seconds) const {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Date SystemClock::now() const {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return Date::fromUnixTime(std::chrono::duration<double>(since).count());
}

double SystemClock::monotonic() const {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

ManualClock::ManualClock(Date start) : offset_(0), start_(start.timeIntervalSinceReferenceDate) {}

Date ManualClock::now() const { return Date{start_.load() + offset_.load()}; }
double ManualClock::monotonic() const { return offset_.load(); }
void ManualClock::sleep(double seconds) const {
    if (seconds > 0) addTo(offset_, seconds);
}
void ManualClock::advance(double seconds) { addTo(offset_, seconds); }
// Only the start changes, so timers see no jump: at offset 5, setting 100 stores 95.
void ManualClock::set(Date date) { start_.store(date.timeIntervalSinceReferenceDate - offset_.load()); }

Date Date::now() { return Clock::current()->now(); }

}  // namespace platform
