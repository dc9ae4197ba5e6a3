// Decides when the recorded data is sealed into an envelope and when the
// envelope files go to the upload worker: the report policy (0 every record,
// 1 session start, 6 once per send interval), the service's back-off level
// ("defcon"), a random delay ("latent"), the session and the network.
//
// Decisions run on the main thread; the upload worker reads defcon and
// latency and clears jobRunning on its own thread (atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Value.h"

namespace analytics {

// Job triggers.
inline constexpr int32_t kTallyJobTriggerSessionStart = 0;
inline constexpr int32_t kTallyJobTriggerRecordFiled = 1;

class TallyJob {
public:
    // Made once; reads "tlDefcon" at every access.
    static std::shared_ptr<TallyJob> sharedInstance();

    // Runs the job (now or after a delay) when ready, the back-off level
    // passes and the commit decision says so.
    static void preparePerformJob(int32_t trigger);
    // The delayed start (main run loop): latency 0, then beginPerformJob in
    // the foreground.
    static void beginPerformJobDelay();
    static bool defconPass();
    static bool checkLatentCondition();
    static bool shouldCommitJob(int32_t trigger);

    // A session has started and no job is running.
    bool ready() const;
    // Draws the delay; answers it.
    int32_t update_latency();
    // Stores the value under "tlDefcon"; 0..3 becomes the level, else 0.
    void updateDefcon(const platform::Value& value);
    // a + random mod (b - a + 1), in unsigned 32-bit arithmetic.
    uint32_t randomNumFrom(uint32_t from, uint32_t to);
    // 128..255 from the envelope signature; 0 without one.
    int32_t latencySeed();
    std::string description() const;

    std::atomic<int32_t> defcon{0};
    std::atomic<int32_t> latency{0};
    std::atomic<int32_t> latency_sdk{0};
    std::atomic<bool> jobRunning{false};
};

}  // namespace analytics
