// A program that crashes as it is told, with the platform's crash handling
// installed, for the crash-handling tests of the platform.
//
//   CrashSignalChild KIND WHERE
//       KIND   abort | ill | segv | fpe | bus (the signal raised), nullread
//              (a read through a null pointer), overflow (a stack overflow),
//              throw (a std::runtime_error that nobody catches), terminate
//              (std::terminate with no exception)
//       WHERE  main | worker (a dispatch pool thread)
//
// The fatal-signal handler of the five signals writes "handled <signal>"
// (write only), puts the previous action back and raises the signal again;
// the uncaught-exception hook writes "hook <what() or none>". The program
// first prints "ready"; it exits 0 should it survive (it never should).
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/core/process/Signals.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/Crashes.h"

namespace {

constexpr int kSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};

void say(const char* text) { [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text, std::strlen(text)); }

void handler(int signal, siginfo_t*, void*) {
    char line[32] = "handled ";
    size_t at = std::strlen(line);
    char digits[8];
    size_t count = 0;
    for (int v = signal; v > 0; v /= 10) digits[count++] = static_cast<char>('0' + v % 10);
    while (count > 0) line[at++] = digits[--count];
    line[at++] = '\n';
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line, at);
    platform::restorePreviousSignalAction(signal);
    ::raise(signal);
}

void hook() {
    std::string line = "hook ";
    try {
        if (auto current = std::current_exception()) std::rethrow_exception(current);
        line += "none";
    } catch (const std::exception& e) {
        line += e.what();
    }
    line += "\n";
    say(line.c_str());
}

void crash(const std::string& kind) { testsupport::crashBy(kind); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string kind = argv[1];
    const std::string where = argv[2];
    platform::ensureAlternateSignalStack();
    for (int signal : kSignals)
        if (!platform::installSignalHandler(signal, &handler)) return 2;
    platform::setUncaughtExceptionHook(&hook);
    say("ready\n");
    if (where == "main") {
        crash(kind);
    } else if (where == "worker") {
        platform::DispatchQueue::global()->async([kind] { crash(kind); });
    } else {
        return 2;
    }
    // Waits for the crash on the other thread.
    platform::RunLoop::current()->runUntil([] { return false; }, 60);
    return 0;
}
