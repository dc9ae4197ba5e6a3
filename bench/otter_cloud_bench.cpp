// The Otter SDK's cloud-storage upload, beside plain libcurl posting the same
// chunk bodies to the same storage server, in the same run.
//
// Workload
//   Upload32MiB  32 MiB of random bytes to the development Otter server's
//                cloud storage: one GET of the storage API over HTTPS
//                ("/cumulo/upload_photo", which names the storage server and
//                the upload's check sum), then 64 chunks of 524288 bytes, each
//                a POST of the 16-byte header, the 340-byte block and the
//                chunk to "http://<host>/fxn_handler", one after the other as
//                the server's replies ask. The iteration ends when the server
//                has answered "finished" (it checks every chunk's fields and
//                the whole data's SHA-1 before it does).
//
// Clients
//   Ours  a signed-in HeronOAuth sends a Cumulo_upload_photo_GET record
//         holding the bytes (sendAPIRequest); the main run loop runs until
//         the record's callback has the final answer.
//   Curl  one easy handle for the API call and every chunk (its connections
//         kept), the same request options as our engine
//         (bench::setEngineOptions), the dev authority as CA, our header
//         fields and "Expect:" off as ours; the API's JSON read with the
//         platform's parser; each chunk body laid out with the SDK's own
//         layout function into one buffer reused for every chunk, posted from
//         memory (CURLOPT_POSTFIELDS, no copy); replies kept in a buffer.
// Before the benchmarks both sides upload once and must end with the server's
// "finished".
//
// The servers (the Otter server's HTTPS listener and its storage server) run
// in a child process (bench::ServerProcess), forked before any thread starts:
// processor time and peak memory are this process's alone. The storage server
// keeps no file bytes between uploads.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/CumuloRequests.h"
#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "OtterApi/OtterHosts.h"
#include "bench/BenchSupport.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"
#include "platform/core/Crypto.h"
#include "platform/core/JSON.h"
#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/net/ServerTrust.h"
#include "platform/threads/RunLoop.h"
#include "tools/devserver/CumuloServer.h"
#include "tools/devserver/DevCertificates.h"
#include "tools/devserver/OtterServer.h"

using platform::RunLoop;

namespace {

constexpr size_t kPayloadSize = 32u << 20;
// The storage protocol, as its documentation gives it.
constexpr size_t kChunkSize = 524288;
constexpr size_t kChunks = kPayloadSize / kChunkSize;
constexpr uint8_t kMagic[4] = {0xAB, 0xCD, 0x98, 0x76};
constexpr size_t kHeaderSize = 16, kBlockSize = 340, kCheckSumFieldSize = 304, kSHA1Size = 20;

uint32_t bigEndian32(const char* p) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

const platform::Data& payload() {
    static const auto& bytes = *new platform::Data([] {
        platform::Data data(kPayloadSize);
        std::mt19937_64 random(11);
        for (auto& byte : data) byte = uint8_t(random());
        return data;
    }());
    return bytes;
}

const std::string& payloadSHA1() {
    static const auto& hex = *new std::string(platform::Digest::hexString(platform::Digest::sha1(payload())));
    return hex;
}

const devserver::DevCertificates& certificates() {
    static const auto& made = *new devserver::DevCertificates([] {
        std::string reason;
        auto generated = devserver::DevCertificates::generate(&reason);
        if (!generated) {
            std::fprintf(stderr, "otter_cloud_bench: %s\n", reason.c_str());
            std::exit(1);
        }
        return *generated;
    }());
    return made;
}

// The Otter server (HTTPS listener and storage server) in its own process;
// its port is the HTTPS listener's.
bench::ServerProcess& server() {
    static auto* process = new bench::ServerProcess([](bench::ServerCounters&) {
        auto* otter = new devserver::OtterServer({certificates().certificatePEM, certificates().keyPEM});
        if (!otter->start()) return 0;
        otter->cumulo().setKeepFiles(false);
        return otter->httpsPort();
    });
    return *process;
}

std::string apiHost() { return "127.0.0.1:" + std::to_string(server().port()); }

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "otter_cloud_bench: %s\n", what);
    std::exit(1);
}

// --- Ours -----------------------------------------------------------------------------------------

class FinalAnswer final : public otter::HRAPIRequestDelegate {
public:
    bool respondsToDidResponse() const override { return true; }
    void didResponse(const std::shared_ptr<otter::HRAPIRequest>&,
                     const std::shared_ptr<otter::APIResponse>& response) override {
        answer = response;
    }
    std::shared_ptr<otter::APIResponse> answer;
};

class PageDelegate final : public otter::HeronSessionDelegate {};

// The client's app with the server as its hosts, and a signed-in session.
struct Client {
    Client() {
        auto sandbox = platform::Sandbox::createTemporary();
        if (!sandbox) fail("no sandbox");
        platform::AppBundleInfo info;
        info.identifier = "com.tovaran.seller";
        info.name = "App";
        info.urlTypes = {{"", {"heron1187430265"}}};
        for (const char* key : otter::kOtterHostInfoKeys) info.extraKeys[key] = platform::Value(apiHost());
        if (!platform::Bundle::writeAppBundle(sandbox->bundlePath(), info)) fail("no bundle");
        platform::Sandbox::setCurrent(sandbox);
        const std::string& pem = certificates().authorityPEM;
        platform::ServerTrust::setAdditionalSystemAnchors(
            {platform::Certificate::createWithData(platform::Data(pem.begin(), pem.end()))});
        oauth = std::make_shared<otter::HeronOAuth>(std::string("1187430265"), delegate);
        oauth->setAccessToken("token-1");
        oauth->setOpenId("open-1");
        oauth->expirationDate = platform::Date::now().addingTimeInterval(24 * 3600);
    }

    // One upload through a record; whether the server answered "finished".
    bool upload() {
        auto record = std::make_shared<otter::Cumulo_upload_photo_GET>();
        record->setParam_sha(payloadSHA1());
        record->setParam_size(std::to_string(kPayloadSize));
        record->setParam_name("bench.bin");
        // The caller's buffer is shared with the record, not copied.
        record->paramUploadData = std::shared_ptr<const platform::Data>(&payload(), [](const platform::Data*) {});
        end->answer.reset();
        if (!oauth->sendAPIRequest(record, end)) return false;
        if (!RunLoop::main()->runUntil([&] { return end->answer != nullptr; }, 120)) return false;
        return end->answer->retCode == 0 && end->answer->detailRetCode == 0 &&
               end->answer->jsonResponse && end->answer->jsonResponse->contains("jsonResponse");
    }

    std::shared_ptr<PageDelegate> delegate = std::make_shared<PageDelegate>();
    std::shared_ptr<otter::HeronOAuth> oauth;
    std::shared_ptr<FinalAnswer> end = std::make_shared<FinalAnswer>();
};

Client& client() {
    static auto& made = *new Client;
    return made;
}

void BM_Upload32MiB_Ours(benchmark::State& state) {
    state.SetLabel("ours: Cumulo_upload_photo_GET through HeronOAuth::sendAPIRequest, main run loop");
    client();
    bench::ProcessMeter meter(bench::ProcessMeter::ThreadGroups{{"net", "URLLoading"}});
    for (auto _ : state) {
        if (!client().upload()) {
            state.SkipWithError("the upload did not finish");
            return;
        }
    }
    meter.report(state, kChunks, "chunk");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayloadSize));
}

// --- Plain libcurl --------------------------------------------------------------------------------

class CurlUploader {
public:
    CurlUploader() : easy_(curl_easy_init()) {
        bench::setEngineOptions(easy_);
        const std::string& pem = certificates().authorityPEM;
        curl_blob ca{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &ca);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply_);
        reply_.easy = easy_;
        for (const char* field : {"User-Agent: HR_OTTERF_IOS", "Connection: Keep-Alive", "Pragma: no-cache", "Expect:",
                                  "Content-Type: application/x-www-form-urlencoded"})
            chunkHeaders_ = curl_slist_append(chunkHeaders_, field);
        body_.reserve(kHeaderSize + kBlockSize + kChunkSize);
    }
    ~CurlUploader() {
        curl_slist_free_all(chunkHeaders_);
        curl_easy_cleanup(easy_);
    }
    CurlUploader(const CurlUploader&) = delete;
    CurlUploader& operator=(const CurlUploader&) = delete;

    bool upload() {
        // The API call: the storage server and the check sum.
        const std::string url = "https://" + apiHost() + "/cumulo/upload_photo?access_token=token-1&openid=open-1"
                                "&format=json&oauth_consumer_key=1187430265&name=bench.bin&size=" +
                                std::to_string(kPayloadSize) + "&sha=" + payloadSHA1();
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, "HeronConnect");
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        if (!perform()) return false;
        auto answer = platform::JSON::read(std::string_view(reply_.bytes));
        const platform::Value* data = answer ? answer->find("data") : nullptr;
        if (!data) return false;
        const platform::Value* host = data->find("host");
        const platform::Value* csum = data->find("csum");
        if (!host || !csum) return false;
        const auto checkSum = platform::hexDecode(csum->stringValue());
        const auto sha = platform::hexDecode(payloadSHA1());
        if (!checkSum || !sha) return false;

        // The chunks, as the storage server's replies ask.
        const std::string chunkURL = "http://" + host->stringValue() + "/fxn_handler";
        curl_easy_setopt(easy_, CURLOPT_URL, chunkURL.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, chunkHeaders_);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, static_cast<char*>(nullptr));
        uint64_t offset = 0;
        for (;;) {
            const uint64_t length = std::min<uint64_t>(kChunkSize, kPayloadSize - offset);
            if (!layOut(*checkSum, *sha, offset, length)) return false;
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_.size()));
            if (!perform()) return false;
            // The reply: magic, result code 0, the body's length, status and
            // next offset.
            const std::string& reply = reply_.bytes;
            if (reply.size() < kHeaderSize + 1 || reply.compare(0, 4, reinterpret_cast<const char*>(kMagic), 4) != 0 ||
                bigEndian32(reply.data() + 4) != 0 || reply.size() - kHeaderSize < bigEndian32(reply.data() + 12))
                return false;
            if (reply[16] == 1) return true;
            if (reply[16] != 0 || reply.size() < kHeaderSize + 5) return false;
            offset = bigEndian32(reply.data() + 17);
            if (offset >= kPayloadSize) return false;
        }
    }

private:
    bool perform() {
        reply_.release();
        long status = 0;
        return curl_easy_perform(easy_) == CURLE_OK &&
               curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }

    // The chunk's body in the one reused buffer (the layout of the storage
    // protocol, as a careful user would write it: fields in place, the chunk
    // copied once).
    bool layOut(const platform::Data& checkSum, const platform::Data& sha, uint64_t offset, uint64_t length) {
        const uint8_t* chunk = payload().data() + offset;
        body_.resize(kHeaderSize + kBlockSize + length);
        uint8_t* at = body_.data();
        auto put32 = [](uint8_t* p, uint32_t v) {
            p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
        };
        std::copy(std::begin(kMagic), std::end(kMagic), at);
        put32(at + 4, 1000);
        put32(at + 8, 0);
        put32(at + 12, uint32_t(kBlockSize + length));
        at[16] = uint8_t(kCheckSumFieldSize >> 8), at[17] = uint8_t(kCheckSumFieldSize);
        std::fill(at + 18, at + 322, 0);
        std::copy_n(checkSum.begin(), std::min(checkSum.size(), kCheckSumFieldSize), at + 18);
        at[322] = 0, at[323] = uint8_t(kSHA1Size);
        std::copy(sha.begin(), sha.end(), at + 324);
        put32(at + 344, uint32_t(kPayloadSize));
        put32(at + 348, uint32_t(offset));
        put32(at + 352, uint32_t(length));
        std::copy(chunk, chunk + length, at + 356);
        return true;
    }

    CURL* easy_;
    curl_slist* chunkHeaders_ = nullptr;
    bench::ReservedBody reply_;
    std::vector<uint8_t> body_;
};

void BM_Upload32MiB_Curl(benchmark::State& state) {
    state.SetLabel("baseline: libcurl easy handle, kept connections, chunk bodies posted from one reused buffer");
    CurlUploader uploader;
    payload();
    bench::ProcessMeter meter;
    for (auto _ : state) {
        if (!uploader.upload()) {
            state.SkipWithError("the upload did not finish");
            return;
        }
    }
    meter.report(state, kChunks, "chunk");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayloadSize));
}

#define CLOUD_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
CLOUD_BENCH(BM_Upload32MiB_Ours);
CLOUD_BENCH(BM_Upload32MiB_Curl);

void checkBothFinish() {
    if (!client().upload()) fail("ours did not finish an upload");
    CurlUploader uploader;
    if (!uploader.upload()) fail("libcurl did not finish an upload");
    std::printf("both sides uploaded %zu bytes in %zu chunks, the server checked each whole\n", kPayloadSize, kChunks);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // The certificates and the server first, while this process has one
    // thread; then libcurl's global state, before any thread could use it.
    certificates();
    server();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    RunLoop::markMainThread();
    platform::setLogSink([](std::string_view) {});
    payload();
    payloadSHA1();
    return bench::runWithRatios(argc, argv,
                                {.repetitions = 10,
                                 .heading = "ours / libcurl",
                                 .pairs = bench::pairsBySuffix("_Ours", "_Curl"),
                                 .beforeRun = checkBothFinish});
}
