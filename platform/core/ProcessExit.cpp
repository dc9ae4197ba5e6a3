/*
 * Keeps one action per exit step under a mutex and runs them in ExitStep order from a single
 * atexit handler.
 */
#include "platform/core/ProcessExit.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// Counts up to the last enumerator, so a step appended to ExitStep must be named here.
constexpr size_t kSteps = size_t(ExitStep::RemoveTemporaryDevice) + 1;

// Plain data only: nothing here is destroyed before the handler runs.
std::mutex gStepsMutex;
std::array<void (*)(), kSteps> gSteps{};
bool gStepsBegun = false;

void runExitSteps() {
    std::array<void (*)(), kSteps> steps;
    {
        std::lock_guard lock(gStepsMutex);
        gStepsBegun = true;
        // Copied so that actions run unlocked: one that calls runAtExit gets false instead of
        // deadlocking.
        steps = gSteps;
    }
    for (auto action : steps)
        if (action) action();
}

}  // namespace

bool runAtExit(ExitStep step, void (*action)()) {
    static std::once_flag installed;
    std::call_once(installed, [] { std::atexit(runExitSteps); });
    std::lock_guard lock(gStepsMutex);
    if (gStepsBegun) return false;
    auto& slot = gSteps[size_t(step)];
    if (!slot) slot = action;
    return true;
}

}  // namespace platform
