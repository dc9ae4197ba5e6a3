// Keyed-archive forms of URL requests, URL responses and errors, which are
// values here: a box that carries one into an archive and out again.
//
//   URLRequestArchive   class "URLRequest": "URL" (string), "mainDocumentURL",
//                       "HTTPMethod", "allHTTPHeaderFields" (dictionary),
//                       "HTTPBody" (data), "cachePolicy", "timeoutInterval",
//                       "HTTPShouldHandleCookies", "HTTPShouldUsePipelining",
//                       "allowsCellularAccess", "networkServiceType". A body
//                       stream is not archived.
//   URLResponseArchive  class "URLResponse", or "HTTPURLResponse" with
//                       "statusCode", "HTTPVersion" and "allHeaderFields":
//                       "URL", "MIMEType", "expectedContentLength",
//                       "textEncodingName".
//   ErrorArchive        class "Error": "domain", "code", "userInfo" (the
//                       property-list details; objects among the details
//                       and the underlying error are not archived).
//
// All three support secure coding; decoding a box of the wrong shape fails
// the unarchiver (CoderReadCorrupt).
#pragma once

#include <memory>

#include "platform/core/Error.h"
#include "platform/core/KeyedArchive.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace platform {

class URLRequestArchive : public Coding {
public:
    explicit URLRequestArchive(URLRequest request) : request(std::move(request)) {}
    URLRequest request;

    void encodeWithCoder(KeyedArchiver& coder) const override;
    static std::shared_ptr<URLRequestArchive> createWithCoder(KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

class URLResponseArchive : public Coding {
public:
    explicit URLResponseArchive(std::shared_ptr<const URLResponse> response) : response(std::move(response)) {}
    // The box for the response's class (an HTTPURLResponseArchive for HTTP responses).
    static std::shared_ptr<URLResponseArchive> box(std::shared_ptr<const URLResponse> response);
    std::shared_ptr<const URLResponse> response;

    void encodeWithCoder(KeyedArchiver& coder) const override;
    static std::shared_ptr<URLResponseArchive> createWithCoder(KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

class HTTPURLResponseArchive : public URLResponseArchive {
public:
    using URLResponseArchive::URLResponseArchive;
    void encodeWithCoder(KeyedArchiver& coder) const override;
    static std::shared_ptr<HTTPURLResponseArchive> createWithCoder(KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

class ErrorArchive : public Coding {
public:
    explicit ErrorArchive(Error error) : error(std::move(error)) {}
    Error error;

    void encodeWithCoder(KeyedArchiver& coder) const override;
    static std::shared_ptr<ErrorArchive> createWithCoder(KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }
};

// The names under which they are registered (for lists of allowed classes).
inline constexpr const char* kURLRequestArchiveClass = "URLRequest";
inline constexpr const char* kURLResponseArchiveClass = "URLResponse";
inline constexpr const char* kHTTPURLResponseArchiveClass = "HTTPURLResponse";
inline constexpr const char* kErrorArchiveClass = "Error";

}  // namespace platform
