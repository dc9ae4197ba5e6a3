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

namespace testsupport {

// How long a test waits for work before it fails, in seconds of real time.
inline constexpr double kTestTimeout = 30.0;

// Runs the current thread's run loop until the condition holds or the
// time-out passed; whether it holds.
bool runUntil(const std::function<bool()>& condition, double timeoutSeconds = kTestTimeout);

// The source tree's root (for fixtures), from the test environment.
std::filesystem::path sourceDir();

// A fresh, empty folder for one test, removed when the object goes away.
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
