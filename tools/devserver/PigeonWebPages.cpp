/*
 * Serves scripted sign-in pages over HTTPS and logs the requests that reach them. start() builds
 * the TLS server, binds it and runs its accepting loop on a thread; from then on Impl::handle()
 * splits each target, logs it, copies the current script and hands both to one of two static page
 * builders, which use nothing but their arguments. The log, the script and the error text are
 * shared with the caller's threads under one mutex. An object serves a single run: after stop() a
 * further start() is refused, and the destructor stops a server still running.
 */
#include "tools/devserver/PigeonWebPages.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/Text.h"
#include "tools/devserver/Listening.h"
#include "tools/devserver/Pages.h"
#include "tools/devserver/Query.h"

namespace devserver {

namespace {

constexpr std::string_view kMobileCheck = "/connect/mobilecheck";
constexpr std::string_view kSmsAuthorize = "/connect/smsauthorize";

// A query argument: everything but ASCII letters, digits and "-._~" escaped.
std::string queryArgument(std::string_view s) {
    // Never destroyed: the server's threads may use it while the process exits.
    static const auto& unreserved = *new platform::CharacterSet(platform::CharacterSet::fromRanges(
        {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'-', '-'}, {'.', '.'}, {'_', '_'}, {'~', '~'}}));
    // Escaping '&', '=', '#' and '%' keeps a value inside its own argument: "a&b" becomes "a%26b".
    return platform::percentEncode(s, unreserved);
}

// Leaves <body> open, so each caller has to append the closing tags itself.
std::string pageHead(std::string_view title) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width\"><title>" +
           pages::htmlText(title) + "</title></head>\n<body>\n";
}

}  // namespace

// --- The pages ---------------------------------------------------------------------

std::string PigeonWebPages::mobileCheckPage(const std::map<std::string, std::string>& query, const Script& script) {
    const std::string appid = valueOf(query, "appid");
    std::string page = pageHead("鸽信登录");
    // valueOf() gives "" for an absent name too, so a missing appid and an empty one get the same
    // page.
    if (appid.empty()) return page + "<p>appid missing</p>\n</body></html>\n";
    const std::string next = appid + "://wapoauth?mobile=" + queryArgument(script.mobile) +
                             "&ticket=" + queryArgument(script.ticket) + (script.hideCancel ? "#hide" : "");
    page += "<form><input id=\"mobile\" type=\"tel\" value=\"" + pages::htmlText(script.mobile) + "\"></form>\n";
    // Script text is not entity-decoded by browsers, so the address is written as a JavaScript
    // literal here, while the form field above takes htmlText().
    page += "<script>\nlocation.href = " + pages::jsString(next) + ";\n</script>\n</body></html>\n";
    return page;
}

std::string PigeonWebPages::smsAuthorizePage(const std::map<std::string, std::string>& query, const Script& script) {
    const std::string redirect = valueOf(query, "redirect_uri");
    std::string page = pageHead("鸽信登录");
    if (redirect.empty()) return page + "<p>redirect_uri missing</p>\n</body></html>\n";
    // Presence decides, not the value: a request with "state=" is answered with an empty
    // "&state=", one without the name gets no state at all.
    const bool hasState = query.count("state") != 0;
    auto answer = [&](const std::string& code) {
        std::string url = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                          "code=" + queryArgument(code);
        // The map holds the state decoded, so it is escaped exactly once here: "a%20b" was stored
        // as "a b" and leaves as "a%20b", while a '+' stays '+' in the map and leaves as "%2B".
        if (hasState) url += "&state=" + queryArgument(valueOf(query, "state"));
        return url;
    };
    page += "<p>scope: " + pages::htmlText(valueOf(query, "scope")) + "</p>\n";
    page += "<script>\nfunction authorize() { location.href = " + pages::jsString(answer(script.code)) + "; }\n";
    page += "function deny() { location.href = " + pages::jsString(answer("authdeny")) + "; }\n";
    // Both functions are defined in either mode; only this call makes the page answer as it loads.
    if (!script.waitForUser) page += "authorize();\n";
    page += "</script>\n</body></html>\n";
    return page;
}

// --- The server ----------------------------------------------------------------------

struct PigeonWebPages::Impl {
    std::string certificatePEM;
    std::string keyPEM;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    std::string host;
    int port = 0;
    // Set once the port is bound and never cleared, which is what makes a second start() fail even
    // after stop().
    bool started = false;
    bool stopped = false;

    mutable std::mutex mutex;  // guards everything below
    std::string error;
    std::vector<Request> log;
    Script script;

    // Runs on the server's threads. The path is compared as sent, without decoding, so an escaped
    // spelling of a known path is logged and answered 404.
    void handle(const httplib::Request& req, httplib::Response& res) {
        Request entry;
        const size_t question = req.target.find('?');
        entry.path = req.target.substr(0, question);
        if (question != std::string::npos) {
            entry.query = req.target.substr(question + 1);
            // false keeps the decoded bytes as they are, without replacing those that are not
            // UTF-8.
            entry.queryValues = parseQuery(entry.query, false);
        }
        // Logging and copying the script share one lock, and the page is built from the copy. A
        // setScript() during the answer therefore cannot mix two scripts in one page, and the
        // request is in the log before its response goes out.
        Script current;
        {
            std::lock_guard lock(mutex);
            log.push_back(entry);
            current = script;
        }
        res.set_header("Cache-Control", "no-store");
        if (entry.path == kMobileCheck) {
            res.set_content(mobileCheckPage(entry.queryValues, current), "text/html; charset=utf-8");
        } else if (entry.path == kSmsAuthorize) {
            res.set_content(smsAuthorizePage(entry.queryValues, current), "text/html; charset=utf-8");
        } else {
            res.status = 404;
            res.set_content(pageHead("Not Found") + "<p>Not Found</p>\n</body></html>\n", "text/html; charset=utf-8");
        }
    }
};

// Only stores the texts; a bad certificate or key shows up in start().
PigeonWebPages::PigeonWebPages(std::string certificatePEM, std::string keyPEM) : impl_(std::make_unique<Impl>()) {
    impl_->certificatePEM = std::move(certificatePEM);
    impl_->keyPEM = std::move(keyPEM);
}

// The handler refers to *impl_, so the server has to be stopped and its thread joined before the
// members are destroyed.
PigeonWebPages::~PigeonWebPages() { stop(); }

bool PigeonWebPages::start(const std::string& host, int port) {
    Impl& s = *impl_;
    // Takes the mutex itself, so it must not be called with the mutex held.
    auto fail = [&](const std::string& reason) {
        std::lock_guard lock(s.mutex);
        s.error = reason;
        return false;
    };
    // A start() that failed before binding leaves started false, so it may be tried again, for
    // instance with another port.
    if (s.started) return fail("the server already ran");
    std::string reason;
    s.server = makeTLSServer(s.certificatePEM, s.keyPEM, reason);
    if (!s.server) return fail(reason);

    prepareServer(*s.server);
    s.server->Get(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });

    s.host = host;
    std::string bindError;
    s.port = bindServer(*s.server, host, port, &bindError);
    if (s.port <= 0) return fail(bindError);
    // Has to precede the accepting loop: stop() returns at once while started is false, and the
    // failure path below relies on it to shut the bound server down.
    s.started = true;
    if (!runAcceptingLoop(*s.server, s.thread, s.listenEnded)) {
        stop();
        return fail("the server did not start");
    }
    std::lock_guard lock(s.mutex);
    s.error.clear();
    return true;
}

void PigeonWebPages::stop() {
    Impl& s = *impl_;
    if (!s.started || s.stopped) return;
    s.server->stop();
    // The join comes before stopped is set, and a second call returns early above.
    if (s.thread.joinable()) s.thread.join();
    s.stopped = true;
}

std::string PigeonWebPages::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

// 0 before start(); after a successful start() the port actually bound, which stays readable after
// stop().
int PigeonWebPages::port() const { return impl_->port; }

std::string PigeonWebPages::hostPort() const { return hostPortText(impl_->host, impl_->port); }

std::string PigeonWebPages::url(std::string_view pathAndQuery) const {
    return "https://" + hostPort() + std::string(pathAndQuery);
}

PigeonWebPages::Script PigeonWebPages::script() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->script;
}

void PigeonWebPages::setScript(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

std::vector<PigeonWebPages::Request> PigeonWebPages::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

size_t PigeonWebPages::hitCount(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    size_t n = 0;
    // Exact comparison with the path as sent; requests answered 404 count too.
    for (const Request& request : impl_->log) n += request.path == path ? 1 : 0;
    return n;
}

void PigeonWebPages::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace devserver
