// HTTP cookies and the cookie store. Loads whose request handles cookies send
// the store's cookies for the URL and keep the cookies that responses set.
//
// Rules (a simplification of RFC 6265 that covers what servers send):
// - A cookie set without a Domain attribute is host-only: it goes back to
//   exactly that host. With one, it is kept under ".domain" and goes to the
//   domain and its subdomains; a Domain the responding host doesn't belong to
//   refuses the cookie. For an IP address the Domain must be the address.
// - Without a Path attribute the path is the request path up to its last "/".
//   A cookie goes to paths equal to its own or below it.
// - Max-Age wins over Expires; without either the cookie lasts for the session.
//   A cookie set with a date in the past removes the stored one.
// - Secure cookies go only over https.
// The store lives in memory for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"

namespace platform {

class URL;

// Keys of a cookie's property dictionary.
inline constexpr const char* kHTTPCookieName = "Name";
inline constexpr const char* kHTTPCookieValue = "Value";
inline constexpr const char* kHTTPCookieOriginURL = "OriginURL";
inline constexpr const char* kHTTPCookieVersion = "Version";
inline constexpr const char* kHTTPCookieDomain = "Domain";
inline constexpr const char* kHTTPCookiePath = "Path";
inline constexpr const char* kHTTPCookieSecure = "Secure";
inline constexpr const char* kHTTPCookieExpires = "Expires";
inline constexpr const char* kHTTPCookieComment = "Comment";
inline constexpr const char* kHTTPCookieCommentURL = "CommentURL";
inline constexpr const char* kHTTPCookieDiscard = "Discard";
inline constexpr const char* kHTTPCookieMaximumAge = "Max-Age";
inline constexpr const char* kHTTPCookiePort = "Port";
inline constexpr const char* kHTTPCookieHTTPOnly = "HttpOnly";

class HTTPCookie {
public:
    // A cookie from properties: Name and Value are required, and a Domain or
    // an OriginURL (whose host becomes a host-only domain). Path defaults to
    // "/". Expires is a date or a date text; Max-Age a number of seconds (as
    // text or number); Secure, Discard and HttpOnly count when their value is
    // true ("TRUE"). nullptr when a requirement is missing.
    static std::shared_ptr<HTTPCookie> cookieWithProperties(const Value::Dictionary& properties);
    // The cookies of a response's Set-Cookie fields, for the response's URL.
    // Several cookies joined into one field value with "," are told apart.
    static std::vector<std::shared_ptr<HTTPCookie>> cookiesWithResponseHeaderFields(const HTTPHeaderFields& headerFields,
                                                                                    const std::shared_ptr<const URL>& url);
    // The cookies of Set-Cookie lines given one by one.
    static std::vector<std::shared_ptr<HTTPCookie>> cookiesWithSetCookieValues(const std::vector<std::string>& values,
                                                                               const std::shared_ptr<const URL>& url);
    // {"Cookie": "a=1; b=2"}, or no fields for no cookies.
    static HTTPHeaderFields requestHeaderFieldsWithCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies);

    const std::string& name() const { return name_; }
    const std::string& value() const { return value_; }
    // ".example.com" for a domain cookie, "example.com" for a host-only one.
    const std::string& domain() const { return domain_; }
    const std::string& path() const { return path_; }
    const std::optional<Date>& expiresDate() const { return expires_; }
    bool isSessionOnly() const { return sessionOnly_; }
    bool isSecure() const { return secure_; }
    bool isHTTPOnly() const { return httpOnly_; }
    int64_t version() const { return version_; }
    const std::optional<std::string>& comment() const { return comment_; }
    // The cookie's properties as cookieWithProperties takes them.
    Value::Dictionary properties() const;

    // Whether the cookie goes with a request for the URL at the given time.
    bool matches(const URL& url, Date now) const;
    bool isExpired(Date now) const { return expires_ && *expires_ <= now; }
    // Same name, domain (ignoring case) and path: one replaces the other.
    bool sameIdentity(const HTTPCookie& other) const;

    std::string description() const;

private:
    std::string name_, value_, domain_, path_;
    std::optional<Date> expires_;
    bool sessionOnly_ = true;
    bool secure_ = false;
    bool httpOnly_ = false;
    int64_t version_ = 0;
    std::optional<std::string> comment_;
};

enum class HTTPCookieAcceptPolicy : uint64_t {
    Always = 0,
    Never = 1,
    // Only cookies whose domain matches the main document's URL (or, when a
    // load has no main document URL, its own URL).
    OnlyFromMainDocumentDomain = 2,
};

class HTTPCookieStorage {
public:
    // An empty store of its own (what an ephemeral session uses).
    HTTPCookieStorage() = default;
    HTTPCookieStorage(const HTTPCookieStorage&) = delete;
    HTTPCookieStorage& operator=(const HTTPCookieStorage&) = delete;

    // The process's store.
    static std::shared_ptr<HTTPCookieStorage> sharedHTTPCookieStorage();

    HTTPCookieAcceptPolicy cookieAcceptPolicy() const;
    void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

    // Every unexpired cookie, in the order stored.
    std::vector<std::shared_ptr<HTTPCookie>> cookies() const;
    // The cookies to send with a request for the URL: the longer path first.
    std::vector<std::shared_ptr<HTTPCookie>> cookiesForURL(const std::shared_ptr<const URL>& url) const;
    // Stores the cookie, replacing one of the same name, domain and path (an
    // expired cookie just removes that one). Ignored under the Never policy.
    void setCookie(const std::shared_ptr<HTTPCookie>& cookie);
    // Stores cookies received from the URL, as the accept policy allows.
    void setCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies, const std::shared_ptr<const URL>& url,
                    const std::shared_ptr<const URL>& mainDocumentURL);
    // Removes the stored cookie of the same name, domain and path.
    void deleteCookie(const std::shared_ptr<HTTPCookie>& cookie);
    // Removes the cookies stored at or after the date.
    void removeCookiesSinceDate(Date date);
    // Removes every cookie.
    void removeAllCookies();

private:
    struct Entry {
        std::shared_ptr<HTTPCookie> cookie;
        Date stored;
    };
    void storeLocked(const std::shared_ptr<HTTPCookie>& cookie, Date now);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    HTTPCookieAcceptPolicy policy_ = HTTPCookieAcceptPolicy::Always;
};

}  // namespace platform
