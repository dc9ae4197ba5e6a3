// What every benchmark reports beside wall time: the processor time of the
// whole process (every thread: a load that hands work to the network thread
// and the worker pool pays there, not on the thread that runs the loop) and
// the process's peak resident memory; and the checks that a baseline did the
// same network work as ours (the requests and connections the server saw).
//
//   void BM_Something(benchmark::State& state) {
//       bench::ProcessMeter meter;               // right before the loop
//       for (auto _ : state) { ... }
//       meter.report(state, kRequestsPerIteration, "req");
//       bench::expectCount(state, "requests", state.iterations() * kRequestsPerIteration, seen);
//   }
//
// Counters set by report(): "cpu_ms/op" (process processor time per
// iteration), "switches/<unit>" (context switches of the process's threads,
// see contextSwitches()), "faults/<unit>" (pages touched fresh, see
// pageFaults()), "cpu_us/<unit>" and "wall_us/<unit>" when an iteration does
// several units of work, "caller_cpu_us/<unit>" (the processor time of the
// thread that runs the loop alone, per unit: beside the groups' figures below
// it shows which thread pays), "threads" (the process's threads at the end),
// "peak_MiB" (the process's peak resident memory while the loop ran, where
// the kernel lets the peak be reset; otherwise since the process started),
// "start_MiB" (resident when the loop began), "own_MiB" (peak_MiB less
// start_MiB: the memory the loop itself added, whatever the benchmarks before
// it left resident; the figure the ratio tables compare, bench/Ratios.h) and
// "main_not_drained" (only when the drain below timed out).
//
// A ProcessMeter first drains the main run loop (drainMainQueue()): work that
// the last run posted to the main queue (completions, notifications, the
// bodies they hold) runs and lets go of its memory before the next run is
// measured, rather than piling up across repetitions on a thread that no
// benchmark otherwise runs.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/threads/RunLoop.h"

namespace bench {

// Runs the main run loop until everything posted to it before the call (the
// main queue's work among it) has run, or `limit` seconds passed; true when
// it all ran, false when the time-out came first. Does nothing off the main
// thread (whose loop only the main thread may run).
inline bool drainMainQueue(double limit = 10) {
    if (!platform::RunLoop::isMainThread()) return true;
    auto loop = platform::RunLoop::main();
    auto reached = std::make_shared<bool>(false);
    // Performs run in the order they were queued: the marker runs last.
    loop->perform([reached] { *reached = true; }, {platform::kRunLoopCommonModes});
    return loop->runUntil([&] { return *reached; }, limit);
}

// Processor time used so far by every thread of this process, in seconds.
inline double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The process's peak resident memory, in MiB: since it started, or since the
// last successful resetPeakMemory(). Read from the address space's own mark
// (VmHWM), which that reset lowers: getrusage's maximum also keeps the mark
// any thread saw as it ended, which no reset lowers, so a benchmark whose
// threads come and go would report an earlier benchmark's peak.
inline double peakMemoryMiB() {
    long kib = -1;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        std::fclose(f);
    }
    if (kib < 0) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        kib = usage.ru_maxrss;
    }
    return double(kib) / 1024.0;
}

// Processor time used so far by the calling thread, in seconds.
inline double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Times the process's threads went off a processor: waiting (voluntary) or
// preempted. Every sleep of a thread that hands work to another, and every
// wake-up, shows here whatever the machine's load.
inline long long contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (long long)usage.ru_nvcsw + (long long)usage.ru_nivcsw;
}

// Pages the process's threads touched for the first time (minor faults):
// memory a load takes fresh from the kernel, which a virtual machine may make
// dear.
inline long long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (long long)usage.ru_minflt + (long long)usage.ru_majflt;
}

// The process's threads now (the benchmark's own thread among them).
inline long threadCount() {
    long n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// The process's resident memory now, in MiB.
inline double residentMemoryMiB() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Starts the peak over from what is resident now (Linux: "5" into
// /proc/self/clear_refs). false where that is not allowed: the peak then
// covers the process's whole run so far. The peak the process reports when it
// ends (what `time -v` shows) is then the last loop's, not the run's.
inline bool resetPeakMemory() {
    int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return done;
}

// Processor time used so far by the threads of this process whose name (as
// the kernel keeps it: at most 15 bytes) starts with `prefix`, in seconds.
// Threads that ended are not counted.
inline double threadsCpuSeconds(std::string_view prefix) {
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        char name[32] = {};
        if (std::FILE* f = std::fopen((dir + "/comm").c_str(), "r")) {
            if (!std::fgets(name, sizeof name, f)) name[0] = 0;
            std::fclose(f);
        }
        if (!std::string_view(name).starts_with(prefix)) continue;
        // Nanoseconds on a processor (the first field of schedstat).
        unsigned long long ns = 0;
        if (std::FILE* f = std::fopen((dir + "/schedstat").c_str(), "r")) {
            if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
            std::fclose(f);
        }
        total += double(ns) * 1e-9;
    }
    closedir(tasks);
    return total;
}

// Processor time, wall time and peak memory of one run of a benchmark's loop.
class ProcessMeter {
public:
    // Threads to account apart, by name prefix: {counter name, prefix}, e.g.
    // {"net", "URLLoading"}: report() adds "<name>_cpu_us/<unit>".
    using ThreadGroups = std::vector<std::pair<std::string, std::string>>;

    // The groups written in place, one or several:
    // ProcessMeter meter({{"net", "URLLoading"}}). A braced list is always the
    // groups: with one group it would otherwise also read as a ProcessMeter
    // to copy, made from a vector of the two strings taken as iterators.
    ProcessMeter(std::initializer_list<ThreadGroups::value_type> groups) : ProcessMeter(ThreadGroups(groups)) {}
    explicit ProcessMeter(ThreadGroups groups = {})
        : groups_(std::move(groups)),
          drained_(drainMainQueue()),
          peakReset_(resetPeakMemory()),
          residentAtStart_(residentMemoryMiB()),
          switchesAtStart_(contextSwitches()),
          faultsAtStart_(pageFaults()),
          cpuAtStart_(processCpuSeconds()),
          callerAtStart_(threadCpuSeconds()),
          wallAtStart_(std::chrono::steady_clock::now()) {
        for (const auto& group : groups_) groupsAtStart_.push_back(threadsCpuSeconds(group.second));
        groupsPausedAt_.assign(groups_.size(), 0);
        groupsLeft_.assign(groups_.size(), 0);
    }

    // Leaves out what runs until resume() (resetting state between
    // iterations): its processor time, wall time and context switches.
    void pause() {
        pausedAt_ = Reading::now();
        for (size_t i = 0; i < groups_.size(); ++i) groupsPausedAt_[i] = threadsCpuSeconds(groups_[i].second);
    }
    void resume() {
        const Reading now = Reading::now();
        left_.cpu += now.cpu - pausedAt_.cpu;
        left_.wall += now.wall - pausedAt_.wall;
        left_.switches += now.switches - pausedAt_.switches;
        left_.faults += now.faults - pausedAt_.faults;
        left_.caller += now.caller - pausedAt_.caller;
        for (size_t i = 0; i < groups_.size(); ++i)
            groupsLeft_[i] += threadsCpuSeconds(groups_[i].second) - groupsPausedAt_[i];
    }

    // Sets the counters (see the top of this file). unitsPerIteration > 1
    // adds the per-unit figures, named after `unit` ("req", "image", ...).
    void report(benchmark::State& state, double unitsPerIteration = 1, const std::string& unit = "op") const {
        const double cpu = processCpuSeconds() - cpuAtStart_ - left_.cpu;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAtStart_).count() - left_.wall;
        const double iterations = double(std::max<benchmark::IterationCount>(1, state.iterations()));
        state.counters["cpu_ms/op"] = cpu / iterations * 1e3;
        const double units = iterations * std::max(1.0, unitsPerIteration);
        const std::string per = unitsPerIteration > 1 ? unit : std::string("op");
        state.counters["switches/" + per] = double(contextSwitches() - switchesAtStart_ - left_.switches) / units;
        state.counters["faults/" + per] = double(pageFaults() - faultsAtStart_ - left_.faults) / units;
        if (unitsPerIteration > 1) {
            state.counters["cpu_us/" + per] = cpu / units * 1e6;
            state.counters["wall_us/" + per] = wall / units * 1e6;
        }
        state.counters["caller_cpu_us/" + per] = (threadCpuSeconds() - callerAtStart_ - left_.caller) / units * 1e6;
        for (size_t i = 0; i < groups_.size(); ++i)
            state.counters[groups_[i].first + "_cpu_us/" + per] =
                (threadsCpuSeconds(groups_[i].second) - groupsAtStart_[i] - groupsLeft_[i]) / units * 1e6;
        state.counters["threads"] = double(threadCount());
        const double peak = peakMemoryMiB();
        state.counters["peak_MiB"] = peak;
        state.counters["start_MiB"] = residentAtStart_;
        state.counters["own_MiB"] = std::max(0.0, peak - residentAtStart_);
        if (!peakReset_) state.counters["peak_since_start"] = 1;
        if (!drained_) state.counters["main_not_drained"] = 1;
    }

private:
    struct Reading {
        double cpu = 0, wall = 0;
        long long switches = 0, faults = 0;
        double caller = 0;  // the calling thread's processor time
        static Reading now() {
            return {processCpuSeconds(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                    contextSwitches(), pageFaults(), threadCpuSeconds()};
        }
    };

    ThreadGroups groups_;
    bool drained_;  // before the peak is reset: the last run's work is gone
    Reading pausedAt_, left_;
    std::vector<double> groupsAtStart_, groupsPausedAt_, groupsLeft_;
    bool peakReset_;
    double residentAtStart_;
    long long switchesAtStart_;
    long long faultsAtStart_;
    double cpuAtStart_;
    double callerAtStart_;  // the thread that made the meter, which runs the loop and reports
    std::chrono::steady_clock::time_point wallAtStart_;
};

// Fails the benchmark unless the server saw `expected` of `what` (requests,
// connections ...): a baseline that did less work than ours compares nothing.
inline bool expectCount(benchmark::State& state, const std::string& what, long long expected, long long seen) {
    if (seen == expected) return true;
    state.SkipWithError(("the server saw " + std::to_string(seen) + " " + what + ", expected " +
                         std::to_string(expected))
                            .c_str());
    return false;
}

// The same with an upper bound (connections a client may reuse from before).
inline bool expectAtMost(benchmark::State& state, const std::string& what, long long most, long long seen) {
    if (seen <= most) return true;
    state.SkipWithError(("the server saw " + std::to_string(seen) + " " + what + ", expected at most " +
                         std::to_string(most))
                            .c_str());
    return false;
}

}  // namespace bench
