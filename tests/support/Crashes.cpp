#include "tests/support/Crashes.h"

#include <csignal>
#include <exception>
#include <stdexcept>

namespace testsupport {

namespace {

// Recursion the compiler can neither turn into a loop nor drop; the limit is
// never reached.
volatile int gLimit = 1 << 30;
__attribute__((noinline)) int overflow(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= gLimit) return frame[0];
    return overflow(depth + 1) + frame[0];
}

// A read through a null pointer, left to the hardware (the undefined
// behaviour checker would stop it first).
__attribute__((noinline, no_sanitize("undefined"))) int readNull() {
    volatile int* volatile nothing = nullptr;
    return *nothing;
}

// Where the results of the faulting calls go, so that they are not dropped.
volatile int gSink = 0;

}  // namespace

void crashBy(const std::string& kind, const std::string& reason) {
    if (kind == "abort") ::raise(SIGABRT);
    if (kind == "ill") ::raise(SIGILL);
    if (kind == "segv") ::raise(SIGSEGV);
    if (kind == "fpe") ::raise(SIGFPE);
    if (kind == "bus") ::raise(SIGBUS);
    if (kind == "nullread") gSink = readNull();
    if (kind == "overflow") gSink = overflow(0);
    if (kind == "throw") throw std::runtime_error(reason);
    if (kind == "terminate") std::terminate();
}

}  // namespace testsupport
