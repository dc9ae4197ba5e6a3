// The HTTP layer over loopback, beside plain libcurl in the same run.
//
// Workloads
//   Concurrent200  200 small GETs (200-byte bodies) started at once, the
//                  iteration ends when all 200 are done.
//   Large64MiB     one 64 MiB body.
//   Upload1GiB     a 1 GiB file (sparse, read once before: every client finds
//                  it in the page cache) POSTed as a multipart form with one
//                  file part; the server reads the body and keeps nothing.
//
// Clients
//   Ours_Operations     RLHTTPRequestOperations on one operation queue; their
//                       connections run on the layer's network thread, their
//                       closures on a global queue; an iteration ends once
//                       every operation is gone (its last reference is let go
//                       on the main loop, which the iteration runs), so the
//                       next does not overlap the release of its bodies.
//   Ours_SessionTasks   the HTTP session manager's GETs, closures on a global
//                       queue (the network thread is the platform's).
//   Ours_Operation      one RLHTTPRequestOperation (body to memory), ending
//                       as Ours_Operations.
//   Ours_OperationManager, Ours_SessionManager
//                       the managers' multipart POST: the file streamed as a
//                       part of the body, never read whole into memory.
//   Ours_DownloadTask   a session's download task (body to a file), whose
//                       completion handler receives the file; the iteration
//                       ends once the task removed the file (seen through
//                       inotify) and the delegate queue is done with the
//                       removal (the file's pages are given back after its
//                       name is gone), as the baseline's ends after its
//                       removal.
//   Baseline_CurlMulti  one multi handle with 200 easy handles driven on the
//                       calling thread, each body kept in a reserved buffer,
//                       at most 6 transfers (and connections) to the host at a
//                       time, the next one added as one ends (as ours). Each
//                       request's URL, options and body buffer are made
//                       inside the iteration, on an easy handle from a pool
//                       kept across iterations, as ours makes its requests
//                       there on its engine's pooled handles: both sides'
//                       per-request set-up is timed.
//   Baseline_CurlEasy   one easy handle, body kept in a reserved buffer.
//   Baseline_CurlFile   one easy handle writing the body to a fresh file in
//                       the temporary folder through stdio (libcurl's own
//                       fwrite writer on a FILE* with a 256 KiB buffer: with
//                       stdio's default 4 KiB one each 16 KiB hand-off of
//                       libcurl's would cost two write calls), closed, its
//                       size checked and removed, as ours hands its file to
//                       the handler and removes it.
//   Baseline_CurlMime   libcurl's streamed multipart form (curl_mime with the
//                       file as the part's data), "Expect:" off as ours.
//
// Both sides run under the C library's heap limits that our loading engine
// sets as the process starts (docs/architecture.md, "The heap"): they are
// the process's, not ours alone, and hold from the first repetition on.
// The server runs in a child process (bench::ServerProcess): processor time
// and peak memory are this process's alone. Every benchmark fails unless the
// server saw exactly one request per transfer. Counters: bench/Measure.h.
// Repetitions are interleaved at random (3 of each by default); the run ends
// with the ratios of the medians, each of ours over the baseline doing the
// same work: Operations and SessionTasks over CurlMulti, Operation over
// CurlEasy, DownloadTask over CurlFile, both managers over CurlMime.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"
#include "http/RLHTTPRequestOperation.h"
#include "http/RLHTTPRequestOperationManager.h"
#include "http/RLHTTPSessionManager.h"
#include "http/RLMultipartFormData.h"
#include "http/RLURLResponseSerialization.h"
#include "platform/core/URL.h"
#include "platform/files/Sandbox.h"
#include "platform/net/URLSession.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"

using namespace platform;

namespace {

constexpr size_t kLargeSize = bench::kLoadingLargeSize;
constexpr int kConcurrent = 200;
constexpr uint64_t kUploadSize = 1ull << 30;

// The file every upload sends: made once, sparse, removed when the process ends.
const std::string& uploadFile() {
    static const std::string& path = *new std::string([] {
        std::string p = (std::filesystem::temp_directory_path() / ("http_bench_upload_" + std::to_string(getpid()))).string();
        int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, off_t(kUploadSize)) != 0) bench::die("upload file");
        ::close(fd);
        // Read once, so that every client finds its pages cached (the first
        // would otherwise pay for making them).
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(1 << 20);
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
        std::atexit([] { std::filesystem::remove(uploadFile()); });
        return p;
    }());
    return path;
}

bench::ServerProcess& server() { return bench::loadingServer(); }

// Waits (10 s at most) until the watched folder reports the named file deleted.
bool awaitDeletion(int watch, const std::string& name) {
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) return false;
        const ssize_t n = ::read(watch, events, sizeof events);
        if (n <= 0) return false;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len && name == event->name) return true;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
}

// The requests the server saw during a run, checked against what it should have seen.
class ServerCheck {
public:
    ServerCheck()
        : requests_(server().counters().requests), uploads_(server().counters().uploads),
          uploadBytes_(server().counters().uploadBytes) {}
    void verify(benchmark::State& state, int perIteration) const {
        bench::expectCount(state, "requests", (long long)state.iterations() * perIteration,
                           server().counters().requests - requests_);
    }
    // Every upload arrived whole: at least the file's bytes each.
    void verifyUploads(benchmark::State& state) const {
        const long long uploads = server().counters().uploads - uploads_;
        if (!bench::expectCount(state, "uploads", (long long)state.iterations(), uploads)) return;
        const long long bytes = server().counters().uploadBytes - uploadBytes_;
        state.counters["body_MiB/upload"] = uploads ? double(bytes) / double(uploads) / (1024.0 * 1024.0) : 0;
        if (bytes < uploads * (long long)kUploadSize) state.SkipWithError("an upload arrived short");
    }

private:
    long long requests_, uploads_, uploadBytes_;
};

// Counts finished transfers; the iteration waits for all of them.
struct Countdown {
    std::mutex mutex;
    std::condition_variable cv;
    int left = 0;
    int failed = 0;

    void reset(int n) {
        std::lock_guard lock(mutex);
        left = n;
        failed = 0;
    }
    // The waiter is woken once, by the last transfer: a wake-up per
    // transfer would charge ours with a thread switch the baseline, which
    // counts its transfers on its own thread, never makes.
    void done(bool ok) {
        std::lock_guard lock(mutex);
        if (!ok) ++failed;
        if (--left == 0) cv.notify_one();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return left == 0; });
        return failed == 0;
    }
};

// --- Ours ---------------------------------------------------------------------------------------

void operations(benchmark::State& state, const char* path, int count) {
    state.SetLabel(count == 1 ? "ours: one request operation, body to memory"
                              : "ours: request operations on one queue, closures on a global queue");
    const URLRequest request(URL::create(server().url(path)));
    auto queue = std::make_shared<OperationQueue>();
    Countdown countdown;
    std::atomic<int> released = 0;
    const auto mainLoop = platform::RunLoop::main();
    ServerCheck check;
    bench::ProcessMeter meter({{"net", "RelayKit"}, {"pool", "dispatch-worker"}});
    for (auto _ : state) {
        // An iteration ends once its operations are gone, the bodies they
        // hold freed, as the baseline's ends with nothing of it left: the
        // last of an operation is let go on the main loop, which runs here.
        countdown.reset(count);
        released = 0;
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<relay::RLHTTPRequestOperation> operation(new relay::RLHTTPRequestOperation(request),
                                                                     [&](relay::RLHTTPRequestOperation* ended) {
                                                                         delete ended;
                                                                         ++released;
                                                                         mainLoop->perform([] {}, {platform::kRunLoopCommonModes});
                                                                     });
            operation->setCompletionQueue(DispatchQueue::global());
            operation->setCompletionBlockWithSuccess(
                [&](const auto&, const std::any& object) {
                    const Data* data = std::any_cast<Data>(&object);
                    countdown.done(data && !data->empty());
                },
                [&](const auto&, const Error&) { countdown.done(false); });
            queue->addOperation(operation);
        }
        if (!countdown.wait()) {
            state.SkipWithError("a transfer failed");
            return;
        }
        if (!mainLoop->runUntil([&] { return released == count; }, 30)) {
            state.SkipWithError("an operation was not let go");
            return;
        }
    }
    meter.report(state, count, "req");
    check.verify(state, count);
}

void downloadTask(benchmark::State& state) {
    state.SetLabel("ours: a session's download task, body to a file handed to the completion handler");
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    const URLRequest request(URL::create(server().url("/large")));
    Countdown countdown;
    ServerCheck check;
    bench::ProcessMeter meter({{"net", "URLLoading"}, {"pool", "dispatch-worker"}});
    // The task removes its file once the handler returned: the iteration
    // ends when the file is gone, as the baseline's ends after its removal.
    const std::string folder = temporaryDirectory();
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_DELETE) < 0) bench::die("inotify");
    std::string name;
    for (auto _ : state) {
        countdown.reset(1);
        session
            ->downloadTaskWithRequest(request,
                                      [&](std::shared_ptr<const URL> location, auto, std::optional<Error> error) {
                                          std::error_code ec;
                                          const bool ok = !error && location &&
                                                          location->path() && std::filesystem::file_size(*location->path(), ec) == kLargeSize;
                                          if (ok) name = std::filesystem::path(*location->path()).filename().string();
                                          countdown.done(ok);
                                      })
            ->resume();
        if (!countdown.wait()) {
            state.SkipWithError("the download failed");
            break;
        }
        if (!awaitDeletion(watch, name)) {
            state.SkipWithError("the downloaded file stayed");
            break;
        }
        // The name goes before the file's pages are given back, which the
        // removal does on the delegate queue after it: the iteration ends
        // once that is done too, as the baseline's remove() returns after it.
        session->delegateQueue()->waitUntilAllOperationsAreFinished();
    }
    ::close(watch);
    meter.report(state, 1, "req");
    check.verify(state, 1);
    session->finishTasksAndInvalidate();
}

void sessionTasks(benchmark::State& state) {
    state.SetLabel("ours: the HTTP session manager's GETs, closures on a global queue");
    auto manager = std::make_shared<relay::RLHTTPSessionManager>(URL::create(server().url("/")));
    manager->setResponseSerializer(relay::RLHTTPResponseSerializer::serializer());
    manager->completionQueue = DispatchQueue::global();
    Countdown countdown;
    ServerCheck check;
    bench::ProcessMeter meter({{"net", "URLLoading"}, {"pool", "dispatch-worker"}});
    for (auto _ : state) {
        countdown.reset(kConcurrent);
        for (int i = 0; i < kConcurrent; ++i)
            manager->GET(
                "small", std::nullopt,
                [&](const auto&, const std::any& object) {
                    const Data* data = std::any_cast<Data>(&object);
                    countdown.done(data && !data->empty());
                },
                [&](const auto&, const Error&) { countdown.done(false); });
        if (!countdown.wait()) {
            state.SkipWithError("a transfer failed");
            break;
        }
    }
    meter.report(state, kConcurrent, "req");
    check.verify(state, kConcurrent);
    manager->invalidateSessionCancelingTasks(false);
}

template <class Manager>
void upload(benchmark::State& state, const char* label) {
    state.SetLabel(label);
    auto manager = std::make_shared<Manager>(URL::create(server().url("/")));
    manager->setResponseSerializer(relay::RLHTTPResponseSerializer::serializer());
    manager->completionQueue = DispatchQueue::global();
    const auto file = URL::fileURL(uploadFile());
    Countdown countdown;
    ServerCheck check;
    bench::ProcessMeter meter({{"net", std::is_same_v<Manager, relay::RLHTTPSessionManager> ? "URLLoading" : "RelayKit"},
                               {"pool", "dispatch-worker"}});
    for (auto _ : state) {
        countdown.reset(1);
        manager->POST(
            "upload", std::nullopt,
            [&](relay::RLMultipartFormData& form) { form.appendPartWithFileURL(file, "file", "upload.bin", "application/octet-stream"); },
            [&](const auto&, const std::any&) { countdown.done(true); },
            [&](const auto&, const Error&) { countdown.done(false); });
        if (!countdown.wait()) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    meter.report(state, 1, "upload");
    check.verifyUploads(state);
    if constexpr (std::is_same_v<Manager, relay::RLHTTPSessionManager>) manager->invalidateSessionCancelingTasks(false);
}

// --- Plain libcurl ------------------------------------------------------------------------------

void curlMulti(benchmark::State& state, const char* path, int count) {
    state.SetLabel("baseline: libcurl multi handle, each request's URL, options and body buffer made within the "
                   "iteration on a pooled easy handle, started on the calling thread, 6 at a time, bodies kept");
    CURLM* multi = curl_multi_init();
    // At most 6 transfers to the host at a time, their connections kept
    // between transfers, as our loading does (200 connections opened at once
    // would only measure the listener's backlog). The next transfer is added
    // as one ends, as our engine admits them: left to libcurl's own queue
    // (CURLMOPT_MAX_HOST_CONNECTIONS with all 200 added at once), a waiting
    // transfer now and then gets neither a socket nor a timer to wait on,
    // and curl_multi_poll sleeps its whole time-out (a 1 s stall). The kept
    // connections belong to the multi handle, which outlives the iterations.
    constexpr int kPerHost = 6;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(kPerHost));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(kPerHost));
    // Easy handles are pooled across iterations, as our engine pools its
    // own: a finished transfer's handle serves the next one.
    std::vector<CURL*> idle;
    ServerCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        // The per-request set-up is timed, as ours makes its requests, URLs
        // and operations within the iteration: each transfer's URL and body
        // buffer made here, its options set on the handle it is given.
        std::vector<std::string> urls(static_cast<size_t>(count));
        std::vector<bench::ReservedBody> bodies(static_cast<size_t>(count));
        auto start = [&](int i) {
            CURL* easy = idle.empty() ? curl_easy_init() : idle.back();
            if (!idle.empty()) idle.pop_back();
            urls[i] = server().url(path);
            bench::setEngineOptions(easy);
            curl_easy_setopt(easy, CURLOPT_URL, urls[i].c_str());
            bodies[i].easy = easy;
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[i]);
            curl_multi_add_handle(multi, easy);
        };
        int next = 0, finished = 0, ok = 0;
        for (; next < std::min(count, kPerHost); ++next) start(next);
        while (finished < count) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            bool added = false;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                if (msg->data.result == CURLE_OK) ++ok;
                ++finished;
                curl_multi_remove_handle(multi, msg->easy_handle);
                idle.push_back(msg->easy_handle);
                if (next < count) {
                    start(next++);
                    added = true;
                }
            }
            // A transfer just added starts in the next perform, without waiting.
            if (finished < count && !added) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        benchmark::DoNotOptimize(bodies.data());
        if (ok != count) {
            state.SkipWithError("a transfer failed");
            break;
        }
    }
    meter.report(state, count, "req");
    check.verify(state, count);
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
}

void curlEasy(benchmark::State& state) {
    state.SetLabel("baseline: libcurl easy handle, body kept in a buffer reserved from Content-Length");
    const std::string url = server().url("/large");
    CURL* easy = curl_easy_init();
    bench::setEngineOptions(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    bench::ReservedBody body{easy, {}};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    ServerCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        body.release();
        if (curl_easy_perform(easy) != CURLE_OK || body.bytes.size() != kLargeSize) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    meter.report(state, 1, "req");
    check.verify(state, 1);
    curl_easy_cleanup(easy);
}

void curlFile(benchmark::State& state) {
    state.SetLabel("baseline: libcurl easy handle, body written to a file through stdio");
    const std::string url = server().url("/large");
    const std::string path =
        (std::filesystem::temp_directory_path() / ("http_bench_download_" + std::to_string(getpid()))).string();
    CURL* easy = curl_easy_init();
    bench::setEngineOptions(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    std::vector<char> stdioBuffer(256 * 1024);
    ServerCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) {
            state.SkipWithError("cannot make the file");
            break;
        }
        // libcurl hands its writer at most 16 KiB at a time: a stdio buffer
        // the size of the receive buffer writes the file in 256 KiB writes,
        // not two small ones per hand-off, as a careful user sets it (stdio
        // ignores the size unless it is given the buffer).
        std::setvbuf(file, stdioBuffer.data(), _IOFBF, stdioBuffer.size());
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);  // libcurl's own writer: fwrite
        const bool done = curl_easy_perform(easy) == CURLE_OK;
        const bool closed = std::fclose(file) == 0;
        std::error_code ec;
        const bool ok = done && closed && std::filesystem::file_size(path, ec) == kLargeSize;
        std::filesystem::remove(path, ec);
        if (!ok) {
            state.SkipWithError("the download failed");
            break;
        }
    }
    meter.report(state, 1, "req");
    check.verify(state, 1);
    curl_easy_cleanup(easy);
}

void curlMime(benchmark::State& state) {
    state.SetLabel("baseline: libcurl's streamed multipart form, the file as the part's data");
    const std::string url = server().url("/upload");
    CURL* easy = curl_easy_init();
    bench::setEngineOptions(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench::discardBody);
    ServerCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        curl_mime* mime = curl_mime_init(easy);
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, "file");
        curl_mime_filename(part, "upload.bin");
        curl_mime_type(part, "application/octet-stream");
        curl_mime_filedata(part, uploadFile().c_str());
        curl_mime_filename(part, "upload.bin");
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
        const bool ok = curl_easy_perform(easy) == CURLE_OK;
        curl_mime_free(mime);
        if (!ok) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    meter.report(state, 1, "upload");
    check.verifyUploads(state);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

void BM_Concurrent200_Ours_Operations(benchmark::State& s) { operations(s, "/small", kConcurrent); }
void BM_Concurrent200_Ours_SessionTasks(benchmark::State& s) { sessionTasks(s); }
void BM_Concurrent200_Baseline_CurlMulti(benchmark::State& s) { curlMulti(s, "/small", kConcurrent); }
void BM_Large64MiB_Ours_Operation(benchmark::State& s) { operations(s, "/large", 1); }
void BM_Large64MiB_Ours_DownloadTask(benchmark::State& s) { downloadTask(s); }
void BM_Large64MiB_Baseline_CurlEasy(benchmark::State& s) { curlEasy(s); }
void BM_Large64MiB_Baseline_CurlFile(benchmark::State& s) { curlFile(s); }
void BM_Upload1GiB_Ours_OperationManager(benchmark::State& s) {
    upload<relay::RLHTTPRequestOperationManager>(s, "ours: the request-operation manager's multipart POST");
}
void BM_Upload1GiB_Ours_SessionManager(benchmark::State& s) {
    upload<relay::RLHTTPSessionManager>(s, "ours: the HTTP session manager's multipart POST (a streamed upload task)");
}
void BM_Upload1GiB_Baseline_CurlMime(benchmark::State& s) { curlMime(s); }

#define HTTP_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
HTTP_BENCH(BM_Concurrent200_Ours_Operations);
HTTP_BENCH(BM_Concurrent200_Ours_SessionTasks);
HTTP_BENCH(BM_Concurrent200_Baseline_CurlMulti);
HTTP_BENCH(BM_Large64MiB_Ours_Operation);
HTTP_BENCH(BM_Large64MiB_Ours_DownloadTask);
HTTP_BENCH(BM_Large64MiB_Baseline_CurlEasy);
HTTP_BENCH(BM_Large64MiB_Baseline_CurlFile);
HTTP_BENCH(BM_Upload1GiB_Ours_OperationManager);
HTTP_BENCH(BM_Upload1GiB_Ours_SessionManager);
HTTP_BENCH(BM_Upload1GiB_Baseline_CurlMime);

}  // namespace

int main(int argc, char** argv) {
    server();  // forked before any thread starts
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 3,
                                 .heading = "ours / libcurl",
                                 .pairs = bench::pairsBySuffixes({{"_Ours_Operations", "_Baseline_CurlMulti"},
                                                                  {"_Ours_SessionTasks", "_Baseline_CurlMulti"},
                                                                  {"_Ours_Operation", "_Baseline_CurlEasy"},
                                                                  {"_Ours_DownloadTask", "_Baseline_CurlFile"},
                                                                  {"_Ours_OperationManager", "_Baseline_CurlMime"},
                                                                  {"_Ours_SessionManager", "_Baseline_CurlMime"}}),
                                 .beforeRun = nullptr});
}
