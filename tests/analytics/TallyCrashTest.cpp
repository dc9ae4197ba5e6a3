// Crash safety of the analytics SDK, with real processes: a child program
// (the SDK on a device folder) posts the activation envelope, records a
// numbered run of events, ends its session (the cache file) and, past the
// send interval, seals the records and posts them to a loopback analytics
// service. The test kills it with SIGKILL before each of its file steps,
// after filing chosen events and at seeded random moments, starts it again
// on the same folder (more than once, for some) and lets it finish. The
// service must then hold every filed event exactly once and the activation
// once, every envelope checked, a repost only ever byte for byte the
// envelope taken before (counted once by its guid).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/AnalyticsService.h"

#ifndef TOVARAN_TALLY_CRASH_CHILD
#error "TOVARAN_TALLY_CRASH_CHILD names the built crash child program"
#endif

namespace {

using devserver::AnalyticsEndpoint;
using devserver::AnalyticsPost;
using devserver::AnalyticsService;

constexpr const char* kCrashAppKey = "5a1b2c3d4e5f601122334455";
constexpr int kEvents = 5;

// Where a run is killed: before the file step `step` + 1 (the child kills
// itself), once it printed line `line` (1 for the first), or not at all.
struct Kill {
    std::optional<int> step;
    std::optional<int> line;
};

struct ChildRun {
    int status = -1;
    int signal = 0;
    std::vector<std::string> lines;
    int filed = 0;  // the last event reported filed
    bool drained = false;
};

ChildRun runChild(const std::filesystem::path& folder, const AnalyticsService& service, int count, double clock,
             const Kill& kill) {
    std::vector<std::string> argv = {TOVARAN_TALLY_CRASH_CHILD,
                                     folder.string(),
                                     service.hostPort(AnalyticsEndpoint::Primary),
                                     service.hostPort(AnalyticsEndpoint::Fallback),
                                     "1",
                                     std::to_string(count),
                                     std::to_string(static_cast<long long>(clock))};
    if (kill.step) argv.push_back(std::to_string(*kill.step));
    testsupport::RunningProcess child(argv);
    ChildRun run;
    while (auto line = child.readLine()) {
        run.lines.push_back(*line);
        if (line->starts_with("filed ")) run.filed = std::stoi(line->substr(6));
        if (*line == "drained") run.drained = true;
        if (kill.line && static_cast<int>(run.lines.size()) == *kill.line) child.kill(SIGKILL);
    }
    run.status = child.wait();
    run.signal = child.termSignal();
    return run;
}

std::string describe(const ChildRun& run) {
    std::string text = "status " + std::to_string(run.status) + ", signal " + std::to_string(run.signal) + ":";
    for (const auto& line : run.lines) text += "\n  " + line;
    return text;
}

std::vector<std::string> steps(const ChildRun& run) {
    std::vector<std::string> found;
    for (const auto& line : run.lines)
        if (line.starts_with("step ")) found.push_back(line);
    return found;
}

class TallyCrashTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start("127.0.0.1", 0, 0)) << service.error(); }

    // The device clock of the next run: later than any before, by more than
    // a run moves it, while envelope files stay far younger than their limit.
    double nextClock() { return clockBase + 1000.0 * runs++; }

    // A run that is not killed, on a fresh folder: its file steps and lines.
    ChildRun fullRun() {
        testsupport::TempDir folder;
        service.clear();
        ChildRun run = runChild(folder.path(), service, kEvents, nextClock(), {});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_TRUE(run.drained) << describe(run);
        checkService(kEvents, describe(run));
        return run;
    }

    // Kills the first run as `kill` says (and each restart in `restarts` at
    // its line), then lets a last run finish, and checks what the service
    // holds.
    void scenario(const Kill& kill, const std::vector<int>& restarts = {}) {
        testsupport::TempDir folder;
        service.clear();
        std::string history;
        ChildRun first = runChild(folder.path(), service, kEvents, nextClock(), kill);
        history += "first run, " + describe(first);
        int filed = first.filed;
        if (kill.step) EXPECT_EQ(first.signal, SIGKILL) << "the child did not reach its stop\n" << history;
        for (int line : restarts) {
            ChildRun again = runChild(folder.path(), service, 0, nextClock(), Kill{std::nullopt, line});
            history += "\nrestart, " + describe(again);
        }
        ChildRun last = runChild(folder.path(), service, 0, nextClock(), {});
        history += "\nlast run, " + describe(last);
        EXPECT_EQ(last.status, 0) << history;
        EXPECT_TRUE(last.drained) << history;
        checkService(filed, history);
        const auto directory = folder.path() / "client";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.ends_with("_envelope.log") || name.starts_with(".sealing."))
                << entry.path() << " left\n"
                << history;
        }
    }

    // Every envelope checked; every event up to `filed` once, later ones at
    // most once and only as a prefix of the run; the activation once; no
    // session twice; reposts only of envelopes taken, byte for byte.
    void checkService(int filed, const std::string& history) {
        std::map<int, int> arrivals;
        std::map<std::string, int> sessions;
        int activations = 0;
        for (const auto& envelope : service.envelopes()) {
            EXPECT_TRUE(envelope.accepted()) << devserver::formatAnalyticsEnvelope(envelope) << history;
            if (!envelope.logEntry) continue;
            const auto& entry = *envelope.logEntry;
            activations += entry.__isset.activate_msg ? 1 : 0;
            for (const auto& message : entry.instant_msgs)
                for (const auto& event : message.events)
                    if (event.name.size() > 1 && event.name[0] == 'n') ++arrivals[std::stoi(event.name.substr(1))];
            for (const auto& session : entry.sessions) ++sessions[session.id];
        }
        for (const auto& post : service.posts()) {
            EXPECT_TRUE(post.outcome == AnalyticsPost::Outcome::Accepted ||
                        post.outcome == AnalyticsPost::Outcome::Duplicate)
                << "post of " << post.guid << ": outcome " << static_cast<int>(post.outcome) << " " << post.error
                << "\n"
                << history;
        }
        EXPECT_EQ(activations, 1) << history;
        int last = 0;
        for (const auto& [n, times] : arrivals) {
            EXPECT_EQ(times, 1) << "event n" << n << "\n" << history;
            EXPECT_EQ(n, last + 1) << "events arrive as a prefix of the run\n" << history;
            last = n;
        }
        EXPECT_GE(last, filed) << "an event filed before the kill is lost\n" << history;
        EXPECT_LE(last, kEvents) << history;
        for (const auto& [id, times] : sessions) EXPECT_EQ(times, 1) << "session " << id << "\n" << history;
    }

    AnalyticsService service{AnalyticsService::Options{kCrashAppKey}};
    const double clockBase =
        std::floor(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()));
    int runs = 0;
};

// The kills before each file step, in shards (each its own test, so that
// none runs long on a loaded machine).
class TallyCrashStepTest : public TallyCrashTest, public ::testing::WithParamInterface<int> {};
constexpr int kStepShards = 8;

TEST_P(TallyCrashStepTest, AKillBeforeAnyFileStepLosesNoRecordAndSendsNoneTwice) {
    const ChildRun full = fullRun();
    const auto all = steps(full);
    ASSERT_FALSE(all.empty()) << describe(full);
    if (GetParam() == 0) {
        // The steps cover filing, the session-end write, sealing and the
        // deletion after the answer.
        auto has = [&](const std::string& what, const std::string& suffix) {
            for (const auto& step : all)
                if (step.find(" " + what + " ") != std::string::npos && step.ends_with(suffix)) return true;
            return false;
        };
        EXPECT_TRUE(has("append", ".records.journal")) << describe(full);
        EXPECT_TRUE(has("rename", "tallyCache.plist")) << describe(full);
        EXPECT_TRUE(has("move", "_envelope.log")) << describe(full);
        EXPECT_TRUE(has("remove", "_envelope.log")) << describe(full);
    }
    for (int step = GetParam(); step < static_cast<int>(all.size()); step += kStepShards) {
        SCOPED_TRACE("killed before step " + std::to_string(step + 1) + " of " + std::to_string(all.size()) + ": " +
                     all[static_cast<size_t>(step)]);
        scenario(Kill{step, std::nullopt});
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, TallyCrashStepTest, ::testing::Range(0, kStepShards));

TEST_F(TallyCrashTest, AKillRightAfterFilingAnEventKeepsIt) {
    const ChildRun full = fullRun();
    for (int n : {1, 3, kEvents}) {
        SCOPED_TRACE("killed once event " + std::to_string(n) + " was filed");
        int line = 0;
        for (size_t at = 0; at < full.lines.size(); ++at)
            if (full.lines[at] == "filed " + std::to_string(n)) line = static_cast<int>(at) + 1;
        ASSERT_GT(line, 0) << describe(full);
        scenario(Kill{std::nullopt, line});
    }
}

// Seeded random kills, in two halves (each its own test).
class TallyCrashRandomTest : public TallyCrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(TallyCrashRandomTest, KillsAtSeededRandomMomentsAcrossRestarts) {
    const ChildRun full = fullRun();
    const int lines = static_cast<int>(full.lines.size());
    ASSERT_GT(lines, 1);
    std::mt19937 random(20261213 + GetParam());
    for (int round = 0; round < 4; ++round) {
        const int first = static_cast<int>(random() % static_cast<unsigned>(lines)) + 1;
        // Half the rounds kill the first restart too, early in its run.
        std::vector<int> restarts;
        if (round % 2 == 1) restarts.push_back(static_cast<int>(random() % 12) + 1);
        SCOPED_TRACE("round " + std::to_string(round) + ": killed at line " + std::to_string(first) +
                     (restarts.empty() ? "" : ", the restart at line " + std::to_string(restarts[0])));
        scenario(Kill{std::nullopt, first}, restarts);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TallyCrashRandomTest, ::testing::Range(0, 2));

}  // namespace
