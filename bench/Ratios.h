// The main() of a benchmark program that compares ours with baselines run in
// the same process: interleaved repetitions, the console table, then the
// ratios of the medians (ours over the baseline) of wall time, processor
// time and, where both sides report them (bench/Measure.h), page faults
// ("faults/<unit>"), context switches ("switches/<unit>") and each side's own
// memory. A ratio whose baseline median is 0 prints as "-".
//
// Own memory is what a side's work itself holds, never what was resident
// before it (the fixtures, what earlier benchmarks left with the allocator,
// the threads of ours that a baseline's process also carries): where both
// sides count the heap one operation holds at most (bench/HeapCounter.h,
// "heap_peak_KiB") that count, marked "heap"; otherwise the resident peak of
// the loop less what was resident when it began ("own_MiB"), marked "rss".
//
//   int main(int argc, char** argv) {
//       return bench::runWithRatios(argc, argv, {.repetitions = 10, .heading = "ours / libplist",
//                                                .pairs = pairsBySuffix("_Ours", "_Libplist")});
//   }
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// One comparison: a label, ours and the baseline (benchmark function names).
struct RatioPair {
    std::string label;
    std::string ours;
    std::string baseline;
};

// Chooses the comparisons from the names of the benchmarks that ran.
using RatioPairing = std::function<std::vector<RatioPair>(const std::vector<std::string>& names)>;

// "BM_X<ours>" beside "BM_X<baseline>", labelled "X".
inline RatioPairing pairsBySuffix(std::string ours, std::string baseline) {
    return [ours, baseline](const std::vector<std::string>& names) {
        std::vector<RatioPair> pairs;
        for (const auto& name : names) {
            if (name.size() < ours.size() || name.compare(name.size() - ours.size(), ours.size(), ours) != 0)
                continue;
            const std::string stem = name.substr(0, name.size() - ours.size());
            if (std::find(names.begin(), names.end(), stem + baseline) == names.end()) continue;
            pairs.push_back({stem.rfind("BM_", 0) == 0 ? stem.substr(3) : stem, name, stem + baseline});
        }
        return pairs;
    };
}

// For each {ours, baseline} pair of suffixes, "BM_X<ours>" beside
// "BM_X<baseline>", labelled "X <ours>/<baseline>" without the suffixes'
// leading "_Ours_", "_Baseline_" or "_": for a program with several of ours
// and several baselines per workload.
inline RatioPairing pairsBySuffixes(std::vector<std::pair<std::string, std::string>> suffixes) {
    return [suffixes](const std::vector<std::string>& names) {
        auto shortName = [](std::string suffix) {
            for (const char* lead : {"_Ours_", "_Baseline_", "_"})
                if (suffix.rfind(lead, 0) == 0) return suffix.substr(std::strlen(lead));
            return suffix;
        };
        std::vector<RatioPair> pairs;
        for (const auto& [ours, baseline] : suffixes) {
            const std::string tag = " " + shortName(ours) + "/" + shortName(baseline);
            for (auto& pair : pairsBySuffix(ours, baseline)(names)) {
                pair.label += tag;
                pairs.push_back(std::move(pair));
            }
        }
        return pairs;
    };
}

// One benchmark of ours beside every other whose name starts with `prefix`.
inline RatioPairing oneAgainstEach(std::string ours, std::string prefix) {
    return [ours, prefix](const std::vector<std::string>& names) {
        std::vector<RatioPair> pairs;
        if (std::find(names.begin(), names.end(), ours) == names.end()) return pairs;
        for (const auto& name : names)
            if (name != ours && name.rfind(prefix, 0) == 0)
                pairs.push_back({name.rfind("BM_", 0) == 0 ? name.substr(3) : name, ours, name});
        return pairs;
    };
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(bool color, std::string heading, RatioPairing pairing)
        : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular), heading_(std::move(heading)),
          pairing_(std::move(pairing)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Figures& figures = figures_[run.run_name.function_name];
            figures.wall.push_back(run.GetAdjustedRealTime());
            figures.cpu.push_back(run.GetAdjustedCPUTime());
            for (const auto& [name, counter] : run.counters) {
                if (name == "own_MiB")
                    figures.own.push_back(counter.value);
                else if (name == "heap_peak_KiB")
                    figures.heap.push_back(counter.value);
                else if (name.rfind("faults/", 0) == 0)
                    figures.faults.push_back(counter.value);
                else if (name.rfind("switches/", 0) == 0)
                    figures.switches.push_back(counter.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::vector<std::string> names;
        for (const auto& entry : figures_) names.push_back(entry.first);
        bool header = false;
        const std::vector<RatioPair> pairs = pairing_(names);
        int width = std::max(30, int(heading_.size()));
        for (const auto& pair : pairs) width = std::max(width, int(pair.label.size()));
        for (const auto& pair : pairs) {
            const Figures& ours = figures_.at(pair.ours);
            const Figures& theirs = figures_.at(pair.baseline);
            if (!header) {
                std::printf("\n%-*s %10s %10s %10s %10s %10s %4s %9s %9s %5s\n", width, heading_.c_str(), "wall",
                            "processor", "faults", "switches", "own mem", "by", "ours own", "base own", "reps");
                header = true;
            }
            std::printf("%-*s", width, pair.label.c_str());
            printRatio(ours.wall, theirs.wall);
            printRatio(ours.cpu, theirs.cpu);
            printRatio(ours.faults, theirs.faults);
            printRatio(ours.switches, theirs.switches);
            const bool byHeap = !ours.heap.empty() && !theirs.heap.empty();
            const auto& oursOwn = byHeap ? ours.heap : ours.own;
            const auto& theirsOwn = byHeap ? theirs.heap : theirs.own;
            printRatio(oursOwn, theirsOwn);
            // The figures themselves: a side that added nothing (a ratio of "-")
            // shows as 0.
            std::printf(" %4s", byHeap ? "heap" : "rss");
            printFigure(oursOwn);
            printFigure(theirsOwn);
            std::printf(" %5zu\n", std::min(ours.wall.size(), theirs.wall.size()));
        }
        if (header)
            std::printf("own mem by heap: the most heap one operation holds (heap_peak_KiB; ours own and base own in "
                        "KiB); by rss: the loop's resident peak less what was resident as it began (own_MiB; in MiB)\n");
        std::fflush(stdout);
    }

private:
    struct Figures {
        std::vector<double> wall, cpu, faults, switches;
        std::vector<double> own, heap;  // own_MiB, heap_peak_KiB
    };
    // " 1.23x", or "-" where a side has no figure or the baseline's is 0.
    static void printRatio(const std::vector<double>& ours, const std::vector<double>& theirs) {
        const double below = median(theirs);
        if (ours.empty() || theirs.empty() || below == 0)
            std::printf(" %10s", "-");
        else
            std::printf(" %9.2fx", median(ours) / below);
    }
    // The median itself, or "-" where the side has none.
    static void printFigure(const std::vector<double>& figures) {
        if (figures.empty())
            std::printf(" %9s", "-");
        else
            std::printf(" %9.1f", median(figures));
    }
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::string heading_;
    RatioPairing pairing_;
    std::map<std::string, Figures> figures_;
};

struct RatioRun {
    int repetitions = 0;  // 0: as the command line (or the library) says
    std::string heading = "ours / ...";
    RatioPairing pairs;
    std::function<void()> beforeRun;  // after the arguments are read, before the first benchmark
};

inline int runWithRatios(int argc, char** argv, const RatioRun& run) {
    // Interleaved repetitions unless the command line chooses otherwise.
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static std::string repetitions;
    auto given = [&](const char* flag) {
        return std::any_of(args.begin() + 1, args.end(),
                           [&](const char* a) { return std::strncmp(a, flag, std::strlen(flag)) == 0; });
    };
    // Colours only on a terminal, and not when the command line turns them off.
    const bool color = isatty(STDOUT_FILENO) && !given("--benchmark_color=false");
    if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleave);
    if (run.repetitions > 0 && !given("--benchmark_repetitions")) {
        repetitions = "--benchmark_repetitions=" + std::to_string(run.repetitions);
        args.insert(args.begin() + 1, repetitions.data());
    }
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (run.beforeRun) run.beforeRun();
    RatioReporter reporter(color, run.heading, run.pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
