// The development server's analytics log service: the endpoint "/app_logs"
// (POST) that the analytics SDK's upload worker sends its envelope files to,
// on a primary and a fallback loopback port (the SDK's two log hosts).
//
// A post's body is one envelope (TLEnvelope, Thrift binary protocol). The
// service reads it with the code the Thrift compiler generates from the wire
// records' schema, independent of the SDK's own records, and checks it:
//   - the request headers: "Msg-Type" and "Content-Type" "envelope",
//     "X-Tally-Sdk" "<sdk type>/<sdk version> <name>/<version> <model>/<os
//     version> <MD5 of the app key, upper-case hex>", "X-Tally-UTC" a number;
//   - the envelope's fields: version "V1.0", the app key ("address"; the one
//     the service was given, when it was given one), the signature (64
//     lower-case hex digits, the same for every envelope of an app key),
//     serial numbers rising from envelope to envelope of an app key, the
//     checksum (MD5 of signature, serial number, ts_secs, length and guid as
//     one text), the guid (XORed with ts_secs's bytes, its even bytes are
//     the entity's MD5 bar its first and last byte, where the signature's
//     end bytes stand instead);
//   - the entity: deciphered when "codex" is 1 (AES-128-CBC, PKCS7 padding,
//     the key the signature's bytes 1 to 16), inflated (zlib), exactly
//     `length` bytes, decoded whole as a UALogEntry.
// It keeps every envelope it took, once per guid, with what it decoded and
// what did not check; a repost of a taken envelope (the same bytes) is
// counted as a duplicate and answered as the first one was.
//
// The answer is a Response (Thrift binary): resp_code 1 and the imprint the
// test set ("defcon", "codex", "latent", ...) signed with the imprint
// checksum, or resp_code 0 with the reason for an envelope that did not
// check; a body that is no envelope gets 400. A test can script a failure
// instead, per endpoint: status 500, an empty body, a 200 whose body is not
// Thrift, or a connection closed without a reply; an envelope answered so is
// not taken.
//
// The share-count route, "/share/api/<app key>/" (GET or POST), on both
// ports: answered with the reply the test scripted (per app key, or for
// every key), {} with status 200 until then; every request to it is logged
// with its method, app key, raw query and body.
//
// The online services' routes, "/check_config_update",
// "/api/check_app_update" and "/api/get_ad_url" (POST), on both ports: each
// request's form body ("content=<percent-encoded JSON>") is decoded and its
// JSON logged per route; answered with the reply the test scripted (per
// route, for both ports or one), {} with status 200 until then.
//
// Every connection serves one request and is closed. Thread-safe: requests
// are answered on the listeners' threads while the caller reads what was
// taken or changes the replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TallyRecords_types.h"
#include "platform/core/Value.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devserver {

// The log endpoint's path.
inline constexpr const char* kAnalyticsLogPath = "/app_logs";
// The ports the standalone server uses; the SDK's loopback default hosts
// name them.
inline constexpr int kAnalyticsDefaultPort = 8092;
inline constexpr int kAnalyticsDefaultFallbackPort = 8093;
// The fixed initialisation vector of the entity's cipher.
inline constexpr unsigned char kAnalyticsEntityIV[16] = {0x5e, 0x2b, 0x7d, 0x90, 0xc4, 0xa1, 0x3f, 0x68,
                                                         0xb1, 0xd0, 0x7e, 0x5a, 0x92, 0xc6, 0xf8, 0x34};

// An envelope read on its own, without the service's memory of earlier ones.
struct AnalyticsEnvelopeReading {
    tally_records::TLEnvelope envelope;
    // The entity deciphered and inflated (the encoded log entry); empty when
    // it could not be had.
    std::string plainEntity;
    std::optional<tally_records::UALogEntry> logEntry;
    // What did not check, one sentence each; empty when everything did.
    std::vector<std::string> failures;
};

// Reads and checks a posted body: nullopt with the reason in *error when it
// is not a TLEnvelope (a Thrift read that fails, or bytes after it);
// otherwise the envelope with the failures of its own fields and entity.
// When `appKey` is not empty the address must be it.
std::optional<AnalyticsEnvelopeReading> readAnalyticsEnvelope(std::string_view body, std::string_view appKey = {},
                                                              std::string* error = nullptr);

// Which of the service's two ports.
enum class AnalyticsEndpoint { Primary, Fallback };

// One envelope the service took.
struct AnalyticsEnvelope {
    AnalyticsEndpoint endpoint = AnalyticsEndpoint::Primary;
    std::vector<std::pair<std::string, std::string>> headers;  // request headers (name order)
    std::string body;                                          // as posted
    tally_records::TLEnvelope envelope;
    std::string plainEntity;  // see AnalyticsEnvelopeReading
    std::optional<tally_records::UALogEntry> logEntry;
    std::vector<std::string> failures;  // empty: accepted

    int32_t serial() const { return envelope.serial_num; }
    const std::string& guid() const { return envelope.guid; }
    int32_t codex() const { return envelope.codex; }
    bool accepted() const { return failures.empty(); }
    // The first value of a header (names compared case-insensitively), or "".
    std::string header(const std::string& name) const;
};

// One request to the endpoint, whatever came of it.
struct AnalyticsPost {
    enum class Outcome {
        Accepted,     // taken, answered resp_code 1
        Refused,      // taken, did not check, answered resp_code 0
        Duplicate,    // a repost of a taken envelope, answered as that one was
        NotEnvelope,  // answered 400
        Scripted,     // answered with the scripted failure; not taken
    };
    AnalyticsEndpoint endpoint = AnalyticsEndpoint::Primary;
    Outcome outcome = Outcome::Accepted;
    std::string guid;    // empty when the body was no envelope
    int32_t serial = 0;  // 0 likewise
    std::string error;   // why it was no envelope
};

// The envelope as text: serial number, guid, codex, app key, sizes, what the
// log entry holds (activation message, id journals, sessions with their
// times and page views, events, errors), and the failures.
std::string formatAnalyticsEnvelope(const AnalyticsEnvelope& envelope);

// How the service answers.
struct AnalyticsReply {
    enum class Kind {
        Answer,          // 200, a Response
        ServerError,     // 500 with a text body
        EmptyBody,       // 200 with no body
        NotThrift,       // 200 with an HTML page
        DropConnection,  // the connection closes without a byte of reply
    };
    Kind kind = Kind::Answer;
    // The resp_code of an envelope that checked (1 accepts it).
    int32_t respCode = 1;
    // The imprint's checksum is not the one its entries give.
    bool wrongImprintChecksum = false;
};

// One entry of the imprint handed out.
struct AnalyticsImprintValue {
    std::string value;
    int64_t ts = 0;  // milliseconds since 1970
    std::string guid;
};

// The share-count route's path prefix.
inline constexpr const char* kAnalyticsSharePathPrefix = "/share/api/";

// How a scripted route (share counts, the online services) answers.
struct AnalyticsRouteReply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
};
using AnalyticsShareReply = AnalyticsRouteReply;

// One request to the share-count route.
struct AnalyticsShareRequest {
    AnalyticsEndpoint endpoint = AnalyticsEndpoint::Primary;
    std::string method;
    std::string appKey;  // the path's key, decoded
    std::string query;   // the raw query, after "?"
    std::string body;
};

// The online services' routes: configuration, update check, advertising URL.
inline constexpr const char* kAnalyticsConfigPath = "/check_config_update";
inline constexpr const char* kAnalyticsUpdatePath = "/api/check_app_update";
inline constexpr const char* kAnalyticsAdPath = "/api/get_ad_url";

using AnalyticsFormReply = AnalyticsRouteReply;

// One request to an online service's route.
struct AnalyticsFormRequest {
    AnalyticsEndpoint endpoint = AnalyticsEndpoint::Primary;
    std::string path;
    std::string contentType;  // the request's Content-Type header
    std::string body;         // as posted
    // The "content" field of the form body, percent-decoded; nullopt when
    // the body has none or it does not decode.
    std::optional<std::string> content;
    // The content read as JSON; null when it is not JSON.
    platform::Value json;
};

class AnalyticsService {
public:
    struct Options {
        // The app key every envelope must carry; empty: any (not empty).
        std::string appKey;
    };

    explicit AnalyticsService(Options options = {});
    ~AnalyticsService();  // stops
    AnalyticsService(const AnalyticsService&) = delete;
    AnalyticsService& operator=(const AnalyticsService&) = delete;

    // Listens on host:port and host:fallbackPort (0: an ephemeral port);
    // returns once both accept. false with error() when a port cannot be
    // bound or the service already ran.
    bool start(const std::string& host = "127.0.0.1", int port = 0, int fallbackPort = 0);
    // Stops accepting and waits for the requests under way. Idempotent.
    void stop();
    std::string error() const;

    int port(AnalyticsEndpoint endpoint = AnalyticsEndpoint::Primary) const;
    // "127.0.0.1:PORT": the value of the SDK's host key for that endpoint.
    std::string hostPort(AnalyticsEndpoint endpoint = AnalyticsEndpoint::Primary) const;
    // "http://" + hostPort(endpoint) + kAnalyticsLogPath.
    std::string url(AnalyticsEndpoint endpoint = AnalyticsEndpoint::Primary) const;

    // --- Answers (changeable while the service runs) ---------------------------
    // For both endpoints, or for one.
    void setReply(AnalyticsReply reply);
    void setReply(AnalyticsEndpoint endpoint, AnalyticsReply reply);
    AnalyticsReply reply(AnalyticsEndpoint endpoint) const;
    // Sets an imprint entry (ts the current time in milliseconds, guid a
    // fresh one), or removes it with nullopt.
    void setImprintValue(const std::string& key, std::optional<std::string> value);
    // Sets an entry as given.
    void setImprintEntry(const std::string& key, AnalyticsImprintValue entry);
    std::map<std::string, AnalyticsImprintValue> imprintValues() const;
    // The imprint's version (1 at first).
    void setImprintVersion(int32_t version);
    // The app key envelopes must carry (Options::appKey at first).
    void setAppKey(std::string appKey);

    // The share-count route's reply for every app key, or for one (which
    // wins over the first).
    void setShareReply(AnalyticsShareReply reply);
    void setShareReply(const std::string& appKey, AnalyticsShareReply reply);

    // An online service's reply (kAnalyticsConfigPath, kAnalyticsUpdatePath,
    // kAnalyticsAdPath) on both ports, or on one.
    void setFormReply(const std::string& path, AnalyticsFormReply reply);
    void setFormReply(AnalyticsEndpoint endpoint, const std::string& path, AnalyticsFormReply reply);

    // --- What arrived ------------------------------------------------------------
    // Every request to the online service's route, in the order they came.
    std::vector<AnalyticsFormRequest> formRequests(const std::string& path) const;
    // Every request to the share-count route, in the order they came.
    std::vector<AnalyticsShareRequest> shareRequests() const;
    // The envelopes taken, in the order they came, each guid once.
    std::vector<AnalyticsEnvelope> envelopes() const;
    size_t envelopeCount() const;
    // Every request to the endpoint, in the order they came.
    std::vector<AnalyticsPost> posts() const;
    // Reposts of taken envelopes.
    size_t duplicateCount() const;
    // Forgets the envelopes, posts and duplicates, the signatures and serial
    // numbers seen, the share-count requests and the online services'
    // requests.
    void clear();
    // Where each taken envelope is written as formatAnalyticsEnvelope shows
    // it; nullptr (the default) writes nothing. The stream must outlive the
    // service or be replaced first.
    void setOutput(std::ostream* output);

    // Answers one request to the endpoint (on a listener's thread).
    void handle(AnalyticsEndpoint endpoint, const httplib::Request& request, httplib::Response& response);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
