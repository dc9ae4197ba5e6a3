// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Skips the current test in the ThreadSanitizer build (cmake/Tovaran.cmake
// defines TOVARAN_TSAN there), giving the reason: for the few tests whose
// premise that build breaks. A statement: TOVARAN_SKIP_UNDER_TSAN("why");
#if defined(TOVARAN_TSAN)
#define TOVARAN_SKIP_UNDER_TSAN(reason) GTEST_SKIP() << "not in the ThreadSanitizer build: " << (reason)
#else
#define TOVARAN_SKIP_UNDER_TSAN(reason) static_cast<void>(0)
#endif

// Marks a test suite whose cases each need a process of their own (they
// count process-wide numbers from the program's start, say): CTest runs the
// other suites' cases one after another in one process
// (tests/support/main/TestMain.cpp). At namespace scope, with the suite's
// name as GoogleTest gives it, without an instantiation's prefix:
// TOVARAN_EACH_CASE_APART(OtterOpenApiTest);
#define TOVARAN_EACH_CASE_APART(suite) \
    [[maybe_unused]] static const bool tovaranEachCaseApart_##suite = ::testsupport::markEachCaseApart(#suite)

namespace testsupport {

// What TOVARAN_EACH_CASE_APART calls; true.
bool markEachCaseApart(const char* suite);
// Whether the suite (as GoogleTest names it: "Prefix/Suite" for a suite of
// parameters, "Suite/0" for a typed one) was marked.
bool eachCaseApart(const std::string& suite);

// How long a test waits for work before it fails, in seconds of real time.
inline constexpr double kTestTimeout = 30.0;

// Runs the current thread's run loop until the condition holds or the
// time-out passed; whether it holds.
bool runUntil(const std::function<bool()>& condition, double timeoutSeconds = kTestTimeout);

// Runs the main queue until work queued now, and the work that queues in
// turn, `rounds` deep, has run (an answer sent after a dismissal takes two);
// whether it did within the time-out.
bool drainMainQueue(int rounds = 3);

// The source tree's root (for fixtures), from the test environment.
std::filesystem::path sourceDir();

// A fresh, empty folder for one test, removed when the object goes away. A
// folder that stays (something still writes in it) is named on standard
// error, and fails the case or suite under way.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
