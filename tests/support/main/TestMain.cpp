// The test programs' main. With GoogleTest's own arguments alone it runs the
// cases as GoogleTest's main does, in this process.
//
// --suite=SUITE runs the cases of the test suite SUITE (its whole name,
// "Prefix/Suite/0" for an instantiated one) in child processes forked from
// this one after the program has loaded and registered its cases and before
// any case ran: one after another in one child, or, for a suite marked with
// TOVARAN_EACH_CASE_APART (tests/support/TestSupport.h), each in a child of
// its own, which starts from the state a fresh start of the program would
// give it. A sanitized program's start and end (the loader, the sanitizers'
// set-up, the leak check over the whole heap) and the first use of what the
// cases share cost more processor time than most cases do, so the suites
// share them where they can. A child ends as the program would (its exit
// handlers and the leak check run). GoogleTest's own flags still hold in the
// children: GTEST_SHUFFLE and GTEST_RANDOM_SEED (or --gtest_shuffle and
// --gtest_random_seed) run a suite's cases in a shuffled order;
// --gtest_filter (or GTEST_FILTER) runs those of the suite's cases that it
// matches; --gtest_repeat=N (or GTEST_REPEAT) runs a shared suite's cases N
// rounds in one child, as GoogleTest would, and each round of a marked
// suite's cases in fresh children.
//
// --case-timeout=SECONDS (60 by default) bounds each case: a child tells
// this process as each case starts and ends (and where it is between cases:
// a set-up, a tear-down, its end), and one whose case runs past the limit is
// killed with whatever it started. When a child ends before its cases all
// ran (a case crashed, hung or ended the process, whatever its exit status),
// the cases not yet started in that round go on in a fresh child, and the
// later rounds after them. This process is the subreaper of what its
// children start (PR_SET_CHILD_SUBREAPER): whatever a child leaves running
// is killed once the child has ended, and named with the case (or set-up)
// that started it. The program fails, naming each case and how, when a case
// failed in any round, ended its process, ran out of time or left a process
// running, when a listed case never ran, when a suite's or the global
// environments' set-up or tear-down failed (the cases a failed set-up kept
// from running fail with it), and when a child ended otherwise than cleanly
// after its cases (the leak check, say), naming where it was. A process
// ended by exit() from a thread other than the cases', after some of its
// cases had passed, is not blamed on the case under way (that thread's case
// is not known): the fault is told, and that case runs again in a fresh
// child. The summary line counts the skipped cases and lists them with
// their reasons, which are also appended to the file TOVARAN_SKIPPED_FILE
// names, if any. The program ends with status 2 when no suite has that name,
// when --gtest_filter leaves none of its cases, when --gtest_repeat is below
// 1, and when it runs threads of its own before the first fork (a forked
// child would miss them). CTest runs each suite of the test programs so
// (cmake/TestEntries.cmake).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

constexpr std::string_view kSuite = "--suite=";
constexpr std::string_view kCaseTimeout = "--case-timeout=";

// The processes whose parent is pid (ended ones not yet reaped among them):
// from the kernel's list of each of its threads' children, or, where the
// kernel keeps none, from every process's parent in /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
        bool listed = false;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream file(tasks + "/" + entry->d_name + "/children");
            if (!file) continue;
            listed = true;
            for (long child = 0; file >> child;) children.push_back(static_cast<pid_t>(child));
        }
        ::closedir(dir);
        if (listed) return children;
    }
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (id <= 0 || *end != '\0') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == pid) children.push_back(static_cast<pid_t>(id));
    }
    ::closedir(proc);
    return children;
}

// Kills pid and every process below it: each is stopped before its children
// are looked up, so none starts another meanwhile.
void killTree(pid_t pid) {
    ::kill(pid, SIGSTOP);
    for (pid_t child : childrenOf(pid)) killTree(child);
    ::kill(pid, SIGKILL);
}

// Whether the process has ended or is ending: a zombie, one whose exit has
// begun, or one a SIGKILL waits for.
bool ending(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return true;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, tty = 0, ttyGroup = 0;
    unsigned long flags = 0;
    rest >> state >> parent >> group >> session >> tty >> ttyGroup >> flags;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    if (state == "Z" || state == "X" || (flags & kExiting) != 0) return true;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string field; std::getline(status, field);) {
        if (field.rfind("SigPnd:", 0) != 0 && field.rfind("ShdPnd:", 0) != 0) continue;
        const unsigned long long pending = std::strtoull(field.c_str() + 7, nullptr, 16);
        if (pending & (1ULL << (SIGKILL - 1))) return true;
    }
    return false;
}

// The process's name, as the kernel keeps it.
std::string nameOfProcess(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "?" : name;
}

// How many threads this process runs.
std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

std::string describe(int status) {
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + ::strsignal(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// What a line in the pipe may hold of a message: a line below PIPE_BUF
// arrives whole.
constexpr std::size_t kMessageBytes = 1024;

// A message on one line, cut to kMessageBytes.
std::string oneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    if (text.size() > kMessageBytes) text.resize(kMessageBytes);
    return text;
}

// Whether the name matches the pattern, '*' standing for any run of
// characters and '?' for one.
bool globMatches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Whether GoogleTest's filter ("POSITIVE[-NEGATIVE]", each ':'-separated
// patterns, an empty positive part matching all) takes the case "Suite.Case".
bool filterMatches(const std::string& filter, const std::string& name) {
    const auto dash = filter.find('-');
    const std::string positive = filter.substr(0, dash);
    const std::string negative = dash == std::string::npos ? "" : filter.substr(dash + 1);
    auto any = [&](const std::string& patterns) {
        for (std::size_t start = 0;;) {
            const auto colon = patterns.find(':', start);
            if (globMatches(std::string_view(patterns).substr(start, colon - start), name)) return true;
            if (colon == std::string::npos) return false;
            start = colon + 1;
        }
    };
    return (positive.empty() || any(positive)) && (negative.empty() || !any(negative));
}

// The forked child's end of the pipe, and the child's own process id.
int tellerFd = -1;
pid_t tellerPid = 0;

// Writes a line to the parent; nothing from another process (a case's own
// fork inherits the descriptor and the listeners).
void tellParent(std::string line) {
    if (tellerFd < 0 || ::getpid() != tellerPid) return;
    line += '\n';
    while (::write(tellerFd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

// An exit handler of the forked child: tells whether exit() was called by
// the thread that runs the cases (the child's first) or another.
void tellExit() {
    if (::getpid() != tellerPid) return;
    tellParent(static_cast<pid_t>(::syscall(SYS_gettid)) == tellerPid ? "X1" : "X0");
}

// Tells the parent, through a pipe, a line for each step of the run:
//   R<n>                   round n (from 0) of --gtest_repeat starts
//   E, e                   the global environments' set-up starts, ends
//   S<suite>               the suite starts (its SetUpTestSuite follows)
//   +Suite.Case            a case starts
//   -P Suite.Case          it passed
//   -F Suite.Case<TAB>why  it failed (why: empty when the case said it)
//   -S Suite.Case<TAB>why  it skipped
//   T                      the suite ended (its TearDownTestSuite ran)
//   D, d                   the global environments' tear-down starts, ends
//   Q                      the run ended: exit handlers, the leak check follow
//   !where<TAB>message     a failure outside the cases (a set-up, a tear-down)
//   C<pid>                 a process this one started runs
//   X1, X0                 exit() was called by the cases' thread, another
class CaseTeller : public testing::EmptyTestEventListener {
public:
    void OnTestIterationStart(const testing::UnitTest&, int iteration) override {
        startedThisRound_ = 0;
        tellParent("R" + std::to_string(iteration));
    }
    void OnEnvironmentsSetUpStart(const testing::UnitTest&) override { tellParent("E"); }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit) override {
        const testing::TestResult& result = unit.ad_hoc_test_result();
        // GoogleTest skips every case after a fatal failure here.
        globalSetUpFatal_ = false;
        for (int i = unitParts_; i < result.total_part_count(); ++i)
            globalSetUpFatal_ = globalSetUpFatal_ || result.GetTestPartResult(i).fatally_failed();
        tellFailures(result, unitParts_, "the global environments' set-up");
        tellChildren();
        tellParent("e");
    }
    void OnTestSuiteStart(const testing::TestSuite& suite) override {
        suiteParts_ = 0;
        casesInSuite_ = 0;
        suiteSetUpFailed_ = false;
        tellParent(std::string("S") + suite.name());
    }
    void OnTestStart(const testing::TestInfo& info) override {
        if (const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite()) {
            const std::string name = suite->name();
            if (casesInSuite_ == 0) {
                // GoogleTest skips the suite's cases after any failure in its set-up.
                suiteSetUpFailed_ = suite->ad_hoc_test_result().Failed();
                tellFailures(suite->ad_hoc_test_result(), suiteParts_, name + "'s SetUpTestSuite");
            } else {
                tellFailures(suite->ad_hoc_test_result(), suiteParts_, name + "'s code between two of its cases");
            }
        }
        ++casesInSuite_;
        ++startedThisRound_;
        tellChildren();
        tellParent("+" + nameOf(info));
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        tellChildren();
        const testing::TestResult& result = *info.result();
        if (result.Skipped()) {
            // GoogleTest's own skip after a failed set-up is a failure here.
            if (suiteSetUpFailed_) {
                tellParent("-F " + nameOf(info) + "\t" + info.test_suite_name() + "'s SetUpTestSuite failed");
                return;
            }
            if (globalSetUpFatal_) {
                tellParent("-F " + nameOf(info) + "\tthe global environments' set-up failed");
                return;
            }
            std::string reason;
            for (int i = 0; i < result.total_part_count(); ++i)
                if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
            tellParent("-S " + nameOf(info) + "\t" + oneLine(reason));
        } else {
            tellParent((result.Failed() ? "-F " : "-P ") + nameOf(info) + "\t");
        }
    }
    void OnTestSuiteEnd(const testing::TestSuite& suite) override {
        tellFailures(suite.ad_hoc_test_result(), suiteParts_, std::string(suite.name()) + "'s TearDownTestSuite");
        tellChildren();
        tellParent("T");
    }
    void OnEnvironmentsTearDownStart(const testing::UnitTest&) override { tellParent("D"); }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit) override {
        tellFailures(unit.ad_hoc_test_result(), unitParts_, "the global environments' tear-down");
        tellChildren();
        tellParent("d");
    }
    void OnTestIterationEnd(const testing::UnitTest& unit, int) override {
        // A skip in the global set-up runs no case at all: each is told
        // skipped, with the set-up's reason.
        if (startedThisRound_ != 0) return;
        const testing::TestResult& result = unit.ad_hoc_test_result();
        std::optional<std::string> reason;
        for (int i = 0; i < result.total_part_count(); ++i)
            if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
        if (!reason) return;
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const testing::TestInfo& info = *suite.GetTestInfo(j);
                if (!info.should_run()) continue;
                tellParent("+" + nameOf(info));
                tellParent("-S " + nameOf(info) + "\tthe global environments' set-up skipped: " + oneLine(*reason));
            }
        }
    }
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        tellFailures(unit.ad_hoc_test_result(), unitParts_, "the program's code outside its cases");
        tellChildren();
        tellParent("Q");
    }

private:
    static std::string nameOf(const testing::TestInfo& info) {
        return std::string(info.test_suite_name()) + "." + info.name();
    }

    // Tells the first failure among the result's parts from `seen` on (and
    // how many more there are), as a failure of `where`.
    static void tellFailures(const testing::TestResult& result, int& seen, const std::string& where) {
        int failures = 0;
        std::string first;
        for (; seen < result.total_part_count(); ++seen) {
            const testing::TestPartResult& part = result.GetTestPartResult(seen);
            if (!part.failed()) continue;
            if (failures++ == 0)
                first = (part.file_name() ? std::string(part.file_name()) + ":" + std::to_string(part.line_number()) + ": "
                                          : std::string()) +
                        part.message();
        }
        if (failures == 0) return;
        if (failures > 1) first += " (and " + std::to_string(failures - 1) + " more)";
        tellParent("!" + where + "\t" + oneLine(first));
    }

    // Tells each process this one started that still runs and was not told.
    void tellChildren() {
        for (pid_t child : childrenOf(tellerPid))
            if (told_.insert(child).second) tellParent("C" + std::to_string(child));
    }

    int unitParts_ = 0;   // the parts of the program's own result told
    int suiteParts_ = 0;  // the parts of the suite's own result told
    int casesInSuite_ = 0;
    int startedThisRound_ = 0;
    bool suiteSetUpFailed_ = false;
    bool globalSetUpFatal_ = false;
    std::set<pid_t> told_;
};

// A listed case, as the children told it.
struct Case {
    // Its worst outcome over the rounds: a failure in one round stays.
    enum class State { NotRun, Passed, Skipped, Failed, Died, TimedOut };
    std::string name;
    State state = State::NotRun;
    std::string note;  // a skip's reason, or how the case failed
    int badRound = 0;  // the round it failed in
    int rounds = 0;    // the last round it started in

    bool bad() const { return state == State::Failed || state == State::Died || state == State::TimedOut; }
};

// Where a child is, between the steps it told.
enum class Phase {
    Start,           // before its first case
    GlobalSetUp,     // the global environments' set-up
    SuiteSetUp,      // the suite's SetUpTestSuite
    Case,            // a case
    BetweenCases,    // between two cases
    SuiteTearDown,   // the suite's TearDownTestSuite
    AfterCases,      // after the suite's cases, outside the environments
    GlobalTearDown,  // the global environments' tear-down
    End,             // exit handlers, the leak check
};

// The run of one suite's cases in forked children, and what came of each.
class SuiteRun {
public:
    SuiteRun(std::string suite, const std::vector<std::string>& names, long timeoutSeconds, int repeat, bool apart)
        : suite_(std::move(suite)), timeoutSeconds_(timeoutSeconds), repeat_(repeat), apart_(apart) {
        for (const std::string& name : names) cases_.push_back(Case{name, Case::State::NotRun, "", 0, 0});
    }

    // Each case in a child of its own, each round.
    void runApart() {
        for (int round = 1; round <= repeat_; ++round)
            for (const Case& c : cases_) runChild({c.name}, round, 1);
    }

    // The cases in one child, every round; when it ends before they all ran
    // (a case that crashed, hung or ended the process), the cases that round
    // had not started go on in a fresh one, and then the later rounds.
    void runTogether() {
        for (int round = 1; round <= repeat_;) {
            std::vector<std::string> names;
            for (const Case& c : cases_)
                if (c.rounds < round) names.push_back(c.name);
            const int before = startedSoFar();
            runChild(names, round, names.size() == cases_.size() ? repeat_ - round + 1 : 1);
            // A child that started none of them would start none again.
            if (startedSoFar() == before) break;
            round = 1 + std::min_element(cases_.begin(), cases_.end(), [](const Case& a, const Case& b) {
                            return a.rounds < b.rounds;
                        })->rounds;
        }
    }

    // Prints the summary (and appends the skipped cases to the file named by
    // TOVARAN_SKIPPED_FILE); the program's exit status.
    int report(std::size_t listed) const {
        std::size_t passed = 0, skipped = 0, failed = 0, notRun = 0, missed = 0;
        std::vector<std::string> failures, skips;
        for (const Case& c : cases_) {
            if (c.bad()) {
                ++failed;
                if (c.state == Case::State::Failed)
                    failures.push_back(c.name + " (failed" + inRound(c.badRound) + (c.note.empty() ? "" : ": " + c.note) +
                                       ")");
                else
                    failures.push_back(c.name + " (" + c.note + inRound(c.badRound) + ")");
            } else if (c.rounds == 0) {
                ++notRun;
                failures.push_back(c.name + " (never ran)");
            } else if (c.rounds < repeat_) {
                ++missed;
                failures.push_back(c.name + " (ran in " + std::to_string(c.rounds) + " of " + std::to_string(repeat_) +
                                   " rounds)");
            } else if (c.state == Case::State::Skipped) {
                ++skipped;
                skips.push_back(c.name + (c.note.empty() ? "" : ": " + c.note));
            } else {
                ++passed;
            }
        }
        for (const std::string& failure : outside_) failures.push_back(failure);
        // A fault that every child of a marked suite met is told once.
        std::vector<std::string> faults;
        for (const std::string& fault : problems_) {
            const auto times = std::count(problems_.begin(), problems_.end(), fault);
            const std::string line = times == 1 ? fault : fault + " (" + std::to_string(times) + " times)";
            if (std::find(faults.begin(), faults.end(), line) == faults.end()) faults.push_back(line);
        }
        for (const std::string& fault : faults) failures.push_back(fault);
        const bool ok = failures.empty();
        std::ostringstream line;
        line << "[==========] " << suite_ << ": " << cases_.size();
        if (cases_.size() != listed) line << " of its " << listed << " cases (by --gtest_filter)";
        else line << " cases";
        if (repeat_ != 1) line << ", " << repeat_ << " rounds,";
        if (apart_) {
            line << " each in a process of its own";
        } else {
            line << " in " << (children_ == 1 ? std::string("one process") : std::to_string(children_) + " processes");
        }
        if (ok) {
            line << ", passed";
            if (skipped != 0) line << ", " << skipped << " skipped";
        } else {
            line << ", failed: " << passed << " passed";
            if (skipped != 0) line << ", " << skipped << " skipped";
            if (failed != 0) line << ", " << failed << " failed";
            if (notRun != 0) line << ", " << notRun << " never ran";
            if (missed != 0) line << ", " << missed << " missed a round";
            if (!outside_.empty())
                line << ", " << outside_.size() << " failure" << (outside_.size() == 1 ? "" : "s") << " outside the cases";
            if (!faults.empty()) line << ", " << faults.size() << " process fault" << (faults.size() == 1 ? "" : "s");
        }
        std::cout << line.str() << (failures.empty() && skips.empty() ? "\n" : ":\n");
        for (const std::string& what : failures) std::cout << "  " << what << '\n';
        for (const std::string& what : skips) std::cout << "  skipped " << what << '\n';
        std::cout.flush();
        if (const char* file = std::getenv("TOVARAN_SKIPPED_FILE"); file && *file && !skips.empty()) {
            // One write per line, appended: suites run side by side.
            const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                for (const std::string& what : skips) {
                    const std::string entry = what + "\n";
                    [[maybe_unused]] const ssize_t written = ::write(fd, entry.data(), entry.size());
                }
                ::close(fd);
            }
        }
        return ok ? 0 : 1;
    }

private:
    // What one child told, as it went.
    struct Child {
        std::vector<std::string> names;  // the cases it runs
        int startRound = 1;              // the round its first is
        int rounds = 1;                  // how many it runs
        int round = 1;                   // the round under way
        Phase phase = Phase::Start;
        std::string running;              // the case under way, if any
        int ended = 0;                    // cases that ended in it, all rounds
        std::size_t endedThisRound = 0;
        int failuresTold = 0;             // cases and set-ups that failed in it
        std::optional<bool> exitByCases;  // exit() called: by the cases' thread?
        std::map<pid_t, std::string> origins;  // the processes it started: whose
    };

    Case* find(const std::string& name) {
        for (Case& c : cases_)
            if (c.name == name) return &c;
        return nullptr;
    }

    int startedSoFar() const {
        int sum = 0;
        for (const Case& c : cases_) sum += c.rounds;
        return sum;
    }

    std::string inRound(int round) const {
        return repeat_ == 1 ? "" : " in round " + std::to_string(round) + " of " + std::to_string(repeat_);
    }

    // What the summary calls a set-up or tear-down the child is in; empty
    // elsewhere.
    std::string phaseSubject(Phase phase) const {
        switch (phase) {
        case Phase::GlobalSetUp:
            return "the global environments' set-up";
        case Phase::SuiteSetUp:
            return suite_ + "'s SetUpTestSuite";
        case Phase::SuiteTearDown:
            return suite_ + "'s TearDownTestSuite";
        case Phase::GlobalTearDown:
            return "the global environments' tear-down";
        default:
            return "";
        }
    }

    // Where the child is, outside the set-ups and tear-downs.
    static std::string phasePlace(Phase phase) {
        switch (phase) {
        case Phase::Start:
            return "before its first case";
        case Phase::BetweenCases:
            return "between two cases";
        case Phase::AfterCases:
            return "after its cases";
        case Phase::End:
            return "at its end (its exit handlers, the leak check)";
        default:
            return "";
        }
    }

    // Who started a process the child tells of now: the case under way, the
    // set-up or tear-down, or no one known (empty).
    std::string originNow(const Child& child) const {
        return child.running.empty() ? phaseSubject(child.phase) : child.running;
    }

    // Notes the processes that this one, their subreaper, took over from
    // the child's processes meanwhile, as started by `origin`.
    void noteOrphans(Child& child, pid_t childPid, const std::string& origin) {
        for (pid_t orphan : childrenOf(::getpid()))
            if (orphan != childPid) child.origins.emplace(orphan, origin);
    }

    // Takes one line the child told.
    void told(const std::string& line, Child& child, pid_t childPid) {
        if (line.empty()) return;
        const char kind = line[0];
        const std::string rest = line.substr(1);
        switch (kind) {
        case 'R':
            child.round = child.startRound + std::atoi(rest.c_str());
            child.endedThisRound = 0;
            child.phase = Phase::Start;
            return;
        case 'E':
            child.phase = Phase::GlobalSetUp;
            return;
        case 'e':
            child.phase = Phase::Start;
            return;
        case 'S':
            child.phase = Phase::SuiteSetUp;
            return;
        case 'T':
            noteOrphans(child, childPid, originNow(child));
            child.phase = Phase::AfterCases;
            return;
        case 'D':
            child.phase = Phase::GlobalTearDown;
            return;
        case 'd':
            child.phase = Phase::AfterCases;
            return;
        case 'Q':
            child.phase = Phase::End;
            return;
        case 'X':
            child.exitByCases = rest == "1";
            return;
        case 'C':
            child.origins.emplace(static_cast<pid_t>(std::atol(rest.c_str())), originNow(child));
            return;
        case '!': {
            const auto tab = rest.find('\t');
            outside_.push_back(rest.substr(0, tab) + " failed" + inRound(child.round) +
                               (tab == std::string::npos ? "" : ": " + rest.substr(tab + 1)));
            ++child.failuresTold;
            return;
        }
        case '+':
            noteOrphans(child, childPid, originNow(child));
            child.running = rest;
            child.phase = Phase::Case;
            if (Case* c = find(rest)) {
                c->rounds = std::max(c->rounds, child.round);
            } else {
                problems_.push_back(rest + " ran, but is not one of the suite's cases");
            }
            return;
        case '-':
            break;
        default:
            return;
        }
        if (line.size() < 4) return;
        const auto tab = line.find('\t');
        const std::string name = line.substr(3, tab == std::string::npos ? std::string::npos : tab - 3);
        const std::string note = tab == std::string::npos ? "" : line.substr(tab + 1);
        // Processes taken over while the case ran are the case's.
        noteOrphans(child, childPid, name);
        child.running.clear();
        ++child.ended;
        ++child.endedThisRound;
        child.phase = child.endedThisRound >= child.names.size() ? Phase::SuiteTearDown : Phase::BetweenCases;
        Case* c = find(name);
        if (!c) return;
        if (line[1] == 'F') {
            ++child.failuresTold;
            if (!c->bad()) {
                c->state = Case::State::Failed;
                c->note = note;
                c->badRound = child.round;
            }
        } else if (line[1] == 'S') {
            if (!c->bad()) {
                c->state = Case::State::Skipped;
                c->note = note;
            }
        } else if (c->state == Case::State::NotRun) {
            c->state = Case::State::Passed;
        }
    }

    // Reaps the processes this one took over that have ended; the status of
    // the child, once it has ended.
    static std::optional<int> reap(pid_t childPid) {
        std::optional<int> status;
        for (;;) {
            int ended = 0;
            const pid_t pid = ::waitpid(-1, &ended, WNOHANG);
            if (pid <= 0) break;
            if (pid == childPid) status = ended;
        }
        return status;
    }

    // Kills and reaps what the child's processes left running, which this
    // process took over; their ids and names.
    static std::vector<std::pair<pid_t, std::string>> sweepLeftovers(pid_t except) {
        std::vector<std::pair<pid_t, std::string>> left;
        for (int pass = 0; pass < 64; ++pass) {
            reap(except);
            std::vector<pid_t> children = childrenOf(::getpid());
            children.erase(std::remove(children.begin(), children.end(), except), children.end());
            if (children.empty()) break;
            for (pid_t child : children) {
                if (!ending(child)) {
                    // The sanitizers' symbolizer, which a report (a death
                    // test's, the leak check's) started, ends by itself once
                    // its input closes: killed, but no one's fault.
                    const std::string name = nameOfProcess(child);
                    if (name != "llvm-symbolizer" && name != "addr2line") left.emplace_back(child, name);
                    killTree(child);
                }
                while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
        return left;
    }

    // Names each process the child left running (now killed), failing the
    // case or set-up that started it.
    void blameLeftovers(const Child& child, const std::vector<std::pair<pid_t, std::string>>& left,
                        const std::string& process) {
        for (const auto& [pid, name] : left) {
            const std::string what = "process " + std::to_string(pid) + " (" + name + ")";
            auto origin = child.origins.find(pid);
            std::string by = origin == child.origins.end() ? "" : origin->second;
            // A child of a marked suite ran one case.
            if (by.empty() && apart_ && find(child.names.front())->rounds >= child.round) by = child.names.front();
            std::cout << "[ LEFT     ] " << what << ", started by " << (by.empty() ? process : by)
                      << ", was still running when its process ended, and was killed" << std::endl;
            if (Case* c = find(by)) {
                if (!c->bad()) {
                    c->state = Case::State::Failed;
                    c->note = "left " + what + " running";
                    c->badRound = child.round;
                }
            } else if (!by.empty()) {
                outside_.push_back(by + " left " + what + " running" + inRound(child.round));
            } else {
                problems_.push_back(process + " (left " + what +
                                    " running; which case started it is not known" + inRound(child.round) + ")");
            }
        }
    }

    // Runs the named cases in a forked child, `rounds` rounds from the
    // round `startRound`, each case within the time limit, and takes what
    // came of them.
    void runChild(const std::vector<std::string>& names, int startRound, int rounds) {
        ++children_;
        std::string filter;
        for (const std::string& name : names) filter += (filter.empty() ? "" : ":") + name;
        // What the summary calls this child's process.
        const std::string process = apart_ ? "the process of " + names.front() : "the process of " + suite_ + "'s cases";
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            problems_.push_back(std::string("cannot make a pipe: ") + std::strerror(errno));
            return;
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            problems_.push_back(std::string("cannot fork: ") + std::strerror(errno));
            return;
        }
        if (pid == 0) {
            ::close(pipeFds[0]);
            tellerFd = pipeFds[1];
            tellerPid = ::getpid();
            std::atexit(tellExit);
            GTEST_FLAG_SET(filter, filter);
            GTEST_FLAG_SET(repeat, rounds);
            testing::UnitTest::GetInstance()->listeners().Append(new CaseTeller);
            std::exit(RUN_ALL_TESTS());
        }
        ::close(pipeFds[1]);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        Child child;
        child.names = names;
        child.startRound = startRound;
        child.rounds = rounds;
        child.round = startRound;
        std::string pending;
        bool open = true;  // the pipe is still open
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
        // Reads what the child told; false once it has closed its end (or every
        // process holding it has ended).
        auto readTold = [&] {
            char buffer[4096];
            const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
            if (got <= 0) return got < 0 && errno == EINTR;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
                told(pending.substr(0, newline), child, pid);
                pending.erase(0, newline + 1);
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
            }
            return true;
        };
        std::optional<int> status;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd fds[2] = {{open ? pipeFds[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
            // Without a process descriptor (a kernel before 5.3) the child's end is polled.
            const int wait = pidfd >= 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 20;
            if (::poll(fds, 2, wait) < 0 && errno != EINTR) break;
            if (open && (fds[0].revents & (POLLIN | POLLHUP))) open = readTold();
            if ((status = reap(pid))) {
                // What it told before it ended is in the pipe by now.
                for (pollfd p{pipeFds[0], POLLIN, 0}; open && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);)
                    open = readTold();
                break;
            }
        }
        ::close(pipeFds[0]);
        if (pidfd >= 0) ::close(pidfd);
        const std::string subject = phaseSubject(child.phase);
        if (!status) {
            // What the child's processes left to this one is not below it.
            const auto left = sweepLeftovers(pid);
            killTree(pid);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            sweepLeftovers(0);  // the killed processes below the child, taken over
            blameLeftovers(child, left, process);
            const std::string limit = std::to_string(timeoutSeconds_) + " s";
            if (Case* c = child.running.empty() ? nullptr : find(child.running)) {
                c->state = Case::State::TimedOut;
                c->note = "still running after " + limit;
                c->badRound = child.round;
                std::cout << "[ TIMEOUT  ] " << child.running << " was still running after " << limit
                          << " and was killed" << std::endl;
            } else if (!subject.empty()) {
                problems_.push_back(subject + " (still running after " + limit + inRound(child.round) + ", killed)");
                std::cout << "[ TIMEOUT  ] " << subject << " was still running after " << limit << " and was killed"
                          << std::endl;
            } else {
                const std::string where = phasePlace(child.phase);
                problems_.push_back(process + " (still running " + limit + " " + where + inRound(child.round) +
                                    ", killed)");
                std::cout << "[ TIMEOUT  ] " << process << " was still running " << limit << " " << where
                          << " and was killed" << std::endl;
            }
            return;
        }
        blameLeftovers(child, sweepLeftovers(0), process);
        const std::string byThread =
            child.exitByCases == std::optional<bool>(false) ? ", by exit() from a thread other than the cases'" : "";
        if (Case* c = child.running.empty() ? nullptr : find(child.running)) {
            // Ended while a case was under way, whatever its status: the case
            // never finished.
            if (!byThread.empty() && child.ended > 0) {
                // Another thread ended the process: any case that ran in it
                // before may have started that thread. The case goes on in a
                // fresh process, where it runs first.
                c->rounds = child.round - 1;
                problems_.push_back(process + " (" + describe(*status) + byThread +
                                    ", while a case ran; which case started that thread is not known" +
                                    inRound(child.round) + ")");
                std::cout << "[ DIED     ] " << process << ": " << describe(*status) << byThread << " while "
                          << child.running << " ran; which case started that thread is not known, and "
                          << child.running << " runs again in a fresh process" << std::endl;
                return;
            }
            c->state = Case::State::Died;
            c->note = "its process ended under way: " + describe(*status) + byThread;
            c->badRound = child.round;
            std::cout << "[ DIED     ] " << child.running << ": " << describe(*status) << byThread << " while the case ran"
                      << std::endl;
            return;
        }
        bool allStarted = true;
        for (const std::string& name : names) allStarted = allStarted && find(name)->rounds >= startRound + rounds - 1;
        // Between cases: a child that ends with 1 after its failed cases or
        // set-ups ends with the failures GoogleTest has told; any other end
        // but a clean one after all its cases is a fault of its own (the leak
        // check's, a failure outside the cases, an exit before the rest ran).
        if (*status == 0 && allStarted) return;
        if (WIFEXITED(*status) && WEXITSTATUS(*status) == 1 && child.failuresTold > 0 && allStarted) return;
        const std::string what = describe(*status) + byThread;
        if (!subject.empty()) {
            problems_.push_back(subject + " (" + what + inRound(child.round) + ")");
            std::cout << "[ DIED     ] " << process << ": " << what << " in " << subject << std::endl;
            return;
        }
        const std::string fault = what + " " + phasePlace(child.phase);
        std::cout << "[ DIED     ] " << process << ": " << fault << std::endl;
        // A marked suite's child ran one case: what its end found is the case's.
        if (Case* c = apart_ ? find(names.front()) : nullptr; c && c->rounds >= child.round) {
            if (!c->bad()) {
                c->state = Case::State::Failed;
                c->note = "its process ended with " + fault;
                c->badRound = child.round;
            }
        } else {
            problems_.push_back(process + " (" + fault + inRound(child.round) + ")");
        }
    }

    std::string suite_;
    long timeoutSeconds_;
    int repeat_;
    bool apart_;
    std::vector<Case> cases_;
    std::vector<std::string> outside_;   // failures of set-ups and tear-downs
    std::vector<std::string> problems_;  // faults of a child's process, outside its cases
    int children_ = 0;
};

int runSuite(const std::string& suiteName, long timeoutSeconds) {
    std::vector<std::string> cases;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    bool found = false;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *unit.GetTestSuite(i);
        if (suiteName != suite.name()) continue;
        found = true;
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const std::string name = suite.GetTestInfo(j)->name();
            // Disabled cases stay disabled, as GoogleTest's own run leaves them.
            if (name.rfind("DISABLED_", 0) == 0 || suiteName.rfind("DISABLED_", 0) == 0) continue;
            cases.push_back(suiteName + "." + name);
        }
    }
    if (!found) {
        std::cerr << "no test suite named '" << suiteName << "' in this program\n";
        return 2;
    }
    const std::string filter = GTEST_FLAG_GET(filter);
    std::vector<std::string> chosen;
    for (const std::string& name : cases)
        if (filterMatches(filter, name)) chosen.push_back(name);
    if (chosen.empty()) {
        std::cerr << "no case of the test suite '" << suiteName << "' matches the filter '" << filter << "'\n";
        return 2;
    }
    const int repeat = GTEST_FLAG_GET(repeat);
    if (repeat < 1) {
        std::cerr << "--gtest_repeat takes a number of rounds above 0 with --suite, not " << repeat << "\n";
        return 2;
    }
    const std::size_t threads = threadCount();
    if (threads != 1) {
        std::cerr << "the program runs " << threads
                  << " threads before its first case: a forked case would start without them\n";
        return 2;
    }
    // What the children leave running comes to this process, which ends it.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        std::cerr << "cannot take over what the cases leave running: " << std::strerror(errno) << "\n";
    const bool apart = testsupport::eachCaseApart(suiteName);
    SuiteRun run(suiteName, chosen, timeoutSeconds, repeat, apart);
    if (apart) {
        run.runApart();
    } else {
        run.runTogether();
    }
    return run.report(cases.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Our own arguments are taken out before GoogleTest sees the rest: a
    // death test's child, started again with those, must run its one case.
    std::string suite;
    long timeoutSeconds = 60;
    bool oneSuite = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, kSuite.size()) == kSuite) {
            suite = arg.substr(kSuite.size());
            oneSuite = true;
        } else if (arg.substr(0, kCaseTimeout.size()) == kCaseTimeout) {
            char* end = nullptr;
            timeoutSeconds = std::strtol(argv[i] + kCaseTimeout.size(), &end, 10);
            if (*end != '\0' || timeoutSeconds <= 0) {
                std::cerr << "--case-timeout takes a whole number of seconds above 0, not '" << arg << "'\n";
                return 2;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    testing::InitGoogleTest(&argc, argv);
    if (!oneSuite) return RUN_ALL_TESTS();
    return runSuite(suite, timeoutSeconds);
}
