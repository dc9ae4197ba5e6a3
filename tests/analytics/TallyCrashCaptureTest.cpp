// Crash capture with real processes: a child program runs the analytics SDK
// (crash reporting on) and crashes (each handled signal raised, a read
// through a null pointer, a stack overflow, an uncaught exception, on the
// main thread and on a platform pool thread). It must end as it would have
// without the SDK (by the signal; an exception by the platform's abort), with
// its crash note on disk; started again on the same folder, its first report
// must reach the loopback analytics service with exactly one error, in the
// crashed session, whose context holds the reason, the stack and the image
// record's five labelled lines, and with the crashed session's record.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/internal/TLCrashNote.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/AnalyticsService.h"

#ifndef TOVARAN_TALLY_CRASH_CAPTURE_CHILD
#error "TOVARAN_TALLY_CRASH_CAPTURE_CHILD names the built crash-capture child program"
#endif

namespace {

using devserver::AnalyticsEndpoint;
using devserver::AnalyticsService;

// The sanitizers' own handlers (and their alternate stacks) stay out of the
// signals under test.
const std::vector<std::string> kChildEnvironment = {
    "/usr/bin/env",
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:"
    "handle_sigill=0:use_sigaltstack=0",
    "UBSAN_OPTIONS=halt_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0"};

struct CaptureChildRun {
    std::vector<std::string> lines;
    int status = -1;
    int signal = 0;
    std::string session;       // the last session the child named
    std::string firstSession;  // the first
    bool drained = false;
};

std::string describeCapture(const CaptureChildRun& run) {
    std::string text = "status " + std::to_string(run.status) + ", signal " + std::to_string(run.signal) + ":";
    for (const auto& line : run.lines) text += "\n  " + line;
    return text;
}

// The crash notes (whole) in the child's folder.
std::vector<std::filesystem::path> notesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> notes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".crash-") && name.ends_with(".note")) notes.push_back(entry.path());
    }
    return notes;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t occurrences(std::string_view text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// One crash of a table.
struct CrashCase {
    const char* kind;
    const char* where;  // main, worker or waited
    int signal;         // the child's end
    const char* reason;
    const char* option = "";  // "renew": a new session before the crash
};

struct ReceivedError {
    std::string session;  // the instant message's id
    std::string context;
};

class TallyCrashCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start("127.0.0.1", 0, 0)) << service.error(); }

    CaptureChildRun run(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = kChildEnvironment;
        argv.insert(argv.end(), {TOVARAN_TALLY_CRASH_CAPTURE_CHILD, folder.string(),
                                 service.hostPort(AnalyticsEndpoint::Primary),
                                 service.hostPort(AnalyticsEndpoint::Fallback)});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        testsupport::RunningProcess child(argv);
        CaptureChildRun result;
        while (auto line = child.readLine()) {
            result.lines.push_back(*line);
            if (line->starts_with("session ")) {
                result.session = line->substr(8);
                if (result.firstSession.empty()) result.firstSession = result.session;
            }
            if (*line == "drained") result.drained = true;
        }
        result.status = child.wait();
        result.signal = child.termSignal();
        return result;
    }

    std::vector<ReceivedError> errors() const {
        std::vector<ReceivedError> found;
        for (const auto& envelope : service.envelopes()) {
            EXPECT_TRUE(envelope.accepted()) << devserver::formatAnalyticsEnvelope(envelope);
            if (!envelope.logEntry) continue;
            for (const auto& message : envelope.logEntry->instant_msgs)
                for (const auto& error : message.errors) found.push_back({message.id, error.context});
        }
        return found;
    }

    // The sessions the service got, by id: their durations (ms).
    std::vector<std::pair<std::string, int64_t>> sessions() const {
        std::vector<std::pair<std::string, int64_t>> found;
        for (const auto& envelope : service.envelopes()) {
            if (!envelope.logEntry) continue;
            for (const auto& session : envelope.logEntry->sessions) found.emplace_back(session.id, session.duration);
        }
        return found;
    }

    void expectReportedOnce(const CrashCase& c);

    AnalyticsService service;
};

// The context: the reason, the missing addresses, the stack (the child's own
// frames among them), then the image record's five labelled lines.
void expectCrashContext(const std::string& context, const std::string& reason, const std::string& history) {
    EXPECT_TRUE(context.starts_with(reason + "\n(null)\n(\n")) << context << history;
    EXPECT_NE(context.find("TallyCrashCaptureChild("), std::string::npos) << context << history;
    const size_t labels = context.find("\n\ndSYM UUID: ");
    ASSERT_NE(labels, std::string::npos) << context << history;
    size_t at = labels;
    for (const char* label : {"\ndSYM UUID: ", "\nCPU Type: ", "\nSlide Address: ", "\nBinary Image: ",
                              "\nBase Address: "}) {
        const size_t found = context.find(label, at);
        EXPECT_NE(found, std::string::npos) << label << " missing or out of order in\n" << context << history;
        if (found != std::string::npos) at = found + 1;
    }
    EXPECT_NE(context.find("\nBinary Image: TallyCrashCaptureChild\n"), std::string::npos) << context << history;
    EXPECT_NE(context.find("\nCPU Type: x86_64\n"), std::string::npos) << context << history;
    // The program's build id, 8-4-4-4-12 upper-case hexadecimal.
    const size_t uuid = labels + std::string("\n\ndSYM UUID: ").size();
    const std::string id = context.substr(uuid, context.find('\n', uuid) - uuid);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << context << history;
    EXPECT_TRUE(context.ends_with("\n")) << context << history;
}

// The child crashes and ends by the signal with its note on disk; started
// again, it reports exactly one error, in the crashed session, and the
// crashed session's record.
void TallyCrashCaptureTest::expectReportedOnce(const CrashCase& c) {
    SCOPED_TRACE(std::string(c.kind) + " on " + c.where + " " + c.option);
    testsupport::TempDir folder;
    service.clear();
    std::vector<std::string> arguments = {"crash", c.kind, c.where};
    if (*c.option) arguments.push_back(c.option);
    const CaptureChildRun crashed = run(folder.path(), arguments);
    std::string history = "\ncrashed run, " + describeCapture(crashed);
    ASSERT_FALSE(crashed.session.empty()) << history;
    EXPECT_EQ(crashed.signal, c.signal) << history;
    if (*c.option) EXPECT_NE(crashed.session, crashed.firstSession) << history;
    const auto notes = notesIn(folder.path());
    ASSERT_EQ(notes.size(), 1u) << history;
    // One crash, one note: the note file holds a single note, also when the
    // process ends by abort() after an uncaught exception was noted.
    const std::string note = fileText(notes[0]);
    EXPECT_EQ(occurrences(note, analytics::kTLCrashNoteMagic), 1u) << note << history;
    EXPECT_EQ(occurrences(note, analytics::kTLCrashNoteEnd), 1u) << note << history;
    // An uncaught exception ends by abort() through the terminate handler
    // from before the start, which finds the SDK's SIGABRT handler gone.
    if (std::string_view(c.kind) == "throw") {
        EXPECT_NE(std::find(crashed.lines.begin(), crashed.lines.end(), "abort handler installed 0"),
                  crashed.lines.end())
            << history;
    }

    service.clear();
    const CaptureChildRun next = run(folder.path(), {"report"});
    history += "\nnext run, " + describeCapture(next);
    ASSERT_TRUE(next.drained) << history;
    EXPECT_TRUE(notesIn(folder.path()).empty()) << history;
    const auto received = errors();
    ASSERT_EQ(received.size(), 1u) << history;
    EXPECT_EQ(received[0].session, crashed.session) << history;
    expectCrashContext(received[0].context, c.reason, history);
    int crashedSessions = 0;
    for (const auto& [id, duration] : sessions()) {
        if (id != crashed.session) continue;
        ++crashedSessions;
        EXPECT_GE(duration, 0) << history;
    }
    EXPECT_EQ(crashedSessions, 1) << "the crashed session's record" << history;
}

TEST_F(TallyCrashCaptureTest, EachSignalEndsTheProcessByItselfAndIsReportedOnce) {
    const CrashCase cases[] = {
        {"abort", "main", SIGABRT, "Application received signal SIGABRT"},
        {"ill", "main", SIGILL, "Application received signal SIGILL"},
        {"segv", "main", SIGSEGV, "Application received signal SIGSEGV"},
        {"fpe", "main", SIGFPE, "Application received signal SIGFPE"},
        {"bus", "main", SIGBUS, "Application received signal SIGBUS"},
        // The crash is recorded in the session it happened in, not the first.
        {"segv", "worker", SIGSEGV, "Application received signal SIGSEGV", "renew"},
    };
    for (const auto& c : cases) expectReportedOnce(c);
}

TEST_F(TallyCrashCaptureTest, FaultsAndStackOverflowsAreReportedOnce) {
    const CrashCase cases[] = {
        {"nullread", "main", SIGSEGV, "Application received signal SIGSEGV"},
        {"nullread", "worker", SIGSEGV, "Application received signal SIGSEGV"},
        // Handled on the thread's alternate stack.
        {"overflow", "main", SIGSEGV, "Application received signal SIGSEGV"},
        {"overflow", "worker", SIGSEGV, "Application received signal SIGSEGV"},
    };
    for (const auto& c : cases) expectReportedOnce(c);
}

// An uncaught exception ends the process by the platform's abort, with one
// record (the SDK's SIGABRT handler is out of the way).
TEST_F(TallyCrashCaptureTest, UncaughtExceptionsAreReportedOnceAndAbort) {
    const CrashCase cases[] = {
        {"throw", "main", SIGABRT, "the seller's basket broke"},
        {"throw", "worker", SIGABRT, "the seller's basket broke"},
        // Handled on the crashing thread: the main thread waiting for it is
        // no deadlock.
        {"throw", "waited", SIGABRT, "the seller's basket broke"},
    };
    for (const auto& c : cases) expectReportedOnce(c);
}

// Switched off after the start, crash reporting leaves the handlers in
// place: the process still ends by its signal, but no note is written and
// no error is reported.
TEST_F(TallyCrashCaptureTest, CrashReportingSwitchedOffRecordsNothing) {
    const struct {
        const char* kind;
        const char* where;
        int signal;
    } cases[] = {
        {"segv", "main", SIGSEGV},
        {"throw", "worker", SIGABRT},
        {"overflow", "worker", SIGSEGV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " on " + c.where);
        testsupport::TempDir folder;
        service.clear();
        const CaptureChildRun crashed = run(folder.path(), {"crash", c.kind, c.where, "off"});
        std::string history = "\ncrashed run, " + describeCapture(crashed);
        EXPECT_EQ(crashed.signal, c.signal) << history;
        EXPECT_TRUE(notesIn(folder.path()).empty()) << history;
        service.clear();
        const CaptureChildRun next = run(folder.path(), {"report"});
        history += "\nnext run, " + describeCapture(next);
        ASSERT_TRUE(next.drained) << history;
        EXPECT_TRUE(errors().empty()) << history;
    }
}

// A kill at any file step of the start that turns the note into records
// neither loses the error nor reports it twice.
TEST_F(TallyCrashCaptureTest, KillDuringTheNotesReplayNeitherLosesNorDoublesTheError) {
    testsupport::TempDir folder;
    const CaptureChildRun crashed = run(folder.path(), {"crash", "segv", "main"});
    std::string history = "\ncrashed run, " + describeCapture(crashed);
    ASSERT_EQ(crashed.signal, SIGSEGV) << history;
    // Each killed run gets one step further; the last one finishes.
    service.clear();
    int stop = 0;
    for (;; ++stop) {
        ASSERT_LT(stop, 60) << history;
        const CaptureChildRun killed = run(folder.path(), {"report", std::to_string(stop)});
        history += "\nrun stopped after " + std::to_string(stop) + " steps, " + describeCapture(killed);
        if (killed.drained) break;
        ASSERT_EQ(killed.signal, SIGKILL) << history;
    }
    EXPECT_GT(stop, 2) << history;
    const CaptureChildRun last = run(folder.path(), {"report"});
    history += "\nlast run, " + describeCapture(last);
    ASSERT_TRUE(last.drained) << history;
    EXPECT_TRUE(notesIn(folder.path()).empty()) << history;
    const auto received = errors();
    ASSERT_EQ(received.size(), 1u) << history;
    EXPECT_EQ(received[0].session, crashed.session) << history;
    expectCrashContext(received[0].context, "Application received signal SIGSEGV", history);
}

}  // namespace
