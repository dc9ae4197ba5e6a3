// Running another program from a test: arguments, standard input, captured
// output and exit status, with a time-out after which the program is killed.
#pragma once

#include <chrono>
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

}  // namespace testsupport
