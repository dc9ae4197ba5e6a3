#include "tests/support/ForkedChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace testsupport {

pid_t forkChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int code = 125;
    try {
        code = body();
    } catch (...) {
    }
    ::_exit(code);
}

int waitChild(pid_t pid, std::chrono::milliseconds timeout) {
    if (pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        // Polls the child's state; nothing to be notified by short of SIGCHLD.
        ::poll(nullptr, 0, 5);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StartGate::StartGate() {
    if (::pipe2(fd_, O_CLOEXEC) != 0) fd_[0] = fd_[1] = -1;
}

StartGate::~StartGate() {
    for (int fd : fd_)
        if (fd >= 0) ::close(fd);
}

void StartGate::wait() {
    // The read end reports the end of the pipe once every copy of the write
    // end is closed: the child's own copy here, the parent's in open().
    if (fd_[1] >= 0) ::close(fd_[1]);
    fd_[1] = -1;
    pollfd p{fd_[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

void StartGate::open() {
    if (fd_[1] >= 0) ::close(fd_[1]);
    fd_[1] = -1;
}

}  // namespace testsupport
