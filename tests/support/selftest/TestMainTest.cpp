// The test programs' main run with --suite: a suite's cases in one child
// process, or each in a child of its own for a marked suite; failures of
// every kind told and failing the run, and each case held to its time limit.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"

namespace {

// The probes' cases act only when the tests below run them, with this
// variable naming a folder for what they leave; otherwise they skip.
constexpr const char* kProbe = "TOVARAN_TEST_MAIN_PROBE";

// Cases run in this process so far.
int casesRunHere = 0;

int* volatile leaked = nullptr;

const char* probeFolder() { return std::getenv(kProbe); }

#define TOVARAN_PROBE_ONLY() \
    if (!probeFolder()) GTEST_SKIP() << "run by TestMainTest only"

TOVARAN_EACH_CASE_APART(TestMainApartProbe);

#define TOVARAN_APART_PROBE() \
    TOVARAN_PROBE_ONLY();     \
    EXPECT_EQ(++casesRunHere, 1) << "another case ran in this process first"

TEST(TestMainApartProbe, Passes) { TOVARAN_APART_PROBE(); }

TEST(TestMainApartProbe, Fails) {
    TOVARAN_APART_PROBE();
    ADD_FAILURE() << "the probe's failing case";
}

TEST(TestMainApartProbe, Crashes) {
    TOVARAN_APART_PROBE();
    std::abort();
}

TEST(TestMainApartProbe, Leaks) {
    TOVARAN_APART_PROBE();
    // Reachable from nothing once the case returns.
    leaked = new int[4];
    leaked = nullptr;
}

TEST(TestMainApartProbe, Hangs) {
    TOVARAN_APART_PROBE();
    // A process of its own below the case, which must go with it.
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) ::pause();
    }
    std::ofstream(std::filesystem::path(probeFolder()) / "child") << child;
    for (;;) ::pause();
}

TEST(TestMainApartProbe, PassesAfterTheOthers) { TOVARAN_APART_PROBE(); }

TEST(TestMainSharedProbe, First) {
    TOVARAN_PROBE_ONLY();
    EXPECT_EQ(++casesRunHere, 1);
}

TEST(TestMainSharedProbe, SecondInTheSameProcess) {
    TOVARAN_PROBE_ONLY();
    EXPECT_EQ(++casesRunHere, 2);
}

TEST(TestMainSharedProbe, Hangs) {
    TOVARAN_PROBE_ONLY();
    for (;;) ::pause();
}

#undef TOVARAN_APART_PROBE
#undef TOVARAN_PROBE_ONLY

// Whether the process has ended (gone, or ended and not yet reaped).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

testsupport::ProcessResult runProbe(const std::string& suite, const std::filesystem::path& folder) {
    EXPECT_EQ(::setenv(kProbe, folder.c_str(), 1), 0);
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto run = testsupport::runProcess({self, "--suite=" + suite, "--case-timeout=5"});
    ::unsetenv(kProbe);
    EXPECT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    return run;
}

void expectLines(const std::string& out, const std::vector<std::string>& lines) {
    // Each is the start of a line.
    for (const std::string& line : lines) EXPECT_NE(out.find("\n" + line), std::string::npos) << line << "\n" << out;
}

TEST(TestMainTest, AMarkedSuitesCasesRunApartAndEveryKindOfFailureIsTold) {
    testsupport::TempDir folder;
    const auto run = runProbe("TestMainApartProbe", folder.path());
    expectLines(run.out, {"[       OK ] TestMainApartProbe.Passes (", "[       OK ] TestMainApartProbe.PassesAfterTheOthers (",
                          "[ DIED     ] TestMainApartProbe.Crashes: killed by signal Aborted",
                          "[ TIMEOUT  ] TestMainApartProbe.Hangs was still running after 5 s and was killed",
                          "[==========] TestMainApartProbe: 6 cases, each in a process of its own; failed:",
                          "  TestMainApartProbe.Fails (exit status 1)", "  TestMainApartProbe.Crashes (killed by signal Aborted)",
                          "  TestMainApartProbe.Hangs (still running after 5 s)"});
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    EXPECT_NE(run.out.find("  TestMainApartProbe.Leaks (exit status "), std::string::npos) << run.out;
#endif
#endif
    pid_t child = 0;
    std::ifstream(folder.path() / "child") >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ended(child)) << "the hanging case's own child still runs";
    if (!ended(child)) ::kill(child, SIGKILL);
}

TEST(TestMainTest, ASuitesCasesShareAProcessAndEachHasItsOwnTimeLimit) {
    testsupport::TempDir folder;
    const auto run = runProbe("TestMainSharedProbe", folder.path());
    expectLines(run.out, {"[       OK ] TestMainSharedProbe.SecondInTheSameProcess (",
                          "[ TIMEOUT  ] TestMainSharedProbe.Hangs was still running after 5 s and was killed",
                          "[==========] TestMainSharedProbe: 3 cases in one process; failed:",
                          "  TestMainSharedProbe.Hangs (still running after 5 s)"});
}

TEST(TestMainTest, ASuiteThatIsNotThereAndABadTimeLimitAreErrors) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Row {
        std::vector<std::string> arguments;
        std::string error;
    };
    for (const Row& row : {Row{{"--suite=NoSuchSuite"}, "no test suite named 'NoSuchSuite' in this program"},
                           Row{{"--suite=TestMainSharedProbe", "--case-timeout=0"},
                               "--case-timeout takes a whole number of seconds above 0, not '--case-timeout=0'"}}) {
        std::vector<std::string> argv{self};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const auto run = testsupport::runProcess(argv);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
    }
}

}  // namespace
