#include "platform/net/internal/URLTransfer.h"

#include "platform/net/internal/BodyBuffer.h"
#include "platform/net/internal/ContentDecoding.h"
#include "platform/net/internal/HeaderText.h"

#include "platform/net/Reachability.h"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Crypto.h"
#include "platform/core/Files.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/MIMEType.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/core/process/Signals.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/Stream.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/OperationQueue.h"
#include "platform/threads/RunLoop.h"

namespace platform::detail {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kDeliverChunk = 256 * 1024;    // body bytes handed over at once, at most
constexpr int64_t kHighWater = 8 << 20;         // undelivered bytes that pause receiving
constexpr int64_t kLowWater = 2 << 20;          // ... and resume it
constexpr int kMaxRedirects = 16;
constexpr int64_t kAccumulateReserve = 1 << 20; // room for a collected body before its bytes come, at most
// A body stream is read ahead into blocks that are reused: one read fills up
// to a block, reading stops with kStreamAhead bytes ahead and starts again
// below kStreamRefill, so libcurl (taking up to kUploadBuffer at a time)
// finds bytes waiting while the next block is read.
constexpr size_t kStreamBlock = 1024 * 1024;
constexpr size_t kStreamAhead = 3 * kStreamBlock;
constexpr size_t kStreamRefill = 2 * kStreamBlock;
constexpr size_t kStreamSpareBlocks = 4;  // emptied blocks kept for reuse, by the process
constexpr long kReceiveBuffer = 256 * 1024;
// libcurl's buffer for a body of bytes being sent (held only while an upload
// runs): one send takes up to this much, so a body of up to 1 MiB usually
// goes out in the round that starts the request, where libcurl's default of
// 64 KiB would take a round (and a wake-up of the network thread) per 64 KiB.
// A body stream has it too: libcurl sends what a read gives, so the sending
// still follows the stream's pace, in up to 1 MiB a send.
constexpr long kUploadBuffer = 1024 * 1024;
constexpr size_t kEasyPoolSize = 32;
// How often the engine looks at its own time-outs while transfers are live:
// at most this often (a look goes through every live transfer), and at least
// (the timer makes a round for it).
constexpr auto kTimeoutCheck = std::chrono::milliseconds(100);
// Upload progress goes to the client at most this often per transfer (and
// at once before any other event of the transfer): each report is a hand-off
// to the client's thread, which would otherwise wake once per socket write.
constexpr auto kSentReportInterval = std::chrono::milliseconds(50);
constexpr const char* kTransferErrorDomain = "URLTransferErrorDomain";

// libcurl takes a transfer's receive buffer (kReceiveBuffer) from the heap as
// the transfer starts and gives it back as it ends. The C library's own
// limits follow the largest block given back: past the first buffer they
// keep such blocks in the heap, but hand the heap's top back to the system
// once two buffers' worth lies free there, so that a few transfers at a time
// shrank the heap after every burst and grew it (page by page, faulting) for
// the next one. The limits are fixed where the library's own rule takes
// them after a process once gives back a large block (32 MiB served from
// mappings of their own, the top kept up to twice that), which is where a
// process that moves large bodies stands anyway. They are set as the process
// starts, before any thread, so that everything in it, before and after its
// first transfer, runs under the same ones.
[[maybe_unused]] const bool kHeapTopKept = [] {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    return true;
}();

bool isRedirectStatus(int64_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string hostForURL(const URL& url) { return url.host().value_or(""); }

int64_t portForURL(const URL& url) {
    if (auto p = url.port()) return *p;
    return lowercase(url.scheme().value_or("")) == "https" ? 443 : 80;
}

}  // namespace

std::string descriptionForURLError(int64_t code, const std::string& host) {
    switch (code) {
        case URLError::Unknown: return "unknown error";
        case URLError::Cancelled: return "cancelled";
        case URLError::BadURL: return "bad URL";
        case URLError::TimedOut: return "The request timed out.";
        case URLError::UnsupportedURL: return "unsupported URL";
        case URLError::CannotFindHost: return "A server with the specified hostname could not be found.";
        case URLError::CannotConnectToHost: return "Could not connect to the server.";
        case URLError::NetworkConnectionLost: return "The network connection was lost.";
        case URLError::HTTPTooManyRedirects: return "too many HTTP redirects";
        case URLError::ResourceUnavailable: return "resource unavailable";
        case URLError::NotConnectedToInternet: return "The Internet connection appears to be offline.";
        case URLError::BadServerResponse: return "bad server response";
        case URLError::CannotDecodeRawData: return "cannot decode raw data";
        case URLError::CannotDecodeContentData: return "cannot decode content data";
        case URLError::FileDoesNotExist: return "The requested URL was not found on this server.";
        case URLError::FileIsDirectory: return "file is directory";
        case URLError::NoPermissionsToReadFile: return "You do not have permission to access the requested resource.";
        case URLError::DataLengthExceedsMaximum: return "resource exceeds maximum size";
        case URLError::SecureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case URLError::ServerCertificateUntrusted:
            return "The certificate for this server is invalid. You might be connecting to a server that is "
                   "pretending to be \u201c" +
                   host + "\u201d which could put your confidential information at risk.";
        default: return {};
    }
}

Error makeURLError(int64_t code, const std::shared_ptr<const URL>& url, const std::string& detail) {
    std::string host = url ? hostForURL(*url) : std::string();
    Error e(kURLErrorDomain, code);
    if (auto text = descriptionForURLError(code, host); !text.empty()) e.userInfo[kLocalizedDescriptionKey] = Value(text);
    if (url) {
        e.userInfo[kURLErrorFailingURLErrorKey] = Value(url->absoluteString());
        e.userInfo[kURLErrorFailingURLStringErrorKey] = Value(url->absoluteString());
    }
    if (!detail.empty()) e.underlyingError = std::make_shared<Error>(Error::make(kTransferErrorDomain, code, detail));
    return e;
}

// The refusal of a load whose header field (by name) is not valid: the
// bad-URL code with a description that says why.
static Error invalidHeaderFieldError(std::string_view name, const std::shared_ptr<const URL>& url) {
    Error e = makeURLError(URLError::BadURL, url);
    // The name is shown only when it is valid itself; a value is never shown
    // (it may be a secret, such as a token).
    std::string field = isValidHTTPHeaderFieldName(name) ? " \u201c" + std::string(name) + "\u201d" : std::string();
    e.userInfo[kLocalizedDescriptionKey] =
        Value("The request was not sent: its header field" + field +
              " holds a line break or a NUL character in its name or value, or a colon in its name.");
    return e;
}

bool TrustApprovals::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) != 0;
}

void TrustApprovals::add(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.insert(key);
}

// Read-ahead blocks sent, kept for the next reads of this or a later upload:
// a fresh block costs a first touch of each of its pages, a reused one none.
class StreamBlocks {
public:
    static std::unique_ptr<uint8_t[]> take() {
        {
            std::lock_guard lock(mutex());
            auto& spares = list();
            if (!spares.empty()) {
                auto block = std::move(spares.back());
                spares.pop_back();
                return block;
            }
        }
        return std::make_unique_for_overwrite<uint8_t[]>(kStreamBlock);
    }
    static void give(std::unique_ptr<uint8_t[]> block) {
        if (!block) return;
        std::lock_guard lock(mutex());
        if (list().size() < kStreamSpareBlocks) list().push_back(std::move(block));
    }

private:
    static std::mutex& mutex() {
        static auto* m = new std::mutex;
        return *m;
    }
    static std::vector<std::unique_ptr<uint8_t[]>>& list() {
        static auto* l = new std::vector<std::unique_ptr<uint8_t[]>>;
        return *l;
    }
};

// Reads a body stream on pool workers, a little ahead of the upload. The
// worker reads straight into the last block while libcurl's read callback
// copies from the first: the bytes are copied once on their way to libcurl.
struct BodyPump : std::enable_shared_from_this<BodyPump> {
    BodyPump(std::shared_ptr<InputStream> s, std::weak_ptr<Transfer> t) : stream(std::move(s)), transfer(std::move(t)) {}

    ~BodyPump() {
        for (auto& block : blocks) StreamBlocks::give(std::move(block.bytes));
    }

    struct Block {
        std::unique_ptr<uint8_t[]> bytes;  // kStreamBlock bytes of room
        size_t filled = 0;                 // read into it so far; only the worker adds
    };

    std::shared_ptr<InputStream> stream;
    std::weak_ptr<Transfer> transfer;
    std::mutex mutex;
    std::deque<Block> blocks;  // read ahead; the first is taken from `offset` on
    size_t offset = 0;
    size_t buffered = 0;  // read and not taken yet
    bool eof = false, failed = false, reading = false, closed = false;
    // The engine found nothing to take and paused sending: the worker wakes it.
    bool waiting = false;
    std::optional<Error> error;

    // Up to max bytes read so far; sets atEnd/broken when nothing more will come.
    size_t take(char* out, size_t max, bool* atEnd, bool* broken) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        while (n < max && !blocks.empty()) {
            Block& first = blocks.front();
            const size_t k = std::min(max - n, first.filled - offset);
            if (k) std::memcpy(out + n, first.bytes.get() + offset, k);
            n += k;
            offset += k;
            // A block the worker may still fill stays; one sent whole goes
            // (a sender that never quite catches up must not keep the body).
            if (offset < kStreamBlock) break;
            StreamBlocks::give(std::move(first.bytes));
            blocks.pop_front();
            offset = 0;
        }
        buffered -= n;
        *atEnd = eof && buffered == 0;
        *broken = failed && buffered == 0;
        if (!reading && !eof && !failed && buffered < kStreamRefill) startLocked();
        if (n == 0 && !*atEnd && !*broken) waiting = true;
        return n;
    }
    void startLocked() {
        reading = true;
        DispatchQueue::global()->async([self = shared_from_this()] { self->readSome(); });
    }
    void readSome();
    // The room the next read fills: the rest of the last block, or a fresh
    // (reused) block. Under the lock.
    std::pair<uint8_t*, size_t> roomLocked() {
        if (blocks.empty() || blocks.back().filled == kStreamBlock) blocks.push_back({StreamBlocks::take(), 0});
        Block& last = blocks.back();
        return {last.bytes.get() + last.filled, kStreamBlock - last.filled};
    }
    void close() {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        if (!reading) {
            DispatchQueue::global()->async([s = stream] { s->close(); });
        }
    }
};

struct Transfer::State {
    enum class Phase { New, Queued, Active, Waiting, Done };
    Phase phase = Phase::New;
    CURL* easy = nullptr;
    // The handle holds the options every hop sets (see setLastingOptions)
    // and nothing beyond what the next hop sets again: it goes back to the
    // pool without a reset.
    bool easyPlain = false;
    bool sendsBody = false;  // the hop's request has a body (prepare)
    // The hop's header lines and the list of them that libcurl reads: its
    // nodes are kept here and point into the lines (libcurl neither copies
    // nor changes the list). nullptr until the hop is prepared.
    std::vector<std::string> headerLines;
    std::vector<curl_slist> headerNodes;
    curl_slist* headers = nullptr;
    std::string hostKey;
    bool holdsSlot = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // The hop under way.
    std::shared_ptr<const URL> url;
    int64_t status = 0;
    std::optional<std::string> httpVersion;
    std::vector<std::pair<std::string, std::string>> rawHeaders;
    bool headersDone = false;
    bool redirectHop = false;
    std::shared_ptr<const URL> redirectTarget;
    std::shared_ptr<const HTTPURLResponse> hopResponse;
    Data redirectBody;
    int redirects = 0;

    // Body handed over.
    bool responseDelivered = false;
    // Undoes the body's gzip or deflate coding; none when it is handed over as it came.
    std::unique_ptr<ContentDecoder> decoder;
    Data pending;
    bool pendingListed = false;
    Data accumulated;
    uint64_t declaredLength = 0;  // of the body collected: a hint for its room

    // Upload.
    std::shared_ptr<const Data> bodyData;
    std::shared_ptr<BodyPump> pump;
    int64_t uploadExpected = -1;
    curl_off_t lastUploaded = 0;
    curl_off_t streamTaken = 0;  // body bytes handed to libcurl (chunk framing aside)
    // Upload progress of the hop handed to the client so far, when the next
    // report may go, and whether the engine lists the transfer as having
    // bytes sent that the client has not heard of.
    curl_off_t sentReported = 0;
    SteadyClock::time_point sentReportDue{};
    bool sentListed = false;

    // Pauses: receiving (flow control, or the body held for the client),
    // sending (the body stream has nothing yet), everything (suspended by the
    // client).
    bool recvPaused = false, sendPaused = false, suspended = false;
    bool bodyHeld = false;

    // Questions out to the client.
    bool awaitingChallenge = false, awaitingRedirect = false, awaitingBodyStream = false;
    bool challengeRequested = false;
    std::vector<Data> chain;
    std::string trustKey;
    std::optional<Error> failure;  // set by a callback that aborted the hop
    std::optional<URLRequest> pendingRedirect;

    SteadyClock::time_point lastActivity{};

    // The whole load's limit (seconds; 0: none): the request's total
    // time-out or the session's resource time-out, whichever is shorter. It
    // counts by the replaceable clock from the start on `deadlineClock`; a
    // clock installed meanwhile starts the count again on itself.
    double totalLimit = 0;
    std::shared_ptr<Clock> deadlineClock;
    double deadlineStart = 0;
    // Body bytes of the hop taken so far, against the request's bound.
    uint64_t bodyTaken = 0;
};

// A multi handle and the thread that drives it: the process's network
// thread, or a thread that runs its own synchronous loads.
class Engine {
public:
    // The network thread's.
    static const std::shared_ptr<Engine>& shared() {
        // Lives as long as the process.
        static auto* engine = new std::shared_ptr<Engine>(std::make_shared<Engine>(true));
        return *engine;
    }
    // The calling thread's, for a load it runs itself. A load started while
    // the thread's engine runs another (from inside it) gets one of its own.
    static std::shared_ptr<Engine> forThisThread() {
        thread_local std::shared_ptr<Engine> engine;
        if (engine && !engine->driving_) return engine;
        auto fresh = std::make_shared<Engine>(false);
        if (!engine) engine = fresh;
        return fresh;
    }

    // With its own thread, or driven by the thread that makes it.
    explicit Engine(bool ownThread) : ownThread_(ownThread) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        for (int fd : {wakeFd_, timerFd_}) {
            epoll_event watch{};
            watch.events = EPOLLIN;
            watch.data.fd = fd;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watch);
        }
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, ownThread ? 64L : 8L);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        if (ownThread) std::thread([this] { run(); }).detach();
    }
    ~Engine() {
        inbox_.clear();
        for (CURL* easy : easyPool_) curl_easy_cleanup(easy);
        curl_multi_cleanup(multi_);
        for (int fd : {timerFd_, wakeFd_, epoll_})
            if (fd >= 0) ::close(fd);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void post(std::function<void()> fn) {
        bool asleep;
        {
            std::lock_guard lock(inboxMutex_);
            inbox_.push_back(std::move(fn));
            asleep = sleeping_;
        }
        // A driving thread that is awake looks at its inbox before it waits
        // again; only one that waits (or is about to) is woken. A wake-up
        // costs far more than the post (a sleeping thread's processor is
        // woken), and one sent needlessly would also cut the next wait short.
        if (asleep) {
            const uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
        }
    }

    // The network thread's engine: runs fn, and the round it makes due, on
    // the calling thread when no thread drives the engine just now (the
    // network thread sleeps, or is between rounds); posts it otherwise. A load
    // started so goes out without waking the network thread, which wakes
    // only when the answer comes: one thread hand-off per load saved.
    void runOrPost(std::function<void()> fn) {
        if (ownThread_ && !tDriving && wheel_.try_lock()) {
            std::lock_guard wheel(wheel_, std::adopt_lock);
            DrivingScope driving;
            fn();
            fn = nullptr;
            round({});
            return;
        }
        post(std::move(fn));
    }

    // Runs a load on the calling thread until it ended.
    void drive(const std::shared_ptr<Transfer>& t);

    void begin(const std::shared_ptr<Transfer>& t);
    void cancel(const std::shared_ptr<Transfer>& t, Error error);
    void suspend(const std::shared_ptr<Transfer>& t, bool suspended);
    void answerChallenge(const std::shared_ptr<Transfer>& t, TrustAnswer answer);
    void answerRedirect(const std::shared_ptr<Transfer>& t, std::optional<URLRequest> request);
    void answerBodyStream(const std::shared_ptr<Transfer>& t, std::shared_ptr<InputStream> stream);
    void resumeReceiving(const std::shared_ptr<Transfer>& t);
    void resumeSending(const std::shared_ptr<Transfer>& t);
    void releaseBody(const std::shared_ptr<Transfer>& t);

    // Callbacks of libcurl (the thread that drives the engine).
    static int onSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* user);
    // Our sockets: opened and closed by us, so that the set of watched
    // sockets knows them from their first to their last moment.
    static curl_socket_t onOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address);
    static int onCloseSocket(void* user, curl_socket_t fd);
    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static size_t onWrite(char* data, size_t size, size_t count, void* user);
    // Keeps body bytes for the client (accumulated, or pending delivery).
    static void takeBody(Transfer& t, const uint8_t* data, size_t length);
    // Whether the hop's body may grow by `length` bytes within the request's
    // bound; if not, the hop's failure is set (the caller stops the hop).
    static bool takesBody(Transfer& t, size_t length);
    // Sets the load's limit and starts its count, as the load begins.
    static void startDeadline(Transfer& t);
    static size_t onRead(char* data, size_t size, size_t count, void* user);
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static int onPrerequest(void* user, char*, char*, int, int);

private:
    // A socket that is ready, with libcurl's CURL_CSELECT_* mask.
    struct Ready {
        curl_socket_t fd;
        int mask;
    };
    // Marks the thread that drives an engine (holds its wheel), so that a
    // load it starts from inside a round is posted, not run in place.
    static inline thread_local bool tDriving = false;
    struct DrivingScope {
        DrivingScope() { tDriving = true; }
        ~DrivingScope() { tDriving = false; }
        DrivingScope(const DrivingScope&) = delete;
        DrivingScope& operator=(const DrivingScope&) = delete;
    };

    // A socket in epoll_: what libcurl wants of it and what the set holds.
    struct Watch {
        bool owned = false;   // opened by onOpenSocket, closed by onCloseSocket
        bool wanted = false;  // libcurl watches it
        bool inSet = false;
        uint32_t events = 0;  // the events in the set
        bool stray = false;   // reported ready while not wanted
    };
    // Takes a socket out of the set, and forgets it.
    void unwatch(curl_socket_t fd);
    // Takes a socket out of the set, still knowing it as ours if it is.
    void leaveSet(curl_socket_t fd);

    void run();
    // One round (the wheel held): posted work, libcurl's work on the ready
    // sockets and its due time-outs, hand-overs, our time-outs; then the
    // timer is set for the next round that time makes due.
    void round(const std::vector<Ready>& ready);
    // Sleeps until a socket, a post or the timer needs a round (at most
    // maxMs); `ready` gets the sockets that are ready (its room is kept from
    // round to round). Returns at once when work was posted.
    void wait(int maxMs, std::vector<Ready>& ready);
    // The timer for the next due round: libcurl's time-out, and ours while
    // transfers are live.
    void armTimer();
    void startHop(const std::shared_ptr<Transfer>& t);
    // Gets the hop ready to go out: its header lines, its body; the refusal
    // when the request cannot go out as it is (a header field that would
    // break the request).
    std::optional<Error> prepare(const std::shared_ptr<Transfer>& t, const URLRequest& request);
    // Sets up the easy handle of a hop about to go out (a slot is free).
    void configure(const std::shared_ptr<Transfer>& t);
    void admit(const std::shared_ptr<Transfer>& t);
    void activate(const std::shared_ptr<Transfer>& t);
    void deactivate(const std::shared_ptr<Transfer>& t);
    void admitWaiting(const std::string& key);
    void hopDone(CURL* easy, CURLcode result);
    void headersComplete(Transfer& t);
    void handleRedirect(const std::shared_ptr<Transfer>& t);
    void followRedirect(const std::shared_ptr<Transfer>& t, URLRequest request);
    void refuseRedirect(const std::shared_ptr<Transfer>& t);
    void askChallenge(const std::shared_ptr<Transfer>& t);
    void deliverPending(Transfer& t);
    // Hands body bytes to the client, in place when it takes them so.
    // `held`: the buffer the bytes are in, handed over whole (and left empty)
    // when the client does not take them in place; without it they are copied.
    void deliverInPlace(Transfer& t, const uint8_t* data, size_t length, Data* held = nullptr);
    // Tells the client of the body bytes sent since its last report, if any.
    void reportSent(Transfer& t);
    void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error);
    // Ends the transfers that timed out, when a look is due (kTimeoutCheck).
    void checkTimeouts();
    void applyPause(Transfer& t);
    Error errorFor(Transfer& t, CURLcode result);
    // Options that no hop changes: set once when a handle is made.
    void setLastingOptions(CURL* easy);
    // A handle with the lasting options set.
    CURL* takeEasy();
    // `plain`: the handle holds nothing beyond what configure sets again
    // (else it is reset).
    void returnEasy(CURL* easy, bool plain);

    const bool ownThread_;
    CURLM* multi_;
    int epoll_ = -1;    // libcurl's sockets, the wake-up and the timer
    int wakeFd_ = -1;   // written by post() when the driving thread sleeps
    int timerFd_ = -1;  // due: libcurl's time-out or ours
    // Held by the thread that calls into libcurl or touches the transfers'
    // state: the network thread for its rounds, or a thread starting a load
    // in place (runOrPost).
    std::mutex wheel_;
    SteadyClock::time_point curlDue_ = SteadyClock::time_point::max();   // libcurl's time-out
    SteadyClock::time_point timerSet_ = SteadyClock::time_point::max();  // what the timer is set for
    bool driving_ = false;  // drive() under way
    std::mutex inboxMutex_;
    std::vector<std::function<void()>> inbox_;
    // The wheel's: the posts a round runs, swapped with inbox_ (the rooms of
    // both are kept).
    std::vector<std::function<void()>> work_;
    bool sleeping_ = false;  // guarded by inboxMutex_: the driving thread waits in wait()
    std::map<CURL*, std::shared_ptr<Transfer>> active_;
    std::vector<std::shared_ptr<Transfer>> live_;
    std::map<std::string, int> slots_;
    std::map<std::string, std::deque<std::shared_ptr<Transfer>>> waiting_;
    std::vector<Transfer*> withPending_;
    std::vector<Transfer*> delivering_;  // withPending_ as a round hands it over (swapped, rooms kept)
    std::vector<Transfer*> withUnreportedSent_;
    // When checkTimeouts looks next (while transfers are live).
    SteadyClock::time_point nextTimeoutCheck_{};
    std::vector<CURL*> easyPool_;
    std::unordered_map<curl_socket_t, Watch> watches_;  // the wheel's
};

template <class Fn>
void Transfer::toEngine(Fn fn) {
    auto engine = engine_.lock();
    if (!engine) return;  // a thread's engine that went with its thread
    Engine* e = engine.get();
    e->post([e, self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*e, self); });
}

int Engine::onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* e = static_cast<Engine*>(user);
    auto& watch = e->watches_[fd];
    if (what == CURL_POLL_REMOVE) {
        watch.wanted = false;
        // A socket of ours stays in the set while libcurl keeps it (a kept
        // connection is watched again by its next request): it leaves when
        // it closes, or when it turns ready while nobody wants it.
        if (!watch.owned) e->unwatch(fd);
        return 0;
    }
    const uint32_t events =
        ((what & CURL_POLL_IN) ? uint32_t(EPOLLIN) : 0u) | ((what & CURL_POLL_OUT) ? uint32_t(EPOLLOUT) : 0u);
    watch.wanted = true;
    watch.stray = false;
    // Only our own sockets are known to be in the set: another descriptor
    // (the resolver's) may have closed, and its number come back, unseen.
    if (watch.owned && watch.inSet && watch.events == events) return 0;
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    int op = watch.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(e->epoll_, op, fd, &event) != 0) {
        // A socket closed since it was watched left the set with it; one
        // added unseen is there already.
        if (errno == ENOENT) epoll_ctl(e->epoll_, EPOLL_CTL_ADD, fd, &event);
        if (errno == EEXIST) epoll_ctl(e->epoll_, EPOLL_CTL_MOD, fd, &event);
    }
    watch.inSet = true;
    watch.events = events;
    return 0;
}

void Engine::unwatch(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second.inSet) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    if (it != watches_.end()) watches_.erase(it);
}

void Engine::leaveSet(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || !it->second.owned) return unwatch(fd);
    if (it->second.inSet) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    it->second.inSet = false;
    it->second.events = 0;
    it->second.stray = false;
}

curl_socket_t Engine::onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
    auto* e = static_cast<Engine*>(user);
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    e->watches_[fd] = Watch{.owned = true};
    return fd;
}

int Engine::onCloseSocket(void* user, curl_socket_t fd) {
    static_cast<Engine*>(user)->unwatch(fd);
    return ::close(fd);
}

int Engine::onTimer(CURLM*, long timeoutMs, void* user) {
    auto* e = static_cast<Engine*>(user);
    e->curlDue_ = timeoutMs < 0 ? SteadyClock::time_point::max()
                                : SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
}


void BodyPump::readSome() {
    BlockingScope blocking;
    {
        std::lock_guard lock(mutex);
        if (closed) {
            reading = false;
            stream->close();
            return;
        }
    }
    if (stream->streamStatus() == StreamStatus::NotOpen) stream->open();
    // One job reads until the read-ahead is full (or the body ended or
    // failed); it tells the engine only when the engine waits for bytes: a
    // hand-off per read would cost more than the read.
    for (;;) {
        uint8_t* room = nullptr;
        size_t length = 0;
        {
            // The worker alone adds to the last block, and the engine drops
            // only blocks that are full: the room stays the worker's.
            std::lock_guard lock(mutex);
            std::tie(room, length) = roomLocked();
        }
        int64_t n = 0;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            n = stream->read(room, length);
            if (n != 0) break;
            auto status = stream->streamStatus();
            if (status == StreamStatus::Error) {
                n = -1;
                break;
            }
            if (status >= StreamStatus::AtEnd || status == StreamStatus::NotOpen || !stream->hasBytesAvailable()) break;
        }
        bool closeNow = false, done = false, wake = false;
        {
            std::lock_guard lock(mutex);
            if (n < 0) {
                failed = true;
                error = stream->streamError();
            } else if (n == 0) {
                eof = true;
            } else {
                const size_t got = std::min(size_t(n), length);
                blocks.back().filled += got;
                buffered += got;
            }
            closeNow = closed || eof || failed;
            done = closeNow || buffered >= kStreamAhead;
            if (done) reading = false;
            // Every read either added bytes or ended the body.
            wake = std::exchange(waiting, false);
        }
        if (closeNow) stream->close();
        if (wake)
            if (auto t = transfer.lock())
                t->toEngine([](Engine& e, const std::shared_ptr<Transfer>& self) { e.resumeSending(self); });
        if (done) break;
    }
}

void Engine::run() {
    setCurrentThreadName("URLLoading");
    // Its own signal stack, so that a stack overflow here can be handled.
    ensureAlternateSignalStack();
    std::vector<Ready> ready;
    for (;;) {
        {
            std::lock_guard wheel(wheel_);
            DrivingScope driving;
            round(ready);
        }
        wait(1000, ready);
    }
}

void Engine::drive(const std::shared_ptr<Transfer>& t) {
    std::lock_guard wheel(wheel_);
    driving_ = true;
    begin(t);
    std::vector<Ready> ready;
    for (;;) {
        round(ready);
        if (t->state_->phase == Transfer::State::Phase::Done) break;
        wait(1000, ready);
    }
    driving_ = false;
}

void Engine::round(const std::vector<Ready>& ready) {
    // What the round hands to run loops wakes each of them once, at its end.
    RunLoop::WakeBatch wakeBatch;
    {
        std::lock_guard lock(inboxMutex_);
        work_.swap(inbox_);
    }
    // Work posted while this runs goes to the inbox, for the next round.
    for (auto& fn : work_) fn();
    work_.clear();

    int running = 0;
    for (const Ready& r : ready) {
        auto watch = watches_.find(r.fd);
        // Reported before another thread's round closed it (closing took it
        // out of the set): the number is no longer ours, and may already be
        // another thread's descriptor.
        if (watch == watches_.end()) continue;
        if (!watch->second.wanted) {
            // Ready while nobody wants it: a report from before another
            // thread's round read the answer (it does not come again), or a
            // kept connection the server closed (it does): out at the second.
            // One of ours leaves the set but stays known as ours until it
            // closes: once a request watches it again, it stays in the set
            // between requests (a socket not known as ours is taken out of
            // the set and back in at every request).
            if (!watch->second.stray) {
                watch->second.stray = true;
                continue;
            }
            leaveSet(r.fd);
            continue;
        }
        curl_multi_socket_action(multi_, r.fd, r.mask, &running);
    }
    // libcurl's due time-outs, among them "at once" after a transfer was
    // added or unpaused. A round of libcurl may make the next one due at once,
    // and so may a hop that ended: the transfer that takes its slot (or the
    // hop after a redirect) goes out in this round, not in one the timer
    // wakes the thread for.
    for (int turn = 0; turn < 16; ++turn) {
        for (int due = 0; due < 16 && curlDue_ <= SteadyClock::now(); ++due) {
            curlDue_ = SteadyClock::time_point::max();
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        bool ended = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            ended = true;
            hopDone(msg->easy_handle, msg->data.result);
        }
        if (!ended || curlDue_ > SteadyClock::now()) break;
    }

    // Upload progress whose report is due; the rest waits for its time (the
    // timer is set for it) or goes before the transfer's next event.
    if (!withUnreportedSent_.empty()) {
        const auto now = SteadyClock::now();
        std::erase_if(withUnreportedSent_, [&](Transfer* t) {
            auto& s = *t->state_;
            if (s.phase != Transfer::State::Phase::Done && s.lastUploaded > s.sentReported) {
                if (now < s.sentReportDue) return false;
                reportSent(*t);
            }
            s.sentListed = false;
            return true;
        });
    }
    // Hand over what arrived in this round.
    delivering_.swap(withPending_);
    for (Transfer* t : delivering_) {
        t->state_->pendingListed = false;
        if (t->state_->phase != Transfer::State::Phase::Done) deliverPending(*t);
    }
    delivering_.clear();
    checkTimeouts();
    armTimer();
}

void Engine::armTimer() {
    auto now = SteadyClock::now();
    auto due = curlDue_;
    if (!live_.empty()) due = std::min(due, nextTimeoutCheck_);
    for (Transfer* t : withUnreportedSent_) due = std::min(due, t->state_->sentReportDue);
    // A timer set for a time to come that is no later than needed stays:
    // it makes a round a little early at worst.
    if (timerSet_ > now && timerSet_ <= due) return;
    itimerspec alarm{};
    if (due != SteadyClock::time_point::max()) {
        // The steady clock is CLOCK_MONOTONIC; a time already past still fires.
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(due, now).time_since_epoch()).count();
        alarm.it_value.tv_sec = time_t(ns / 1000000000);
        alarm.it_value.tv_nsec = long(ns % 1000000000);
        if (alarm.it_value.tv_sec == 0 && alarm.it_value.tv_nsec == 0) alarm.it_value.tv_nsec = 1;
    }
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &alarm, nullptr);
    timerSet_ = due;
}

void Engine::wait(int maxMs, std::vector<Ready>& ready) {
    // Nothing spins: the thread sleeps until a socket, a post or the timer
    // needs it.
    ready.clear();
    {
        std::lock_guard lock(inboxMutex_);
        if (!inbox_.empty()) return;
        sleeping_ = true;
    }
    // A post from here on wakes the wait (one sent before it starts makes it
    // return at once).
    epoll_event events[32];
    int n = epoll_wait(epoll_, events, 32, maxMs);
    {
        std::lock_guard lock(inboxMutex_);
        sleeping_ = false;
    }
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        const uint32_t what = events[i].events;
        if (fd == wakeFd_ || fd == timerFd_) {
            uint64_t count;
            [[maybe_unused]] auto got = ::read(fd, &count, sizeof count);
            continue;
        }
        int mask = ((what & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((what & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                   ((what & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
        ready.push_back({fd, mask});
    }
}

void Engine::setLastingOptions(CURL* e) {
    if (!e) return;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // Asks for gzip and deflate, but undoes them itself: a coding libcurl
    // doesn't know ("rc4") must reach the app as it came, not fail the load.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onWrite);
    // Trust is decided here, before a request goes out; libcurl itself
    // accepts every chain.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::onPrerequest);
}

CURL* Engine::takeEasy() {
    if (easyPool_.empty()) {
        CURL* easy = curl_easy_init();
        setLastingOptions(easy);
        return easy;
    }
    CURL* easy = easyPool_.back();
    easyPool_.pop_back();
    return easy;
}

void Engine::returnEasy(CURL* easy, bool plain) {
    if (!easy) return;
    if (easyPool_.size() >= kEasyPoolSize) {
        curl_easy_cleanup(easy);
        return;
    }
    if (plain) {
        // The hop's error buffer and header lines go with it: a pooled
        // handle points at nothing freed.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    } else {
        curl_easy_reset(easy);
        setLastingOptions(easy);
    }
    easyPool_.push_back(easy);
}

namespace {

// The line that turns libcurl's "Expect: 100-continue" off, ending every
// hop's list; a hop with no other lines sends this one node, shared by all.
char kNoExpectLine[] = "Expect:";
curl_slist kNoExpectOnly{kNoExpectLine, nullptr};

// Links the hop's header lines, then the Expect line, into the list libcurl reads.
void linkHeaders(Transfer::State& s) {
    if (s.headerLines.empty()) {
        s.headers = &kNoExpectOnly;
        return;
    }
    s.headerNodes.resize(s.headerLines.size() + 1);
    for (size_t i = 0; i < s.headerLines.size(); ++i)
        s.headerNodes[i] = curl_slist{s.headerLines[i].data(), &s.headerNodes[i + 1]};
    s.headerNodes.back() = curl_slist{kNoExpectLine, nullptr};
    s.headers = s.headerNodes.data();
}

// The list is no longer read: the handle that read it was given back.
void releaseHeaders(Transfer::State& s) {
    s.headers = nullptr;
    s.headerNodes.clear();
    s.headerLines.clear();
}

}  // namespace

void Engine::begin(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    if (s.phase != Transfer::State::Phase::New) return;
    startDeadline(*t);
    live_.push_back(t);
    startHop(t);
}

void Engine::startDeadline(Transfer& t) {
    auto& s = *t.state_;
    // Read in place: only this thread changes the request.
    const double total = t.current_.totalTimeoutInterval, resource = t.settings_.resourceTimeout;
    s.totalLimit = total > 0 && resource > 0 ? std::min(total, resource) : std::max({total, resource, 0.0});
    if (s.totalLimit <= 0) return;
    s.deadlineClock = Clock::current();
    s.deadlineStart = s.deadlineClock->monotonic();
}

bool Engine::takesBody(Transfer& t, size_t length) {
    auto& s = *t.state_;
    // Read in place: only this thread changes the request.
    const int64_t bound = t.current_.maximumBodySize;
    if (bound <= 0) return true;
    if (length > uint64_t(bound) - std::min(s.bodyTaken, uint64_t(bound))) {
        s.failure = makeURLError(URLError::DataLengthExceedsMaximum, s.url,
                                 "The body is longer than the request's bound of " + std::to_string(bound) + " bytes.");
        return false;
    }
    s.bodyTaken += length;
    return true;
}

void Engine::startHop(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    // Only the engine's thread changes the request (under the lock, for
    // readers elsewhere): here it is read in place.
    const URLRequest& request = t->current_;
    const auto& url = request.URL;
    if (!url) return finish(t, makeURLError(URLError::BadURL, nullptr));
    std::string scheme = lowercase(url->scheme().value_or(""));
    if (scheme != "http" && scheme != "https") return finish(t, makeURLError(URLError::UnsupportedURL, url));
    // Read once: the URL decodes its host on every call.
    std::string host = hostForURL(*url);
    if (host.empty()) return finish(t, makeURLError(URLError::BadURL, url));
    // With the device's network down nothing leaves it, loopback included.
    if (!(Reachability::networkState() & kReachabilityFlagsReachable))
        return finish(t, makeURLError(URLError::NotConnectedToInternet, url));

    s.url = url;
    s.status = 0;
    s.httpVersion.reset();
    s.rawHeaders.clear();
    s.headersDone = false;
    s.redirectHop = false;
    s.redirectTarget.reset();
    s.hopResponse.reset();
    s.redirectBody.clear();
    s.failure.reset();
    s.bodyTaken = 0;
    s.challengeRequested = false;
    s.recvPaused = s.sendPaused = false;
    reportSent(*t);  // what an earlier hop sent, before its count starts over
    s.lastUploaded = 0;
    s.streamTaken = 0;
    s.sentReported = 0;
    s.lastActivity = SteadyClock::now();
    s.sentReportDue = s.lastActivity + kSentReportInterval;
    if (s.pump) s.pump->close();
    s.pump.reset();
    s.bodyData.reset();
    // An earlier hop's handle goes back (reset: that hop may have been cut
    // short); the hop takes one once a slot is free (a transfer waiting for
    // a slot holds none).
    returnEasy(std::exchange(s.easy, nullptr), false);
    s.easyPlain = false;
    releaseHeaders(s);
    if (auto refusal = prepare(t, request)) return finish(t, std::move(*refusal));

    // Built in one buffer: the chain of + would grow it several times.
    const std::string port = std::to_string(portForURL(*url));
    const std::string& pool = t->settings_.poolKey;
    s.hostKey.clear();
    s.hostKey.reserve(pool.size() + scheme.size() + host.size() + port.size() + 5);
    s.hostKey.append(pool).append("|").append(scheme).append("://").append(host).append(":").append(port);
    admit(t);
}

std::optional<Error> Engine::prepare(const std::shared_ptr<Transfer>& t, const URLRequest& request) {
    auto& s = *t->state_;
    const auto& settings = t->settings_;

    // Header fields: the additional ones, the request's own over them.
    HTTPHeaderFields fields = settings.additionalHeaders;
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        fields.erase(name);
        fields.emplace(name, value);
    }
    if (request.HTTPShouldHandleCookies && settings.cookieStorage && !fields.count("Cookie")) {
        auto cookies = HTTPCookie::requestHeaderFieldsWithCookies(settings.cookieStorage->cookiesForURL(request.URL));
        fields.insert(cookies.begin(), cookies.end());
    }
    // A CR or LF would let a field's text pass for header lines (or a whole
    // request) of its own, a NUL would cut it short: such a field is never
    // sent, and nothing of the request is.
    for (const auto& [name, value] : fields)
        if (!isValidHTTPHeaderFieldName(name) || !isValidHTTPHeaderFieldValue(value))
            return invalidHeaderFieldError(name, s.url);
    std::optional<int64_t> declaredLength;
    for (const auto& [name, value] : fields) {
        if (equalsIgnoringCase(name, "Content-Length")) {
            std::string v = trimWhitespace(value);
            if (!v.empty() && v.size() < 19 && v.find_first_not_of("0123456789") == std::string::npos)
                declaredLength = std::stoll(v);
            continue;
        }
        if (equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Expect")) continue;
        std::string& line = s.headerLines.emplace_back();
        line.reserve(name.size() + value.size() + 2);
        line.assign(name);
        if (value.empty()) line.append(";");
        else line.append(": ").append(value);
    }
    linkHeaders(s);

    // The body.
    s.uploadExpected = -1;
    s.sendsBody = (request.HTTPBody() && !request.HTTPBody()->empty()) || request.HTTPBodyStream();
    if (!s.sendsBody || request.HTTPMethod == "HEAD") return std::nullopt;
    if (request.HTTPBody()) {
        // The request's own bytes, shared: the body is not copied for libcurl.
        s.bodyData = request.sharedHTTPBody();
        s.uploadExpected = int64_t(s.bodyData->size());
    } else {
        const auto& stream = request.HTTPBodyStream();
        std::optional<int64_t> length = declaredLength;
        if (!length)
            if (auto known = stream->knownLength()) length = int64_t(*known);
        s.pump = std::make_shared<BodyPump>(stream, t);
        s.uploadExpected = length.value_or(-1);
    }
    return std::nullopt;
}

void Engine::configure(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    // Read in place: only this thread changes the request.
    const URLRequest& request = t->current_;
    // startHop gave any earlier hop's handle back: a pooled one holds only
    // the lasting options.
    s.easy = takeEasy();
    s.easyPlain = true;
    CURL* e = s.easy;
    std::string target = request.URL->absoluteString();
    if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);

    // What differs from hop to hop; the rest was set with the handle.
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errorBuffer);
    s.errorBuffer[0] = 0;
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    const double idle = t->settings_.idleTimeout > 0 ? t->settings_.idleTimeout : request.timeoutInterval;
    // 0: libcurl's own, as on a fresh handle.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, idle > 0 ? long(idle * 1000) : 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers);

    // Method and body. A GET without a body sets nothing more than the
    // above (CURLOPT_HTTPGET is a fresh handle's state): its handle stays
    // plain. Any other sets options the next hop would not set again.
    const std::string_view method = request.HTTPMethod.empty() ? std::string_view("GET") : request.HTTPMethod;
    const bool hasBody = s.sendsBody;
    if (method == "GET" && !hasBody) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        return;
    }
    s.easyPlain = false;
    // Progress matters only for bytes sent: a request without a body is
    // spared libcurl's call at every turn.
    if (hasBody) {
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Engine::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
        if (s.bodyData) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(s.bodyData->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(s.bodyData->data()));
        } else {
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &Engine::onRead);
            curl_easy_setopt(e, CURLOPT_READDATA, t.get());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(s.uploadExpected));
        }
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    } else if (method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    }
}

void Engine::admit(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    if (slots_[s.hostKey] >= std::max(1, t->settings_.maxPerHost)) {
        s.phase = Transfer::State::Phase::Queued;
        waiting_[s.hostKey].push_back(t);
        return;
    }
    activate(t);
}

void Engine::activate(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    configure(t);
    ++slots_[s.hostKey];
    s.holdsSlot = true;
    s.phase = Transfer::State::Phase::Active;
    s.lastActivity = SteadyClock::now();
    active_[s.easy] = t;
    curl_multi_add_handle(multi_, s.easy);
    if (s.suspended) applyPause(*t);
}

void Engine::deactivate(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    if (s.easy && active_.erase(s.easy)) curl_multi_remove_handle(multi_, s.easy);
    if (s.holdsSlot) {
        s.holdsSlot = false;
        if (--slots_[s.hostKey] <= 0) slots_.erase(s.hostKey);
        admitWaiting(s.hostKey);
    }
}

void Engine::admitWaiting(const std::string& key) {
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    auto& queue = it->second;
    while (!queue.empty()) {
        auto next = queue.front();
        if (next->state_->phase != Transfer::State::Phase::Queued) {
            queue.pop_front();
            continue;
        }
        if (slots_[key] >= std::max(1, next->settings_.maxPerHost)) break;
        queue.pop_front();
        activate(next);
    }
    if (queue.empty()) waiting_.erase(key);
}

size_t Engine::onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto& s = *t->state_;
    size_t length = size * count;
    s.lastActivity = SteadyClock::now();
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (hasPrefix(line, "HTTP/")) {
        s.rawHeaders.clear();
        s.decoder.reset();
        s.headersDone = false;
        auto space = line.find(' ');
        s.httpVersion = std::string(line.substr(0, space));
        s.status = space == std::string_view::npos ? 0 : Value(std::string(line.substr(space + 1, 3))).integerValue();
        return length;
    }
    if (line.empty()) {
        if (s.status >= 100 && s.status < 200) return length;  // an interim answer; the real one follows
        s.headersDone = true;
        t->driver_->headersComplete(*t);
        // A refused head ends the hop here (libcurl reports a write error).
        return s.failure ? 0 : length;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !s.rawHeaders.empty()) {
        s.rawHeaders.back().second.append(" ").append(trimmedView(line));
        return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    // Room for a usual head at once, rather than growing field by field; kept
    // for the hops that follow.
    constexpr size_t kUsualHeaderFields = 12;
    if (s.rawHeaders.capacity() == 0) s.rawHeaders.reserve(kUsualHeaderFields);
    s.rawHeaders.emplace_back(trimmedView(line.substr(0, colon)), trimmedView(line.substr(colon + 1)));
    return length;
}

void Engine::headersComplete(Transfer& t) {
    auto& s = *t.state_;
    // The client hears of the bytes sent before it hears of the answer.
    reportSent(t);
    HTTPHeaderFields fields;
    std::vector<std::string> setCookies;
    std::optional<std::string> location;
    for (const auto& [name, value] : s.rawHeaders) {
        if (equalsIgnoringCase(name, "Set-Cookie")) setCookies.push_back(value);
        if (equalsIgnoringCase(name, "Location")) location = value;
        auto it = fields.find(name);
        if (it == fields.end())
            fields.emplace_hint(it, name, value);
        else
            it->second.append(", ").append(value);
    }
    auto response = std::shared_ptr<const HTTPURLResponse>(
        HTTPURLResponse::create(s.url, s.status, s.httpVersion, std::move(fields)));
    if (!setCookies.empty() && t.settings_.cookieStorage)
        if (URLRequest request = t.currentRequest(); request.HTTPShouldHandleCookies)
            t.settings_.cookieStorage->setCookies(HTTPCookie::cookiesWithSetCookieValues(setCookies, s.url), s.url,
                                                  request.mainDocumentURL);
    if (isRedirectStatus(s.status) && location) {
        auto target = URL::create(trimWhitespace(*location), s.url);
        std::string scheme = target ? lowercase(target->scheme().value_or("")) : std::string();
        if (target && (scheme == "http" || scheme == "https")) {
            s.redirectHop = true;
            s.redirectTarget = target->absoluteURL();
            s.hopResponse = response;
            return;
        }
    }
    // A declared body longer than the request takes is refused before the
    // client hears of the response (a HEAD answer declares a body it never sends).
    if (const int64_t bound = t.current_.maximumBodySize;
        bound > 0 && response->expectedContentLength() > bound && t.current_.HTTPMethod != "HEAD") {
        s.failure = makeURLError(URLError::DataLengthExceedsMaximum, s.url,
                                 "The declared length " + std::to_string(response->expectedContentLength()) +
                                     " is longer than the request's bound of " + std::to_string(bound) + " bytes.");
        return;
    }
    s.responseDelivered = true;
    if (auto coding = response->valueForHTTPHeaderField("Content-Encoding"))
        s.decoder = ContentDecoder::forContentEncoding(*coding);
    s.bodyHeld = t.settings_.holdBody;
    // A declared length is only a hint (a server may declare gigabytes and
    // send nothing): at most kAccumulateReserve is reserved up front, the rest
    // grows with the bytes that arrive (to the declared length at once when
    // they make up a fair share of it).
    s.declaredLength = uint64_t(std::max<int64_t>(response->expectedContentLength(), 0));
    if (t.settings_.accumulate && response->expectedContentLength() > 0)
        s.accumulated.reserve(size_t(std::min<int64_t>(response->expectedContentLength(), kAccumulateReserve)));
    if (t.client_) t.client_->transferResponse(t.shared_from_this(), response);
}

size_t Engine::onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto& s = *t->state_;
    size_t length = size * count;
    s.lastActivity = SteadyClock::now();
    if (s.phase == Transfer::State::Phase::Done) return length;
    if (s.redirectHop) {
        if (!takesBody(*t, length)) return 0;
        s.redirectBody.insert(s.redirectBody.end(), data, data + length);
        return length;
    }
    if (s.bodyHeld) {
        // libcurl keeps these bytes and hands them over again once resumed.
        s.recvPaused = true;
        s.easyPlain = false;
        return CURL_WRITEFUNC_PAUSE;
    }
    // A hold asked for while this round reads: libcurl keeps the bytes (the
    // hold itself arrives with the round's posts).
    if (t->holdRequested_.load(std::memory_order_relaxed)) {
        s.easyPlain = false;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->settings_.accumulate && t->outstanding_.load() > kHighWater) {
        s.recvPaused = true;
        s.easyPlain = false;
        t->flowPaused_ = true;
        // Delivered bytes may have been consumed meanwhile.
        if (t->outstanding_.load() <= kLowWater)
            t->toEngine([](Engine& e, const std::shared_ptr<Transfer>& self) { e.resumeReceiving(self); });
        return CURL_WRITEFUNC_PAUSE;
    }
    if (s.decoder) {
        // Decoded only here, once the bytes are taken: libcurl hands paused
        // bytes over again.
        Data decoded;
        if (!s.decoder->decode(reinterpret_cast<const unsigned char*>(data), length, decoded)) {
            s.failure = makeURLError(URLError::CannotDecodeRawData, s.url);
            return 0;
        }
        if (!takesBody(*t, decoded.size())) return 0;
        takeBody(*t, decoded.data(), decoded.size());
    } else {
        if (!takesBody(*t, length)) return 0;
        takeBody(*t, reinterpret_cast<const uint8_t*>(data), length);
    }
    return length;
}

void Engine::takeBody(Transfer& t, const uint8_t* data, size_t length) {
    auto& s = *t.state_;
    if (length == 0) return;
    if (t.settings_.accumulate) {
        appendToDeclaredBody(s.accumulated, data, length, s.declaredLength);
        return;
    }
    if (s.pending.empty() && length >= kDeliverChunk) {
        // A piece that would go out alone at once goes from libcurl's buffer:
        // a client that is done with it in the call (a download writing its
        // file) copies nothing.
        t.driver_->deliverInPlace(t, data, length);
        return;
    }
    s.pending.insert(s.pending.end(), data, data + length);
    if (s.pending.size() >= kDeliverChunk) {
        t.driver_->deliverPending(t);
    } else if (!s.pendingListed) {
        s.pendingListed = true;
        t.driver_->withPending_.push_back(&t);
    }
}

size_t Engine::onRead(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto& s = *t->state_;
    if (!s.pump) return 0;
    bool atEnd = false, broken = false;
    size_t n = s.pump->take(data, size * count, &atEnd, &broken);
    if (n) {
        s.lastActivity = SteadyClock::now();
        s.streamTaken += curl_off_t(n);
        return n;
    }
    if (broken) {
        Error underlying = s.pump->error.value_or(Error::make(kTransferErrorDomain, URLError::Unknown,
                                                              "The body stream failed."));
        Error e = makeURLError(URLError::Unknown, s.url);
        e.underlyingError = std::make_shared<Error>(underlying);
        s.failure = e;
        return CURL_READFUNC_ABORT;
    }
    if (atEnd) return 0;
    s.sendPaused = true;
    return CURL_READFUNC_PAUSE;
}

int Engine::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    auto& s = *t->state_;
    // A chunked body counts its framing in `uploaded`; report body bytes only.
    if (s.pump && s.uploadExpected < 0) uploaded = std::min(uploaded, s.streamTaken);
    if (uploaded > s.lastUploaded && !s.redirectHop) {
        s.lastUploaded = uploaded;
        s.lastActivity = SteadyClock::now();
        // Reported at the end of a round once due, or before the transfer's
        // next event, whichever comes first.
        if (!s.sentListed) {
            s.sentListed = true;
            t->driver_->withUnreportedSent_.push_back(t);
        }
    }
    return 0;
}

void Engine::reportSent(Transfer& t) {
    auto& s = *t.state_;
    if (s.lastUploaded <= s.sentReported) return;
    const int64_t delta = int64_t(s.lastUploaded - s.sentReported);
    s.sentReported = s.lastUploaded;
    s.sentReportDue = SteadyClock::now() + kSentReportInterval;
    if (t.client_) t.client_->transferSentBody(t.shared_from_this(), delta, int64_t(s.lastUploaded), s.uploadExpected);
}

static std::vector<Data> peerChain(CURL* easy) {
    std::vector<Data> chain;
    const curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
        return chain;
    SSL* ssl = static_cast<SSL*>(info->internals);
    STACK_OF(X509)* stack = SSL_get_peer_cert_chain(ssl);
    if (!stack) return chain;
    for (int i = 0; i < sk_X509_num(stack); ++i) {
        X509* x = sk_X509_value(stack, i);
        int length = i2d_X509(x, nullptr);
        if (length <= 0) continue;
        Data der(static_cast<size_t>(length));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
        chain.push_back(std::move(der));
    }
    return chain;
}

static bool trustedByDefault(const std::vector<Data>& chain, const std::string& host) {
    auto trust = ServerTrust::createWithDERChain(chain, host);
    return trust && trust->evaluateWithError();
}

int Engine::onPrerequest(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    auto& s = *t->state_;
    if (!equalsIgnoringCase(s.url->scheme().value_or(""), "https")) return CURL_PREREQFUNC_OK;
    auto chain = peerChain(s.easy);
    if (chain.empty()) {
        s.failure = makeURLError(URLError::SecureConnectionFailed, s.url, "The server presented no certificate.");
        return CURL_PREREQFUNC_ABORT;
    }
    std::string host = hostForURL(*s.url);
    std::string key = host + ":" + std::to_string(portForURL(*s.url)) + "|" + Digest::hexString(Digest::sha256(chain[0]));
    if (t->settings_.approvals->contains(key)) return CURL_PREREQFUNC_OK;
    if (t->settings_.askChallenges) {
        s.chain = std::move(chain);
        s.trustKey = key;
        s.challengeRequested = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (trustedByDefault(chain, host)) {
        t->settings_.approvals->add(key);
        return CURL_PREREQFUNC_OK;
    }
    s.failure = makeURLError(URLError::ServerCertificateUntrusted, s.url);
    return CURL_PREREQFUNC_ABORT;
}

void Engine::deliverPending(Transfer& t) {
    auto& s = *t.state_;
    if (s.pending.empty()) return;
    deliverInPlace(t, s.pending.data(), s.pending.size(), &s.pending);
}

void Engine::deliverInPlace(Transfer& t, const uint8_t* data, size_t length, Data* held) {
    if (!t.client_) return;
    reportSent(t);
    t.outstanding_ += int64_t(length);
    const auto self = t.shared_from_this();
    if (t.client_->transferBytes(self, data, length)) {
        // Taken in place: the buffer is filled again, no fresh memory per piece.
        if (held) held->clear();
        return;
    }
    Data chunk;
    if (held) chunk.swap(*held);
    else chunk.assign(data, data + length);
    t.client_->transferData(self, std::move(chunk));
}

Error Engine::errorFor(Transfer& t, CURLcode result) {
    auto& s = *t.state_;
    std::string detail = s.errorBuffer[0] ? std::string(s.errorBuffer) : std::string(curl_easy_strerror(result));
    int64_t code = URLError::Unknown;
    switch (result) {
        case CURLE_UNSUPPORTED_PROTOCOL: code = URLError::UnsupportedURL; break;
        case CURLE_URL_MALFORMAT: code = URLError::BadURL; break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: code = URLError::CannotFindHost; break;
        case CURLE_COULDNT_CONNECT: {
            long osError = 0;
            curl_easy_getinfo(s.easy, CURLINFO_OS_ERRNO, &osError);
            code = (osError == ENETUNREACH || osError == ENETDOWN) ? URLError::NotConnectedToInternet
                                                                    : URLError::CannotConnectToHost;
            break;
        }
        case CURLE_OPERATION_TIMEDOUT: code = URLError::TimedOut; break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE: code = URLError::NetworkConnectionLost; break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP_RETURNED_ERROR: code = URLError::BadServerResponse; break;
        case CURLE_BAD_CONTENT_ENCODING: code = URLError::CannotDecodeRawData; break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_SHUTDOWN_FAILED: code = URLError::SecureConnectionFailed; break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: code = URLError::ServerCertificateUntrusted; break;
        case CURLE_TOO_MANY_REDIRECTS: code = URLError::HTTPTooManyRedirects; break;
        case CURLE_ABORTED_BY_CALLBACK: code = URLError::Cancelled; break;
        case CURLE_FILESIZE_EXCEEDED: code = URLError::DataLengthExceedsMaximum; break;
        default: break;
    }
    return makeURLError(code, s.url, detail);
}

void Engine::hopDone(CURL* easy, CURLcode result) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    auto t = it->second;
    auto& s = *t->state_;
    deactivate(t);
    if (s.phase == Transfer::State::Phase::Done) return;
    if (s.challengeRequested) {
        s.challengeRequested = false;
        return askChallenge(t);
    }
    if (s.failure) return finish(t, s.failure);
    if (result != CURLE_OK) return finish(t, errorFor(*t, result));
    if (!s.headersDone) return finish(t, makeURLError(URLError::BadServerResponse, s.url));
    if (s.redirectHop) return handleRedirect(t);
    finish(t, std::nullopt);
}

void Engine::askChallenge(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    std::string host = hostForURL(*s.url);
    auto trust = ServerTrust::createWithDERChain(s.chain, host);
    if (!trust) return finish(t, makeURLError(URLError::SecureConnectionFailed, s.url, "The certificate does not parse."));
    s.phase = Transfer::State::Phase::Waiting;
    s.awaitingChallenge = true;
    auto space = std::make_shared<const URLProtectionSpace>(host, portForURL(*s.url), kURLProtectionSpaceHTTPS,
                                                            std::nullopt, kURLAuthenticationMethodServerTrust, trust);
    if (t->client_) t->client_->transferChallenge(t, space);
}

void Engine::answerChallenge(const std::shared_ptr<Transfer>& t, TrustAnswer answer) {
    auto& s = *t->state_;
    if (!s.awaitingChallenge || s.phase != Transfer::State::Phase::Waiting) return;
    s.awaitingChallenge = false;
    switch (answer.kind) {
        case TrustAnswer::Kind::Accept: break;
        case TrustAnswer::Kind::Default:
            if (!trustedByDefault(s.chain, hostForURL(*s.url)))
                return finish(t, makeURLError(URLError::ServerCertificateUntrusted, s.url));
            break;
        case TrustAnswer::Kind::Fail: return finish(t, answer.error);
    }
    t->settings_.approvals->add(s.trustKey);
    startHop(t);
}

void Engine::handleRedirect(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    if (++s.redirects > kMaxRedirects) return finish(t, makeURLError(URLError::HTTPTooManyRedirects, s.url));
    URLRequest proposed = t->currentRequest();
    proposed.URL = s.redirectTarget;
    bool toGet = s.status == 303 ? proposed.HTTPMethod != "HEAD"
                                 : (s.status == 301 || s.status == 302) && proposed.HTTPMethod == "POST";
    if (toGet) {
        proposed.HTTPMethod = "GET";
        proposed.setHTTPBody(std::nullopt);
        proposed.setHTTPBodyStream(nullptr);
        proposed.setValue(std::nullopt, "Content-Type");
        proposed.setValue(std::nullopt, "Content-Length");
    }
    if (t->settings_.askRedirects && t->client_) {
        s.phase = Transfer::State::Phase::Waiting;
        s.awaitingRedirect = true;
        t->client_->transferRedirect(t, std::move(proposed), s.hopResponse);
        return;
    }
    followRedirect(t, std::move(proposed));
}

void Engine::answerRedirect(const std::shared_ptr<Transfer>& t, std::optional<URLRequest> request) {
    auto& s = *t->state_;
    if (!s.awaitingRedirect || s.phase != Transfer::State::Phase::Waiting) return;
    s.awaitingRedirect = false;
    if (!request) return refuseRedirect(t);
    followRedirect(t, std::move(*request));
}

void Engine::refuseRedirect(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    s.responseDelivered = true;
    if (t->client_) t->client_->transferResponse(t, s.hopResponse);
    if (t->settings_.accumulate)
        s.accumulated = std::move(s.redirectBody);
    else
        s.pending = std::move(s.redirectBody);
    finish(t, std::nullopt);
}

void Engine::followRedirect(const std::shared_ptr<Transfer>& t, URLRequest request) {
    auto& s = *t->state_;
    const auto& stream = request.HTTPBodyStream();
    if (stream && stream->streamStatus() != StreamStatus::NotOpen) {
        // The stream was sent already: the client provides a fresh one.
        s.phase = Transfer::State::Phase::Waiting;
        s.awaitingBodyStream = true;
        s.pendingRedirect = std::move(request);
        if (t->client_) t->client_->transferNeedBodyStream(t);
        return;
    }
    {
        std::lock_guard lock(t->requestMutex_);
        t->current_ = std::move(request);
    }
    startHop(t);
}

void Engine::answerBodyStream(const std::shared_ptr<Transfer>& t, std::shared_ptr<InputStream> stream) {
    auto& s = *t->state_;
    if (!s.awaitingBodyStream || s.phase != Transfer::State::Phase::Waiting) return;
    s.awaitingBodyStream = false;
    if (!stream) return finish(t, makeURLError(kURLErrorRequestBodyStreamExhausted, s.url));
    URLRequest request = std::move(*s.pendingRedirect);
    s.pendingRedirect.reset();
    request.setHTTPBodyStream(std::move(stream));
    {
        std::lock_guard lock(t->requestMutex_);
        t->current_ = std::move(request);
    }
    startHop(t);
}

void Engine::finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error) {
    auto& s = *t->state_;
    if (s.phase == Transfer::State::Phase::Done) return;
    deactivate(t);
    s.phase = Transfer::State::Phase::Done;
    reportSent(*t);
    if (!error) deliverPending(*t);
    s.pending.clear();
    // A handle whose hop failed or was cut short is reset.
    returnEasy(std::exchange(s.easy, nullptr), s.easyPlain && !error);
    s.easyPlain = false;
    releaseHeaders(s);
    if (s.pump) s.pump->close();
    else if (auto stream = t->current_.HTTPBodyStream(); stream && stream->streamStatus() != StreamStatus::NotOpen)
        stream->close();
    s.pump.reset();
    std::erase(live_, t);
    std::erase(withPending_, t.get());
    std::erase(withUnreportedSent_, t.get());
    s.sentListed = false;
    auto client = std::move(t->client_);
    if (client) client->transferFinished(t, std::move(error), std::move(s.accumulated));
}

void Engine::cancel(const std::shared_ptr<Transfer>& t, Error error) {
    if (t->state_->phase == Transfer::State::Phase::New) {
        live_.push_back(t);
    }
    finish(t, std::move(error));
}

void Engine::applyPause(Transfer& t) {
    auto& s = *t.state_;
    if (s.phase != Transfer::State::Phase::Active || !s.easy) return;
    int mask = s.suspended ? CURLPAUSE_ALL
                           : ((s.recvPaused ? CURLPAUSE_RECV : 0) | (s.sendPaused ? CURLPAUSE_SEND : 0));
    // A handle that was paused is reset before its next use.
    if (mask) s.easyPlain = false;
    curl_easy_pause(s.easy, mask);
}

void Engine::suspend(const std::shared_ptr<Transfer>& t, bool suspended) {
    auto& s = *t->state_;
    if (s.phase == Transfer::State::Phase::Done || s.suspended == suspended) return;
    s.suspended = suspended;
    s.lastActivity = SteadyClock::now();
    applyPause(*t);
}

void Engine::resumeReceiving(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    if (!s.recvPaused) return;
    s.recvPaused = false;
    s.lastActivity = SteadyClock::now();
    applyPause(*t);
}

void Engine::releaseBody(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    if (!s.bodyHeld) return;
    s.bodyHeld = false;
    resumeReceiving(t);
}

void Engine::resumeSending(const std::shared_ptr<Transfer>& t) {
    auto& s = *t->state_;
    if (!s.sendPaused) return;
    s.sendPaused = false;
    s.lastActivity = SteadyClock::now();
    applyPause(*t);
}

void Engine::checkTimeouts() {
    if (live_.empty()) return;
    auto now = SteadyClock::now();
    if (now < nextTimeoutCheck_) return;
    nextTimeoutCheck_ = now + kTimeoutCheck;
    std::shared_ptr<Clock> clock;  // read once a look, and only when a load has a limit
    std::vector<std::pair<std::shared_ptr<Transfer>, Error>> expired;
    for (const auto& t : live_) {
        auto& s = *t->state_;
        if (s.phase == Transfer::State::Phase::Done) continue;
        // The whole load's limit counts whatever the load does: waiting for
        // a slot, for a client's answer, held, or taking bytes as they trickle in.
        if (s.totalLimit > 0) {
            if (!clock) clock = Clock::current();
            if (clock != s.deadlineClock) {
                s.deadlineClock = clock;
                s.deadlineStart = clock->monotonic();
            }
            if (clock->monotonic() - s.deadlineStart > s.totalLimit) {
                expired.emplace_back(t, makeURLError(URLError::TimedOut, s.url,
                                                     stringWithFormat("The load took longer than its limit of %g "
                                                                      "seconds.", s.totalLimit)));
                continue;
            }
        }
        bool moving = s.phase == Transfer::State::Phase::Active || s.phase == Transfer::State::Phase::Queued;
        if (!moving || s.suspended || s.recvPaused || s.sendPaused) continue;
        // Read in place: only this thread changes the request.
        double idle = t->settings_.idleTimeout;
        if (idle <= 0) idle = t->current_.timeoutInterval;
        if (idle > 0 && std::chrono::duration<double>(now - s.lastActivity).count() > idle)
            expired.emplace_back(t, makeURLError(URLError::TimedOut, s.url));
    }
    for (auto& [t, e] : expired) finish(t, std::move(e));
}

// Loads a file URL on a pool worker.
void loadFile(const std::shared_ptr<Transfer>& t) {
    URLRequest request = t->currentRequest();
    const auto& url = request.URL;
    auto path = url->path();
    struct stat st {};
    std::optional<Error> error;
    Data body;
    if (!path || ::stat(path->c_str(), &st) != 0) {
        error = makeURLError(URLError::FileDoesNotExist, url);
    } else if (S_ISDIR(st.st_mode)) {
        error = makeURLError(URLError::FileIsDirectory, url);
    } else if (::access(path->c_str(), R_OK) != 0) {
        error = makeURLError(URLError::NoPermissionsToReadFile, url);
    } else if (auto data = readFile(*path)) {
        body = std::move(*data);
    } else {
        error = makeURLError(URLError::NoPermissionsToReadFile, url);
    }
    auto client = t->takeFileClient();
    if (!client) return;  // cancelled meanwhile
    if (error) return client->transferFinished(t, std::move(error), {});
    std::string extension = url->pathExtension();
    auto mime = preferredMIMETypeForExtension(extension).value_or("application/octet-stream");
    auto response = std::make_shared<const URLResponse>(url, mime, int64_t(body.size()), std::nullopt);
    client->transferResponse(t, response);
    if (t->settings().accumulate) return client->transferFinished(t, std::nullopt, std::move(body));
    if (!body.empty()) client->transferData(t, std::move(body));
    client->transferFinished(t, std::nullopt, {});
}

Transfer::Transfer(URLRequest request, TransferSettings settings, std::shared_ptr<TransferClient> client)
    : original_(request),
      settings_(std::move(settings)),
      current_(std::move(request)),
      client_(std::move(client)),
      state_(std::make_unique<State>()),
      engine_(Engine::shared()),
      driver_(Engine::shared().get()) {}

Transfer::~Transfer() = default;

std::shared_ptr<Transfer> Transfer::create(URLRequest request, TransferSettings settings,
                                           std::shared_ptr<TransferClient> client) {
    if (!settings.approvals) settings.approvals = std::make_shared<TrustApprovals>();
    return std::shared_ptr<Transfer>(new Transfer(std::move(request), std::move(settings), std::move(client)));
}

void Transfer::start() {
    if (started_.exchange(true)) return;
    // Before the start the request is still the original one.
    if (original_.URL && original_.URL->isFileURL()) {
        fileLoad_ = true;
        DispatchQueue::global()->async([self = shared_from_this()] { loadFile(self); });
        return;
    }
    // Started in place when the network thread can be spared the wake-up.
    auto engine = engine_.lock();
    if (!engine) return;
    engine->runOrPost([e = engine.get(), self = shared_from_this()] { e->begin(self); });
}

void Transfer::runHere() {
    if (started_.exchange(true)) return;
    if (original_.URL && original_.URL->isFileURL()) {
        fileLoad_ = true;
        return loadFile(shared_from_this());
    }
    // Nobody else knows the transfer yet: it moves to this thread's engine.
    auto engine = Engine::forThisThread();
    engine_ = engine;
    driver_ = engine.get();
    BlockingScope blocking;
    engine->drive(shared_from_this());
}

void Transfer::cancel(std::optional<Error> error) {
    Error e = error ? std::move(*error) : makeURLError(URLError::Cancelled, original_.URL);
    if (fileLoad_) {
        if (auto client = takeFileClient()) client->transferFinished(shared_from_this(), std::move(e), {});
        return;
    }
    toEngine([e = std::move(e)](Engine& engine, const std::shared_ptr<Transfer>& self) mutable {
        engine.cancel(self, std::move(e));
    });
}

void Transfer::suspend() {
    holdRequested_ = true;
    toEngine([](Engine& e, const std::shared_ptr<Transfer>& self) { e.suspend(self, true); });
}

void Transfer::resume() {
    holdRequested_ = false;
    toEngine([](Engine& e, const std::shared_ptr<Transfer>& self) { e.suspend(self, false); });
}

void Transfer::answerChallenge(TrustAnswer answer) {
    toEngine([answer = std::move(answer)](Engine& e, const std::shared_ptr<Transfer>& self) mutable {
        e.answerChallenge(self, std::move(answer));
    });
}

void Transfer::answerRedirect(std::optional<URLRequest> request) {
    toEngine([request = std::move(request)](Engine& e, const std::shared_ptr<Transfer>& self) mutable {
        e.answerRedirect(self, std::move(request));
    });
}

void Transfer::answerBodyStream(std::shared_ptr<InputStream> stream) {
    toEngine([stream = std::move(stream)](Engine& e, const std::shared_ptr<Transfer>& self) mutable {
        e.answerBodyStream(self, std::move(stream));
    });
}

void Transfer::consumed(size_t bytes) {
    int64_t left = outstanding_ -= int64_t(bytes);
    if (left <= kLowWater && flowPaused_.exchange(false))
        toEngine([](Engine& e, const std::shared_ptr<Transfer>& self) { e.resumeReceiving(self); });
}

void Transfer::releaseBody() {
    if (fileLoad_) return;
    toEngine([](Engine& e, const std::shared_ptr<Transfer>& self) { e.releaseBody(self); });
}

std::shared_ptr<TransferClient> Transfer::takeFileClient() {
    std::lock_guard lock(requestMutex_);
    if (fileDone_) return nullptr;
    fileDone_ = true;
    return std::move(client_);
}

URLRequest Transfer::currentRequest() const {
    std::lock_guard lock(requestMutex_);
    return current_;
}

void OrderedDelivery::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
        if (scheduled_) return;
        scheduled_ = true;
    }
    queue_->addOperationWithBlock([self = shared_from_this()] { self->drain(); });
}

void OrderedDelivery::drain() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(items_);
    }
    for (auto& work : batch) {
        work();
        work = nullptr;  // what the call held goes before the next one runs
    }
    batch.clear();
    {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            // The emptied batch takes the place of the list: the next post
            // finds room without an allocation.
            items_.swap(batch);
            scheduled_ = false;
            return;
        }
    }
    // Posted meanwhile: in an operation of its own, after what the queue got since.
    queue_->addOperationWithBlock([self = shared_from_this()] { self->drain(); });
}

}  // namespace platform::detail
