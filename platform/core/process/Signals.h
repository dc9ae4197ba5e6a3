// Process-wide crash handling of the stand-in platform: fatal-signal
// handlers that run on an alternate stack, and the hook an uncaught C++
// exception reaches.
//
// Handlers run in signal context: they may only do async-signal-safe work
// (write, open, raise, sigaction, clock_gettime, ...), no allocation, no
// locks. Every thread the platform starts (the dispatch pool, run-loop and
// timer threads, the network thread) gets an alternate signal stack of its
// own when it starts, so that a stack overflow on it can still be handled;
// the main thread and threads started elsewhere call
// ensureAlternateSignalStack themselves.
#pragma once

#include <csignal>

namespace platform {

// Gives the calling thread an alternate signal stack (once; later calls do
// nothing). The stack is never freed while the thread lives, and is given
// back when the thread ends.
void ensureAlternateSignalStack();

// A fatal-signal handler: signal number, the signal's details, the
// interrupted context (as sigaction's SA_SIGINFO handler gets them).
using SignalHandler = void (*)(int signal, siginfo_t* info, void* context);

// Installs the handler for the signal, on the alternate stack, keeping the
// action it replaces (the first replaced one: installing twice keeps the
// action from before the first install). False for a signal that cannot be
// caught.
bool installSignalHandler(int signal, SignalHandler handler);

// Puts back the action the handler replaced (async-signal-safe); does nothing
// when no handler of ours is installed for the signal.
void restorePreviousSignalAction(int signal);

// Whether a handler of ours is installed for the signal.
bool signalHandlerInstalled(int signal);

// The hook an uncaught C++ exception reaches, on the thread it escaped from
// (it is called from the terminate handler, with the exception current:
// std::current_exception() gives it). When the hook returns, the process
// ends by the terminate handler that was there before (abort, by default).
// Calls without an exception current (std::terminate called directly) reach
// the hook too, with no exception.
using UncaughtExceptionHook = void (*)();
void setUncaughtExceptionHook(UncaughtExceptionHook hook);

}  // namespace platform
