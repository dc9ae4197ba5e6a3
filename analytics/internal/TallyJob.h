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
#include <functional>
#include <memory>
#include <optional>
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
    // Draws the delay; answers it. A drawn delay of 128 to 255 seconds
    // becomes 127; the one draw in a thousand goes from 128 to the
    // installation's seed, or to 255 while there is no signature yet.
    int32_t update_latency();
    // Stores the value under "tlDefcon"; 0..3 becomes the level, else 0.
    void updateDefcon(const platform::Value& value);
    // a + random mod (b - a + 1), in unsigned 32-bit arithmetic.
    uint32_t randomNumFrom(uint32_t from, uint32_t to);
    // 128..255 from the envelope signature; 0 without one.
    int32_t latencySeed();
    std::string description() const;

    // The delay cap of the imprint's "latent" text: its integer reading, 0
    // without one; read as unsigned, anything above 1800 is 1800.
    static uint32_t latencyCap(const std::optional<std::string>& latent);
    // The back-off level of a stored or given value: its integer reading when
    // it is 0 to 3, else 0 (a negative value included).
    static int32_t defconLevel(const std::optional<platform::Value>& value);
    // Where randomNumFrom takes its 32-bit numbers: the system's secure random
    // source unless replaced (a test picks the draws); nullptr restores it.
    static void setRandomSource(std::function<uint32_t()> source);

    std::atomic<int32_t> defcon{0};
    std::atomic<int32_t> latency{0};
    std::atomic<int32_t> latency_sdk{0};
    std::atomic<bool> jobRunning{false};
};

}  // namespace analytics
