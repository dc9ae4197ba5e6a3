// The analytics SDK on a device folder, for the crash-safety test: it starts
// the SDK (the first session's job posts what is waiting), records a numbered
// run of events ("n<number>"), ends the session (the cache file), moves the
// device's clock past the send interval and starts the next session, whose
// job seals the records and posts them to the loopback analytics service.
// The test kills it with SIGKILL at chosen moments and starts it again on the
// same folder to let it finish.
//
//   TallyCrashChild FOLDER LOG_HOST FALLBACK_HOST FIRST COUNT CLOCK [STOP]
//       FOLDER holds the client's sandbox ("client") and the device
//       ("device"); both are made on the first run and reused after.
//       LOG_HOST and FALLBACK_HOST are the service's "host:port" pair, CLOCK
//       the device clock's start (seconds since 1970). Events FIRST ..
//       FIRST+COUNT-1 are recorded (COUNT may be 0). With STOP the process
//       kills itself (SIGKILL) instead of taking the file step STOP+1.
//
// It prints "step <n> <what> <file>" before each file step, "started" once
// the first session's job is done, "filed <n>" once event n's work item has
// run, "cached" once the session end has run and "drained" once the second
// session's job has delivered every envelope file.
//
// Exit status 0 when drained, 2 when the set-up failed, 3 when the work did
// not finish within a minute.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "analytics/Tally.h"
#include "analytics/TallyHosts.h"
#include "analytics/internal/TLANJournal.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Clock.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/Reachability.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"
#include "platform/device/Application.h"
#include "tests/analytics/programs/ChildClient.h"
#include "tests/analytics/TallySettle.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr const char* kAppKey = "5a1b2c3d4e5f601122334455";
// Longer than the send interval (90 s).
constexpr double kPastSendInterval = 91;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: TallyCrashChild FOLDER LOG_HOST FALLBACK_HOST FIRST COUNT CLOCK [STOP]\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const int first = std::atoi(argv[4]);
    const int count = std::atoi(argv[5]);
    const double clockStart = std::atof(argv[6]);

    if (!analyticschild::setUpClient(folder, "com.tovaran.tallycrash", argv[2], argv[3])) return 2;
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(clockStart));
    platform::Clock::setCurrent(clock);

    analytics::TLANJournal::setStepObserver(analyticschild::observeStep);
    if (argc == 8) {
        analytics::TLANJournal::setStopAction(analyticschild::killSelf);
        analytics::TLANJournal::stopAfterSteps(std::atoi(argv[7]));
    }

    auto center = platform::NotificationCenter::defaultCenter();
    analytics::Tally::startWithAppkey(std::string(kAppKey));
    if (!analytics::testing::settleReportJob(true)) return 3;
    analyticschild::say("started");

    for (int n = first; n < first + count; ++n) {
        analytics::Tally::event("n" + std::to_string(n));
        if (!analytics::testing::settleReportJob(false)) return 3;
        analyticschild::say("filed " + std::to_string(n));
    }

    center->post(platform::kApplicationWillResignActiveNotification);
    if (!analytics::testing::settleReportJob(false)) return 3;
    analyticschild::say("cached");

    clock->advance(kPastSendInterval);
    center->post(platform::kApplicationDidBecomeActiveNotification);
    if (!analytics::testing::settleReportJob(true)) return 3;
    analyticschild::say("drained");
    return 0;
}
