/*
 * Runs an HTTP server that plays the platform's web side: it answers login checks, sign-in, shop
 * creation, pages and images, and takes picture uploads and statistics reports. Each GET or POST
 * goes through Impl::handle, which first logs it with record() and then passes it to the
 * statistics service, the upload reader or route(). Accounts, logs and scripted replies sit in
 * Impl behind one mutex, because the server's threads use them while the owner reads or changes
 * them. The mutex is not recursive, so code holding it must not call a helper that locks it again.
 * A DevServer runs once: after start() and stop() it cannot be started again.
 */
#include "tools/devserver/DevServer.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/core/Files.h"
#include "platform/core/JSON.h"
#include "platform/core/Text.h"
#include "platform/core/Value.h"
#include "tools/devserver/Images.h"
#include "tools/devserver/Listening.h"
#include "tools/devserver/Pages.h"
#include "tools/devserver/Query.h"
#include "tools/devserver/StatService.h"

namespace devserver {

namespace {

// Kept equal to tools/devserver/accounts.json.
constexpr std::string_view kDefaultAccounts = R"JSON([
  {"phone": "13800000001", "password": "tovaran1", "isHaveShop": "1", "shopName": "小林的店"},
  {"phone": "13800000002", "password": "tovaran2", "isHaveShop": "0"},
  {"phone": "13900000003", "password": "shop-3_pass", "isHaveShop": "1", "shopName": "Tovaran精品店"}
]
)JSON";

// Stands between the version and the page in a path, as in "/102/TovaranPellora/...". Both slashes
// belong to it, which the offsets in record() and route() rely on.
constexpr std::string_view kBase = "/TovaranPellora/";

// What a route of the platform server answers (an HTML page unless it says
// otherwise).
struct PlatformReply {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::string body;
};

}  // namespace

// --- Accounts ------------------------------------------------------------------

std::optional<std::vector<Account>> DevServer::parseAccounts(std::string_view json, std::string* error) {
    // Fills the caller's message if one is wanted and gives the empty result, so every refusal
    // below is a single return.
    auto fail = [&](const std::string& reason) -> std::optional<std::vector<Account>> {
        if (error) *error = reason;
        return std::nullopt;
    };
    platform::Error parseError;
    const std::optional<platform::Value> root = platform::JSON::read(json, {}, &parseError);
    if (!root) {
        // Where the text went wrong, when the reader says; one line.
        const std::string why = parseError.localizedFailureReason();
        return fail("accounts: not JSON: " + (why.empty() ? parseError.localizedDescription() : why));
    }
    // One bad seller refuses the whole list; no partial result is returned.
    const platform::Value::Array* sellers = root->asArray();
    if (!sellers) return fail("accounts: not a JSON array");
    std::vector<Account> accounts;
    for (size_t i = 0; i < sellers->size(); ++i) {
        const platform::Value& seller = (*sellers)[i];
        const std::string where = "accounts: seller " + std::to_string(i) + ": ";
        if (!seller.isDictionary()) return fail(where + "not an object");
        // Gives null both for a missing key and for a value that is not a string, so the checks
        // below cover the two cases with one test.
        auto text = [&](std::string_view key) -> const std::string* {
            const platform::Value* value = seller.find(key);
            return value ? value->asString() : nullptr;
        };
        const std::string* phone = text("phone");
        const std::string* password = text("password");
        const std::string* hasShop = text("isHaveShop");
        // Kept as a value, not as text, because a missing shop name is allowed while one of the
        // wrong type is refused.
        const platform::Value* shopNameValue = seller.find("shopName");
        if (!phone || phone->size() != 11 ||
            !std::all_of(phone->begin(), phone->end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return fail(where + "\"phone\" must be a string of 11 digits");
        }
        // The page bridge carries credentials unescaped between "&" and "=".
        if (!password || password->empty() || password->find_first_of("&=") != std::string::npos) {
            return fail(where + "\"password\" must be a non-empty string without \"&\" or \"=\"");
        }
        if (!hasShop || (*hasShop != "1" && *hasShop != "0")) {
            return fail(where + "\"isHaveShop\" must be \"1\" or \"0\"");
        }
        if (shopNameValue && !shopNameValue->isString()) return fail(where + "\"shopName\" must be a string");
        // The phone is what findAccount searches by, and it stops at the first match, so a second
        // account with the same phone could not be reached.
        for (const Account& earlier : accounts) {
            if (earlier.phone == *phone) return fail(where + "phone " + *phone + " appears twice");
        }
        Account account;
        account.phone = *phone;
        account.password = *password;
        account.hasShop = *hasShop == "1";
        if (shopNameValue) account.shopName = *shopNameValue->asString();
        accounts.push_back(std::move(account));
    }
    return accounts;
}

// Reads and parses in one step; in either failure the message carries the path once.
std::optional<std::vector<Account>> DevServer::readAccountsFile(const std::string& path, std::string* error) {
    platform::Error readError;
    const auto data = platform::readFile(path, &readError);
    if (!data) {
        // The system's reason; the file's own error names the file again.
        const auto& cause = readError.underlyingError;
        if (error)
            *error = "cannot read " + path + ": " +
                     (cause && cause->domain == platform::kPOSIXErrorDomain ? std::strerror(int(cause->code))
                                                                           : readError.localizedDescription());
        return std::nullopt;
    }
    std::string reason;
    auto accounts = parseAccounts(platform::stringFromData(*data), &reason);
    // parseAccounts starts its reasons with this prefix, and the path takes its place: "accounts:
    // seller 1: not an object" for a file a.json becomes "a.json: seller 1: not an object".
    constexpr std::string_view kAccounts = "accounts: ";
    if (!accounts && error)
        *error = path + ": " + (reason.starts_with(kAccounts) ? reason.substr(kAccounts.size()) : reason);
    return accounts;
}

// The built-in text has to pass parseAccounts, as the result is dereferenced without a test.
// Callers get a copy, so shops created on one server do not show up in another.
std::vector<Account> DevServer::defaultAccounts() {
    // Never destroyed: a server's threads may read it while the process exits.
    static const auto& accounts = *new std::vector<Account>(*parseAccounts(kDefaultAccounts));
    return accounts;
}

// --- The server ----------------------------------------------------------------

struct DevServer::Impl {
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    std::string host;
    // Stays 0 until start() binds; from then on it holds what bindServer returned.
    int port = 0;
    // Neither this flag nor the next is ever set back, which is what limits a server to one run.
    bool started = false;
    bool stopped = false;

    mutable std::mutex mutex;  // guards everything below
    std::string error;
    std::vector<Request> log;
    std::vector<LoginCheck> loginChecks;
    std::vector<Account> accounts;
    // Overrides for single fields of the login reply; an entry without a value removes that field.
    std::map<std::string, std::optional<std::string>> replyValues;
    // When set, takes the place of the whole login reply, and the field overrides are not looked
    // at.
    std::optional<std::string> replyBody;
    RequestObserver observer;
    std::vector<Upload> uploads;
    // Not owned: the stream has to live until it is replaced or the server has stopped. Null means
    // no output.
    std::ostream* uploadOutput = nullptr;

    StatService stats;  // the statistics service at kStatReportPath

    std::string hostPort() const { return hostPortText(host, port); }

    // Returns a copy, so the caller can go on using the account after the lock is released while
    // createShop may be changing the stored one.
    std::optional<Account> findAccount(const std::string& phone) const {
        std::lock_guard lock(mutex);
        for (const Account& account : accounts) {
            if (account.phone == phone) return account;
        }
        return std::nullopt;
    }

    // Builds the login reply from the defaults with the overrides laid on top. An override of
    // "version" with "103" replaces "102", one without a value leaves the field out, and an
    // unknown key adds a field. The mutex is taken here, so callers must not hold it.
    std::string loginReplyBody() const {
        std::lock_guard lock(mutex);
        if (replyBody) return *replyBody;
        std::map<std::string, std::optional<std::string>> values = {
            {"server", hostPort()}, {"version", "102"}, {"statistic", "0"}, {"clearcache", "0"}};
        for (const auto& [key, value] : replyValues) values[key] = value;
        platform::Value reply = platform::Value::dictionary();
        for (const auto& [key, value] : values) {
            if (value) reply.set(key, platform::Value(*value));
        }
        auto data = platform::JSON::write(reply);
        return data ? platform::stringFromData(*data) : std::string("{}");
    }

    // Logs a request and works out its client version, which stays empty unless the path has one
    // of two forms. "/m/102/iphone/about.php" has its next slash at 6, so substr(3, 3) gives
    // "102"; "/102/TovaranPellora/x" has it at 4, so substr(1, 3) gives "102". An empty version
    // later leads route() to a 404.
    Request record(const httplib::Request& req) {
        Request entry;
        entry.method = req.method;
        setTarget(entry, req.target);
        const std::string& path = entry.path;
        if (path.starts_with("/m/")) {
            const size_t end = path.find('/', 3);
            // The rest has to match exactly, and `end > 3` refuses an empty version as in
            // "/m//iphone/about.php".
            if (end != std::string::npos && end > 3 && path.substr(end) == "/iphone/about.php") {
                entry.version = path.substr(3, end - 3);
            }
        } else if (path.size() > 1 && path[0] == '/') {
            const size_t end = path.find('/', 1);
            if (end != std::string::npos && end > 1 && path.compare(end, kBase.size(), kBase) == 0) {
                entry.version = path.substr(1, end - 1);
            }
        }
        // The observer is copied under the lock but called after it is released, so it may call
        // the server's own methods without deadlock. It runs on the thread that handles the
        // request and holds up the reply until it returns.
        RequestObserver notify;
        {
            std::lock_guard lock(mutex);
            log.push_back(entry);
            notify = observer;
        }
        if (notify) notify(entry);
        return entry;
    }

    // Gathers what the page builders need. The seller is looked up by "username", without a
    // password, and is empty when no account has that phone.
    pages::Context context(const Request& request) {
        pages::Context c;
        c.version = request.version;
        c.query = request.queryValues;
        c.seller = findAccount(valueOf(request.queryValues, "username"));
        return c;
    }

    // Records whether the credentials match an account, but the reply does not depend on it: right
    // and wrong passwords get the same body, and the difference shows only in loginChecks().
    PlatformReply loginCheck(const Request& request) {
        LoginCheck check;
        check.phone = valueOf(request.queryValues, "phoneNum");
        check.password = valueOf(request.queryValues, "password");
        check.clientVersion = valueOf(request.queryValues, "ver");
        check.version = request.version;
        const std::optional<Account> account = findAccount(check.phone);
        check.matched = account && account->password == check.password;
        {
            // The lock ends with this block because loginReplyBody() below takes the same mutex.
            std::lock_guard lock(mutex);
            loginChecks.push_back(check);
        }
        return PlatformReply{200, "application/json; charset=utf-8", loginReplyBody()};
    }

    // Unlike loginCheck, this answers by the outcome: an unknown phone and a wrong password get
    // pages with different titles. All three outcomes are sent with status 200.
    PlatformReply signIn(const Request& request) {
        const pages::Context c = context(request);
        const std::optional<Account> account = findAccount(valueOf(request.queryValues, "phoneNum"));
        if (!account) {
            return PlatformReply{200, "text/html; charset=utf-8", pages::signInRefused(c, pages::kUnknownAccountTitle)};
        }
        if (account->password != valueOf(request.queryValues, "password")) {
            return PlatformReply{200, "text/html; charset=utf-8", pages::signInRefused(c, pages::kWrongPasswordTitle)};
        }
        return PlatformReply{200, "text/html; charset=utf-8", pages::signedIn(c, *account)};
    }

    // Gives an existing account a shop, or renames the one it has. An unknown phone, a wrong
    // password and a name that is blank after trimming all end in the same refusal page.
    PlatformReply createShop(const Request& request) {
        const pages::Context c = context(request);
        const std::string phone = valueOf(request.queryValues, "username");
        const std::string password = valueOf(request.queryValues, "password");
        const std::string name = platform::trimWhitespaceAndNewlines(valueOf(request.queryValues, "shopName"));
        std::optional<Account> created;
        {
            // Check and change happen under one lock, so other threads see the flag and the name
            // change together. The page is built afterwards from the copy in `created`.
            std::lock_guard lock(mutex);
            for (Account& account : accounts) {
                if (account.phone == phone && account.password == password && !name.empty()) {
                    account.hasShop = true;
                    account.shopName = name;
                    created = account;
                }
            }
        }
        if (!created) return PlatformReply{200, "text/html; charset=utf-8", pages::shopRefused(c)};
        return PlatformReply{200, "text/html; charset=utf-8", pages::shopCreated(c, *created)};
    }

    // Picks the answer for everything but uploads and statistics reports. Paths without a version
    // are refused first, which also guarantees that the prefix cut off below is really there.
    PlatformReply route(const Request& request) {
        if (request.version.empty()) return notFound();
        const pages::Context c = context(request);
        if (request.path.starts_with("/m/")) return PlatformReply{200, "text/html; charset=utf-8", pages::about(c)};
        // Leaves the part after the base: for "/102/TovaranPellora/x" that is 1 + 3 + 16 = 20
        // characters cut, leaving "x".
        const std::string rest = request.path.substr(1 + request.version.size() + kBase.size());
        if (rest == pages::kLoginCheck) return loginCheck(request);
        if (rest == pages::kShareResult) return PlatformReply{200, "text/plain; charset=utf-8", "ok"};
        if (rest == pages::kSignIn) return signIn(request);
        if (rest == pages::kCreateShop) return createShop(request);
        if (rest == pages::kIncomeSummary)
            return PlatformReply{200, "text/plain; charset=utf-8", pages::incomeSummary()};
        if (rest == pages::kOrderList) return PlatformReply{200, "application/json; charset=utf-8", pages::orderList()};
        // Under the image prefix an unknown name is a 404 straight away; it does not fall through
        // to the pages.
        if (rest.starts_with(pages::kImages)) {
            if (const ImageFile* image = findImage(std::string_view(rest).substr(pages::kImages.size()))) {
                return PlatformReply{200, image->contentType, image->bytes};
            }
            return notFound();
        }
        // Comes last, so the fixed routes above win over a page of the same name; no page means a
        // 404.
        if (auto html = pages::page(rest, c)) return PlatformReply{200, "text/html; charset=utf-8", std::move(*html)};
        return notFound();
    }

    // The picture upload: the form is read from the body as received, kept
    // and logged.
    PlatformReply pictureUpload(const httplib::Request& req, const Request& request) {
        // The form is parsed before the lock is taken, so a large picture does not hold up other
        // requests.
        std::string error;
        std::optional<Upload> upload =
            readUpload(req.get_header_value(kFormContentTypeHeader), req.body, request.version, &error);
        // Held while writing too, so lines from uploads that arrive together do not mix in the
        // output.
        std::lock_guard lock(mutex);
        if (!upload) {
            if (uploadOutput) *uploadOutput << "upload refused: " << error << std::endl;
            return PlatformReply{400, "text/plain; charset=utf-8", "bad form: " + error};
        }
        // The line is written before the upload is moved into the list, as the move empties it.
        if (uploadOutput) *uploadOutput << formatUpload(*upload) << std::endl;
        uploads.push_back(std::move(*upload));
        return PlatformReply{200, "text/plain; charset=utf-8", "ok"};
    }

    // Asks for the exact path under the request's own version. A GET of the same path is no upload
    // and goes to route().
    bool isPictureUpload(const Request& request) const {
        return request.method == "POST" && !request.version.empty() &&
               request.path == "/" + request.version + std::string(kBase) + std::string(kPictureUpload);
    }

    static PlatformReply notFound() {
        return PlatformReply{404, "text/html; charset=utf-8",
                             "<!DOCTYPE html><html><head><title>Not Found</title></head>"
                             "<body><p>Not Found</p></body></html>\n"};
    }

    // Recording comes first, so statistics reports, refused uploads and 404s appear in the request
    // log as well.
    void handle(const httplib::Request& req, httplib::Response& res) {
        const Request request = record(req);
        // The statistics service gets the response object itself, so neither the status nor the
        // cache header below is set for it.
        if (request.method == "POST" && request.path == kStatReportPath) return stats.handle(req, res);
        PlatformReply reply = isPictureUpload(request) ? pictureUpload(req, request) : route(request);
        res.status = reply.status;
        // Pages and replies can change between two requests, through a new shop or a scripted
        // reply, so clients are told to check again; images go out without the header.
        if (!reply.contentType.starts_with("image/")) res.set_header("Cache-Control", "no-cache");
        res.set_content(std::move(reply.body), reply.contentType.c_str());
    }
};

DevServer::DevServer(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

DevServer::~DevServer() { stop(); }

// Loads the accounts, then binds, then starts the accepting thread. A failure up to the bind
// leaves `started` false, so start() can be tried again, for example with another port. A failure
// after it goes through stop() and is final.
bool DevServer::start(const std::string& host, int port) {
    Impl& s = *impl_;
    auto fail = [&](const std::string& reason) {
        // Takes the mutex itself, so it must not be called from inside a locked block.
        std::lock_guard lock(s.mutex);
        s.error = reason;
        return false;
    };
    if (s.started) return fail("the server already ran");

    std::optional<std::vector<Account>> accounts;
    if (s.options.accountsFile.empty()) {
        accounts = defaultAccounts();
    } else {
        std::string reason;
        accounts = readAccountsFile(s.options.accountsFile, &reason);
        if (!accounts) return fail(reason);
    }
    {
        std::lock_guard lock(s.mutex);
        s.accounts = std::move(*accounts);
        s.error.clear();
    }

    s.server = std::make_unique<httplib::Server>();
    prepareServer(*s.server);
    // The handler refers to Impl directly. That holds because the destructor calls stop(), which
    // joins the thread, before Impl is released.
    auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
    // The patterns match every path, so unknown ones reach handle() too and are logged and
    // answered with the server's own 404.
    s.server->Get(".*", handler);
    s.server->Post(".*", handler);

    s.host = host;
    std::string bindError;
    s.port = bindServer(*s.server, host, port, &bindError);
    if (s.port <= 0) return fail(bindError);
    // Set before the loop starts, because stop() does nothing without it and has to clean up if
    // the loop fails.
    s.started = true;
    if (!runAcceptingLoop(*s.server, s.thread, s.listenEnded)) {
        stop();
        return fail("the server did not start");
    }
    return true;
}

// Does nothing before a successful bind or on a second call. The log, the accounts and the uploads
// stay readable afterwards.
void DevServer::stop() {
    Impl& s = *impl_;
    if (!s.started || s.stopped) return;
    s.stats.shutdown();  // held statistics replies must not keep the workers
    s.server->stop();
    // From here on the listening thread no longer uses Impl.
    if (s.thread.joinable()) s.thread.join();
    s.stopped = true;
}

// The order of the tests matters: the server object exists only once start() has created it, so
// `started` guards the pointer.
bool DevServer::isRunning() const { return impl_->started && !impl_->stopped && impl_->server->is_running(); }

std::string DevServer::error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

int DevServer::port() const { return impl_->port; }

std::string DevServer::hostPort() const { return impl_->hostPort(); }

// Appends the text as it is, so it should begin with "/" and be escaped already.
std::string DevServer::url(std::string_view pathAndQuery) const {
    return "http://" + hostPort() + std::string(pathAndQuery);
}

// Passing no value does not bring the default back but takes the field out of the reply;
// resetLoginReply() restores the defaults.
void DevServer::setLoginReplyValue(const std::string& key, std::optional<std::string> value) {
    std::lock_guard lock(impl_->mutex);
    impl_->replyValues[key] = std::move(value);
}

// The field overrides are kept while a raw body is set, and apply again once it is removed.
void DevServer::setLoginReplyBody(std::optional<std::string> raw) {
    std::lock_guard lock(impl_->mutex);
    impl_->replyBody = std::move(raw);
}

void DevServer::resetLoginReply() {
    std::lock_guard lock(impl_->mutex);
    impl_->replyValues.clear();
    impl_->replyBody.reset();
}

std::string DevServer::loginReplyBody() const { return impl_->loginReplyBody(); }

std::vector<DevServer::Request> DevServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Counts by the end of the path, so a full path works as well as a file name; "list.php" also
// counts "/a/orderlist.php".
size_t DevServer::hitCount(std::string_view pathOrSuffix) const {
    std::lock_guard lock(impl_->mutex);
    return size_t(std::count_if(impl_->log.begin(), impl_->log.end(),
                                [&](const Request& r) { return r.path.ends_with(pathOrSuffix); }));
}

// Clears the login checks along with the requests, but leaves the uploads, which have their own
// clearUploads().
void DevServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    impl_->loginChecks.clear();
}

std::vector<DevServer::LoginCheck> DevServer::loginChecks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->loginChecks;
}

// A request already past the copy in record() may still call the previous observer after this
// returns, so what that one uses has to stay alive a little longer.
void DevServer::setRequestObserver(RequestObserver observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

std::vector<Upload> DevServer::uploads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->uploads;
}

void DevServer::clearUploads() {
    std::lock_guard lock(impl_->mutex);
    impl_->uploads.clear();
}

// Uploads are written under the same mutex, so once this returns the previous stream is no longer
// used and may be destroyed.
void DevServer::setUploadOutput(std::ostream* output) {
    std::lock_guard lock(impl_->mutex);
    impl_->uploadOutput = output;
}

// The service is part of this server, so the reference is good only as long as the DevServer
// exists.
StatService& DevServer::statService() { return impl_->stats; }

std::optional<Account> DevServer::account(const std::string& phone) const { return impl_->findAccount(phone); }

// A snapshot that includes the shops created through createShop so far; such changes stay in
// memory and are not written to the accounts file.
std::vector<Account> DevServer::accounts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accounts;
}

}  // namespace devserver
