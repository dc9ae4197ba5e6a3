// The platform's crash handling: fatal-signal handlers on alternate stacks
// (in a child process that crashes: the handler runs, and the process still
// ends by the signal), the uncaught-exception hook, and the table of
// previous actions (in process, on the user signals).
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/process/Signals.h"
#include "tests/support/Subprocess.h"

#ifndef TOVARAN_CRASH_SIGNAL_CHILD
#error "TOVARAN_CRASH_SIGNAL_CHILD names the built crash child program"
#endif

namespace {

// The sanitizers' own handlers (and their alternate stacks) stay out of the
// signals under test: the stacks are the platform's.
const std::vector<std::string> kChildEnvironment = {
    "/usr/bin/env",
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:"
    "handle_sigill=0:use_sigaltstack=0",
    "UBSAN_OPTIONS=halt_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0"};

struct ChildEnd {
    std::vector<std::string> lines;
    int status = -1;
    int signal = 0;
};

ChildEnd runChild(const std::string& kind, const std::string& where) {
    std::vector<std::string> argv = kChildEnvironment;
    argv.insert(argv.end(), {TOVARAN_CRASH_SIGNAL_CHILD, kind, where});
    testsupport::RunningProcess child(argv);
    ChildEnd end;
    while (auto line = child.readLine()) end.lines.push_back(*line);
    end.status = child.wait();
    end.signal = child.termSignal();
    return end;
}

std::string describeEnd(const ChildEnd& end) {
    std::string text = "status " + std::to_string(end.status) + ", signal " + std::to_string(end.signal) + ":";
    for (const auto& line : end.lines) text += "\n  " + line;
    return text;
}

// Each crash reaches the handler (or the hook) on the thread it happens on,
// and the process then ends by the signal, as without the handler.
TEST(CrashSignalsTest, CrashesReachTheHandlerAndEndTheProcessByTheirSignal) {
    const struct {
        const char* kind;
        const char* where;
        int signal;
        const char* line;  // what the handler or hook writes
    } cases[] = {
        {"abort", "main", SIGABRT, "handled 6"},
        {"ill", "main", SIGILL, "handled 4"},
        {"segv", "main", SIGSEGV, "handled 11"},
        {"fpe", "main", SIGFPE, "handled 8"},
        {"bus", "main", SIGBUS, "handled 7"},
        {"segv", "worker", SIGSEGV, "handled 11"},
        {"nullread", "main", SIGSEGV, "handled 11"},
        {"nullread", "worker", SIGSEGV, "handled 11"},
        // Only a handler on an alternate stack runs once the stack is used up.
        {"overflow", "main", SIGSEGV, "handled 11"},
        {"overflow", "worker", SIGSEGV, "handled 11"},
        // The hook runs on the throwing thread; the process then aborts.
        {"throw", "main", SIGABRT, "hook thrown on purpose"},
        {"throw", "worker", SIGABRT, "hook thrown on purpose"},
        {"terminate", "main", SIGABRT, "hook none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " on " + c.where);
        const ChildEnd end = runChild(c.kind, c.where);
        ASSERT_FALSE(end.lines.empty()) << describeEnd(end);
        EXPECT_EQ(end.lines.front(), "ready") << describeEnd(end);
        EXPECT_EQ(end.signal, c.signal) << describeEnd(end);
        int seen = 0;
        for (const auto& line : end.lines) seen += line == c.line;
        EXPECT_EQ(seen, 1) << describeEnd(end);
    }
}

// The action kept is the one from before the first install; putting it back
// is done once; a signal that cannot be caught is refused.
TEST(CrashSignalsTest, PreviousActionIsTheOneBeforeTheFirstInstall) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, nullptr), 0);
    auto handler = [](int, siginfo_t*, void*) {};

    EXPECT_FALSE(platform::signalHandlerInstalled(SIGUSR2));
    ASSERT_TRUE(platform::installSignalHandler(SIGUSR2, handler));
    ASSERT_TRUE(platform::installSignalHandler(SIGUSR2, handler));
    EXPECT_TRUE(platform::signalHandlerInstalled(SIGUSR2));
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &current), 0);
    EXPECT_TRUE(current.sa_flags & SA_ONSTACK);
    EXPECT_TRUE(current.sa_flags & SA_SIGINFO);

    platform::restorePreviousSignalAction(SIGUSR2);
    EXPECT_FALSE(platform::signalHandlerInstalled(SIGUSR2));
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    // Again: nothing of ours is installed, nothing changes.
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, nullptr), 0);
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGUSR2, &deflt, nullptr), 0);
    platform::restorePreviousSignalAction(SIGUSR2);
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);

    EXPECT_FALSE(platform::installSignalHandler(SIGKILL, handler));
    EXPECT_FALSE(platform::installSignalHandler(0, handler));
    EXPECT_FALSE(platform::signalHandlerInstalled(SIGKILL));
}

// The alternate stack is the thread's own, set once.
TEST(CrashSignalsTest, AlternateStackIsSetOnce) {
    platform::ensureAlternateSignalStack();
    stack_t first{};
    ASSERT_EQ(::sigaltstack(nullptr, &first), 0);
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GE(first.ss_size, 64u * 1024);
    platform::ensureAlternateSignalStack();
    stack_t second{};
    ASSERT_EQ(::sigaltstack(nullptr, &second), 0);
    EXPECT_EQ(first.ss_sp, second.ss_sp);
}

}  // namespace
