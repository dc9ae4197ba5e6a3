// The Otter SDK's Base64 and its HTTP request, beside OpenSSL's Base64 and
// plain libcurl with nlohmann-json, on the same input in the same run.
//
// Workloads
//   Base64Encode5MiB  5 MiB of random bytes (a length that leaves one "="
//                     of padding) to one line of Base64 text.
//   Base64Decode5MiB  that text back to the 5 MiB.
//   Upload5MiB        a multipart POST of three text fields and a 5 MiB
//                     JPEG-like byte buffer as the file part "picture" to a
//                     loopback server, which reads the whole body and answers
//                     a small JSON object; the iteration ends when the answer
//                     is in the caller's hands.
//
// Clients
//   Ours      Encode: the SDK's OtterBase64Encode, reached through
//             OtterOpenApiUtility::base64EncodedStringWithData (the routines'
//             header is internal to the SDK; the utility only hands the bytes
//             over, by reference).
//             Decode: OtterBase64Decode, through
//             OtterOpenApiUtility::dataWithBase64EncodedString, likewise.
//             Upload: HeronRequest::getRequestWithParams(..., "POST", ...)
//             and connect(), as the SDK's callers make their requests (the
//             parameters moved in and taken back after the load, so that the
//             picture is not copied on its way in, as on the baseline's side);
//             the main run loop runs until the delegate has the parsed answer.
//   OpenSSL   EVP_EncodeBlock into a buffer of the exact size (its output
//             is the same text: standard alphabet, "=" padding, no line
//             breaks); EVP_DecodeBlock into a buffer of three bytes per four
//             characters, the length then cut by the padding (it counts the
//             zero bytes each "=" stands for).
//   Curl      one easy handle, reused (its connection kept), the same
//             request options as our engine (bench::setEngineOptions), our
//             User-Agent and "Expect:" off as ours; per request a curl_mime form of the same
//             fields, the file part read in place from the caller's buffer
//             (curl_mime_data_cb: no copy), the answer kept in a buffer
//             reserved from Content-Length and parsed with nlohmann-json,
//             its "ret" read, as ours parses the answer for its delegate.
// Before the first benchmark both sides' outputs are compared: the same
// Base64 text, the same decoded bytes, and each side's upload answered with
// the server's JSON and arriving whole.
//
// The server runs in a child process (bench::ServerProcess), forked before
// any thread starts: processor time and peak memory are this process's
// alone. An upload benchmark fails unless the server saw exactly one request
// and one whole upload per iteration. Counters: bench/Measure.h;
// "body_MiB/upload" is the request body the server read per upload,
// "connections" the connections it accepted during the run, "net_cpu_us/upload"
// the processor time of the platform's network thread.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "HeronOpenApi_IOS/Common/HeronRequest.h"
#include "OtterApi/OtterOpenApiUtility.h"
#include "bench/BenchSupport.h"
#include "bench/Measure.h"
#include "bench/Ratios.h"
#include "platform/core/Data.h"
#include "platform/core/Value.h"
#include "platform/threads/RunLoop.h"

using platform::RunLoop;

namespace {

// 5 MiB = 3 · 1747626 + 2 bytes: the last group of the text carries one "=".
constexpr size_t kPayloadSize = 5u << 20;
constexpr const char* kReply = "{\"ret\":0,\"msg\":\"ok\"}";

// --- The inputs ---------------------------------------------------------------------------------

// The random bytes both sides encode.
const std::optional<platform::Data>& randomBytes() {
    static const auto& bytes = *new std::optional<platform::Data>([] {
        platform::Data data(kPayloadSize);
        std::mt19937_64 random(42);
        for (auto& byte : data) byte = uint8_t(random());
        return data;
    }());
    return bytes;
}

// Their Base64 text, which both sides decode.
const std::optional<std::string>& base64Text() {
    static const auto& text = *new std::optional<std::string>(otter::OtterOpenApiUtility::base64EncodedStringWithData(randomBytes()));
    return text;
}

// A JPEG-like buffer: the start-of-image and JFIF markers, incompressible
// bytes, the end-of-image marker.
const platform::Data& picture() {
    static const auto& bytes = *new platform::Data([] {
        platform::Data data(kPayloadSize);
        std::mt19937_64 random(7);
        for (auto& byte : data) byte = uint8_t(random());
        const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
        std::copy(std::begin(head), std::end(head), data.begin());
        data[kPayloadSize - 2] = 0xFF;
        data[kPayloadSize - 1] = 0xD9;
        return data;
    }());
    return bytes;
}

// The text fields of the upload, beside the picture.
struct Field {
    const char* name;
    const char* value;
};
constexpr Field kFields[] = {
    {"access_token", "5F0A3C9E1B7D4A2F8C6E0B9D3A1F7C5E"},
    {"format", "json"},
    {"oauth_consumer_key", "222222"},
};

// --- The server ---------------------------------------------------------------------------------

bench::ServerProcess& server() {
    static auto* process = new bench::ServerProcess([](bench::ServerCounters& counters) {
        auto* http = new bench::MiniHttpServer({}, counters, "application/json", kReply);
        return http->start();
    });
    return *process;
}

std::string uploadURL() { return server().url("/upload"); }

// The uploads the server saw during a run, checked against what it should have seen.
class UploadCheck {
public:
    UploadCheck()
        : requests_(server().counters().requests), uploads_(server().counters().uploads),
          bytes_(server().counters().uploadBytes), connections_(server().counters().connections) {}

    void verify(benchmark::State& state) const {
        const auto& c = server().counters();
        const long long uploads = c.uploads - uploads_;
        state.counters["connections"] = double(c.connections - connections_);
        state.counters["body_MiB/upload"] = uploads ? double(c.uploadBytes - bytes_) / double(uploads) / (1024.0 * 1024.0) : 0;
        if (!bench::expectCount(state, "requests", (long long)state.iterations(), c.requests - requests_)) return;
        if (!bench::expectCount(state, "uploads", (long long)state.iterations(), uploads)) return;
        if (c.uploadBytes - bytes_ < uploads * (long long)kPayloadSize) state.SkipWithError("an upload arrived short");
    }

private:
    long long requests_, uploads_, bytes_, connections_;
};

// --- Base64 -------------------------------------------------------------------------------------

std::optional<std::string> encodeOurs() { return otter::OtterOpenApiUtility::base64EncodedStringWithData(randomBytes()); }

std::optional<platform::Data> decodeOurs() { return otter::OtterOpenApiUtility::dataWithBase64EncodedString(base64Text()); }

// A buffer of bytes left unset, with its length.
struct Buffer {
    std::unique_ptr<unsigned char[]> bytes;
    size_t length = 0;
};

Buffer encodeOpenSSL() {
    const platform::Data& in = *randomBytes();
    // Four characters per three bytes begun, and the terminating zero it writes.
    Buffer out{std::make_unique_for_overwrite<unsigned char[]>((in.size() + 2) / 3 * 4 + 1), 0};
    out.length = size_t(EVP_EncodeBlock(out.bytes.get(), in.data(), int(in.size())));
    return out;
}

Buffer decodeOpenSSL() {
    const std::string& in = *base64Text();
    Buffer out{std::make_unique_for_overwrite<unsigned char[]>(in.size() / 4 * 3), 0};
    const int decoded = EVP_DecodeBlock(out.bytes.get(), reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
    if (decoded < 0) return {};
    // The block decoder writes a zero byte for each "=" and counts it.
    size_t padding = 0;
    for (size_t i = in.size(); i > 0 && padding < 2 && in[i - 1] == '='; --i) ++padding;
    out.length = size_t(decoded) - padding;
    return out;
}

template <class Codec>
void runCodec(benchmark::State& state, const char* label, Codec&& codec) {
    state.SetLabel(label);
    randomBytes();
    base64Text();
    bench::ProcessMeter meter;
    for (auto _ : state) {
        auto out = codec();
        benchmark::DoNotOptimize(out);
        if (!out) {
            state.SkipWithError("no output");
            return;
        }
    }
    meter.report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayloadSize));
}

void BM_Base64Encode5MiB_Ours(benchmark::State& state) {
    runCodec(state, "ours: OtterBase64Encode (via OtterOpenApiUtility)", encodeOurs);
}
void BM_Base64Encode5MiB_OpenSSL(benchmark::State& state) {
    runCodec(state, "baseline: EVP_EncodeBlock", [] {
        auto out = encodeOpenSSL();
        return out.length ? std::move(out.bytes) : nullptr;
    });
}
void BM_Base64Decode5MiB_Ours(benchmark::State& state) {
    runCodec(state, "ours: OtterBase64Decode (via OtterOpenApiUtility)", decodeOurs);
}
void BM_Base64Decode5MiB_OpenSSL(benchmark::State& state) {
    runCodec(state, "baseline: EVP_DecodeBlock, the length cut by the padding", [] {
        auto out = decodeOpenSSL();
        return out.length ? std::move(out.bytes) : nullptr;
    });
}

// --- The upload: ours ---------------------------------------------------------------------------

// Hears one request's end: the parsed answer, or a failure.
class UploadEnd final : public otter::HeronRequestDelegate {
public:
    void didLoad(const std::shared_ptr<otter::HeronRequest>&, const std::optional<platform::Value>& result,
                 const platform::Data&) override {
        const platform::Value* ret = result ? result->find("ret") : nullptr;
        answered = ret && ret->intValue() == 0;
        done = true;
    }
    bool respondsToDidLoad() const override { return true; }
    void didFailWithError(const std::shared_ptr<otter::HeronRequest>&, const platform::Error&) override { done = true; }
    bool respondsToDidFailWithError() const override { return true; }

    void reset() { done = answered = false; }
    bool done = false;
    bool answered = false;
};

// The caller's parameters: three texts and the picture.
otter::HeronParams& uploadParams() {
    static auto& params = *new otter::HeronParams([] {
        otter::HeronParams p;
        for (const auto& field : kFields) p[field.name] = std::string(field.value);
        p["picture"] = picture();
        return p;
    }());
    return params;
}

// One upload, driven to its end on the main run loop; whether the answer came.
// The caller's parameters are handed over by move, as the SDK's own uploads
// hand theirs (OtterApiTask), and taken back from the request once the load
// ended: like the baseline, which reads the picture in place from the
// caller's buffer, no iteration copies the caller's bytes on their way in.
// The SDK's own copy of them into the multipart body is measured.
bool uploadOurs(const std::shared_ptr<UploadEnd>& end) {
    end->reset();
    otter::HeronParams& params = uploadParams();
    auto request = otter::HeronRequest::getRequestWithParams(std::move(params), "POST", end, uploadURL());
    request->connect();
    const bool answered = RunLoop::main()->runUntil([&] { return end->done; }, 60) && end->answered;
    params = std::move(request->params);
    return answered;
}

void BM_Upload5MiB_Ours(benchmark::State& state) {
    state.SetLabel("ours: HeronRequest multipart POST, driven on the main run loop");
    auto end = std::make_shared<UploadEnd>();
    uploadParams();
    UploadCheck check;
    bench::ProcessMeter meter({{"net", "URLLoading"}});
    for (auto _ : state) {
        if (!uploadOurs(end)) {
            state.SkipWithError("the upload failed");
            return;
        }
    }
    meter.report(state, 1, "upload");
    check.verify(state);
}

// --- The upload: plain libcurl ------------------------------------------------------------------

// Hands libcurl the picture from the caller's buffer, in place.
struct PictureReader {
    size_t at = 0;

    static size_t read(char* out, size_t size, size_t count, void* user) {
        auto* reader = static_cast<PictureReader*>(user);
        const platform::Data& bytes = picture();
        const size_t n = std::min(size * count, bytes.size() - reader->at);
        std::memcpy(out, bytes.data() + reader->at, n);
        reader->at += n;
        return n;
    }
    static int seek(void* user, curl_off_t offset, int origin) {
        if (origin != SEEK_SET || offset < 0 || size_t(offset) > picture().size()) return CURL_SEEKFUNC_CANTSEEK;
        static_cast<PictureReader*>(user)->at = size_t(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// One easy handle for every upload of a run, set up as a careful user would.
class CurlUploader {
public:
    CurlUploader() : easy_(curl_easy_init()), url_(uploadURL()) {
        bench::setEngineOptions(easy_);
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, "HeronConnect");
        headers_ = curl_slist_append(nullptr, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        body_.easy = easy_;
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &bench::ReservedBody::append);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    }
    ~CurlUploader() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }
    CurlUploader(const CurlUploader&) = delete;
    CurlUploader& operator=(const CurlUploader&) = delete;

    // One upload; whether the server's answer came whole.
    bool upload() {
        body_.release();
        PictureReader reader;
        curl_mime* form = curl_mime_init(easy_);
        for (const auto& field : kFields) {
            curl_mimepart* part = curl_mime_addpart(form);
            curl_mime_name(part, field.name);
            curl_mime_data(part, field.value, CURL_ZERO_TERMINATED);
        }
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, "picture");
        curl_mime_filename(part, "picture");
        curl_mime_type(part, "image/jpeg");
        curl_mime_data_cb(part, curl_off_t(picture().size()), &PictureReader::read, &PictureReader::seek, nullptr,
                          &reader);
        curl_easy_setopt(easy_, CURLOPT_MIMEPOST, form);
        long status = 0;
        const bool ok = curl_easy_perform(easy_) == CURLE_OK &&
                        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
        curl_easy_setopt(easy_, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
        curl_mime_free(form);
        // The answer parsed and its "ret" read, as ours' delegate gets the
        // parsed answer and reads it.
        if (!ok) return false;
        const auto answer = nlohmann::json::parse(body_.bytes, nullptr, false);
        const auto ret = answer.is_object() ? answer.find("ret") : answer.end();
        return ret != answer.end() && ret->is_number_integer() && ret->get<long long>() == 0;
    }

private:
    CURL* easy_;
    std::string url_;
    curl_slist* headers_ = nullptr;
    bench::ReservedBody body_;
};

void BM_Upload5MiB_Curl(benchmark::State& state) {
    state.SetLabel("baseline: libcurl easy handle, curl_mime form, the picture read in place, the answer parsed");
    CurlUploader uploader;
    picture();
    UploadCheck check;
    bench::ProcessMeter meter;
    for (auto _ : state) {
        if (!uploader.upload()) {
            state.SkipWithError("the upload failed");
            return;
        }
    }
    meter.report(state, 1, "upload");
    check.verify(state);
}

#define OTTER_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
OTTER_BENCH(BM_Base64Encode5MiB_Ours);
OTTER_BENCH(BM_Base64Encode5MiB_OpenSSL);
OTTER_BENCH(BM_Base64Decode5MiB_Ours);
OTTER_BENCH(BM_Base64Decode5MiB_OpenSSL);
OTTER_BENCH(BM_Upload5MiB_Ours);
OTTER_BENCH(BM_Upload5MiB_Curl);

// --- Both sides do the same work ----------------------------------------------------------------

[[noreturn]] void differ(const char* what) {
    std::fprintf(stderr, "otter_bench: %s\n", what);
    std::exit(1);
}

// The uploads the server read, in bytes, across one call of `upload`.
template <class Upload>
long long uploadedBytes(Upload&& upload) {
    const long long before = server().counters().uploadBytes;
    const long long uploadsBefore = server().counters().uploads;
    if (!upload()) differ("an upload failed or was not answered with the server's JSON");
    if (server().counters().uploads != uploadsBefore + 1) differ("the server did not read an upload whole");
    return server().counters().uploadBytes - before;
}

void checkSameResults() {
    const auto ours = encodeOurs();
    const auto theirs = encodeOpenSSL();
    if (!ours || *ours != std::string_view(reinterpret_cast<const char*>(theirs.bytes.get()), theirs.length))
        differ("ours and OpenSSL's Base64 texts differ");
    if (*ours != *base64Text()) differ("the Base64 text changed between calls");

    const auto oursDecoded = decodeOurs();
    const auto theirsDecoded = decodeOpenSSL();
    const platform::Data& original = *randomBytes();
    if (!oursDecoded || *oursDecoded != original) differ("ours does not decode the text to the original bytes");
    if (theirsDecoded.length != original.size() ||
        !std::equal(original.begin(), original.end(), theirsDecoded.bytes.get()))
        differ("OpenSSL does not decode the text to the original bytes");

    auto end = std::make_shared<UploadEnd>();
    const long long oursBody = uploadedBytes([&] { return uploadOurs(end); });
    CurlUploader uploader;
    const long long curlBody = uploadedBytes([&] { return uploader.upload(); });
    if (oursBody < (long long)kPayloadSize || curlBody < (long long)kPayloadSize) differ("an upload arrived short");
    std::printf("Base64: %zu bytes, %zu characters on both sides; upload bodies: ours %lld bytes, libcurl %lld bytes\n",
                original.size(), ours->size(), oursBody, curlBody);
    std::fflush(stdout);
}

// Each of ours beside the baseline of its workload.
std::vector<bench::RatioPair> pairs(const std::vector<std::string>& names) {
    auto all = bench::pairsBySuffix("_Ours", "_OpenSSL")(names);
    for (auto& pair : bench::pairsBySuffix("_Ours", "_Curl")(names)) all.push_back(std::move(pair));
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    // The server first, while this process has one thread; then libcurl's
    // global state, before any thread could use it.
    server();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    RunLoop::markMainThread();
    const int status = bench::runWithRatios(
        argc, argv, {.repetitions = 10, .heading = "ours / OpenSSL, libcurl", .pairs = pairs, .beforeRun = checkSameResults});
    return status;
}
