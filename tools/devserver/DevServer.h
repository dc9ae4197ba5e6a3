// The development platform server: serves the seller's pages, their images
// and the small services the client calls (login check, share-result report),
// over plain HTTP on a host and port of the caller's choice. The demo and the
// end-to-end tests start it in-process on a loopback port.
//
// Paths. Everything lives under "/<version>/TovaranPellora/" for any version
// segment (the one asked is recorded with each request), plus the about page
// "/m/<version>/iphone/about.php". Under the base:
//   sellerLoginAction!checkLogin_App.do   login check (JSON reply, see below)
//   shareAction!shareResult.do            share-result report ("ok")
//   sellerLoginAction!signIn_App.do       sign-in action of the sign-in page
//   shopAction!createShop_App.do          create-shop action of the create-shop page
//   payAction!incomeSummary.do            income summary text (the income page's "getUrl")
//   stockOrderAction!orderList.do         the order list, JSON (the orders page's "getUrl")
//   html/...                              the pages (see Pages.h)
//   img/<name>.png, img/<name>.jpg        images generated at start-up
//   shopSellerAction!fitmentShopDouble.do picture upload (POST multipart/form-data,
//                                         see Uploads.h): kept, logged, "ok"; 400
//                                         for a form that doesn't read
// Plus the statistics service's report endpoint "/hstat/report" (POST; see
// StatService.h). Anything else answers 404 (and is logged all the same).
//
// Every connection serves one request and is closed, so stop() never waits
// for idle kept-alive connections.
//
// Thread-safe: requests are answered on the server's own threads while the
// caller reads the log or changes the replies.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devserver/Uploads.h"

namespace devserver {

class StatService;

// A seller of the accounts file.
struct Account {
    std::string phone;     // 11 digits
    std::string password;  // free of "&" and "=" (the page bridge carries it raw)
    bool hasShop = false;  // "isHaveShop" "1" / "0"
    std::string shopName;  // empty until the seller has a shop

    bool operator==(const Account&) const = default;
};

class DevServer {
public:
    struct Options {
        // A JSON array of sellers: {"phone": "...", "password": "...",
        // "isHaveShop": "1" | "0", "shopName": "..." (optional)}. Empty: the
        // built-in accounts (the same as tools/devserver/accounts.json).
        std::string accountsFile;
    };

    // One request as received.
    struct Request {
        std::string method;
        std::string target;  // the request target as sent: path and query
        std::string path;    // the path, percent escapes decoded
        std::string query;   // the query as sent, without '?'; empty when there is none
        // The query's name=value pairs, percent escapes decoded as UTF-8 ('+'
        // stays '+'); the first of repeated names wins.
        std::map<std::string, std::string> queryValues;
        // The version segment of "/<version>/TovaranPellora/..." or of the
        // about page; empty for other paths.
        std::string version;
    };

    // One login check as received.
    struct LoginCheck {
        std::string phone;          // phoneNum
        std::string password;       // password
        std::string clientVersion;  // ver
        std::string version;        // the version segment asked
        bool matched = false;       // an account with that phone and password exists
    };

    // Called on the server's threads for every request, as it arrives (after
    // it is in the log, before it is answered).
    using RequestObserver = std::function<void(const Request&)>;

    explicit DevServer(Options options = {});
    ~DevServer();  // stops
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // Loads the accounts and starts listening on host:port (0: an ephemeral
    // port); returns once connections are accepted. false with error() when
    // the accounts cannot be read or the port cannot be bound, or when the
    // server already ran.
    bool start(const std::string& host = "127.0.0.1", int port = 0);
    // Stops accepting and waits for the requests under way. Idempotent.
    void stop();
    bool isRunning() const;
    // Why start() failed; empty otherwise.
    std::string error() const;

    int port() const;
    // "127.0.0.1:PORT" ("[::1]:PORT" for an IPv6 host): what pages and the
    // login check's "server" value name this server by.
    std::string hostPort() const;
    // "http://" + hostPort() + pathAndQuery (which starts with '/').
    std::string url(std::string_view pathAndQuery) const;

    // --- The login check's reply ---------------------------------------------
    // By default a JSON object of strings: "server" hostPort(), "version"
    // "102", "statistic" "0", "clearcache" "0".

    // Sets a key's value (any key, also new ones); nullopt leaves the key out.
    void setLoginReplyValue(const std::string& key, std::optional<std::string> value);
    // Answers exactly this body instead of the object (empty, not JSON, an
    // array, numbers ...); nullopt goes back to the object.
    void setLoginReplyBody(std::optional<std::string> raw);
    // Back to the default reply.
    void resetLoginReply();
    // The body the next login check gets.
    std::string loginReplyBody() const;

    // --- The request log -----------------------------------------------------

    std::vector<Request> requests() const;
    // Requests whose decoded path equals `pathOrSuffix` or ends with it.
    size_t hitCount(std::string_view pathOrSuffix) const;
    // Empties the request log and the login checks.
    void clearRequests();
    std::vector<LoginCheck> loginChecks() const;
    void setRequestObserver(RequestObserver observer);

    // --- Picture uploads ---------------------------------------------------------

    // The uploads kept, in the order they came.
    std::vector<Upload> uploads() const;
    void clearUploads();
    // Where each upload's line (formatUpload) is written, and each refused
    // form's reason; nullptr (the default) writes nothing. The stream must
    // outlive the server or be replaced first.
    void setUploadOutput(std::ostream* output);

    // --- The statistics service (its reports and scripted replies) ----------

    StatService& statService();

    // --- Accounts (as loaded by start(), then changed by the create-shop action) ---

    std::optional<Account> account(const std::string& phone) const;
    std::vector<Account> accounts() const;

    // The accounts the server uses without an accounts file.
    static std::vector<Account> defaultAccounts();
    // Reads an accounts file's text; nullopt with the reason when it is not
    // a JSON array of well-formed sellers (phones unique).
    static std::optional<std::vector<Account>> parseAccounts(std::string_view json, std::string* error = nullptr);
    // Reads and parses an accounts file; nullopt with the reason, one line
    // naming the file, when it cannot be read or is not such an array.
    static std::optional<std::vector<Account>> readAccountsFile(const std::string& path, std::string* error = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
