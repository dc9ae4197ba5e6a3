#include "analytics/internal/TallyJob.h"

#include <mutex>

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyConfig.h"
#include "analytics/internal/TallyEnvelope.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallySession.h"
#include "analytics/internal/TallyThrift.h"
#include "analytics/internal/TallyUtility.h"
#include "platform/core/Crypto.h"
#include "platform/core/Format.h"
#include "platform/threads/RunLoop.h"
#include "platform/threads/Timer.h"

namespace analytics {

namespace {

// The upper bound of a delay drawn from the imprint or the facade.
constexpr uint32_t kMaxLatency = 1800;
// Drawn delays from 128 to 255 seconds become this.
constexpr int32_t kLatencyBelowSeedRange = 127;
// The seed range of the rare draw: bit 7 set, so 128 to 255.
constexpr uint32_t kSeedLow = 128;
constexpr uint32_t kSeedHigh = 255;
// A directory without envelope files and no post for this long (15 days):
// the job waits for a random delay.
constexpr double kLatentSilenceSeconds = 1296000;
// Seconds since the last post each back-off level needs.
constexpr double kDefconWaits[] = {0, 14400, 28800, 86400};

// Commit table of policies 0 and 1, indexed by trigger * 2 + policy.
constexpr bool kCommitTable[4] = {true, true, true, false};

struct RandomSource {
    std::mutex mutex;
    std::function<uint32_t()> source;
};

RandomSource& randomSource() {
    static auto& source = *new RandomSource;
    return source;
}

// Seconds since the last post attempt, or none when there never was one
// (or it lies in the future).
std::optional<double> secondsSinceLastPost() { return TallyConfig::secondsSinceLastPost(); }

// The one job, as it stands (the stored back-off level not read again).
const std::shared_ptr<TallyJob>& theJob() {
    // Never destroyed: the upload worker may ask while the process exits.
    static const auto& instance = *new std::shared_ptr<TallyJob>(std::make_shared<TallyJob>());
    return instance;
}

}  // namespace

std::shared_ptr<TallyJob> TallyJob::sharedInstance() {
    const auto& instance = theJob();
    instance->defcon = defconLevel(TallyConfig::configureWithKey(kTallyDefconKey));
    return instance;
}

int32_t TallyJob::defconLevel(const std::optional<platform::Value>& value) {
    if (!value) return 0;
    const auto level = static_cast<uint32_t>(value->intValue());
    return level <= 3 ? static_cast<int32_t>(level) : 0;
}

void TallyJob::preparePerformJob(int32_t trigger) {
    // Whether a job may start at all needs no stored setting; the back-off
    // level is read (by the access below) only when it might.
    if (!theJob()->ready()) return;
    auto job = sharedInstance();
    if (!defconPass()) return;
    if (!shouldCommitJob(trigger)) return;
    auto internal = TallyInternal::sharedInstance();
    if (!checkLatentCondition()) {
        internal->beginPerformJob();
        return;
    }
    // A delayed report: seal what there is now, post after the delay. The
    // delayed start always runs on the main run loop, whichever thread asked.
    const int32_t delay = job->update_latency();
    if (internal->hasJob()) internal->generateEnvelopeFile();
    auto timer = platform::Timer::create(delay, false, [](platform::Timer&) { beginPerformJobDelay(); });
    platform::RunLoop::main()->addTimer(timer, platform::kRunLoopDefaultMode);
}

void TallyJob::beginPerformJobDelay() {
    auto job = sharedInstance();
    job->latency = 0;
    if (TallySession::sharedInstance()->appInBackGround) return;
    // At most one worker is queued or running: a job started meanwhile takes
    // the files.
    if (job->jobRunning) return;
    TallyInternal::sharedInstance()->beginPerformJob();
}

bool TallyJob::defconPass() {
    const auto since = secondsSinceLastPost();
    if (!since) return true;
    const int32_t level = sharedInstance()->defcon;
    if (level < 1 || level > 3) return true;
    return *since >= kDefconWaits[level];
}

bool TallyJob::checkLatentCondition() {
    if (!TallyUtility::envelopeFiles().empty()) return false;
    if (sharedInstance()->defcon != 0) return false;
    const auto since = secondsSinceLastPost();
    return since && *since > kLatentSilenceSeconds;
}

bool TallyJob::shouldCommitJob(int32_t trigger) {
    if (sharedInstance()->latency > 0) return false;
    if (TallySession::sharedInstance()->appBeKilling) return false;
    if (TLANUtil::isEmptyString(TLANUtil::accessString())) return false;
    int32_t policy = TallyApp::sharedInstance()->reportPolicy();
    if (policy == 6) {
        const auto since = secondsSinceLastPost();
        return !since || *since > TallyApp::sharedInstance()->logSendInterval.load();
    }
    // A stored policy other than 0, 1 and 6 is taken as the settings' check
    // takes it: as 1, send at session start.
    if (policy != 0) policy = 1;
    if (trigger != kTallyJobTriggerSessionStart && trigger != kTallyJobTriggerRecordFiled) return false;
    return kCommitTable[trigger * 2 + policy];
}

bool TallyJob::ready() const {
    return TallySession::sharedInstance()->sessionStatus != 0 && !jobRunning;
}

uint32_t TallyJob::latencyCap(const std::optional<std::string>& latent) {
    if (!latent) return 0;
    const auto cap = static_cast<uint32_t>(platform::Value(*latent).intValue());
    return cap > kMaxLatency ? kMaxLatency : cap;
}

int32_t TallyJob::update_latency() {
    uint32_t cap = latencyCap(TallyThrift::imprintPropertyValueWithKey("latent"));
    if (latency_sdk == 0) latency_sdk = 10;
    if (randomNumFrom(1, 1000) != 1) {
        if (cap == 0) cap = static_cast<uint32_t>(latency_sdk.load());
        const uint32_t drawn = randomNumFrom(0, cap);
        latency = drawn >= kSeedLow && drawn <= kSeedHigh ? kLatencyBelowSeedRange : static_cast<int32_t>(drawn);
    } else {
        // The seed is 128 to 255 once the installation has a signature;
        // before that (seed 0) the draw keeps to the same range rather than
        // wrapping round 32 bits into a delay that never ends.
        uint32_t seed = static_cast<uint32_t>(latencySeed());
        if (seed < kSeedLow) seed = kSeedHigh;
        latency = static_cast<int32_t>(randomNumFrom(kSeedLow, seed));
    }
    return latency;
}

void TallyJob::updateDefcon(const platform::Value& value) {
    TallyConfig::setConfigure(value, kTallyDefconKey);
    defcon = defconLevel(value);
}

void TallyJob::setRandomSource(std::function<uint32_t()> source) {
    auto& random = randomSource();
    std::lock_guard lock(random.mutex);
    random.source = std::move(source);
}

uint32_t TallyJob::randomNumFrom(uint32_t from, uint32_t to) {
    uint32_t random = 0;
    {
        auto& source = randomSource();
        std::lock_guard lock(source.mutex);
        random = source.source ? source.source() : platform::SecureRandom::uint32();
    }
    const uint32_t range = to - from + 1;
    // A range of all 2^32 values wraps to 0: every number is in it.
    return from + (range == 0 ? random : random % range);
}

int32_t TallyJob::latencySeed() {
    const platform::Data signature = TallyEnvelope::sharedInstance()->signature();
    if (signature.size() < 6) return 0;
    // The low hexadecimal digit of byte 4 and the high one of byte 5, with
    // bit 7 set.
    const uint32_t digits = ((signature[4] & 0x0fu) << 4) | (signature[5] >> 4);
    return static_cast<int32_t>(digits | 0x80u);
}

std::string TallyJob::description() const {
    return platform::stringWithFormat("<%@: ", "TallyJob") +
           platform::stringWithFormat("self.defcon=%i", static_cast<int>(defcon.load())) +
           platform::stringWithFormat(", self.latency=%i", static_cast<int>(latency.load())) +
           platform::stringWithFormat(", self.jobRunning=%d", static_cast<int>(jobRunning.load())) + ">";
}

}  // namespace analytics
