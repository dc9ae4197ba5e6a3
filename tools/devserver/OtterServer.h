// The Otter open platform's servers for development: one in-process server that
// answers every Otter endpoint the client's Otter SDK calls, on a loopback
// listener of plain HTTP and, when the caller gives a certificate and key, a
// second one of HTTPS serving the same paths. The SDK's hosts are settings of
// the app, so only the paths below matter; point every Otter host at
// hostPort() (or httpsHostPort()).
//
// Paths (anything else answers 404 and is logged all the same):
//   GET  /otterconnectopen/openapi/policy_conf        policy configuration (JSON, scripted)
//   GET  /cgi-bin/oconn_share/check_app_limit.cgi     share-limit configuration (JSON, scripted)
//   GET  /report/report                               numeric report     } recorded, answered
//   POST /cgi-bin/appstage/mstats_report              statistics report  } {"ret":0}
//   GET  /code.cgi                                    check report       }
//   POST /cgi-bin/oconn_share/upload_share_image      share-image upload (multipart, read back)
//   POST /otterconnectopen/upload_share_image         preview upload (multipart, read back)
//   GET  /otter/uploaded/<n>.jpg                      the file of the n-th preview upload (from 1)
//   GET  /getonline?Type=1&<number>:<number>:...      online status (scripted per number)
//   GET  /favorite/favorite_error.html, /favorite/share_error.html   the error pages
//   GET  /otter/preview/<name>                        preview images (see previewImageNames())
//   GET  /open/connect/widget/mobile/ottershare/index.html   share page in the SDK's web view, friend
//   GET  /open/connect/widget/mobile/sdk_ozshare/index.htm   share page in the SDK's web view, Otter Zone
//   GET  /api/check, /api/check2                      share pages in a browser, friend and Otter Zone
//   GET/POST /<api path>, /api/<api path>             open-API calls, token and session-key forms
//                                                     (OtterOpenApiRoutes.h, openApi())
//
// The share pages (OtterPages.h) read their own query, talk to the app through
// "openjsbridge://" navigations and end by navigating to the app's result
// URL; how they end is the server's ShareScript.
//
// Every connection serves one request and is closed, so stop() never waits for
// idle kept-alive connections. Thread-safe: requests are answered on the
// server's own threads while the caller reads the logs or changes the replies.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devserver/Uploads.h"

namespace devserver {

class CumuloServer;
class OtterAuthPages;
class OtterOpenApiRoutes;

inline constexpr std::string_view kOtterPolicyPath = "/otterconnectopen/openapi/policy_conf";
inline constexpr std::string_view kOtterLimitPath = "/cgi-bin/oconn_share/check_app_limit.cgi";
inline constexpr std::string_view kOtterNumericReportPath = "/report/report";
inline constexpr std::string_view kOtterStatisticsReportPath = "/cgi-bin/appstage/mstats_report";
inline constexpr std::string_view kOtterCheckReportPath = "/code.cgi";
inline constexpr std::string_view kOtterShareImageUploadPath = "/cgi-bin/oconn_share/upload_share_image";
inline constexpr std::string_view kOtterPreviewUploadPath = "/otterconnectopen/upload_share_image";
inline constexpr std::string_view kOtterUploadedPrefix = "/otter/uploaded/";
inline constexpr std::string_view kOtterOnlineStatusPath = "/getonline";
inline constexpr std::string_view kOtterFavoriteErrorPath = "/favorite/favorite_error.html";
inline constexpr std::string_view kOtterShareErrorPath = "/favorite/share_error.html";
inline constexpr std::string_view kOtterPreviewPrefix = "/otter/preview/";
inline constexpr std::string_view kOtterFriendSharePagePath = "/open/connect/widget/mobile/ottershare/index.html";
inline constexpr std::string_view kOtterZoneSharePagePath = "/open/connect/widget/mobile/sdk_ozshare/index.htm";
inline constexpr std::string_view kOtterFriendBrowserPagePath = "/api/check";
inline constexpr std::string_view kOtterZoneBrowserPagePath = "/api/check2";

// The online-status reply: per number asked, this 10-character prefix and the
// status text, each part followed by ";".
inline constexpr std::string_view kOtterOnlinePartPrefix = "st_online=";

class OtterServer {
public:
    struct Options {
        // The HTTPS listener's certificate (optionally followed by its chain)
        // and private key, PEM; both empty: no HTTPS listener.
        std::string certificatePEM;
        std::string keyPEM;
    };

    // One request as received.
    struct Request {
        bool https = false;  // came through the HTTPS listener
        std::string method;
        std::string target;  // path and query as sent
        std::string path;    // percent escapes decoded
        std::string query;   // as sent, without '?'; empty when there is none
        // The query's pairs, percent escapes decoded as UTF-8; the first of
        // repeated names wins (see Query.h).
        std::map<std::string, std::string> queryValues;
        // The fields that tell how the client sent it, when present: Host,
        // User-Agent, Content-Type, Content-Length, Cookie.
        std::map<std::string, std::string> headers;
        size_t bodySize = 0;
    };

    enum class ReportKind { Numeric, Statistics, Check };
    // One usage report.
    struct Report {
        ReportKind kind = ReportKind::Numeric;
        std::string method;
        std::map<std::string, std::string> query;  // decoded
        // The check report's "data" record (its query decoded once more into
        // pairs); empty for the other kinds.
        std::map<std::string, std::string> record;
    };

    enum class UploadKind { ShareImage, Preview };
    // One image upload as received and read.
    struct Upload {
        UploadKind kind = UploadKind::ShareImage;
        std::string contentType;  // the request's "Content-Type"
        std::string body;         // as received, byte for byte
        std::vector<FormPart> parts;
        std::map<std::string, std::string> fields;  // text parts by name (the first of repeated names)
        // The first part with a file name.
        std::string fileField;
        std::optional<std::string> fileName;
        std::string fileContentType;
        std::string file;
    };

    // One online-status query.
    struct OnlineQuery {
        std::vector<std::string> numbers;  // in the order asked
        std::string reply;
    };

    // How the share pages behave; changeable while the server runs (a page
    // takes the script of the moment it is served).
    struct ShareScript {
        // The host of the result URL ("heron<app id>://<host>/?#..."); empty:
        // hostPort() of the plain listener.
        std::string callbackHost;
        // The page ends with "result=cancel" instead of "complete".
        bool cancel = false;
        // The "ret" the page reports (updateShareResult) and puts in the
        // complete result's "response", with "msg" when it is not empty.
        int ret = 0;
        std::string msg = "ok";
        // The "sdkWebShare" value the SDK web pages store through
        // updateSDKWebShare as they open; none: they send no such command.
        std::optional<std::string> sdkWebShare = "1";
        // Further options the SDK web pages send with uploadImage, beside
        // "openid", "access_token" and "context" (the page's "uploadid").
        std::map<std::string, std::string> uploadOptions;
        // The pages stop after their opening steps (updateSDKWebShare,
        // uploadImage and its callback) and wait for the page functions
        // completeShare(), cancelShare() or reportShareResult(ret).
        bool waitForUser = false;
    };

    explicit OtterServer(Options options = {});
    ~OtterServer();  // stops
    OtterServer(const OtterServer&) = delete;
    OtterServer& operator=(const OtterServer&) = delete;

    // Makes the preview images, then listens on host:port (0: an ephemeral
    // port) and, with a certificate, on host:httpsPort; returns once both
    // accept. false with error() when a port cannot be bound, the certificate
    // or key cannot be read or don't fit, or the server already ran.
    bool start(const std::string& host = "127.0.0.1", int port = 0, int httpsPort = 0);
    // Stops accepting and waits for the requests under way. Idempotent.
    void stop();
    std::string error() const;

    int port() const;
    int httpsPort() const;  // 0 without an HTTPS listener
    // "127.0.0.1:PORT" ("[::1]:PORT" for an IPv6 host).
    std::string hostPort() const;
    std::string httpsHostPort() const;
    // "http://" + hostPort() + pathAndQuery, and the same over HTTPS.
    std::string url(std::string_view pathAndQuery) const;
    std::string httpsURL(std::string_view pathAndQuery) const;

    // --- Configuration replies -----------------------------------------------
    // The policy reply: by default {"ret":0,"Common_ta_enable":1,
    // "Common_frequency":24,"Common_SSO":1,"Common_SSO_OtterzoneVersion":"3.5.0",
    // "Common_SSO_OtterZoneSchema":"motter"}; a body replaces it whole (any
    // text, also not JSON), nullopt goes back to the default.
    void setPolicyReplyBody(std::optional<std::string> body);
    std::string policyReplyBody() const;
    // The limit reply: {"ret":0,"subcode":<subcode>}, without "subcode" when it
    // is nullopt; subcode 1 by default (the platform limits the web share, so shares go
    // to the Otter app; 0 allows it). A body replaces the reply whole.
    void setLimitSubcode(std::optional<int> subcode);
    void setLimitReplyBody(std::optional<std::string> body);
    std::string limitReplyBody() const;

    // --- Upload replies --------------------------------------------------------
    // The share-image upload: {"retcode":0,"msg":"ok"} by default.
    void setShareUploadReplyBody(std::optional<std::string> body);
    // The preview upload: {"ret":0,"result":{"url":"<url of the uploaded file>"}}
    // by default (the file is served at /otter/uploaded/<n>.jpg).
    void setPreviewUploadReplyBody(std::optional<std::string> body);

    // --- Online status -----------------------------------------------------------
    // The status text of a number ("1" online, "0" offline; any other text is
    // sent as it is); "0" for numbers never set; nullopt forgets the number.
    void setOnlineStatus(const std::string& number, std::optional<std::string> status);
    // Answers exactly this body instead; nullopt goes back to the parts.
    void setOnlineReplyBody(std::optional<std::string> body);

    // --- Share pages ---------------------------------------------------------------
    ShareScript shareScript() const;
    void setShareScript(ShareScript script);

    // --- What arrived ------------------------------------------------------------------
    std::vector<Request> requests() const;
    // Requests whose decoded path equals `path`.
    size_t hitCount(std::string_view path) const;
    std::vector<Report> reports() const;
    std::vector<Upload> uploads() const;
    std::vector<OnlineQuery> onlineQueries() const;
    // Empties the request log, the reports, the uploads and the online queries.
    void clear();

    // The open-API paths ("/<path>" and "/api/<path>", OtterOpenApiRoutes.h):
    // their scripted replies and what they received.
    OtterOpenApiRoutes& openApi();

    // The sign-in pages ("/oauth2.0/m_authorize" and "/oauth2.0/m_me",
    // OtterAuthPages.h): how they end.
    OtterAuthPages& signIn();

    // The cloud-storage API ("/cumulo/...") and microblog ("/t/...") paths and
    // the storage server they name (CumuloServer.h), started and stopped
    // with this server: their scripts and what they received.
    CumuloServer& cumulo();

    // The preview images' names under /otter/preview/: "<w>x<h>.png" and
    // "<w>x<h>.jpg" for 100x100, 140x140, 280x100, 300x600 and 560x280,
    // "large.png" (800 by 800 pixels of noise, over 1 MiB) and
    // "not-an-image.png" (text served as a PNG).
    static std::vector<std::string> previewImageNames();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
