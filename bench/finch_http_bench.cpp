// The Finch SDK's signed GET requests over loopback, beside plain libcurl
// making the same requests, in one run.
//
// Work (one iteration): 1,000 signed GETs of a small JSON API reply
// ("/2/users/show.json", 176 bytes), all issued at once; the iteration ends
// when all 1,000 have been answered and handled.
//
//   Requests1000_Finch   FNHttpRequest::requestWithURL in the queue form (an
//                        operation queue of the benchmark's, a completion
//                        closure), with an access token, a user id, a count
//                        and a screen name (a space and non-ASCII: escaped).
//                        Per request the SDK copies the parameters and signs
//                        them (the aid read from the settings store, the
//                        timestamp, two MD5s for "oauth_sign"), writes the
//                        query (each value percent-escaped), makes a
//                        platform URLRequest and URLConnection with its own
//                        delegate, and starts a transfer on the process's
//                        network engine: one libcurl multi handle driven by
//                        the "URLLoading" thread, at most 6 transfers (and
//                        kept connections) per host, the rest waiting in the
//                        engine's queue, easy handles taken from a pool. The
//                        response head, the body and the end each go to the
//                        operation queue in order (a pool worker); at the end
//                        the body is parsed with the Finch JSON codec, turned
//                        into a platform::Value, checked for "error", and
//                        the completion runs.
//   Requests1000_Curl    the baseline, as a careful libcurl user writes the
//                        same work: the signed URL computed once (the same
//                        parameters, escaped the same way; only the
//                        timestamp and so the sign differ from the SDK's,
//                        which signs each request when it is made), one
//                        multi handle on the calling thread with at most 6
//                        connections to the host, kept between requests, and
//                        6 easy handles, each added again as soon as its
//                        request ended, until 1,000 were made. That is what
//                        the SDK's engine does (one multi handle, 6 per host,
//                        pooled easy handles, keep-alive); one easy handle
//                        reused would make the requests one after another on
//                        one connection, which the SDK never does. Each body
//                        is kept in a buffer reserved from Content-Length,
//                        and checked (status 200, the reply's bytes); it is
//                        not parsed: parsing is part of what the SDK does for
//                        its caller, and the profile shows its share.
//
// Both sides send the same request head (no cookies, no user agent, the
// engine's "Accept-Encoding: gzip, deflate": bench::setEngineOptions). The
// reply's type carries a charset, so the server sends it uncompressed.
//
// The server is cpp-httplib in a child process of its own
// (bench::ServerProcess): processor time and peak memory are the client's
// alone. It answers 200 only to a signed request with exactly the expected
// parameters (the fixed ones equal, a 10-digit "oauth_timestamp", 7 hexadecimal
// digits of "oauth_sign"), 400 otherwise, and counts requests, 200s and
// connections. Every benchmark fails unless the server saw exactly 1,000
// requests per iteration (and the one counted operation after the loop),
// every one of them answered 200, and the client saw every reply as sent.
//
// Counters: bench/Measure.h for the timed loop (process processor time,
// peak_MiB: peak resident memory while the loop ran, the allocator's free
// memory handed back first; net_/pool_cpu_us/req: the SDK's network thread
// and the pool workers), then, from one more operation after the loop,
// heap_peak_KiB and allocs/req (calls to the malloc family per request,
// counted by this program's malloc, bench/HeapCounter.h), and connections
// (the connections that carried the run's requests; at most 6). Repetitions
// are interleaved at random (5 of each by default); the run ends with the
// ratios of the medians, Finch over libcurl.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FinchSDK.h"
#include "bench/BenchSupport.h"
#include "bench/HeapCounter.h"
#include "bench/FinchBenchClient.h"
#include "bench/Measure.h"
#include "bench/RequestRounds.h"
#include "bench/Ratios.h"
#include "platform/core/Value.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/threads/OperationQueue.h"

namespace {

using finch::FNHttpParams;
using finch::FNHttpRequest;

constexpr int kRequests = 1000;
// The engine's limit of transfers (and kept connections) per host.
constexpr int kPerHost = 6;
constexpr const char* kPath = "/2/users/show.json";
constexpr const char* kAppKey = "2045436852";
constexpr const char* kAid = "01A9tovaranBenchAid7c2QxZ";
constexpr int64_t kUserId = 5000000000000001;
const FNHttpParams& requestParams() {
    static const auto* params = new FNHttpParams{{"access_token", "2.00TovaranBenchTokenQx7cK4mZ9e"},
                                                 {"uid", std::to_string(kUserId)},
                                                 {"count", "20"},
                                                 {"screen_name", "tovaran \xE5\xBA\x97\xE9\x93\xBA"}};
    return *params;
}
constexpr const char* kReply =
    R"({"id":5000000000000001,"screen_name":"tovaran \u5e97\u94fa","followers_count":1024,"verified":false,)"
    R"("status":{"id":4000000000000001,"text":"new linen today","reposts_count":3}})";
constexpr const char* kReplyType = "application/json; charset=utf-8";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "finch_http_bench: %s\n", what.c_str());
    std::exit(1);
}

// --- The server ---------------------------------------------------------------------------------

// What the server counts, in memory shared with the benchmark (mapped before the fork).
struct ApiCounters {
    std::atomic<long long> requests{0};
    std::atomic<long long> answered200{0};
    // The benchmark starts a new run by counting `run` up; the server then
    // counts the connections that carry requests in that run (by client
    // port: a connection kept from an earlier run counts again, and a port
    // that loopback's TIME_WAIT reuse hands out again counts once per run).
    std::atomic<long long> run{0};
    std::atomic<long long> connectionsInRun{0};
};

ApiCounters& apiCounters() {
    static ApiCounters* counters = [] {
        void* shared = mmap(nullptr, sizeof(ApiCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) bench::die("mmap");
        return new (shared) ApiCounters;
    }();
    return *counters;
}

bool consistsOf(const std::string& s, size_t length, const char* characters) {
    return s.size() == length && s.find_first_not_of(characters) == std::string::npos;
}

// A request carries exactly the parameters sent, signed.
bool isSigned(const httplib::Request& request) {
    if (request.params.size() != requestParams().size() + 3) return false;
    for (const auto& [key, value] : requestParams())
        if (request.get_param_value(key.c_str()) != std::get<std::string>(value)) return false;
    return request.get_param_value("aid") == kAid &&
           consistsOf(request.get_param_value("oauth_timestamp"), 10, "0123456789") &&
           consistsOf(request.get_param_value("oauth_sign"), 7, "0123456789abcdef");
}

bench::ServerProcess& server() {
    apiCounters();  // mapped before the fork, so that both processes share it
    static auto* process = new bench::ServerProcess([](bench::ServerCounters&) {
        // The server's threads inherit the name: a profile tells them from the client's.
        prctl(PR_SET_NAME, "api-server");
        auto* http = new httplib::Server;
        // A worker per connection while it is kept: room for the SDK's kept
        // connections and the baseline's at once.
        http->new_task_queue = [] { return new httplib::ThreadPool(32); };
        http->set_tcp_nodelay(true);
        http->set_keep_alive_max_count(1u << 30);
        http->set_keep_alive_timeout(120);
        // Counted before the answer goes out (a logger runs after it is
        // written, when the client may already have counted it): every
        // request as it arrives, a 200 as the answer is made.
        struct Ports {
            std::mutex mutex;
            long long run = -1;
            std::set<int> seen;
        };
        auto* ports = new Ports;
        http->set_pre_routing_handler([ports](const httplib::Request& request, httplib::Response&) {
            ApiCounters& counters = apiCounters();
            counters.requests.fetch_add(1);
            std::lock_guard lock(ports->mutex);
            if (const long long run = counters.run.load(); run != ports->run) {
                ports->run = run;
                ports->seen.clear();
                counters.connectionsInRun = 0;
            }
            if (ports->seen.insert(request.remote_port).second) counters.connectionsInRun.fetch_add(1);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        http->Get(kPath, [](const httplib::Request& request, httplib::Response& response) {
            if (isSigned(request)) {
                apiCounters().answered200.fetch_add(1);
                response.set_content(kReply, kReplyType);
            } else {
                response.status = 400;
                response.set_content(R"({"error":"the request is not signed","error_code":21301})", kReplyType);
            }
        });
        const int port = http->bind_to_any_port("127.0.0.1");
        if (port <= 0) return 0;
        std::thread([http] { http->listen_after_bind(); }).detach();
        return port;
    });
    return *process;
}

std::string requestURL() { return server().url(kPath); }

// The requests of a run, checked against what the server saw: 1,000 for each
// iteration and for the one counted operation after the loop, all answered
// 200, over at most 6 connections.
class ServerCheck {
public:
    ServerCheck() : requests_(apiCounters().requests), answered_(apiCounters().answered200) {
        apiCounters().run.fetch_add(1);
    }
    void verify(benchmark::State& state) const {
        const long long expected = ((long long)state.iterations() + 1) * kRequests;
        const ApiCounters& now = apiCounters();
        state.counters["connections"] = double(now.connectionsInRun);
        if (!bench::expectCount(state, "requests", expected, now.requests - requests_)) return;
        if (!bench::expectCount(state, "200 answers", expected, now.answered200 - answered_)) return;
        bench::expectAtMost(state, "connections", kPerHost, now.connectionsInRun);
    }

private:
    long long requests_, answered_;
};


// --- The Finch SDK ------------------------------------------------------------------------------


void BM_Requests1000_Finch(benchmark::State& state) {
    state.SetLabel("Finch SDK: FNHttpRequest::requestWithURL, queue form, signed");
    const std::string url = requestURL();
    const FNHttpParams& params = requestParams();
    auto queue = std::make_shared<platform::OperationQueue>();
    // Shared with the completions: a request that outlives a timed-out
    // iteration still finds it.
    auto countdown = std::make_shared<bench::Countdown>();
    const FNHttpRequest::CompletionHandler completion = [countdown](const std::shared_ptr<FNHttpRequest>&,
                                                                    const std::optional<platform::Value>& result,
                                                                    const std::optional<platform::Error>& error) {
        const platform::Value* id = result && result->isDictionary() ? result->find("id") : nullptr;
        countdown->done(!error && id && id->integerValue() == kUserId);
    };
    bench::measureRequestRounds<ServerCheck>(state, {{"net", "URLLoading"}, {"pool", "dispatch-worker"}}, kRequests, [&] {
        countdown->reset(kRequests);
        for (int i = 0; i < kRequests; ++i) FNHttpRequest::requestWithURL(url, "GET", params, queue, completion);
        return countdown->wait(std::chrono::seconds(60));
    });
}

// --- Plain libcurl ------------------------------------------------------------------------------

void BM_Requests1000_Curl(benchmark::State& state) {
    state.SetLabel("baseline: libcurl multi handle, 6 easy handles re-added, URL signed once");
    // The same parameters, signed and escaped once (the timestamp of now).
    const std::string url =
        FNHttpRequest::serializeURL(requestURL(), finch::FNSignRequestParams(requestParams()), "GET");
    const std::string reply = kReply;
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(kPerHost));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(kPerHost));
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
    std::vector<bench::ReservedBody> bodies(kPerHost);
    for (auto& body : bodies) {
        body.easy = curl_easy_init();
        bench::setEngineOptions(body.easy);
        curl_easy_setopt(body.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(body.easy, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
        curl_easy_setopt(body.easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(body.easy, CURLOPT_PRIVATE, &body);
    }
    bench::measureRequestRounds<ServerCheck>(state, {}, kRequests, [&] {
        int started = 0, ended = 0, good = 0;
        for (auto& body : bodies) {
            if (started == kRequests) break;
            body.release();
            curl_multi_add_handle(multi, body.easy);
            ++started;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ended < kRequests && std::chrono::steady_clock::now() < deadline) {
            int running = 0;
            curl_multi_perform(multi, &running);
            bool added = false;
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                const CURLcode result = msg->data.result;
                bench::ReservedBody* body = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &body);
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                good += result == CURLE_OK && status == 200 && body->bytes == reply ? 1 : 0;
                ++ended;
                curl_multi_remove_handle(multi, easy);
                if (started < kRequests) {
                    body->release();
                    curl_multi_add_handle(multi, easy);
                    ++started;
                    added = true;
                }
            }
            if (!added && ended < kRequests) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // After a time-out: the handles still under way leave the multi handle.
        for (auto& body : bodies) curl_multi_remove_handle(multi, body.easy);
        return ended == kRequests ? good : 0;
    });
    for (auto& body : bodies) curl_easy_cleanup(body.easy);
    curl_multi_cleanup(multi);
}

#define FINCH_HTTP_BENCH(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
FINCH_HTTP_BENCH(BM_Requests1000_Finch);
FINCH_HTTP_BENCH(BM_Requests1000_Curl);

// The client's app: a bundle, the aid in its settings store, the app key registered.
void setUpClient() {
    const std::string failed = bench::setUpFinchClient(kAppKey, kAid);
    if (!failed.empty()) fail(failed);
    if (!finch::FNSignRequestParams(requestParams()).count("oauth_sign")) fail("the requests would go out unsigned");
}

}  // namespace

int main(int argc, char** argv) {
    server();  // forked before any thread starts
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 5,
                                 .heading = "Finch / libcurl",
                                 .pairs = bench::pairsBySuffix("_Finch", "_Curl"),
                                 .beforeRun = setUpClient});
}
