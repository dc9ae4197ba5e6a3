// URL requests: what to load and how. A request is a value: copies are
// independent (a body stream, being an object, is shared by the copies), so
// the immutable and mutable request of the platform are both URLRequest.
// The body bytes are immutable once set and shared by the copies of a
// request (a setter replaces them, never changes them in place), so handing
// a request with a large body down to the transfer copies no body bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"

namespace platform {

class URL;
class InputStream;

namespace detail {
// Each byte with ASCII upper case letters made lower case.
inline constexpr std::array<unsigned char, 256> kASCIILower = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return table;
}();
}  // namespace detail

// Orders header names without regard to ASCII case. Inline: every header
// map's insertions and look-ups make several comparisons.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        // Equal bytes need no folding; the first pair that differs decides
        // once folded, unless it differs only in case.
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x == y) continue;
            const unsigned char fx = detail::kASCIILower[x], fy = detail::kASCIILower[y];
            if (fx != fy) return fx < fy;
        }
        return a.size() < b.size();
    }
};

// HTTP header fields by name; names match without regard to case and keep the
// spelling they were first given with.
using HTTPHeaderFields = std::map<std::string, std::string, CaseInsensitiveLess>;

// Whether the text can go out as a header field's name: not empty, without
// CR, LF, NUL or ":". Whether it can go out as a field's value: without CR,
// LF or NUL. Anything else would end the field early and let the rest pass
// for header lines (or a request) of its own, so such a field is never sent.
bool isValidHTTPHeaderFieldName(std::string_view name);
bool isValidHTTPHeaderFieldValue(std::string_view value);

enum class URLRequestCachePolicy : uint64_t {
    // The protocol's rules: a fresh cached response is used, else the load
    // goes to the network.
    UseProtocolCachePolicy = 0,
    // Always from the network (the response may still be stored).
    ReloadIgnoringLocalCacheData = 1,
    // A cached response of any age, else the network.
    ReturnCacheDataElseLoad = 2,
    // A cached response of any age, else the load fails.
    ReturnCacheDataDontLoad = 3,
    // Treated as ReloadIgnoringLocalCacheData.
    ReloadIgnoringLocalAndRemoteCacheData = 4,
    // Treated as UseProtocolCachePolicy.
    ReloadRevalidatingCacheData = 5,
};

enum class URLRequestNetworkServiceType : uint64_t { Default = 0, VoIP = 1, Video = 2, Background = 3, Voice = 4 };

inline constexpr double kURLRequestDefaultTimeoutInterval = 60.0;

class URLRequest {
public:
    URLRequest() = default;
    explicit URLRequest(std::shared_ptr<const platform::URL> url,
                        URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                        double timeoutInterval = kURLRequestDefaultTimeoutInterval);

    // What to load (nullptr: nothing; loading it fails with a bad-URL error).
    std::shared_ptr<const platform::URL> URL;
    // "GET" unless set; sent as given.
    std::string HTTPMethod = "GET";
    URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
    // Seconds without any bytes moving after which the load fails (time-out
    // error). Also the limit for connecting.
    double timeoutInterval = kURLRequestDefaultTimeoutInterval;
    // Seconds the whole load may take from its start, however steadily
    // bytes move, by the replaceable clock (Clock::current()'s monotonic
    // time): past it the load fails with a time-out error (TimedOut). A load
    // nobody waits on sets it, so that a server trickling bytes cannot hold
    // it for ever. <= 0: none (only the idle time-out above).
    double totalTimeoutInterval = 0;
    // The most body bytes the load takes, counted after the content coding
    // is undone (a redirect's body counts too): a declared Content-Length
    // above it fails the load when the head arrives, before the response is
    // told; a body without one fails as soon as it passes the bound, its
    // excess never handed over nor collected. The error is
    // DataLengthExceedsMaximum. <= 0: no bound. Neither value is archived.
    int64_t maximumBodySize = 0;
    // Whether stored cookies are sent and received cookies stored.
    bool HTTPShouldHandleCookies = true;
    // Kept for the caller; requests are never pipelined.
    bool HTTPShouldUsePipelining = false;
    // Kept for the caller; every network counts as allowed.
    bool allowsCellularAccess = true;
    URLRequestNetworkServiceType networkServiceType = URLRequestNetworkServiceType::Default;
    // The URL of the page this load belongs to: the cookie accept policy
    // "only from the main document's domain" compares with it.
    std::shared_ptr<const platform::URL> mainDocumentURL;

    // Header fields. A request with a body and no "Content-Type" is sent as
    // "application/x-www-form-urlencoded". A load whose fields (these, a
    // session's additional ones or the cookies') include a name or value that
    // is not valid (isValidHTTPHeaderField...) fails before anything is sent.
    HTTPHeaderFields allHTTPHeaderFields;
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
    // Sets the field, replacing a value under any spelling of the name;
    // nullopt removes it.
    void setValue(std::optional<std::string> value, std::string_view field);
    // Appends to the field's value, separated by ",".
    void addValue(std::string_view value, std::string_view field);

    // The body as bytes, or as a stream; setting one clears the other. The
    // reference HTTPBody() gives holds until the body is set again.
    const std::optional<Data>& HTTPBody() const;
    void setHTTPBody(std::optional<Data> body);
    // The body bytes themselves, shared with this request and its copies
    // (nullptr without a body of bytes): a reader that outlives the request
    // keeps them without copying.
    std::shared_ptr<const Data> sharedHTTPBody() const;
    const std::shared_ptr<InputStream>& HTTPBodyStream() const { return bodyStream_; }
    void setHTTPBodyStream(std::shared_ptr<InputStream> stream);

    // "<URLRequest: 0x...> { URL: <absolute URL> }" ("(null)" without URL).
    std::string description() const;

private:
    // nullptr: no body of bytes; never points at an empty optional.
    std::shared_ptr<const std::optional<Data>> body_;
    std::shared_ptr<InputStream> bodyStream_;
};

}  // namespace platform
