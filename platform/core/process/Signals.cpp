// Fatal-signal handlers with the actions they replaced kept in a fixed table
// (restoring one is a sigaction call: no allocation, no lock), alternate
// signal stacks per thread, and the terminate handler that leads an uncaught
// exception to the hook.
#include "platform/core/process/Signals.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>

namespace platform {

namespace {

// Large enough for a handler that symbolises the stack (and for the frames a
// sanitizer's instrumentation adds to it).
constexpr size_t kAlternateStackSize = 256 * 1024;
constexpr size_t kMinimumAlternateStackSize = 64 * 1024;

struct SignalSlot {
    std::atomic<bool> installed{false};
    bool previousKept = false;
    struct sigaction previous {};
};

// Indexed by signal number; touched by the installers under the lock and by
// restorePreviousSignalAction in signal context.
SignalSlot gSlots[NSIG];
std::mutex gInstallLock;

// The calling thread's own alternate stack: a guard page below the stack,
// mapped once, given back when the thread ends.
class AlternateStack {
public:
    ~AlternateStack() {
        if (!mapping_) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stackStart()) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(mapping_, mappingSize());
    }

    void ensure() {
        if (done_) return;
        done_ = true;
        stack_t current{};
        // A stack set up by someone else (large enough) is left in place.
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
            current.ss_size >= kMinimumAlternateStackSize)
            return;
        void* mapping = ::mmap(nullptr, mappingSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) return;
        ::mprotect(mapping, pageSize(), PROT_NONE);
        mapping_ = mapping;
        stack_t stack{};
        stack.ss_sp = stackStart();
        stack.ss_size = kAlternateStackSize;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(mapping_, mappingSize());
            mapping_ = nullptr;
        }
    }

private:
    static size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }
    static size_t mappingSize() { return kAlternateStackSize + pageSize(); }
    void* stackStart() const { return static_cast<char*>(mapping_) + pageSize(); }

    bool done_ = false;
    void* mapping_ = nullptr;
};

thread_local AlternateStack tAlternateStack;

std::atomic<UncaughtExceptionHook> gHook{nullptr};
std::terminate_handler gPreviousTerminate = nullptr;
std::atomic<bool> gTerminating{false};

[[noreturn]] void terminateWithHook() {
    // Only the first terminate runs the hook: an exception escaping the hook
    // itself, or a second thread terminating at the same time, goes straight
    // to the previous handler.
    if (!gTerminating.exchange(true)) {
        if (UncaughtExceptionHook hook = gHook.load()) hook();
    }
    if (gPreviousTerminate) gPreviousTerminate();
    std::abort();
}

}  // namespace

void ensureAlternateSignalStack() { tAlternateStack.ensure(); }

bool installSignalHandler(int signal, SignalHandler handler) {
    if (signal <= 0 || signal >= NSIG || !handler) return false;
    std::lock_guard lock(gInstallLock);
    SignalSlot& slot = gSlots[signal];
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    if (::sigaction(signal, &action, &previous) != 0) return false;
    // The action from before the first install is the one to go back to.
    if (!slot.previousKept) {
        slot.previous = previous;
        slot.previousKept = true;
    }
    slot.installed.store(true);
    return true;
}

void restorePreviousSignalAction(int signal) {
    if (signal <= 0 || signal >= NSIG) return;
    SignalSlot& slot = gSlots[signal];
    if (!slot.installed.exchange(false)) return;
    ::sigaction(signal, &slot.previous, nullptr);
}

bool signalHandlerInstalled(int signal) {
    if (signal <= 0 || signal >= NSIG) return false;
    return gSlots[signal].installed.load();
}

void setUncaughtExceptionHook(UncaughtExceptionHook hook) {
    static std::once_flag installed;
    std::call_once(installed, [] { gPreviousTerminate = std::set_terminate(&terminateWithHook); });
    gHook.store(hook);
}

}  // namespace platform
