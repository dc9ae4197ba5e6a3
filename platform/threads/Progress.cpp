/*
 * Each handler is stored and copied under the mutex, and the flag is set under it too, so a cancel
 * or pause on another thread sees either the old handler or the new one whole.
 */
#include "platform/threads/Progress.h"

#include <utility>

namespace platform {

void Progress::setCancellationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    cancellationHandler_ = std::move(handler);
}

void Progress::setPausingHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    pausingHandler_ = std::move(handler);
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        cancelled_.store(true);
        // Copied, not moved: a second cancel finds it again.
        handler = cancellationHandler_;
    }
    if (handler) handler();
}

void Progress::pause() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        paused_.store(true);
        handler = pausingHandler_;
    }
    if (handler) handler();
}

}  // namespace platform
