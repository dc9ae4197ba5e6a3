// What the benchmarks share: servers in a child process of their own, a
// minimal keep-alive HTTP/1.1 server to run there, a plain libcurl fetcher
// (the baselines' client), PNG and JPEG decoding straight on libpng and
// libjpeg, and the web view's load-end delegate.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <jpeglib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <png.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "platform/web/WebView.h"

namespace bench {

// Marks when a web view's load ended, and whether it failed.
class LoadEnd final : public platform::WebViewDelegate {
public:
    void webViewDidFinishLoad(const std::shared_ptr<platform::WebView>&) override { done = true; }
    void didFailLoadWithError(const std::shared_ptr<platform::WebView>&, const platform::Error&) override {
        done = failed = true;
    }
    bool done = false;
    bool failed = false;
};

[[noreturn]] inline void die(const char* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// What a server in a child process counts, in memory shared with the
// benchmark (mapped before the fork).
struct ServerCounters {
    std::atomic<long long> requests{0};      // requests received
    std::atomic<long long> connections{0};   // connections accepted
    std::atomic<long long> requestBytes{0};  // bytes of request heads received
    std::atomic<long long> pictures{0};      // requests for a path ending ".png" or ".jpg"
    std::atomic<long long> uploadBytes{0};   // body bytes of POST requests received
    std::atomic<long long> uploads{0};       // POST requests whose whole body arrived
};
static_assert(std::atomic<long long>::is_always_lock_free, "counters shared between processes");

inline bool isPicturePath(std::string_view path) {
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    return path.ends_with(".png") || path.ends_with(".jpg");
}

// Runs a server in a child process of its own, so that the processor time and
// memory a benchmark measures are the client's alone. Make it before any
// thread starts (the child has only the forking thread): at the top of main().
// The child ends when this process does.
class ServerProcess {
public:
    // `serve` runs in the child: it starts listening on its own threads and
    // returns the port (0: it failed).
    explicit ServerProcess(const std::function<int(ServerCounters&)>& serve) {
        void* shared = mmap(nullptr, sizeof(ServerCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) die("mmap");
        counters_ = new (shared) ServerCounters;
        int ready[2];
        if (pipe(ready) != 0) die("pipe");
        std::fflush(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) die("fork");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            close(ready[0]);
            int port = serve(*counters_);
            if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
            close(ready[1]);
            for (;;) pause();
        }
        close(ready[1]);
        if (read(ready[0], &port_, sizeof port_) != sizeof port_ || port_ == 0) {
            std::fprintf(stderr, "bench: the server process did not start\n");
            std::exit(1);
        }
        close(ready[0]);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    const ServerCounters& counters() const { return *counters_; }

private:
    ServerCounters* counters_ = nullptr;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A minimal keep-alive HTTP/1.1 server on 127.0.0.1 for a ServerProcess's
// child: GET of a known path gets its body with Content-Length, anything else
// 404; a thread per connection, TCP_NODELAY. It costs every client the same.
class MiniHttpServer {
public:
    struct Resource {
        std::string contentType;
        std::string body;
        size_t repeat = 1;  // the body is `body` this many times over
    };

    // A POST whose body arrived is answered with `uploadBody` of `uploadType`.
    MiniHttpServer(std::map<std::string, Resource, std::less<>> resources, ServerCounters& counters,
                   std::string_view uploadType = "text/plain", std::string_view uploadBody = "ok")
        : resources_(std::move(resources)), counters_(counters),
          uploadReply_("HTTP/1.1 200 OK\r\nContent-Type: " + std::string(uploadType) + "\r\nContent-Length: " +
                       std::to_string(uploadBody.size()) + "\r\n\r\n" + std::string(uploadBody)) {}

    // Listens and returns the port.
    int start() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) die("socket");
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
        if (listen(listener_, 128) != 0) die("listen");
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        std::thread([this] { acceptLoop(); }).detach();
        return ntohs(address.sin_port);
    }

private:
    void acceptLoop() {
        for (;;) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            counters_.connections.fetch_add(1);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([this, fd] { serve(fd); }).detach();
        }
    }
    void serve(int fd) {
        std::string pending;
        char buffer[16384];
        static const Resource notFound{"text/plain", ""};
        for (;;) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) return (void)close(fd);
                pending.append(buffer, size_t(n));
            }
            std::string_view head(pending.data(), end);
            counters_.requestBytes.fetch_add((long long)end + 4);
            counters_.requests.fetch_add(1);
            const size_t sp1 = head.find(' ');
            const size_t sp2 = sp1 == std::string_view::npos ? sp1 : head.find(' ', sp1 + 1);
            std::string_view target =
                sp2 == std::string_view::npos ? std::string_view() : head.substr(sp1 + 1, sp2 - sp1 - 1);
            if (isPicturePath(target)) counters_.pictures.fetch_add(1);
            if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
            if (head.starts_with("POST ")) {
                // A body of Content-Length bytes, read and dropped: the server
                // keeps nothing of an upload but its count.
                const size_t field = head.find("\r\nContent-Length: ");
                if (field == std::string_view::npos) return (void)close(fd);
                unsigned long long left = std::strtoull(head.data() + field + 18, nullptr, 10);
                pending.erase(0, end + 4);
                const size_t have = std::min<unsigned long long>(left, pending.size());
                pending.erase(0, have);
                left -= have;
                counters_.uploadBytes.fetch_add((long long)have);
                while (left > 0) {
                    ssize_t n = read(fd, buffer, std::min<unsigned long long>(left, sizeof buffer));
                    if (n <= 0) return (void)close(fd);
                    left -= (unsigned long long)n;
                    counters_.uploadBytes.fetch_add(n);
                }
                counters_.uploads.fetch_add(1);
                if (!writeAll(fd, uploadReply_.data(), uploadReply_.size())) return (void)close(fd);
                continue;
            }
            auto found = resources_.find(target);
            const bool known = head.starts_with("GET ") && found != resources_.end();
            const Resource& resource = known ? found->second : notFound;
            std::string headers = std::string(known ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                  "\r\nContent-Type: " + resource.contentType +
                                  "\r\nContent-Length: " + std::to_string(resource.body.size() * resource.repeat) +
                                  "\r\n\r\n";
            pending.erase(0, end + 4);
            bool sent = writeAll(fd, headers.data(), headers.size());
            for (size_t i = 0; sent && i < resource.repeat; ++i)
                sent = writeAll(fd, resource.body.data(), resource.body.size());
            if (!sent) return (void)close(fd);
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

    const std::map<std::string, Resource, std::less<>> resources_;
    ServerCounters& counters_;
    const std::string uploadReply_;
    int listener_ = -1;
};

// The loading benchmarks' server: "/large" (64 MiB, in 1 MiB pieces) and
// "/small" (200 bytes), plus uploads, in a child process made on first use.
inline constexpr size_t kLoadingLargeSize = 64u << 20;
inline ServerProcess& loadingServer() {
    static auto* process = new ServerProcess([](ServerCounters& counters) {
        auto* http = new MiniHttpServer(
            {{"/large", {"application/octet-stream", std::string(1u << 20, 'L'), kLoadingLargeSize >> 20}},
             {"/small", {"application/octet-stream", std::string(200, 's')}}},
            counters);
        return http->start();
    });
    return *process;
}

// --- Plain libcurl, as a careful user writes it -------------------------------------------------

// A body kept in a buffer reserved from the response's Content-Length.
struct ReservedBody {
    CURL* easy = nullptr;
    std::string bytes;

    // Lets the last body go with its buffer: the next one gets a buffer of
    // its own, as each body ours hands over does. (Assigning an empty string
    // would keep the capacity, and the next body would find its pages there.)
    void release() { std::string().swap(bytes); }

    static size_t append(char* data, size_t size, size_t count, void* user) {
        auto* body = static_cast<ReservedBody*>(user);
        if (body->bytes.empty()) {
            curl_off_t length = -1;
            if (curl_easy_getinfo(body->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
                body->bytes.reserve(size_t(length));
        }
        body->bytes.append(data, size * count);
        return size * count;
    }
};

// The body dropped as it arrives: the least a libcurl client can do.
inline size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// The request options of our transfer engine, so that a baseline sends and
// receives the same bytes: HTTP/1.1, no proxy, "Accept-Encoding: gzip,
// deflate", a 256 KiB receive buffer, a 1 MiB upload buffer (libcurl holds
// it only while a body is sent), no signals.
inline void setEngineOptions(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
}

// Fetches a set of URLs at once through one multi handle on the calling
// thread, at most `perHost` connections to a host (kept between calls), each
// body kept in a buffer reserved from Content-Length. A baseline for the web
// view's loads.
class CurlMultiFetcher {
public:
    explicit CurlMultiFetcher(long perHost) : multi_(curl_multi_init()) {
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, perHost);
        // Kept while idle (by default libcurl keeps 4 per transfer under way,
        // and closes the rest once a fetch of one page ran).
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, perHost);
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
    }
    ~CurlMultiFetcher() {
        for (CURL* easy : idle_) curl_easy_cleanup(easy);
        curl_multi_cleanup(multi_);
    }
    CurlMultiFetcher(const CurlMultiFetcher&) = delete;
    CurlMultiFetcher& operator=(const CurlMultiFetcher&) = delete;

    // The bodies, in the order of `urls`; *ok false when one failed (not
    // 200). `userAgent` (when not empty) is sent as ours sends it.
    std::vector<std::string> fetch(const std::vector<std::string>& urls, bool* ok, const std::string& userAgent = {}) {
        std::vector<ReservedBody> bodies(urls.size());
        for (size_t i = 0; i < urls.size(); ++i) {
            CURL* easy = take();
            setEngineOptions(easy);
            curl_easy_setopt(easy, CURLOPT_URL, urls[i].c_str());
            if (!userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
            bodies[i].easy = easy;
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ReservedBody::append);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[i]);
            curl_multi_add_handle(multi_, easy);
        }
        *ok = true;
        int running = int(urls.size());
        while (running > 0) {
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                long status = 0;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                if (msg->data.result != CURLE_OK || status != 200) *ok = false;
            }
            if (running > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        std::vector<std::string> out;
        out.reserve(urls.size());
        for (auto& body : bodies) {
            curl_multi_remove_handle(multi_, body.easy);
            curl_easy_reset(body.easy);
            idle_.push_back(body.easy);
            out.push_back(std::move(body.bytes));
        }
        return out;
    }

private:
    CURL* take() {
        if (idle_.empty()) return curl_easy_init();
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
    }

    CURLM* multi_;
    std::vector<CURL*> idle_;
};

// The values of every `<img src='...'>` / `src="..."` in a page, in order and
// without repeats: a scan, not a parser (the baselines need only the pictures).
inline std::vector<std::string> imageSources(std::string_view html) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = html.find("<img", at)) != std::string_view::npos) {
        const size_t close = html.find('>', at);
        const size_t src = html.find("src=", at);
        at += 4;
        if (src == std::string_view::npos || src > close || src + 5 >= html.size()) continue;
        const char quote = html[src + 4];
        if (quote != '"' && quote != '\'') continue;
        const size_t end = html.find(quote, src + 5);
        if (end == std::string_view::npos) break;
        std::string value(html.substr(src + 5, end - src - 5));
        bool seen = false;
        for (const auto& s : out) seen = seen || s == value;
        if (!seen) out.push_back(std::move(value));
    }
    return out;
}

// --- Decoding straight on the codec libraries --------------------------------------------------

// Decodes a PNG to 8-bit RGBA; the number of pixels, 0 when it does not decode.
inline size_t decodePNG(const std::string& bytes, std::vector<unsigned char>& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return 0;
    image.format = PNG_FORMAT_RGBA;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return 0;
    }
    return size_t(image.width) * image.height;
}

// Decodes a JPEG to 8-bit RGB; the number of pixels, 0 when it does not decode.
inline size_t decodeJPEG(const std::string& bytes, std::vector<unsigned char>& pixels) {
    struct Failure {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    } failure;
    jpeg_decompress_struct info{};
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<Failure*>(common->err)->jump, 1);
    };
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        return 0;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), (unsigned long)bytes.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const size_t stride = size_t(info.output_width) * info.output_components;
    pixels.resize(stride * info.output_height);
    while (info.output_scanline < info.output_height) {
        unsigned char* row = pixels.data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    const size_t count = size_t(info.output_width) * info.output_height;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return count;
}

// Decodes a picture by its first bytes (PNG or JPEG); the number of pixels.
inline size_t decodePicture(const std::string& bytes, std::vector<unsigned char>& pixels) {
    if (bytes.size() > 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0)
        return decodePNG(bytes, pixels);
    if (bytes.size() > 2 && (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xD8)
        return decodeJPEG(bytes, pixels);
    return 0;
}

}  // namespace bench
