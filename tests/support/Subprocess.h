// Running another program from a test: arguments, standard input, captured
// output and exit status, with a time-out after which the program is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exitCode = -1;       // the exit status; -1 when killed by a signal or not started
    bool timedOut = false;   // killed because the time-out passed
    std::string out, err;    // what it wrote to standard output and error
};

// Runs argv[0] (looked up in PATH) with the arguments, feeding it input.
ProcessResult runProcess(const std::vector<std::string>& argv, std::string_view input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A program running beside the test, its standard output read line by line
// (standard error is the test's). For crash tests: the test reads what the
// program reports, kills it at a chosen moment and reaps it.
class RunningProcess {
public:
    // Starts argv[0] (a path) with the arguments; throws when it can't.
    explicit RunningProcess(const std::vector<std::string>& argv);
    // Kills and reaps the program if it still runs.
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of its output, without the newline; nothing at the end.
    std::optional<std::string> readLine();
    // Reads lines until one equals `line`; false at the end of the output.
    bool waitForLine(const std::string& line);
    void kill(int signal);
    // Waits for the program to end: its exit status, or -1 when a signal
    // ended it (termSignal() says which).
    int wait();
    int termSignal() const { return termSignal_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    int termSignal_ = 0;
    std::string pending_;
};

}  // namespace testsupport
