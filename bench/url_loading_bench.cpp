// URL loading over loopback: a 64 MiB body and 1,000 small requests, through
// the synchronous send and a session data task, beside the same transfers
// made with a plain libcurl easy handle. The server is a minimal keep-alive
// HTTP/1.1 server in this program, so every client pays the same server cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/URL.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLSession.h"

using namespace platform;

namespace {

constexpr size_t kLargeSize = 64u << 20;
constexpr int kSmallCount = 1000;

class LoopbackServer {
public:
    LoopbackServer() : large_(kLargeSize, 'L'), small_(200, 's') {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 64);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { acceptLoop(); }).detach();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void acceptLoop() {
        for (;;) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }
    void serve(int fd) {
        std::string pending;
        char buffer[16384];
        for (;;) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) return (void)close(fd);
                pending.append(buffer, size_t(n));
            }
            std::string head = pending.substr(0, end);
            pending.erase(0, end + 4);
            const std::string& body = head.find(" /large ") != std::string::npos ? large_ : small_;
            std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n";
            if (!writeAll(fd, headers.data(), headers.size()) || !writeAll(fd, body.data(), body.size()))
                return (void)close(fd);
        }
    }
    static bool writeAll(int fd, const char* p, size_t n) {
        while (n) {
            ssize_t w = write(fd, p, n);
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }

    std::string large_, small_;
    int listener_ = -1;
    int port_ = 0;
};

LoopbackServer& server() {
    static LoopbackServer* s = new LoopbackServer();
    return *s;
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Plain libcurl: one easy handle, reused, so its connection is kept.
void plainCurl(benchmark::State& state, const char* path, int count) {
    std::string url = server().url(path);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);  // as the transfer engine reads
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            std::string body;
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
            if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("transfer failed");
            benchmark::DoNotOptimize(body.data());
        }
    }
    curl_easy_cleanup(easy);
}

void synchronousSend(benchmark::State& state, const char* path, int count) {
    URLRequest request(URL::create(server().url(path)));
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            auto data = URLConnection::sendSynchronousRequest(request);
            if (!data) state.SkipWithError("transfer failed");
            benchmark::DoNotOptimize(data->data());
        }
    }
}

void sessionDataTask(benchmark::State& state, const char* path, int count) {
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    URLRequest request(URL::create(server().url(path)));
    std::mutex mutex;
    std::condition_variable cv;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            bool done = false, ok = false;
            session->dataTaskWithRequest(request, [&](std::optional<Data> data, auto, auto) {
                std::lock_guard lock(mutex);
                ok = data.has_value();
                done = true;
                cv.notify_one();
            })->resume();
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done; });
            if (!ok) state.SkipWithError("transfer failed");
        }
    }
    session->finishTasksAndInvalidate();
}

void BM_Large_PlainCurl(benchmark::State& s) { plainCurl(s, "/large", 1); }
void BM_Large_SynchronousSend(benchmark::State& s) { synchronousSend(s, "/large", 1); }
void BM_Large_SessionDataTask(benchmark::State& s) { sessionDataTask(s, "/large", 1); }
void BM_Small1000_PlainCurl(benchmark::State& s) { plainCurl(s, "/small", kSmallCount); }
void BM_Small1000_SynchronousSend(benchmark::State& s) { synchronousSend(s, "/small", kSmallCount); }
void BM_Small1000_SessionDataTask(benchmark::State& s) { sessionDataTask(s, "/small", kSmallCount); }

BENCHMARK(BM_Large_PlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Large_SynchronousSend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Large_SessionDataTask)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Small1000_PlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Small1000_SynchronousSend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Small1000_SessionDataTask)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
