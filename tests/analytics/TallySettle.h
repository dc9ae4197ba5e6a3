// Waiting for the analytics SDK's report job to come to rest, for tests and
// the child programs that run the SDK against the loopback service.
#pragma once

#include <atomic>
#include <memory>

#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/TestSupport.h"

namespace analytics::testing {

// Runs the main run loop until the work posted so far has run and the
// report job (and its upload worker) has nothing under way: two passes in a
// row through the main queue find no job running, no worker queued and,
// with `delivered`, no envelope file waiting. False after 60 s.
inline bool settleReportJob(bool delivered) {
    auto internal = TallyInternal::sharedInstance();
    int quietPasses = 0;
    return testsupport::runUntil(
        [&] {
            auto marker = std::make_shared<std::atomic<bool>>(false);
            platform::RunLoop::main()->perform([marker] { *marker = true; });
            if (!testsupport::runUntil([&] { return marker->load(); }, 10)) return false;
            const bool busy = TallyJob::sharedInstance()->jobRunning ||
                              (internal->sendLogQueue && internal->sendLogQueue->operationCount() > 0) ||
                              (delivered && !TallyUtility::envelopeFiles().empty());
            quietPasses = busy ? 0 : quietPasses + 1;
            return quietPasses >= 2;
        },
        60);
}

}  // namespace analytics::testing
