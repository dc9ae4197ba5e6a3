// The Finch open API's friends list over loopback HTTPS, beside plain
// libcurl and nlohmann-json doing the same, in one run.
//
// Work (one iteration): 1,000 signed GETs of "/2/friendships/friends.json",
// each answered with a list of 50 users (about 60 KB of JSON); the iteration
// ends when all 1,000 have been answered and handled.
//
//   FriendsLists1000_Finch  FNHttpRequest::requestForFriendsListOfUser in the
//                           queue form (an operation queue of the benchmark's,
//                           a closure taking the user list), all issued at
//                           once. Per request the SDK copies the parameters
//                           and signs them (the aid from the settings store,
//                           the timestamp, two MD5s), reads the open-API host
//                           from the app's Info.plist, writes the query, and
//                           hands the transfer to the process's network
//                           engine (one libcurl multi handle on the
//                           "URLLoading" thread, at most 6 kept TLS
//                           connections per host). At the end the body is
//                           parsed with the Finch JSON codec, checked for
//                           "error", and converted into a FinchUser for each
//                           of the 50 users before the closure runs. The
//                           closure counts the request good when no error
//                           came and the list holds 50 users (while the
//                           conversion has no body yet it makes no list:
//                           then only the error is checked, and the label
//                           says so).
//   FriendsLists1000_Curl   the baseline, as a careful libcurl user writes
//                           it: one easy handle reused for all 1,000
//                           requests, one after another on its kept TLS
//                           connection; each request signed here (the same
//                           parameters, a fresh timestamp, OpenSSL's MD5 for
//                           the sign, curl_easy_escape for the values), its
//                           body kept in a buffer reserved from
//                           Content-Length, parsed with nlohmann-json and
//                           counted good when the status is 200 and "users"
//                           holds 50 objects, each with a numeric "id".
//
// Both sides send the same request head (bench::setEngineOptions) and trust
// the same development authority. The server is cpp-httplib's TLS server in
// a child process of its own (bench::ServerProcess), so processor time and
// peak memory are the client's alone; it keeps connections, answers 200 only
// to a request with exactly the expected parameters and the sign the signing
// rule gives with the app key (devserver::finchSignature), 400 otherwise,
// and counts requests and 200s. Every benchmark fails unless the server saw
// exactly 1,000 requests per iteration (and for the one counted operation
// after the loop), all answered 200.
//
// Counters: bench/Measure.h (process processor time, peak_MiB,
// net_/pool_cpu_us/req for the SDK's network thread and pool workers), then
// heap_peak_KiB and allocs/req from one more operation (bench/HeapCounter.h).
// Repetitions are interleaved at random (5 of each by default); the run ends
// with the ratios of the medians, Finch over libcurl.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "FinchSDK/FNHttpRequest.h"
#include "FinchSDK/FinchHosts.h"
#include "FinchSDK/FinchSDK.h"
#include "bench/BenchSupport.h"
#include "bench/HeapCounter.h"
#include "bench/FinchBenchClient.h"
#include "bench/Measure.h"
#include "bench/RequestRounds.h"
#include "bench/Ratios.h"
#include "platform/core/Crypto.h"
#include "platform/core/Value.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/ServerTrust.h"
#include "platform/threads/OperationQueue.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/FinchOpenApi.h"
#include "tools/devserver/FinchServer.h"
#include "tools/devserver/Listening.h"

namespace {

using finch::FNHttpRequest;
using finch::FNUserListResult;

constexpr int kRequests = 1000;
constexpr size_t kUsers = 50;
constexpr const char* kPath = "/2/friendships/friends.json";
constexpr const char* kAppKey = "2045436852";
constexpr const char* kAid = "01A9tovaranBenchAid7c2QxZ";
constexpr const char* kToken = "2.00TovaranBenchTokenQx7cK4mZ9e";
constexpr const char* kUid = "5820000001";
constexpr const char* kCount = "50";
constexpr const char* kReplyType = "application/json; charset=utf-8";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "finch_open_api_bench: %s\n", what.c_str());
    std::exit(1);
}

// The development certificates, made before the server is forked.
const devserver::DevCertificates& certificates() {
    static const auto* made = [] {
        std::string reason;
        auto generated = devserver::DevCertificates::generateTrusted(&reason);
        if (!generated) fail("no certificates: " + reason);
        return new devserver::DevCertificates(*generated);
    }();
    return *made;
}

// A friends list of 50 users as the Finch API writes it (the development
// server's own answer).
const std::string& friendsReply() {
    static const auto* reply = new std::string(devserver::finchFriendsListJSON(kUsers));
    return *reply;
}

// --- The server ---------------------------------------------------------------------------------

struct ApiCounters {
    std::atomic<long long> requests{0};
    std::atomic<long long> answered200{0};
};

ApiCounters& apiCounters() {
    static ApiCounters* counters = [] {
        void* shared = mmap(nullptr, sizeof(ApiCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) bench::die("mmap");
        return new (shared) ApiCounters;
    }();
    return *counters;
}

// Exactly the parameters sent, with aid, a 10-digit timestamp and the sign
// they give.
bool isSigned(const httplib::Request& request) {
    if (request.params.size() != 6) return false;
    const std::string timestamp = request.get_param_value("oauth_timestamp");
    return request.get_param_value("access_token") == kToken && request.get_param_value("uid") == kUid &&
           request.get_param_value("count") == kCount && request.get_param_value("aid") == kAid &&
           timestamp.size() == 10 && timestamp.find_first_not_of("0123456789") == std::string::npos &&
           request.get_param_value("oauth_sign") == devserver::finchSignature(kAid, kToken, kAppKey, timestamp);
}

bench::ServerProcess& server() {
    apiCounters();  // mapped before the fork, so that both processes share it
    certificates();
    friendsReply();
    static auto* process = new bench::ServerProcess([](bench::ServerCounters&) {
        prctl(PR_SET_NAME, "api-server");
        std::string reason;
        auto made = devserver::makeTLSServer(certificates().certificatePEM, certificates().keyPEM, reason);
        if (!made) return 0;
        auto* https = made.release();
        https->new_task_queue = [] { return new httplib::ThreadPool(32); };
        https->set_tcp_nodelay(true);
        https->set_keep_alive_max_count(1u << 30);
        https->set_keep_alive_timeout(120);
        https->Get(kPath, [](const httplib::Request& request, httplib::Response& response) {
            apiCounters().requests.fetch_add(1);
            if (isSigned(request)) {
                apiCounters().answered200.fetch_add(1);
                response.set_content(friendsReply(), kReplyType);
            } else {
                response.status = 400;
                response.set_content(R"({"error":"the request is not signed","error_code":21301})", kReplyType);
            }
        });
        const int port = https->bind_to_any_port("127.0.0.1");
        if (port <= 0) return 0;
        std::thread([https] { https->listen_after_bind(); }).detach();
        return port;
    });
    return *process;
}

std::string hostPort() { return "127.0.0.1:" + std::to_string(server().port()); }

// The requests of a run, checked against what the server saw: 1,000 for each
// iteration and for the one counted operation after the loop, all answered 200.
class ServerCheck {
public:
    ServerCheck() : requests_(apiCounters().requests), answered_(apiCounters().answered200) {}
    void verify(benchmark::State& state) const {
        const long long expected = ((long long)state.iterations() + 1) * kRequests;
        if (!bench::expectCount(state, "requests", expected, apiCounters().requests - requests_)) return;
        bench::expectCount(state, "200 answers", expected, apiCounters().answered200 - answered_);
    }

private:
    long long requests_, answered_;
};


// --- The Finch SDK ------------------------------------------------------------------------------


// Whether the user-list conversion has its body (it makes a list of an
// empty reply dictionary).
bool conversionWritten() {
    static const bool written =
        FNHttpRequest::parseFinchUserFromResponseDict(platform::Value(platform::Value::Dictionary{})).has_value();
    return written;
}

void BM_FriendsLists1000_Finch(benchmark::State& state) {
    state.SetLabel(conversionWritten()
                       ? "Finch SDK: requestForFriendsListOfUser, queue form, 50 FinchUsers per reply"
                       : "Finch SDK: requestForFriendsListOfUser, queue form (user conversion not written yet)");
    const finch::FNHttpParams further{{"count", kCount}};
    auto queue = std::make_shared<platform::OperationQueue>();
    auto countdown = std::make_shared<bench::Countdown>();
    const bool checkUsers = conversionWritten();
    const FNHttpRequest::UserListHandler completion = [countdown, checkUsers](
                                                          const std::shared_ptr<FNHttpRequest>&,
                                                          const std::optional<FNUserListResult>& result,
                                                          const std::optional<platform::Error>& error) {
        bool good = !error;
        if (checkUsers) good = good && result && result->users.size() == kUsers && result->users.back();
        countdown->done(good);
    };
    bench::measureRequestRounds<ServerCheck>(state, {{"net", "URLLoading"}, {"pool", "dispatch-worker"}}, kRequests, [&] {
        countdown->reset(kRequests);
        for (int i = 0; i < kRequests; ++i)
            FNHttpRequest::requestForFriendsListOfUser(kUid, kToken, further, queue, completion);
        return countdown->wait(std::chrono::seconds(120));
    });
}

// --- Plain libcurl and nlohmann-json --------------------------------------------------------------

std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The request URL, signed now.
std::string signedURL(CURL* easy, const std::string& base) {
    const std::string timestamp = std::to_string((long long)std::time(nullptr));
    const std::string first = md5Hex(std::string(kAid) + kToken + kAppKey + "kqmzr8351bv9c2x7" + timestamp);
    const std::string six = first.substr(26);
    const std::string sign = six + md5Hex(six + six.substr(0, 4)).back();
    std::string url = base + "?";
    const std::pair<const char*, std::string> pairs[] = {{"access_token", kToken}, {"aid", kAid},
                                                         {"count", kCount},        {"oauth_sign", sign},
                                                         {"oauth_timestamp", timestamp}, {"uid", kUid}};
    for (const auto& [key, value] : pairs) {
        char* escaped = curl_easy_escape(easy, value.data(), int(value.size()));
        url += std::string(url.back() == '?' ? "" : "&") + key + "=" + escaped;
        curl_free(escaped);
    }
    return url;
}

// 50 user objects, each with a numeric id.
bool holdsUsers(const std::string& body) {
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object() || reply.contains("error")) return false;
    const auto users = reply.find("users");
    if (users == reply.end() || !users->is_array() || users->size() != kUsers) return false;
    for (const auto& user : *users) {
        const auto id = user.find("id");
        if (!user.is_object() || id == user.end() || !id->is_number_integer()) return false;
    }
    return true;
}

void BM_FriendsLists1000_Curl(benchmark::State& state) {
    state.SetLabel("baseline: one libcurl easy handle reused, signed per request, nlohmann-json");
    const std::string base = "https://" + hostPort() + kPath;
    const std::string& authority = certificates().authorityPEM;
    bench::ReservedBody body;
    body.easy = curl_easy_init();
    bench::setEngineOptions(body.easy);
    curl_blob ca{const_cast<char*>(authority.data()), authority.size(), CURL_BLOB_COPY};
    curl_easy_setopt(body.easy, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(body.easy, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
    curl_easy_setopt(body.easy, CURLOPT_WRITEDATA, &body);
    bench::measureRequestRounds<ServerCheck>(state, {}, kRequests, [&] {
        int good = 0;
        for (int i = 0; i < kRequests; ++i) {
            body.release();
            const std::string url = signedURL(body.easy, base);
            curl_easy_setopt(body.easy, CURLOPT_URL, url.c_str());
            long status = 0;
            if (curl_easy_perform(body.easy) == CURLE_OK &&
                curl_easy_getinfo(body.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
                holdsUsers(body.bytes))
                ++good;
        }
        return good;
    });
    curl_easy_cleanup(body.easy);
}

#define FINCH_OPEN_API_BENCH(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
FINCH_OPEN_API_BENCH(BM_FriendsLists1000_Finch);
FINCH_OPEN_API_BENCH(BM_FriendsLists1000_Curl);

// The client's app: its Info.plist naming the server as the open-API host,
// the aid in its settings store, the app key registered (the development
// authority is trusted since the certificates were made).
void setUpClient() {
    const std::string failed =
        bench::setUpFinchClient(kAppKey, kAid, {{finch::kFinchOpenApiHostInfoKey, platform::Value(hostPort())}});
    if (!failed.empty()) fail(failed);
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
