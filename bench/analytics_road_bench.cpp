// The analytics SDK recording 100,000 events and sealing them into envelope
// files, beside libthrift's generated code alone writing the same records
// (one log entry per batch, the events in one instant message) with the
// binary and the compact protocols, in the same run.
//
//   Record_Ours      TallyEvent::event for every event (the record made on
//                    the caller's thread, the work item run on the main run
//                    loop, filed and journaled), and every 10,000 events
//                    TallyInternal::generateEnvelopeFile: the log body built
//                    and encoded, deflated, sealed with its signature, guid
//                    and checksum, written as its envelope file (through the
//                    journal's recoverable step), the lists emptied.
//   Record_Binary    the same events as tally_records::Event values in a
//                    UALogEntry per batch, written with TBinaryProtocol into
//                    one TMemoryBuffer kept between batches.
//   Record_Compact   the same with TCompactProtocol.
// The envelope files are deleted (untimed) after each iteration. Counters:
// what bench/Measure.h reports, per event; "bytes/event" (the envelope files
// for ours, the encoded entries for the baselines). The run ends with the
// ratios of ours over each baseline: wall time, processor time and peak
// memory. The baselines do far less: no dispatch, journal, compression or
// files; the ratios show what the SDK's road costs over encoding alone.
//
// Build and run (Release, no sanitizers, pinned):
//   ninja -C build-bench analytics_road_bench
//   taskset -c 6,7 build-bench/bench/analytics_road_bench
#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TallyRecords_types.h"
#include "analytics/internal/TallyApp.h"
#include "analytics/internal/TallyEvent.h"
#include "analytics/internal/TallyInternal.h"
#include "analytics/internal/TallyJob.h"
#include "analytics/internal/TallySession.h"
#include "analytics/internal/TallyUtility.h"
#include "bench/Measure.h"
#include "bench/Random.h"
#include "bench/Ratios.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/threads/RunLoop.h"

namespace {

constexpr int kEvents = 100000;
constexpr int kPerEnvelope = 10000;

const char* const kEventNames[] = {"order_open",   "order_ship",   "product_edit", "photo_add",   "share_pigeon",
                                   "price_change", "channel_post", "search",       "coupon_make", "message_read"};
const char* const kLabels[] = {"summer-sale", "linen shirt", "\xE4\xB8\xAD\xE6\x96\x87\xE5\xBA\x97", "wifi", "home"};

struct Planned {
    std::string name;
    std::string label;
};

const std::vector<Planned>& plan() {
    static const std::vector<Planned> events = [] {
        bench::Random random(11);
        std::vector<Planned> out;
        out.reserve(kEvents);
        for (int i = 0; i < kEvents; ++i) out.push_back({random.pick(kEventNames), random.pick(kLabels)});
        return out;
    }();
    return events;
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "analytics_road_bench: %s\n", why.c_str());
    std::abort();
}

// The client's sandbox, current for the process.
void enterSandbox() {
    static const std::shared_ptr<platform::Sandbox> sandbox = [] {
        auto made = platform::Sandbox::createTemporary();
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "Seller";
        if (!made || !platform::Bundle::writeAppBundle(made->bundlePath(), info)) fail("no sandbox");
        return made;
    }();
    platform::Sandbox::setCurrent(sandbox);
}

// Runs the work items sent so far.
void drain() {
    bool done = false;
    platform::RunLoop::main()->perform([&] { done = true; });
    if (!platform::RunLoop::main()->runUntil([&] { return done; }, 60)) fail("the work items did not run");
}

// The sealed envelope files' bytes, and then the files are gone.
size_t takeEnvelopes() {
    size_t bytes = 0;
    for (const auto& path : analytics::TallyUtility::envelopeFiles()) {
        bytes += std::filesystem::file_size(path);
        std::filesystem::remove(path);
    }
    return bytes;
}

void recordOurs(benchmark::State& state) {
    enterSandbox();
    platform::RunLoop::markMainThread();
    auto internal = analytics::TallyInternal::sharedInstance();
    auto session = analytics::TallySession::sharedInstance();
    analytics::TallyApp::sharedInstance()->appid = std::string("7c31e9a04b2d58f6e0a1c3b9");
    // A session in the foreground; the sealing is driven here, not by the
    // scheduling (kept idle as while a worker runs).
    session->sessionStatus = 1;
    session->appInBackGround = false;
    analytics::TallyJob::sharedInstance()->jobRunning = true;
    takeEnvelopes();
    size_t envelopeBytes = 0;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        size_t sealed = 0;
        for (int i = 0; i < kEvents; ++i) {
            const auto& e = plan()[size_t(i)];
            analytics::TallyEvent::event(e.name, e.label);
            if ((i + 1) % kPerEnvelope == 0) {
                drain();
                internal->generateEnvelopeFile();
                if (internal->hasJob()) fail("a batch was not sealed");
                ++sealed;
            }
        }
        state.PauseTiming();
        if (analytics::TallyUtility::envelopeFiles().size() != sealed) fail("missing envelope files");
        envelopeBytes = takeEnvelopes();
        state.ResumeTiming();
    }
    meter.report(state, kEvents, "event");
    state.counters["bytes/event"] = double(envelopeBytes) / kEvents;
}

template <class Protocol>
void recordGenerated(benchmark::State& state) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    Protocol protocol(buffer);
    size_t bytes = 0;
    int64_t ts = 1797000000000;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        bytes = 0;
        for (int first = 0; first < kEvents; first += kPerEnvelope) {
            tally_records::UALogEntry entry;
            tally_records::InstantMsg message;
            message.__set_id("7D2C35A56C1106A079E7DD8E5AC1A5AE");
            std::vector<tally_records::Event> events;
            events.reserve(kPerEnvelope);
            for (int i = first; i < first + kPerEnvelope; ++i) {
                const auto& e = plan()[size_t(i)];
                tally_records::Event event;
                event.__set_name(e.name);
                tally_records::PropertyValue value;
                value.__set_string_value(e.label);
                event.__set_properties({{e.name, value}});
                event.__set_duration(0);
                event.__set_acc(1);
                event.__set_ts(ts++);
                events.push_back(std::move(event));
            }
            message.__set_events(std::move(events));
            entry.__set_instant_msgs({std::move(message)});
            buffer->resetBuffer();
            entry.write(&protocol);
            bytes += buffer->available_read();
        }
    }
    meter.report(state, kEvents, "event");
    state.counters["bytes/event"] = double(bytes) / kEvents;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("Record_Ours", recordOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark("Record_Binary", recordGenerated<apache::thrift::protocol::TBinaryProtocol>)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark("Record_Compact", recordGenerated<apache::thrift::protocol::TCompactProtocol>)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 5,
                                 .heading = "ours / generated code",
                                 .pairs = bench::oneAgainstEach("Record_Ours", "Record_"),
                                 .beforeRun = {}});
}
