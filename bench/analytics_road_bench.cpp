// The analytics SDK recording 100,000 events and sealing them into envelope
// files, beside a plain program doing the same durable work with libthrift's
// generated code, zlib and OpenSSL, and beside the generated code alone
// encoding the same records, in the same run.
//
//   Record_Ours         TallyEvent::event for every event (the record made on
//                       the caller's thread, the work item run on the main
//                       run loop, filed and journaled), and every 10,000
//                       events TallyInternal::generateEnvelopeFile: the log
//                       body built and encoded, deflated, sealed with its
//                       signature, guid and checksum, written as its envelope
//                       file (through the journal's recoverable step), the
//                       lists emptied.
//   Record_Plain        the baseline: each event a tally_records::Event,
//                       encoded with TBinaryProtocol, framed with its length
//                       and CRC-32 and appended to a journal file kept open,
//                       one write, no sync; every 10,000 events one UALogEntry
//                       of the batch encoded, deflated, digested (MD5), written
//                       under a temporary name, synced and renamed into place,
//                       then the journal replaced the same way (an empty one)
//                       and opened again.
//   EncodeOnly_Binary   only the encoding: the same events in a UALogEntry per
//                       batch, written with TBinaryProtocol into one
//                       TMemoryBuffer kept between batches; no journal,
//                       compression or files.
//   EncodeOnly_Compact  the same with TCompactProtocol.
// The envelope files are deleted (untimed) after each iteration. Counters:
// what bench/Measure.h reports, per event; "bytes/event" (the envelope files
// for ours and the plain program, the encoded entries for the encoders). The
// run ends with the ratios of ours over each of the others: wall time,
// processor time and peak memory. Record_Plain is the like-for-like
// comparison; the encode-only rows show what the road costs over encoding.
//
// Build and run (Release, no sanitizers, pinned):
//   ninja -C build-bench analytics_road_bench
//   taskset -c 6,7 build-bench/bench/analytics_road_bench
#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// A planned event as the generated code's wire event, at `ts`.
tally_records::Event wireEvent(const Planned& e, int64_t ts) {
    tally_records::Event event;
    event.__set_name(e.name);
    tally_records::PropertyValue value;
    value.__set_string_value(e.label);
    event.__set_properties({{e.name, value}});
    event.__set_duration(0);
    event.__set_acc(1);
    event.__set_ts(ts);
    return event;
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
        meter.pause();
        if (analytics::TallyUtility::envelopeFiles().size() != sealed) fail("missing envelope files");
        envelopeBytes = takeEnvelopes();
        meter.resume();
        state.ResumeTiming();
    }
    meter.report(state, kEvents, "event");
    state.counters["bytes/event"] = double(envelopeBytes) / kEvents;
}

// ---- The plain program

bool writeAll(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

// Written under a temporary name, synced, renamed into place.
void writeDurably(const std::string& path, const uint8_t* bytes, size_t length) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !writeAll(fd, bytes, length) || ::fsync(fd) != 0 || ::close(fd) != 0)
        fail("plain: cannot write " + temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("plain: cannot rename " + temporary);
}

// The same durable work as ours, written plainly: a journal of framed
// events kept open, and per batch a deflated, digested log entry file.
class PlainRecorder {
public:
    explicit PlainRecorder(std::string directory)
        : directory_(std::move(directory)), journalPath_(directory_ + "/records.journal"),
          buffer_(std::make_shared<apache::thrift::transport::TMemoryBuffer>()), protocol_(buffer_) {
        replaceJournal();
    }
    ~PlainRecorder() {
        if (journal_ >= 0) ::close(journal_);
    }

    void record(const Planned& e, int64_t ts) {
        const tally_records::Event event = wireEvent(e, ts);
        buffer_->resetBuffer();
        event.write(&protocol_);
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        buffer_->getBuffer(&bytes, &length);
        frame_.resize(8 + size_t(length));
        const uint32_t crc = uint32_t(::crc32(0, bytes, length));
        for (int i = 0; i < 4; ++i) {
            frame_[size_t(i)] = uint8_t(length >> (8 * i));
            frame_[size_t(4 + i)] = uint8_t(crc >> (8 * i));
        }
        std::memcpy(frame_.data() + 8, bytes, length);
        if (!writeAll(journal_, frame_.data(), frame_.size())) fail("plain: cannot append");
        batch_.push_back(std::move(event));
    }

    void seal(int64_t name) {
        tally_records::UALogEntry entry;
        tally_records::InstantMsg message;
        message.__set_id("7D2C35A56C1106A079E7DD8E5AC1A5AE");
        message.__set_events(std::move(batch_));
        batch_.clear();
        entry.__set_instant_msgs({std::move(message)});
        buffer_->resetBuffer();
        entry.write(&protocol_);
        uint8_t* bytes = nullptr;
        uint32_t length = 0;
        buffer_->getBuffer(&bytes, &length);
        uLongf deflatedLength = ::compressBound(length);
        std::vector<uint8_t> file(16 + deflatedLength);
        if (::compress2(file.data() + 16, &deflatedLength, bytes, length, Z_DEFAULT_COMPRESSION) != Z_OK)
            fail("plain: cannot deflate");
        unsigned int digestLength = 0;
        if (!EVP_Digest(file.data() + 16, deflatedLength, file.data(), &digestLength, EVP_md5(), nullptr))
            fail("plain: cannot digest");
        file.resize(16 + deflatedLength);
        writeDurably(directory_ + "/" + std::to_string(name) + "_envelope.log", file.data(), file.size());
        replaceJournal();
    }

private:
    // An empty journal in place of the one whose records were sealed.
    void replaceJournal() {
        static const uint8_t kMagic[] = {'P', 'L', 'A', 'I', 'N', 'J', 'R', 'N'};
        writeDurably(journalPath_, kMagic, sizeof kMagic);
        if (journal_ >= 0) ::close(journal_);
        journal_ = ::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (journal_ < 0) fail("plain: cannot open the journal");
    }

    std::string directory_;
    std::string journalPath_;
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer_;
    apache::thrift::protocol::TBinaryProtocol protocol_;
    std::vector<uint8_t> frame_;
    std::vector<tally_records::Event> batch_;
    int journal_ = -1;
};

void recordPlain(benchmark::State& state) {
    std::string directory = (std::filesystem::temp_directory_path() / "analytics_road_bench.XXXXXX").string();
    if (!::mkdtemp(directory.data())) fail("plain: no directory");
    size_t envelopeBytes = 0;
    int64_t ts = 1797000000000;
    {
        PlainRecorder recorder(directory);
        bench::ProcessMeter meter;
        for (auto _ : state) {
            for (int i = 0; i < kEvents; ++i) {
                recorder.record(plan()[size_t(i)], ts++);
                if ((i + 1) % kPerEnvelope == 0) recorder.seal(ts);
            }
            state.PauseTiming();
            meter.pause();
            envelopeBytes = 0;
            size_t files = 0;
            for (const auto& entry : std::filesystem::directory_iterator(directory)) {
                if (!entry.path().filename().string().ends_with("_envelope.log")) continue;
                envelopeBytes += entry.file_size();
                std::filesystem::remove(entry.path());
                ++files;
            }
            if (files != size_t(kEvents / kPerEnvelope)) fail("plain: missing envelope files");
            meter.resume();
            state.ResumeTiming();
        }
        meter.report(state, kEvents, "event");
    }
    std::filesystem::remove_all(directory);
    state.counters["bytes/event"] = double(envelopeBytes) / kEvents;
}

// ---- The generated code alone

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
                events.push_back(wireEvent(plan()[size_t(i)], ts++));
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
    benchmark::RegisterBenchmark("Record_Plain", recordPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark("EncodeOnly_Binary", recordGenerated<apache::thrift::protocol::TBinaryProtocol>)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    benchmark::RegisterBenchmark("EncodeOnly_Compact", recordGenerated<apache::thrift::protocol::TCompactProtocol>)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 5,
                                 .heading = "ours / plain program (Record_Plain), ours / encoding only (EncodeOnly_*)",
                                 .pairs = bench::oneAgainstEach("Record_Ours", ""),
                                 .beforeRun = {}});
}
