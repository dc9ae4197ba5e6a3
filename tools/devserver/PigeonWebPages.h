// Pigeon's open-platform web sign-in pages, for the development server's
// demo and the Pigeon SDK's tests: an HTTPS server of its own, presenting the
// certificate the caller gives (the tests' authority signs one for
// 127.0.0.1), on a host and port of the caller's choice.
//
// Paths (anything else answers 404 and is logged all the same):
//   /connect/mobilecheck?appid=<app id>&uid=<uid>
//       The mobile-number check. Its inline script sends the page to
//       "<app id>://wapoauth?mobile=<mobile>&ticket=<ticket>" (followed by
//       "#hide" when hideCancel is set), which the app hands back to the SDK.
//   /connect/smsauthorize?appid=..&redirect_uri=..&response_type=code&scope=..&state=..&uid=..&mobile=..&ticket=..
//       The SMS authorisation. Its inline script (or, with waitForUser, the
//       page's function authorize()) sends the page to the redirect address
//       (redirect_uri decoded, "<app id>://oauth") with "?code=<code>" and,
//       when the request had one, "&state=<state>": the state as received,
//       decoded, then escaped as a query argument (everything but ASCII
//       letters, digits and "-._~"). deny() answers code "authdeny".
//
// Every connection serves one request and is closed, so stop() never waits
// for idle kept-alive connections. Thread-safe: requests are answered on the
// server's own threads while the caller reads the log or changes the script.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

class PigeonWebPages {
public:
    // How the pages answer; changeable while the server runs.
    struct Script {
        // The mobile number and ticket the check page passes on.
        std::string mobile = "13800000001";
        std::string ticket = "tk-0001";
        // The code the SMS page grants ("authdeny" refuses the sign-in).
        std::string code = "PGCODE0001";
        // The check page's redirect (and so the SMS page's address) ends
        // with "#hide".
        bool hideCancel = false;
        // The SMS page waits for authorize() or deny() instead of answering
        // as it loads.
        bool waitForUser = false;
    };

    // One request as received.
    struct Request {
        std::string path;   // the path as sent
        std::string query;  // the query as sent, without '?'; empty when there is none
        // The query's name=value pairs, percent escapes decoded; the first of
        // repeated names wins.
        std::map<std::string, std::string> queryValues;
    };

    // certificatePEM (the server's certificate, optionally followed by its
    // chain) and keyPEM (its private key) are what the server presents.
    PigeonWebPages(std::string certificatePEM, std::string keyPEM);
    ~PigeonWebPages();  // stops
    PigeonWebPages(const PigeonWebPages&) = delete;
    PigeonWebPages& operator=(const PigeonWebPages&) = delete;

    // Starts listening on host:port (0: an ephemeral port); returns once
    // connections are accepted. false with error() when the certificate or
    // key cannot be read or do not fit, the port cannot be bound, or the
    // server already ran.
    bool start(const std::string& host = "127.0.0.1", int port = 0);
    // Stops accepting and waits for the requests under way. Idempotent.
    void stop();
    // Why start() failed; empty otherwise.
    std::string error() const;

    int port() const;
    // "127.0.0.1:PORT" ("[::1]:PORT" for an IPv6 host): the web host the SDK
    // is given.
    std::string hostPort() const;
    // "https://" + hostPort() + pathAndQuery (which starts with '/').
    std::string url(std::string_view pathAndQuery) const;

    Script script() const;
    void setScript(Script script);

    // The request log, in order of arrival.
    std::vector<Request> requests() const;
    // Requests whose path equals `path`.
    size_t hitCount(std::string_view path) const;
    void clearRequests();

    // The pages themselves, as served (for the demo and the tests).
    static std::string mobileCheckPage(const std::map<std::string, std::string>& query, const Script& script);
    static std::string smsAuthorizePage(const std::map<std::string, std::string>& query, const Script& script);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
