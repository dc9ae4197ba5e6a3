/*
 * Describes what a load answered, deriving the MIME type, charset, body length and a file name
 * from the header fields. An HTTP response reads Content-Type and Content-Length once, while it is
 * built, and stores the results in its base class; the file name is worked out anew at each
 * request from Content-Disposition, the URL and the MIME type. The parsing helpers tolerate bad
 * input: a value they can't read counts as absent or as length -1, and the response is still made.
 * Nothing changes after construction.
 */
#include "platform/net/URLResponse.h"

#include "platform/core/MIMEType.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/internal/HeaderText.h"

namespace platform {

namespace {

std::string trimmed(std::string_view s) { return trimWhitespace(s); }

std::string unquoted(std::string_view s) { return std::string(detail::unquotedView(s)); }

// The file name of a Content-Disposition value: filename*=UTF-8''... wins
// over filename="...".
std::optional<std::string> dispositionFilename(std::string_view value) {
    // Both forms are gathered first and compared after the loop, so the order of the parameters in
    // the header doesn't matter. A repeated parameter replaces the earlier one.
    std::optional<std::string> plain, extended;
    for (const auto& param : split(value, ";")) {
        auto eq = param.find('=');
        // The leading disposition type, such as "attachment", has no "=" and is passed over here.
        if (eq == std::string::npos) continue;
        std::string name = lowercase(trimmed(std::string_view(param).substr(0, eq)));
        std::string v = unquoted(std::string_view(param).substr(eq + 1));
        if (name == "filename" && !v.empty()) {
            plain = v;
        } else if (name == "filename*") {
            // What stands before the two quotes is dropped and the rest is percent-decoded:
            // UTF-8''my%20file.txt gives "my file.txt". Without the quotes the whole value is
            // decoded. A value that can't be decoded, or decodes to nothing, leaves the plain name
            // to be used.
            auto quote = v.find("''");
            std::string encoded = quote == std::string::npos ? v : v.substr(quote + 2);
            if (auto decoded = percentDecode(encoded); decoded && !decoded->empty()) extended = *decoded;
        }
    }
    auto name = extended ? extended : plain;
    if (name) {
        // Only the last path component of what the server proposes.
        auto slash = name->find_last_of("/\\");
        // Both kinds of slash count, so "../a\b.txt" becomes "b.txt" and a proposed name can't
        // lead into another directory. A name that ends in a slash leaves nothing, and the caller
        // then falls back to the URL.
        if (slash != std::string::npos) name = name->substr(slash + 1);
        if (name->empty()) return std::nullopt;
    }
    return name;
}

// Takes the first source that yields a name, and then adds the MIME type's extension only if the
// name has no dot anywhere. A URL whose path is just "/" is named by its host, and since a host
// such as "a.b" has a dot already, it gets no extension.
std::string filenameFor(const std::shared_ptr<const URL>& url, const std::optional<std::string>& mimeType,
                        std::optional<std::string> given) {
    std::string name;
    if (given) {
        name = *given;
    } else if (url) {
        std::string last = url->lastPathComponent();
        if (!last.empty() && last != "/") name = last;
        else if (auto host = url->host()) name = *host;
    }
    if (name.empty()) name = "Unknown";
    if (mimeType && name.find('.') == std::string::npos) {
        if (auto ext = preferredExtensionForMIMEType(*mimeType)) name += "." + *ext;
    }
    return name;
}

// A field's value without a copy; nullptr when the field is absent.
const std::string* headerField(const HTTPHeaderFields& headers, std::string_view name) {
    // The map's comparison accepts a string_view, so no key string is built. The pointer leads
    // into the map and holds only while the field stays there.
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

// The MIME type and the charset of the Content-Type field, read in one pass.
std::pair<std::optional<std::string>, std::optional<std::string>> contentTypeParts(const HTTPHeaderFields& headers) {
    std::pair<std::optional<std::string>, std::optional<std::string>> parts;
    if (const std::string* ct = headerField(headers, "Content-Type"))
        parseContentType(*ct, &parts.first, &parts.second);
    return parts;
}

// Content-Length, unless the body is content-encoded (it is handed over
// decoded, so the announced length says nothing about it).
int64_t announcedLength(const HTTPHeaderFields& headers) {
    if (const std::string* encoding = headerField(headers, "Content-Encoding")) {
        std::string_view e = detail::trimmedView(*encoding);
        // "identity" means that no coding was applied, so the announced length still fits the
        // body; with "gzip" the length would be that of the compressed bytes.
        if (!e.empty() && !equalsIgnoringCase(e, "identity")) return -1;
    }
    const std::string* cl = headerField(headers, "Content-Length");
    if (!cl) return -1;
    std::string_view t = detail::trimmedView(*cl);
    // Digits alone are accepted, so a sign or two joined fields ("12, 12") give -1. The 18 digit
    // limit keeps the largest value, 999999999999999999, below the int64_t maximum of about
    // 9.2e18.
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    int64_t length = 0;
    std::from_chars(t.data(), t.data() + t.size(), length);  // at most 18 digits: no overflow
    return length;
}

}  // namespace

// Either output may be nullptr when the caller doesn't want it. For example, Text/HTML;
// charset="UTF-8" gives "text/html" and "UTF-8": the type is put in lower case, the charset keeps
// its spelling.
void parseContentType(std::string_view contentType, std::optional<std::string>* mimeType,
                      std::optional<std::string>* charset) {
    // The parts between ";"s are read in place; only the results are copied.
    const size_t semicolon = contentType.find(';');
    if (mimeType) {
        // Without a semicolon the count is npos, and substr then takes the whole value as the
        // type.
        std::string_view type = detail::trimmedView(contentType.substr(0, semicolon));
        *mimeType = type.empty() ? std::nullopt : std::optional<std::string>(lowercase(type));
    }
    if (charset) {
        *charset = std::nullopt;
        // The output was emptied just before, so a caller who passes a used variable doesn't keep
        // the charset of an earlier value.
        if (semicolon == std::string_view::npos) return;
        detail::forEachPiece(contentType.substr(semicolon + 1), ';', [&](std::string_view part) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) return true;
            if (!equalsIgnoringCase(detail::trimmedView(part.substr(0, eq)), "charset")) return true;
            std::string_view v = detail::unquotedView(part.substr(eq + 1));
            if (!v.empty()) *charset = std::string(v);
            return true;
        });
    }
}

// Any negative length is stored as -1, so callers have a single value to test for an unknown
// length.
URLResponse::URLResponse(std::shared_ptr<const platform::URL> url, std::optional<std::string> MIMEType,
                         int64_t expectedContentLength, std::optional<std::string> textEncodingName)
    : url_(std::move(url)),
      mimeType_(std::move(MIMEType)),
      expectedContentLength_(expectedContentLength < 0 ? -1 : expectedContentLength),
      textEncodingName_(std::move(textEncodingName)) {}

std::string URLResponse::suggestedFilename() const { return filenameFor(url_, mimeType_, std::nullopt); }

std::string URLResponse::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("<URLResponse: ") + address + "> { URL: " + (url_ ? url_->absoluteString() : "(null)") +
           " } { MIME type: " + mimeType_.value_or("(null)") + ", length: " + std::to_string(expectedContentLength_) +
           " }";
}

HTTPURLResponse::HTTPURLResponse(std::shared_ptr<const platform::URL> url, int64_t statusCode,
                                 std::optional<std::string> HTTPVersion, HTTPHeaderFields headerFields)
    // The fields are only bound here, not moved: they are read before they move.
    : HTTPURLResponse(std::move(url), statusCode, std::move(HTTPVersion), std::move(headerFields),
                      contentTypeParts(headerFields)) {}

// The base class is initialised before the members, so announcedLength() reads the fields before
// headers_ takes them over. Moving the fields in the base initialiser would leave it an empty map
// to read.
HTTPURLResponse::HTTPURLResponse(std::shared_ptr<const platform::URL>&& url, int64_t statusCode,
                                 std::optional<std::string>&& HTTPVersion, HTTPHeaderFields&& headerFields,
                                 std::pair<std::optional<std::string>, std::optional<std::string>>&& contentType)
    : URLResponse(std::move(url), std::move(contentType.first), announcedLength(headerFields),
                  std::move(contentType.second)),
      statusCode_(statusCode),
      version_(std::move(HTTPVersion)),
      headers_(std::move(headerFields)) {}

std::shared_ptr<HTTPURLResponse> HTTPURLResponse::create(std::shared_ptr<const platform::URL> url, int64_t statusCode,
                                                         std::optional<std::string> HTTPVersion,
                                                         HTTPHeaderFields headerFields) {
    // Refused here because the constructor itself accepts a missing URL.
    if (!url) return nullptr;
    return std::make_shared<HTTPURLResponse>(std::move(url), statusCode, std::move(HTTPVersion),
                                             std::move(headerFields));
}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view field) const {
    auto it = headers_.find(field);
    if (it == headers_.end()) return std::nullopt;
    return it->second;
}

std::string HTTPURLResponse::suggestedFilename() const {
    std::optional<std::string> given;
    // A missing field and one without a usable name both leave `given` empty, and the name then
    // comes from the URL.
    if (auto cd = valueForHTTPHeaderField("Content-Disposition")) given = dispositionFilename(*cd);
    return filenameFor(URL(), MIMEType(), given);
}

std::string HTTPURLResponse::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string out = std::string("<HTTPURLResponse: ") + address + "> { URL: " +
                      (URL() ? URL()->absoluteString() : "(null)") + " } { Status Code: " +
                      std::to_string(statusCode_) + ", Headers {\n";
    // The fields appear in the map's order, sorted by name without regard to case, not in the
    // order they were received.
    for (const auto& [name, value] : headers_) out += "    \"" + name + "\" = \"" + value + "\";\n";
    out += "} }";
    return out;
}

std::string HTTPURLResponse::localizedStringForStatusCode(int64_t statusCode) {
    switch (statusCode) {
        case 100: return "continue";
        case 101: return "switching protocols";
        case 200: return "no error";
        case 201: return "created";
        case 202: return "accepted";
        case 203: return "non-authoritative information";
        case 204: return "no content";
        case 205: return "reset content";
        case 206: return "partial content";
        case 300: return "multiple choices";
        case 301: return "moved permanently";
        case 302: return "found";
        case 303: return "see other";
        case 304: return "not modified";
        case 305: return "needs proxy";
        case 307: return "temporarily redirected";
        case 308: return "permanent redirect";
        case 400: return "bad request";
        case 401: return "unauthorized";
        case 402: return "payment required";
        case 403: return "forbidden";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 406: return "unacceptable";
        case 407: return "proxy authentication required";
        case 408: return "request timed out";
        case 409: return "conflict";
        case 410: return "no longer exists";
        case 411: return "length required";
        case 412: return "precondition failed";
        case 413: return "request too large";
        case 414: return "requested URL too long";
        case 415: return "unsupported media type";
        case 416: return "requested range not satisfiable";
        case 417: return "expectation failed";
        case 500: return "internal server error";
        case 501: return "unimplemented";
        case 502: return "bad gateway";
        case 503: return "service unavailable";
        case 504: return "gateway timed out";
        case 505: return "unsupported version";
        default: break;
    }
    // Reached by codes without a text of their own: 299 gives "success" and 418 gives "client
    // error". Codes outside 100 to 599, such as 0 or 700, also end as "server error".
    if (statusCode >= 100 && statusCode < 200) return "informational";
    if (statusCode >= 200 && statusCode < 300) return "success";
    if (statusCode >= 300 && statusCode < 400) return "redirected";
    if (statusCode >= 400 && statusCode < 500) return "client error";
    if (statusCode >= 500 && statusCode < 600) return "server error";
    return "server error";
}

}  // namespace platform
