// The test programs' main run with --suite: a suite's cases in one child
// process, or each in a child of its own for a marked suite; failures of
// every kind told and failing the run, each case held to its time limit, the
// cases after one that ended its process run in a fresh one, a case that
// never ran named, and skipped cases counted with their reasons. Under
// --gtest_repeat a failure in any round stays; --gtest_filter picks among the
// suite's cases; what a case leaves running is killed and the case named; a
// failed set-up fails the cases it kept from running; and a fault the main
// cannot pin on a case is told without blaming one that passed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"

namespace {

// The probes below exist only in a run of this program that the tests below
// start, with this variable naming a folder for what they leave.
constexpr const char* kProbe = "TOVARAN_TEST_MAIN_PROBE";
// Set as well: a global environment whose set-up fails.
constexpr const char* kFailingGlobalSetUp = "TOVARAN_TEST_MAIN_PROBE_FAILING_GLOBAL_SET_UP";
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

// A suite whose set-up fails.
class SetUpFailsProbe : public Probe {
public:
    using Probe::Probe;
    static void SetUpTestSuite() { FAIL() << "the probe's set-up failure"; }
};

// A suite whose tear-down never returns.
class TearDownHangsProbe : public Probe {
public:
    using Probe::Probe;
    static void TearDownTestSuite() {
        for (;;) ::pause();
    }
};

class FailingEnvironment : public testing::Environment {
public:
    void SetUp() override { FAIL() << "the probe's global set-up failure"; }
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
// Runs `then` the nth time the case runs in its process (--gtest_repeat).
std::function<void()> onItsRun(int n, std::function<void()> then) {
    auto runs = std::make_shared<int>(0);
    return [n, then, runs] {
        if (++*runs == n) then();
    };
}

// A line in the probe folder's file for each run.
std::function<void()> countsItsRuns(const char* file) {
    return [file] { std::ofstream(std::filesystem::path(probeFolder()) / file, std::ios::app) << "ran\n"; };
}

// Forks a process that waits for ever, and returns; its id goes to the
// file. With `orphan`, the process is a grandchild whose parent has ended.
std::function<void()> leavesAProcess(const char* file, bool orphan) {
    return [file, orphan] {
        const pid_t child = ::fork();
        if (child == 0) {
            if (orphan && ::fork() != 0) ::_exit(0);
            std::ofstream(std::filesystem::path(probeFolder()) / file) << ::getpid();
            for (;;) ::pause();
        }
        if (orphan) ::waitpid(child, nullptr, 0);
        // Its id is written before the case ends.
        ASSERT_TRUE(testsupport::runUntil([file] {
            pid_t pid = 0;
            std::ifstream(std::filesystem::path(probeFolder()) / file) >> pid;
            return pid > 0;
        }));
    };
}

// A thread that calls exit(0) once the next case lets it, after the case
// that started it passed.
std::atomic<bool> exiterWaits{false};
std::atomic<bool> exiterGo{false};
const std::function<void()> kStartsALateExit = [] {
    std::thread([] {
        exiterWaits = true;
        exiterWaits.notify_all();
        exiterGo.wait(false);
        std::exit(0);
    }).detach();
    exiterWaits.wait(false);
};
// In the process of that thread, lets it exit and waits; elsewhere passes.
const std::function<void()> kRunsWhileALateExit = [] {
    if (!exiterWaits) return;
    exiterGo = true;
    exiterGo.notify_all();
    for (;;) ::pause();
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
TOVARAN_EACH_CASE_APART(TestMainApartTearDownHangsProbe);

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
    // Two rounds in one process, until the abort.
    probe("TestMainRepeatProbe", "FailsInRoundOne", onItsRun(1, kFails));
    probe("TestMainRepeatProbe", "AbortsInRoundTwo", onItsRun(2, kAborts));
    probe("TestMainRepeatProbe", "RunsEveryRound", countsItsRuns("runs"));
    probe("TestMainLeftoverProbe", "LeavesAChild", leavesAProcess("child", false));
    probe("TestMainLeftoverProbe", "LeavesAnOrphan", leavesAProcess("orphan", true));
    probe("TestMainLeftoverProbe", "Passes", [] {});
    probe<SetUpFailsProbe>("TestMainSetUpFailsProbe", "One", [] {});
    probe<SetUpFailsProbe>("TestMainSetUpFailsProbe", "Two", [] {});
    probe("TestMainGlobalSetUpProbe", "One", [] {});
    probe("TestMainGlobalSetUpProbe", "Two", [] {});
    if (std::getenv(kFailingGlobalSetUp)) testing::AddGlobalTestEnvironment(new FailingEnvironment);
    probe("TestMainFilterProbe", "Kept", [] {});
    probe("TestMainFilterProbe", "AlsoKept", [] {});
    probe("TestMainFilterProbe", "Dropped", kFails);
    probe("TestMainLateExitProbe", "StartsALateExit", kStartsALateExit);
    probe("TestMainLateExitProbe", "RunsWhileTheThreadExits", kRunsWhileALateExit);
    probe<TearDownHangsProbe>("TestMainTearDownHangsProbe", "One", [] {});
    probe<TearDownHangsProbe>("TestMainTearDownHangsProbe", "Two", [] {});
    probe<TearDownHangsProbe>("TestMainApartTearDownHangsProbe", "One", [] {});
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

// Runs this program on a probe suite, in its registration order, once (the
// arguments may say otherwise), with the variable set to 1. Each case, and a
// process's end, has 20 s: the hang probes wait that out, and a probe's leak
// check (symbolizing its report) took over 5 s on a busy machine.
testsupport::ProcessResult runProbe(const std::string& suite, const std::filesystem::path& folder, int exitCode,
                                    const std::string& skippedFile = "", const std::vector<std::string>& arguments = {},
                                    const char* variable = nullptr) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(::setenv(kProbe, folder.c_str(), 1), 0);
    EXPECT_EQ(::setenv("TOVARAN_SKIPPED_FILE", skippedFile.c_str(), 1), 0);
    if (variable) EXPECT_EQ(::setenv(variable, "1", 1), 0);
    std::vector<std::string> argv{self,           "--suite=" + suite,  "--case-timeout=20",
                                  "--gtest_shuffle=0", "--gtest_repeat=1", "--gtest_filter=*"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto run = testsupport::runProcess(argv);
    ::unsetenv(kProbe);
    ::unsetenv("TOVARAN_SKIPPED_FILE");
    if (variable) ::unsetenv(variable);
    EXPECT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_EQ(run.exitCode, exitCode) << run.out << run.err;
    return run;
}

void expectLines(const std::string& out, const std::vector<std::string>& lines) {
    // Each is the start of a line.
    for (const std::string& line : lines) EXPECT_NE(out.find("\n" + line), std::string::npos) << line << "\n" << out;
}

// The lines that follow the summary line and name a failure.
std::vector<std::string> failureLines(const std::string& out) {
    std::vector<std::string> lines;
    const auto summary = out.rfind("\n[==========] ");
    if (summary == std::string::npos) return lines;
    std::istringstream rest(out.substr(summary + 1));
    std::string line;
    std::getline(rest, line);
    while (std::getline(rest, line))
        if (line.rfind("  ", 0) == 0 && line.rfind("  skipped ", 0) != 0) lines.push_back(line);
    return lines;
}

void expectNotAmongTheFailures(const std::string& out, const std::vector<std::string>& cases) {
    for (const std::string& line : failureLines(out))
        for (const std::string& name : cases) EXPECT_EQ(line.find(name), std::string::npos) << line << "\n" << out;
}

void expectHungChildGone(const std::filesystem::path& folder, const char* file = "child") {
    pid_t child = 0;
    std::ifstream(folder / file) >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ended(child)) << "the case's own child still runs";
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
                          "[ TIMEOUT  ] TestMainApartProbe.Hangs was still running after 20 s and was killed",
                          std::string("[==========] TestMainApartProbe: 8 cases each in a process of its own, failed: ") +
                              (kLeaksFail ? "2 passed, 1 skipped, 5 failed:" : "3 passed, 1 skipped, 4 failed:"),
                          "  TestMainApartProbe.Fails (failed)",
                          "  TestMainApartProbe.Crashes (its process ended under way: killed by signal Aborted)",
                          "  TestMainApartProbe.ExitsZeroUnderWay (its process ended under way: exit status 0)",
                          "  TestMainApartProbe.Hangs (still running after 20 s)", skippedLine("TestMainApartProbe")});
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
                          "[ TIMEOUT  ] TestMainSharedProbe.Hangs was still running after 20 s and was killed",
                          "[       OK ] TestMainSharedProbe.FirstAfterTheHang (",
                          "[==========] TestMainSharedProbe: 9 cases in 4 processes, failed: 5 passed, 1 skipped, "
                          "3 failed:",
                          "  TestMainSharedProbe.Aborts (its process ended under way: killed by signal Aborted)",
                          "  TestMainSharedProbe.ExitsZeroUnderWay (its process ended under way: exit status 0)",
                          "  TestMainSharedProbe.Hangs (still running after 20 s)", skippedLine("TestMainSharedProbe")});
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
                          "  TestMainNeverRunsProbe's SetUpTestSuite (killed by signal Aborted)"});
}

TEST(TestMainTest, UnderRepeatAFailureInAnyRoundStaysAndTheRoundGoesOnAfterADeath) {
    testsupport::TempDir folder;
    const auto run = runProbe("TestMainRepeatProbe", folder.path(), 1, "", {"--gtest_repeat=2"});
    expectLines(run.out, {"[ DIED     ] TestMainRepeatProbe.AbortsInRoundTwo: killed by signal Aborted while the case ran",
                          "[==========] TestMainRepeatProbe: 3 cases, 2 rounds, in 2 processes, failed: 1 passed, "
                          "2 failed:",
                          "  TestMainRepeatProbe.FailsInRoundOne (failed in round 1 of 2)",
                          "  TestMainRepeatProbe.AbortsInRoundTwo (its process ended under way: killed by signal "
                          "Aborted in round 2 of 2)"});
    // Round 2 went on in a fresh process after the abort.
    std::ostringstream runs;
    runs << std::ifstream(folder.path() / "runs").rdbuf();
    EXPECT_EQ(runs.str(), "ran\nran\n");
}

TEST(TestMainTest, WhatACaseLeavesRunningIsKilledAndTheCaseNamed) {
    testsupport::TempDir folder;
    // Without the kill the run would last as long as its output stays open.
    const auto run = runProbe("TestMainLeftoverProbe", folder.path(), 1);
    expectLines(run.out, {"[ LEFT     ] process ",
                          "[==========] TestMainLeftoverProbe: 3 cases in one process, failed: 1 passed, 2 failed:",
                          "  TestMainLeftoverProbe.LeavesAChild (failed: left process ",
                          "  TestMainLeftoverProbe.LeavesAnOrphan (failed: left process "});
    EXPECT_NE(run.out.find(", started by TestMainLeftoverProbe.LeavesAChild, was still running when its process "
                           "ended, and was killed"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(", started by TestMainLeftoverProbe.LeavesAnOrphan, was still running"), std::string::npos)
        << run.out;
    expectHungChildGone(folder.path(), "child");
    expectHungChildGone(folder.path(), "orphan");
}

TEST(TestMainTest, AFailedSetUpFailsTheCasesItKeptFromRunningAndIsNamed) {
    struct Row {
        const char* suite;
        const char* variable;
        std::string cause, failure;
    };
    for (const Row& row : {Row{"TestMainSetUpFailsProbe", nullptr, "TestMainSetUpFailsProbe's SetUpTestSuite failed",
                               "the probe's set-up failure"},
                           Row{"TestMainGlobalSetUpProbe", kFailingGlobalSetUp,
                               "the global environments' set-up failed", "the probe's global set-up failure"}}) {
        SCOPED_TRACE(row.suite);
        testsupport::TempDir folder;
        const auto skippedFile = folder.path() / "skipped";
        const auto run = runProbe(row.suite, folder.path(), 1, skippedFile.string(), {}, row.variable);
        const std::string suite = row.suite;
        expectLines(run.out, {"[==========] " + suite +
                                  ": 2 cases in one process, failed: 0 passed, 2 failed, 1 failure outside the cases:",
                              "  " + suite + ".One (failed: " + row.cause + ")",
                              "  " + suite + ".Two (failed: " + row.cause + ")", "  " + row.cause + ": "});
        EXPECT_NE(run.out.find(row.failure), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("  skipped "), std::string::npos) << run.out;
        EXPECT_FALSE(std::filesystem::exists(skippedFile));
    }
}

TEST(TestMainTest, AFilterPicksAmongTheSuitesCases) {
    for (const std::string filter : {"TestMainFilterProbe.*Kept", "-*.Dropped", "*Kept:*.Nothing"}) {
        SCOPED_TRACE(filter);
        testsupport::TempDir folder;
        const auto run = runProbe("TestMainFilterProbe", folder.path(), 0, "", {"--gtest_filter=" + filter});
        expectLines(run.out, {"[==========] TestMainFilterProbe: 2 of its 3 cases (by --gtest_filter) in one process, "
                              "passed"});
        EXPECT_EQ(run.out.find("TestMainFilterProbe.Dropped"), std::string::npos) << run.out;
    }
    testsupport::TempDir folder;
    const auto run = runProbe("TestMainFilterProbe", folder.path(), 2, "", {"--gtest_filter=*.Nothing"});
    EXPECT_NE(run.err.find("no case of the test suite 'TestMainFilterProbe' matches the filter '*.Nothing'"),
              std::string::npos)
        << run.err;
}

TEST(TestMainTest, AnotherThreadsLateExitIsNotBlamedOnTheCaseUnderWay) {
    testsupport::TempDir folder;
    const auto run = runProbe("TestMainLateExitProbe", folder.path(), 1);
    expectLines(run.out, {"[ DIED     ] the process of TestMainLateExitProbe's cases: exit status 0, by exit() from a "
                          "thread other than the cases' while TestMainLateExitProbe.RunsWhileTheThreadExits ran;",
                          "[       OK ] TestMainLateExitProbe.RunsWhileTheThreadExits (",
                          "[==========] TestMainLateExitProbe: 2 cases in 2 processes, failed: 2 passed, 1 process "
                          "fault:",
                          "  the process of TestMainLateExitProbe's cases (exit status 0, by exit() from a thread other "
                          "than the cases', while a case ran; which case started that thread is not known)"});
    expectNotAmongTheFailures(run.out,
                              {"TestMainLateExitProbe.StartsALateExit", "TestMainLateExitProbe.RunsWhileTheThreadExits"});
}

TEST(TestMainTest, AHangInTearDownTestSuiteIsNamedAndNoCaseThatPassed) {
    struct Row {
        std::string suite, summary;
    };
    for (const Row& row : {Row{"TestMainTearDownHangsProbe", "2 cases in one process, failed: 2 passed, 1 process fault:"},
                           Row{"TestMainApartTearDownHangsProbe",
                               "1 cases each in a process of its own, failed: 1 passed, 1 process fault:"}}) {
        SCOPED_TRACE(row.suite);
        testsupport::TempDir folder;
        const auto run = runProbe(row.suite, folder.path(), 1);
        expectLines(run.out, {"[ TIMEOUT  ] " + row.suite + "'s TearDownTestSuite was still running after 20 s and was "
                              "killed",
                              "[==========] " + row.suite + ": " + row.summary,
                              "  " + row.suite + "'s TearDownTestSuite (still running after 20 s, killed)"});
        expectNotAmongTheFailures(run.out, {row.suite + ".One", row.suite + ".Two"});
    }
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
