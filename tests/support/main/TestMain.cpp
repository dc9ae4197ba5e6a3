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
// --gtest_random_seed) run a suite's cases in a shuffled order.
//
// --case-timeout=SECONDS (60 by default) bounds each case: a child tells
// this process as each case starts and ends, and one whose case runs past
// the limit is killed with whatever it started. When a child ends before
// its cases all ran (a case crashed, hung or ended the process, whatever its
// exit status), the cases not yet started go on in a fresh child. The
// program fails, naming each case and how, when a case failed, ended its
// process or ran out of time, when a listed case never ran, and when a child
// ended otherwise than cleanly after its cases (the leak check, say). The
// summary line counts the skipped cases and lists them with their reasons,
// which are also appended to the file TOVARAN_SKIPPED_FILE names, if any.
// The program ends with status 2 when no suite has that name, and when it
// runs threads of its own before the first fork (a forked child would miss
// them). CTest runs each suite of the test programs so
// (cmake/TestEntries.cmake).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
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

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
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

// What a case's line in the pipe may hold of a skip's reason: a line below
// PIPE_BUF arrives whole.
constexpr std::size_t kReasonBytes = 1024;

// Tells the parent, through a pipe, each case's start ("+Suite.Case") and end
// ("-P Suite.Case" passed, "-F" failed, "-S Suite.Case<TAB>reason" skipped),
// a line each.
class CaseTeller : public testing::EmptyTestEventListener {
public:
    explicit CaseTeller(int fd) : fd_(fd) {}
    void OnTestStart(const testing::TestInfo& info) override { tell("+" + nameOf(info)); }
    void OnTestEnd(const testing::TestInfo& info) override {
        const testing::TestResult& result = *info.result();
        if (result.Skipped()) {
            std::string reason;
            for (int i = 0; i < result.total_part_count(); ++i)
                if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
            // One line, whatever the reason holds.
            for (char& c : reason)
                if (c == '\n' || c == '\t' || c == '\r') c = ' ';
            if (reason.size() > kReasonBytes) reason.resize(kReasonBytes);
            tell("-S " + nameOf(info) + "\t" + reason);
        } else {
            tell((result.Failed() ? "-F " : "-P ") + nameOf(info));
        }
    }

private:
    static std::string nameOf(const testing::TestInfo& info) {
        return std::string(info.test_suite_name()) + "." + info.name();
    }
    void tell(std::string line) {
        line += '\n';
        while (::write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
        }
    }

    int fd_;
};

// A listed case, as the children told it.
struct Case {
    enum class State { NotRun, Running, Passed, Skipped, Failed, Died, TimedOut };
    std::string name;
    State state = State::NotRun;
    std::string note;  // a skip's reason, or how the case's process ended
};

// The run of one suite's cases in forked children, and what came of each.
class SuiteRun {
public:
    SuiteRun(std::string suite, const std::vector<std::string>& names, long timeoutSeconds)
        : suite_(std::move(suite)), timeoutSeconds_(timeoutSeconds) {
        for (const std::string& name : names) cases_.push_back(Case{name, Case::State::NotRun, ""});
    }

    // Each case in a child of its own.
    void runApart() {
        for (const Case& c : cases_) runChild({c.name});
    }

    // The cases in one child; when it ends before they all ran (a case that
    // crashed, hung or ended the process), the rest go on in a fresh one.
    void runTogether() {
        std::vector<std::string> left;
        for (const Case& c : cases_) left.push_back(c.name);
        while (!left.empty()) {
            runChild(left);
            std::vector<std::string> notStarted;
            for (const std::string& name : left)
                if (find(name)->state == Case::State::NotRun) notStarted.push_back(name);
            // A child that started none of them would start none again.
            if (notStarted.size() == left.size()) break;
            left = std::move(notStarted);
        }
    }

    // Prints the summary (and appends the skipped cases to the file named by
    // TOVARAN_SKIPPED_FILE); the program's exit status.
    int report(bool apart) const {
        std::size_t passed = 0, skipped = 0, failed = 0, notRun = 0;
        std::vector<std::string> failures, skips;
        for (const Case& c : cases_) {
            switch (c.state) {
            case Case::State::Passed:
                ++passed;
                break;
            case Case::State::Skipped:
                ++skipped;
                skips.push_back(c.name + (c.note.empty() ? "" : ": " + c.note));
                break;
            case Case::State::NotRun:
                ++notRun;
                failures.push_back(c.name + " (never ran)");
                break;
            case Case::State::Failed:
                ++failed;
                failures.push_back(c.name + " (failed" + (c.note.empty() ? "" : ": " + c.note) + ")");
                break;
            case Case::State::Running:  // a child's end settles the case it ran
            case Case::State::Died:
            case Case::State::TimedOut:
                ++failed;
                failures.push_back(c.name + " (" + c.note + ")");
                break;
            }
        }
        for (const std::string& problem : problems_) failures.push_back(problem);
        const bool ok = failures.empty();
        std::ostringstream line;
        line << "[==========] " << suite_ << ": " << cases_.size() << " cases ";
        if (apart) {
            line << "each in a process of its own";
        } else {
            line << "in " << (children_ == 1 ? std::string("one process") : std::to_string(children_) + " processes");
        }
        if (ok) {
            line << ", passed";
            if (skipped != 0) line << ", " << skipped << " skipped";
        } else {
            line << ", failed: " << passed << " passed";
            if (skipped != 0) line << ", " << skipped << " skipped";
            if (failed != 0) line << ", " << failed << " failed";
            if (notRun != 0) line << ", " << notRun << " never ran";
            if (!problems_.empty()) line << ", " << problems_.size() << " process fault" << (problems_.size() == 1 ? "" : "s");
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
    Case* find(const std::string& name) {
        for (Case& c : cases_)
            if (c.name == name) return &c;
        return nullptr;
    }

    // Takes one line the child told; the case under way after it.
    void told(const std::string& line, std::string& running) {
        if (line.size() > 1 && line[0] == '+') {
            running = line.substr(1);
            if (Case* c = find(running)) {
                c->state = Case::State::Running;
            } else {
                problems_.push_back(running + " ran, but is not one of the suite's cases");
            }
            return;
        }
        if (line.size() < 4 || line[0] != '-') return;
        const auto tab = line.find('\t');
        const std::string name = line.substr(3, tab == std::string::npos ? std::string::npos : tab - 3);
        running.clear();
        Case* c = find(name);
        if (!c) return;
        // Under --gtest_repeat a case runs again: a failure stays.
        if (line[1] == 'F') {
            c->state = Case::State::Failed;
        } else if (c->state != Case::State::Failed) {
            c->state = line[1] == 'S' ? Case::State::Skipped : Case::State::Passed;
            c->note = line[1] == 'S' && tab != std::string::npos ? line.substr(tab + 1) : "";
        }
    }

    // Runs the named cases in a forked child, each within the time limit, and
    // takes what came of them.
    void runChild(const std::vector<std::string>& names) {
        ++children_;
        std::string filter;
        for (const std::string& name : names) filter += (filter.empty() ? "" : ":") + name;
        // What the summary calls this child's process.
        const std::string process = names.size() == 1 ? names.front() : "the process of " + suite_ + "'s cases";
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
            GTEST_FLAG_SET(filter, filter);
            testing::UnitTest::GetInstance()->listeners().Append(new CaseTeller(pipeFds[1]));
            std::exit(RUN_ALL_TESTS());
        }
        ::close(pipeFds[1]);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        std::string running;  // the case under way, if any
        std::string lastEnded;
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
                const std::string before = running;
                told(pending.substr(0, newline), running);
                if (running.empty() && !before.empty()) lastEnded = before;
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
            int ended = 0;
            if (::waitpid(pid, &ended, WNOHANG) == pid) {
                status = ended;
                // What it told before it ended is in the pipe by now.
                for (pollfd p{pipeFds[0], POLLIN, 0}; open && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);)
                    open = readTold();
                break;
            }
        }
        ::close(pipeFds[0]);
        if (pidfd >= 0) ::close(pidfd);
        const std::string after = lastEnded.empty() ? "before its first case" : "after " + lastEnded + " ended";
        if (!status) {
            killTree(pid);
            int killed = 0;
            ::waitpid(pid, &killed, 0);
            const std::string limit = std::to_string(timeoutSeconds_) + " s";
            if (Case* c = running.empty() ? nullptr : find(running)) {
                c->state = Case::State::TimedOut;
                c->note = "still running after " + limit;
                std::cout << "[ TIMEOUT  ] " << running << " was still running after " << limit << " and was killed"
                          << std::endl;
            } else {
                problems_.push_back(process + " (still running " + limit + " " + after + ", killed)");
                std::cout << "[ TIMEOUT  ] " << process << " was still running " << limit << " " << after
                          << " and was killed" << std::endl;
            }
            return;
        }
        if (Case* c = running.empty() ? nullptr : find(running)) {
            // Ended while a case was under way, whatever its status: the case
            // never finished.
            c->state = Case::State::Died;
            c->note = "its process ended under way: " + describe(*status);
            std::cout << "[ DIED     ] " << running << ": " << describe(*status) << " while the case ran" << std::endl;
            return;
        }
        bool allStarted = true;
        bool anyFailed = false;
        for (const std::string& name : names) {
            const Case& c = *find(name);
            allStarted = allStarted && c.state != Case::State::NotRun;
            anyFailed = anyFailed || c.state == Case::State::Failed;
        }
        // Between cases: a child that ends with 1 after its failed cases ends
        // with the failures GoogleTest has told; any other end but a clean one
        // after all its cases is a fault of its own (the leak check's, a
        // failure outside the cases, an exit before the rest ran).
        if (*status == 0 && allStarted) return;
        if (WIFEXITED(*status) && WEXITSTATUS(*status) == 1 && anyFailed && allStarted) return;
        std::string fault = describe(*status) + " " + after;
        if (!allStarted && !lastEnded.empty()) fault += ", before the rest of its cases ran";
        std::cout << "[ DIED     ] " << process << ": " << fault << std::endl;
        if (Case* c = names.size() == 1 ? find(names.front()) : nullptr; c && c->state != Case::State::NotRun) {
            c->state = Case::State::Failed;
            c->note = "its process ended with " + fault;
        } else {
            problems_.push_back(process + " (" + fault + ")");
        }
    }

    std::string suite_;
    long timeoutSeconds_;
    std::vector<Case> cases_;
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
    const std::size_t threads = threadCount();
    if (threads != 1) {
        std::cerr << "the program runs " << threads
                  << " threads before its first case: a forked case would start without them\n";
        return 2;
    }
    const bool apart = testsupport::eachCaseApart(suiteName);
    SuiteRun run(suiteName, cases, timeoutSeconds);
    if (apart) {
        run.runApart();
    } else {
        run.runTogether();
    }
    return run.report(apart);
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
