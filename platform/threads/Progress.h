// A progress object: how many units of a piece of work there are and how many
// are done, with handlers that a consumer calls to cancel or pause the work.
//
// The counts are read and written from any thread (a network delegate queue
// writes them, the caller reads them). cancel() and pause() mark the progress
// and run the handler set for them, once per call, on the calling thread,
// outside the object's lock (a handler may read or change the progress).
// A handler set after the progress was cancelled is not run for the past
// cancellation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {

class Progress {
public:
    // totalUnitCount 0, nothing completed, neither cancelled nor paused.
    Progress() = default;
    explicit Progress(int64_t totalUnitCount) : total_(totalUnitCount) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    int64_t totalUnitCount() const { return total_.load(); }
    void setTotalUnitCount(int64_t count) { total_.store(count); }
    int64_t completedUnitCount() const { return completed_.load(); }
    void setCompletedUnitCount(int64_t count) { completed_.store(count); }

    bool isCancelled() const { return cancelled_.load(); }
    bool isPaused() const { return paused_.load(); }

    void setCancellationHandler(std::function<void()> handler);
    void setPausingHandler(std::function<void()> handler);

    // Marks the progress cancelled and runs the cancellation handler.
    void cancel();
    // Marks the progress paused and runs the pausing handler.
    void pause();

private:
    std::atomic<int64_t> total_{0};
    std::atomic<int64_t> completed_{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> paused_{false};
    mutable std::mutex mutex_;
    std::function<void()> cancellationHandler_;
    std::function<void()> pausingHandler_;
};

}  // namespace platform
