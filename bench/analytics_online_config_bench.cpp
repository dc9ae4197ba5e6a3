// The analytics SDK's online configuration over loopback HTTP, beside plain
// libcurl and nlohmann-json doing the same requests, in one run.
//
// Work (one iteration): 1,000 configuration round trips to
// "/check_config_update", each answered with a configuration of 20
// parameters (config_update "Yes", report policy and interval, about 1 KB of
// JSON); the iteration ends when all 1,000 have been answered and handled.
//
//   ConfigRoundTrips1000_Tally  TallyOnlineConfig::updateOnlineConfig, 1,000
//                               times at once: each queues a fetch on the
//                               SDK's configuration queue (two at a time),
//                               which builds the request dictionary (device
//                               facts, stored values, the time of day),
//                               writes it with the SDK's JSON writer,
//                               percent-encodes it into the form body and
//                               posts it synchronously through the
//                               platform's URL loading; the reply is read
//                               with the SDK's JSON reader and stored as the
//                               SDK stores it (the settings store, written
//                               to disk after each value, and the settings'
//                               policy and interval); then the finish
//                               notification reaches the main thread with
//                               the stored parameters. A round trip counts
//                               good when its notification carries the 20
//                               parameters.
//   ConfigRoundTrips1000_Curl   the baseline, as a careful libcurl user
//                               writes it: one easy handle reused for all
//                               1,000 requests, one after another; each
//                               request dictionary built with nlohmann-json
//                               (the same keys), escaped with
//                               curl_easy_escape into the same form body and
//                               posted with the same header; the reply kept
//                               in a buffer reserved from Content-Length,
//                               parsed with nlohmann-json and counted good
//                               when "config_update" is "Yes" and
//                               "online_params" holds the 20 parameters;
//                               what the SDK keeps of the reply (policy,
//                               interval, ad_request, the parameters and
//                               their time) is stored as a careful user
//                               would, once per reply: its JSON written to
//                               a temporary file renamed over the settings
//                               file.
//
// The server is the loopback analytics service's handler (the development
// server's AnalyticsService::handle) behind cpp-httplib, in a child process
// of its own (bench::ServerProcess), so processor time and peak memory are
// the client's alone; it answers every request with the scripted reply and
// counts the requests whose form content decodes to the configuration
// request of the app key. Every benchmark fails unless the server saw
// exactly 1,000 such requests per iteration (and for the one counted
// operation after the loop).
//
// Counters: bench/Measure.h (process processor time, peak_MiB, pool_cpu_us
// per request for the SDK's pool workers), then heap_peak_KiB and allocs/req
// from one more operation (bench/HeapCounter.h). Repetitions are interleaved
// at random (5 of each by default); the run ends with the ratios of the
// medians, the SDK over libcurl.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "analytics/TallyHosts.h"
#include "analytics/TallyOnlineConfig.h"
#include "analytics/internal/TallyApp.h"
#include "bench/BenchSupport.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"
#include "bench/RequestRounds.h"
#include "platform/core/Value.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tools/devserver/AnalyticsService.h"

namespace {

constexpr int kRequests = 1000;
constexpr size_t kParameters = 20;
constexpr const char* kAppKey = "5a1b2c3d4e5f601122334455";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "analytics_online_config_bench: %s\n", what.c_str());
    std::exit(1);
}

// The configuration reply: 20 parameters that changed.
const std::string& configReply() {
    static const auto* reply = [] {
        nlohmann::json params = nlohmann::json::object();
        for (size_t i = 0; i < kParameters; ++i)
            params["param_" + std::to_string(i)] = "value of parameter " + std::to_string(i) + " for the shop";
        nlohmann::json reply = {{"report_policy", 6},      {"report_interval", 300},
                                {"ad_request", 0},         {"config_update", "Yes"},
                                {"last_config_time", "2026-12-01 10:00:00"}, {"online_params", params}};
        return new std::string(reply.dump());
    }();
    return *reply;
}

// --- The server ---------------------------------------------------------------------------------

struct ConfigCounters {
    std::atomic<long long> requests{0};
    std::atomic<long long> good{0};  // the app key's configuration request
};

ConfigCounters& configCounters() {
    static ConfigCounters* counters = [] {
        void* shared = mmap(nullptr, sizeof(ConfigCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) bench::die("mmap");
        return new (shared) ConfigCounters;
    }();
    return *counters;
}

bench::ServerProcess& server() {
    configCounters();  // mapped before the fork, so that both processes share it
    configReply();
    static auto* process = new bench::ServerProcess([](bench::ServerCounters&) {
        prctl(PR_SET_NAME, "config-server");
        auto* service = new devserver::AnalyticsService;
        service->setFormReply(devserver::kAnalyticsConfigPath, {.body = configReply()});
        auto* http = new httplib::Server;
        http->new_task_queue = [] { return new httplib::ThreadPool(8); };
        http->set_tcp_nodelay(true);
        auto* checking = new std::mutex;
        http->Post(devserver::kAnalyticsConfigPath, [service, checking](const httplib::Request& request,
                                                                          httplib::Response& response) {
            std::lock_guard lock(*checking);
            service->handle(devserver::AnalyticsEndpoint::Primary, request, response);
            const auto logged = service->formRequests(devserver::kAnalyticsConfigPath);
            service->clear();
            configCounters().requests.fetch_add(1);
            if (logged.size() != 1 || !logged[0].json.isDictionary()) return;
            const auto& json = *logged[0].json.asDictionary();
            const auto key = json.find("appkey");
            const auto type = json.find("type");
            if (key != json.end() && key->second == platform::Value(kAppKey) && type != json.end() &&
                type->second == platform::Value("online_config"))
                configCounters().good.fetch_add(1);
        });
        const int port = http->bind_to_any_port("127.0.0.1");
        if (port <= 0) return 0;
        std::thread([http] { http->listen_after_bind(); }).detach();
        return port;
    });
    return *process;
}

std::string hostPort() { return "127.0.0.1:" + std::to_string(server().port()); }

// The requests of a run, checked against what the server saw: 1,000 for each
// iteration and for the one counted operation after the loop, all of them
// the app key's configuration request.
class ServerCheck {
public:
    ServerCheck() : requests_(configCounters().requests), good_(configCounters().good) {}
    void verify(benchmark::State& state) const {
        const long long expected = ((long long)state.iterations() + 1) * kRequests;
        if (!bench::expectCount(state, "requests", expected, configCounters().requests - requests_)) return;
        bench::expectCount(state, "configuration requests", expected, configCounters().good - good_);
    }

private:
    long long requests_, good_;
};

// --- The analytics SDK --------------------------------------------------------------------------

void BM_ConfigRoundTrips1000_Tally(benchmark::State& state) {
    state.SetLabel("analytics SDK: updateOnlineConfig, 2 at a time, reply stored, notification on the main thread");
    auto config = analytics::TallyOnlineConfig::sharedInstance();
    int good = 0;
    int finished = 0;
    auto center = platform::NotificationCenter::defaultCenter();
    int owner = 0;
    center->addObserver(
        analytics::kTallyOnlineConfigDidFinishedNotification, nullptr,
        [&](const platform::Notification& notification) {
            ++finished;
            if (const auto* params = notification.userInfo.asDictionary(); params && params->size() == kParameters)
                ++good;
        },
        &owner);
    bench::measureRequestRounds<ServerCheck>(state, {{"pool", "dispatch-worker"}}, kRequests, [&] {
        good = 0;
        finished = 0;
        for (int i = 0; i < kRequests; ++i) config->updateOnlineConfig();
        if (!platform::RunLoop::current()->runUntil([&] { return finished == kRequests; }, 120)) return 0;
        return good;
    });
    center->removeObserver(&owner);
}

// --- Plain libcurl and nlohmann-json --------------------------------------------------------------

// The configuration request of the app key, as the SDK sends it.
std::string requestJSON() {
    const nlohmann::json request = {
        {"package", "com.tovaran.seller"}, {"sdk_version", "3.4.8"}, {"appkey", kAppKey},
        {"sdk_type", "iOS"},               {"type", "online_config"}, {"ad_request", 0},
        {"channel", "App Store"},          {"time", "10:00:00"},      {"report_policy", 6},
        {"last_config_time", "2026-12-01 10:00:00"},
    };
    return request.dump();
}

// Stores what the SDK keeps of a configuration reply in the settings file,
// in one write renamed into place; true when the reply holds the parameters.
bool storeConfiguration(const std::string& body, const std::string& settingsPath) {
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object()) return false;
    const auto update = reply.find("config_update");
    const auto params = reply.find("online_params");
    if (update == reply.end() || *update != "Yes" || params == reply.end() || !params->is_object()) return false;
    nlohmann::json kept = nlohmann::json::object();
    for (const char* key : {"report_policy", "report_interval", "ad_request", "last_config_time"}) {
        if (const auto value = reply.find(key); value != reply.end()) kept[key] = *value;
    }
    kept["online_params"] = *params;
    const std::string temporary = settingsPath + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << kept.dump();
        if (!out.flush()) return false;
    }
    if (std::rename(temporary.c_str(), settingsPath.c_str()) != 0) return false;
    return params->size() == kParameters;
}

void BM_ConfigRoundTrips1000_Curl(benchmark::State& state) {
    state.SetLabel("baseline: one libcurl easy handle reused, nlohmann-json request and reply, settings file");
    const std::string url = "http://" + hostPort() + devserver::kAnalyticsConfigPath;
    bench::ReservedBody body;
    body.easy = curl_easy_init();
    bench::setEngineOptions(body.easy);
    curl_easy_setopt(body.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(body.easy, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
    curl_easy_setopt(body.easy, CURLOPT_WRITEDATA, &body);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(body.easy, CURLOPT_HTTPHEADER, headers);
    const std::string settingsPath =
        (std::filesystem::temp_directory_path() / ("online-config-bench-" + std::to_string(getpid()) + ".json"))
            .string();
    bench::measureRequestRounds<ServerCheck>(state, {}, kRequests, [&] {
        int good = 0;
        for (int i = 0; i < kRequests; ++i) {
            body.release();
            const std::string json = requestJSON();
            char* escaped = curl_easy_escape(body.easy, json.data(), int(json.size()));
            const std::string form = std::string("content=") + escaped;
            curl_free(escaped);
            curl_easy_setopt(body.easy, CURLOPT_POSTFIELDSIZE, long(form.size()));
            curl_easy_setopt(body.easy, CURLOPT_POSTFIELDS, form.c_str());
            long status = 0;
            if (curl_easy_perform(body.easy) == CURLE_OK &&
                curl_easy_getinfo(body.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
                storeConfiguration(body.bytes, settingsPath))
                ++good;
        }
        return good;
    });
    std::filesystem::remove(settingsPath);
    curl_slist_free_all(headers);
    curl_easy_cleanup(body.easy);
}

#define ONLINE_CONFIG_BENCH(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
ONLINE_CONFIG_BENCH(BM_ConfigRoundTrips1000_Tally);
ONLINE_CONFIG_BENCH(BM_ConfigRoundTrips1000_Curl);

// The client's app: a temporary device and sandbox whose Info.plist names
// the server as the configuration host (primary and fallback), and the app
// key given to the SDK.
void setUpClient() {
    platform::RunLoop::markMainThread();
    platform::Device::setCurrent(platform::Device::createTemporary());
    auto sandbox = platform::Sandbox::createTemporary();
    if (!sandbox) fail("no sandbox");
    platform::AppBundleInfo info;
    info.identifier = "com.tovaran.seller";
    info.name = "App";
    info.extraKeys[analytics::kTallyConfigHostInfoKey] = platform::Value(hostPort());
    info.extraKeys[analytics::kTallyConfigFallbackHostInfoKey] = platform::Value(hostPort());
    if (!platform::Bundle::writeAppBundle(sandbox->bundlePath(), info)) fail("no bundle");
    platform::Sandbox::setCurrent(sandbox);
    analytics::TallyApp::sharedInstance()->appid.set(std::string(kAppKey));
}

}  // namespace

int main(int argc, char** argv) {
    server();  // forked before any thread starts
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 5,
                                 .heading = "analytics SDK / libcurl",
                                 .pairs = bench::pairsBySuffix("_Tally", "_Curl"),
                                 .beforeRun = setUpClient});
}
