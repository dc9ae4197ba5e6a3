// The analytics SDK on a device folder, for the crash-capture test: it starts
// the SDK (crash reporting on, as by default) and crashes as it is told, or,
// started again on the same folder, lets the first session's job post what
// the crash left to a loopback analytics service.
//
//   TallyCrashCaptureChild FOLDER LOG_HOST FALLBACK_HOST crash KIND WHERE [off|renew]
//   TallyCrashCaptureChild FOLDER LOG_HOST FALLBACK_HOST report [STOP]
//       FOLDER holds the client's sandbox ("client") and the device
//       ("device"), made on the first run and reused after. KIND: abort, ill,
//       segv, fpe, bus (the signal raised), nullread (a read through a null
//       pointer), overflow (a stack overflow), throw (a std::runtime_error
//       nobody catches); WHERE: main, worker (a platform pool thread) or
//       waited (a pool thread the main thread waits for).
//       "off" switches crash reporting off after the start; "renew" ends the
//       session, sets the application version "2.5-renewed" and begins a new
//       session before the crash (printing its "session <id>"). With STOP the
//       process kills itself (SIGKILL) instead of taking the file step
//       STOP+1 (of the analytics files).
//
// It prints "session <id>" and "started" once the first session's job is
// done, "step <n> <what> <file>" before each file step, and "drained" once
// every envelope file is delivered. Exit status 0 when drained, 2 when the
// set-up failed, 3 when the work did not finish within a minute, 4 when a
// crash did not end the process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "analytics/Tally.h"
#include "analytics/TallyHosts.h"
#include "analytics/internal/TLANJournal.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Clock.h"
#include "platform/core/process/Signals.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/Reachability.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/analytics/programs/ChildClient.h"
#include "tests/support/Crashes.h"
#include "tests/analytics/TallySettle.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr const char* kAppKey = "5a1b2c3d4e5f601122334455";

void crash(const std::string& kind) { testsupport::crashBy(kind, "the seller's basket broke"); }

// The terminate handler from before the start: the SDK's exception hook hands
// the process to it once the crash is noted. It says whether the SDK's
// SIGABRT handler is still in place by then (its abort() would reach it),
// then ends as the default handler does.
std::terminate_handler gPreviousTerminate = nullptr;

[[noreturn]] void sayAndTerminate() {
    analyticschild::say(std::string("abort handler installed ") +
                        (platform::signalHandlerInstalled(SIGABRT) ? "1" : "0"));
    if (gPreviousTerminate) gPreviousTerminate();
    std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: TallyCrashCaptureChild FOLDER LOG_HOST FALLBACK_HOST crash|report ...\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::string mode = argv[4];
    if (mode == "crash" && argc != 7 && argc != 8) return 2;

    if (!analyticschild::setUpClient(folder, "com.tovaran.tallycrashcapture", argv[2], argv[3])) return 2;

    analytics::TLANJournal::setStepObserver(analyticschild::observeStep);
    if (mode == "report" && argc == 6) {
        analytics::TLANJournal::setStopAction(analyticschild::killSelf);
        analytics::TLANJournal::stopAfterSteps(std::atoi(argv[5]));
    }

    // The main thread's alternate signal stack (the platform's threads get
    // theirs as they start).
    platform::ensureAlternateSignalStack();
    gPreviousTerminate = std::set_terminate(&sayAndTerminate);
    analytics::Tally::startWithAppkey(std::string(kAppKey));
    if (!analytics::testing::settleReportJob(true)) return 3;
    analyticschild::say("session " + analytics::TallyInternal::sharedInstance()->sessionID);
    analyticschild::say("started");
    if (mode == "report") {
        analyticschild::say("drained");
        return 0;
    }

    const std::string option = argc == 8 ? argv[7] : "";
    if (option == "off") analytics::Tally::setCrashReportEnabled(false);
    if (option == "renew") {
        // A new session (and a new application version) before the crash.
        auto center = platform::NotificationCenter::defaultCenter();
        center->post(platform::kApplicationWillResignActiveNotification);
        if (!analytics::testing::settleReportJob(false)) return 3;
        analytics::Tally::setAppVersion(std::string("2.5-renewed"));
        center->post(platform::kApplicationDidBecomeActiveNotification);
        if (!analytics::testing::settleReportJob(false)) return 3;
        analyticschild::say("session " + analytics::TallyInternal::sharedInstance()->sessionID);
    }
    const std::string kind = argv[5];
    if (std::string(argv[6]) == "waited") {
        // The main thread blocked until the crashing worker is done.
        auto group = platform::DispatchGroup::create();
        platform::DispatchQueue::global()->async(group, [kind] { crash(kind); });
        group->wait();
    } else if (std::string(argv[6]) == "worker") {
        platform::DispatchQueue::global()->async([kind] { crash(kind); });
        platform::RunLoop::current()->runUntil([] { return false; }, 60);
    } else {
        crash(kind);
    }
    return 4;
}
