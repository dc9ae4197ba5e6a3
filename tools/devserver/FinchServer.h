// The Finch servers for development: one in-process server that answers what
// the client's Finch SDK talks to on its share road, on a loopback listener of
// plain HTTP and, when the caller gives a certificate and key, a second one of
// HTTPS serving the same paths. The SDK's hosts are settings of the app
// (FinchSDK/FinchHosts.h), so only the paths below matter; point the http
// host keys at hostPort() and the https ones at httpsHostPort().
//
// Paths (anything else answers 404 and is logged all the same):
//   GET  /oauth2/authorize              the sign-in page (HTML; its script signs in, see SignInScript)
//   GET  /oauth2/getaid.json            the install id: {"aid":..,"sub":..} or as scripted (AidScript)
//   GET  /oauth2/revokeoauth2           token revoke: {"result":"true"}
//   the open API (statuses, friendships, profiles, the invitation
//   "/2/messages/invite.json", token renewal): see FinchOpenApi.h
//   GET  /share/mobilesdk.php           the share page (HTML; its script ends the share, see ShareScript)
//   POST /share/mobilesdk_uppic.php     the photo upload: the multipart form's "img" (Base64) decoded
//                                       and kept; {"data":"<picture reference>"} or as scripted
//   GET  /relationship/followsdk.php    the follow widget (HTML; its script reports, see WidgetScript)
//   GET  /distribution/socail_comments_sdk.php  the hot-comment widget (HTML; the same script)
//   GET  /appdetail.php                 the Finch app's download page (HTML)
//   GET  /cn/app/id900000103            the Finch app's page in the app store (HTML)
//   GET  /oauth2/quick_authorize        quick authorisation: a 302 to "redirect_uri" with the result,
//                                       a 200 page or a dropped connection (QuickAuthScript)
//
// Every request is logged whole: method, path, query, headers, cookies, body,
// and, for one that carries "oauth_sign", whether that signature is the one
// the request's own "aid", token, "oauth_timestamp" and the server's app key
// give (computed here from the signing rule: md5 of aid, token, app key, the
// salt and the timestamp; its last six digits and one digit of a second md5).
//
// Every connection serves one request and is closed, so stop() never waits for
// idle kept-alive connections. Thread-safe: requests are answered on the
// server's own threads while the caller reads the logs or changes the scripts.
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

class FinchOpenApi;

inline constexpr std::string_view kFinchAuthorizePath = "/oauth2/authorize";
inline constexpr std::string_view kFinchAidPath = "/oauth2/getaid.json";
inline constexpr std::string_view kFinchRevokePath = "/oauth2/revokeoauth2";
inline constexpr std::string_view kFinchInvitePath = "/2/messages/invite.json";
inline constexpr std::string_view kFinchSharePagePath = "/share/mobilesdk.php";
inline constexpr std::string_view kFinchPhotoUploadPath = "/share/mobilesdk_uppic.php";
inline constexpr std::string_view kFinchFollowWidgetPath = "/relationship/followsdk.php";
inline constexpr std::string_view kFinchCommentWidgetPath = "/distribution/socail_comments_sdk.php";
inline constexpr std::string_view kFinchDownloadPagePath = "/appdetail.php";
inline constexpr std::string_view kFinchAppStorePagePath = "/cn/app/id900000103";
inline constexpr std::string_view kFinchQuickAuthorizePath = "/oauth2/quick_authorize";

// The 16 characters that stand between the app key and the timestamp in the
// text a request is signed with.
inline constexpr std::string_view kFinchSigningSalt = "kqmzr8351bv9c2x7";

// The signature that aid, token, app key and timestamp give: 7 lower-case
// hexadecimal digits. Without an aid the signed text has three parts.
std::string finchSignature(std::string_view aid, std::string_view token, std::string_view appKey,
                           std::string_view timestamp);

class FinchServer {
public:
    struct Options {
        // The HTTPS listener's certificate (optionally followed by its chain)
        // and private key, PEM; both empty: no HTTPS listener.
        std::string certificatePEM;
        std::string keyPEM;
        // The RSA private key (PEM) whose public key encrypts the device
        // fingerprint ("mfp") of the install-id request; empty: the
        // fingerprint is logged as sent, not decrypted.
        std::string fingerprintKeyPEM;
        // The app key the signatures are checked with; empty: not checked.
        std::string appKey;
    };

    // Whether a request's "oauth_sign" is the one its values give.
    enum class Signature {
        Absent,     // no "oauth_sign"
        Unchecked,  // the server knows no app key
        Valid,
        Invalid,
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
        // Every header field (the first of repeated names), names as sent;
        // a multipart form's "Content-Type" as the client sent it.
        std::map<std::string, std::string> headers;
        // The "Cookie" header's name=value pairs (the first of repeated names).
        std::map<std::string, std::string> cookies;
        std::string body;  // byte for byte
        // A POST's text fields when its body reads as a multipart form (see
        // readFinchForm); empty otherwise.
        std::map<std::string, std::string> formFields;
        Signature signature = Signature::Absent;
    };

    // --- The install id -----------------------------------------------------------
    enum class AidReply {
        AidAndSub,    // {"aid":"<aid>","sub":"<sub>"}
        Error,        // {"error":"<error>","error_code":<errorCode>}
        NeitherKey,   // {"result":"ok"}: JSON with neither "aid" nor "error"
        NotJSON,      // a text that is not JSON
        ServerError,  // HTTP 500 with a text body
    };
    struct AidScript {
        AidReply reply = AidReply::AidAndSub;
        std::string aid = "01AnVh3kMfHq8x2Lw9RcZT4pBe5sYd7uGj6N0oKiCaE1";
        std::string sub = "_2A25fInchSUbValue0Ld8eVp3rQx";
        std::string error = "invalid_appkey";
        int errorCode = 10008;
    };
    // One install-id request.
    struct AidFetch {
        std::map<std::string, std::string> query;  // decoded
        std::optional<std::string> mfp;            // as sent (decoded from the query)
        // The fingerprint's JSON text, decrypted with the fingerprint key.
        std::optional<std::string> fingerprint;
        // Why it could not be read (no key, no "01" prefix, not Base64, a
        // length that is not whole blocks, a block that doesn't decrypt).
        std::string fingerprintError;
        std::string reply;  // the body answered
    };

    // --- The sign-in page -------------------------------------------------------------
    // How the sign-in page ends (it navigates once, on the turn after it loaded):
    //   Fragment  <redirect_uri>#access_token=T&expires_in=E&uid=U&refresh_token=R
    //   Query     the same pairs as the redirect's query ("?", or "&" after a query it has)
    //   Error     <redirect_uri>?error=<error>&error_code=<errorCode>&error_description=..
    //   Wait      nothing until the page function finishSignIn() is called
    // A page without "client_id" or "redirect_uri" shows why and goes nowhere.
    // Values are escaped as encodeURIComponent escapes them.
    enum class SignInEnd { Fragment, Query, Error, Wait };
    struct SignInScript {
        SignInEnd end = SignInEnd::Fragment;
        std::string accessToken = "2.00FnTok3nAbCdEf0123456789";
        std::string expiresIn = "157679999";
        std::string uid = "5820000001";
        std::string refreshToken = "2.00FnRefr3shAbCdEf01234567";
        std::string error = "access_denied";
        std::string errorCode = "21330";
    };

    // --- The share page and its upload ------------------------------------------------
    // How the share page ends: it navigates, on the turn after it loaded, to
    //   finchapp://browser/close?code=<code>&uid=U&access_token=T&expires_in=E
    // ("code" left out when it is nullopt; a non-zero code is a failed share),
    // or, with `wait`, only when the page function finishShare() is called.
    struct ShareScript {
        std::optional<std::string> code = "0";
        std::string uid = "5820000001";
        std::string accessToken = "2.00FnShar3Tok3nAbCdEf012345";
        std::string expiresIn = "157679999";
        bool wait = false;
    };
    enum class UploadReply {
        Data,         // {"data":"<reference>"}
        NoData,       // {"error":"upload failed","error_code":20001}
        ServerError,  // HTTP 500
    };
    // One photo upload as received and read.
    struct PhotoUpload {
        std::string contentType;  // the request's "Content-Type"
        std::string body;         // as received
        // The form closed with its close delimiter; false: it ended after a
        // delimiter line, as a form of text fields only is written.
        bool closed = true;
        std::vector<FormPart> parts;
        std::map<std::string, std::string> fields;  // text parts by name (the first of repeated names), "img" too
        std::string img;                            // the "img" field as sent (Base64 in lines)
        std::optional<std::string> picture;         // "img" decoded; none when absent or not Base64
        std::string reference;                      // the reference answered; empty when none was
    };

    // --- The widget pages (FinchWidgetPages.cpp) -------------------------------------
    // How the follow and hot-comment widgets end: on the turns after the page
    // loaded, one navigation per turn, to
    //   finchapp://browser/datatransfer?<pairs>   for each entry of `transfers`, in order,
    //   finchapp://browser/close?<pairs>          then, when `close` is set,
    // (pairs escaped as encodeURIComponent escapes them); with `wait`, only
    // when the page function finishWidget() is called. The page shows the
    // parameters it was given. Each navigation is pushed to the script object
    // finchWidget.sent as it is made.
    using WidgetPairs = std::vector<std::pair<std::string, std::string>>;
    struct WidgetScript {
        std::vector<WidgetPairs> transfers = {{{"result", "1"}}};
        std::optional<WidgetPairs> close = WidgetPairs{{"code", "0"}};
        bool wait = false;
    };

    // --- Quick authorisation ------------------------------------------------------------
    // How GET /oauth2/quick_authorize answers:
    //   Fragment  302, Location <redirect_uri>#access_token=T&expires_in=E&uid=U&refresh_token=R
    //   Query     302, the same pairs as the redirect's query ("?", or "&" after a query it has)
    //   Error     302, Location <redirect_uri>?error=<error>&error_code=<errorCode>&error_description=..
    //   Page      200, an HTML page that says the sign-in goes on elsewhere
    //   Drop      the connection closes without a byte of reply
    // The 302s need "redirect_uri" in the query (400 without it). Values are
    // escaped as encodeURIComponent escapes them.
    enum class QuickAuthEnd { Fragment, Query, Error, Page, Drop };
    struct QuickAuthScript {
        QuickAuthEnd end = QuickAuthEnd::Fragment;
        std::string accessToken = "2.00FnQu1ckTok3nAbCdEf012345";
        std::string expiresIn = "3600";
        std::string uid = "5820000001";
        std::string refreshToken = "2.00FnQu1ckRefr3shAbCdEf0123";
        std::string error = "access_denied";
        std::string errorCode = "21330";
    };

    explicit FinchServer(Options options = {});
    ~FinchServer();  // stops
    FinchServer(const FinchServer&) = delete;
    FinchServer& operator=(const FinchServer&) = delete;

    // Listens on host:port (0: an ephemeral port) and, with a certificate, on
    // host:httpsPort; returns once both accept. false with error() when a port
    // cannot be bound, the certificate or a key cannot be read or don't fit,
    // or the server already ran.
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

    // --- Scripts (changeable while the server runs) -------------------------------------
    AidScript aidScript() const;
    void setAidScript(AidScript script);
    SignInScript signInScript() const;
    void setSignInScript(SignInScript script);
    ShareScript shareScript() const;
    void setShareScript(ShareScript script);
    void setUploadReply(UploadReply reply);
    WidgetScript widgetScript() const;
    void setWidgetScript(WidgetScript script);
    QuickAuthScript quickAuthScript() const;
    void setQuickAuthScript(QuickAuthScript script);
    // The app key signatures are checked with (Options::appKey at start).
    void setAppKey(std::string appKey);

    // --- The open API --------------------------------------------------------------------
    // Its scripts and the statuses posted (FinchOpenApi.h); lives as long as the server.
    FinchOpenApi& openApi();

    // --- What arrived --------------------------------------------------------------------
    std::vector<Request> requests() const;
    // The requests whose decoded path equals `path`.
    std::vector<Request> requestsTo(std::string_view path) const;
    std::vector<AidFetch> aidFetches() const;
    std::vector<PhotoUpload> uploads() const;
    // Empties the request log, the aid fetches and the uploads.
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The page a widget path answers under the script, given the page's query
// values: HTML whose script ends it as WidgetScript says (FinchWidgetPages.cpp).
std::string finchWidgetPage(std::string_view path, const FinchServer::WidgetScript& script,
                            const std::map<std::string, std::string>& query);

// A multipart form as the Finch SDK writes it: read with parseMultipartForm
// (Uploads.h) under `contentType`, or, when that names no multipart type,
// under the boundary of the body's first line ("--<boundary>" CR LF). A form
// whose body ends right after a delimiter line, without the close delimiter
// (the SDK's form of text fields only), reads as if it were closed there;
// `closed` tells which. None when the body doesn't read.
std::optional<std::vector<FormPart>> readFinchForm(std::string_view contentType, std::string_view body,
                                                   bool* closed = nullptr, std::string* error = nullptr);

}  // namespace devserver
