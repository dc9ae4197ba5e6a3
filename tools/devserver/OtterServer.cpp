/*
 * Answers the HTTP and HTTPS requests of the mock platform and keeps what arrived for the caller
 * to inspect. Each request passes through handle(), which first logs it with record() and then
 * lets route() pick the reply: the exact-path table, the preview and uploaded files, then the
 * cloud, sign-in and open-API objects, and at last a 404. Handlers run on the listeners' threads
 * while the caller changes replies and reads logs, so both sides meet at one mutex in Impl.
 * start() must succeed before requests come in, and an object whose listeners have started cannot
 * be started again.
 */
#include "tools/devserver/OtterServer.h"

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/core/Text.h"
#include "platform/graphics/Image.h"
#include "tools/devserver/CumuloServer.h"
#include "tools/devserver/Listening.h"
#include "tools/devserver/OtterAuthPages.h"
#include "tools/devserver/OtterOpenApiRoutes.h"
#include "tools/devserver/OtterPages.h"
#include "tools/devserver/Query.h"

namespace devserver {

namespace {

// Adjacent raw literals that join into one JSON text. policy() and policyReplyBody() both fall
// back to it, so the getter reports what a client would receive.
constexpr std::string_view kDefaultPolicyReply =
    R"({"ret":0,"Common_ta_enable":1,"Common_frequency":24,"Common_SSO":1,)"
    R"("Common_SSO_OtterzoneVersion":"3.5.0","Common_SSO_OtterZoneSchema":"motter"})";
constexpr std::string_view kDefaultShareUploadReply = R"({"retcode":0,"msg":"ok"})";
constexpr std::string_view kReportReply = R"({"ret":0})";

using Reply = HTTPReply;

// A preview image as it goes out: encoded bytes with the content type to announce for them.
struct PreviewFile {
    std::string contentType;
    std::string bytes;
};

// A card of colour ramps with a dark frame, so that scaling and cropping show.
std::vector<uint8_t> rampPixels(int width, int height) {
    // Four bytes per pixel, in the order red, green, blue, alpha. The factors are widened to
    // size_t before multiplying, so the product isn't computed in int.
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
            // The frame is 4 pixels wide on each side: at width 100 it covers x from 0 to 3 and
            // from 96 to 99.
            const bool frame = x < 4 || y < 4 || x >= width - 4 || y >= height - 4;
            // Red grows from left to right and green from top to bottom. At width 100, x = 50
            // gives 50 * 255 / 99 = 128. The max() keeps the divisor at 1 or more when a side is a
            // single pixel.
            p[0] = frame ? 20 : uint8_t(x * 255 / std::max(1, width - 1));
            p[1] = frame ? 20 : uint8_t(y * 255 / std::max(1, height - 1));
            p[2] = frame ? 20 : 160;
            p[3] = 255;
        }
    }
    return rgba;
}

// Pixels that do not compress: a PNG of them is about 3 bytes per pixel.
std::vector<uint8_t> noisePixels(int width, int height) {
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    // A fixed start value makes the noise the same in every run. It must not be zero, because the
    // shifts and XORs below would then yield zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // One step of the generator supplies one pixel: its three lowest bytes become the colours,
        // and alpha stays opaque.
        rgba[i] = uint8_t(state);
        rgba[i + 1] = uint8_t(state >> 8);
        rgba[i + 2] = uint8_t(state >> 16);
        rgba[i + 3] = 255;
    }
    return rgba;
}

// The preview images, made once. Never destroyed: the server's threads may
// serve them while the process exits.
const std::map<std::string, PreviewFile, std::less<>>& previewFiles() {
    // The initialiser runs once even when several threads arrive together, as the language
    // guarantees for a local static; later calls only read the map. The std::less<> comparison
    // lets route() look up a string_view without building a string.
    static const auto& files = *new std::map<std::string, PreviewFile, std::less<>>([] {
        std::map<std::string, PreviewFile, std::less<>> made;
        auto add = [&](const std::string& name, int width, int height, std::vector<uint8_t> pixels) {
            auto image = platform::Image::create(width, height, std::move(pixels), 1, platform::ImageOrientation::Up,
                                                 false);
            // The extension in the name chooses both the encoder and the content type, so the two
            // always agree.
            const bool png = name.ends_with(".png");
            auto data = png ? platform::PNGRepresentation(image) : platform::JPEGRepresentation(image, 0.9);
            // An image that can't be encoded is left out, so it is missing from
            // previewImageNames() too.
            if (!data) return;
            made.emplace(name, PreviewFile{png ? "image/png" : "image/jpeg", platform::stringFromData(*data)});
        };
        for (const auto& [width, height] : {std::pair{100, 100}, {140, 140}, {280, 100}, {300, 600}, {560, 280}}) {
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            add(size + ".png", width, height, rampPixels(width, height));
            add(size + ".jpg", width, height, rampPixels(width, height));
        }
        // At about 3 bytes per pixel, 800 * 800 pixels come to some 1,920,000 bytes, well above 1
        // MiB (1,048,576).
        add("large.png", 800, 800, noisePixels(800, 800));
        // Bypasses add(), since there are no pixels to encode: the point is a body that
        // contradicts its content type.
        made.emplace("not-an-image.png", PreviewFile{"image/png", "this is not an image\n"});
        return made;
    }());
    return files;
}

}  // namespace

// The server's state and its request handlers. Handlers take the mutex themselves, and std::mutex
// isn't recursive, so code that holds it must not call a function that locks it again;
// limitReply() is the helper meant to run under a lock already held.
struct OtterServer::Impl {
    // Set by the constructor and only read afterwards, by start(), so it needs no lock.
    Options options;

    // Mutable so that the const getters can lock it too.
    mutable std::mutex mutex;  // guards everything below
    std::string error;
    std::optional<std::string> policyBody;
    // Consulted only while limitBody is empty; nullopt drops "subcode" from the reply.
    std::optional<int> limitSubcode = 1;
    std::optional<std::string> limitBody;
    std::optional<std::string> shareUploadBody;
    std::optional<std::string> previewUploadBody;
    std::map<std::string, std::string> onlineStatus;
    std::optional<std::string> onlineBody;
    ShareScript script;
    std::vector<Request> log;
    std::vector<Report> reports;
    std::vector<Upload> uploads;
    // The upload numbered n sits at index n - 1. clear() leaves this list alone, so numbers go on
    // counting and URLs already handed out keep working.
    std::vector<std::string> previewUploads;  // every preview upload's file, kept for /otter/uploaded/
    std::vector<OnlineQuery> onlineQueries;
    OtterOpenApiRoutes openApi;  // locks on its own
    OtterAuthPages signIn;       // locks on its own
    CumuloServer cumulo;         // locks on its own
    // Last: destroyed first, so that its threads end before the rest goes.
    HTTPListeners listeners;

    using Handler = Reply (Impl::*)(const httplib::Request&, const Request&);
    // One fixed endpoint. The shared handler signature gives each one the raw request, for its
    // body, and the logged form with its decoded path and query.
    struct Route {
        std::string_view method;
        std::string_view path;
        Handler handler;
    };

    // Method and path must both match exactly. A POST to a path listed as GET therefore finds
    // nothing here and goes on to the later steps of route().
    static const std::vector<Route>& routes() {
        // Never destroyed: the server's threads read it.
        static const auto& table = *new std::vector<Route>{
            {"GET", kOtterPolicyPath, &Impl::policy},
            {"GET", kOtterLimitPath, &Impl::limit},
            {"GET", kOtterNumericReportPath, &Impl::numericReport},
            {"POST", kOtterStatisticsReportPath, &Impl::statisticsReport},
            {"GET", kOtterCheckReportPath, &Impl::checkReport},
            {"POST", kOtterShareImageUploadPath, &Impl::shareImageUpload},
            {"POST", kOtterPreviewUploadPath, &Impl::previewUpload},
            {"GET", kOtterOnlineStatusPath, &Impl::online},
            {"GET", kOtterFavoriteErrorPath, &Impl::favoriteError},
            {"GET", kOtterShareErrorPath, &Impl::shareError},
            {"GET", kOtterFriendSharePagePath, &Impl::friendPage},
            {"GET", kOtterZoneSharePagePath, &Impl::zonePage},
            {"GET", kOtterFriendBrowserPagePath, &Impl::friendBrowserPage},
            {"GET", kOtterZoneBrowserPagePath, &Impl::zoneBrowserPage},
        };
        return table;
    }

    // Logs a request before it is answered, so that a client that has its reply can count on
    // finding the request in the log, 404s included. The handlers get a copy of the entry and can
    // read it without the lock, even if clear() empties the log meanwhile.
    Request record(const httplib::Request& req, bool https) {
        Request entry;
        entry.https = https;
        entry.method = req.method;
        // The step that provides the path, query and queryValues that route() and the handlers
        // rely on.
        setTarget(entry, req.target);
        for (const char* name : {"Host", "User-Agent", "Content-Type", "Content-Length", "Cookie"}) {
            if (req.has_header(name)) entry.headers[name] = req.get_header_value(name);
        }
        // Must follow the loop, so that this value replaces whatever was stored as Content-Type.
        // readForm() takes a form's type from the same header.
        if (req.has_header(kFormContentTypeHeader)) {
            entry.headers["Content-Type"] = req.get_header_value(kFormContentTypeHeader);
        }
        entry.bodySize = req.body.size();
        // The entry is filled in before locking; the mutex is held just for the append and the
        // copy returned.
        std::lock_guard lock(mutex);
        log.push_back(entry);
        return entry;
    }

    // --- Configuration -------------------------------------------------------------

    Reply policy(const httplib::Request&, const Request&) {
        std::lock_guard lock(mutex);
        return Reply{200, kJSONContentType, policyBody.value_or(std::string(kDefaultPolicyReply))};
    }

    // The caller must hold the mutex. A whole scripted body wins over the subcode; without either
    // the reply is {"ret":0}, and with subcode 1 it is {"ret":0,"subcode":1}.
    std::string limitReply() const {
        if (limitBody) return *limitBody;
        if (!limitSubcode) return R"({"ret":0})";
        return R"({"ret":0,"subcode":)" + std::to_string(*limitSubcode) + "}";
    }

    Reply limit(const httplib::Request&, const Request&) {
        std::lock_guard lock(mutex);
        return Reply{200, kJSONContentType, limitReply()};
    }

    // --- Reports -------------------------------------------------------------------------

    Reply report(ReportKind kind, const Request& request) {
        // Common to the three report endpoints; only the kind differs. A check report carries a
        // second query string inside its "data" value: data=a%3D1%26b%3D2 has already been decoded
        // to a=1&b=2, and parsing that again gives the record a → 1, b → 2.
        Report entry{kind, request.method, request.queryValues, {}};
        if (kind == ReportKind::Check) entry.record = parseQuery(valueOf(request.queryValues, "data"), true);
        std::lock_guard lock(mutex);
        reports.push_back(std::move(entry));
        return Reply{200, kJSONContentType, std::string(kReportReply)};
    }
    Reply numericReport(const httplib::Request&, const Request& r) { return report(ReportKind::Numeric, r); }
    Reply statisticsReport(const httplib::Request&, const Request& r) { return report(ReportKind::Statistics, r); }
    Reply checkReport(const httplib::Request&, const Request& r) { return report(ReportKind::Check, r); }

    // --- Uploads ---------------------------------------------------------------------------

    // The form as received, kept; nullopt with a 400 reply when it doesn't read.
    std::optional<Upload> readForm(UploadKind kind, const httplib::Request& req, Reply& refusal) {
        // Runs without the lock, as parsing touches only the request and local data. The caller
        // looks at refusal only when the result is nullopt.
        Upload upload;
        upload.kind = kind;
        upload.contentType = req.get_header_value(kFormContentTypeHeader);
        upload.body = req.body;
        std::string reason;
        auto parts = parseMultipartForm(upload.contentType, upload.body, &reason);
        if (!parts) {
            // A form that doesn't parse never reaches the upload lists, though record() has logged
            // the request.
            refusal = Reply{400, kTextContentType, "bad form: " + reason};
            return std::nullopt;
        }
        upload.parts = std::move(*parts);
        for (const FormPart& part : upload.parts) {
            if (!part.filename) {
                // emplace() leaves an existing entry as it is, so the first of several text parts
                // with one name stays.
                upload.fields.emplace(part.name, part.content);
            } else if (!upload.fileName) {
                // Reached for the first part that has a file name, even an empty one, since the
                // optional is then set. Later files are found only in parts.
                upload.fileField = part.name;
                upload.fileName = part.filename;
                upload.fileContentType = part.contentType;
                upload.file = part.content;
            }
        }
        return upload;
    }

    Reply shareImageUpload(const httplib::Request& req, const Request&) {
        Reply refusal;
        std::optional<Upload> upload = readForm(UploadKind::ShareImage, req, refusal);
        if (!upload) return refusal;
        std::lock_guard lock(mutex);
        // Kept before the reply is chosen, so an upload is listed even when a scripted body
        // reports an error to the client.
        uploads.push_back(std::move(*upload));
        return Reply{200, kJSONContentType, shareUploadBody.value_or(std::string(kDefaultShareUploadReply))};
    }

    Reply previewUpload(const httplib::Request& req, const Request& request) {
        Reply refusal;
        std::optional<Upload> upload = readForm(UploadKind::Preview, req, refusal);
        if (!upload) return refusal;
        std::lock_guard lock(mutex);
        // Copies the file before the next statement moves the upload away. A form without a file
        // part stores empty bytes and still uses up a number, which also holds when a scripted
        // body is the answer.
        previewUploads.push_back(upload->file);
        uploads.push_back(std::move(*upload));
        if (previewUploadBody) return Reply{200, kJSONContentType, *previewUploadBody};
        // The size after the append is this upload's number, counted from 1: the first file is
        // /otter/uploaded/1.jpg. Reading it under the same lock keeps a parallel upload from
        // taking the same number.
        const std::string path = std::string(kOtterUploadedPrefix) + std::to_string(previewUploads.size()) + ".jpg";
        // The URL keeps the scheme the upload came in on, so a client on HTTPS is sent back to the
        // HTTPS listener.
        return Reply{200, kJSONContentType,
                     R"({"ret":0,"result":{"url":")" + listeners.url(request.https, path) + R"("}})"};
    }

    Reply uploadedFile(std::string_view name) {
        std::lock_guard lock(mutex);
        // Compares names as text instead of parsing a number, so "0.jpg", "01.jpg" or an enormous
        // number simply match nothing and end in a 404. The content type is image/jpeg whatever
        // was uploaded.
        for (size_t n = 1; n <= previewUploads.size(); ++n) {
            if (name == std::to_string(n) + ".jpg") return Reply{200, "image/jpeg", previewUploads[n - 1]};
        }
        return notFoundReply();
    }

    // --- Online status -----------------------------------------------------------------

    // "Type=1&123:456:": the numbers are the items without "=".
    Reply online(const httplib::Request&, const Request& request) {
        OnlineQuery query;
        // Works on the query as sent and decodes each number only after splitting, so an escaped
        // "&", ":" or "=" inside a number doesn't act as a separator. From "Type=1&123:456:" the
        // first item is skipped and the second gives 123 and 456; the empty piece after the last
        // colon is dropped.
        for (const std::string& item : platform::split(request.query, "&")) {
            if (item.find('=') != std::string::npos) continue;
            for (const std::string& number : platform::split(item, ":")) {
                if (!number.empty()) query.numbers.push_back(platform::validUTF8(decodePercent(number)));
            }
        }
        std::lock_guard lock(mutex);
        if (onlineBody) {
            // The scripted body replaces the whole reply, but the numbers asked for are still
            // recorded.
            query.reply = *onlineBody;
        } else {
            for (const std::string& number : query.numbers) {
                // One part per number, in the order asked and with repeats kept. If 123 was set to
                // "1" and 456 never set, the reply is "st_online=1;st_online=0;"; with no numbers
                // it is empty.
                auto found = onlineStatus.find(number);
                query.reply += std::string(kOtterOnlinePartPrefix) +
                               (found == onlineStatus.end() ? std::string("0") : found->second) + ";";
            }
        }
        onlineQueries.push_back(query);
        return Reply{200, kTextContentType, query.reply};
    }

    // --- Pages -----------------------------------------------------------------------------

    Reply favoriteError(const httplib::Request&, const Request&) {
        return Reply{200, kHTMLContentType, otterpages::favoriteErrorPage()};
    }
    Reply shareError(const httplib::Request&, const Request&) {
        return Reply{200, kHTMLContentType, otterpages::shareErrorPage()};
    }

    Reply sharePage(otterpages::SharePage page, const Request& request) {
        // Takes a snapshot of the script and lets go of the lock before the page is built, so one
        // page never mixes two scripts.
        ShareScript current;
        {
            std::lock_guard lock(mutex);
            current = script;
        }
        // The fallback is the plain listener's address, also for a page fetched over HTTPS.
        const std::string callbackHost =
            current.callbackHost.empty() ? listeners.hostPort() : current.callbackHost;
        return Reply{200, kHTMLContentType, otterpages::sharePage(page, request.queryValues, current, callbackHost)};
    }
    Reply friendPage(const httplib::Request&, const Request& r) { return sharePage(otterpages::SharePage::Friend, r); }
    Reply zonePage(const httplib::Request&, const Request& r) { return sharePage(otterpages::SharePage::OtterZone, r); }
    Reply friendBrowserPage(const httplib::Request&, const Request& r) {
        return sharePage(otterpages::SharePage::BrowserFriend, r);
    }
    Reply zoneBrowserPage(const httplib::Request&, const Request& r) {
        return sharePage(otterpages::SharePage::BrowserOtterZone, r);
    }

    // The first step that answers wins, so the order decides between overlapping paths. The open
    // API comes last among them, after the fixed paths and prefixes have had their turn.
    Reply route(const httplib::Request& req, const Request& request) {
        for (const Route& r : routes()) {
            if (r.method == request.method && r.path == request.path) return (this->*r.handler)(req, request);
        }
        if (request.method == "GET" && request.path.starts_with(kOtterPreviewPrefix)) {
            const auto& files = previewFiles();
            // An unknown preview name isn't refused here but falls through to the steps below,
            // unlike an unknown uploaded file, which gets its 404 at once.
            auto found = files.find(std::string_view(request.path).substr(kOtterPreviewPrefix.size()));
            if (found != files.end()) return Reply{200, found->second.contentType, found->second.bytes};
        }
        if (request.method == "GET" && request.path.starts_with(kOtterUploadedPrefix)) {
            return uploadedFile(std::string_view(request.path).substr(kOtterUploadedPrefix.size()));
        }
        if (auto reply = cumulo.route(req)) return Reply{reply->status, reply->contentType, std::move(reply->body)};
        // Gets the host and port of the listener the request came through. This reply is sent with
        // status 200, whereas the cloud and open-API replies bring their own.
        if (auto reply = signIn.answer(request.method, request.path, request.queryValues,
                                       listeners.hostPort(request.https))) {
            return Reply{200, reply->contentType, std::move(reply->body)};
        }
        if (auto reply = openApi.answer(request.https, request.method, request.path, request.queryValues,
                                        request.headers, req.body)) {
            return Reply{reply->status, reply->contentType, std::move(reply->body)};
        }
        return notFoundReply();
    }

    // Entry point for both listeners, on their threads. Logging comes first because route() works
    // on the logged form of the request.
    void handle(const httplib::Request& req, httplib::Response& res, bool https) {
        const Request request = record(req, https);
        sendReply(res, route(req, request));
    }
};

OtterServer::OtterServer(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

OtterServer::~OtterServer() { stop(); }

// Returns false with the reason kept for error(). The steps run from those that need no listener
// to the one that opens the ports, so an unusable certificate is reported before any port is
// bound.
bool OtterServer::start(const std::string& host, int port, int httpsPort) {
    Impl& s = *impl_;
    // Takes the mutex itself, so it must be called without it.
    auto fail = [&](const std::string& reason) {
        std::lock_guard lock(s.mutex);
        s.error = reason;
        return false;
    };
    if (s.listeners.started()) return fail("the server already ran");
    std::string reason;
    if (!s.listeners.makeTLS(s.options.certificatePEM, s.options.keyPEM, reason)) return fail(reason);
    previewFiles();  // made now, not on the first request
    // Comes before listen(), so that the cloud server is up by the time the first request can
    // reach route().
    if (!s.cumulo.start(host, &reason)) return fail(reason);
    // Holds a reference to Impl, which lives on the heap and stays in place; the listeners are its
    // last member and go first, before the state the handler uses.
    auto handler = [&s](const httplib::Request& req, httplib::Response& res, bool https) { s.handle(req, res, https); };
    if (!s.listeners.listen(host, port, httpsPort, handler, reason)) {
        stop();
        return fail(reason);
    }
    std::lock_guard lock(s.mutex);
    // Removes the reason left by an earlier failed attempt.
    s.error.clear();
    return true;
}

void OtterServer::stop() {
    Impl& s = *impl_;
    // The listeners end first, so no handler is still using the cloud server when it stops. The
    // return value of end() decides whether there is anything to stop.
    if (s.listeners.end()) s.cumulo.stop();
}

std::string OtterServer::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

// These getters don't take the mutex: the listeners lie outside what it guards.
int OtterServer::port() const { return impl_->listeners.port(); }
int OtterServer::httpsPort() const { return impl_->listeners.httpsPort(); }
std::string OtterServer::hostPort() const { return impl_->listeners.hostPort(); }
std::string OtterServer::httpsHostPort() const { return impl_->listeners.hostPort(true); }
std::string OtterServer::url(std::string_view pathAndQuery) const { return impl_->listeners.url(false, pathAndQuery); }
std::string OtterServer::httpsURL(std::string_view pathAndQuery) const { return impl_->listeners.url(true, pathAndQuery); }

// Applies from the next policy reply on; one already built keeps its own copy of the text.
void OtterServer::setPolicyReplyBody(std::optional<std::string> body) {
    std::lock_guard lock(impl_->mutex);
    impl_->policyBody = std::move(body);
}

std::string OtterServer::policyReplyBody() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->policyBody.value_or(std::string(kDefaultPolicyReply));
}

// Shows no effect while a whole limit body is set, as that takes precedence in limitReply().
void OtterServer::setLimitSubcode(std::optional<int> subcode) {
    std::lock_guard lock(impl_->mutex);
    impl_->limitSubcode = subcode;
}

void OtterServer::setLimitReplyBody(std::optional<std::string> body) {
    std::lock_guard lock(impl_->mutex);
    impl_->limitBody = std::move(body);
}

// Uses the helper that also serves the endpoint, so a caller sees the text a client would get.
std::string OtterServer::limitReplyBody() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->limitReply();
}

void OtterServer::setShareUploadReplyBody(std::optional<std::string> body) {
    std::lock_guard lock(impl_->mutex);
    impl_->shareUploadBody = std::move(body);
}

void OtterServer::setPreviewUploadReplyBody(std::optional<std::string> body) {
    std::lock_guard lock(impl_->mutex);
    impl_->previewUploadBody = std::move(body);
}

// An empty status is not the same as nullopt: it is stored and sent as "st_online=;", while
// nullopt removes the entry and the number answers "0" again.
void OtterServer::setOnlineStatus(const std::string& number, std::optional<std::string> status) {
    std::lock_guard lock(impl_->mutex);
    if (status) {
        impl_->onlineStatus[number] = std::move(*status);
    } else {
        impl_->onlineStatus.erase(number);
    }
}

void OtterServer::setOnlineReplyBody(std::optional<std::string> body) {
    std::lock_guard lock(impl_->mutex);
    impl_->onlineBody = std::move(body);
}

// Returns a copy; edits to it have no effect until it is passed to setShareScript().
OtterServer::ShareScript OtterServer::shareScript() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->script;
}

// A page already served keeps the settings written into its script; only pages asked for later see
// the change.
void OtterServer::setShareScript(ShareScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

// A copy made under the lock, so the caller can go through it while new requests are being logged.
std::vector<OtterServer::Request> OtterServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Counts both listeners, any method and unanswered paths alike. The query plays no part: a request
// for /getonline?Type=1&123: counts for "/getonline".
size_t OtterServer::hitCount(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    const auto& log = impl_->log;
    return size_t(std::count_if(log.begin(), log.end(), [&](const Request& r) { return r.path == path; }));
}

std::vector<OtterServer::Report> OtterServer::reports() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->reports;
}

std::vector<OtterServer::Upload> OtterServer::uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->uploads;
}

std::vector<OtterServer::OnlineQuery> OtterServer::onlineQueries() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->onlineQueries;
}

// Only the records go. Scripted replies, online statuses, the share script and the stored preview
// files stay, as do the records that the open-API, sign-in and cloud objects keep themselves.
void OtterServer::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    impl_->reports.clear();
    impl_->uploads.clear();
    impl_->onlineQueries.clear();
}

// A reference to a member, valid as long as this server exists. It is handed out without the mutex
// because the object does its own locking; the same goes for the two getters below.
OtterOpenApiRoutes& OtterServer::openApi() { return impl_->openApi; }

OtterAuthPages& OtterServer::signIn() { return impl_->signIn; }

CumuloServer& OtterServer::cumulo() { return impl_->cumulo; }

// The names come in the map's text order, so "100x100.jpg" stands before "100x100.png" and
// "not-an-image.png" is last. Works without a running server, in which case the first call makes
// the images.
std::vector<std::string> OtterServer::previewImageNames() {
    std::vector<std::string> names;
    for (const auto& [name, file] : previewFiles()) names.push_back(name);
    return names;
}

}  // namespace devserver
