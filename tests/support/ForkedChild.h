// Child processes forked from a test, for checking what two processes on one
// device see of each other. Fork only while the test program runs no other
// threads: the child starts with the forking thread alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace testsupport {

// Runs body in a forked child, which exits with body's answer (without
// running the parent's exit handlers). -1 when fork failed.
pid_t forkChild(const std::function<int()>& body);

// The child's exit status; -1 when it was killed by a signal, or when it
// hadn't ended within the time-out (it is killed then).
int waitChild(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A starting line for forked children: they wait() until the parent calls
// open(), so that they begin their work together. Make it before forking.
// (Threads of one process use std::latch.)
class StartGate {
public:
    StartGate();
    ~StartGate();
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    // In a child: blocks until the parent called open().
    void wait();
    void open();

private:
    int fd_[2] = {-1, -1};
};

}  // namespace testsupport
