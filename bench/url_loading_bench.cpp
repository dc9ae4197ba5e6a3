// URL loading over loopback: ours beside plain libcurl written as a careful
// user would, and beside floors that do less than any HTTP client can.
//
// Workloads
//   Large      one 64 MiB body per iteration.
//   Small1000  1,000 requests of a 200-byte body per iteration, one after
//              the other (each waits for the previous one's body).
//
// Clients
//   Ours_SynchronousSend  URLConnection::sendSynchronousRequest: the transfer
//                         runs on the calling thread, on its own multi handle.
//   Ours_SessionDataTask  a default session's data task with a completion
//                         handler: the caller resumes it, the network thread
//                         transfers, a pool worker runs the handler, and the
//                         caller waits on a condition variable for it.
//   Baseline_CurlEasy     one easy handle, reused (its connection is kept).
//   Baseline_CurlMulti    one multi handle driven on the calling thread (add,
//                         perform, poll, read info, remove): what our network
//                         thread does, without handing work between threads.
//   Baseline_CurlMultiThreadHandler
//                         ours' three threads and hops but one: one multi
//                         handle driven by a thread of its own, to which the
//                         caller hands each request (a queue and
//                         curl_multi_wakeup); that thread hands the finished
//                         body to a handler thread of its own, which marks it
//                         done and wakes the caller, waiting on a condition
//                         variable. The hop it lacks: ours starts a transfer
//                         on the caller's thread when the network thread is
//                         not in a round of its own, where this one's caller
//                         always wakes the network thread (libcurl's multi
//                         handle may not be driven from two threads, and
//                         curl_multi_poll gives no way to take it from the
//                         waiting one). Easy handles are reused.
//   Floor_CurlDiscard     the easy handle with a write callback that returns
//                         the size: the body is not kept.
//   Floor_RawSocket       one kept-alive loopback socket: writes the request,
//                         reads the head, then the body into one 256 KiB
//                         buffer (not kept). The bytes moved, no HTTP library.
// Ours and the baselines keep every body (the baselines in a string reserved
// from Content-Length, as ours does), send the same request options as our
// engine (bench::setEngineOptions) and reuse one connection.
//
// Both sides run under the C library's heap limits that our loading engine
// sets as the process starts (docs/architecture.md, "The heap"): they are
// the process's, not ours alone, and hold from the first repetition on.
// The server runs in a child process (bench::ServerProcess), so the processor
// time and peak memory reported are this process's alone. Every benchmark
// fails unless the server saw exactly one request per transfer and at most
// one new connection. Repetitions are interleaved at random (5 of each by
// default); the run ends with the ratios of the medians of each of ours over
// each libcurl baseline of the same workload (the floors are only shown).
// Counters: bench/Measure.h; "net_cpu_us/req" and
// "pool_cpu_us/req" are the processor time of the network thread and of the
// pool's workers (for the threaded baseline: its multi handle's thread and
// its handler thread), "caller_cpu_us/req" that of the thread that makes the
// requests, "request_bytes/req" what the server received per request.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"
#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLSession.h"

using namespace platform;

namespace {

constexpr int kSmallCount = 1000;

bench::ServerProcess& server() { return bench::loadingServer(); }

// What the server saw during one run of a benchmark, checked against what the
// run should have asked for.
class ServerCheck {
public:
    ServerCheck()
        : requests_(server().counters().requests), connections_(server().counters().connections),
          bytes_(server().counters().requestBytes) {}

    void verify(benchmark::State& state, int perIteration) const {
        const auto& c = server().counters();
        const long long requests = c.requests - requests_;
        state.counters["request_bytes/req"] = requests ? double(c.requestBytes - bytes_) / double(requests) : 0;
        if (!bench::expectCount(state, "requests", (long long)state.iterations() * perIteration, requests)) return;
        bench::expectAtMost(state, "new connections", 1, c.connections - connections_);
    }

private:
    long long requests_, connections_, bytes_;
};

const bench::ProcessMeter::ThreadGroups kOurThreads = {{"net", "URLLoading"}, {"pool", "dispatch-worker"}};

// Runs the loop of a benchmark: `one` makes one transfer and says whether it
// succeeded.
template <class One>
void measure(benchmark::State& state, int count, const char* label, One&& one,
             bench::ProcessMeter::ThreadGroups groups = {}) {
    state.SetLabel(label);
    ServerCheck check;
    bench::ProcessMeter meter(std::move(groups));
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            if (!one()) {
                state.SkipWithError("transfer failed");
                return;
            }
        }
    }
    meter.report(state, count, "req");
    check.verify(state, count);
}

// --- Ours ---------------------------------------------------------------------------------------

void synchronousSend(benchmark::State& state, const char* path, int count) {
    URLRequest request(URL::create(server().url(path)));
    measure(state, count, "ours: synchronous send on the calling thread", [&] {
        auto data = URLConnection::sendSynchronousRequest(request);
        benchmark::DoNotOptimize(data);
        return data.has_value();
    });
}

void sessionDataTask(benchmark::State& state, const char* path, int count) {
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    URLRequest request(URL::create(server().url(path)));
    std::mutex mutex;
    std::condition_variable cv;
    measure(
        state, count, "ours: session data task, completion handler on the delegate queue",
        [&] {
            bool done = false, ok = false;
            session->dataTaskWithRequest(request, [&](std::optional<Data> data, auto, auto) {
                {
                    std::lock_guard lock(mutex);
                    ok = data.has_value() && !data->empty();
                    done = true;
                }
                cv.notify_one();  // outside the lock: the waiter wakes to a free mutex
            })->resume();
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done; });
            return ok;
        },
        kOurThreads);
    session->finishTasksAndInvalidate();
}

// --- Plain libcurl ------------------------------------------------------------------------------

void curlEasy(benchmark::State& state, const char* path, int count, bool keep) {
    std::string url = server().url(path);
    CURL* easy = curl_easy_init();
    bench::setEngineOptions(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    bench::ReservedBody body{easy, {}};
    if (keep) {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    } else {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench::discardBody);
    }
    measure(state, count,
            keep ? "baseline: libcurl easy handle reused, body kept in a buffer reserved from Content-Length"
                 : "floor: libcurl easy handle reused, body discarded by the write callback",
            [&] {
                body.release();
                bool ok = curl_easy_perform(easy) == CURLE_OK;
                benchmark::DoNotOptimize(body.bytes.data());
                return ok;
            });
    curl_easy_cleanup(easy);
}

void curlMulti(benchmark::State& state, const char* path, int count) {
    std::string url = server().url(path);
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    bench::setEngineOptions(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    bench::ReservedBody body{easy, {}};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    measure(state, count, "baseline: libcurl multi handle on the calling thread, body kept (reserved)", [&] {
        body.release();
        curl_multi_add_handle(multi, easy);
        int running = 1;
        for (;;) {
            curl_multi_perform(multi, &running);
            if (running == 0) break;
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        bool ok = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE) ok = msg->data.result == CURLE_OK;
        curl_multi_remove_handle(multi, easy);
        benchmark::DoNotOptimize(body.bytes.data());
        return ok;
    });
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
}

// A multi handle on a thread of its own, fed requests from other threads as a
// careful user writes it: requests wait in a queue under one lock, the thread
// is woken with curl_multi_wakeup, adds them and drives the transfers; each
// finished request goes to a handler thread of its own (as ours runs its
// completion handler on a pool worker), which marks it done and wakes its
// requester. Easy handles are kept for reuse (curl_easy_reset keeps the
// connection cache, which belongs to the multi handle).
class CurlMultiThread {
public:
    struct Request {
        std::string url;
        bench::ReservedBody body;
        bool ok = false;    // set by the multi thread before the hand-off
        bool done = false;  // guarded by the requester's mutex
        std::mutex* mutex = nullptr;
        std::condition_variable* cv = nullptr;
    };

    CurlMultiThread() : multi_(curl_multi_init()), thread_([this] { run(); }), handler_([this] { handle(); }) {
        // Their processor time is counted apart.
        pthread_setname_np(thread_.native_handle(), "curl-multi");
        pthread_setname_np(handler_.native_handle(), "curl-handler");
    }
    ~CurlMultiThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        {
            std::lock_guard lock(finishedMutex_);
            handlerStopping_ = true;
        }
        finishedCv_.notify_one();
        handler_.join();
        for (CURL* easy : idle_) curl_easy_cleanup(easy);
        curl_multi_cleanup(multi_);
    }
    CurlMultiThread(const CurlMultiThread&) = delete;
    CurlMultiThread& operator=(const CurlMultiThread&) = delete;

    // Hands a request to the thread; the handler thread marks it done and notifies its cv.
    void submit(Request* request) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(request);
        }
        curl_multi_wakeup(multi_);
    }

private:
    void run() {
        std::vector<Request*> incoming;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                incoming.assign(queue_.begin(), queue_.end());
                queue_.clear();
            }
            for (Request* request : incoming) add(request);
            incoming.clear();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            bool handedOver = false;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                Request* request = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &request);
                request->ok = msg->data.result == CURLE_OK;
                curl_multi_remove_handle(multi_, easy);
                curl_easy_reset(easy);
                idle_.push_back(easy);
                std::lock_guard lock(finishedMutex_);
                finished_.push_back(request);
                handedOver = true;
            }
            if (handedOver) finishedCv_.notify_one();
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }
    void add(Request* request) {
        CURL* easy;
        if (idle_.empty()) {
            easy = curl_easy_init();
        } else {
            easy = idle_.back();
            idle_.pop_back();
        }
        bench::setEngineOptions(easy);
        curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, request);
        request->body.easy = easy;
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &request->body);
        curl_multi_add_handle(multi_, easy);
    }
    // The handler thread: each finished request marked done, its requester woken.
    void handle() {
        std::vector<Request*> ready;
        for (;;) {
            {
                std::unique_lock lock(finishedMutex_);
                finishedCv_.wait(lock, [&] { return handlerStopping_ || !finished_.empty(); });
                if (finished_.empty()) return;
                ready.assign(finished_.begin(), finished_.end());
                finished_.clear();
            }
            for (Request* request : ready) {
                // Read first: once done is set the requester may return and
                // the request be gone (its cv is the requester's and stays).
                std::condition_variable* cv = request->cv;
                {
                    std::lock_guard lock(*request->mutex);
                    request->done = true;
                }
                cv->notify_one();  // outside the lock: the waiter wakes to a free mutex
            }
            ready.clear();
        }
    }

    CURLM* multi_;
    std::mutex mutex_;
    std::deque<Request*> queue_;
    bool stopping_ = false;
    std::vector<CURL*> idle_;  // the multi thread's
    std::mutex finishedMutex_;
    std::condition_variable finishedCv_;
    std::deque<Request*> finished_;  // handed from the multi thread to the handler thread
    bool handlerStopping_ = false;
    std::thread thread_;
    std::thread handler_;
};

void curlMultiThread(benchmark::State& state, const char* path, int count) {
    CurlMultiThread engine;
    std::mutex mutex;
    std::condition_variable cv;
    const std::string url = server().url(path);
    measure(
        state, count,
        "baseline: libcurl multi handle on a thread of its own, requests handed over, finished requests handed to a "
        "handler thread that wakes the caller (every transfer started on the multi thread)",
        [&] {
            CurlMultiThread::Request request;
            request.url = url;
            request.mutex = &mutex;
            request.cv = &cv;
            engine.submit(&request);
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return request.done; });
            benchmark::DoNotOptimize(request.body.bytes.data());
            return request.ok && !request.body.bytes.empty();
        },
        {{"net", "curl-multi"}, {"pool", "curl-handler"}});
}

// --- A raw socket -------------------------------------------------------------------------------

void rawSocket(benchmark::State& state, const char* path, int count) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(server().port()));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("cannot connect");
        close(fd);
        return;
    }
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(server().port()) + "\r\nAccept: */*\r\n\r\n";
    std::string buffer(256 * 1024, '\0');
    measure(state, count, "floor: one kept-alive socket, body read into one buffer and dropped", [&] {
        if (write(fd, request.data(), request.size()) != ssize_t(request.size())) return false;
        // The head, and whatever of the body came with it.
        size_t have = 0, headEnd = std::string::npos;
        while (headEnd == std::string::npos) {
            ssize_t n = read(fd, buffer.data() + have, buffer.size() - have);
            if (n <= 0) return false;
            have += size_t(n);
            const auto found = std::string_view(buffer.data(), have).find("\r\n\r\n");
            if (found != std::string_view::npos) headEnd = found + 4;
        }
        const std::string_view head(buffer.data(), headEnd);
        const size_t field = head.find("Content-Length: ");
        if (field == std::string_view::npos) return false;
        size_t left = std::strtoull(head.data() + field + 16, nullptr, 10);
        size_t got = have - headEnd;
        if (got > left) return false;  // nothing is pipelined
        left -= got;
        while (left > 0) {
            ssize_t n = read(fd, buffer.data(), std::min(buffer.size(), left));
            if (n <= 0) return false;
            left -= size_t(n);
        }
        return true;
    });
    close(fd);
}

void BM_Large_Ours_SynchronousSend(benchmark::State& s) { synchronousSend(s, "/large", 1); }
void BM_Large_Ours_SessionDataTask(benchmark::State& s) { sessionDataTask(s, "/large", 1); }
void BM_Large_Baseline_CurlEasy(benchmark::State& s) { curlEasy(s, "/large", 1, true); }
void BM_Large_Baseline_CurlMulti(benchmark::State& s) { curlMulti(s, "/large", 1); }
void BM_Large_Floor_CurlDiscard(benchmark::State& s) { curlEasy(s, "/large", 1, false); }
void BM_Large_Floor_RawSocket(benchmark::State& s) { rawSocket(s, "/large", 1); }
void BM_Small1000_Ours_SynchronousSend(benchmark::State& s) { synchronousSend(s, "/small", kSmallCount); }
void BM_Small1000_Ours_SessionDataTask(benchmark::State& s) { sessionDataTask(s, "/small", kSmallCount); }
void BM_Small1000_Baseline_CurlEasy(benchmark::State& s) { curlEasy(s, "/small", kSmallCount, true); }
void BM_Small1000_Baseline_CurlMulti(benchmark::State& s) { curlMulti(s, "/small", kSmallCount); }
void BM_Small1000_Baseline_CurlMultiThreadHandler(benchmark::State& s) { curlMultiThread(s, "/small", kSmallCount); }
void BM_Small1000_Floor_CurlDiscard(benchmark::State& s) { curlEasy(s, "/small", kSmallCount, false); }
void BM_Small1000_Floor_RawSocket(benchmark::State& s) { rawSocket(s, "/small", kSmallCount); }

#define URL_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
URL_BENCH(BM_Large_Ours_SynchronousSend);
URL_BENCH(BM_Large_Ours_SessionDataTask);
URL_BENCH(BM_Large_Baseline_CurlEasy);
URL_BENCH(BM_Large_Baseline_CurlMulti);
URL_BENCH(BM_Large_Floor_CurlDiscard);
URL_BENCH(BM_Large_Floor_RawSocket);
URL_BENCH(BM_Small1000_Ours_SynchronousSend);
URL_BENCH(BM_Small1000_Ours_SessionDataTask);
URL_BENCH(BM_Small1000_Baseline_CurlEasy);
URL_BENCH(BM_Small1000_Baseline_CurlMulti);
URL_BENCH(BM_Small1000_Baseline_CurlMultiThreadHandler);
URL_BENCH(BM_Small1000_Floor_CurlDiscard);
URL_BENCH(BM_Small1000_Floor_RawSocket);

}  // namespace

int main(int argc, char** argv) {
    server();  // forked before any thread starts
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 5,
                                 .heading = "ours / libcurl",
                                 .pairs = bench::pairsBySuffixes({{"_Ours_SynchronousSend", "_Baseline_CurlMulti"},
                                                                  {"_Ours_SynchronousSend", "_Baseline_CurlEasy"},
                                                                  {"_Ours_SessionDataTask", "_Baseline_CurlMulti"},
                                                                  {"_Ours_SessionDataTask", "_Baseline_CurlEasy"},
                                                                  {"_Ours_SessionDataTask", "_Baseline_CurlMultiThreadHandler"}}),
                                 .beforeRun = nullptr});
}
