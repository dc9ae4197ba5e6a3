// The report scheduling: the commit decision of each policy, the back-off
// level's waits, the random delay and its run on the main run loop, the
// clean-up of the envelope directory and the queuing of the upload worker.
#include "analytics/internal/TallyJob.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/internal/TLANWorker.h"
#include "platform/threads/RunLoop.h"
#include "tests/analytics/TallyJobTestSupport.h"

using namespace analytics;
using analytics::testing::kTestNow;

namespace {

using platform::Value;

class TallyJobTest : public analytics::testing::TallyJobFixture {
protected:
    // randomNumFrom takes these numbers, in order.
    void scriptRandom(std::vector<uint32_t> numbers) {
        auto pending = std::make_shared<std::deque<uint32_t>>(numbers.begin(), numbers.end());
        TallyJob::setRandomSource([pending] {
            if (pending->empty()) {
                ADD_FAILURE() << "more random numbers drawn than scripted";
                return 0u;
            }
            const uint32_t next = pending->front();
            pending->pop_front();
            return next;
        });
    }
    // A delayed job of 30 s under way (more than 15 days since the last
    // post, the queue suspended) and an envelope file waiting for it.
    void delayJobBy30Seconds() {
        queue->setSuspended(true);
        setLastPost(1296001);
        TallyJob::sharedInstance()->latency_sdk = 1800;
        scriptRandom({5, 30});
        TallyJob::preparePerformJob(kTallyJobTriggerSessionStart);
        ASSERT_EQ(TallyJob::sharedInstance()->latency.load(), 30);
        writeEnvelope("1700000000000_envelope.log", "a sealed envelope", 0);
    }
    // The worker queued on the (suspended) sendLogQueue, if any.
    std::shared_ptr<TLANWorker> queuedWorker() {
        auto operations = queue->operations();
        if (operations.size() != 1) return nullptr;
        return std::dynamic_pointer_cast<TLANWorker>(operations.front());
    }
public:
    // No network: the loop-back interface only.
    void goOffline() {
        platform::NetworkInterface lo0;
        lo0.name = "lo0";
        lo0.ipv4Address = "127.0.0.1";
        lo0.loopback = true;
        device->updateFacts([&](platform::DeviceFacts& facts) { facts.networkInterfaces = {lo0}; });
    }
};

// Which trigger commits under which policy, with the send interval of 90 s
// for policy 6 (strictly more than the interval must have passed). A stored
// policy outside 0, 1 and 6 is taken as 1, as the settings' check takes it.
TEST_F(TallyJobTest, CommitDecisionFollowsThePolicy) {
    const struct {
        const char* name;
        int policy;
        int32_t trigger;
        std::optional<double> lastPostAgo;
        bool commits;
    } cases[] = {
        {"policy 1, session start", 1, kTallyJobTriggerSessionStart, 10, true},
        {"policy 1, record filed", 1, kTallyJobTriggerRecordFiled, 10, false},
        {"policy 0, session start", 0, kTallyJobTriggerSessionStart, 10, true},
        {"policy 0, record filed", 0, kTallyJobTriggerRecordFiled, 10, true},
        {"policy 6, never posted", 6, kTallyJobTriggerRecordFiled, std::nullopt, true},
        {"policy 6, 89 s", 6, kTallyJobTriggerRecordFiled, 89, false},
        {"policy 6, 90 s", 6, kTallyJobTriggerRecordFiled, 90, false},
        {"policy 6, 91 s", 6, kTallyJobTriggerRecordFiled, 91, true},
        {"policy 6, 90 s, session start", 6, kTallyJobTriggerSessionStart, 90, false},
        {"policy 6, 90.5 s", 6, kTallyJobTriggerSessionStart, 90.5, true},
        // A post time in the future (the clock set back after the post)
        // counts as due, not as a wait until the clock passes it.
        {"policy 6, posted an hour ahead", 6, kTallyJobTriggerRecordFiled, -3600, true},
        {"policy 6, posted a second ahead", 6, kTallyJobTriggerSessionStart, -1, true},
        {"policy 6, posted just now", 6, kTallyJobTriggerSessionStart, 0, false},
        {"policy 5 as 1, session start", 5, kTallyJobTriggerSessionStart, 10, true},
        {"policy 5 as 1, record filed", 5, kTallyJobTriggerRecordFiled, 10, false},
        {"policy 2 as 1, record filed", 2, kTallyJobTriggerRecordFiled, 10, false},
        {"unknown trigger", 0, 2, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setPolicy(c.policy);
        if (c.lastPostAgo)
            setLastPost(*c.lastPostAgo);
        else
            TallyConfig::removeConfigureWithKey(kTallyLastPostIntervalKey);
        EXPECT_EQ(TallyJob::shouldCommitJob(c.trigger), c.commits);
    }
}

// A waiting delay, a terminating application and a missing network each stop
// every policy.
TEST_F(TallyJobTest, NothingCommitsWhileDelayedTerminatingOrOffline) {
    const struct {
        const char* name;
        std::function<void(TallyJobTest&)> state;
    } blockers[] = {
        {"delay waiting", [](TallyJobTest&) { TallyJob::sharedInstance()->latency = 1; }},
        {"terminating", [](TallyJobTest&) { TallySession::sharedInstance()->appBeKilling = true; }},
        {"no network", [](TallyJobTest& t) { t.goOffline(); }},
    };
    for (const auto& blocker : blockers) {
        for (int policy : {0, 1, 6}) {
            SCOPED_TRACE(std::string(blocker.name) + ", policy " + std::to_string(policy));
            setPolicy(policy);
            TallyConfig::removeConfigureWithKey(kTallyLastPostIntervalKey);
            ASSERT_TRUE(TallyJob::shouldCommitJob(kTallyJobTriggerSessionStart));
            blocker.state(*this);
            EXPECT_FALSE(TallyJob::shouldCommitJob(kTallyJobTriggerSessionStart));
            EXPECT_FALSE(TallyJob::shouldCommitJob(kTallyJobTriggerRecordFiled));
            TallyJob::sharedInstance()->latency = 0;
            TallySession::sharedInstance()->appBeKilling = false;
            device->updateFacts([](platform::DeviceFacts& facts) { facts.networkInterfaces.clear(); });
        }
    }
}

// The stored back-off level, read at every access, and the wait each level
// needs since the last post.
TEST_F(TallyJobTest, BackOffLevelAndItsWaits) {
    const struct {
        const char* name;
        std::optional<Value> stored;
        std::optional<double> lastPostAgo;
        int32_t level;
        bool passes;
    } cases[] = {
        {"level 2, 28,799 s", Value(2), 28799, 2, false},
        {"level 2, 28,800 s", Value(2), 28800, 2, true},
        {"level 1, 14,399 s", Value(1), 14399, 1, false},
        {"level 1, 14,400 s", Value(1), 14400, 1, true},
        {"level 3, 86,399 s", Value(3), 86399, 3, false},
        {"level 3, 86,400 s", Value(3), 86400, 3, true},
        {"level 3, never posted", Value(3), std::nullopt, 3, true},
        {"level 3, posted a day ahead", Value(3), -86400, 3, true},
        {"level 0, just posted", Value(0), 0, 0, true},
        {"stored 5 is level 0", Value(5), 0, 0, true},
        {"stored -1 is level 0", Value(-1), 0, 0, true},
        {"stored text 2", Value("2"), 100, 2, false},
        {"nothing stored", std::nullopt, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            TallyConfig::setConfigure(*c.stored, kTallyDefconKey);
        else
            TallyConfig::removeConfigureWithKey(kTallyDefconKey);
        if (c.lastPostAgo)
            setLastPost(*c.lastPostAgo);
        else
            TallyConfig::removeConfigureWithKey(kTallyLastPostIntervalKey);
        EXPECT_EQ(TallyJob::sharedInstance()->defcon.load(), c.level);
        EXPECT_EQ(TallyJob::defconPass(), c.passes);
    }
}

TEST_F(TallyJobTest, UpdateDefconStoresTheValueAndKeepsItsLevel) {
    const struct {
        Value value;
        int32_t level;
    } cases[] = {{Value(0), 0}, {Value(3), 3}, {Value(4), 0}, {Value(5), 0}, {Value(-2), 0}, {Value("1"), 1}};
    auto job = TallyJob::sharedInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.description());
        job->updateDefcon(c.value);
        EXPECT_EQ(job->defcon.load(), c.level);
        EXPECT_EQ(TallyConfig::configureWithKey(kTallyDefconKey), c.value);
        EXPECT_EQ(TallyJob::sharedInstance()->defcon.load(), c.level);
    }
    EXPECT_EQ(job->description(), "<TallyJob: self.defcon=1, self.latency=0, self.jobRunning=0>");
}

// The job is delayed only for a directory without envelope files, at level 0,
// after more than 15 days without a post.
TEST_F(TallyJobTest, LatentCondition) {
    const struct {
        const char* name;
        bool envelopeFile;
        int defcon;
        std::optional<double> lastPostAgo;
        bool delayed;
    } cases[] = {
        {"15 days and a second", false, 0, 1296001, true},
        {"15 days", false, 0, 1296000, false},
        {"never posted", false, 0, std::nullopt, false},
        {"posted 15 days ahead", false, 0, -1296001, false},
        {"an envelope file waits", true, 0, 1296001, false},
        {"level 1", false, 1, 1296001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        if (c.envelopeFile) writeEnvelope("1_envelope.log", "an envelope file");
        setDefcon(c.defcon);
        if (c.lastPostAgo)
            setLastPost(*c.lastPostAgo);
        else
            TallyConfig::removeConfigureWithKey(kTallyLastPostIntervalKey);
        EXPECT_EQ(TallyJob::checkLatentCondition(), c.delayed);
    }
}

TEST_F(TallyJobTest, RandomNumbersAreTakenModuloTheRange) {
    const struct {
        uint32_t from, to, random, expected;
    } cases[] = {
        {1, 1000, 0, 1},         {1, 1000, 999, 1000},           {1, 1000, 1000, 1},
        {0, 1800, 1801, 0},      {128, 255, 200, 200},          {5, 5, 77, 5},
        {0, 0xffffffffu, 12345, 12345},
    };
    for (const auto& c : cases) {
        scriptRandom({c.random});
        EXPECT_EQ(TallyJob::sharedInstance()->randomNumFrom(c.from, c.to), c.expected)
            << c.from << ".." << c.to << " with " << c.random;
    }
}

// The imprint's "latent" as the delay's cap.
TEST_F(TallyJobTest, LatentCapIsAtMost1800) {
    const struct {
        std::optional<std::string> latent;
        uint32_t cap;
    } cases[] = {
        {"5000", 1800}, {"1801", 1800}, {"1800", 1800}, {"30", 30},   {" 45s", 45},
        {"0", 0},       {"-1", 1800},   {"abc", 0},     {"", 0},      {std::nullopt, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TallyJob::latencyCap(c.latent), c.cap) << c.latent.value_or("(none)");
}

// The delay draw: one draw in a thousand (r = 1) is the rare one; the others
// draw up to the cap (latency_sdk without an imprint), and 128 to 255 becomes
// 127. The rare draw without a signature: TallyJobNoSignatureTest.
TEST_F(TallyJobTest, DelayDraw) {
    const struct {
        const char* name;
        int32_t latencySdk;
        std::vector<uint32_t> randoms;  // the 1..1000 draw, then the delay's
        int32_t latency;
        int32_t latencySdkAfter;
    } cases[] = {
        {"no bound set: 10", 0, {5, 7}, 7, 10},
        {"no bound set: wraps at 11", 0, {5, 11}, 0, 10},
        {"200 becomes 127", 1800, {5, 200}, 127, 1800},
        {"128 becomes 127", 1800, {5, 128}, 127, 1800},
        {"255 becomes 127", 1800, {5, 255}, 127, 1800},
        {"127 stays", 1800, {5, 127}, 127, 1800},
        {"256 stays", 1800, {5, 256}, 256, 1800},
        {"the cap itself", 1800, {5, 1800}, 1800, 1800},
    };
    auto job = TallyJob::sharedInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job->latency_sdk = c.latencySdk;
        scriptRandom(c.randoms);
        EXPECT_EQ(job->update_latency(), c.latency);
        EXPECT_EQ(job->latency.load(), c.latency);
        EXPECT_EQ(job->latency_sdk.load(), c.latencySdkAfter);
    }
}

// The installation signature is made by the process's first sealing and
// stays with the process, with no way back: each case of this suite runs in
// a process of its own, so nothing has sealed yet.
class TallyJobNoSignatureTest : public TallyJobTest {};
TOVARAN_EACH_CASE_APART(TallyJobNoSignatureTest);

// The rare draw without a signature (seed 0) stays within 128 to 255.
TEST_F(TallyJobNoSignatureTest, TheRareDrawKeepsToTheSeedRange) {
    auto job = TallyJob::sharedInstance();
    ASSERT_EQ(job->latencySeed(), 0);
    const struct {
        const char* name;
        uint32_t random;  // the delay's draw, after the rare 1..1000 draw
        int32_t latency;
    } cases[] = {
        {"0", 0, 128}, {"200", 200, 200}, {"1000", 1000, 232}, {"2^32 - 1", 0xffffffffu, 255},
        {"near 2^32", 0xffffff00u, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        job->latency_sdk = 1800;
        scriptRandom({0, c.random});
        EXPECT_EQ(job->update_latency(), c.latency);
        EXPECT_EQ(job->latency.load(), c.latency);
        EXPECT_EQ(job->latency_sdk.load(), 1800);
    }
}

// What a job request does, from the ready check to the queued worker.
TEST_F(TallyJobTest, JobRequests) {
    const struct {
        const char* name;
        int policy;
        std::function<void(TallyJobTest&)> state;
        int32_t trigger;
        bool queued;
    } cases[] = {
        {"policy 1, session start", 1, nullptr, kTallyJobTriggerSessionStart, true},
        {"policy 1, record filed", 1, nullptr, kTallyJobTriggerRecordFiled, false},
        {"policy 0, record filed", 0, nullptr, kTallyJobTriggerRecordFiled, true},
        {"policy 0, a worker runs", 0, [](TallyJobTest&) { TallyJob::sharedInstance()->jobRunning = true; },
         kTallyJobTriggerRecordFiled, false},
        {"no session yet", 0, [](TallyJobTest&) { TallySession::sharedInstance()->sessionStatus = 0; },
         kTallyJobTriggerSessionStart, false},
        {"level 2, 28,799 s", 1,
         [](TallyJobTest& t) {
             t.setDefcon(2);
             t.setLastPost(28799);
         },
         kTallyJobTriggerSessionStart, false},
        {"level 2, 28,800 s", 1,
         [](TallyJobTest& t) {
             t.setDefcon(2);
             t.setLastPost(28800);
         },
         kTallyJobTriggerSessionStart, true},
        {"no network", 0, [](TallyJobTest& t) { t.goOffline(); }, kTallyJobTriggerSessionStart, false},
        {"policy 6, 90 s", 6, [](TallyJobTest& t) { t.setLastPost(90); }, kTallyJobTriggerRecordFiled, false},
        {"policy 6, 91 s", 6, [](TallyJobTest& t) { t.setLastPost(91); }, kTallyJobTriggerRecordFiled, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        queue->setSuspended(true);
        setPolicy(c.policy);
        setLastPost(10);
        const std::string file = writeEnvelope("1700000000000_envelope.log", "a sealed envelope");
        if (c.state) c.state(*this);
        TallyJob::preparePerformJob(c.trigger);
        auto worker = queuedWorker();
        EXPECT_EQ(worker != nullptr, c.queued);
        EXPECT_EQ(queue->operationCount(), c.queued ? 1 : 0);
        if (worker) {
            EXPECT_TRUE(TallyJob::sharedInstance()->jobRunning);
            EXPECT_EQ(worker->envelopeFilePaths, std::vector<std::string>{file});
        }
        queue->cancelAllOperations();
        queue->setSuspended(false);
        queue->waitUntilAllOperationsAreFinished();
    }
}

// After more than 15 days without a post the job waits for the drawn delay,
// on the main run loop even when the request came from another thread; while
// it waits, nothing else commits.
TEST_F(TallyJobTest, DelayedJobRunsOnTheMainRunLoop) {
    queue->setSuspended(true);
    setLastPost(1296001);
    TallyJob::sharedInstance()->latency_sdk = 1800;
    scriptRandom({5, 100});
    std::thread([] { TallyJob::preparePerformJob(kTallyJobTriggerSessionStart); }).join();
    auto job = TallyJob::sharedInstance();
    EXPECT_EQ(job->latency.load(), 100);
    EXPECT_EQ(queue->operationCount(), 0);
    EXPECT_FALSE(TallyJob::shouldCommitJob(kTallyJobTriggerSessionStart));

    // The envelope the sealing would have written meanwhile.
    const std::string file = writeEnvelope("1700000000000_envelope.log", "a sealed envelope", 0);
    clock->advance(99);
    platform::RunLoop::current()->runMode(platform::kRunLoopDefaultMode, platform::Date::now());
    EXPECT_EQ(job->latency.load(), 100);
    EXPECT_EQ(queue->operationCount(), 0);

    clock->advance(1);
    ASSERT_TRUE(testsupport::runUntil([&] { return queue->operationCount() == 1; }));
    EXPECT_EQ(job->latency.load(), 0);
    EXPECT_TRUE(job->jobRunning);
    ASSERT_TRUE(queuedWorker());
    EXPECT_EQ(queuedWorker()->envelopeFilePaths, std::vector<std::string>{file});
}

TEST_F(TallyJobTest, DelayedJobEndingInTheBackgroundStartsNothing) {
    ASSERT_NO_FATAL_FAILURE(delayJobBy30Seconds());
    TallySession::sharedInstance()->appInBackGround = true;
    clock->advance(30);
    ASSERT_TRUE(testsupport::runUntil([] { return TallyJob::sharedInstance()->latency == 0; }));
    EXPECT_EQ(queue->operationCount(), 0);
    EXPECT_FALSE(TallyJob::sharedInstance()->jobRunning);
}

// A job that started while the delay ran took the files: the delayed start
// queues no second worker.
TEST_F(TallyJobTest, DelayedJobLeavesTheFilesToARunningJob) {
    ASSERT_NO_FATAL_FAILURE(delayJobBy30Seconds());
    TallyJob::sharedInstance()->jobRunning = true;
    clock->advance(30);
    ASSERT_TRUE(testsupport::runUntil([] { return TallyJob::sharedInstance()->latency == 0; }));
    EXPECT_EQ(queue->operationCount(), 0);
}

// Tiny, oversized and old envelope files are deleted; the file's age is
// counted in whole seconds of the device clock.
TEST_F(TallyJobTest, EnvelopeFileValidation) {
    const struct {
        const char* name;
        size_t bytes;
        double age;
        bool kept;
    } cases[] = {
        {"10 bytes", 10, 0, false},
        {"11 bytes", 11, 0, true},
        {"262,144 bytes", 262144, 0, false},
        {"262,143 bytes", 262143, 0, true},
        {"1,209,601 s old", 100, 1209601, false},
        {"1,209,600 s old", 100, 1209600, true},
        {"1,209,600.9 s old", 100, 1209600.9, true},
    };
    auto internal = TallyInternal::sharedInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->set(platform::Date::fromUnixTime(kTestNow));
        const std::string path = writeEnvelope("1700000000000_envelope.log", std::string(c.bytes, 'e'), 0);
        clock->advance(c.age);
        std::vector<std::string> files = {path};
        internal->validateEnvelopeFiles(files);
        EXPECT_EQ(files, c.kept ? std::vector<std::string>{path} : std::vector<std::string>{});
        EXPECT_EQ(exists(path), c.kept);
        std::filesystem::remove(path);
    }
    // A file that is gone is dropped.
    std::vector<std::string> gone = {directory + "/1_envelope.log"};
    internal->validateEnvelopeFiles(gone);
    EXPECT_TRUE(gone.empty());
}

// Twelve valid files: the two oldest are deleted and the worker gets the
// other ten, oldest first.
TEST_F(TallyJobTest, WorkerGetsTheTenOldestFirst) {
    queue->setSuspended(true);
    std::vector<std::string> byAge;  // oldest first
    for (int i = 0; i < 12; ++i) {
        // Names in one order, ages in another.
        const std::string name = std::to_string(1700000000000 + (i * 7) % 12) + "_envelope.log";
        byAge.push_back(writeEnvelope(name, "envelope number " + std::to_string(i), 1000 - i * 10));
    }
    TallyInternal::sharedInstance()->beginPerformJob();
    auto worker = queuedWorker();
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->envelopeFilePaths, std::vector<std::string>(byAge.begin() + 2, byAge.end()));
    EXPECT_FALSE(exists(byAge[0]));
    EXPECT_FALSE(exists(byAge[1]));
    for (size_t i = 2; i < byAge.size(); ++i) EXPECT_TRUE(exists(byAge[i]));
    EXPECT_TRUE(TallyJob::sharedInstance()->jobRunning);
}

// Nothing to send: no file, no record, the activation message sent. Invalid
// files are cleaned away on the way.
TEST_F(TallyJobTest, NothingToSendQueuesNoWorker) {
    queue->setSuspended(true);
    TallyConfig::setConfigure(Value(int64_t(1700000000000)), kTallyActivateMsgKey);
    const std::string tiny = writeEnvelope("1_envelope.log", "tiny");
    TallyInternal::sharedInstance()->beginPerformJob();
    EXPECT_EQ(queue->operationCount(), 0);
    EXPECT_FALSE(TallyJob::sharedInstance()->jobRunning);
    EXPECT_FALSE(exists(tiny));
    EXPECT_TRUE(TallyUtility::envelopeFiles().empty());
}

// A sealing that wrote no envelope file leaves the records in their lists.
TEST_F(TallyJobTest, RecordsStayWhenNoEnvelopeFileIsWritten) {
    auto internal = TallyInternal::sharedInstance();
    internal->events.push_back(std::make_shared<TLANEvent>());
    // The analytics directory cannot take a file.
    std::filesystem::remove_all(directory);
    std::ofstream(directory) << "not a directory";
    internal->generateEnvelopeFile();
    EXPECT_EQ(internal->events.size(), 1u);
    std::filesystem::remove(directory);
    std::filesystem::create_directories(directory);
}

}  // namespace
