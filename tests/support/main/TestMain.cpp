// The test programs' main. With GoogleTest's own arguments alone it runs the
// cases as GoogleTest's main does, in this process.
//
// --suite=SUITE runs the cases of the test suite SUITE (its whole name,
// "Prefix/Suite/0" for an instantiated one) in child processes forked from
// this one after the program has loaded and registered its cases and before
// any case ran: all of them one after another in one child, or, for a suite
// marked with TOVARAN_EACH_CASE_APART (tests/support/TestSupport.h), each in a
// child of its own, which starts from the state a fresh start of the program
// would give it. A sanitized program's start and end (the loader, the
// sanitizers' set-up, the leak check over the whole heap) and the first use
// of what the cases share cost more processor time than most cases do, so
// the suites share them where they can. A child ends as the program would
// (its exit handlers and the leak check run).
//
// --case-timeout=SECONDS (60 by default) bounds each case: a child tells
// this process as each case starts, and one whose case runs past the limit
// is killed with whatever it started. The program fails when a case failed,
// or a child died or ran out of time, and says which; when no suite has that
// name; and when it runs threads of its own before the first fork (a forked
// child would miss them). CTest runs each suite of the test programs so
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

// Tells the parent, through a pipe, each case's start ("+Suite.Case") and
// end ("-Suite.Case"), a line each.
class CaseTeller : public testing::EmptyTestEventListener {
public:
    explicit CaseTeller(int fd) : fd_(fd) {}
    void OnTestStart(const testing::TestInfo& info) override { tell('+', info); }
    void OnTestEnd(const testing::TestInfo& info) override { tell('-', info); }

private:
    void tell(char what, const testing::TestInfo& info) {
        const std::string line = what + std::string(info.test_suite_name()) + "." + info.name() + "\n";
        // One write of a line below PIPE_BUF arrives whole.
        while (::write(fd_, line.data(), line.size()) < 0 && errno == EINTR) {
        }
    }

    int fd_;
};

struct Outcome {
    bool passed = true;
    std::string what;  // what went wrong, for the summary
};

// Runs the cases the filter selects in a forked child, each within the time
// limit.
Outcome runInChild(const std::string& filter, long timeoutSeconds) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {false, std::string("cannot make a pipe: ") + std::strerror(errno)};
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return {false, std::string("cannot fork: ") + std::strerror(errno)};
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
    std::string pending;
    bool told = true;     // the pipe is still open
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // Reads what the child told; false once it has closed its end (or every
    // process holding it has ended).
    auto readTold = [&] {
        char buffer[4096];
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0) return got < 0 && errno == EINTR;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            running = pending[0] == '+' ? pending.substr(1, newline - 1) : "";
            pending.erase(0, newline + 1);
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        }
        return true;
    };
    std::optional<int> status;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd fds[2] = {{told ? pipeFds[0] : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // Without a process descriptor (a kernel before 5.3) the child's end is polled.
        const int wait = pidfd >= 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 20;
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) break;
        if (told && (fds[0].revents & (POLLIN | POLLHUP))) told = readTold();
        int ended = 0;
        if (::waitpid(pid, &ended, WNOHANG) == pid) {
            status = ended;
            // What it told before it ended is in the pipe by now.
            for (pollfd p{pipeFds[0], POLLIN, 0}; told && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);)
                told = readTold();
            break;
        }
    }
    ::close(pipeFds[0]);
    if (pidfd >= 0) ::close(pidfd);
    if (!status) {
        killTree(pid);
        int killed = 0;
        ::waitpid(pid, &killed, 0);
        const std::string which = running.empty() ? filter : running;
        std::cout << "[ TIMEOUT  ] " << which << " was still running after " << timeoutSeconds << " s and was killed"
                  << std::endl;
        return {false, which + " (still running after " + std::to_string(timeoutSeconds) + " s)"};
    }
    if (*status == 0) return {};
    // A child that ends with 1 between cases ends with the failures GoogleTest
    // has told (or the leak check's); one that ends otherwise, or in a case,
    // was ended before GoogleTest could tell.
    const std::string during = running.empty() || running == filter ? "" : " during " + running;
    if (!running.empty() || !WIFEXITED(*status) || WEXITSTATUS(*status) != 1)
        std::cout << "[ DIED     ] " << filter << ": " << describe(*status) << during << std::endl;
    return {false, filter + " (" + describe(*status) + during + ")"};
}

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
    std::vector<std::string> failed;
    if (apart) {
        for (const std::string& name : cases)
            if (Outcome outcome = runInChild(name, timeoutSeconds); !outcome.passed) failed.push_back(outcome.what);
    } else if (Outcome outcome = runInChild(suiteName + ".*", timeoutSeconds); !outcome.passed) {
        failed.push_back(outcome.what);
    }
    std::cout << "[==========] " << suiteName << ": " << cases.size()
              << (apart ? " cases, each in a process of its own" : " cases in one process");
    if (failed.empty()) {
        std::cout << ", passed" << std::endl;
        return 0;
    }
    std::cout << "; failed:\n";
    for (const std::string& what : failed) std::cout << "  " << what << '\n';
    std::cout.flush();
    return 1;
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
