// The development server's statistics service: the report endpoint
// "/hstat/report" (POST) that the client's statistics dispatcher sends its
// batches to.
//
// A batch arrives as "Content-Encoding: rc4" (the JSON array, enciphered) or
// "rc4,gzip" (a 4-byte big-endian plain length, then the gzip stream of the
// array, all of it enciphered). The service decodes it with code of its own,
// independent of the client's: OpenSSL's RC4 (from the legacy provider, in a
// library context of its own), zlib's inflate, nlohmann's JSON parser. It keeps
// a log of every report and answers with a scripted reply: by default 200 with
// the enciphered JSON {"rc":0} and "Content-Encoding: rc4".
//
// Thread-safe: requests are answered on the server's threads while the caller
// reads the log or changes the reply.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devserver {

// The report endpoint's path.
inline constexpr const char* kStatReportPath = "/hstat/report";

// The RC4 key of the report format: these 32 characters as ASCII bytes.
inline constexpr const char* kStatRC4Key = "b74e20c9a15f83d6e0297a4c1d6b58f3";

// The plain JSON text of a batch sent with that Content-Encoding ("rc4",
// "rc4,gzip", in any letter case; "gzip" and an empty one for a body that is
// not enciphered). nullopt with the reason in *error when the encoding is
// unknown, the body does not decode, the declared plain length is not the
// inflated one, or the text is not a JSON array.
std::optional<std::string> decodeStatReport(const std::string& contentEncoding, const std::string& body,
                                            std::string* error = nullptr);
// The body RC4-enciphered with kStatRC4Key (also deciphers).
std::string statRC4(const std::string& body);

// One report as received.
struct StatReport {
    std::vector<std::pair<std::string, std::string>> headers;  // request headers (name order)
    std::string sentBody;     // the body as sent
    size_t sentSize = 0;      // its length
    size_t plainSize = 0;     // length of the decoded JSON text (0 when it failed)
    std::string plainText;    // the decoded JSON text
    std::vector<std::string> events;  // each element of the array, re-serialised (compact, keys in order)
    std::string error;        // why decoding failed; empty when it worked

    bool decoded() const { return error.empty(); }
    // The first value of a header (names compared case-insensitively), or "".
    std::string header(const std::string& name) const;
};

// The report as text: headers, sent and plain sizes, then each event's JSON
// on a line of its own (or the decoding error).
std::string formatStatReport(const StatReport& report);

// How the service answers a report that decoded. One that did not decode is
// answered 400 with the reason as plain text.
struct StatReply {
    int status = 200;
    // true: the body is enciphered and sent with "Content-Encoding: rc4";
    // false: sent as it is, without Content-Encoding.
    bool rc4 = true;
    std::string body = R"({"rc":0})";
    // Wait before answering until release() (or the server stops).
    bool hold = false;
    // Close the connection without a byte of reply.
    bool closeWithoutReply = false;
};

class StatService {
public:
    StatService();
    ~StatService();
    StatService(const StatService&) = delete;
    StatService& operator=(const StatService&) = delete;

    // The reply for the reports that follow.
    void setReply(StatReply reply);
    StatReply reply() const;
    void resetReply();

    // Reports waiting because of StatReply::hold, and letting them all go.
    size_t heldCount() const;
    void release();

    std::vector<StatReport> reports() const;
    size_t reportCount() const;
    void clearReports();
    // Where each report is written as formatStatReport shows it; nullptr
    // (the default) writes nothing. The stream must outlive the service or
    // be replaced first.
    void setOutput(std::ostream* output);

    // Answers one request to the endpoint (on a server thread).
    void handle(const httplib::Request& request, httplib::Response& response);
    // Releases held reports and holds no more (the server is stopping).
    void shutdown();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace devserver
