/*
 * Starts other programs with posix_spawn and exchanges data with them over pipes. runProcess does
 * a whole run in one call: it spawns, serves the three pipes from a single poll loop, then reaps
 * the program and returns what was gathered. RunningProcess spreads the same steps over an
 * object's life, buffering output in pending_ and using reaped_ to decide whether the process id
 * may still be signalled. In both, the parent must close its copies of the child's pipe ends, or
 * end-of-file never shows.
 */
#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// Owns both ends of a pipe; -1 marks an end that is closed or handed over, so closing twice does
// nothing.
struct Pipe {
    int fd[2] = {-1, -1};
    // With O_CLOEXEC the child keeps only the duplicates made by the spawn actions. If it
    // inherited the write end of its own standard input, it would never see end-of-file there.
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        close(0);
        close(1);
    }
};

}  // namespace

// Reading and writing share one loop because a program may fill its output pipe before it has read
// its input; writing everything first could then block both sides for good.
ProcessResult runProcess(const std::vector<std::string>& argv, std::string_view input,
                         std::chrono::milliseconds timeout) {
    ProcessResult result;
    if (argv.empty()) return result;
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Spawned before SIGPIPE is blocked below, so the child doesn't inherit the blocked signal.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    in.close(0);
    out.close(1);
    err.close(1);

    // Writing to a program that has exited must not raise SIGPIPE here.
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);

    size_t written = 0;
    if (input.empty()) in.close(1);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        // The cast drops fractions, so 0.9 ms left counts as 0 and is a time-out; poll is thus
        // never given a zero or negative wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips entries whose descriptor is negative, so a closed pipe keeps its slot and the
        // indexes below stay fixed.
        pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}};
        if (::poll(fds, 3, int(left.count())) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can arrive while output is still in the pipe, so the end is closed only once
            // read returns 0 or fails.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out : err).close(0);
            }
        }
        if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
            const ssize_t n = ::write(in.fd[1], input.data() + written, input.size() - written);
            if (n > 0) written += size_t(n);
            // Closing tells the program its input is complete. A write error such as EPIPE also
            // ends the feeding, without failing the run; EAGAIN and EINTR wait for the next round.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.close(1);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Drop a SIGPIPE raised meanwhile, then restore the mask.
    timespec zero{};
    // A SIGPIPE left pending would be delivered as soon as the old mask is restored.
    while (sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::runtime_error("RunningProcess: no program");
    Pipe out;
    if (!out.open()) throw std::runtime_error("RunningProcess: pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("RunningProcess: cannot start " + argv[0]);
    out.close(1);
    out_ = out.fd[0];
    // Ownership of the read end moves to out_; otherwise the Pipe destructor would close it on
    // return.
    out.fd[0] = -1;
}

RunningProcess::~RunningProcess() {
    if (!reaped_) {
        kill(SIGKILL);
        wait();
    }
    ::close(out_);
}

// Serves lines from pending_ and reads more only when it holds no newline. After "a\nb\nc"
// arrives, two calls return "a" and "b" without reading again, and "c" waits for its newline.
std::optional<std::string> RunningProcess::readLine() {
    for (;;) {
        const size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

bool RunningProcess::waitForLine(const std::string& line) {
    while (auto got = readLine())
        if (*got == line) return true;
    return false;
}

void RunningProcess::kill(int signal) {
    // Once reaped, the process id may belong to another process.
    if (!reaped_) ::kill(pid_, signal);
}

// Call this once per program: waitpid hands out the exit status a single time.
int RunningProcess::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    termSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
