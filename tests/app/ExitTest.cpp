// Process exit: a client process that returns from main() while image-cache
// fills, URL loads and dispatched work are under way exits cleanly every time
// (status 0, no sanitizer report, no hang), and the exit still writes the
// standard settings and removes the temporary folders it made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/core/PropertyList.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

#ifndef TOVARAN_EXIT_CHILD
#error "TOVARAN_EXIT_CHILD names the built exit child program"
#endif

using testsupport::ProcessResult;
using testsupport::runProcess;
using testsupport::TestServer;

namespace {

// Every run of the child: it returns from main() within a second or two; a
// report that deadlocks with the leak checker hangs it until this passes.
constexpr auto kRunTimeout = std::chrono::seconds(45);
constexpr int kRuns = 24;
// Runs at once: the fault shows under load.
constexpr int kAtOnce = 4;

// What a sanitizer writes when it finds something ("ERROR: AddressSanitizer",
// "ERROR: LeakSanitizer", "AddressSanitizer:DEADLYSIGNAL", UBSan's "runtime error:").
bool hasSanitizerReport(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

// The end of a long error output, where a report's summary is.
std::string tail(const std::string& text, size_t n = 6000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// The number at the end of a path ("/img/load-5.png": 5), or 0.
int numberIn(const std::string& path) {
    const size_t dash = path.rfind('-');
    return dash == std::string::npos ? 0 : std::atoi(path.c_str() + dash + 1);
}

// The slow server of the busy runs (see ExitChild.cpp): it lives in this
// process, so it answers whatever the child's exit is doing.
void routeSlowAnswers(TestServer& server) {
    server.route("GET", "/img/*", [](const TestServer::Request& request) {
        const int n = numberIn(request.path);
        return TestServer::Response{.status = 200,
                                    .headers = {{"Content-Type", "image/png"}},
                                    .body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2048, char('a' + n % 26)),
                                    .delay = 0.05 * (n % 8)};
    });
    server.route("GET", "/drop/*", [](const TestServer::Request& request) {
        return TestServer::Response{.delay = 0.05 * (numberIn(request.path) % 8), .closeWithoutAnswer = true};
    });
    server.route("GET", "/page",
                 {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<p>page</p>", .delay = 0.2});
}

// The value printed after "label: " on a line of the output, or "".
std::string printed(const std::string& out, const std::string& label) {
    const size_t at = out.find(label + ": ");
    if (at == std::string::npos) return {};
    const size_t start = at + label.size() + 2;
    return out.substr(start, out.find('\n', start) - start);
}

TEST(ExitTest, ReturningFromMainWithLoadsFillsAndWorkUnderWayExitsCleanly) {
    TestServer server;
    routeSlowAnswers(server);
    server.start();
    const std::string base = server.baseURL();
    // The children's sandboxes: their fills may still write after the exit.
    testsupport::TempDir homes;
    for (int first = 0; first < kRuns; first += kAtOnce) {
        std::vector<std::future<ProcessResult>> running;
        for (int run = first; run < first + kAtOnce && run < kRuns; ++run)
            running.push_back(std::async(std::launch::async, [run, &base, &homes] {
                const std::string home = (homes.path() / std::to_string(run)).string();
                return runProcess({TOVARAN_EXIT_CHILD, "busy", base, std::to_string(run), home}, {}, kRunTimeout);
            }));
        for (size_t i = 0; i < running.size(); ++i) {
            const int run = first + int(i);
            const ProcessResult result = running[i].get();
            SCOPED_TRACE("run " + std::to_string(run) + (run % 2 ? " (connections dropped)" : " (images answered)"));
            EXPECT_FALSE(result.timedOut) << tail(result.err);
            EXPECT_FALSE(hasSanitizerReport(result.err)) << tail(result.err);
            EXPECT_EQ(result.exitCode, 0) << tail(result.err);
            // It got as far as returning with work under way.
            EXPECT_NE(result.err.find("ExitChild: returning from main"), std::string::npos) << tail(result.err);
        }
        if (::testing::Test::HasFailure()) return;  // one failing batch says it; more would only take time
    }
}

TEST(ExitTest, TheExitWritesTheStandardSettingsThenRemovesTheTemporaryFolders) {
    testsupport::TempDir folder;
    const std::string home = (folder.path() / "home").string();

    // A setting made without synchronize() is in the file after the exit.
    const ProcessResult kept = runProcess({TOVARAN_EXIT_CHILD, "settings", home}, {}, kRunTimeout);
    ASSERT_FALSE(kept.timedOut) << tail(kept.err);
    EXPECT_FALSE(hasSanitizerReport(kept.err)) << tail(kept.err);
    ASSERT_EQ(kept.exitCode, 0) << tail(kept.err);
    const std::string settings = printed(kept.out, "settings");
    ASSERT_FALSE(settings.empty()) << kept.out;
    const auto stored = platform::PropertyList::readFile(settings);
    ASSERT_TRUE(stored) << settings;
    EXPECT_EQ((*stored)["ExitChildSetting"].stringValue(), "written at exit");

    // A temporary sandbox or device the process made for itself is gone, the
    // setting written into it first (written after, it would make the folder again).
    for (const char* mode : {"temporary-sandbox", "temporary-device"}) {
        SCOPED_TRACE(mode);
        const ProcessResult result = runProcess({TOVARAN_EXIT_CHILD, mode}, {}, kRunTimeout);
        ASSERT_FALSE(result.timedOut) << tail(result.err);
        EXPECT_FALSE(hasSanitizerReport(result.err)) << tail(result.err);
        ASSERT_EQ(result.exitCode, 0) << tail(result.err);
        const std::string path = printed(result.out, "folder");
        ASSERT_FALSE(path.empty()) << result.out;
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
}

// A setting left for the exit to write, in a sandbox whose folder was removed
// before the exit: the write fails and nothing of the folder is made again.
TEST(ExitTest, TheExitDoesNotMakeARemovedSandboxAgain) {
    testsupport::TempDir folder;
    const std::string home = (folder.path() / "home").string();
    const ProcessResult result = runProcess({TOVARAN_EXIT_CHILD, "settings-removed", home}, {}, kRunTimeout);
    ASSERT_FALSE(result.timedOut) << tail(result.err);
    EXPECT_FALSE(hasSanitizerReport(result.err)) << tail(result.err);
    ASSERT_EQ(result.exitCode, 0) << tail(result.err);
    EXPECT_FALSE(std::filesystem::exists(home)) << home;
}

// A worker still at work after the exit's steps asks for the current device
// and sandbox (one of them emptied from its slot before, the other removed by
// its step) and writes to both: no temporary folder is made again or anew.
TEST(ExitTest, NothingAskedForAfterTheExitsStepsIsLeftBehind) {
    for (const char* emptied : {"device", "sandbox"}) {
        SCOPED_TRACE(std::string("emptied: ") + emptied);
        testsupport::TempDir folder;
        const ProcessResult result =
            runProcess({TOVARAN_EXIT_CHILD, "after-exit", folder.path().string(), emptied}, {}, kRunTimeout);
        ASSERT_FALSE(result.timedOut) << tail(result.err);
        EXPECT_FALSE(hasSanitizerReport(result.err)) << tail(result.err);
        ASSERT_EQ(result.exitCode, 0) << tail(result.err);
        EXPECT_NE(result.err.find("ExitChild: after the exit's steps"), std::string::npos) << tail(result.err);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
            left.push_back(entry.path().lexically_relative(folder.path()).string());
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
}

}  // namespace
