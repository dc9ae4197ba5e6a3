// What every test case runs with: CTest hands each case the sanitizers'
// settings and the source folder (cmake/Tovaran.cmake), all of them, not
// only the first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

TEST(TestEnvironment, EveryCaseGetsTheBuildsSettings) {
    EXPECT_EQ(variable("ASAN_OPTIONS"), "halt_on_error=1:detect_leaks=1");
    EXPECT_EQ(variable("UBSAN_OPTIONS"), "halt_on_error=1:print_stacktrace=1");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(variable("TOVARAN_SOURCE_DIR")) / "CMakeLists.txt"))
        << variable("TOVARAN_SOURCE_DIR");
#if defined(TOVARAN_TSAN)
    // The ThreadSanitizer build stops at the first report.
    EXPECT_NE(variable("TSAN_OPTIONS").find("halt_on_error=1"), std::string::npos) << variable("TSAN_OPTIONS");
#endif
}

}  // namespace
