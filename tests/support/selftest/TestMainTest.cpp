// The test programs' main run with --suite: a suite's cases in one child
// process, or each in a child of its own for a marked suite; failures of
// every kind told and failing the run, each case held to its time limit, the
// cases after one that ended its process run in a fresh one, a case that
// never ran named, and skipped cases counted with their reasons.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"

namespace {

// The probes below exist only in a run of this program that the tests below
// start, with this variable naming a folder for what they leave.
constexpr const char* kProbe = "TOVARAN_TEST_MAIN_PROBE";
constexpr const char* kSkipReason = "the probe's reason to skip";

// Cases run in this process so far.
int casesRunHere = 0;

int* volatile leaked = nullptr;

// Whether a leak fails a process (the leak check runs at its end).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVARAN_PROBE_LEAKS_FAIL
#endif
#endif
#if defined(TOVARAN_PROBE_LEAKS_FAIL)
constexpr bool kLeaksFail = true;
#else
constexpr bool kLeaksFail = false;
#endif

const char* probeFolder() { return std::getenv(kProbe); }

// A case whose body is a function, so that the probes are registered only
// in the probe runs (and never appear, skipped or not, in a whole run).
class Probe : public testing::Test {
public:
    explicit Probe(std::function<void()> body) : body_(std::move(body)) {}
    void TestBody() override { body_(); }

private:
    std::function<void()> body_;
};

// A suite whose child ends before its first case.
class NeverRunsProbe : public Probe {
public:
    using Probe::Probe;
    static void SetUpTestSuite() { std::abort(); }
};

template <class Fixture = Probe>
void probe(const char* suite, const char* name, std::function<void()> body) {
    testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> Fixture* { return new Fixture(body); });
}

// Expects the case to be the nth run in its process.
std::function<void()> nth(int n) {
    return [n] { EXPECT_EQ(++casesRunHere, n) << "not the case's place in its process"; };
}

// A case that runs one more thing after checking it is the nth.
std::function<void()> nthThen(int n, std::function<void()> then) {
    return [n, then] {
        nth(n)();
        then();
    };
}

const std::function<void()> kFails = [] { ADD_FAILURE() << "the probe's failing case"; };
const std::function<void()> kAborts = [] { std::abort(); };
const std::function<void()> kExitsZero = [] { std::exit(0); };
const std::function<void()> kSkips = [] { GTEST_SKIP() << kSkipReason; };
const std::function<void()> kLeaks = [] {
    // Reachable from nothing once the case returns.
    leaked = new int[4];
    leaked = nullptr;
};
const std::function<void()> kHangs = [] {
    // A process of its own below the case, which must go with it.
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) ::pause();
    }
    std::ofstream(std::filesystem::path(probeFolder()) / "child") << child;
    for (;;) ::pause();
};

TOVARAN_EACH_CASE_APART(TestMainApartProbe);

[[maybe_unused]] const bool probesRegistered = [] {
    if (!probeFolder()) return false;
    // Each first in a process of its own.
    for (const auto& [name, body] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"Passes", nth(1)},
             {"Fails", nthThen(1, kFails)},
             {"Crashes", nthThen(1, kAborts)},
             {"Leaks", nthThen(1, kLeaks)},
             {"ExitsZeroUnderWay", nthThen(1, kExitsZero)},
             {"Skips", nthThen(1, kSkips)},
             {"Hangs", nthThen(1, kHangs)},
             {"PassesAfterTheOthers", nth(1)}})
        probe("TestMainApartProbe", name, body);
    // One process until a case ends it; the next case starts a fresh one.
    for (const auto& [name, body] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"First", nth(1)},
             {"SecondInTheSameProcess", nth(2)},
             {"Aborts", nthThen(3, kAborts)},
             {"FirstAfterTheAbort", nth(1)},
             {"ExitsZeroUnderWay", nthThen(2, kExitsZero)},
             {"FirstAfterTheExit", nth(1)},
             {"Skips", nthThen(2, kSkips)},
             {"Hangs", nthThen(3, kHangs)},
             {"FirstAfterTheHang", nth(1)}})
        probe("TestMainSharedProbe", name, body);
    probe("TestMainSkipProbe", "Passes", nth(1));
    probe("TestMainSkipProbe", "Skips", kSkips);
    probe<NeverRunsProbe>("TestMainNeverRunsProbe", "One", nth(1));
    probe<NeverRunsProbe>("TestMainNeverRunsProbe", "Two", nth(2));
    return true;
}();

// Whether the process has ended (gone, or ended and not yet reaped).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// Runs this program on a probe suite, in its registration order.
testsupport::ProcessResult runProbe(const std::string& suite, const std::filesystem::path& folder, int exitCode,
                                    const std::string& skippedFile = "") {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(::setenv(kProbe, folder.c_str(), 1), 0);
    EXPECT_EQ(::setenv("TOVARAN_SKIPPED_FILE", skippedFile.c_str(), 1), 0);
    auto run = testsupport::runProcess({self, "--suite=" + suite, "--case-timeout=5", "--gtest_shuffle=0"});
    ::unsetenv(kProbe);
    ::unsetenv("TOVARAN_SKIPPED_FILE");
    EXPECT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.exitCode, exitCode) << run.out << run.err;
    return run;
}

void expectLines(const std::string& out, const std::vector<std::string>& lines) {
    // Each is the start of a line.
    for (const std::string& line : lines) EXPECT_NE(out.find("\n" + line), std::string::npos) << line << "\n" << out;
}

void expectHungChildGone(const std::filesystem::path& folder) {
    pid_t child = 0;
    std::ifstream(folder / "child") >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ended(child)) << "the hanging case's own child still runs";
    if (!ended(child)) ::kill(child, SIGKILL);
}

std::string skippedLine(const std::string& suite) {
    return "  skipped " + suite + ".Skips: " + kSkipReason;
}

TEST(TestMainTest, AMarkedSuitesCasesRunApartAndEveryKindOfFailureIsTold) {
    testsupport::TempDir folder;
    const auto run = runProbe("TestMainApartProbe", folder.path(), 1);
    expectLines(run.out, {"[       OK ] TestMainApartProbe.Passes (", "[       OK ] TestMainApartProbe.PassesAfterTheOthers (",
                          "[ DIED     ] TestMainApartProbe.Crashes: killed by signal Aborted while the case ran",
                          "[ DIED     ] TestMainApartProbe.ExitsZeroUnderWay: exit status 0 while the case ran",
                          "[ TIMEOUT  ] TestMainApartProbe.Hangs was still running after 5 s and was killed",
                          std::string("[==========] TestMainApartProbe: 8 cases each in a process of its own, failed: ") +
                              (kLeaksFail ? "2 passed, 1 skipped, 5 failed:" : "3 passed, 1 skipped, 4 failed:"),
                          "  TestMainApartProbe.Fails (failed)",
                          "  TestMainApartProbe.Crashes (its process ended under way: killed by signal Aborted)",
                          "  TestMainApartProbe.ExitsZeroUnderWay (its process ended under way: exit status 0)",
                          "  TestMainApartProbe.Hangs (still running after 5 s)", skippedLine("TestMainApartProbe")});
    if (kLeaksFail)
        EXPECT_NE(run.out.find("  TestMainApartProbe.Leaks (failed: its process ended with exit status "),
                  std::string::npos)
            << run.out;
    expectHungChildGone(folder.path());
}

TEST(TestMainTest, ASharedSuitesCasesGoOnInAFreshProcessAfterOneThatEndsItsOwn) {
    testsupport::TempDir folder;
    const auto run = runProbe("TestMainSharedProbe", folder.path(), 1);
    expectLines(run.out, {"[       OK ] TestMainSharedProbe.SecondInTheSameProcess (",
                          "[ DIED     ] TestMainSharedProbe.Aborts: killed by signal Aborted while the case ran",
                          "[       OK ] TestMainSharedProbe.FirstAfterTheAbort (",
                          "[ DIED     ] TestMainSharedProbe.ExitsZeroUnderWay: exit status 0 while the case ran",
                          "[       OK ] TestMainSharedProbe.FirstAfterTheExit (",
                          "[ TIMEOUT  ] TestMainSharedProbe.Hangs was still running after 5 s and was killed",
                          "[       OK ] TestMainSharedProbe.FirstAfterTheHang (",
                          "[==========] TestMainSharedProbe: 9 cases in 4 processes, failed: 5 passed, 1 skipped, "
                          "3 failed:",
                          "  TestMainSharedProbe.Aborts (its process ended under way: killed by signal Aborted)",
                          "  TestMainSharedProbe.ExitsZeroUnderWay (its process ended under way: exit status 0)",
                          "  TestMainSharedProbe.Hangs (still running after 5 s)", skippedLine("TestMainSharedProbe")});
    expectHungChildGone(folder.path());
}

TEST(TestMainTest, ASuiteWithASkippedCasePassesAndCountsItsSkips) {
    testsupport::TempDir folder;
    const auto skippedFile = folder.path() / "skipped";
    std::ofstream(skippedFile) << "an earlier suite's skip\n";
    const auto run = runProbe("TestMainSkipProbe", folder.path(), 0, skippedFile.string());
    expectLines(run.out, {"[==========] TestMainSkipProbe: 2 cases in one process, passed, 1 skipped:",
                          skippedLine("TestMainSkipProbe")});
    std::ostringstream listed;
    listed << std::ifstream(skippedFile).rdbuf();
    EXPECT_EQ(listed.str(), std::string("an earlier suite's skip\nTestMainSkipProbe.Skips: ") + kSkipReason + "\n");
}

TEST(TestMainTest, CasesThatNeverRanAreNamed) {
    testsupport::TempDir folder;
    const auto run = runProbe("TestMainNeverRunsProbe", folder.path(), 1);
    expectLines(run.out, {"[==========] TestMainNeverRunsProbe: 2 cases in one process, failed: 0 passed, 2 never ran, "
                          "1 process fault:",
                          "  TestMainNeverRunsProbe.One (never ran)", "  TestMainNeverRunsProbe.Two (never ran)",
                          "  the process of TestMainNeverRunsProbe's cases (killed by signal Aborted before its first "
                          "case)"});
}

TEST(TestMainTest, ASuiteThatIsNotThereAndABadTimeLimitAreErrors) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Row {
        std::vector<std::string> arguments;
        std::string error;
    };
    for (const Row& row : {Row{{"--suite=NoSuchSuite"}, "no test suite named 'NoSuchSuite' in this program"},
                           Row{{"--suite=TestMainTest", "--case-timeout=0"},
                               "--case-timeout takes a whole number of seconds above 0, not '--case-timeout=0'"}}) {
        std::vector<std::string> argv{self};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const auto run = testsupport::runProcess(argv);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
    }
}

}  // namespace
