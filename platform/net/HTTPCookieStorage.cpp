/*
 * Turns Set-Cookie text and property dictionaries into HTTPCookie objects, decides which of them
 * go with a request, and keeps them in a mutex-guarded in-memory list. A response header is split
 * into single cookies, each is parsed into a property dictionary, and cookieWithProperties builds
 * the object from it, so both ways of making a cookie share one set of checks. For a request, the
 * storage picks entries by expiry, scheme, domain and path, and requestHeaderFieldsWithCookies
 * joins the result into a Cookie header. Storage methods take the lock themselves; storeLocked
 * relies on its caller holding it.
 */
#include "platform/net/HTTPCookieStorage.h"

#include <curl/curl.h>

#include <algorithm>

#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/internal/HostAddress.h"

namespace platform {

namespace {

// Whether the host belongs to a cookie domain (".example.com" or a host-only "example.com").
bool domainMatches(const std::string& host, const std::string& domain) {
    std::string h = lowercase(host), d = lowercase(domain);
    if (d.empty()) return false;
    if (d[0] != '.') return h == d;
    std::string bare = d.substr(1);
    if (h == bare) return true;
    return !detail::isIPAddress(h) && h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0;
}

// A cookie path covers itself and whatever lies below it, on whole segments: "/docs" matches
// "/docs/a" but not "/docsets". cookiePath must not be empty because back() is called on it;
// cookieWithProperties ensures this by falling back to "/".
bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (requestPath == cookiePath) return true;
    if (!hasPrefix(requestPath, cookiePath)) return false;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// The request path as sent ("/" when empty), for path matching.
std::string requestPathOf(const URL& url) {
    auto parts = URL::parse(url.absoluteString());
    std::string path = parts ? parts->path : std::string();
    // Matching uses the decoded path, so "/a%20b" is compared as "/a b". If decoding fails, the
    // path stays as it was parsed.
    if (auto decoded = percentDecode(path)) path = *decoded;
    return path.empty() ? "/" : path;
}

// The path for a cookie that names none: the request path up to, but not including, its last
// slash. "/a/b" gives "/a", "/a/" gives "/a", and "/a" gives "/".
std::string defaultPath(const URL& url) {
    std::string path = requestPathOf(url);
    if (path.empty() || path[0] != '/') return "/";
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<Date> parseHTTPDate(const std::string& text) {
    time_t t = curl_getdate(text.c_str(), nullptr);
    if (t == -1) return std::nullopt;
    return Date::fromUnixTime(double(t));
}

// Flags may arrive as booleans or as text. "TRUE" is the form that parseSetCookie and properties()
// write, and it is accepted in any letter case.
bool truthy(const Value& v) {
    if (v.isString()) return v.boolValue() || equalsIgnoringCase(*v.asString(), "TRUE");
    return v.boolValue();
}

// Splits a joined Set-Cookie value at the commas that separate cookies (a
// comma inside "Expires=Wed, 21 Oct 2026 ..." does not).
std::vector<std::string> splitJoinedCookies(const std::string& joined) {
    std::vector<std::string> out;
    size_t start = 0, attributeStart = 0;
    for (size_t i = 0; i < joined.size(); ++i) {
        // attributeStart follows the latest semicolon or cookie break, so the text from there to a
        // comma is the attribute that the comma stands in.
        if (joined[i] == ';') attributeStart = i + 1;
        if (joined[i] != ',') continue;
        // "Expires=Wed, 21 Oct ...": the comma follows the weekday.
        std::string attribute = lowercase(trimWhitespace(std::string_view(joined).substr(attributeStart, i - attributeStart)));
        if (hasPrefix(attribute, "expires=")) {
            std::string day = attribute.substr(8);
            // Only letters between "expires=" and the comma mean a weekday. In "a=1; Expires=Wed,
            // 21 Oct 2026 07:28:00 GMT, b=2" the first comma sees "wed" and is skipped; at the
            // second the text holds digits and spaces, so the test for a following name decides.
            if (!day.empty() && day.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) continue;
        }
        // Another cookie starts when "name=" follows.
        size_t j = i + 1;
        while (j < joined.size() && joined[j] == ' ') ++j;
        size_t eq = joined.find('=', j);
        size_t stop = joined.find_first_of(";, ", j);
        // The equals sign must come before any semicolon, comma or space, and after at least one
        // character. In "a=1,2; Path=/" the semicolon after "2" comes first, so the comma stays
        // part of the value.
        if (eq == std::string::npos || eq == j || (stop != std::string::npos && stop < eq)) continue;
        out.push_back(joined.substr(start, i - start));
        start = attributeStart = i + 1;
    }
    // The last cookie has no comma after it. The result therefore has at least one piece, even for
    // empty input, which parseSetCookie then rejects for lack of an equals sign.
    out.push_back(joined.substr(start));
    return out;
}

// Parses one Set-Cookie line received from url. Returns null when the URL has no host, the first
// part has no name and equals sign, or the Domain attribute does not cover the host. Unknown
// attributes are ignored, and a repeated one takes its last accepted value.
std::shared_ptr<HTTPCookie> parseSetCookie(const std::string& line, const URL& url, Date now) {
    auto host = url.host();
    if (!host) return nullptr;
    auto attributes = split(line, ";");
    if (attributes.empty()) return nullptr;
    std::string first = attributes[0];
    // Only the first equals sign separates, so "a=b=c" has the name "a" and the value "b=c".
    auto eq = first.find('=');
    if (eq == std::string::npos) return nullptr;
    Value::Dictionary props;
    std::string name = trimWhitespace(std::string_view(first).substr(0, eq));
    if (name.empty()) return nullptr;
    props[kHTTPCookieName] = Value(name);
    props[kHTTPCookieValue] = Value(trimWhitespace(std::string_view(first).substr(eq + 1)));
    std::optional<std::string> domain;
    std::optional<std::string> path;
    std::optional<Date> expires;
    std::optional<double> maxAge;
    for (size_t i = 1; i < attributes.size(); ++i) {
        std::string attr = attributes[i];
        auto aeq = attr.find('=');
        // For a bare flag such as "Secure", aeq is npos and substr takes the whole text as the
        // key.
        std::string key = lowercase(trimWhitespace(std::string_view(attr).substr(0, aeq)));
        std::string value = aeq == std::string::npos ? std::string() : trimWhitespace(std::string_view(attr).substr(aeq + 1));
        if (key == "domain" && !value.empty()) {
            // The optional leading dot is dropped here and put back below, so "example.com" and
            // ".example.com" give the same domain cookie.
            domain = lowercase(value[0] == '.' ? value.substr(1) : value);
        } else if (key == "path" && !value.empty() && value[0] == '/') {
            path = value;
        } else if (key == "expires") {
            if (auto d = parseHTTPDate(value)) expires = d;
        } else if (key == "max-age") {
            bool negative = !value.empty() && value[0] == '-';
            std::string digits = negative ? value.substr(1) : value;
            // Anything but digits after an optional minus leaves maxAge as it was: "3600" gives
            // 3600, "1h" is ignored. Negative ages all become -1, since they only mean that the
            // cookie has already expired.
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
                maxAge = negative ? -1.0 : std::stod(digits);
        } else if (key == "secure") {
            props[kHTTPCookieSecure] = Value("TRUE");
        } else if (key == "httponly") {
            props[kHTTPCookieHTTPOnly] = Value("TRUE");
        } else if (key == "comment") {
            props[kHTTPCookieComment] = Value(value);
        } else if (key == "version") {
            props[kHTTPCookieVersion] = Value(value);
        }
    }
    std::string h = lowercase(*host);
    if (domain) {
        // An IP address has no subdomains, so Domain may only repeat it, and it is stored without
        // a dot to match exactly.
        if (detail::isIPAddress(h)) {
            if (*domain != h) return nullptr;
            props[kHTTPCookieDomain] = Value(h);
        } else {
            // A host may set cookies for itself or a parent domain: "a.example.com" may name
            // "example.com" but not "b.example.com".
            if (!domainMatches(h, "." + *domain)) return nullptr;
            props[kHTTPCookieDomain] = Value("." + *domain);
        }
    } else {
        props[kHTTPCookieDomain] = Value(h);
    }
    props[kHTTPCookiePath] = Value(path ? *path : defaultPath(url));
    // Max-Age wins over Expires, whatever their order in the line. Zero or less becomes a date one
    // second before now, which lets storeLocked treat the cookie as a request to delete the stored
    // one.
    if (maxAge)
        props[kHTTPCookieExpires] = Value(*maxAge <= 0 ? Date{now.timeIntervalSinceReferenceDate - 1} : now.addingTimeInterval(*maxAge));
    else if (expires)
        props[kHTTPCookieExpires] = Value(*expires);
    return HTTPCookie::cookieWithProperties(props);
}

}  // namespace

// Builds a cookie from a property dictionary, or returns null without a non-empty string name, a
// value, and a domain or an origin URL that has a host.
std::shared_ptr<HTTPCookie> HTTPCookie::cookieWithProperties(const Value::Dictionary& properties) {
    auto get = [&](const char* key) -> const Value* {
        auto it = properties.find(key);
        return it == properties.end() ? nullptr : &it->second;
    };
    const Value* name = get(kHTTPCookieName);
    const Value* value = get(kHTTPCookieValue);
    if (!name || !value || !name->isString() || name->asString()->empty()) return nullptr;
    auto cookie = std::make_shared<HTTPCookie>();
    cookie->name_ = *name->asString();
    cookie->value_ = value->stringValue();
    // An explicit domain takes precedence. The origin URL's host is stored without a dot, which
    // makes a host-only cookie.
    if (const Value* d = get(kHTTPCookieDomain); d && d->isString() && !d->asString()->empty()) {
        cookie->domain_ = lowercase(*d->asString());
    } else if (const Value* origin = get(kHTTPCookieOriginURL); origin && origin->isString()) {
        auto url = URL::create(*origin->asString());
        auto host = url ? url->host() : std::nullopt;
        if (!host) return nullptr;
        cookie->domain_ = lowercase(*host);
    } else {
        return nullptr;
    }
    const Value* path = get(kHTTPCookiePath);
    cookie->path_ = path && path->isString() && !path->asString()->empty() ? *path->asString() : "/";
    if (const Value* e = get(kHTTPCookieExpires)) {
        if (e->isDate()) cookie->expires_ = *e->asDate();
        else if (e->isString()) cookie->expires_ = parseHTTPDate(*e->asString());
    }
    // Applied after Expires so that a maximum age overrides it, counted from the moment the object
    // is built.
    if (const Value* m = get(kHTTPCookieMaximumAge); m && m->answersNumericValue())
        cookie->expires_ = Date::now().addingTimeInterval(m->doubleValue());
    // This must follow both expiry steps. Discard can then mark a cookie with an expiry date as
    // session-only, but a false Discard does not undo the mark.
    cookie->sessionOnly_ = !cookie->expires_.has_value();
    if (const Value* discard = get(kHTTPCookieDiscard); discard && truthy(*discard)) cookie->sessionOnly_ = true;
    if (const Value* s = get(kHTTPCookieSecure)) cookie->secure_ = truthy(*s);
    if (const Value* s = get(kHTTPCookieHTTPOnly)) cookie->httpOnly_ = truthy(*s);
    if (const Value* v = get(kHTTPCookieVersion)) cookie->version_ = v->integerValue();
    if (const Value* c = get(kHTTPCookieComment); c && c->isString()) cookie->comment_ = *c->asString();
    return cookie;
}

// Lines that do not parse are left out, so the result can be shorter than values. They all share
// one current time, which keeps their Max-Age dates consistent.
std::vector<std::shared_ptr<HTTPCookie>> HTTPCookie::cookiesWithSetCookieValues(const std::vector<std::string>& values,
                                                                                const std::shared_ptr<const URL>& url) {
    std::vector<std::shared_ptr<HTTPCookie>> out;
    if (!url) return out;
    Date now = Date::now();
    for (const auto& v : values)
        if (auto c = parseSetCookie(v, *url, now)) out.push_back(std::move(c));
    return out;
}

std::vector<std::shared_ptr<HTTPCookie>> HTTPCookie::cookiesWithResponseHeaderFields(
    const HTTPHeaderFields& headerFields, const std::shared_ptr<const URL>& url) {
    auto it = headerFields.find("Set-Cookie");
    if (it == headerFields.end()) return {};
    return cookiesWithSetCookieValues(splitJoinedCookies(it->second), url);
}

// Writes the cookies in the order given, as in "a=1; b=2", without checking whether they suit a
// request; cookiesForURL does that. With nothing to send there is no Cookie field at all.
HTTPHeaderFields HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies) {
    HTTPHeaderFields fields;
    std::string text;
    for (const auto& c : cookies) {
        if (!c) continue;
        if (!text.empty()) text += "; ";
        text += c->name() + "=" + c->value();
    }
    if (!text.empty()) fields["Cookie"] = text;
    return fields;
}

// The dictionary can be passed back to cookieWithProperties. A maximum age is not listed because
// it was already turned into the expiry date.
Value::Dictionary HTTPCookie::properties() const {
    Value::Dictionary p;
    p[kHTTPCookieName] = Value(name_);
    p[kHTTPCookieValue] = Value(value_);
    p[kHTTPCookieDomain] = Value(domain_);
    p[kHTTPCookiePath] = Value(path_);
    p[kHTTPCookieVersion] = Value(std::to_string(version_));
    if (expires_) p[kHTTPCookieExpires] = Value(*expires_);
    if (secure_) p[kHTTPCookieSecure] = Value("TRUE");
    if (httpOnly_) p[kHTTPCookieHTTPOnly] = Value("TRUE");
    if (sessionOnly_) p[kHTTPCookieDiscard] = Value("TRUE");
    if (comment_) p[kHTTPCookieComment] = Value(*comment_);
    return p;
}

bool HTTPCookie::matches(const URL& url, Date now) const {
    if (isExpired(now)) return false;
    auto host = url.host();
    auto scheme = url.scheme();
    if (!host || !scheme) return false;
    if (secure_ && lowercase(*scheme) != "https") return false;
    return domainMatches(*host, domain_) && pathMatches(requestPathOf(url), path_);
}

// The key under which the storage replaces and deletes. Name and path are case-sensitive, and the
// dot counts: "example.com" and ".example.com" are separate cookies.
bool HTTPCookie::sameIdentity(const HTTPCookie& other) const {
    return name_ == other.name_ && equalsIgnoringCase(domain_, other.domain_) && path_ == other.path_;
}

std::string HTTPCookie::description() const {
    return "<HTTPCookie " + name_ + "=" + value_ + "; domain=" + domain_ + "; path=" + path_ +
           (secure_ ? "; secure" : "") + (sessionOnly_ ? "; session" : "") + ">";
}

std::shared_ptr<HTTPCookieStorage> HTTPCookieStorage::sharedHTTPCookieStorage() {
    // Never destroyed: the network thread reads and stores cookies until the process has ended.
    static const auto& shared = *new std::shared_ptr<HTTPCookieStorage>(std::make_shared<HTTPCookieStorage>());
    return shared;
}

HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

// Affects later stores only; cookies already held stay and are still returned.
void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
}

std::vector<std::shared_ptr<HTTPCookie>> HTTPCookieStorage::cookies() const {
    Date now = Date::now();
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<HTTPCookie>> out;
    // Expired entries are skipped but remain in entries_.
    for (const auto& e : entries_)
        if (!e.cookie->isExpired(now)) out.push_back(e.cookie);
    return out;
}

std::vector<std::shared_ptr<HTTPCookie>> HTTPCookieStorage::cookiesForURL(const std::shared_ptr<const URL>& url) const {
    if (!url) return {};
    Date now = Date::now();
    std::vector<std::shared_ptr<HTTPCookie>> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (e.cookie->matches(*url, now)) out.push_back(e.cookie);
    }
    // Longer paths come first, so a cookie for "/a/b" precedes one for "/". The stable sort keeps
    // the storage order among equal lengths, and it works on a local copy, after the lock is
    // released.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a->path().size() > b->path().size(); });
    return out;
}

// The caller must hold mutex_. Looking up the identity first keeps at most one entry for each
// name, domain and path.
void HTTPCookieStorage::storeLocked(const std::shared_ptr<HTTPCookie>& cookie, Date now) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.cookie->sameIdentity(*cookie); });
    // An expired cookie is never added; it removes its stored counterpart, which is how a server
    // deletes a cookie.
    if (cookie->isExpired(now)) {
        if (it != entries_.end()) entries_.erase(it);
        return;
    }
    // A replacement keeps the entry's position and its original stored time, which
    // removeCookiesSinceDate compares.
    if (it != entries_.end())
        it->cookie = cookie;
    else
        entries_.push_back({cookie, now});
}

void HTTPCookieStorage::setCookie(const std::shared_ptr<HTTPCookie>& cookie) {
    if (!cookie) return;
    Date now = Date::now();
    std::lock_guard lock(mutex_);
    if (policy_ == HTTPCookieAcceptPolicy::Never) return;
    storeLocked(cookie, now);
}

void HTTPCookieStorage::setCookies(const std::vector<std::shared_ptr<HTTPCookie>>& cookies,
                                   const std::shared_ptr<const URL>& url,
                                   const std::shared_ptr<const URL>& mainDocumentURL) {
    Date now = Date::now();
    std::lock_guard lock(mutex_);
    if (policy_ == HTTPCookieAcceptPolicy::Never) return;
    // Without a main document URL, the request's own URL stands for the main document.
    const auto& main = mainDocumentURL ? mainDocumentURL : url;
    auto mainHost = main ? main->host() : std::nullopt;
    for (const auto& c : cookies) {
        if (!c) continue;
        if (policy_ == HTTPCookieAcceptPolicy::OnlyFromMainDocumentDomain) {
            if (!mainHost) continue;
            std::string d = c->domain();
            bool ok = domainMatches(*mainHost, d[0] == '.' ? d : "." + d);
            if (!ok) continue;
        }
        storeLocked(c, now);
    }
}

void HTTPCookieStorage::deleteCookie(const std::shared_ptr<HTTPCookie>& cookie) {
    if (!cookie) return;
    std::lock_guard lock(mutex_);
    // Compares by identity, so a different object with the same name, domain and path also removes
    // the entry.
    std::erase_if(entries_, [&](const Entry& e) { return e.cookie->sameIdentity(*cookie); });
}

void HTTPCookieStorage::removeCookiesSinceDate(Date date) {
    std::lock_guard lock(mutex_);
    // The bound is inclusive: an entry stored exactly at date is removed too.
    std::erase_if(entries_, [&](const Entry& e) { return e.stored >= date; });
}

void HTTPCookieStorage::removeAllCookies() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace platform
